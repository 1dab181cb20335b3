// Shared by the engine binding tests: a working folder of pattern files that the test changes into, the
// stand-in engine's call journal, configurations, and a scan of one file through a clone of an engine,
// filling the result the way the scan road does before it hands the file to the engine.
#ifndef SCANCTRL_ENGINE_TEST_UTIL_H
#define SCANCTRL_ENGINE_TEST_UTIL_H

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zip.h>

#include "am_config_test_util.h"
#include "file_ioplugin.h"
#include "pirk_test.h"
#include "qelo_event_am.h"
#include "qelo_log.h"
#include "scanctrl_am_engine.h"
#include "test_support.h"

namespace enginetest {

// The 68-character anti-virus test text the stand-in detects as "Eicar_test_file" (major Test_Virus).
inline std::string Eicar()
{
    char buf[69];
    pirk_test_eicar(buf);
    return buf;
}

inline std::string Sha1(const std::string &data)
{
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<const char *>(md), sizeof md);
}

inline std::string Hex(const std::string &bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// A ZIP archive (stored members) of the named contents.
inline std::string Zip(const std::vector<std::pair<std::string, std::string>> &members, const std::string &scratch)
{
    zipFile z = zipOpen(scratch.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(nullptr, z);
    if (z == nullptr)
        return std::string();
    for (const auto &m : members) {
        zip_fileinfo fi;
        memset(&fi, 0, sizeof fi);
        EXPECT_EQ(ZIP_OK, zipOpenNewFileInZip(z, m.first.c_str(), &fi, nullptr, 0, nullptr, 0, nullptr, 0, 0));
        EXPECT_EQ(ZIP_OK, zipWriteInFileInZip(z, m.second.data(), (unsigned)m.second.size()));
        zipCloseFileInZip(z);
    }
    zipClose(z, nullptr);
    std::string bytes = qtest::ReadFile(scratch);
    unlink(scratch.c_str());
    return bytes;
}

// One entry of a suspicious-object list file: 64 bytes, CRC at 0, action at 8, SHA-1 at 24, name at 44.
inline std::string TollenEntry(uint32_t crc, uint32_t action, const std::string &sha1, const std::string &name)
{
    std::string e(64, '\0');
    memcpy(&e[0], &crc, 4);
    memcpy(&e[8], &action, 4);
    memcpy(&e[24], sha1.data(), sha1.size() < 20 ? sha1.size() : 20);
    memcpy(&e[44], name.data(), name.size() < 17 ? name.size() : 17);
    return e;
}

inline std::string TollenFile(int32_t count, const std::vector<std::string> &entries)
{
    std::string f(reinterpret_cast<const char *>(&count), 4);
    for (const auto &e : entries)
        f += e;
    return f;
}

// Changes into a fresh folder for the test's lifetime, records the engine's calls and every log line.
class EngineFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_mask_ = qelo_log_mask;
        qelo_log_mask = 255;
        char buf[4096];
        ASSERT_NE(nullptr, getcwd(buf, sizeof buf));
        old_cwd_ = buf;
        ASSERT_EQ(0, chdir(dir_.path().c_str()));
        pirk_test_control("reset");
        journal_ = dir_ / "journal";
        ASSERT_EQ(0, pirk_test_control(("journal " + journal_).c_str()));
    }
    void TearDown() override
    {
        // Engines hold references on their records: whatever made engines is gone by now.
        for (scanctrl_am_config_info_t *i : infos_) {
            __atomic_store_n(&i->ref, 0, __ATOMIC_SEQ_CST);
            am_config_info_delete(i);
        }
        infos_.clear();
        pirk_test_control("reset");
        EXPECT_EQ(0, chdir(old_cwd_.c_str()));
        qelo_log_mask = old_mask_;
    }

    void Write(const std::string &name, const std::string &content) { qtest::WriteFile(dir_ / name, content); }
    std::string Read(const std::string &name) { return qtest::ReadFile(dir_ / name); }
    // The main pattern family with the version 12.345.67 and the given signature lines.
    void MainPattern(const std::string &sigs = "") { Write("zkr$wmn.345", "version 1234567\n" + sigs); }

    std::vector<std::string> Journal()
    {
        std::vector<std::string> lines;
        std::string all = qtest::ReadFile(journal_), line;
        for (char c : all) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
    std::vector<std::string> JournalCalls(const std::string &prefix)
    {
        std::vector<std::string> out;
        for (const auto &l : Journal())
            if (l.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l);
        return out;
    }
    void ClearJournal() { qtest::WriteFile(journal_, ""); }
    // A configuration information with its own copy of cfg, freed after the test's engines.
    scanctrl_am_config_info_t *Info(const qelo_am_config *cfg)
    {
        scanctrl_am_config_info_t *i = am_config_info_new(qelo_am_config_copy(cfg));
        EXPECT_NE(nullptr, i);
        if (i != nullptr)
            infos_.push_back(i);
        return i;
    }

    std::vector<scanctrl_am_config_info_t *> infos_;

    qtest::TempDir dir_;
    qtest::LogCapture log_;
    std::string journal_;
    std::string old_cwd_;
    int old_mask_ = 0;
};

struct ManagerDeleter {
    void operator()(scanctrl_am_engine_manager_t *m) const { am_engine_manager_delete(m); }
};
using ManagerPtr = std::unique_ptr<scanctrl_am_engine_manager_t, ManagerDeleter>;

struct ResultDeleter {
    void operator()(qelo_scan_result *r) const { qelo_event_free_scan_result(r); }
};
using ResultPtr = std::unique_ptr<qelo_scan_result, ResultDeleter>;

// A result as the scan road prepares it: levels -100 and 1, actions from the configuration.
inline ResultPtr NewResult(const qelo_am_config *cfg, const std::string &target, uint32_t scan_options = 1)
{
    ResultPtr r(qelo_event_new_scan_result());
    r->target = strdup(target.c_str());
    r->scan_id = 0x1234;
    r->scan_options = scan_options;
    r->rule_detection_level = -100;
    r->detection_word = 2;
    r->prevention_level = 1;
    r->active_action_enable = (uint8_t)cfg->active_action_enable;
    r->action_1st = (uint8_t)cfg->action_1st;
    r->action_2nd = (uint8_t)cfg->action_2nd;
    r->action_other = (uint8_t)cfg->action_other;
    memcpy(r->action_by_type_1st, cfg->action_by_type_1st, sizeof r->action_by_type_1st);
    memcpy(r->action_by_type_2nd, cfg->action_by_type_2nd, sizeof r->action_by_type_2nd);
    memcpy(r->action_pirk_level, cfg->action_pirk_level, sizeof r->action_pirk_level);
    memcpy(r->action_pirk_level_2nd, cfg->action_pirk_level_2nd, sizeof r->action_pirk_level_2nd);
    r->overwrite_cdf_act = cfg->overwrite_cdf_act;
    r->overwrite_udf_act = cfg->overwrite_udf_act;
    r->soSubmissionEnabled = cfg->soSubmissionEnabled;
    return r;
}

// Scans path through a clone of engine's context with the file-backed I/O plug-in; the engine's result.
inline int ScanThroughClone(scanctrl_am_engine_t *engine, const std::string &path, qelo_scan_result *r)
{
    KxC clone = nullptr;
    int rc = am_engine_clone_kxc(&clone, engine);
    if (rc != 0)
        return rc;
    qtest::FileIoPlugin io(path);
    EXPECT_TRUE(io.ok());
    KxResource *res = nullptr;
    rc = KxOpenResource(io.plugin(), KxRESTYPE_IOPLUGIN, 1, 0, 0, &res);
    if (rc == 0) {
        sctrl_scan_user_data_t user = {r, io.plugin()};
        KxScanDesc desc = {path.c_str(), path.c_str(), res, KxRESTYPE_IOPLUGIN};
        rc = KxScanResource(clone, &desc, &user);
        KxCloseResource(res);
    }
    pthread_mutex_lock(&am_engine_mutex);
    KxQuit(clone);
    pthread_mutex_unlock(&am_engine_mutex);
    return rc;
}

inline std::vector<std::string> EntryTexts(const qelo_scan_result *r)
{
    std::vector<std::string> out;
    for (const qelo_scan_virus_info *e = r->virus_info_head; e; e = e->next)
        out.push_back(e->detail ? e->detail : "");
    return out;
}

}  // namespace enginetest

#endif
