#include "zqa_unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "zqa_xml_object.h"

namespace ZqaCore {

namespace {

struct RawEntry {
    std::string name;
    uint64_t size;  // declared uncompressed size
    uint32_t crc;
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
        RawEntry e{std::string(name, info.size_filename), info.uncompressed_size, static_cast<uint32_t>(info.crc), 0};
        const unsigned madeBy = static_cast<unsigned>(info.version >> 8);
        if (madeBy == 3 /* Unix */ || madeBy == 19 /* OS X */) e.mode = static_cast<uint32_t>(info.external_fa >> 16);
        out.push_back(e);
        rc = unzGoToNextFile(zf);
    }
    return rc == UNZ_END_OF_LIST_OF_FILE;
}

bool DeclaresAtMost(const std::vector<RawEntry> &entries, uint64_t limit)
{
    uint64_t total = 0;
    for (const RawEntry &e : entries) {
        if (e.size > limit - total) return false;
        total += e.size;
    }
    return true;
}

// What one run has written: temporary files beside their destinations, and the folders it made. Nothing
// reaches a destination before Commit; Discard (also on destruction) takes everything away again.
class Staging {
public:
    Staging() = default;
    Staging(const Staging &) = delete;
    Staging &operator=(const Staging &) = delete;
    ~Staging() { Discard(); }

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
                } else if (mkdir(path.c_str(), 0755) == 0) {
                    m_folders.push_back(path);
                } else if (errno != EEXIST) {
                    return false;
                }
            }
            if (slash >= rel.size()) return true;
            start = slash + 1;
        }
    }

    // A new file in dest's folder, open for writing, that Commit renames to dest; -1 when dest is
    // something other than a regular file (a symbolic link there is neither written through nor replaced).
    int Create(const std::string &dest)
    {
        if (!RegularOrAbsent(dest)) return -1;
        std::string temp = dest.substr(0, dest.rfind('/') + 1) + ".zqa-unzip-XXXXXX";
        const int fd = mkostemp(&temp[0], O_CLOEXEC);
        if (fd < 0) return -1;
        m_files.push_back({temp, dest});
        return fd;
    }

    bool Commit()
    {
        bool ok = true;
        for (const Pending &f : m_files) {
            if (ok && RegularOrAbsent(f.dest) && rename(f.temp.c_str(), f.dest.c_str()) == 0) continue;
            ok = false;
            unlink(f.temp.c_str());
        }
        m_files.clear();
        m_folders.clear();
        return ok;
    }

    void Discard()
    {
        for (const Pending &f : m_files) unlink(f.temp.c_str());
        for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it) rmdir(it->c_str());
        m_files.clear();
        m_folders.clear();
    }

private:
    static bool RegularOrAbsent(const std::string &path)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
        return errno == ENOENT;
    }

    struct Pending {
        std::string temp, dest;
    };
    std::vector<Pending> m_files;
    std::vector<std::string> m_folders;  // in the order they were made
};

bool WriteAll(int fd, const unsigned char *data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

// Writes the current entry to fd. The entry is read raw and inflated here so that the bytes it really
// yields are counted against what it declares: the library's own reading stops at the declared size
// and so would hide the excess. The checksum is checked over what was written.
bool ExtractCurrent(unzFile zf, int fd, const RawEntry &e)
{
    int method = 0, level = 0;
    if (unzOpenCurrentFile2(zf, &method, &level, 1) != UNZ_OK) return false;
    bool ok = method == 0 || method == Z_DEFLATED;
    const bool deflated = ok && method == Z_DEFLATED;
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (deflated && inflateInit2(&zs, -MAX_WBITS) != Z_OK) ok = false;
    bool ended = !deflated;  // a stored entry ends with its data
    uint64_t produced = 0;
    uLong crc = crc32(0, nullptr, 0);
    auto emit = [&](const unsigned char *data, size_t n) {
        if (n > e.size - produced) return false;  // more than the entry declares
        produced += n;
        crc = crc32(crc, data, static_cast<uInt>(n));
        return WriteAll(fd, data, n);
    };
    std::vector<unsigned char> in(65536), out(65536);
    int n = 0;
    while (ok && (!deflated || !ended) && (n = unzReadCurrentFile(zf, in.data(), static_cast<unsigned>(in.size()))) > 0) {
        if (!deflated) {
            ok = emit(in.data(), static_cast<size_t>(n));
            continue;
        }
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&zs, Z_NO_FLUSH);
            if (rc == Z_STREAM_END)
                ended = true;
            else if (rc != Z_OK && rc != Z_BUF_ERROR)
                ok = false;
            const size_t have = out.size() - zs.avail_out;
            if (ok && !emit(out.data(), have)) ok = false;
            if (rc == Z_BUF_ERROR && have == 0) break;
        } while (ok && !ended && (zs.avail_in > 0 || zs.avail_out == 0));
    }
    // An empty entry may come without any compressed data at all.
    if (deflated && !ended && n == 0 && zs.total_in == 0 && e.size == 0) ended = true;
    if (n < 0 || !ended || crc != e.crc) ok = false;
    if (deflated) inflateEnd(&zs);
    if (unzCloseCurrentFile(zf) != UNZ_OK) ok = false;
    return ok;
}

bool ExtractTo(Staging &staging, unzFile zf, const std::string &dest, const RawEntry &e)
{
    // Nothing that lands in the program folder may be written by group or others.
    const mode_t perms = ((e.mode & 0777) ? (e.mode & 0777) : 0644) & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    const int fd = staging.Create(dest);
    if (fd < 0) return false;
    bool ok = ExtractCurrent(zf, fd, e);
    if (ok && fchmod(fd, perms) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    return ok;
}

}  // namespace

bool Unzip(const wxString &archive, const wxString &folder, UnzipCallback callback, void *context,
           uint64_t maxDeclared)
{
    const std::string base = WxToUtf8(folder);
    unzFile zf = unzOpen64(WxToUtf8(archive).c_str());
    if (!zf) return false;
    std::vector<RawEntry> entries;
    bool ok = ReadEntries(zf, entries) && DeclaresAtMost(entries, maxDeclared);
    for (const RawEntry &e : entries) {
        if (!SafeName(e.name) || S_ISLNK(e.mode)) ok = false;
    }
    if (!ok) {
        unzClose(zf);
        return false;
    }
    Staging staging;
    int rc = unzGoToFirstFile(zf);
    for (size_t i = 0; ok && i < entries.size() && rc == UNZ_OK; ++i, rc = unzGoToNextFile(zf)) {
        const RawEntry &e = entries[i];
        const bool directory = e.name.back() == '/';
        UnzipEntry entry{Utf8ToWx(e.name.c_str()), e.size, directory};
        const std::string dest = base + "/" + e.name;
        if (!callback || !callback(context, &entry, Utf8ToWx(dest.c_str()))) continue;
        if (directory) {
            if (!staging.MakeParents(base, e.name, true)) ok = false;
            continue;
        }
        if (!staging.MakeParents(base, e.name, false) || !ExtractTo(staging, zf, dest, e)) ok = false;
    }
    unzClose(zf);
    if (ok) ok = staging.Commit();
    if (!ok) staging.Discard();
    return ok;
}

}  // namespace ZqaCore
