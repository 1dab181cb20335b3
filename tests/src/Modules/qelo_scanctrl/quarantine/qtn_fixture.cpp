/*
 * Builds and tears down the world every quarantine and hash test runs in, and supplies helpers
 * that make scan results, list quarantine folders and compute reference digests. SetUpTestSuite
 * installs the libraries once per suite. SetUp changes into the module work folder, narrows the
 * log mask, rebuilds "../guests" with the local VM's folder, creates the agent, resets both test
 * controls, applies default limits, zeroes the shared qtn_info under its lock and loads the
 * modules. TearDown undoes these steps in reverse. Scan results made by Result are kept in
 * results_ and freed in TearDown, so tests never free them. Every "../guests" path is relative, so
 * it only works after SetUp's chdir.
 */
#include "qtn_fixture.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>

#include "brisel_test.h"
#include "install_root.h"
#include "module_loader.h"
#include "pirk_test.h"
#include "qelo_am_config.h"
#include "qelo_common.h"
#include "qelo_log.h"
#include "quarantine.h"
#include "scanctrl_hash_values.h"

namespace qtntest {

namespace {

// Calls qtest::ProcessInstallRoot during static initialization, before any test body runs; the
// bound reference itself is never read here.
[[maybe_unused]] const std::string &g_root = qtest::ProcessInstallRoot();

// Deletes path depth first, ignoring every error. lstat is used so a symbolic link is unlinked
// itself rather than followed into its target, and a path that does not exist returns at once.
void RemoveTree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                    RemoveTree(path + "/" + e->d_name);
            closedir(d);
        }
        // Runs only after the folder's entries were removed; if one of them could not be deleted,
        // this rmdir fails silently and the folder stays.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

}  // namespace

// Hashes the whole of data in one EVP_Digest call, looking up the algorithm by its OpenSSL name.
// It then writes each byte as two upper-case hex digits, so a 20-byte SHA-1 becomes 40 characters
// and a byte 0x0a becomes "0A".
std::string Digest(const char *name, const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_get_digestbyname(name), NULL);
    std::string out;
    // Holds two hex digits plus the terminator that snprintf writes.
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(two, sizeof(two), "%02X", md[i]);
        out += two;
    }
    return out;
}

// rem is the number of characters still to place between base and "/leaf". Each folder costs a
// slash plus its name, and each one is created as it is added. Example: a 10-character base,
// length 100 and leaf "eicar.com" give rem = 100 - 10 - 1 - 9 = 80. That becomes one folder of 79
// 'a's, and 10 + 80 + 10 = 100.
std::string PathOfLength(const std::string &base, size_t length, const std::string &leaf)
{
    if (length < base.size() + 1 + leaf.size())
        throw std::invalid_argument("base too long");
    size_t rem = length - base.size() - 1 - leaf.size();
    std::string path = base;
    char c = 'a';
    while (rem > 0) {
        // Caps each folder name at 200 characters. rem - 1 leaves room for the component's own
        // slash.
        size_t n = std::min<size_t>(200, rem - 1);
        // If exactly one character would be left, the next component could only be a slash with an
        // empty name. So this one is shortened by one, leaving two for a one-letter folder.
        // Example: rem = 202 gives n = 199, then rem = 2 gives n = 1, ending at 0.
        if (rem - (n + 1) == 1)
            n -= 1;
        path += "/" + std::string(n, c);
        // Cycles through 'a' to 'z' so neighbouring levels get different names.
        c = c == 'z' ? 'a' : c + 1;
        rem -= n + 1;
        qtest::MakeDirs(path);
    }
    path += "/" + leaf;
    // Guards the arithmetic above: a wrong count would silently give tests a path of the wrong
    // length.
    if (path.size() != length)
        throw std::logic_error("PathOfLength miscounted");
    return path;
}

void QtnTest::SetUpTestSuite()
{
    qtest::InstallLibraries(QTN_TEST_LIB_DIR, qtest::SplitNames(QTN_TEST_LIBS));
    qtest::EnsureContentKey();
}

void QtnTest::SetUp()
{
    // The folder is saved so TearDown can return to it. A failed ASSERT returns from SetUp at
    // once, skipping the remaining steps.
    ASSERT_TRUE(getcwd(oldCwd_, sizeof(oldCwd_)) != NULL);
    ASSERT_EQ(chdir(qtest::ModuleWorkDir().c_str()), 0);
    // The mask is saved here and put back in TearDown, so the narrowed logging does not outlive
    // the test.
    oldMask_ = qelo_log_mask;
    qelo_log_mask = 0xfc;  // levels 2 to 7
    // Runs after the chdir because the path is relative to the work folder. It clears whatever an
    // earlier test left in any VM folder.
    RemoveTree("../guests");
    MakeFolder(kLocal);
    // The agent is rooted at the work folder's parent, the folder that also holds "../guests".
    agent.reset(new qtest::FakeAgent(qtest::ModuleWorkDir() + "/.."));
    pirk_test_control("reset");
    brisel_test_control("reset");
    // Defaults for every test: a 100000-byte cap per file, 10 MB both overall and per guest, and
    // auto-purge off.
    Limits(100000, 10, 0);
    // qtn_info is shared with the quarantine code and is only touched under qtn_info_lock. This
    // sets usage to zero and the full-status to normal.
    pthread_mutex_lock(&qtn_info_lock);
    qtn_info = qtn_info_t{0, QTN_STATUS_NORMAL, 0};
    pthread_mutex_unlock(&qtn_info_lock);
    // Tests that need short waits lower this value themselves; it is reset here for each test.
    quarantine_wait_slice_ms = 10000;
    // Loads the modules last, after the folders, limits and counters they read are in place.
    Load();
}

void QtnTest::TearDown()
{
    // The modules are unloaded before the agent that receives their events is released.
    Unload();
    agent.reset();
    // Frees every result Result handed out, including those a test passed to the module.
    for (qelo_scan_result *r : results_)
        qelo_event_free_scan_result(r);
    results_.clear();
    pirk_test_control("reset");
    brisel_test_control("reset");
    // Some tests switch FIPS mode on; turning it off here keeps later tests from inheriting it.
    qelo_fips_mode_on = 0;
    qelo_log_mask = oldMask_;
    RemoveTree("../guests");
    // Runs last, because the RemoveTree call above still resolves "../guests" from the work
    // folder.
    ASSERT_EQ(chdir(oldCwd_), 0);
}

void QtnTest::Load(bool metainv)
{
    // The dispatcher and command handler are always mapped. The metadata module is added only when
    // metainv is true, which lets hash tests run without it.
    std::vector<qtest::MappedModule> mods = {{"libqelo_eventdispatcher.so", "119000", ""},
                                             {"libqelo_cmdhandler.so", "132000", ""}};
    if (metainv)
        mods.push_back({"libqelo_metainv.so", "419000", ""});
    ASSERT_TRUE(qtest::LoadModules(mods));
}

void QtnTest::Unload()
{
    qtest::UnloadModules();
}

std::string QtnTest::Folder(const std::string &vm)
{
    // Relative to the work folder and ends with "/", so callers append item names directly.
    return "../guests/" + vm + "/quarantined/";
}

void QtnTest::MakeFolder(const std::string &vm)
{
    // The VM folder and its parents come from MakeDirs. The quarantine folder is then made with
    // mode 0700, and mkdir's failure when it already exists is ignored.
    qtest::MakeDirs("../guests/" + vm);
    mkdir(("../guests/" + vm + "/quarantined").c_str(), 0700);
}

std::vector<std::string> QtnTest::Items(const std::string &vm)
{
    // A missing folder yields an empty list. Sorting makes comparisons with expected lists
    // independent of readdir's order.
    std::vector<std::string> names;
    if (DIR *d = opendir(Folder(vm).c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

qelo_scan_result *QtnTest::Result(const std::string &path, const std::string &vm, uint64_t size)
{
    qelo_scan_result *r = qelo_event_new_scan_result();
    if (!r)
        throw std::bad_alloc();
    // The result is registered at once, so TearDown frees it whatever the test does with it.
    results_.push_back(r);
    snprintf(r->vm_id, sizeof(r->vm_id), "%s", vm.c_str());
    r->target = strdup(path.c_str());
    struct stat st;
    // A size of 0 means take it from stat, or 0 when stat fails. Example: Result(path) on a
    // 10-byte file gives 10, while Result(path, kLocal, 11) gives 11 whatever the file holds.
    r->file_size = size ? size : (stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0);
    // Stores the file's mtime, or 0 when the path cannot be stat'ed, as for a file renamed away.
    r->detection_context_2 = stat(path.c_str(), &st) == 0 ? (int64_t)st.st_mtime : 0;
    r->scan_id = 0x5ca4;
    qelo_am_config *config = qelo_event_new_am_config();
    // Per the hash tests' table, flags 0x0f with 128 MB give calculation enabled, wanted types 7
    // (6 under FIPS) and a limit of 134217728 bytes.
    config->hash_flags = 0x0f;
    config->hash_max_file_size_mb = 128;
    // Writes the derived settings into r->hash_config, which the tests read after the config
    // object is freed below.
    SctrlHashSetConfig(config, &r->hash_config);
    qelo_event_free_am_config(config);
    return r;
}

void QtnTest::AddVirus(qelo_scan_result *r, const char *name)
{
    // The node is zero-filled by calloc, so its next pointer starts null as the tail's must.
    auto *v = static_cast<qelo_scan_virus_info *>(calloc(1, sizeof(qelo_scan_virus_info)));
    snprintf(v->virus_name, sizeof(v->virus_name), "%s", name);
    // An empty list has no tail, so the first node becomes the head. Later nodes link after the
    // current tail, and the count stays in step with the list.
    if (r->virus_info_tail)
        r->virus_info_tail->next = v;
    else
        r->virus_info_head = v;
    r->virus_info_tail = v;
    r->n_virus_info++;
}

void QtnTest::Limits(int file_size_b, int space_mb, int auto_purge)
{
    qelo_global_config *g = qelo_event_new_global_config(0);
    // The same space limit is set for the whole quarantine and for each guest.
    g->max_quarantined_file_size_b = file_size_b;
    g->max_quarantined_space_mb = space_mb;
    g->max_guest_quarantined_space_mb = space_mb;
    g->enable_auto_purge_quarantined_folder = auto_purge;
    // Requires quarantine_set_config to return the auto-purge setting it was given: 0 for off, 1
    // for on.
    EXPECT_EQ(quarantine_set_config(g), auto_purge);
    qelo_event_free_global_config(g);
}

std::vector<std::string> QtnTest::Events() const
{
    std::vector<std::string> lines;
    for (const auto &e : agent->Events())
        lines.push_back(std::to_string(e.hdr.code) + "|" + std::string(e.hdr.vm_id, strnlen(e.hdr.vm_id, 48)) + "|" +
                        e.body);
    return lines;
}

}  // namespace qtntest
