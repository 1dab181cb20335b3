// A whole file scan of an on-demand task with the engine stand-in (libpirk) reading the file through the
// request's plug-in copy. Scan control's own handling of the file-scan event is not built yet, so the
// stand-in module answers as scan control does under a configuration that denies infected files: a
// detection is scan code 2 with verdict 3, a clean file scan code 0 with verdict 1.
#include <string>

#include "pirk.h"
#include "pirk_test.h"
#include "qelo_event_dispatch.h"
#include "rtscan_fixture.h"

namespace rtest {
namespace {

std::string g_detected;

int OnProcessFile(KxC, KxPFCB *pfcb, int32_t, int32_t *)
{
    if (pfcb->pfcb_Status == 1 && pfcb->pfcb_VirusInfo && pfcb->pfcb_VirusInfo->vi_VirusName && g_detected.empty())
        g_detected = pfcb->pfcb_VirusInfo->vi_VirusName;
    return 0;
}

class EngineScanTest : public RtscanTest {
protected:
    void SetUp() override
    {
        RtscanTest::SetUp();
        qtest::WriteFile(patterns / "zkr$wmn.001", "version 1\n");
        ASSERT_EQ(0, KxInit(0, "QEL", nullptr, &kx));
        ASSERT_EQ(0, KxSetPatternPath(kx, patterns.path().c_str()));
        ASSERT_EQ(0, KxReadVirusPattern(kx, nullptr, "zkr$wmn.", nullptr));
        ASSERT_EQ(0, KxSetProcessFileCallBackFunc(kx, OnProcessFile));
        script.onEvent = [this](qelo_event *e) { Scan(e); };
    }
    void TearDown() override
    {
        RtscanTest::TearDown();
        if (kx)
            KxQuit(kx);
    }

    // What the stand-in does with one synchronous file-scan delivery.
    void Scan(qelo_event *e)
    {
        qelo_scan_request *r = static_cast<qelo_scan_request *>(e->payload);
        if (!r || !r->ioplugin || !e->result || e->result_size != sizeof(EventDispatchResult))
            return;
        KxResource *res = nullptr;
        if (KxOpenResource(r->ioplugin, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res) != 0)
            return;
        g_detected.clear();
        KxScanDesc desc{r->path, r->path, res, KxRESTYPE_IOPLUGIN};
        KxScanResource(kx, &desc, nullptr);
        KxCloseResource(res);
        EventDispatchResult *block = static_cast<EventDispatchResult *>(e->result);
        if (!IsValidEventDispatchResult(block, QELO_DISPATCH_RESULT_TYPE_SCAN))
            return;
        EventDispatchScanResult *sr = static_cast<EventDispatchScanResult *>(block->data);
        sr->molte_scanned = 1;
        sr->cpu_limit = 100;
        sr->scan_rc = g_detected.empty() ? 0 : 2;
        block->action = g_detected.empty() ? 1 : 3;
    }

    qtest::TempDir patterns;
    KxC kx = nullptr;
};

TEST_F(EngineScanTest, AnInfectedFileIsBlockedAndCountedAndACleanOneAllowed)
{
    Load();
    char eicar[69];
    pirk_test_eicar(eicar);
    std::string infected = dir / "eicar.com";
    qtest::WriteFile(infected, std::string("prefix ") + eicar);
    std::string clean = MakeFile("clean.txt", 5000);

    int32_t verdict = 0;
    zqa_scan_priv *priv = OpenPriv(infected, 2);
    EXPECT_EQ(zqa_rtscan_scan_file(nullptr, 2, 1, priv, 0, infected.c_str(), &verdict, 0, nullptr), 2);
    EXPECT_EQ(verdict, 3);
    EXPECT_EQ(g_detected, "Eicar_test_file");
    zqa_rtscan_cleanup_ods_scan_priv(priv);

    zqa_rtscan_task *task = NewTask("vm-engine", 2);
    Queue(task, infected);
    Queue(task, clean);
    ASSERT_TRUE(WaitIdle(task));
    EXPECT_EQ(__atomic_load_n(&task->nr_file, __ATOMIC_SEQ_CST), 2);
    EXPECT_EQ(__atomic_load_n(&task->nr_rc2, __ATOMIC_SEQ_CST), 1);
    EXPECT_EQ(__atomic_load_n(&task->nr_rc_other, __ATOMIC_SEQ_CST), 1);
    EXPECT_EQ(__atomic_load_n(&task->nr_rc3, __ATOMIC_SEQ_CST), 0);
    FinishTask(task);
}

}  // namespace
}  // namespace rtest
