#include "zqa_unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <string>
#include <vector>

#include "zqa_xml_object.h"

namespace ZqaCore {

namespace {

struct RawEntry {
    std::string name;
    uint64_t size;
    uint32_t mode;  // Unix mode from the external attributes, 0 when the archive has none
};

// A name that stays inside the destination: relative, no "..", no empty name.
bool SafeName(const std::string &name)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

bool ReadEntries(unzFile zf, std::vector<RawEntry> &out)
{
    int rc = unzGoToFirstFile(zf);
    while (rc == UNZ_OK) {
        unz_file_info64 info;
        char name[4096];
        if (unzGetCurrentFileInfo64(zf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
        if (info.size_filename >= sizeof name) return false;
        RawEntry e{std::string(name, info.size_filename), info.uncompressed_size, 0};
        const unsigned madeBy = static_cast<unsigned>(info.version >> 8);
        if (madeBy == 3 /* Unix */ || madeBy == 19 /* OS X */) e.mode = static_cast<uint32_t>(info.external_fa >> 16);
        out.push_back(e);
        rc = unzGoToNextFile(zf);
    }
    return rc == UNZ_END_OF_LIST_OF_FILE;
}

// Creates the folders of rel below base, refusing any existing component that is not a real folder.
bool MakeParents(const std::string &base, const std::string &rel, bool includeLast)
{
    std::string path = base;
    size_t start = 0;
    for (;;) {
        size_t slash = rel.find('/', start);
        if (slash == std::string::npos) {
            if (!includeLast || start >= rel.size()) return true;
            slash = rel.size();
        }
        if (slash > start) {
            path += "/" + rel.substr(start, slash - start);
            struct stat st;
            if (lstat(path.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) return false;
            } else if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
        if (slash >= rel.size()) return true;
        start = slash + 1;
    }
}

bool ExtractCurrent(unzFile zf, const std::string &dest, uint32_t mode)
{
    if (unzOpenCurrentFile(zf) != UNZ_OK) return false;
    const mode_t perms = (mode & 0777) ? (mode & 0777) : 0644;
    // O_NOFOLLOW: a symbolic link at the destination fails instead of being written through.
    int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    struct stat st;
    if (ok && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) ok = false;
    char buf[65536];
    int n = 0;
    while (ok && (n = unzReadCurrentFile(zf, buf, sizeof buf)) > 0) {
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
            ssize_t w = write(fd, buf + done, static_cast<size_t>(n) - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            done += static_cast<size_t>(w);
        }
    }
    if (n < 0) ok = false;
    if (unzCloseCurrentFile(zf) != UNZ_OK) ok = false;  // CRC mismatch
    if (fd >= 0) {
        if (ok) fchmod(fd, perms);
        if (close(fd) != 0) ok = false;
    }
    return ok;
}

}  // namespace

bool Unzip(const wxString &archive, const wxString &folder, UnzipCallback callback, void *context)
{
    const std::string base = WxToUtf8(folder);
    unzFile zf = unzOpen64(WxToUtf8(archive).c_str());
    if (!zf) return false;
    std::vector<RawEntry> entries;
    bool ok = ReadEntries(zf, entries);
    for (const RawEntry &e : entries) {
        if (!SafeName(e.name) || S_ISLNK(e.mode)) ok = false;
    }
    if (!ok) {
        unzClose(zf);
        return false;
    }
    int rc = unzGoToFirstFile(zf);
    for (size_t i = 0; i < entries.size() && rc == UNZ_OK; ++i, rc = unzGoToNextFile(zf)) {
        const RawEntry &e = entries[i];
        const bool directory = e.name.back() == '/';
        UnzipEntry entry{Utf8ToWx(e.name.c_str()), e.size, directory};
        const std::string dest = base + "/" + e.name;
        if (!callback || !callback(context, &entry, Utf8ToWx(dest.c_str()))) continue;
        if (directory) {
            if (!MakeParents(base, e.name, true)) ok = false;
            continue;
        }
        if (!MakeParents(base, e.name, false) || !ExtractCurrent(zf, dest, e.mode)) ok = false;
    }
    unzClose(zf);
    return ok;
}

}  // namespace ZqaCore
