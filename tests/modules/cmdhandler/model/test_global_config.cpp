// The global configuration document "AmGlobalConfig": its attributes, its 18 children in order, the
// stored form that the runtime library reads with a plain XML reader, text in any locale, the setters.
#include <gtest/gtest.h>

#include <clocale>
#include <sstream>

#include <tinyxml2.h>

#include "am_global_config.h"
#include "model_test_util.h"
#include "test_support.h"

using namespace ZqaPluginAm;

namespace {

// The 18 child element names in the order the printed document must list them. Both the fully
// filled and the fresh object are compared against this list, so the order holds whatever the
// object contains.
const std::vector<std::string> kGlobalChildren = {
    "SorelSetting",          "QuarantineSetting",         "AntiSpywareSetting",
    "ScanLimitationSetting", "ScanOptionSetting",         "MolteXSetting",
    "NotificationConfiguration", "RVNFeedbackSetting",    "ProxyConfigurations",
    "ScanCacheSettings",     "SuspiciousObjects",         "HalvexXSetting",
    "Features",              "FastTrackSetting",          "HyperSensitiveModeSetting",
    "DynamicIntelligenceModeSetting", "BSODLoopPreventionSetting", "ResourceControlSetting",
};

// Children for a filled AmGlobalConfig: nested settings, two proxies (the second without a
// password), three features, two suspicious objects and a driver list.
// skipFileSystemTypeListForOnDemandScan is given as an empty string, so an empty but parsed value
// can be told from an absent one.
std::string Inner()
{
    return "<ResourceControlSetting><CPUControlSetting limit=\"30\"/></ResourceControlSetting>"
           "<SorelSetting nimboScanEnabled=\"true\" nimboScanServers=\"a,b\" proxyPasswd=\"pp\"/>"
           "<ProxyConfigurations><ProxyConfiguration id=\"1\" address=\"p1\" port=\"3128\" type=\"0\" user=\"u\" "
           "password=\"pw1\"/><ProxyConfiguration id=\"2\" address=\"p2\"/></ProxyConfigurations>"
           "<Features><Feature name=\"AM\" state=\"1\"/><Feature name=\"IM\" state=\"0\"/>"
           "<Feature name=\"SENSOR\" state=\"1\"/></Features>"
           "<SuspiciousObjects><SuspiciousObject id=\"1\" sha1=\"ab\"/><SuspiciousObject id=\"2\"/></SuspiciousObjects>"
           "<BSODLoopPreventionSetting resetTimestamp=\"2024-01-01\"><Drivers><Driver name=\"vask\"/></Drivers>"
           "</BSODLoopPreventionSetting>"
           "<ScanOptionSetting skipFileSystemTypeListForOnDemandScan=\"\"/>";
}

}  // namespace

// Fills all 64 root attributes with non-default values plus the Inner children. The printed text
// must hold exactly 64 attributes and the 18 children in order. It must never contain
// AntiMalwareSetting, the element name CAmSetting reports.
TEST(GlobalConfig, ElementNameAndChildrenInOrder)
{
    CAmGlobalConfig g;
    EXPECT_EQ(CAmGlobalConfig::ElementName(), std::wstring(L"AmGlobalConfig"));
    EXPECT_EQ(g.GetElementName(), L"AmGlobalConfig");
    EXPECT_EQ(CAmSetting::ElementName(), std::wstring(L"AntiMalwareSetting"));

    const mtest::ElementCase &c = mtest::Element("AmGlobalConfig");
    ASSERT_EQ(c.attrs.size(), 64u);
    // NonDefaultDocument places the Inner text between the root's opening and closing tags.
    ASSERT_EQ(g.FromXMLText(mtest::NonDefaultDocument(c, Inner())), 0);
    const std::string text = g.toString();
    mtest::Plain p = mtest::ReadPlain(text);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.root, "AmGlobalConfig");
    EXPECT_EQ(p.attrs.size(), 64u);
    EXPECT_EQ(p.children, kGlobalChildren);
    EXPECT_EQ(text.find("AntiMalwareSetting"), std::string::npos);

    // The parsed children hold what the document said.
    EXPECT_TRUE(g.sorelSetting.nimboScanEnabled);
    EXPECT_EQ(g.sorelSetting.proxyPasswd, L"pp");
    EXPECT_EQ(g.resourceControlSetting.cpuControlSetting.limit, 30);
    EXPECT_EQ(g.suspiciousObjects.Count(), 2u);
    EXPECT_EQ(g.blpSetting.resetTimestamp, L"2024-01-01");
    ASSERT_EQ(g.blpSetting.drivers.Count(), 1u);
    // Both members below hold empty strings, but only the one written in the document reports
    // parsed, and the test relies on that.
    EXPECT_TRUE(g.AttributeWasParsed(&g.scanOptionSetting.skipFileSystemTypeListForOnDemandScan));
    EXPECT_TRUE(g.scanOptionSetting.skipFileSystemTypeListForOnDemandScan.empty());
    EXPECT_FALSE(g.AttributeWasParsed(&g.scanOptionSetting.skipFileSystemTypeListForRTScan));

    // Both the plain text and the text printed with the flag set must reparse into an object equal
    // to g.
    CAmGlobalConfig back;
    ASSERT_EQ(back.FromXMLText(text), 0);
    EXPECT_TRUE(back.Equals(g));
    ASSERT_EQ(back.FromXMLText(g.toString(true)), 0);
    EXPECT_TRUE(back.Equals(g));
}

// A fresh object prints no root attribute, yet all 18 children appear in order; threadPoolMode
// starts at 0.
TEST(GlobalConfig, FreshObjectPrintsEveryChildAndNoAttribute)
{
    CAmGlobalConfig g;
    mtest::Plain p = mtest::ReadPlain(g.toString());
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.attrs.empty());
    EXPECT_EQ(p.children, kGlobalChildren);
    EXPECT_EQ(g.threadPoolMode, 0);
}

// threadPoolMode is not printed when the document did not give it. Once set, it is written by
// ToXML to a file that a plain tinyxml2 reader loads, and it reads back as an int on the root.
TEST(GlobalConfig, StoredThreadPoolModeIsReadByAPlainReader)
{
    qtest::TempDir dir;
    CAmGlobalConfig g;
    ASSERT_EQ(g.FromXMLText("<AmGlobalConfig agentGUID=\"g\"/>"), 0);
    EXPECT_EQ(g.threadPoolMode, 0);
    {
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(g.toString().c_str()), tinyxml2::XML_SUCCESS);
        EXPECT_EQ(doc.RootElement()->FindAttribute("threadPoolMode"), nullptr);
    }

    g.threadPoolMode = 2;
    // The member is assigned and then marked not null. The block above shows that an attribute
    // never given is left out of the printed text.
    g.SetAttributeNull(&g.threadPoolMode, false);
    const std::string path = dir / "amgblcfg.xml";
    {
        std::ostringstream os;
        ASSERT_TRUE(g.ToXML(os, 0, false));
        qtest::WriteFile(path, os.str());
    }
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement *root = doc.FirstChildElement("AmGlobalConfig");
    ASSERT_NE(root, nullptr);
    // The AmGlobalConfig element must be the document root, not nested under something else.
    EXPECT_EQ(root, doc.RootElement());
    int mode = -1;
    ASSERT_EQ(root->QueryIntAttribute("threadPoolMode", &mode), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(mode, 2);
}

// Under the environment's locale, a value with a non-ASCII letter and all five XML special
// characters must print as UTF-8 with entity escapes. It must then read back as the same wide
// string.
TEST(GlobalConfig, TextIsUtf8WhateverTheLocale)
{
    // The test program runs with LANG=C; make the C library take it on as well.
    std::setlocale(LC_ALL, "");
    CAmGlobalConfig g;
    // FromUTF8 decodes the bytes as UTF-8 regardless of the locale just set.
    g.tenantName = wxString::FromUTF8("Z\xC3\xBCrich <&>\"'");
    g.SetAttributeNull(&g.tenantName, false);
    const std::string text = g.toString();
    EXPECT_NE(text.find("tenantName=\"Z\xC3\xBCrich &lt;&amp;&gt;&quot;&apos;\""), std::string::npos) << text;

    CAmGlobalConfig back;
    ASSERT_EQ(back.FromXMLText(text), 0);
    EXPECT_EQ(back.tenantName, g.tenantName);
    EXPECT_EQ(back.tenantName, std::wstring(L"Z\u00fcrich <&>\"'"));
    EXPECT_TRUE(back.Equals(g));

    // A name with a quote cannot break the stored document.
    g.hostName = L"a\" hostId=\"9";
    g.SetAttributeNull(&g.hostName, false);
    ASSERT_EQ(back.FromXMLText(g.toString()), 0);
    EXPECT_EQ(back.hostName, g.hostName);
    EXPECT_FALSE(back.AttributeWasParsed(&back.hostId));
}

// For each secret attribute, the wxString and const char* setters are tested. An empty wxString
// still prints the attribute, as the only one, with an empty value. The UTF-8 setter decodes bytes
// into the wide member. A null pointer leaves the member empty but not null.
TEST(GlobalConfig, SecretSettersMarkTheirAttribute)
{
    struct Case {
        const char *attr;
        // Two overloads share one name, so these typed member pointers choose which one each field
        // holds.
        void (CAmGlobalConfig::*wx)(const wxString &);
        void (CAmGlobalConfig::*utf8)(const char *);
        wxString CAmGlobalConfig::*member;
    } cases[] = {
        {"agentHardenPassword", &CAmGlobalConfig::SetAgentHardenPassword, &CAmGlobalConfig::SetAgentHardenPassword,
         &CAmGlobalConfig::agentHardenPassword},
        {"databaseKey", &CAmGlobalConfig::SetDatabaseKey, &CAmGlobalConfig::SetDatabaseKey,
         &CAmGlobalConfig::databaseKey},
        {"yrdHardcodeDeviceKey", &CAmGlobalConfig::SetYRDHardcodeDeviceKey, &CAmGlobalConfig::SetYRDHardcodeDeviceKey,
         &CAmGlobalConfig::yrdHardcodeDeviceKey},
        {"yrdDeviceKey", &CAmGlobalConfig::SetYRDDeviceKey, &CAmGlobalConfig::SetYRDDeviceKey,
         &CAmGlobalConfig::yrdDeviceKey},
        {"yrdServerKey", &CAmGlobalConfig::SetYRDServerKey, &CAmGlobalConfig::SetYRDServerKey,
         &CAmGlobalConfig::yrdServerKey},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.attr);
        CAmGlobalConfig g;
        (g.*k.wx)(wxString());
        // The setter alone makes the attribute print, even with an empty value, on an otherwise
        // fresh object.
        EXPECT_EQ(mtest::ReadPlain(g.toString()).attrs,
                  (std::vector<std::pair<std::string, std::string>>{{k.attr, ""}}));
        (g.*k.wx)(wxString(L"$crypto$00ff"));
        EXPECT_EQ(g.*k.member, L"$crypto$00ff");
        (g.*k.utf8)("s\xC3\xA9");
        EXPECT_EQ(g.*k.member, std::wstring(L"s\u00e9"));
        (g.*k.utf8)(nullptr);
        EXPECT_TRUE((g.*k.member).empty());
        EXPECT_FALSE(g.AttributeIsNull(&(g.*k.member)));
    }
}

// A null pointer, a lone continuation byte, or a truncated multi-byte sequence all leave the
// on-demand list empty but printed. AttributeWasParsed stays false, since a setter call is not a
// parse.
TEST(GlobalConfig, SkipOnDemandFileSystemsSetter)
{
    for (const char *bad : {static_cast<const char *>(nullptr), "\x80", "nfs\xC3"}) {
        CAmScanOptionSetting s;
        s.SetSkipODSFileSystemType(bad);
        EXPECT_EQ(s.toString(), "<ScanOptionSetting skipFileSystemTypeListForOnDemandScan=\"\"/>");
        EXPECT_FALSE(s.AttributeWasParsed(&s.skipFileSystemTypeListForOnDemandScan));
    }
    CAmGlobalConfig g;
    // A setter on a nested setting shows up in the parent's printed text.
    g.scanOptionSetting.SetSkipODSFileSystemType(":");
    EXPECT_NE(g.toString().find("<ScanOptionSetting skipFileSystemTypeListForOnDemandScan=\":\"/>"),
              std::string::npos);
    g.scanOptionSetting.SetSkipODSFileSystemType(wxString(L"nfs:tmpfs"));
    EXPECT_EQ(g.scanOptionSetting.skipFileSystemTypeListForOnDemandScan, L"nfs:tmpfs");
}

// Proxies are looked up by their id attribute. SetPassword changes the printed password. The
// second proxy had no password, so it starts null, and setting an empty one makes it print
// password="" after id and address.
TEST(GlobalConfig, ProxiesAndFeaturesAreReachable)
{
    CAmGlobalConfig g;
    ASSERT_EQ(g.FromXMLText("<AmGlobalConfig>" + Inner() + "</AmGlobalConfig>"), 0);
    ZqaCore::CProxyConfiguration *p = g.proxyConfigurations.Find(1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->password, L"pw1");
    p->SetPassword(wxString(L"$crypto$ab"));
    ZqaCore::CProxyConfiguration *p2 = g.proxyConfigurations.Find(2);
    ASSERT_NE(p2, nullptr);
    EXPECT_TRUE(p2->AttributeIsNull(&p2->password));
    p2->SetPassword(wxString());
    const std::string text = g.toString();
    EXPECT_NE(text.find("password=\"$crypto$ab\""), std::string::npos);
    EXPECT_NE(text.find("<ProxyConfiguration id=\"2\" address=\"p2\" password=\"\"/>"), std::string::npos) << text;

    std::vector<wxString> active;
    // Features with state 1 are collected in document order; IM has state 0 and is skipped.
    for (ZqaCore::XMLObject *o : g.features.Children()) {
        auto *f = dynamic_cast<ZqaCore::CFeature *>(o);
        ASSERT_NE(f, nullptr);
        if (f->state == 1)
            active.push_back(f->name);
    }
    EXPECT_EQ(active, (std::vector<wxString>{L"AM", L"SENSOR"}));
}

// Nothing may be logged while parsing a document holding secret values, during two failing parses
// (a hostId value that does not read, and unterminated text), or while printing.
TEST(GlobalConfig, NothingIsLogged)
{
    qtest::LogCapture cap;
    CAmGlobalConfig g;
    ASSERT_EQ(g.FromXMLText("<AmGlobalConfig databaseKey=\"topsecret\"><SorelSetting proxyPasswd=\"pp\"/>"
                            "</AmGlobalConfig>"),
              0);
    EXPECT_NE(g.FromXMLText("<AmGlobalConfig databaseKey=\"topsecret\" hostId=\"x\"/>"), 0);
    EXPECT_NE(g.FromXMLText("<AmGlobalConfig databaseKey=\"topsecret\""), 0);
    (void)g.toString(true);
    EXPECT_TRUE(cap.Lines().empty());
}
