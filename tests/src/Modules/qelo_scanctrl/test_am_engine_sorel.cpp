// Engines of a cloud-mode manager with the real cloud reputation client: every engine holds the client's
// hook record, and an object the engine asks about reaches the stand-in handler through it; a failed
// query comes back to the scan as the error -66.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "qelo_sorel.h"
#include "scanctrl_am_engine.h"
#include "sorel_test.h"

namespace {

using amtest::ConfigPtr;
using amtest::MakeConfig;
using enginetest::EngineFolder;
using enginetest::ManagerPtr;
using enginetest::ResultPtr;

class CloudEngines : public EngineFolder {
protected:
    void SetUp() override
    {
        EngineFolder::SetUp();
        ASSERT_EQ(0, sorel_test_control("reset"));
        ops_ = get_sorel_operations();
        ASSERT_NE(nullptr, ops_);
        // The client is initialised with these options before the manager is created from its
        // handle.
        _sorel_init_option option = {nullptr, 1, 0};
        client_ = ops_->init(&option);
        ASSERT_NE(nullptr, client_);
        // Written before the manager is created, so the manager finds this file when it starts.
        Write("sorel$oth.123", "version 100\n");
        // Mode 1 together with the client's handle makes this a cloud-mode manager.
        manager_.reset(am_engine_manager_new(1, ops_->get_handle(client_)));
        ASSERT_NE(nullptr, manager_);
    }
    void TearDown() override
    {
        // The manager is released before the client it holds a handle to is finalised.
        manager_.reset();
        // SetUp can stop at an assertion before client_ is set, so the client is finalised only if
        // it exists.
        if (client_)
            ops_->fini(client_);
        sorel_test_control("reset");
        EngineFolder::TearDown();
    }

    sorel_module_ope *ops_ = nullptr;
    qelo_sorel_ctx *client_ = nullptr;
    ManagerPtr manager_;
};

TEST_F(CloudEngines, EveryEngineHoldsTheClientsHookRecord)
{
    ConfigPtr cfg = MakeConfig();
    scanctrl_am_config_info_t *a = Info(cfg.get());
    // a is taken before the heuristic level changes and b after it, so the two engines are built
    // from different settings.
    cfg->heuristic_level = 3;
    scanctrl_am_config_info_t *b = Info(cfg.get());
    for (scanctrl_am_config_info_t *info : {a, b}) {
        scanctrl_am_engine_t *e = am_engine_new(manager_.get(), info);
        ASSERT_NE(nullptr, e);
        void *got = nullptr;
        // The hook record each engine holds must be the same pointer the client hands out.
        EXPECT_EQ(0, KxGetConfigEx(e->m_kxc, KxCFG_SOREL_HOOK, &got));
        EXPECT_EQ(static_cast<void *>(ops_->get_handle(client_)), got);
    }
}

TEST_F(CloudEngines, AFailedQueryEndsTheScanWithTheCloudError)
{
    ConfigPtr cfg = MakeConfig();
    // Active action is off, so the scan only records the cloud query's outcome.
    cfg->active_action_enable = 0;
    scanctrl_am_engine_t *engine = am_engine_new(manager_.get(), Info(cfg.get()));
    ASSERT_NE(nullptr, engine);
    // The handler is later expected to receive the SHA-1 of exactly these bytes.
    Write("asked", "PIRK-TEST: sorel=1\n");
    struct Case {
        const char *script;
        int error_code, unscannable, clean;
        const char *line;
    } cases[] = {
        {"query -2", -66, 1, 0, "[zq_am/5] | [SOREL] ERROR SorelQuery() SOREL_QUERY_TIMEOUT"},
        {"query 0 01", 0, 0, 1, "[zq_am/7] | [SOREL] sorel_query_crc() get [0x00000000]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        // Each case is checked against its own log lines only.
        log_.Clear();
        // "query -2" scripts a timeout, which the scan must report as error -66 and count as
        // unscannable; "query 0 01" scripts a reply that counts as clean.
        ASSERT_EQ(0, sorel_test_control(c.script));
        ResultPtr r = enginetest::NewResult(cfg.get(), dir_ / "asked");
        EXPECT_EQ(0, enginetest::ScanThroughClone(engine, dir_ / "asked", r.get()));
        EXPECT_EQ(c.error_code, r->error_code);
        EXPECT_EQ(c.unscannable, r->nr_unscanable);
        EXPECT_EQ(c.clean, r->nr_clean);
        EXPECT_TRUE(log_.Contains(c.line));
        // A bucket is freed in every case, including the timeout.
        EXPECT_TRUE(log_.Contains("sorel_free_bucket() get [0x00000000]"));
        EXPECT_EQ(0, sorel_test_live_buckets());
    }
    // The handler saw the object's own SHA-1 from a clone of the engine.
    std::string journal = sorel_test_journal_text();
    // A SHA-1 digest is 20 bytes, hence length=20 in the journal entry.
    EXPECT_NE(std::string::npos,
              journal.find("kind=1 data=" + enginetest::Hex(enginetest::Sha1("PIRK-TEST: sorel=1\n")) + " length=20"))
        << journal;
}

}  // namespace
