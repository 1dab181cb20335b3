/*
 * Fixture for scan_file tests run against a real engine manager. Once per suite it loads the event
 * dispatcher and metainv modules; for each test it builds a work folder with the molte subfolders,
 * a quarantine folder for one guest and a signature file with three markers, points the pirk
 * journal into it and resets the pirk, brisel and quarantine state. The config info, manager and
 * engine are made lazily on the first Engine() call, and cloned contexts are kept and quit under
 * am_engine_mutex in TearDown. Helpers then read back what a scan left: quarantined items,
 * leftover temp files and journaled calls.
 */
#include "scan_file_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "amscan_ioplugin.h"
#include "brisel_test.h"
#include "install_root.h"
#include "module_loader.h"
#include "pirk_test.h"
#include "qelo_log.h"
#include "quarantine.h"
#include "scanctrl_hash_values.h"
#include "scanctrl_settings.h"

namespace sftest {

// Each signature written in SetUp matches one of these markers in hex, so a test file holding a
// marker is detected by that signature.
const char kCleanMarker[] = "QELO-CLEANABLE-MARKER-26";
const char kRmqtMarker[] = "QELO-CORRUPTED-MARKER-26";
const char kPlainMarker[] = "QELO-PLAIN-MARKER-26";

namespace {

// The path service fixes its root on first use: the process root is made before any test runs.
const std::string &g_root = qtest::ProcessInstallRoot();

// Names in dir without "." and "..", sorted so tests can compare lists; a missing or unreadable
// folder gives an empty list.
std::vector<std::string> List(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The settings a test may change, put back after every test.
struct Settings {
    // The default member values copy the globals whenever a Settings is made, which SetUp does at
    // the start of each test.
    int virus = sctrl_virus_info_count;
    int object = sctrl_object_info_count;
    int error = sctrl_error_info_count;
    int filetype = sctrl_filetype_cache_enable;
    void Restore() const
    {
        sctrl_virus_info_count = virus;
        sctrl_object_info_count = object;
        sctrl_error_info_count = error;
        sctrl_filetype_cache_enable = filetype;
    }
};
Settings g_settings;

}  // namespace

std::string ScanFileTest::Zip(const std::vector<std::pair<std::string, std::string>> &members)
{
    // Builds the archive at scratch.zip in the work folder.
    return enginetest::Zip(members, work + "/scratch.zip");
}

void ScanFileTest::SetUpTestSuite()
{
    qtest::EnsureContentKey();
    qtest::InstallLibraries(SCANCTRL_TEST_LIB_DIR, {"libqelo_eventdispatcher.so", "libqelo_metainv.so"});
    // The feature mapping is read from the working folder.
    char cwd[4096];
    // The working folder changes to the module folder only for loading and is put back before the
    // load result is checked, so a failed load does not leave the process there.
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)) != nullptr);
    ASSERT_EQ(0, chdir(qtest::ModuleWorkDir().c_str()));
    ::testing::AssertionResult loaded =
        qtest::LoadModules({{"libqelo_eventdispatcher.so", "119000", ""}, {"libqelo_metainv.so", "419000", ""}});
    ASSERT_EQ(0, chdir(cwd));
    ASSERT_TRUE(loaded);
}

void ScanFileTest::TearDownTestSuite()
{
    qtest::UnloadModules();
}

void ScanFileTest::SetUp()
{
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)) != nullptr);
    oldCwd_ = cwd;
    oldMask_ = qelo_log_mask;
    qelo_log_mask = 0xfc;  // levels 2 to 7
    // Snapshot of the settings a test may change, restored in TearDown.
    g_settings = Settings();
    work = root / "am";
    for (const char *d : {"molte/tmp", "molte/hospital", "molte/extract", "molte/log"})
        qtest::MakeDirs(work + "/" + d);
    // Guest folder whose id matches the vm_id that NewResult writes into each result.
    qtest::MakeDirs(root / "guests/0000-0000-0000/quarantined");
    // Scans run with the work folder as the working directory, where the signature file is written
    // next.
    ASSERT_EQ(0, chdir(work.c_str()));
    qtest::WriteFile(work + "/zkr$wmn.001", "version 100\n"
                                            "sig Clean_Sig Trojan 0 3 2 clean " + enginetest::Hex(kCleanMarker) + "\n"
                                            "sig Broken_Pe Other 0 25 25 noclean " + enginetest::Hex(kRmqtMarker) +
                                                " RMQT_x\n"
                                            "sig Plain_Det Trojan 0 0 0 noclean " + enginetest::Hex(kPlainMarker) +
                                                "\n");
    pirk_test_control("reset");
    // The journal records pirk calls for Journal() and Journaled() to read.
    ASSERT_EQ(0, pirk_test_control(("journal " + work + "/journal.txt").c_str()));
    brisel_test_control("reset");
    // Quarantine status is reset under its lock, as other code shares it.
    pthread_mutex_lock(&qtn_info_lock);
    qtn_info = qtn_info_t{0, QTN_STATUS_NORMAL, 0};
    pthread_mutex_unlock(&qtn_info_lock);
    // TearDown frees info when MakeEngine made it, and config directly otherwise.
    config = qelo_event_new_am_config();
    ASSERT_NE(nullptr, config);
}

void ScanFileTest::TearDown()
{
    // Contexts cloned from the engine are quit under am_engine_mutex before the manager is
    // deleted.
    pthread_mutex_lock(&am_engine_mutex);
    for (KxC c : contexts_)
        KxQuit(c);
    pthread_mutex_unlock(&am_engine_mutex);
    contexts_.clear();
    if (manager)
        am_engine_manager_delete(manager);
    if (info)
        am_config_info_delete(info);
    else
        qelo_event_free_am_config(config);
    pirk_test_control("reset");
    g_settings.Restore();
    qelo_log_mask = oldMask_;
    ASSERT_EQ(0, chdir(oldCwd_.c_str()));
}

void ScanFileTest::MakeEngine()
{
    // Order is info from config, then the manager, then the engine from both; a failed assert
    // returns early and leaves the later members null, which TearDown handles.
    info = am_config_info_new(config);
    ASSERT_NE(nullptr, info);
    manager = am_engine_manager_new(0, nullptr);
    ASSERT_NE(nullptr, manager);
    engine = am_engine_new(manager, info);
    ASSERT_NE(nullptr, engine);
}

scanctrl_am_engine_t *ScanFileTest::Engine()
{
    // Lazy, so changes a test makes to config before the first call are taken in.
    if (!engine)
        MakeEngine();
    return engine;
}

std::string ScanFileTest::File(const std::string &name, const std::string &content)
{
    std::string path = work + "/" + name;
    qtest::WriteFile(path, content);
    return path;
}

PluginPtr ScanFileTest::Plugin(const std::string &path)
{
    // Opens read-write and returns an empty pointer on failure; the fd is closed here only when no
    // plug-in was made.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return PluginPtr();
    qelo_ioplugin *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, fd, nullptr);
    if (!io)
        close(fd);
    return PluginPtr(io);
}

ResultPtr ScanFileTest::NewResult(const std::string &path, int profile, uint32_t options)
{
    // The lowest scan option bit is always set.
    ResultPtr r = enginetest::NewResult(config, path, options | 1);
    // Matches the guest quarantine folder made in SetUp.
    strcpy(r->vm_id, "0000-0000-0000");
    r->profile_type = (uint16_t)profile;
    r->scan_id = 0x26;
    r->action_generic = (uint8_t)config->action_generic;
    SctrlHashSetConfig(config, &r->hash_config);
    struct stat st;
    // Size and mtime are filled only when the file exists.
    if (stat(path.c_str(), &st) == 0) {
        r->file_size = (uint64_t)st.st_size;
        r->detection_context_2 = st.st_mtime;
    }
    // The extension is what follows the last dot, only when that dot is in the last path
    // component: work/x.tar.gz gives gz, work/a.b/file gives none.
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos)
        r->extension = strdup(path.c_str() + dot + 1);
    return r;
}

KxC ScanFileTest::Context()
{
    KxC ctx = nullptr;
    // Each clone is recorded so TearDown can quit it; on failure nullptr is returned and nothing
    // is recorded.
    if (am_engine_clone_kxc(&ctx, Engine()) != 0)
        return nullptr;
    contexts_.push_back(ctx);
    return ctx;
}

std::vector<std::string> ScanFileTest::Quarantined() const
{
    // An item is its backup; the local host keeps an ".inf" beside it.
    std::vector<std::string> items;
    // Names ending in .inf are skipped, so each backup counts once.
    for (const std::string &n : List(root / "guests/0000-0000-0000/quarantined"))
        if (n.size() < 4 || n.compare(n.size() - 4, 4, ".inf") != 0)
            items.push_back(n);
    return items;
}

std::vector<std::string> ScanFileTest::TempLeft() const
{
    return List(work + "/molte/tmp");
}

std::vector<std::string> ScanFileTest::Journal() const
{
    std::vector<std::string> lines;
    std::string text = qtest::ReadFile(work + "/journal.txt");
    size_t start = 0;
    // Splits on '\n'; a trailing newline adds no empty last line, so "a\nb\n" gives "a" and "b",
    // while "a\n\nb" keeps an empty middle line.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool ScanFileTest::Journaled(const std::string &call) const
{
    for (const std::string &line : Journal())
        if (line.compare(0, call.size() + 1, call + "(") == 0)
            return true;
    return false;
}

}  // namespace sftest
