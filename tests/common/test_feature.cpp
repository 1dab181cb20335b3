/*
 * Tests the feature manager singleton, which reads an enciphered XML mapping of products, features
 * and modules for one platform. It builds a feature-to-module-ids map and a module-info map.
 * Arguments for each module are built in layers: first the mapping's args, then the hook flags
 * chosen by Init, then matching lines from an ini file. Each test runs inside a temporary
 * directory, because the mapping file is looked up by a relative name, and both maps are cleared
 * around every test because the singleton keeps its state between them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include "install_root.h"
#include "qelo_feature_mgr.h"
#include "qelo_log.h"
#include "qelo_prefix.h"
#include "test_support.h"

namespace {

const std::string &g_root = qtest::ProcessInstallRoot();

// Platform 1 appears in two Product elements, and both are read. Platform 2 and the attribute-less
// Product are skipped on platform 1. Module 0x119000 is listed under both CORE and AM with
// different args.
const char *kMapping = R"(<?xml version="1.0"?>
<FeatureSetMapping>
  <Product platform="1">
    <Feature name="CORE">
      <Module name="libprobe_119000.so" id="119000" args="m=1"/>
      <Module name="libqelo_zqa_rtscan.so" id="0x319000" args="m=1"/>
    </Feature>
    <Feature name="AM">
      <Module name="libprobe_47d000.so" id="47d000"/>
      <Module name="libprobe_119000.so" id="0x119000" args="ignored=1"/>
    </Feature>
  </Product>
  <Product platform="2">
    <Feature name="VA"><Module name="libva.so" id="0x999000"/></Feature>
  </Product>
  <Product platform="1">
    <Feature name="TEST"><Module name="libprobe_132000.so" id="132000"/></Feature>
    <Feature name="BM">
      <Module name="libqelo_bmadapter.so" id="0x519000" args="x=1"/>
      <Module name="libqelo_nhadapter.so" id="0x51a000"/>
    </Feature>
    <Feature name="EMPTY"/>
  </Product>
  <Product/>
</FeatureSetMapping>
)";

class Feature : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old directory is saved so TearDown can return to it, and the chdir makes
        // FeatureMgr::FeatureCfg resolve inside the temporary directory.
        ASSERT_TRUE(getcwd(oldCwd_, sizeof(oldCwd_)) != NULL);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        Reset();
        libDir = QELOPrefix::GetInstance().GetLibDir();
    }
    void TearDown() override
    {
        Reset();
        ASSERT_EQ(chdir(oldCwd_), 0);
    }
    // Empties both maps and re-inits with platform 0 and no hook flag, so no test inherits
    // another's modules or settings.
    void Reset()
    {
        fm()->ClearFeatureSetMap();
        fm()->ClearModuleInfoMap();
        fm()->Init(0, false);
    }
    FeatureMgr *fm() { return FeatureMgr::GetInstance(); }
    // The mapping is written enciphered, because the loader decrypts the file before parsing it.
    void WriteMapping(const std::string &xml) { qtest::WriteEnciphered(dir / FeatureMgr::FeatureCfg, xml); }
    // A missing id fails the expectation and yields the arguments of a default-constructed record.
    std::string Args(uint32_t id)
    {
        QELOModuleInfo_t info;
        EXPECT_TRUE(fm()->GetModuleInfoByModuleID(id, info)) << std::hex << id;
        return info.arguments;
    }
    std::vector<uint32_t> Active(std::vector<std::string> features)
    {
        std::vector<uint32_t> ids;
        EXPECT_TRUE(fm()->GetModuleIDByActiveFeatures(features, ids));
        return ids;
    }

    qtest::TempDir dir;
    std::string libDir;

private:
    char oldCwd_[PATH_MAX];
};

TEST_F(Feature, ReadsEveryElementOfTheRunningPlatformOnly)
{
    WriteMapping(kMapping);
    fm()->Init(1, false);
    ASSERT_TRUE(fm()->LoadFeatureSetMappingFile());

    std::vector<QELOModuleInfo_t> list;
    ASSERT_TRUE(fm()->GetModuleInfoList(list));
    std::vector<uint32_t> ids;
    for (const auto &m : list)
        ids.push_back(m.module_id);
    // The list is ordered by id and holds each module once. It draws on both platform-1 products
    // and leaves out 0x999000.
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x119000, 0x132000, 0x319000, 0x47d000, 0x519000, 0x51a000}));

    // A module under CORE and AM: one record, fixed by its first occurrence.
    QELOModuleInfo_t info;
    ASSERT_TRUE(fm()->GetModuleInfoByModuleID(0x119000, info));
    EXPECT_EQ(info.library, g_root + "/opt/zq_agent/lib/libprobe_119000.so");
    EXPECT_EQ(info.arguments, "m=1");
    // A module with no args attribute gets an empty argument string.
    EXPECT_EQ(Args(0x47d000), "");
    EXPECT_FALSE(fm()->GetModuleInfoByModuleID(0x999000, info));

    // CORE and TEST modules are always included, so asking for AM yields 0x119000, 0x132000 and
    // 0x319000 plus 0x47d000.
    EXPECT_EQ(Active({"AM"}), (std::vector<uint32_t>{0x119000, 0x132000, 0x319000, 0x47d000}));
    // Unknown names, duplicate names and the module-less EMPTY feature add nothing beyond a single
    // AM.
    EXPECT_EQ(Active({"FW", "AM", "AM", "EMPTY"}), (std::vector<uint32_t>{0x119000, 0x132000, 0x319000, 0x47d000}));
    EXPECT_EQ(Active({"BM"}), (std::vector<uint32_t>{0x119000, 0x132000, 0x319000, 0x519000, 0x51a000}));

    std::vector<std::string> features;
    ids.clear();
    ASSERT_TRUE(fm()->GetModuleIDByActiveFeatures(features, ids));
    // Given an empty list, the call fills it with the default features, CORE and TEST.
    EXPECT_EQ(features, (std::vector<std::string>{"CORE", "TEST"}));
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x119000, 0x132000, 0x319000}));

    // An unknown name added nothing to the map.
    EXPECT_EQ(Active({"FW"}), Active({}));

    // Platform 2 sees only its own element.
    Reset();
    // The hook flag is set here, yet 0x999000 still gets no hook argument, because hooks are added
    // only on platform 1.
    fm()->Init(2, true);
    ASSERT_TRUE(fm()->LoadFeatureSetMappingFile());
    EXPECT_EQ(Active({"VA"}), (std::vector<uint32_t>{0x999000}));
    EXPECT_EQ(Args(0x999000), "");
}

TEST_F(Feature, ModuleIdTexts)
{
    qtest::LogCapture cap;
    struct Case {
        const char *text;
        uint32_t id;
        bool bad;
    } cases[] = {
        {"47d000", 0x47d000, false}, {"0x47d000", 0x47d000, false}, {"0X47D000", 0x47d000, false},
        {"47d00g", 0x47d00, true},   {"100047d000", 0x0047d000, false}, {"zz", 0, true},
    };
    // Parsing is hexadecimal with or without a 0x prefix. "47d00g" stops at the bad digit, keeping
    // 0x47d00 and logging a failure. "100047d000" keeps only its low 32 bits, 0x0047d000, without
    // logging.
    for (const Case &c : cases) {
        cap.Clear();
        EXPECT_EQ(fm()->CovertModuleID(c.text), c.id) << c.text;
        EXPECT_EQ(cap.Contains(std::string("[zq_am/3] | Covert plugin ID failed: moduleIDString=") + c.text), c.bad)
            << c.text;
    }
}

TEST_F(Feature, ArgumentsAreMappingThenHookThenIniLines)
{
    WriteMapping(kMapping);
    fm()->Init(1, true);
    ASSERT_TRUE(fm()->LoadFeatureSetMappingFile());
    // With the hook flag on, each adapter's flag is appended after its mapping args. Module
    // 0x51a000 has no mapping args, so its flag stands alone with no leading comma.
    EXPECT_EQ(Args(0x319000), "m=1,rtscan_hook_enable=0");
    EXPECT_EQ(Args(0x519000), "x=1,bm_hook_enable=1");
    EXPECT_EQ(Args(0x51a000), "nh_hook_enable=-1");
    // 0x119000 keeps the args of its first listing, under CORE. Its AM entry's "ignored=1" never
    // appears.
    EXPECT_EQ(Args(0x119000), "m=1");

    std::string ini = dir / "zq_am.ini";
    // An ini line counts only if its key is libDir plus the library name. The value after the
    // first '=' is then appended to that module's arguments with a comma. "main=" and the bare
    // "libprobe_47d000.so" key match no module, and a trailing "\r" stays part of the value.
    qtest::WriteFile(ini, "main=debug_level=7\n" + libDir + "libqelo_zqa_rtscan.so=a=1\n" + "x=\n" + "noequals\n" +
                              "\n" + "libprobe_47d000.so=filename=alone\n" + libDir + "libprobe_47d000.so=b=2\r\n" +
                              libDir + "libqelo_zqa_rtscan.so=c=3,d=4");
    qtest::LogCapture cap;
    EXPECT_TRUE(fm()->ParseArgumentFile(ini.c_str()));
    EXPECT_EQ(Args(0x319000), "m=1,rtscan_hook_enable=0,a=1,c=3,d=4");
    EXPECT_EQ(Args(0x47d000), "b=2\r");
    // No ini line names libprobe_119000.so, so 0x119000 is unchanged.
    EXPECT_EQ(Args(0x119000), "m=1");
    auto failed = cap.Matching("[zq_am/4] | Parse argument line failed: ");
    // Only the empty-valued line, the line without '=' and the blank line are logged as failures,
    // in file order.
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_NE(failed[0].find("failed: \"x=\" |"), std::string::npos) << failed[0];
    EXPECT_NE(failed[1].find("failed: \"noequals\" |"), std::string::npos) << failed[1];
    EXPECT_NE(failed[2].find("failed: \"\" |"), std::string::npos) << failed[2];

    // A file that cannot be opened changes nothing.
    EXPECT_TRUE(fm()->ParseArgumentFile((dir / "none.ini").c_str()));
    EXPECT_EQ(Args(0x319000), "m=1,rtscan_hook_enable=0,a=1,c=3,d=4");

    // Without the hook flag, or on another platform, nothing is added.
    Reset();
    fm()->Init(1, false);
    ASSERT_TRUE(fm()->LoadFeatureSetMappingFile());
    EXPECT_EQ(Args(0x319000), "m=1");
    EXPECT_EQ(Args(0x51a000), "");
}

TEST_F(Feature, MappingFailures)
{
    struct Case {
        const char *name;
        std::string xml;  // "" with write=false: no file
        bool write;
        const char *line;
    } cases[] = {
        {"no file", "", false, "[zq_am/3] | Decrypt file feature_set_mapping.cfg failed"},
        {"empty file", "", true, "[zq_am/3] | Invalid XML buffer"},
        {"malformed", "<a><b></a>", true, "[zq_am/3] | Parse XML buffer failed: rc="},
        {"other platform only", "<m><p platform=\"2\"><f name=\"CORE\"><x name=\"a.so\" id=\"1\"/></f></p></m>", true,
         "[zq_am/2] | No features found from the XML content"},
        {"platform missing means 0", "<m><p><f name=\"CORE\"><x name=\"a.so\" id=\"1\"/></f></p></m>", true,
         "[zq_am/2] | No features found from the XML content"},
        {"feature without name", "<m><p platform=\"1\"><f><x name=\"a.so\" id=\"1\"/></f></p></m>", true,
         "[zq_am/2] | product platform 1, can not find feature name"},
        {"module without id", "<m><p platform=\"1\"><f name=\"CORE\"><x name=\"a.so\"/></f></p></m>", true,
         "[zq_am/2] | Invalid feature attributes"},
        {"module without name", "<m><p platform=\"1\"><f name=\"CORE\"><x id=\"1\"/></f></p></m>", true,
         "[zq_am/2] | Invalid feature attributes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        fm()->Init(1, false);
        // Cases share one directory, so the previous case's file is removed before this one
        // decides whether to write.
        unlink(FeatureMgr::FeatureCfg);
        if (c.write) {
            if (c.xml.empty())
                qtest::WriteFile(dir / FeatureMgr::FeatureCfg, "");
            else
                WriteMapping(c.xml);
        }
        qtest::LogCapture cap;
        EXPECT_FALSE(fm()->LoadFeatureSetMappingFile());
        EXPECT_TRUE(cap.Contains(c.line));
    }
}

TEST_F(Feature, MappingEncipheredWithAnotherKeyIsAParseError)
{
    WriteMapping(kMapping);
    // Deciphering with a different key yields bytes that fail XML parsing rather than failing
    // decryption, and no module is recorded.
    qtest::ReplaceContentKey();
    fm()->Init(1, false);
    qtest::LogCapture cap;
    EXPECT_FALSE(fm()->LoadFeatureSetMappingFile());
    EXPECT_TRUE(cap.Contains("[zq_am/3] | Parse XML buffer failed: rc=")) << ::testing::PrintToString(cap.Lines());
    std::vector<QELOModuleInfo_t> list;
    fm()->GetModuleInfoList(list);
    EXPECT_TRUE(list.empty());
}

TEST_F(Feature, SecondLoadAddsAndDumpListsBothMaps)
{
    WriteMapping(kMapping);
    fm()->Init(1, false);
    ASSERT_TRUE(fm()->LoadFeatureSetMappingFile());
    ASSERT_TRUE(fm()->LoadFeatureSetMappingFile());
    // The ids were appended again under each feature, but the active set stays unique.
    EXPECT_EQ(Active({"AM"}), (std::vector<uint32_t>{0x119000, 0x132000, 0x319000, 0x47d000}));

    int saved = qelo_log_mask;
    // The mask is raised so the dump's lines reach the capture, then restored before the
    // assertions run.
    qelo_log_mask = 0xff;
    qtest::LogCapture cap;
    fm()->Dump();
    qelo_log_mask = saved;
    // Four features are counted although platform 1 names five, so EMPTY, which has no modules,
    // never enters the map.
    EXPECT_TRUE(cap.Contains("[zq_am/7] | >>> DumpFeatureSetMap(), m_featureSetMap.size()=4"));
    EXPECT_TRUE(cap.Contains("  Feature AM contains modules:"));
    // AM holds 0x47d000 twice after the two loads.
    EXPECT_EQ(cap.Matching("    Module ID: 0x0047d000").size(), 2u);
    EXPECT_TRUE(cap.Contains(">>> DumpModuleInfoMap(), m_ModuleInfoMap.size()=6"));
    EXPECT_TRUE(cap.Contains("  Module ID=0x00119000, Name=" + libDir + "libprobe_119000.so, Args=m=1"));
}

}  // namespace
