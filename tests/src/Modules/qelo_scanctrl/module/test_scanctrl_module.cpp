// The scan control module's frame through the module manager: arguments, start and stop with the real
// dispatcher, engine generations built by the configuration events, the cloud reputation client scripted
// through its stand-in handler, VM assignments and the scheduler.
#include <dlfcn.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelo_event_id.h"
#include "qelo_log.h"
#include "qelo_module_mgr_test.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_config.h"
#include "scanctrl_am_vm.h"
#include "scanctrl_module_fixture.h"
#include "sorel_test.h"

namespace sctest {
namespace {

using GlobalFree = void (*)(void *);
// The cast gives qelo_event_free_global_config the void(void *) shape that Publish takes as its
// second callback, so a global configuration handed to the dispatcher can be released by the
// module's own function.
const GlobalFree kFreeGlobal = reinterpret_cast<GlobalFree>(qelo_event_free_global_config);

// An index at or past SCTRL_MAX_OBJS yields nullptr rather than reading outside m_objs; a valid
// index can still hold nullptr if its slot is empty.
sctrl_obj_t *Current(sctrl_manager_t *m) { return m->m_cur_idx < SCTRL_MAX_OBJS ? m->m_objs[m->m_cur_idx] : nullptr; }

// Walks the VM manager's list and returns the first entry whose id matches ignoring case, so
// "VM-A" and "vm-a" find the same VM; nullptr when nothing matches.
scanctrl_am_vm_t *FindVm(sctrl_manager_t *m, const char *id)
{
    for (GList *l = m->m_pvm_manager->m_vmlist; l; l = l->next) {
        scanctrl_am_vm_t *vm = static_cast<scanctrl_am_vm_t *>(l->data);
        if (strcasecmp(vm->vm_id, id) == 0)
            return vm;
    }
    return nullptr;
}

// A VM configuration whose manual slot uses one configuration.
qelo_vm_config *Manual(const char *id, const char *dir)
{
    // Only the manual slot is pointed at configuration 0; the realtime indexes stay as Vm set
    // them.
    qelo_vm_config *v = ScanCtrlModule::Vm(id, {dir});
    v->manual_scan_index = 0;
    return v;
}

// ---- Arguments ----------------------------------------------------------------------------------------

struct ArgCase {
    // Used as the test name suffix, so each value must be a valid, unique identifier.
    const char *name;
    std::string args;
    // Expected m_nobjs after load; 8 is what every rejected or absent max_objs leaves.
    uint16_t slots;
    std::vector<std::string> lines;  // notice lines expected
};

// The argument string must run past the module's 511-character cut for the case to mean anything.
std::string Overlong()
{
    // 493 characters of an ignored pair, then a pair that the 511-character cut shortens to "987".
    std::string s = "a=" + std::string(490, '1') + ",";
    // mmap_threshold= starts at offset 493 and its 15 characters end at 507, so offsets 508 to 510
    // keep "987" of "98765"; max_objs=1 lies wholly past the cut, which is why this case still
    // expects 8 slots.
    s += "mmap_threshold=98765,max_objs=1,";
    // Padding with ignored pairs pushes the string to at least 600 characters.
    while (s.size() < 600)
        s += "b=2,";
    return s;
}

class Arguments : public ScanCtrlModule, public ::testing::WithParamInterface<ArgCase> {};

// Each case checks only the slot count, the absence of a current object before any global
// configuration, and that every expected notice line was logged.
TEST_P(Arguments, AreParsedClampedAndLogged)
{
    const ArgCase &c = GetParam();
    ASSERT_TRUE(Load(c.args));
    EXPECT_EQ(c.slots, Ctx()->m_nobjs);
    EXPECT_EQ(SCTRL_NO_OBJ, Ctx()->m_cur_idx);
    for (const std::string &line : c.lines)
        EXPECT_TRUE(logs_.Contains(line)) << line;
}

// A bare word stops parsing, so max_objs=1 after "junk" is never seen; 0, 9 and a non-number all
// fall back to 8 while 1 is taken; an out-of-range ipresolve mode is logged as 0; the ratio is
// logged under the spelling "radio"; an empty string logs the defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, Arguments,
    ::testing::Values(ArgCase{"BareWordEndsTheParse", "mmap_threshold=1,junk,max_objs=1", 8, {"mmap_threshold=1"}},
                      ArgCase{"Zero", "max_objs=0", 8, {}}, ArgCase{"Nine", "max_objs=9", 8, {}},
                      ArgCase{"Word", "max_objs=abc", 8, {}}, ArgCase{"One", "max_objs=1", 1, {}},
                      ArgCase{"IpResolveOutOfRange", "sorel_ipresolve_mode=-1", 8, {"sorel_ipresolve_mode=0"}},
                      ArgCase{"RatioShownAsRadio", "extract_file_ratio=7", 8, {"extract_file_radio=7"}},
                      ArgCase{"Defaults", "", 8,
                              {"mmap_threshold=4096", "virus_info_count=2147483647", "xdr_fenn_fields_enabled_level=-1",
                               "process_chain_info_size_threshold_kb=0"}},
                      ArgCase{"CutAt511", Overlong(), 8, {"mmap_threshold=987"}}),
    [](const ::testing::TestParamInfo<ArgCase> &i) { return std::string(i.param.name); });

// ---- Start and stop ---------------------------------------------------------------------------------

TEST_F(ScanCtrlModule, StartRegistersAnnouncesAndStopUndoesIt)
{
    ASSERT_TRUE(Load());
    // The listener logging event 0x0011900c exactly once shows the start announcement went out
    // once.
    ASSERT_TRUE(qtest::WaitFor([&] { return ListenerLines("ev=0x0011900c") == 1; })) << qtest::ReadFile(listenerLog_);

    logs_.Clear();
    // The dispatcher dump logs one line per registration; only lines for this module's ID are
    // kept.
    Publish(QELO_EVENT_DISPATCHER_DUMP, nullptr, nullptr);
    std::vector<std::string> items;
    for (const std::string &l : logs_.Matching("moduleID=0x0047d000"))
    {
        std::string tail = l.substr(l.find(", priority"));
        // Adding 6 to the position of "Event 0x" skips "Event " and the next 10 characters are the
        // ID, e.g. "0x00119009"; the tail is cut 6 characters past "flag=", keeping one flag
        // digit.
        items.push_back(l.substr(l.find("Event 0x") + 6, 10) + tail.substr(0, tail.find("flag=") + 6));
    }
    // Six registrations in this order, all at priority 2, mode 0 and flag 0.
    EXPECT_EQ((std::vector<std::string>{"0x00119009, priority=2, mode=0, flag=0",
                                        "0x0011900a, priority=2, mode=0, flag=0",
                                        "0x0011900d, priority=2, mode=0, flag=0",
                                        "0x0011900e, priority=2, mode=0, flag=0",
                                        "0x0011900f, priority=2, mode=0, flag=0",
                                        "0x00119010, priority=2, mode=0, flag=0"}),
              items);

    // Stop the module alone, leaving the dispatcher up to be asked again.
    qelo_module *rec = ModuleMgrTestAccess::FindModule(QELO_EVENT_SCANENGINE);
    ASSERT_NE(nullptr, rec);
    // Notify first and then stop, the order the manager itself uses.
    ModuleMgr::NotifyStopModule(rec);
    ModuleMgr::StopModule(rec);
    EXPECT_TRUE(logs_.Contains("SCTRL module has stopped."));
    logs_.Clear();
    Publish(QELO_EVENT_DISPATCHER_DUMP, nullptr, nullptr);
    // After the stop no registration for the module remains in the dump.
    EXPECT_TRUE(logs_.Matching("moduleID=0x0047d000").empty());
    // The probe must see this event pair exactly once after the stop.
    EXPECT_TRUE(qtest::WaitFor([&] { return ProbeLines("event 0x00319000 0x0ffffc08") == 1; }))
        << qtest::ReadFile(probeLog_);
}

TEST_F(ScanCtrlModule, EventsBeforeAnyGlobalConfiguration)
{
    ASSERT_TRUE(Load());
    ASSERT_TRUE(qtest::WaitFor([&] { return ListenerLines("ev=0x0011900c") == 1; }));
    // With no object built yet, both a VM configuration and a pattern version query answer 3.
    EXPECT_EQ(3, VmConfig(Vm("vm-1", {"/a"})));
    EXPECT_EQ(3, Receive(QELO_EVENT_SCANENGINE_GET_PATTERNS_VER));
    EXPECT_TRUE(logs_.Contains("SCTRL object has NOT been initialized."));
    // A restart with nothing live only announces the module again.
    EXPECT_EQ(0, Receive(QELO_EVENT_SCANENGINE_RESTART));
    EXPECT_TRUE(qtest::WaitFor([&] { return ListenerLines("ev=0x0011900c") == 2; }));
    // A pattern update posts that restart to the module itself.
    EXPECT_EQ(0, Receive(QELO_EVENT_DISPATCHER_PATTERN_UPDATE));
    EXPECT_TRUE(qtest::WaitFor([&] { return ListenerLines("ev=0x0011900c") == 3; }));
    // None of these events builds an object; only a global configuration does.
    EXPECT_EQ(0u, Ctx()->m_working_objs);
}

// ---- Generations ----------------------------------------------------------------------------------------

TEST_F(ScanCtrlModule, GlobalConfigurationsBuildGenerationsOnlyWhenNeeded)
{
    ASSERT_TRUE(Load());
    sctrl_manager_t *m = Ctx();
    // The first one, published through the dispatcher, builds object 0 from the working folder's patterns.
    Publish(QELO_EVENT_DISPATCHER_GLOBAL_CONFIG, Global(0), kFreeGlobal);
    EXPECT_EQ(0, m->m_cur_idx);
    EXPECT_EQ(1, m->m_working_objs);
    ASSERT_NE(nullptr, m->m_objs[0]);
    // Sym resolves a symbol in the loaded module; the address is called as a function returning
    // uint32_t and gives the 40 MB that Global(0) carries.
    EXPECT_EQ(40u, reinterpret_cast<uint32_t (*)(void)>(Sym("sctrl_get_max_file_scan_size"))());
    EXPECT_TRUE(logs_.Contains("[SCAN] max file scan size: old[0] MB -> now[40] MB"));

    // The same configuration again builds nothing; the first use sends the purge once.
    EXPECT_EQ(0, GlobalConfig(Global(0)));
    EXPECT_EQ(1, m->m_working_objs);
    // No second slot is filled by a repeated equal configuration.
    EXPECT_EQ(nullptr, m->m_objs[1]);
    EXPECT_EQ(1u, ProbeLines("event 0x00319000 0x00319003"));
    EXPECT_EQ(1u, LogCount("SCTRL_STATE_INIT send Purge cache event!"));
    // The first use also moves object 0 from its initial state to running.
    EXPECT_EQ(SCTRL_STATE_RUNNING, m->m_objs[0]->m_state);

    // Switching cloud reputation on builds object 1; object 0 is shut down and cleaned once idle.
    EXPECT_EQ(0, GlobalConfig(Global(1)));
    // The new generation goes into the next slot and becomes current.
    EXPECT_EQ(1, m->m_cur_idx);
    EXPECT_EQ(1, m->m_objs[1]->m_sorel_enable);
    EXPECT_EQ(0, Receive(0x47d0ffu));  // any event's entry cleans
    EXPECT_EQ(nullptr, m->m_objs[0]);
    EXPECT_EQ(1, m->m_working_objs);
    // The clean pass logs object index 0 exactly once.
    EXPECT_EQ(1u, LogCount("sctrl_manager_clean() - Cleaning objects: 0"));
    // The sole new generation's first use purges again, once.
    EXPECT_EQ(2u, ProbeLines("event 0x00319000 0x00319003"));
}

TEST_F(ScanCtrlModule, RestartIntoAFullTableAnswers11)
{
    // max_objs=1 leaves a single slot, which the first global configuration fills.
    ASSERT_TRUE(Load("max_objs=1"));
    EXPECT_EQ(0, GlobalConfig(Global()));
    // With the only slot taken, a restart answers 11 and the current index stays 0.
    EXPECT_EQ(11, Receive(QELO_EVENT_SCANENGINE_RESTART));
    EXPECT_TRUE(logs_.Contains("SCTRL Object table is full. (Couldn't restart now)"));
    EXPECT_EQ(0, Ctx()->m_cur_idx);
}

TEST_F(ScanCtrlModule, WithoutPatternsNoGenerationIsBuilt)
{
    // Removing this file from the working folder before load is what makes engine manager creation
    // fail below.
    unlink((work_ + "zkr$wmn.001").c_str());
    ASSERT_TRUE(Load());
    // The failed build answers 9 and leaves no current object.
    EXPECT_EQ(9, GlobalConfig(Global()));
    EXPECT_TRUE(logs_.Contains("sctrl_do_init(): am_engine_manager_new() failed."));
    EXPECT_EQ(SCTRL_NO_OBJ, Ctx()->m_cur_idx);
    EXPECT_EQ(3, Receive(QELO_EVENT_SCANENGINE_GET_PATTERNS_VER));
    // A failed restart does not take the agent's flag: the next configuration is still applied.
    EXPECT_EQ(0, Ctx()->m_conf_from_agent);
}

TEST_F(ScanCtrlModule, PatternUpdateRestartsOnAPoolThreadWhileTheOldGenerationDrains)
{
    ASSERT_TRUE(Load());
    sctrl_manager_t *m = Ctx();
    EXPECT_EQ(0, GlobalConfig(Global()));
    // Hold object 0 as a running scan would.
    pthread_mutex_t *mu = static_cast<pthread_mutex_t *>(Sym("sctrl_mutex"));
    pthread_mutex_lock(mu);
    m->m_objs[0]->m_threads++;
    pthread_mutex_unlock(mu);

    // The restart runs on another thread, so the current index is polled under the mutex until it
    // reaches 1.
    EXPECT_EQ(0, Receive(QELO_EVENT_DISPATCHER_PATTERN_UPDATE));
    ASSERT_TRUE(qtest::WaitFor([&] {
        pthread_mutex_lock(mu);
        bool done = m->m_cur_idx == 1;
        pthread_mutex_unlock(mu);
        return done;
    }));
    EXPECT_EQ(0, Receive(0x47d0ffu));
    // Object 0 is only marked shut down while its thread count is nonzero; the log shows index 0
    // with both shut-down flag and count at 1.
    ASSERT_NE(nullptr, m->m_objs[0]) << "freed while in use";
    EXPECT_EQ(1, m->m_objs[0]->m_shutdown);
    EXPECT_TRUE(logs_.Contains("sctrl_manager_clean() - don't clean objects: 0(1,1)"));

    pthread_mutex_lock(mu);
    m->m_objs[0]->m_threads--;
    pthread_mutex_unlock(mu);
    // Once the count is back to 0, the next event's entry frees object 0, leaving only object 1
    // working.
    EXPECT_EQ(0, Receive(0x47d0ffu));
    EXPECT_EQ(nullptr, m->m_objs[0]);
    EXPECT_EQ(1, m->m_working_objs);
}

// ---- Precedence -------------------------------------------------------------------------------------

TEST_F(ScanCtrlModule, TheAgentsConfigurationsAreNotReplacedByTheDaemonsOwn)
{
    ASSERT_TRUE(Load());
    sctrl_manager_t *m = Ctx();
    // The second argument marks the agent as the source; the agent's configuration turns cloud
    // reputation off.
    EXPECT_EQ(0, GlobalConfig(Global(0, 1)));
    qelo_global_config *own = Global(1, 0);
    own->max_file_scan_size_mb = 7;
    // The daemon's own configuration, with cloud on and a 7 MB limit, is skipped: the agent flag
    // change 1 -> 0 is logged and both settings keep the agent's values.
    EXPECT_EQ(0, GlobalConfig(own));
    EXPECT_TRUE(logs_.Contains("[SCAN] global conf (1 -> 0) is configured by agent, so skip the configuration"));
    EXPECT_EQ(0, m->m_sorel_enable);
    EXPECT_EQ(40, m->m_max_file_scan_size_mb);

    EXPECT_EQ(0, VmConfig(Vm("VM-A", {"/a"}, 1)));
    // The lowercase lookup finds "VM-A" because FindVm ignores case.
    scanctrl_am_vm_t *vm = FindVm(m, "vm-a");
    ASSERT_NE(nullptr, vm);
    qelo_vm_config *daemons = Vm("vm-a", {"/b"}, 0);
    daemons->manual_scan_index = 0;
    EXPECT_EQ(0, VmConfig(daemons));
    EXPECT_TRUE(logs_.Contains("[SCAN] vm [vm-a] is configured by agent, so skip the configuration"));
    // The agent's VM had no manual assignment, and the daemon's attempt to add one is skipped, so
    // it stays null.
    EXPECT_EQ(nullptr, FindVm(m, "vm-a")->manual_config);
}

// ---- Cloud reputation ----------------------------------------------------------------------------------

TEST_F(ScanCtrlModule, TheClientFollowsTheGlobalConfiguration)
{
    // Both arguments are read at load; sorel_try_update=0 shows up as m_try_update() 0.
    ASSERT_TRUE(Load("sorel_try_update=0,sorel_ipresolve_mode=2"));
    sctrl_manager_t *m = Ctx();
    ASSERT_NE(nullptr, m->m_psorel_ops);
    ASSERT_NE(nullptr, m->m_sorel_client);
    EXPECT_TRUE(logs_.Contains("m_try_update() 0"));

    // Three configurations (off, on, on) give three set-config calls but two starts, and the log
    // shows both the start and the stop decision.
    EXPECT_EQ(0, GlobalConfig(Global(0)));
    EXPECT_EQ(0, GlobalConfig(Global(1)));
    EXPECT_EQ(0, GlobalConfig(Global(1)));
    EXPECT_EQ(3u, LogCount("qelo_sorel_set_config() >>>"));
    EXPECT_EQ(2u, LogCount("qelo_sorel_start() >>>"));
    EXPECT_TRUE(logs_.Contains("Need to check server, start it!"));
    EXPECT_TRUE(logs_.Contains("Do not need to check server, stop it!"));
    // The cloud generation's engines get the client's query record.
    EXPECT_NE(nullptr, Current(m)->m_pengine_manager->m_psorel_handle);

    logs_.Clear();
    // Unloading finishes the client exactly once.
    Unload();
    EXPECT_EQ(1u, LogCount("qelo_sorel_fini() >>>"));
}

TEST_F(ScanCtrlModule, AClientThatDoesNotStartLeavesTheModuleWithoutCloudReputation)
{
    qtest::WriteFile(work_ + "sorel_test.ctl", "fail SorelHandlerInitializeEx 5\n");
    ASSERT_TRUE(Load());
    sctrl_manager_t *m = Ctx();
    EXPECT_TRUE(logs_.Contains("initialization Sorel module error"));
    EXPECT_TRUE(logs_.Contains("[SCAN] Sorel is not supporterd."));
    EXPECT_EQ(nullptr, m->m_psorel_ops);
    // Asking for cloud reputation without a client turns it off; the object is still built in slot
    // 0, but with cloud off.
    EXPECT_EQ(0, GlobalConfig(Global(1)));
    EXPECT_TRUE(logs_.Contains("[SCAN] SOREL is not available. Turn off SOREL"));
    EXPECT_EQ(0, m->m_cur_idx);
    EXPECT_EQ(0, Current(m)->m_sorel_enable);
}

// ---- VM assignments -------------------------------------------------------------------------------------

TEST_F(ScanCtrlModule, BadAssignmentsChangeNothing)
{
    ASSERT_TRUE(Load());
    sctrl_manager_t *m = Ctx();
    EXPECT_EQ(0, GlobalConfig(Global()));
    qelo_vm_config *good = Vm("vm-1", {"/a", "/b"});
    // Index 1 picks the second of the two configurations.
    good->manual_scan_index = 1;
    EXPECT_EQ(0, VmConfig(good));
    scanctrl_am_config_info_t *before = FindVm(m, "vm-1")->manual_config;
    ASSERT_NE(nullptr, before);

    qelo_vm_config *bad = Vm("vm-1", {"/c", "/d"});
    bad->manual_scan_index = 2;
    // Index 2 with two configurations is out of range: -1 is returned and the VM keeps its earlier
    // manual info.
    EXPECT_EQ(-1, VmConfig(bad));
    EXPECT_TRUE(logs_.Contains("ERROR manual_scan_index >= pset_am_vm_config->n_am_config"));
    EXPECT_EQ(before, FindVm(m, "vm-1")->manual_config);

    qelo_vm_config *bad_rt = Vm("vm-1", {"/c"});
    // A realtime slot pointing at configuration 1 when only one exists is likewise rejected.
    bad_rt->realtime_scan_index[100] = 1;
    EXPECT_EQ(-1, VmConfig(bad_rt));
    EXPECT_TRUE(logs_.Contains("ERROR realtime_scan_index >= pset_am_vm_config->n_am_config"));

    std::vector<const char *> many(1025, "/x");
    // A VM configuration with 1025 entries is refused and the earlier manual info is kept.
    EXPECT_EQ(-1, VmConfig(Vm("vm-1", many)));
    EXPECT_EQ(before, FindVm(m, "vm-1")->manual_config);
}

TEST_F(ScanCtrlModule, EqualConfigurationsShareOneInfoUntilTheLastUseGoes)
{
    ASSERT_TRUE(Load());
    sctrl_manager_t *m = Ctx();
    EXPECT_EQ(0, GlobalConfig(Global()));
    for (const char *id : {"vm-1", "vm-2"}) {
        qelo_vm_config *v = Vm(id, {"/shared"});
        v->manual_scan_index = 0;
        // Zeroing every realtime index sends all realtime slots to the single shared
        // configuration; slot 5 is checked as a sample.
        memset(v->realtime_scan_index, 0, sizeof v->realtime_scan_index);
        EXPECT_EQ(0, VmConfig(v));
    }
    scanctrl_am_config_info_t *shared = FindVm(m, "vm-1")->manual_config;
    ASSERT_NE(nullptr, shared);
    EXPECT_EQ(shared, FindVm(m, "vm-2")->realtime_config[5]);
    // Two VMs with equal configurations leave one info in the list and one engine in the current
    // generation.
    EXPECT_EQ(1u, g_list_length(m->m_pconfig_manager->m_configlist));
    ASSERT_NE(nullptr, shared->engine);
    EXPECT_EQ(1u, g_list_length(Current(m)->m_pengine_manager->m_engines));

    // vm-1 drops it: vm-2 keeps it.
    EXPECT_EQ(0, VmConfig(Manual("vm-1", "/other")));
    // vm-2 still uses the info in its manual and realtime slots, so nothing is deleted.
    EXPECT_FALSE(logs_.Contains("[SCAN] delete am_config_info ["));
    EXPECT_EQ(shared, FindVm(m, "vm-2")->manual_config);

    // vm-2 drops it too: the info and its engine go.
    EXPECT_EQ(0, VmConfig(Manual("vm-2", "/other")));
    EXPECT_EQ(1u, LogCount("[SCAN] delete am_config_info ["));
    EXPECT_EQ(1u, LogCount("[SCAN] do remove engine(2) ["));
    // The list and engine count stay at 1 because "/other" now has its own info and engine.
    EXPECT_EQ(1u, g_list_length(m->m_pconfig_manager->m_configlist));
    EXPECT_EQ(1u, g_list_length(Current(m)->m_pengine_manager->m_engines));
}

// An info whose engine belongs to an older generation still in use is not freed under that engine: the
// older generation gives its reference back when it is cleaned, and a later assignment frees the info.
TEST_F(ScanCtrlModule, AnOlderGenerationsEngineKeepsItsInfoUntilThatGenerationGoes)
{
    ASSERT_TRUE(Load());
    sctrl_manager_t *m = Ctx();
    EXPECT_EQ(0, GlobalConfig(Global()));
    qelo_vm_config *v = Vm("vm-1", {"/a"});
    v->manual_scan_index = 0;
    EXPECT_EQ(0, VmConfig(v));
    pthread_mutex_t *mu = static_cast<pthread_mutex_t *>(Sym("sctrl_mutex"));
    pthread_mutex_lock(mu);
    m->m_objs[0]->m_threads++;
    pthread_mutex_unlock(mu);
    // With object 0 held, the restart builds object 1 without freeing object 0.
    EXPECT_EQ(0, Receive(QELO_EVENT_SCANENGINE_RESTART));
    ASSERT_EQ(1, m->m_cur_idx);

    // Both generations have an engine for "/a"; drop the VM's use of it. The older generation's engine
    // still holds the info, so nothing of it goes yet.
    EXPECT_EQ(0, VmConfig(Manual("vm-1", "/b")));
    EXPECT_FALSE(logs_.Contains("[SCAN] do remove engine("));
    EXPECT_FALSE(logs_.Contains("[SCAN] delete am_config_info ["));
    // Both the "/a" info, still held through object 0's engine, and the new "/b" info are in the
    // list.
    EXPECT_EQ(2u, g_list_length(m->m_pconfig_manager->m_configlist));

    // Once the older generation is cleaned, the next assignment frees the info with its current engine.
    pthread_mutex_lock(mu);
    m->m_objs[0]->m_threads--;
    pthread_mutex_unlock(mu);
    // Repeating the same assignment triggers cleaning of the released object 0 on entry, and then
    // the "/a" info is freed with the current generation's engine.
    EXPECT_EQ(0, VmConfig(Manual("vm-1", "/b")));
    EXPECT_EQ(nullptr, m->m_objs[0]);
    EXPECT_EQ(1u, LogCount("[SCAN] do remove engine(2) ["));
    EXPECT_EQ(1u, LogCount("[SCAN] delete am_config_info ["));
    EXPECT_EQ(1u, g_list_length(m->m_pconfig_manager->m_configlist));
    EXPECT_EQ(1u, g_list_length(Current(m)->m_pengine_manager->m_engines));
}

struct ChainCase {
    const char *name;
    std::string args;
    // Value put into the VM's processChainInfoSizeThresholdKB; 0 leaves the threshold to the
    // argument or the default.
    uint32_t vm_threshold;
    int vm_xdr;
    std::vector<std::string> lines;
};

class ProcessChain : public ScanCtrlModule, public ::testing::WithParamInterface<ChainCase> {};

// Each case passes its settings through the arguments and through the VM configuration, then
// checks the final values logged when the VM is applied.
TEST_P(ProcessChain, SettingsCombineArgumentsAndTheVmConfiguration)
{
    const ChainCase &c = GetParam();
    ASSERT_TRUE(Load(c.args));
    EXPECT_EQ(0, GlobalConfig(Global()));
    qelo_vm_config *v = Vm("vm-1", {"/a"});
    v->processChainInfoSizeThresholdKB = c.vm_threshold;
    v->xdrFennFieldsEnabled = c.vm_xdr;
    EXPECT_EQ(0, VmConfig(v));
    for (const std::string &line : c.lines)
        EXPECT_TRUE(logs_.Contains(line)) << line;
}

// The VM's 64 applies when no argument is given; an argument of 32 wins over 64; with neither the
// default is 128; an xdr argument of 0 wins over the VM's 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessChain,
    ::testing::Values(
        ChainCase{"VmThreshold", "", 64, 1,
                  {"[SCAN] final_process_chain_info_size_threshold_kb 64", "[SCAN] final_xdr_fenn_fields_enabled 1"}},
        ChainCase{"ArgumentThreshold", "process_chain_info_size_threshold_kb=32", 64, 0,
                  {"[SCAN] final_process_chain_info_size_threshold_kb 32"}},
        ChainCase{"NeitherKeepsTheDefault", "", 0, 0, {"[SCAN] final_process_chain_info_size_threshold_kb 128"}},
        ChainCase{"XdrArgumentWins", "xdr_fenn_fields_enabled=0", 0, 1,
                  {"[SCAN] sctrl_xdr_fenn_fields_enabled 0", "[SCAN] final_xdr_fenn_fields_enabled 0"}}),
    [](const ::testing::TestParamInfo<ChainCase> &i) { return std::string(i.param.name); });

TEST_F(ScanCtrlModule, TheDebugDumpNeverShowsTheProxyPassword)
{
    ASSERT_TRUE(Load());
    qelo_global_config *g = Global();
    g->proxy_auth_enable = 1;
    g->proxy_auth_user = strdup("proxyuser");
    g->proxy_auth_pass = strdup("s3cr3t-pa55");
    EXPECT_EQ(0, GlobalConfig(g));
    EXPECT_TRUE(logs_.Contains("[SCAN] proxy_auth_user = proxyuser"));
    // Every logged line, not just the dump, is searched for the password text.
    for (const std::string &l : logs_.Lines())
        EXPECT_EQ(std::string::npos, l.find("s3cr3t-pa55")) << l;
}

// ---- Scheduler and stop ---------------------------------------------------------------------------------

TEST_F(ScanCtrlModule, TheSchedulerPostsTheQuarantineCheckAndStopEndsItAtOnce)
{
    // Preload maps the module before it starts, so the period written next is in place when the
    // scheduler begins.
    Preload();
    *static_cast<uint32_t *>(Sym("sctrl_scheduler_period_ms")) = 50;
    ASSERT_TRUE(Load());
    // At least two checks show the scheduler repeats at the shortened 50 ms period.
    EXPECT_TRUE(qtest::WaitFor([&] { return LogCount("schedule check quarantine dir size...") >= 2; }));
    Unload();
    // Unloading logs the scheduler function's result line as it finishes.
    EXPECT_TRUE(logs_.Contains("<<<check quarantine dir scheduler func rc="));
}

TEST_F(ScanCtrlModule, StopDoesNotWaitForTheSchedulersPeriod)
{
    ASSERT_TRUE(Load());
    auto t0 = std::chrono::steady_clock::now();
    Unload();
    // The period is ten minutes; the join returns with the signal.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_TRUE(logs_.Contains("SCTRL module has destroyed."));
}

TEST_F(ScanCtrlModule, StopGivesUpOnAnObjectInUseAndDestroyLeavesIt)
{
    Preload();
    *static_cast<uint32_t *>(Sym("sctrl_stop_wait_ms")) = 5;
    ASSERT_TRUE(Load());
    sctrl_manager_t *m = Ctx();
    EXPECT_EQ(0, GlobalConfig(Global()));
    sctrl_obj_t *held = m->m_objs[0];
    pthread_mutex_t *mu = static_cast<pthread_mutex_t *>(Sym("sctrl_mutex"));
    pthread_mutex_lock(mu);
    held->m_threads++;
    pthread_mutex_unlock(mu);

    qelo_module *rec = ModuleMgrTestAccess::FindModule(QELO_EVENT_SCANENGINE);
    ModuleMgr::NotifyStopModule(rec);
    ModuleMgr::StopModule(rec);
    // With the object held, the stop retries and gives up; the counts are those this 5 ms wait
    // produces, with one more clean attempt than pending notices.
    EXPECT_EQ(59u, LogCount("SCTRL module stop pending..."));
    EXPECT_EQ(60u, LogCount("sctrl_manager_clean() - don't clean objects: 0(1,1)"));
    // After shutdown the module refuses the event with 3.
    EXPECT_EQ(3, Receive(0x47d0ffu));  // refused while shut down

    // Destroy leaves the held object; a handle of the test's own keeps the library mapped to free it.
    void *keep = dlopen(ModulePath().c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, keep);
    // The function is resolved through the test's own handle before Unload drops the module's
    // handle.
    auto end = reinterpret_cast<void (*)(sctrl_obj_t *)>(dlsym(keep, "sctrl_do_end"));
    Unload();
    EXPECT_TRUE(logs_.Contains("destroy: object still in use, left: 0(1)"));
    ASSERT_NE(nullptr, end);
    // The test ends the held object itself with the module's function while its handle still maps
    // the library, then closes that handle.
    end(held);
    dlclose(keep);
}

}  // namespace
}  // namespace sctest
