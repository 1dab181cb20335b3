// Hostile archives against the stand-in engine's limits: member count, shared member bytes, expansion
// ratio and total, the in-memory budget of nested members, and the scripted names it remembers.
#include <dirent.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "pirk_fixture.h"
#include "test_support.h"

using namespace pt;

namespace {

class PirkLimits : public ::testing::Test {
protected:
    qtest::TempDir dir;
    KxC ctx = nullptr;
    Recorder rec;
    void SetUp() override {
        ASSERT_EQ(0, pirk_test_control("reset"));
        WriteFile(dir / "zkr$wmn.100", "version 1\n");  // the built-in test signature only
        ctx = NewEngine(dir.path(), "zkr$wmn.");
        ASSERT_NE(nullptr, ctx);
        rec.Install(ctx);
    }
    void TearDown() override {
        KxQuit(ctx);
        pirk_test_control("reset");
    }
    // Scans a file through a plug-in that hands over whole reads; returns the number of plug-in reads.
    int ScanCountingReads(const std::string &path) {
        FilePlugin fp(path);
        fp.max_read = 1u << 20;
        KxResource *res = nullptr;
        EXPECT_EQ(0, KxOpenResource(&fp.io, KxRESTYPE_IOPLUGIN, 1, 0, 0, &res));
        KxScanDesc d{path.c_str(), path.c_str(), res, KxRESTYPE_IOPLUGIN};
        EXPECT_EQ(0, KxScanResource(ctx, &d, nullptr));
        EXPECT_EQ(0, KxCloseResource(res));
        return fp.reads;
    }
    void ScanPath(const std::string &path) {
        rec.events.clear();
        KxScanDesc d{path.c_str(), path.c_str(), nullptr, KxRESTYPE_PATH};
        ASSERT_EQ(0, KxScanResource(ctx, &d, nullptr));
    }
    // "name=status" of every time-1 report, in order.
    std::string Statuses() const {
        std::string s;
        for (const auto &e : rec.Of("t1")) s += (s.empty() ? "" : " ") + e.name + "=" + std::to_string(e.status);
        return s;
    }
};

// Descriptors of this process open on files in dir.
int OpenIn(const std::string &dir) {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (struct dirent *e = readdir(d)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t k = readlink(link.c_str(), target, sizeof target - 1);
        if (k <= 0) continue;
        target[k] = '\0';
        if (std::strncmp(target, (dir + "/").c_str(), dir.size() + 1) == 0) n++;
    }
    closedir(d);
    return n;
}

size_t Entries(const std::string &dir) {
    size_t n = 0;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) n++;
    closedir(d);
    return n;
}

TEST_F(PirkLimits, MembersPastTheCountLimitAreNotExtractedAndTheFirstReportsIt) {
    std::string f = dir / "five.zip";
    WriteFile(f, MakeZip({{"m0", "a\n"}, {"m1", "b\n"}, {"m2", "c\n"}, {"m3", "d\n"}, {"m4", "e\n"}}));
    struct Case {
        int32_t limit;
        std::string statuses;
    } cases[] = {
        {0, "m0=-73 " + f + "=0"},
        {3, "m0=0 m1=0 m2=0 m3=-73 " + f + "=0"},
        {5, "m0=0 m1=0 m2=0 m3=0 m4=0 " + f + "=0"},
        {10, "m0=0 m1=0 m2=0 m3=0 m4=0 " + f + "=0"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(0, KxSetExtractFileCountLimit(ctx, c.limit));
        ScanPath(f);
        EXPECT_EQ(c.statuses, Statuses()) << "limit " << c.limit;
        EXPECT_EQ(std::min(c.limit, 5), static_cast<int32_t>(rec.Of("pre").size())) << "limit " << c.limit;
    }

    // The limit holds for each archive: the nested one stops on its own, its parent goes on.
    std::string inner = MakeZip({{"i0", "x\n"}, {"i1", "y\n"}, {"i2", "z\n"}});
    WriteFile(f, MakeZip({{"in.zip", inner}, {"x.txt", "text\n"}}));
    ASSERT_EQ(0, KxSetExtractFileCountLimit(ctx, 2));
    ScanPath(f);
    EXPECT_EQ("pre:in.zip post:in.zip pre:i0 post:i0 t1:i0 pre:i1 post:i1 t1:i1 t1:i2 t1:in.zip "
              "pre:x.txt post:x.txt t1:x.txt t1:" + f,
              rec.Order());
    EXPECT_EQ(KxRC_TOO_MANY, rec.Of("t1")[2].status);
}

TEST_F(PirkLimits, AnArchiveOfThousandsOfMembersCostsAboutWhatTheLimitAllows) {
    std::vector<ZipItem> many;
    for (int i = 0; i < 3000; i++) many.push_back({"e" + std::to_string(i), ""});
    std::string f = dir / "many.zip";
    WriteFile(f, MakeZip(many));
    ASSERT_EQ(0, KxSetExtractFileCountLimit(ctx, 10));
    int reads = ScanCountingReads(f);
    EXPECT_EQ(12u, rec.Of("t1").size()) << "ten members, the one past the limit, the archive";
    // Each walked entry once cost a read of its own; now the walk stops at the limit and reads ahead.
    EXPECT_LT(reads, 100);
}

TEST_F(PirkLimits, EntriesSharingOneLocalEntryAreDamagedAfterTheFirst) {
    std::string one = MakeZip({{"bomb.txt", std::string(100000, 'A') + Eicar()}});
    std::string f = dir / "shared.zip";
    WriteFile(f, SharedEntries(one, 6));
    ASSERT_EQ(0, KxSetExtractFileCountLimit(ctx, 10));
    ScanPath(f);
    auto t1 = rec.Of("t1");
    ASSERT_EQ(7u, t1.size()) << rec.Order();
    EXPECT_EQ(1, t1[0].status);
    for (size_t i = 1; i < 6; i++) EXPECT_EQ(KxRC_DAMAGED, t1[i].status) << i;
    EXPECT_EQ(1u, rec.Of("post").size()) << "only the first entry is extracted";
}

TEST_F(PirkLimits, RatioAndTotalExtractionLimits) {
    std::string f = dir / "r.zip";
    // Ratio: 20000 equal bytes pack to a few dozen; varied text packs by far less than 10 to 1.
    std::string varied;
    for (int i = 0; i < 2000; i++) varied += std::to_string(i * 7919 % 10007) + (i % 3 ? " " : "\n");
    WriteFile(f, MakeZip({{"flat.bin", std::string(20000, '\0')}, {"text.txt", varied}, {"stored", "abc", true}}));
    ASSERT_EQ(0, KxSetExtractFileRatioLimit(ctx, 10));
    ScanPath(f);
    EXPECT_EQ("flat.bin=-74 text.txt=0 stored=0 " + f + "=0", Statuses());
    ASSERT_EQ(0, KxSetExtractFileRatioLimit(ctx, 0));
    ScanPath(f);
    EXPECT_EQ("flat.bin=0 text.txt=0 stored=0 " + f + "=0", Statuses());

    // Total, set: what the members before have taken counts.
    WriteFile(f, MakeZip({{"a", std::string(1000, 'a')}, {"b", std::string(1000, 'b')}, {"c", std::string(1000, 'c')}}));
    ASSERT_EQ(0, KxSetConfig(ctx, KxCFG_EXTRACT_TOTAL_SIZE_LIMIT, 2500));
    ScanPath(f);
    EXPECT_EQ("a=0 b=0 c=-74 " + f + "=0", Statuses());
    ASSERT_EQ(0, KxSetConfig(ctx, KxCFG_EXTRACT_TOTAL_SIZE_LIMIT, 3000));
    ScanPath(f);
    EXPECT_EQ("a=0 b=0 c=0 " + f + "=0", Statuses());

    // Total by default: the size limit times the count limit, over every layer of the scan.
    ASSERT_EQ(0, KxSetConfig(ctx, KxCFG_EXTRACT_TOTAL_SIZE_LIMIT, -1));
    std::string inner = MakeZip({{"i0", std::string(1000, 'x')}, {"i1", std::string(1000, 'y')}});
    ASSERT_LT(inner.size(), 1000u);  // in.zip and i0 fit in 2000 bytes, i1 no more
    WriteFile(f, MakeZip({{"in.zip", inner, true}}));
    ASSERT_EQ(0, KxSetExtractFileSizeLimit(ctx, 1000));
    ASSERT_EQ(0, KxSetExtractFileCountLimit(ctx, 2));
    ScanPath(f);
    EXPECT_EQ("i0=0 i1=-74 in.zip=0 " + f + "=0", Statuses());
}

TEST_F(PirkLimits, NestedMembersPastTheMemoryBudgetGoToUnnamedFilesInTheTempFolder) {
    qtest::TempDir tmp;
    std::string deep = "MZ" + std::string(300, 'p') + Eicar();
    std::string z3 = MakeZip({{"deep.exe", deep, true}});
    std::string z2 = MakeZip({{"z3.zip", z3, true}});
    std::string z1 = MakeZip({{"z2.zip", z2, true}});
    std::string f = dir / "nest.zip";
    WriteFile(f, MakeZip({{"z1.zip", z1, true}}));
    ASSERT_EQ(0, KxSetTempPath(ctx, tmp.path().c_str()));
    int spilled = -1;
    rec.on_post = [&](KxC, KxResource *r) {
        if (std::strcmp(r->r_Name, "deep.exe") == 0) spilled = OpenIn(tmp.path());
    };
    struct Case {
        int32_t budget;
        int spilled;
    } cases[] = {
        {100, 4},                                                          // every layer's member in a file
        {1 << 20, 0},                                                      // all held in memory
        {static_cast<int32_t>(z1.size() + z2.size() + z3.size()), 1},     // only the last one does not fit
    };
    for (const auto &c : cases) {
        ASSERT_EQ(0, KxSetMemoryDecompressSize(ctx, c.budget));
        spilled = -1;
        ScanPath(f);
        EXPECT_EQ(c.spilled, spilled) << "budget " << c.budget;
        EXPECT_EQ("deep.exe=1 z3.zip=0 z2.zip=0 z1.zip=0 " + f + "=0", Statuses()) << "budget " << c.budget;
        EXPECT_EQ(0, OpenIn(tmp.path()));
        EXPECT_EQ(0u, Entries(tmp.path()));
    }

    // No usable temporary folder: the working folder takes the files.
    ASSERT_EQ(0, KxSetTempPath(ctx, (tmp / "missing").c_str()));
    ASSERT_EQ(0, KxSetMemoryDecompressSize(ctx, 0));
    ScanPath(f);
    EXPECT_EQ("deep.exe=1 z3.zip=0 z2.zip=0 z1.zip=0 " + f + "=0", Statuses());
}

TEST_F(PirkLimits, OnlyTheNewestScriptedNamesAreKept) {
    std::string f = dir / "s.txt";
    KxVirusProperty vp{};
    for (int i = 0; i < 2000; i++) {
        WriteFile(f, "PIRK-TEST: virus=Many_" + std::to_string(i) + " major=Trojan\n");
        ScanPath(f);
        if (i % 100 == 0) {
            WriteFile(f, "PIRK-TEST: virus=Often_Seen major=Worm\n");
            ScanPath(f);
        }
    }
    EXPECT_EQ(KxRC_NOT_FOUND, KxGetVirusPropertyByName(ctx, "Many_0", KxVPN_QUERY_MAJOR, 0, &vp));
    EXPECT_EQ(KxRC_NOT_FOUND, KxGetVirusPropertyByName(ctx, "Many_1000", KxVPN_QUERY_MAJOR, 0, &vp));
    ASSERT_EQ(0, KxGetVirusPropertyByName(ctx, "Many_1999", KxVPN_QUERY_MAJOR, 0, &vp));
    EXPECT_STREQ("Trojan", vp.vp_MajorType);
    ASSERT_EQ(0, KxGetVirusPropertyByName(ctx, "Often_Seen", KxVPN_QUERY_MAJOR, 0, &vp));
    EXPECT_STREQ("Worm", vp.vp_MajorType);

    // A name stays known to the scan that found it, whatever came before.
    std::string asked;
    rec.on_process = [&](const Event &e, int32_t *) {
        KxVirusProperty p{};
        if (e.kind == "t1" && KxGetVirusPropertyByName(ctx, e.vi_name.c_str(), KxVPN_QUERY_MAJOR, 0, &p) == 0)
            asked = p.vp_MajorType;
        return 0;
    };
    WriteFile(f, "PIRK-TEST: virus=Many_0 major=Spyware\n");
    ScanPath(f);
    EXPECT_EQ("Spyware", asked);
}

}  // namespace
