// The actions a scan settled, taken on real files through the scan scheduling module's plug-in (or
// without one), and the faults of the cleans through a scripted plug-in.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_ioplugin.h"
#include "pirk_test.h"
#include "scan_file_fixture.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_action.h"
#include "scanctrl_hash_values.h"

namespace {

using sftest::Eicar;
using sftest::kCleanMarker;

// Adds nothing to the shared scan-file fixture; the tests here use its Context, File, NewResult,
// Plugin, Quarantined, TempLeft and logs helpers.
class ScanActions : public sftest::ScanFileTest {};

// What the file is before the actions.
enum class Kind { Cleanable, Eicar };
// What the file must be afterwards.
enum class After { Cleaned, Same, Gone, Quarantined };

// One row: a1 and a2 go to action_1st and action_2nd, profile to NewResult, plugin says whether an
// I/O plug-in is made, out1 and out2 are the expected act_1st_error_code and act_2nd_error_code,
// and after is the state the file must be in.
struct ActionCase {
    const char *name;
    uint8_t a1, a2;
    Kind kind;
    int profile;
    bool plugin;
    int out1, out2;
    After after;
};

// Eicar rows get the test string; every other row gets text with kCleanMarker on its own line,
// which a successful clean must remove and nothing else.
std::string Content(Kind k)
{
    if (k == Kind::Eicar)
        return Eicar();
    return std::string("head\n") + kCleanMarker + "\ntail\n";
}

// All rows share one engine context. Each row writes its own file and compares the quarantine
// count with the count taken just before it, so items quarantined by earlier rows do not disturb
// later ones.
TEST_F(ScanActions, TakesTheSettledActionsOnTheFile)
{
    const ActionCase cases[] = {
        {"clean_in_place", 3, 2, Kind::Cleanable, 2, true, 0, 0, After::Cleaned},
        {"clean_through_replace", 3, 2, Kind::Cleanable, 1, true, 0, 0, After::Cleaned},
        {"clean_fails_then_quarantine", 3, 2, Kind::Eicar, 2, true, -81, 0, After::Quarantined},
        {"local_clean_fails_then_quarantine", 3, 2, Kind::Eicar, 1, true, -81, 0, After::Quarantined},
        {"delete", 4, 0, Kind::Eicar, 2, true, 0, 0, After::Gone},
        {"deny", 0, 2, Kind::Cleanable, 2, true, 0, 0, After::Same},
        {"pass", 25, 2, Kind::Cleanable, 2, true, 0, 0, After::Same},
        {"no_action_code", 7, 2, Kind::Cleanable, 2, true, 0, 0, After::Same},
        {"quarantine_without_plugin", 2, 3, Kind::Eicar, 2, false, 0, 0, After::Same},
        // Nothing was cleaned or deleted: the outcome says so and the second action follows.
        {"clean_without_plugin", 3, 0, Kind::Eicar, 2, false, -1, 0, After::Same},
        {"delete_without_plugin", 4, 0, Kind::Eicar, 1, false, -1, 0, After::Same},
    };
    KxC ctx = Context();
    ASSERT_NE(nullptr, ctx);
    for (const ActionCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = Content(c.kind);
        std::string path = File(std::string(c.name) + ".bin", content);
        size_t before = Quarantined().size();
        auto r = NewResult(path, c.profile);
        r->action_1st = c.a1;
        r->action_2nd = c.a2;
        // Every row expects 0 in act_2nd_error_code, so seeding 99 proves the call wrote the
        // field; a value left untouched would fail the check.
        r->act_2nd_error_code = 99;
        {
            // The plug-in lives only inside this block, so it is released before the file is read
            // back and before access() checks whether the file is gone.
            auto io = c.plugin ? Plugin(path) : sftest::PluginPtr();
            EXPECT_EQ(0, sctrl_engine_take_action_local(io.get(), ctx, r.get()));
        }
        EXPECT_EQ(c.out1, r->act_1st_error_code);
        EXPECT_EQ(c.out2, r->act_2nd_error_code);
        EXPECT_TRUE(TempLeft().empty());
        // The expected cleaned text is the original with its one kCleanMarker removed; Eicar
        // content has no marker, so its copy stays as it is, and only Cleanable rows expect
        // Cleaned.
        std::string cleaned = content;
        if (c.kind == Kind::Cleanable)
            cleaned.erase(cleaned.find(kCleanMarker), strlen(kCleanMarker));
        switch (c.after) {
        case After::Cleaned:
            EXPECT_EQ(cleaned, qtest::ReadFile(path));
            EXPECT_EQ(before, Quarantined().size());
            break;
        case After::Same:
            EXPECT_EQ(content, qtest::ReadFile(path));
            EXPECT_EQ(before, Quarantined().size());
            break;
        case After::Gone:
            EXPECT_NE(0, access(path.c_str(), F_OK));
            EXPECT_EQ(before, Quarantined().size());
            break;
        case After::Quarantined:
            EXPECT_NE(0, access(path.c_str(), F_OK));
            EXPECT_EQ(before + 1, Quarantined().size());
            break;
        }
    }
    // Logged by the rows without a plug-in; the text, spelling included, must match the log line.
    EXPECT_TRUE(logs.Contains("sctrl_engine_take_action_local() iolpugin == NULL"));
}

// A Suspicious_X entry with first action 25 and submission enabled is backed up to quarantine by
// size: 3 GiB gives no new item and 1 GiB gives one. In both cases the first action reports 0 and
// the file itself stays unchanged.
TEST_F(ScanActions, SuspiciousFileBackupOnlyUpTo2GiB)
{
    KxC ctx = Context();
    ASSERT_NE(nullptr, ctx);
    const struct {
        uint64_t size;
        size_t items;
    } cases[] = {{3221225472ull, 0}, {1073741824ull, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::string content = Content(Kind::Cleanable);
        std::string path = File("suspicious.bin", content);
        size_t before = Quarantined().size();
        auto r = NewResult(path);
        ASSERT_EQ(0, sctrl_scan_add_virus_info(r.get(), nullptr, "Suspicious_X", 2, 11));
        r->action_1st = 25;
        r->soSubmissionEnabled = 1;
        r->pirk_detection_level = 2;
        auto io = Plugin(path);
        // The scan hashed the file before (the size below is above any hash limit).
        ASSERT_EQ(0, SctrlCalculateFileSHA1Hash(io.get(), r.get()));
        // file_size is set only after hashing, so the hash comes from the small real file while
        // the backup decision sees the size under test.
        r->file_size = c.size;
        EXPECT_EQ(0, sctrl_engine_take_action_local(io.get(), ctx, r.get()));
        EXPECT_EQ(0, r->act_1st_error_code);
        EXPECT_EQ(before + c.items, Quarantined().size());
        EXPECT_EQ(content, qtest::ReadFile(path));
        // quarantine_type is checked only for the row that made a backup item.
        if (c.items) {
            EXPECT_EQ(1, r->quarantine_type);
        }
    }
    EXPECT_TRUE(logs.Contains("Backup suspicious file done - ret=0"));
}

// Faults of the plug-in and the engine, through a plug-in with scripted results.
struct FaultCase {
    const char *name;
    uint8_t a1, a2;
    const char *script;   // engine control line, or NULL
    int32_t replace_rc;   // what cf_Replace answers
    int64_t seek_lands;   // where a seek lands, or -1
    // out1 and out2 are the expected first and second error codes; every row expects the second
    // action to end with 0.
    int out1, out2;
};

// All rows use profile 1 and Cleanable content. Whatever fails, the file must come back with its
// original bytes and no temporary file left behind.
TEST_F(ScanActions, FaultsOfCleansAndDeletes)
{
    const FaultCase cases[] = {
        // 256 has a low byte of 0: it must not read as success, so the second action (deny) follows.
        {"replace_256", 4, 0, nullptr, 256, -1, -1, 0},
        {"seek_elsewhere", 3, 0, nullptr, 0, 7, -1, 0},
        {"engine_clean_fails", 3, 0, "fail KxCleanVirus -1", 0, -1, -81, 0},
        {"engine_clean_other_code", 3, 0, "fail KxCleanVirus -6", 0, -1, -6, 0},
        {"replace_of_cleaned_copy_fails", 3, 0, nullptr, -97, -1, -97, 0},
    };
    KxC ctx = Context();
    ASSERT_NE(nullptr, ctx);
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = Content(Kind::Cleanable);
        std::string path = File(std::string(c.name) + ".bin", content);
        // The control line makes the test engine's KxCleanVirus fail with the given code; it is
        // undone with "reset" at the end of the row.
        if (c.script) {
            ASSERT_EQ(0, pirk_test_control(c.script));
        }
        qtest::FileIoPlugin io(path);
        ASSERT_TRUE(io.ok());
        io.ReplaceResult(c.replace_rc);
        if (c.seek_lands >= 0)
            io.SeekLandsOn((uint32_t)c.seek_lands);
        auto r = NewResult(path, 1);
        r->action_1st = c.a1;
        r->action_2nd = c.a2;
        EXPECT_EQ(0, sctrl_engine_take_action_local(io.plugin(), ctx, r.get()));
        EXPECT_EQ(c.out1, r->act_1st_error_code);
        EXPECT_EQ(c.out2, r->act_2nd_error_code);
        EXPECT_TRUE(TempLeft().empty());
        EXPECT_EQ(content, qtest::ReadFile(path));
        // Without the reset, a scripted KxCleanVirus failure would carry over into the rows that
        // follow.
        pirk_test_control("reset");
    }
    // The seek text comes from seek_elsewhere; the replace text comes from the rows whose replace
    // answer is not success.
    EXPECT_TRUE(logs.Contains("ioplugin->cf_Seek() = 7 failed: 0"));
    EXPECT_TRUE(logs.Contains("[SCAN] ioplugin->replace() failed."));
}

// The handler's value maps through its low byte read as signed: 0x105 gives 5, 127 stays 127, -81
// stays -81, and 255 and 0x1ff (low byte -1) give -1. A nonzero value whose low byte is 0, such as
// 256, 512 or -256, gives -1 instead of the success that 0 would mean.
TEST(ScanActionOutcome, LowByteSignExtendedWithoutFalseSuccess)
{
    const struct {
        int handler;
        int outcome;
    } cases[] = {{0, 0}, {-81, -81}, {-1, -1}, {255, -1}, {127, 127}, {256, -1}, {512, -1}, {0x1ff, -1}, {-256, -1},
                 {0x105, 5}};
    for (const auto &c : cases)
        EXPECT_EQ(c.outcome, sctrl_action_outcome(c.handler)) << c.handler;
}

}  // namespace
