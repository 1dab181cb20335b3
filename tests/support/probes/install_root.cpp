/*
 * Builds one temporary installation root per test program, along with the helpers that fill it:
 * the cipher key, enciphered files and links to the probe libraries. Every helper calls
 * ProcessInstallRoot first, so the root and qelo_install_root are in place before the content
 * manager writes anything. The root and the probe links are made once through function-local
 * statics. The key is written once, unless ReplaceContentKey writes a new one.
 */
#include "install_root.h"

#include <stdexcept>

#include <unistd.h>

#include "qelo_content_mgr.h"
#include "qelo_prefix.h"
#include "test_support.h"

namespace qtest {

const std::string &ProcessInstallRoot()
{
    static TempDir dir;
    // The lambda runs on the first call only; it points qelo_install_root at the root before
    // creating the library and work folders beneath it.
    static const std::string root = [] {
        qelo_install_root = dir.path().c_str();
        MakeDirs(dir / "opt/zq_agent/lib");
        MakeDirs(dir / "var/opt/zq_agent/am");
        return dir.path();
    }();
    return root;
}

void EnsureContentKey()
{
    ProcessInstallRoot();
    // made is computed on the first call only, so if that write failed, every later call throws
    // again without retrying.
    static const bool made = ContentMgr::GenerateKeyFile(false);
    if (!made)
        throw std::runtime_error("cannot write the test key file");
}

void ReplaceContentKey()
{
    ProcessInstallRoot();
    if (!ContentMgr::GenerateKeyFile(true))
        throw std::runtime_error("cannot rewrite the test key file");
}

void WriteEnciphered(const std::string &path, const std::string &plain)
{
    EnsureContentKey();
    // EncryptFile takes a source path and a destination path, so the plain text goes to a sibling
    // file first; that file is removed whether or not enciphering worked.
    std::string tmp = path + ".plain";
    WriteFile(tmp, plain);
    bool ok = ContentMgr::GetInstance()->EncryptFile(tmp.c_str(), path.c_str());
    unlink(tmp.c_str());
    if (!ok)
        throw std::runtime_error("cannot encipher " + path);
}

std::vector<std::string> ProbeNames()
{
    std::vector<std::string> names;
#ifdef QELO_PROBE_NAMES
    std::string all = QELO_PROBE_NAMES;
    size_t start = 0;
    // Splits on ':' and skips empty items: "a.so::b.so:" gives {"a.so", "b.so"}. Without
    // QELO_PROBE_NAMES the list is empty.
    while (start < all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos)
            end = all.size();
        if (end > start)
            names.push_back(all.substr(start, end - start));
        start = end + 1;
    }
#endif
    return names;
}

std::string InstallProbes()
{
    // The links are made on the first call only. A failed symlink throws out of the initialiser,
    // which leaves the static unset, so the next call runs the lambda again.
    static const std::string libDir = [] {
        std::string dir = ProcessInstallRoot() + "/opt/zq_agent/lib/";
#ifdef QELO_PROBE_DIR
        for (const std::string &name : ProbeNames()) {
            std::string from = std::string(QELO_PROBE_DIR) + "/" + name;
            std::string to = dir + name;
            if (symlink(from.c_str(), to.c_str()) != 0)
                throw std::runtime_error("cannot link " + to);
        }
#endif
        return dir;
    }();
    return libDir;
}

}  // namespace qtest
