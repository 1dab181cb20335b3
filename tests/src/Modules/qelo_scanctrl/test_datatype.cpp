/*
 * Tests the data-type table, a built-in array of rows (type, subtype, MIME type, extension list,
 * optional allowed-extension list) that InitDataTypeTable overrides from an INI-style file and
 * ResetDataTypeTable restores. The fixture resets the table around each test, so every test starts
 * and ends on the built-in rows, and it opens the log mask so rejected lines reach a LogCapture.
 * Results are read through g_ulNumOfDtTable, the DataTypeTable pointer, the one-line form from
 * Row, and the text DumpDataTypeTable writes, compared with a stored dump.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pasq.h"
#include "qelo_log.h"
#include "test_support.h"

namespace {

// Reads the stored dump of the built-in table from the directory the build passes in
// QELO_DT_FIXTURE_DIR.
std::string Fixture() { return qtest::ReadFile(std::string(QELO_DT_FIXTURE_DIR) + "/dt_builtin.dump"); }

// Ends every line, the last one too, with eol, so {"a", "b"} with "\n" gives "a\nb\n"; the same
// lines can be written with LF or CR LF.
std::string Lf(const std::vector<std::string> &lines, const char *eol)
{
    std::string out;
    for (const auto &l : lines)
        out += l + eol;
    return out;
}

// Splits a dump into its lines; every line must end in CR LF.
std::vector<std::string> DumpLines(const std::string &dump)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < dump.size()) {
        size_t end = dump.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "line without CR LF at " << pos;
        // A tail without CR LF has already failed the test and is dropped, so the line-count
        // checks see it as well.
        if (end == std::string::npos)
            break;
        lines.push_back(dump.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// Renders row i as "type/subtype mime ext allowed", with "(none)" for a null allowed list, so one
// string compares a whole row.
std::string Row(int i)
{
    const DataTypeEntry &r = DataTypeTable[i];
    return std::to_string(r.type) + "/" + std::to_string(r.subtype) + " " + r.mime_type + " " + r.ext_list + " " +
           (r.allowed_ext_list ? r.allowed_ext_list : "(none)");
}

class DataTypeTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_mask_ = qelo_log_mask;
        qelo_log_mask = 0xff;
        // ResetDataTypeTable returns the built-in table; keeping it shows later whether an
        // override replaced the pointer.
        builtin_ = ResetDataTypeTable();
    }
    void TearDown() override
    {
        ResetDataTypeTable();
        qelo_log_mask = saved_mask_;
    }

    std::string Ini(const std::string &content)
    {
        std::string path = dir_ / "dt.ini";
        qtest::WriteFile(path, content);
        return path;
    }
    std::string Dump()
    {
        std::string path = dir_ / "dt_pasq.dbg";
        DumpDataTypeTable(path.c_str());
        return qtest::ReadFile(path);
    }

    qtest::TempDir dir_;
    const DataTypeEntry *builtin_ = nullptr;
    int saved_mask_ = 0;
};

TEST_F(DataTypeTableTest, WithoutAFileTheBuiltInTableStays)
{
    ASSERT_NE(builtin_, nullptr);
    InitDataTypeTable(NULL);
    EXPECT_EQ(g_ulNumOfDtTable, 221);
    EXPECT_EQ(DataTypeTable, builtin_);

    std::string missing = dir_ / "no-such.ini";
    InitDataTypeTable(missing.c_str());
    EXPECT_EQ(g_ulNumOfDtTable, 221);
    EXPECT_EQ(DataTypeTable, builtin_);
    EXPECT_EQ(ResetDataTypeTable(), builtin_);
}

TEST_F(DataTypeTableTest, BuiltInDumpMatchesTheFixture)
{
    std::string dump = Dump();
    EXPECT_EQ(dump, Fixture());

    std::vector<std::string> lines = DumpLines(dump);
    // The header plus 221 rows, so row i of the table is lines[1 + i]; fields are tab-separated in
    // row order.
    ASSERT_EQ(lines.size(), 222u);
    EXPECT_EQ(lines[0], "[DataTypeTable]");
    EXPECT_EQ(lines[1 + 144], "4024\t-1\timage/tiff\t;tif;tiff;\t;tif;tiff;");
    EXPECT_EQ(lines[1 + 8], "-1\t11\tapplication/octet-stream\t*\t;com;");
    // First match wins, so the specific 4003 subtype must come before the catch-all row.
    EXPECT_EQ(lines[1 + 122], "4003\t3\tapplication/x-silverlight-app\t;xap;\t;xap;");
    EXPECT_EQ(lines[1 + 124], "4003\t-1\tapplication/zip\t;zip;zipx;\t;zip;zipx;");
}

TEST_F(DataTypeTableTest, DumpToNoPathOrAnUncreatableFileWritesNothing)
{
    DumpDataTypeTable(NULL);
    std::string bad = dir_ / "missing-folder/dt_pasq.dbg";
    DumpDataTypeTable(bad.c_str());
    // Neither call may fail; the uncreatable file stays absent, which ReadFile shows as an empty
    // string.
    EXPECT_EQ(qtest::ReadFile(bad), "");
}

// The expected dump after the override file of the next test: row 144 changed, one row appended.
std::string ExpectedOverrideDump()
{
    std::string dump = Fixture();
    const std::string old_row = "4024\t-1\timage/tiff\t;tif;tiff;\t;tif;tiff;\r\n";
    size_t at = dump.find(old_row);
    EXPECT_NE(at, std::string::npos);
    dump.replace(at, old_row.size(), "4024\t-1\timage/tiff\t;tif;tiff;\t;tif;\r\n");
    return dump + "5000\t1\tapplication/x-Foo\t;foo;\t\r\n";
}

TEST_F(DataTypeTableTest, OverrideChangesAndAddsRowsUntilAnInvalidLine)
{
    // The header matches without regard to case; the 4024/-1 line replaces existing row 144 with
    // its extensions lowercased; the doubled tab shows empty fields between tabs are skipped; the
    // 4021 line has four fields, is logged as invalid and ends reading, so the 4002 line never
    // replaces row 121.
    const std::vector<std::string> lines = {
        "[datatypetable]",
        "4024\t-1\timage/tiff\t;TIF;TIFF;\t;tif;",
        "5000\t\t1\tapplication/x-Foo\t;FOO;\t;x;",
        "4021\t-1\timage/msp\t;msp;",
        "4002\t-1\ta/b\t;x;\t;x;",
    };
    // Both runs give 222 rows, so a second Init replaces the first override instead of adding to
    // it.
    for (const char *eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol[0] == '\r' ? "CRLF" : "LF");
        qtest::LogCapture log;
        InitDataTypeTable(Ini(Lf(lines, eol)).c_str());

        ASSERT_EQ(g_ulNumOfDtTable, 222);
        EXPECT_NE(DataTypeTable, builtin_);
        EXPECT_EQ(Row(144), "4024/-1 image/tiff ;tif;tiff; ;tif;");
        // An appended row keeps its MIME type's case but gets no allowed list, although its line
        // has one.
        EXPECT_EQ(Row(221), "5000/1 application/x-Foo ;foo; (none)");
        EXPECT_EQ(Row(121), "4002/-1 image/jpeg ;jpg;jpeg;jpe;jif;jfif;jfi; ;jpg;jpeg;jpe;jif;jfif;jfi;");
        EXPECT_TRUE(log.Contains("Invalid line: '4021','-1','image/msp',';msp;',''")) << ::testing::PrintToString(log.Lines());
        EXPECT_EQ(Dump(), ExpectedOverrideDump());
    }
}

TEST_F(DataTypeTableTest, TypesConvertLikeStrtoulAndOtherSectionsAreIgnored)
{
    // Rows before any header and in other sections are ignored; fields convert like strtoul, so
    // "abc" becomes 0, "12x" becomes 12 and 4294967294, which is 2^32 - 2, becomes subtype -2;
    // leading tabs and a sixth field are skipped, and an uppercase header opens the section again.
    InitDataTypeTable(Ini(Lf({
                                 "4024\t-1\tbefore/header\t;a;\t;a;",
                                 "[KxaObjectTypeTable]",
                                 "6015\t-1\tignored/kxa\t;a;\t;a;",
                                 "[DataTypeTable]",
                                 "abc\t-1\tapplication/x-abc\t;ABC;\t;Abc;",
                                 "\t\t12x\t\t4294967294\tx/y\t;a;\t;b;\t;extra;",
                                 "",
                                 "[Other]",
                                 "6015\t-1\tignored/other\t;a;\t;a;",
                                 "[DATATYPETABLE]",
                                 "6005\t-1\timage/GIF\t;GIF;\t;Gif;",
                             },
                             "\n"))
                          .c_str());
    ASSERT_EQ(g_ulNumOfDtTable, 223);
    EXPECT_EQ(Row(221), "0/-1 application/x-abc ;abc; (none)");
    EXPECT_EQ(Row(222), "12/-2 x/y ;a; (none)");
    // A replaced row also takes the allowed list, lowercased, while the MIME type keeps its case.
    EXPECT_EQ(Row(179), "6005/-1 image/GIF ;gif; ;gif;");
    EXPECT_EQ(Row(144), "4024/-1 image/tiff ;tif;tiff; ;tif;tiff;");
    EXPECT_EQ(Row(188), "6015/-1 application/pdf ;pdf; ;pdf;");
}

TEST_F(DataTypeTableTest, SpacesDoNotSeparateFields)
{
    qtest::LogCapture log;
    InitDataTypeTable(Ini(Lf({"[DataTypeTable]", "4024 -1 image/tiff ;a; ;a;", "6015\t-1\tx/y\t;a;\t;a;"}, "\n"))
                          .c_str());
    // Without tabs the whole line is the first field; the invalid line stops reading, so the 6015
    // line after it is not applied either.
    EXPECT_TRUE(log.Contains("Invalid line: '4024 -1 image/tiff ;a; ;a;','','','',''"));
    EXPECT_EQ(g_ulNumOfDtTable, 221);
    EXPECT_EQ(Dump(), Fixture());
}

TEST_F(DataTypeTableTest, AnOverlongLineIsCutAndItsTailIsNoLineOfItsOwn)
{
    std::string long_list = ";" + std::string(5000, 'a') + ";";
    InitDataTypeTable(Ini(Lf({"[DataTypeTable]", "4024\t-1\timage/tiff\t;tif;\t" + long_list,
                              "6015\t-1\tapplication/pdf\t;pdf;\t;pdf;x;"},
                             "\n"))
                          .c_str());
    ASSERT_EQ(g_ulNumOfDtTable, 221);
    const char *allowed = DataTypeTable[144].allowed_ext_list;
    ASSERT_NE(allowed, nullptr);
    // The prefix is 25 characters, so 4070 characters of the list remain: the line was cut to 4095
    // characters.
    EXPECT_EQ(strlen("4024\t-1\timage/tiff\t;tif;\t") + strlen(allowed), 4095u);
    // The next row is read as written, so the cut tail was discarded rather than taken as a line.
    EXPECT_STREQ(DataTypeTable[188].allowed_ext_list, ";pdf;x;");
}

TEST_F(DataTypeTableTest, ReinitAndResetFreeTheOverride)
{
    std::string ini = Ini(Lf({"[DataTypeTable]", "4024\t-1\ta/b\t;a;\t;a;", "7000\t-1\tc/d\t;c;\t;c;"}, "\r\n"));
    for (int i = 0; i < 3; i++) {
        // Each Init frees the previous override and starts again from the built-in rows, so the
        // count stays 222 every time.
        InitDataTypeTable(ini.c_str());
        ASSERT_EQ(g_ulNumOfDtTable, 222);
        EXPECT_EQ(Row(144), "4024/-1 a/b ;a; ;a;");
    }
    // The leak check at exit shows any override row or text that was not freed.
    EXPECT_EQ(ResetDataTypeTable(), builtin_);
    EXPECT_EQ(DataTypeTable, builtin_);
    EXPECT_EQ(g_ulNumOfDtTable, 221);
    EXPECT_EQ(Dump(), Fixture());
}

}  // namespace
