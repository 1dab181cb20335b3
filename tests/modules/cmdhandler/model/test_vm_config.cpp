// The per-computer document "AmSecurityConfig" with its scan configurations "AntiMalware", and the
// normalised text by which two scan configurations are compared.
#include <gtest/gtest.h>

#include "am_config.h"
#include "am_vm_config.h"
#include "model_test_util.h"

using namespace ZqaPluginAm;

namespace {

// The 22 child elements of AmSecurityConfig, in the order they are printed; a parsed config and a
// fresh one must both print exactly this sequence.
const std::vector<std::string> kVmChildren = {
    "Schedules",          "AntiMalwareAssignments", "AntiMalwares",
    "ScanFileLists",      "ScanFileExtLists",       "ScanDirectoryLists",
    "ScanCachePolicyAssignment", "ScanCachePolicys", "PirkRuleSetting",
    "QuillanSetting",     "BehaviorMonitoringSetting", "FileHashSetting",
    "HalvexXScanSetting", "KernelExclusionHiddenSetting", "SensorDataSetting",
    "AppControl",         "ProtectionLoss",         "AMCertExclusion",
    "AmsiExclusion",      "ProcessMemoryScanSetting", "UMHSetting",
    "HyperSensitiveModeSetting",
};

// The children here are not in print order (HyperSensitiveModeSetting comes first), and
// excludedScanDirList refers to the id 99, which no directory list has; the parse still succeeds.
const char *kDoc =
    "<AmSecurityConfig tenantId=\"7\" xdrFennFieldsEnabledLevel=\"2\">"
    "<HyperSensitiveModeSetting hyperSensitiveModeEnabled=\"true\"/>"
    "<Schedules><Schedule id=\"1\" name=\"all\" hours=\"111\"/></Schedules>"
    "<AntiMalwareAssignments><AntiMalwareAssignment antiMalwareId=\"10\" antiMalwareType=\"0\" "
    "antiMalwareRealTimeScheduleId=\"1\"/><AntiMalwareAssignment antiMalwareId=\"11\" antiMalwareType=\"1\"/>"
    "</AntiMalwareAssignments>"
    "<AntiMalwares><AntiMalware id=\"10\" name=\"rt\" scanDirList=\"3\"/><AntiMalware id=\"11\" name=\"manual\"/>"
    "<AntiMalware id=\"12\" name=\"sched\" excludedScanDirList=\"99\"/></AntiMalwares>"
    "<ScanFileLists><ScanFileList id=\"4\" name=\"f\" items=\"/etc/passwd\"/></ScanFileLists>"
    "<ScanFileExtLists><ScanFileExtList id=\"5\" name=\"e\" items=\"exe;dll\"/></ScanFileExtLists>"
    "<ScanDirectoryLists><ScanDirectoryList id=\"3\" name=\"d\" items=\"/tmp;/var\"/></ScanDirectoryLists>"
    "<ScanCachePolicyAssignment amRealTime=\"8\" im=\"9\"/>"
    "<ScanCachePolicys><ScanCachePolicy id=\"8\" useUSN=\"true\" expiryTimeSecs=\"60\" includes=\"*\"/>"
    "</ScanCachePolicys>"
    "<BehaviorMonitoringSetting pathExclusionEnabled=\"1\"><CmdLineExceptions><CmdLineException subjectImg=\"/bin/sh\" "
    "cmd=\"-c\"/></CmdLineExceptions></BehaviorMonitoringSetting>"
    "<AMCertExclusion enable=\"true\"><AMExclusionCerts><AMExclusionCert sha1=\"aa\"/><AMExclusionCert cn=\"x\"/>"
    "</AMExclusionCerts></AMCertExclusion>"
    "<KernelExclusionHiddenSetting kenelExcludeFolder=\"/k\"/>"
    "</AmSecurityConfig>";

// The 22 attribute names that Normalise nulls, in the same order as its member array; the last
// AntiMalware test checks that each one is declared.
const char *kNormalisedAway[] = {
    "name", "id", "scanFileExtList", "scanNetworkDirectory", "scanFilesActivity", "scanDirList",
    "excludedScanDirList", "excludedScanFileList", "excludedScanFileExtList", "excludedScanProcessFileList",
    "scanAction", "scanCustomAction1", "scanCustomAction2", "unScannableFileAction", "scanCustomActionForVirus",
    "scanCustomActionForTrojan", "scanCustomActionForPacker", "scanCustomActionForSpyware",
    "scanCustomActionForGeneric", "scanCustomActionForCookie", "scanCustomActionForOtherThreat", "cpuUsage",
};

// The command handler's way of comparing configurations: a copy with the target and action attributes
// marked absent, printed.
std::string Normalise(const CAmConfig &c)
{
    // Works on a copy, so the caller's configuration keeps its marks.
    CAmConfig copy;
    EXPECT_TRUE(copy.CopyFrom(c));
    CAmConfig &x = copy;
    const void *members[] = {
        &x.name, &x.id, &x.scanFileExtList, &x.scanNetworkDirectory, &x.scanFilesActivity, &x.scanDirList,
        &x.excludedScanDirList, &x.excludedScanFileList, &x.excludedScanFileExtList, &x.excludedScanProcessFileList,
        &x.scanAction, &x.scanCustomAction1, &x.scanCustomAction2, &x.unScannableFileAction,
        &x.scanCustomActionForVirus, &x.scanCustomActionForTrojan, &x.scanCustomActionForPacker,
        &x.scanCustomActionForSpyware, &x.scanCustomActionForGeneric, &x.scanCustomActionForCookie,
        &x.scanCustomActionForOtherThreat, &x.cpuUsage,
    };
    // This only checks the count; it does not check that the members match kNormalisedAway name by
    // name.
    static_assert(sizeof members / sizeof members[0] == 22, "22 attributes are normalised away");
    for (const void *m : members)
        EXPECT_TRUE(x.SetAttributeNull(m, true));
    // Only attributes still marked present are printed, so two configurations differing only in
    // the nulled attributes give the same text.
    return copy.toString(false);
}

}  // namespace

TEST(VmConfig, AttributesThenChildrenInOrder)
{
    const mtest::ElementCase &c = mtest::Element("AmSecurityConfig");
    ASSERT_EQ(c.attrs.size(), 7u);
    std::string inner;
    // The children are written in reverse print order, so getting kVmChildren back shows printing
    // uses a fixed order, not the document's.
    for (auto it = kVmChildren.rbegin(); it != kVmChildren.rend(); ++it)
        inner += "<" + *it + "/>";
    CAmVmConfig vm;
    ASSERT_EQ(vm.FromXMLText(mtest::NonDefaultDocument(c, inner)), 0);
    const std::string text = vm.toString();
    mtest::Plain p = mtest::ReadPlain(text);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.root, "AmSecurityConfig");
    ASSERT_EQ(p.attrs.size(), 7u);
    for (size_t k = 0; k < 7; ++k)
        EXPECT_EQ(p.attrs[k].first, c.attrs[k].name);
    EXPECT_EQ(p.children, kVmChildren);
    EXPECT_EQ(p.children.front(), "Schedules");
    EXPECT_EQ(p.children.back(), "HyperSensitiveModeSetting");

    CAmVmConfig fresh;
    // A config that has parsed nothing still prints all 22 children, in the same order.
    EXPECT_EQ(mtest::ReadPlain(fresh.toString()).children, kVmChildren);
}

TEST(VmConfig, ListsAndSettingsAreFilled)
{
    CAmVmConfig vm;
    ASSERT_EQ(vm.FromXMLText(kDoc), 0);
    EXPECT_EQ(vm.tenantId, 7);
    EXPECT_TRUE(vm.hyperSensitiveModeSetting.hyperSensitiveModeEnabled);
    // Find looks up a schedule by its id attribute.
    ASSERT_NE(vm.schedules.Find(1), nullptr);
    EXPECT_EQ(vm.schedules.Find(1)->hours, L"111");
    ASSERT_EQ(vm.assignments.Count(), 2u);
    EXPECT_EQ(vm.assignments.ItemAs<CAmAssignment>(1)->antiMalwareType, 1);

    ASSERT_EQ(vm.antiMalwares.Count(), 3u);
    const char *names[] = {"rt", "manual", "sched"};
    for (size_t i = 0; i < 3; ++i) {
        auto *am = vm.antiMalwares.ItemAs<CAmConfig>(i);
        ASSERT_NE(am, nullptr);
        EXPECT_EQ(am->id, static_cast<int32_t>(10 + i));
        EXPECT_EQ(ZqaCore::WxToUtf8(am->name), names[i]);
    }
    // The dangling reference 99 is kept as a plain number.
    EXPECT_EQ(vm.antiMalwares.ItemAs<CAmConfig>(2)->excludedScanDirList, 99);

    auto *fl = vm.scanFileLists.ItemAs<CAmScanFileList>(0);
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->GetItems(), L"/etc/passwd");
    EXPECT_EQ(vm.scanFileExtLists.ItemAs<CAmScanFileExtList>(0)->items, L"exe;dll");
    EXPECT_EQ(vm.scanCachePolicyAssignment.amRealTime, 8);
    EXPECT_EQ(vm.scanCachePolicyAssignment.im, 9);
    auto *pol = vm.scanCachePolicys.ItemAs<CAmScanCachePolicy>(0);
    ASSERT_NE(pol, nullptr);
    EXPECT_TRUE(pol->useUSN);
    EXPECT_EQ(pol->id, 8);
    EXPECT_TRUE(vm.wendalSetting.pathExclusionEnabled);
    ASSERT_EQ(vm.wendalSetting.cmdLineExceptions.Count(), 1u);
    EXPECT_EQ(vm.wendalSetting.cmdLineExceptions.ItemAs<CCmdLineException>(0)->cmd, L"-c");
    EXPECT_EQ(vm.certExclusion.exclusionCerts.Count(), 2u);
    EXPECT_EQ(vm.kernelExclusionHiddenSetting.kenelExcludeFolder, L"/k");

    // Absent settings keep their defaults.
    EXPECT_EQ(vm.processMemoryScanSetting.processMemoryScanDeferTimeInSecond, -1);
    EXPECT_EQ(vm.processMemoryScanSetting.pirkProcessMemoryScanTimeoutInSecond, -1);
    EXPECT_EQ(vm.processMemoryScanSetting.processMemoryScanScanIntervalInMilliSecond, -1);
    EXPECT_EQ(vm.processMemoryScanSetting.processMemoryScanQueueSize, -1);

    // Printing and parsing again gives a config equal to the original, lists and nested settings
    // included.
    CAmVmConfig back;
    ASSERT_EQ(back.FromXMLText(vm.toString()), 0);
    EXPECT_TRUE(back.Equals(vm));
}

TEST(VmConfig, NoAntiMalwaresGivesAnEmptyList)
{
    CAmVmConfig vm;
    ASSERT_EQ(vm.FromXMLText("<AmSecurityConfig tenantId=\"1\"><Schedules/></AmSecurityConfig>"), 0);
    EXPECT_EQ(vm.antiMalwares.Count(), 0u);
    // An empty AntiMalwares element also gives zero items, just as a missing one does in the first
    // parse.
    ASSERT_EQ(vm.FromXMLText("<AmSecurityConfig><AntiMalwares/></AmSecurityConfig>"), 0);
    EXPECT_EQ(vm.antiMalwares.Count(), 0u);
}

TEST(VmConfig, DirectoryListItemsBindBothMembersAndPrintOnce)
{
    CAmVmConfig vm;
    ASSERT_EQ(vm.FromXMLText(kDoc), 0);
    auto *d = vm.scanDirectoryLists.ItemAs<CAmScanDirectoryList>(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->items, L"/tmp;/var");
    EXPECT_EQ(d->GetItems(), L"/tmp;/var");
    // The cast reads the base class's items; both it and the derived member hold the parsed value,
    // so one attribute fills both.
    EXPECT_EQ(static_cast<ZqaCore::CIdNameItemsObject *>(d)->items, L"/tmp;/var");
    const std::string text = vm.toString();
    EXPECT_NE(text.find("<ScanDirectoryList id=\"3\" name=\"d\" items=\"/tmp;/var\"/>"), std::string::npos) << text;
    // The item prints only id, name and items once, even though two members hold items.
    EXPECT_EQ(mtest::ReadPlain(d->toString()).attrs.size(), 3u);
}

TEST(AntiMalware, OnlyIdAndNameGiveTheDefaults)
{
    const mtest::ElementCase &c = mtest::Element("AntiMalware");
    ASSERT_EQ(c.attrs.size(), 78u);  // id, name, then 76 of its own
    EXPECT_STREQ(c.attrs[0].name, "id");
    EXPECT_STREQ(c.attrs[1].name, "name");

    CAmConfig am;
    // Only id and name are given, so every other member shows its default.
    ASSERT_EQ(am.FromXMLText("<AntiMalware id=\"5\" name=\"n\"/>"), 0);
    // All ten detection and prevention levels start at -1.
    const int32_t levels[] = {am.detectionLevel,  am.preventionLevel,     am.mlDetectionLevel, am.mlPreventionLevel,
                              am.bmDetectionLevel, am.bmPreventionLevel,  am.amsiDetectionLevel,
                              am.amsiPreventionLevel, am.pmsDetectionLevel, am.pmsPreventionLevel};
    for (int32_t l : levels)
        EXPECT_EQ(l, -1);
    EXPECT_EQ(am.scanCustomActionForAmsiScriptScan, 1);
    EXPECT_TRUE(am.processMemoryScan);
    // Defaults are not marked, so only the two given attributes print.
    EXPECT_EQ(am.toString(), "<AntiMalware id=\"5\" name=\"n\"/>");
}

TEST(AntiMalware, NormalisedTextIgnoresTargetsAndActions)
{
    const std::string base = "<AntiMalware id=\"1\" name=\"a\" scanAction=\"1\" scanCompressedLayer=\"2\" "
                             "scanDirList=\"3\" cpuUsage=\"2\" detectionLevel=\"2\"/>";
    CAmConfig a, b, c;
    ASSERT_EQ(a.FromXMLText(base), 0);
    ASSERT_EQ(b.FromXMLText("<AntiMalware id=\"2\" name=\"other\" scanAction=\"2\" scanCompressedLayer=\"2\" "
                            "scanDirList=\"4\" cpuUsage=\"1\" scanCustomActionForVirus=\"4\" detectionLevel=\"2\"/>"),
              0);
    ASSERT_EQ(c.FromXMLText("<AntiMalware id=\"1\" name=\"a\" scanAction=\"1\" scanCompressedLayer=\"3\" "
                            "scanDirList=\"3\" cpuUsage=\"2\" detectionLevel=\"2\"/>"),
              0);
    // Traced: a and b differ only in nulled attributes (id, name, scanAction, scanDirList,
    // cpuUsage, scanCustomActionForVirus), so they match; c differs in scanCompressedLayer, which
    // is kept. That leaves scanCompressedLayer and detectionLevel.
    const std::string na = Normalise(a);
    EXPECT_EQ(na, Normalise(b));
    EXPECT_NE(na, Normalise(c));
    EXPECT_EQ(na, "<AntiMalware scanCompressedLayer=\"2\" detectionLevel=\"2\"/>");
    // The original is untouched by the normalisation of its copy.
    CAmConfig fresh;
    ASSERT_EQ(fresh.FromXMLText(base), 0);
    // a is compared with a fresh parse of the same text, which shows that Normalise did not change
    // a.
    EXPECT_TRUE(a.Equals(fresh));

    // Every normalised attribute is one the configuration declares.
    std::vector<ZqaCore::AttributeInfo> attrs = a.EnumAttributes();
    // A linear search through the enumerated attributes; a name that is not declared is reported
    // by itself.
    for (const char *n : kNormalisedAway) {
        bool found = false;
        for (const ZqaCore::AttributeInfo &i : attrs)
            found = found || i.name == n;
        EXPECT_TRUE(found) << n;
    }
}

TEST(AntiMalware, CopyOutlivesTheOriginal)
{
    auto list = std::make_unique<CAmConfigs>();
    ASSERT_EQ(list->FromXMLText("<AntiMalwares><AntiMalware id=\"1\" name=\"a long name that lives on the heap\" "
                                "scanCompressedLayer=\"4\"/></AntiMalwares>"),
              0);
    CAmConfig copy;
    // Copies a list item and prints it before the list that owns it is destroyed.
    ASSERT_TRUE(copy.CopyFrom(*list->ItemAs<CAmConfig>(0)));
    const std::string want = list->ItemAs<CAmConfig>(0)->toString();
    // Destroying the list frees the source item, so the checks below read only the copy.
    list.reset();
    EXPECT_EQ(copy.toString(), want);
    EXPECT_EQ(copy.name, L"a long name that lives on the heap");

    CAmConfigs copies;
    {
        // src is destroyed when the block ends, so copies must hold items of its own; its count
        // and the second id are checked afterwards.
        CAmConfigs src;
        ASSERT_EQ(src.FromXMLText("<AntiMalwares><AntiMalware id=\"1\"/><AntiMalware id=\"2\"/></AntiMalwares>"), 0);
        ASSERT_TRUE(copies.CopyFrom(src));
    }
    ASSERT_EQ(copies.Count(), 2u);
    EXPECT_EQ(copies.ItemAs<CAmConfig>(1)->id, 2);
}
