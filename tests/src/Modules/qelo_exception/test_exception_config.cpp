// Where the exclusion module's patterns come from: its arguments, its ini files, the global and VM
// configurations, and when a configuration counts as a change that flushes the answers.
#include <string>
#include <vector>

#include "exception_fixture.h"
#include "qelo_prefix.h"
#include "quarn_test.h"

using namespace etest;

namespace {

const std::vector<std::string> kSap = {"/usr/sap/*/*/exe/disp+work", "/usr/sap/*/*/exe/jlaunch",
                                       "/sapmnt/*/exe/linux*/*/hdbxsengine"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// wildcard_exception_enable decides which sources reach the active list, whatever the policy says.
TEST_F(ExceptionTest, ArgumentDecidesWhichSourcesCount)
{
    struct Case {
        const char *args;
        int policySwitch;  // both policy switches (global and VM)
        bool wildcard;     // whether ini, kernel and policy items are taken
        int logged;
    };
    const Case cases[] = {
        {"wildcard_exception_enable=0", 1, false, 0},
        {"wildcard_exception_enable=1", 0, true, 1},
        {"wildcard_exception_enable=2", 0, false, -1},
        {"wildcard_exception_enable=2", 1, true, -1},
        {"", 0, false, -1},
        {"", 1, true, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.args) + " policy=" + std::to_string(c.policySwitch));
        WriteIni("/opt/ini/*\n", nullptr);
        logs.Clear();
        Load(c.args);
        EXPECT_TRUE(logs.Contains("[zq_am/5] | [ExceptConfig] wildcard_exception_enable=" + std::to_string(c.logged) + " |"));
        EXPECT_TRUE(logs.Contains("[zq_am/5] | [ExceptConfig] proc_exception_cache_capacity=1024 |"));
        PublishGlobal({true, true, false, c.policySwitch});
        Vm vm;
        vm.policyWildcard = c.policySwitch;
        vm.procList = "/opt/policy/*";
        vm.kernel = "/opt/kernel/*";
        PublishVm(vm);
        std::vector<std::string> expected = kSap;
        if (c.wildcard)
            expected = Join(kSap, {"/opt/ini/*", "/opt/kernel/*", "/opt/policy/*"});
        EXPECT_EQ(expected, ActiveList());
        Unload();
    }
}

TEST_F(ExceptionTest, ArgumentStringIsReadUpToItsFirstBadToken)
{
    logs.Clear();
    Load("proc_exception_cache_capacity=7,wildcard_exception_enable=1");
    EXPECT_TRUE(logs.Contains("[ExceptConfig] wildcard_exception_enable=1 |"));
    EXPECT_TRUE(logs.Contains("[ExceptConfig] proc_exception_cache_capacity=7 |"));
    Unload();
    logs.Clear();
    Load("proc_exception_cache_capacity=7,novalue,wildcard_exception_enable=1");
    EXPECT_TRUE(logs.Contains("[ExceptConfig] wildcard_exception_enable=-1 |"));
    EXPECT_TRUE(logs.Contains("[ExceptConfig] proc_exception_cache_capacity=7 |"));
}

// The module splits the policy's process exclusion list with the runtime library's splitter.
TEST_F(ExceptionTest, PolicyListIsSplitLikeScanControlSplitsIt)
{
    struct Case {
        std::string text;
        int8_t blank;
        std::vector<std::string> items;
    };
    const std::vector<Case> cases = {
        {"a,,b", 0, {"a", "b"}},
        {"a,,,b", 0, {"a,b"}},
        {"a,b,", 0, {"a", "b"}},
        {"a,,b", 1, {"a", "b"}},
        {"a,,,b", 1, {"a,b"}},
        {"a,b,", 1, {"a", "b", ""}},
        {std::string(1024, 'x') + ",b", 0, {}},
        {std::string(1023, 'x'), 0, {std::string(1023, 'x')}},
        {"", 1, {}},
    };
    Load("wildcard_exception_enable=1");
    PublishGlobal({});
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + " blank=" + std::to_string(c.blank));
        logs.Clear();
        Vm vm;
        vm.procList = c.text.c_str();
        vm.allowBlank = c.blank;
        std::string kernel = "/k" + std::to_string(n++) + "/*";  // a change every time
        vm.kernel = kernel.c_str();
        PublishVm(vm);
        std::vector<std::string> items;
        for (const std::string &l : logs.Matching("[Except] glist: (")) {
            size_t open = l.find(")[");
            size_t close = l.rfind("] | ");
            ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << l;
            items.push_back(l.substr(open + 2, close - open - 2));
        }
        EXPECT_EQ(c.items, items);
    }
}

TEST_F(ExceptionTest, IniFilesGiveTheirWildcardLines)
{
    std::string longStar(5000, 'a');
    longStar[10] = '*';  // kept, cut to 4095 characters
    std::string longTail(5000, 'b');
    longTail[4200] = '*';  // beyond the cut: the line is not a pattern, and its tail is no line either
    WriteIni(("/opt/x/*\n/opt/y\n/opt/z/*  \r\n" + longStar + "\n" + longTail + "\n/opt/last*").c_str(), nullptr);
    logs.Clear();
    Load("wildcard_exception_enable=1");
    std::string missing = QELOPrefix::GetInstance().GetProcExceptWildcardIni();
    EXPECT_TRUE(logs.Contains("[zq_am/3] | path " + missing + " doesn't exist. No such file or directory(2) |"));
    PublishGlobal({});
    PublishVm({});
    EXPECT_EQ(std::vector<std::string>({"/opt/x/*", "/opt/z/*", longStar.substr(0, 4095), "/opt/last*"}), ActiveList());

    Unload();
    WriteIni("/opt/one/*\n", "/opt/two/*\n/opt/one/*\n");
    Load("wildcard_exception_enable=1");
    PublishGlobal({});
    PublishVm({});
    EXPECT_EQ(std::vector<std::string>({"/opt/one/*", "/opt/two/*"}), ActiveList());
}

TEST_F(ExceptionTest, ActiveListOrderAndDuplicates)
{
    WriteIni("/opt/x/*\n/opt/dup/*\n", "/opt/z/*\n");
    Load("wildcard_exception_enable=1");
    PublishGlobal({true, true, false, 0});
    Vm vm;
    vm.kernel = "/k1/*|/k2/*||/opt/dup/*";
    vm.kernelAll = "/k3/*|/k1/*";
    vm.procList = "/p1/*,plain,/k2/*,/p2/*";
    PublishVm(vm);
    EXPECT_EQ(Join(kSap, {"/opt/x/*", "/opt/dup/*", "/opt/z/*", "/k1/*", "/k2/*", "/k3/*", "/p1/*", "/p2/*"}),
              ActiveList());
}

// A configuration event flushes the answers exactly when it changes something.
TEST_F(ExceptionTest, OnlyChangesFlushTheAnswers)
{
    Load("");
    const char *flushVm = "[Except] Flush Cache Config(VM) |";
    const char *flushGlobal = "[Except] Flush Cache Config(Global) |";
    Global g;
    g.wildcard = 1;
    PublishGlobal(g);
    Vm vm;
    vm.procList = "/opt/app/*";
    PublishVm(vm);
    EXPECT_EQ(1, Ask("/opt/app/run"));

    // The same configurations again: nothing flushed, the answer still comes from the cache.
    logs.Clear();
    PublishGlobal(g);
    PublishVm(vm);
    EXPECT_FALSE(logs.Contains(flushGlobal));
    EXPECT_FALSE(logs.Contains(flushVm));
    unsigned long calls = quarn_test_calls();
    EXPECT_EQ(1, Ask("/opt/app/run"));
    EXPECT_EQ(calls, quarn_test_calls());

    // SAP switched on by a global configuration: the unchanged VM configuration is parsed again.
    logs.Clear();
    g.sap = true;
    PublishGlobal(g);
    EXPECT_TRUE(logs.Contains(flushGlobal));
    PublishVm(vm);
    EXPECT_TRUE(logs.Contains(flushVm));
    EXPECT_TRUE(logs.Contains("[Except] -->sap_default_exclusion()"));
    EXPECT_EQ(1, Ask("/usr/sap/ABC/D00/exe/disp+work"));

    // A changed policy list changes the answer.
    logs.Clear();
    vm.procList = "/opt/other/*";
    PublishVm(vm);
    EXPECT_TRUE(logs.Contains(flushVm));
    EXPECT_EQ(0, Ask("/opt/app/run"));
    EXPECT_EQ(1, Ask("/opt/other/x"));
}

// Only the VM's policy switch is on: a repeated global configuration must not count as a change.
TEST_F(ExceptionTest, RepeatedGlobalConfigWithOnlyThePolicySwitchOnFlushesNothing)
{
    Load("");
    Global g;  // global switch 0
    PublishGlobal(g);
    Vm vm;
    vm.policyWildcard = 1;
    vm.procList = "/opt/app/*";
    PublishVm(vm);
    EXPECT_EQ(1, Ask("/opt/app/run"));
    logs.Clear();
    PublishGlobal(g);
    EXPECT_FALSE(logs.Contains("[Except] Flush Cache Config(Global)"));
    EXPECT_EQ(1, Ask("/opt/app/run"));
    EXPECT_TRUE(logs.Contains("[Except] Skip send /opt/app/run to match due to cache hit (Excluded=true)(Type=0)"));
}

// With wildcard exclusion forced on, a VM configuration that no longer names a policy drops the policy's
// patterns (and the answers they gave).
TEST_F(ExceptionTest, DroppedPolicyDropsItsPatterns)
{
    Load("wildcard_exception_enable=1");
    PublishGlobal({});
    Vm vm;
    vm.procList = "/opt/app/*";
    PublishVm(vm);
    EXPECT_EQ(1, Ask("/opt/app/run"));
    logs.Clear();
    vm.policy = false;
    PublishVm(vm);
    EXPECT_TRUE(logs.Contains("[Except] Flush Cache Config(VM)"));
    EXPECT_EQ(0, Ask("/opt/app/run"));
    EXPECT_TRUE(ActiveList().empty());

    // A policy without a list is an empty list: once applied, applying it again changes nothing.
    PublishVm(vm = Vm{true, 0, "/opt/app/*"});
    EXPECT_EQ(1, Ask("/opt/app/run"));
    vm.procList = nullptr;
    logs.Clear();
    PublishVm(vm);
    EXPECT_TRUE(logs.Contains("[Except] Flush Cache Config(VM)"));
    logs.Clear();
    PublishVm(vm);
    EXPECT_FALSE(logs.Contains("[Except] Flush Cache Config(VM)"));
    EXPECT_EQ(0, Ask("/opt/app/run"));
}

// While wildcard exclusion is off the kernel texts are not stored, so differing ones flush every time.
TEST_F(ExceptionTest, KernelTextsCountAsChangedWhileWildcardIsOff)
{
    Load("wildcard_exception_enable=0");
    PublishGlobal({true, true, false, 0});
    Vm vm;
    vm.kernel = "/k/*";
    for (int i = 0; i < 2; i++) {
        logs.Clear();
        PublishVm(vm);
        EXPECT_TRUE(logs.Contains("[Except] Flush Cache Config(VM)")) << i;
    }
    EXPECT_EQ(kSap, ActiveList());
}
