// Filter compiler front end: command line, deciphering input, settings slots, diagnostics, preload and
// built-in packet rules.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zqx_config.h"
#include "zqx_test_util.h"

using namespace zqxt;

namespace {

// Usage text after the "<program>: " prefix, which the compiler prints on standard error for bad
// command lines and also for -h.
const char *kUsage = "[-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n";

// Builds one SystemSetting element per pair, in the given order, so a test can repeat a name to
// check how a later value of the same setting is handled.
std::string Slots(const std::vector<std::pair<std::string, std::string>> &kv) {
    std::string b;
    for (const auto &p : kv) b += "  <SystemSetting name=\"" + p.first + "\" value=\"" + p.second + "\"/>\n";
    return b;
}

// Supplies both port settings, because leaving out agentPort is reported as an error; 4120 becomes
// the destination port of the first built-in manager rule.
std::string Base() { return Slots({{"agentPort", "4118"}, {"managerPort", "4120"}}); }

// Slot n is the 32-bit word at byte offset 56 + 4n of the table, so slot 7 is read at byte 84.
uint32_t Slot(const std::vector<uint8_t> &f, int n) { return Word(f, 56 + 4 * n); }

// Uses stat, which follows links, so a dangling link counts as missing.
bool Exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

}  // namespace

TEST(ZqcCommandLine, OptionsAndUsage) {
    qtest::TempDir d;
    // -v prints only the version and exits 0, without needing -c.
    RunResult r = RunProg({ZQC_BIN, "-v"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "12.6.0.6431\n");

    // -s creates an empty zqc.stats in the working folder even when -v ends the run early.
    r = RunProg({ZQC_BIN, "-s", "-v"}, d.path());
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(Exists(d / "zqc.stats"));
    EXPECT_EQ(qtest::ReadFile(d / "zqc.stats"), "");

    // A -c or -o with no value, or no -c at all, each end with status 1 and the bare usage line.
    for (std::vector<std::string> args : {std::vector<std::string>{ZQC_BIN, "-c"}, {ZQC_BIN, "-c", "a", "-o"}, {ZQC_BIN}}) {
        r = RunProg(args, d.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(ZQC_BIN) + ": " + kUsage);
    }
    // The value must be a separate argument, so "-cfile" is rejected as an option, not read as -c
    // with "file".
    r = RunProg({ZQC_BIN, "-cfile"}, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(ZQC_BIN) + ": invalid option '-cfile'\n\n" + ZQC_BIN + ": " + kUsage);
    r = RunProg({ZQC_BIN, "--c"}, d.path());
    EXPECT_EQ(r.status, 1);

    // -h exits 0 but still writes the usage line to standard error; the option list and the
    // version go to standard output.
    r = RunProg({ZQC_BIN, "-h"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string(ZQC_BIN) + ": " + kUsage);
    EXPECT_NE(r.out.find("  -r               raw mode, no BIO (compression or encryption)\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nversion: 12.6.0.6431\n"), std::string::npos);

    r = RunProg({ZQC_BIN, "-c", "missing.xml"}, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "can't open missing.xml\n");
}

// The key passed to Encipher is 16 bytes of hex; the first and last bytes after the "Salted__"
// magic, offsets 8 and 23, match the first and last bytes of that value.
TEST(ZqcInput, EncipheredAndBrokenInputs) {
    qtest::TempDir d;
    qtest::WriteFile(d / "rules.xml", Doc(Base()));
    ASSERT_EQ(Encipher(d / "rules.xml", d / "rules.enc", "00112233445566778899aabbccddeeff"), 0);
    std::string enc = qtest::ReadFile(d / "rules.enc");
    EXPECT_EQ(enc.substr(0, 8), "Salted__");
    EXPECT_EQ((uint8_t)enc[8], 0x00);
    EXPECT_EQ((uint8_t)enc[23], 0xff);

    // Without -r the input is read as enciphered, and the default output name is the input name
    // with ".qkf" in place of its extension.
    RunResult r = RunProg({ZQC_BIN, "-c", "rules.enc"}, d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(Exists(d / "rules.qkf"));
    // The enciphered and the plain input give the same table.
    r = RunProg({ZQC_BIN, "-r", "-c", "rules.xml", "-o", "plain.qkf"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(qtest::ReadFile(d / "rules.qkf"), qtest::ReadFile(d / "plain.qkf"));

    struct Case {
        const char *name;
        std::string content;
        bool raw_flag;
        const char *err;
    };
    // short.enc holds 23 bytes, one less than the 8-byte magic plus 16-byte salt, so the salt read
    // fails; plain.enc fails on the magic; cut.enc passes the header and fails later while reading
    // data.
    std::vector<Case> cases = {
        {"short.enc", enc.substr(0, 23), false, "Error reading salt from encrypted input file"},
        {"plain.enc", qtest::ReadFile(d / "rules.xml"), false,
         "Error reading salt from encrypted input file - invalid magic number"},
        {"cut.enc", enc.substr(0, enc.size() - 16), false, nullptr},
    };
    // Every broken input must end with status 1 and leave no output file behind.
    for (const auto &c : cases) {
        qtest::WriteFile(d / c.name, c.content);
        r = RunProg({ZQC_BIN, "-c", c.name, "-o", "bad.qkf"}, d.path());
        EXPECT_EQ(r.status, 1) << c.name;
        if (c.err) {
            EXPECT_EQ(r.err, std::string(c.err) + ZQC_BIN + ": error setting up bio\n") << c.name;
        }
        EXPECT_FALSE(Exists(d / "bad.qkf")) << c.name;
    }
    // r still holds the result of the last case, cut.enc, whose expected error text is null in the
    // table and is checked here instead.
    EXPECT_NE(r.err.find("Error reading input data:"), std::string::npos) << r.err;

    // A file made by `openssl enc` has an 8-byte salt and another key: refused.
    int rc = system(("openssl enc -aes-256-cbc -pbkdf2 -md sha512 -iter 1000 -pass pass:x -in '" + (d / "rules.xml") +
                     "' -out '" + (d / "ossl.enc") + "' 2>/dev/null")
                        .c_str());
    // openssl may be missing from the system; the check only runs when the file was made.
    if (rc == 0) {
        r = RunProg({ZQC_BIN, "-c", "ossl.enc", "-o", "bad.qkf"}, d.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(Exists(d / "bad.qkf"));
    }
}

TEST(ZqcInput, OutputNamesAndPreloadPath) {
    qtest::TempDir d;
    qtest::MakeDirs(d / "sub");
    qtest::MakeDirs(d / "dir.d");
    qtest::WriteFile(d / "sub/rules.xml", Doc(Base()));
    qtest::WriteFile(d / "dir.d/rules", Doc(Base()));
    // The preload file is looked for as preload.qkf in the folder of the input; its absence is
    // only a note on standard output and the run still succeeds.
    RunResult r = RunProg({ZQC_BIN, "-r", "-c", "sub/rules.xml"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Exists(d / "sub/rules.qkf"));
    EXPECT_NE(r.out.find("can't open preload file - ignored sub/preload.qkf\n"), std::string::npos) << r.out;

    // The ".qkf" suffix replaces the extension of the file name only, so a dot in the folder name
    // "dir.d" is not taken as the start of an extension.
    r = RunProg({ZQC_BIN, "-r", "-c", "dir.d/rules"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Exists(d / "dir.d/rules.qkf"));
    EXPECT_FALSE(Exists(d / "dir.qkf"));

    // An input with no folder part gives the preload path "./preload.qkf".
    qtest::WriteFile(d / "rules.xml", Doc(Base()));
    r = RunProg({ZQC_BIN, "-r", "-c", "rules.xml"}, d.path());
    EXPECT_NE(r.out.find("can't open preload file - ignored ./preload.qkf\n"), std::string::npos);
    EXPECT_TRUE(Exists(d / "rules.qkf"));

    // -o names the output even when it comes before -c.
    r = RunProg({ZQC_BIN, "-r", "-o", "other.qkf", "-c", "sub/rules.xml"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Exists(d / "other.qkf"));
}

// Names that do not fit the 1,023-character name buffers are refused, never cut down to the name of some
// other file (which would then be overwritten, read as the preload, or deleted after a failed write).
TEST(ZqcInput, OverlongOutputAndPreloadNamesAreNotCut) {
    qtest::TempDir d;
    std::string deep;
    // Four folders of 250 characters keep each path part under the usual 255-character limit while
    // the whole path nears 1,023 characters.
    for (int i = 0; i < 4; i++) deep += std::string(250, (char)('a' + i)) + "/";  // 1,004 characters
    qtest::MakeDirs(d / deep);
    std::string victim = deep + std::string(19, 'v');  // exactly 1,023 characters
    ASSERT_EQ(victim.size(), 1023u);
    qtest::WriteFile(d / victim, "keep");
    qtest::WriteFile(d / "rules.xml", Doc(Base()));
    // The output name is 1,027 characters; cut to 1,023 it would become the name of the victim
    // file, which must still read "keep".
    RunResult r = RunProg({ZQC_BIN, "-r", "-c", "rules.xml", "-o", victim + ".qkf"}, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("can't open " + victim + ".qkf for writing: File name too long\n"), std::string::npos)
        << r.err.substr(0, 200);
    EXPECT_EQ(qtest::ReadFile(d / victim), "keep");

    // An input name whose output name would be cut: "<1,020 characters>.xml" would give "<...>.qk".
    std::string in = deep + std::string(16, 'r') + ".xml";
    // The input name is 1,024 characters; the derived output "<1,020>.qkf" is also 1,024, one too
    // many, so the run must fail rather than write "<1,020>.qk".
    qtest::WriteFile(d / in, Doc(Base()));
    r = RunProg({ZQC_BIN, "-r", "-c", in}, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(Exists(d / (deep + std::string(16, 'r') + ".qk")));

    // A folder whose "<folder>/preload.qkf" would be cut to "<folder>/preload": that file is not read.
    std::string dir = deep + std::string(11, 'p');  // 1,015 characters
    // dir + "/preload.qkf" is 1,015 + 12 = 1,027 characters; cut to 1,023 it would end in
    // "/preload", the file planted below.
    qtest::MakeDirs(d / dir);
    qtest::WriteFile(d / (dir + "/rules.xml"), Doc(Base()));
    // Compiles a valid table so that the planted "preload" file would be loaded if the cut name
    // were used.
    ASSERT_EQ(RunProg({ZQC_BIN, "-r", "-c", "rules.xml", "-o", "base.qkf"}, d.path()).status, 0);
    WriteBytes(d / (dir + "/preload"), ReadBytes(d / "base.qkf"));
    r = RunProg({ZQC_BIN, "-r", "-c", dir + "/rules.xml", "-o", "out.qkf"}, d.path());
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 200);
    // A loaded preload prints "config size" on standard output, so its absence shows the planted
    // file was not read.
    EXPECT_EQ(r.out.find("config size"), std::string::npos);
    EXPECT_NE(r.out.find("can't open preload file - ignored " + dir + "/preload.qkf\n"), std::string::npos);
}

TEST(ZqcSettings, SlotsFromSettings) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> set;
        std::vector<std::pair<int, uint32_t>> slots;
        const char *err;  // expected in stderr, or null
    };
    std::vector<Case> cases = {
        {{}, {{7, 10800000}, {30, 16182}, {31, 500000}, {95, 0xFFFFFC19u}, {68, 0xFFFFFFFFu}, {29, 4096}}, nullptr},
        {{{"maxConnectionsTcp", "1000"}}, {{31, 800}, {32, 1000}, {38, 10}}, nullptr},
        {{{"maxConnectionsTcp", "3000"}}, {{31, 2400}, {32, 3000}, {38, 30}}, nullptr},
        {{{"maxConnectionsUdp", "5"}}, {{33, 4}, {34, 5}}, "error: invalid throttle setting"},
        {{{"checkPAWS", "2"}, {"checkPAWS", "-1"}}, {{97, 2}}, nullptr},
        {{{"checkPAWS", "true"}, {"checkPAWS", "4"}}, {{97, 3}}, "error: invalid check setting value"},
        {{{"checkPAWS", "FALSE"}}, {{97, 0}}, nullptr},
        {{{"PASSNULLIP", "yes"}}, {{21, 0}}, "error: invalid syntax for bool true/false setting"},
        {{{"tcpSilentRst", "True"}}, {{43, 1}}, nullptr},
        {{{"standbySecret1", "0x100000002"}}, {{56, 2}, {57, 1}}, nullptr},
        {{{"standbyDestIp", "10.1.2.3"}}, {{60, 0x0302010a}}, nullptr},
        {{{"timeoutudp", "5"}}, {{9, 5}}, nullptr},
        {{{"TIMEOUTUDP", "010"}}, {{9, 8}}, nullptr},
        {{{"nodeMax", "7"}}, {{41, 7}}, nullptr},
        {{{"pduStatefulPeriod", "2500"}}, {{49, 2}}, nullptr},
        {{{"foo", "1"}}, {}, "note: unrecognised system setting foo=1"},
        {{{"securityPosture", "1"}}, {{70, 3}, {71, 3}, {97, 3}, {101, 3}, {107, 3}, {108, 3}, {109, 3}, {113, 0}},
         "note: overriding disabled global stateful configuration because of strict mode"},
        {{{"securityPosture", "2"}}, {{71, 0}, {101, 0}, {107, 0}, {108, 0}, {113, 1}}, nullptr},
        {{{"securityPosture", "100"}}, {{71, 2}, {97, 2}, {106, 2}, {114, 2}, {107, 0}}, nullptr},
        {{{"failureHandlingMode", "2"}}, {{110, 2}, {111, 2}, {112, 2}}, nullptr},
        {{{"failureHandlingMode", "2"}, {"checkFailOpenSystemFailure", "false"}}, {{110, 3}, {111, 3}, {112, 3}},
         nullptr},
        {{{"failureHandlingMode", "4"}, {"failureHandlingSystemErrors", "1"}}, {{112, 1}}, nullptr},
        // Without packet filters the firewall is off and the tunnel and IPv6 drops are cleared.
        {{{"firewallEnabled", "true"}, {"BLOCKIPV6", "true"}, {"dropIPv6SiteLocal", "true"}},
         {{90, 0}, {20, 0}, {76, 0}, {77, 0}, {85, 0}, {86, 0}, {87, 0}, {88, 0}, {89, 1}, {91, 0}},
         nullptr},
    };
    qtest::TempDir d;
    int i = 0;
    for (const auto &c : cases) {
        // Each case gets its own input and output names so a failed case cannot leave a table that
        // a later case reads.
        std::string in = "r" + std::to_string(i) + ".xml", out = "r" + std::to_string(i) + ".qkf";
        i++;
        qtest::WriteFile(d / in, Doc(Base() + Slots(c.set)));
        RunResult r = RunProg({ZQC_BIN, "-r", "-c", in, "-o", out}, d.path());
        // Only messages starting with "error:" make the run fail; "note:" messages leave status 0.
        bool is_error = c.err && strstr(c.err, "error:") == c.err;
        EXPECT_EQ(r.status, is_error ? 1 : 0) << in << r.err;
        if (c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << in << r.err;
        }
        if (is_error) {
            // A counted error stops the compilation: check the slots in process instead.
            continue;
        }
        // Reached only for runs with status 0; the table must hold at least the header before its
        // words are read.
        std::vector<uint8_t> f = ReadBytes(d / out);
        ASSERT_GE(f.size(), ZQX_HEADER_SIZE);
        // Every successful table has 1024 in the word at byte 52, just before slot 0.
        EXPECT_EQ(Word(f, 52), 1024u);
        for (const auto &s : c.slots) EXPECT_EQ(Slot(f, s.first), s.second) << in << " slot " << s.first;
    }
}

// Runs the parser in this process, so the slots can be read after an error that would stop the
// compiler before writing a table.
TEST(ZqcSettings, ErrorsKeepDocumentedSlotValuesInProcess) {
    // Slot values after a counted value error (the compilation itself then stops at the error check).
    struct Case {
        std::string set;
        int slot;
        uint32_t value;
    };
    std::vector<Case> cases = {
        {Slots({{"maxConnectionsUdp", "5"}}), 33, 4},
        {Slots({{"maxConnectionsUdp", "5"}}), 34, 5},
        {Slots({{"checkPAWS", "2"}, {"checkPAWS", "4"}}), 97, 2},
        {Slots({{"PASSNULLIP", "yes"}}), 21, 0},
    };
    for (const auto &c : cases) {
        // Zeroed first so every slot not set by the parse reads 0.
        zqx_header hdr;
        memset(&hdr, 0, sizeof hdr);
        std::string xml = Doc(c.set);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // "/nonexistent" as the path keeps any preload lookup from finding a file.
        zqx_parse_begin("/nonexistent", &hdr);
        // The whole document is passed in one call with the final flag set, so the parse ends here
        // and errors are counted in pinfo.
        XML_Parse(pinfo->parser, xml.data(), (int)xml.size(), 1);
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        // Each case holds exactly one counted error: the bad UDP value, the second checkPAWS
        // value, or the "yes" boolean.
        EXPECT_EQ(pinfo->errcount, 1u) << err;
        EXPECT_EQ(hdr.slots[c.slot], c.value) << c.set;
        // Drop the errors and finish so that the records are released.
        pinfo->errcount = 0;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        zqx_parse_finish();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        zqx_free_tables(&hdr);
    }
}

// The limit is checked as errors come in: ten errors finish the parse and report a total, while
// the eleventh ends the run at once.
TEST(ZqcDiagnostics, TenErrorsThenStopAndEleventhStopsAtOnce) {
    qtest::TempDir d;
    std::string ten, eleven;
    for (int i = 0; i < 10; i++) ten += "  <bogus/>\n";
    // eleven.xml holds twelve bad elements, but only eleven are reported, since the eleventh error
    // exits before the twelfth element is read.
    eleven = ten + "  <bogus/>\n  <bogus/>\n";
    qtest::WriteFile(d / "ten.xml", Doc(ten));
    qtest::WriteFile(d / "eleven.xml", Doc(eleven));
    RunResult r = RunProg({ZQC_BIN, "-r", "-c", "ten.xml"}, d.path());
    EXPECT_EQ(r.status, 1);
    std::string want;
    for (int i = 0; i < 10; i++) want += std::to_string(3 + i) + ": error: unrecognised element\n";
    want += "10 errors during parsing\n";
    EXPECT_EQ(r.err, want);
    EXPECT_FALSE(Exists(d / "ten.qkf"));

    r = RunProg({ZQC_BIN, "-r", "-c", "eleven.xml"}, d.path());
    EXPECT_EQ(r.status, 1);
    std::string want11;
    for (int i = 0; i < 11; i++) want11 += std::to_string(3 + i) + ": error: unrecognised element\n";
    want11 += "exit after 11 errs\n";
    EXPECT_EQ(r.err, want11);
    EXPECT_FALSE(Exists(d / "eleven.qkf"));
}

TEST(ZqcDiagnostics, SyntaxErrorsAndLongLines) {
    qtest::TempDir d;
    // The document ends in the middle of an attribute, which the XML parser reports as one syntax
    // error.
    qtest::WriteFile(d / "cut.xml", "<?xml version=\"1.0\"?>\n<fset>\n  <SystemSetting name=\"a\" va");
    RunResult r = RunProg({ZQC_BIN, "-r", "-c", "cut.xml"}, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: XML syntax error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 errors during parsing\n"), std::string::npos);

    // Enciphered too: the cut document is still read through and reported.
    ASSERT_EQ(Encipher(d / "cut.xml", d / "cut.enc"), 0);
    // The enciphered copy must reach the same syntax error instead of failing during deciphering.
    r = RunProg({ZQC_BIN, "-c", "cut.enc"}, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("XML syntax error"), std::string::npos);

    std::string longline = "  <!-- " + std::string(5000, 'x') + " -->\n";
    qtest::WriteFile(d / "long.xml", Doc(Base() + longline + "\n  <bogus/>\n"));
    ASSERT_EQ(Encipher(d / "long.xml", d / "long.enc"), 0);
    r = RunProg({ZQC_BIN, "-c", "long.enc"}, d.path());
    EXPECT_EQ(r.status, 1);
    // fset on line 2, two settings, the long comment on line 5, blank line 6, the element on line 7.
    EXPECT_NE(r.err.find("7: error: unrecognised element\n"), std::string::npos) << r.err;

    // A 5,000-character unknown attribute on a setting gives only a note; logsPerSec 77 is still
    // stored in slot 28.
    std::string longset = "  <SystemSetting name=\"logsPerSec\" value=\"77\" x=\"" + std::string(5000, 'y') + "\"/>\n";
    qtest::WriteFile(d / "long2.xml", Doc(Base() + longset));
    ASSERT_EQ(Encipher(d / "long2.xml", d / "long2.enc"), 0);
    r = RunProg({ZQC_BIN, "-c", "long2.enc", "-o", "long2.qkf"}, d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slot(ReadBytes(d / "long2.qkf"), 28), 77u);
    EXPECT_NE(r.err.find("note: unrecognised attribute"), std::string::npos);
}

TEST(ZqcPreload, VersionAndTrailerChecks) {
    qtest::TempDir d;
    qtest::WriteFile(d / "base.xml", Doc(Base()));
    ASSERT_EQ(RunProg({ZQC_BIN, "-r", "-c", "base.xml", "-o", "base.qkf"}, d.path()).status, 0);
    std::vector<uint8_t> good = ReadBytes(d / "base.qkf");
    qtest::MakeDirs(d / "p");
    qtest::WriteFile(d / "p/rules.xml", Doc(Base()));

    // The word at byte 8 holds the leading version number, which the message shows as 13 in place
    // of 12.
    std::vector<uint8_t> v13 = good;
    PutWord(v13, 8, 13);
    WriteBytes(d / "p/preload.qkf", v13);
    RunResult r = RunProg({ZQC_BIN, "-r", "-c", "p/rules.xml"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("revision missmatch info=13.6.0.6431:rev=5064 expecting=12.6.0.6431:rev=5064\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("config size"), std::string::npos);

    // The last word of a table is its trailing magic; changing it makes the preload be rejected as
    // corrupt.
    std::vector<uint8_t> badtail = good;
    PutWord(badtail, badtail.size() - 4, 0x11223344);
    WriteBytes(d / "p/preload.qkf", badtail);
    r = RunProg({ZQC_BIN, "-r", "-c", "p/rules.xml"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("bad trailing magic 11223344, corrupt blob\n"), std::string::npos) << r.err;

    // A preload of only 100 bytes is reported as corrupted and ignored, without failing the run.
    WriteBytes(d / "p/preload.qkf", std::vector<uint8_t>(good.begin(), good.begin() + 100));
    r = RunProg({ZQC_BIN, "-r", "-c", "p/rules.xml"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("corrupted preload file - ignored\n"), std::string::npos) << r.err;

    // An intact preload is loaded and its size is echoed on standard output.
    WriteBytes(d / "p/preload.qkf", good);
    r = RunProg({ZQC_BIN, "-r", "-c", "p/rules.xml"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("config size " + std::to_string(good.size()) + " mini size "), std::string::npos) << r.out;
}

// With only the two ports set, the compiler adds eleven built-in packet rules in a fixed order and
// one default interface record.
TEST(ZqcBuiltinRules, ManagerArpDnsIcmpInOrder) {
    zqx_header hdr;
    std::string err;
    CompileInProcess(Doc(Base()), "/nonexistent", &hdr, &err);
    EXPECT_NE(err.find("note: no global interface config provided, using default\n"), std::string::npos) << err;
    ASSERT_NE(hdr.list, nullptr);
    const zqx_list *l = hdr.list;
    // Neither port records nor packet rules: the agent rules give way to an open first micro row.
    for (const uint8_t *rows : {hdr.micro_a, hdr.micro_b}) {
        // The first 8,224 bytes of each micro table are all 0xff, and the byte right after them is
        // 0.
        bool ones = true;
        for (int i = 0; i < 8224; i++) ones = ones && rows[i] == 0xff;
        EXPECT_TRUE(ones);
        EXPECT_EQ(rows[8224], 0);
    }
    // Manager pair, ARP pair, DNS pair, the DHCP client pairs (level 2), ICMP.
    ASSERT_EQ(l->a[ZQX_L_PKTRULES].n, 11u);
    // Rules name ports by index into the shared port-range table, not by value.
    const zqx_pktrule *r = (const zqx_pktrule *)l->a[ZQX_L_PKTRULES].p;
    const zqx_portrange *pr = (const zqx_portrange *)l->a[ZQX_L_PORTS].p;
    // Returns -1 for a rule with no port range, else the low end of its first range.
    auto dport = [&](const zqx_pktrule &x) { return x.dst.ports.count ? pr[x.dst.ports.first].low : -1; };
    auto sport = [&](const zqx_pktrule &x) { return x.src.ports.count ? pr[x.src.ports.first].low : -1; };
    // Protocol 6 is TCP and frame type 0x0800 is IPv4; 0x0806 below is ARP, 17 is UDP and 0x86DD
    // is IPv6.
    EXPECT_EQ(dport(r[0]), 4120);
    EXPECT_EQ(r[0].proto, 6);
    EXPECT_EQ(r[0].frametype, 0x0800);
    EXPECT_EQ(r[0].flags, 0x82);
    EXPECT_EQ(sport(r[1]), 4120);
    EXPECT_EQ(dport(r[1]), -1);
    EXPECT_EQ(r[1].tcpflags, 2);
    EXPECT_EQ(r[1].flags, 0xA1);
    EXPECT_EQ(r[2].frametype, 0x0806);
    EXPECT_EQ(r[2].flags, 0x82);
    EXPECT_EQ(r[3].frametype, 0x0806);
    EXPECT_EQ(r[3].flags, 0xA2);
    EXPECT_EQ(r[4].proto, 17);
    EXPECT_EQ(dport(r[4]), 53);
    EXPECT_EQ(r[4].flags, 0x82);
    EXPECT_EQ(sport(r[5]), 53);
    EXPECT_EQ(r[5].flags, 0xA2);
    // DHCP client pairs for IPv4 (ports 68 and 67) and IPv6 (546 and 547), each as an outgoing
    // rule and its reply with the ports swapped.
    struct Dhcp {
        uint16_t frame, sport, dport;
        uint8_t flags;
    } dhcp[4] = {{0x0800, 68, 67, 0x82}, {0x0800, 67, 68, 0xA2}, {0x86DD, 546, 547, 0x82}, {0x86DD, 547, 546, 0xA2}};
    for (int i = 0; i < 4; i++) {
        const zqx_pktrule &x = r[6 + i];
        EXPECT_EQ(x.frametype, dhcp[i].frame) << i;
        EXPECT_EQ(x.proto, 17) << i;
        EXPECT_EQ(sport(x), dhcp[i].sport) << i;
        EXPECT_EQ(dport(x), dhcp[i].dport) << i;
        EXPECT_EQ(x.flags, dhcp[i].flags) << i;
    }
    // ICMP type 3 code 4, the case named by the forceAllowIcmpT3C4 setting.
    EXPECT_EQ(r[10].proto, 1);
    EXPECT_EQ(r[10].icmptype, 3);
    EXPECT_EQ(r[10].icmpcode, 4);
    EXPECT_EQ(r[10].flags, 0xA0);
    // All eleven built-in rules share type, id, action, priority, interface mask and second flag
    // word.
    for (uint32_t i = 0; i < 11; i++) {
        EXPECT_EQ(r[i].type, 1);
        EXPECT_EQ(r[i].id, 0u);
        EXPECT_EQ(r[i].action, 2u);
        EXPECT_EQ(r[i].prio, 4);
        EXPECT_EQ(r[i].ifaces, 0xffffffffu);
        EXPECT_EQ(r[i].flags2, 0x10);
    }
    // One default interface record.
    ASSERT_EQ(l->a[ZQX_L_IFCFG].n, 1u);
    const zqx_ifcfg *ifc = (const zqx_ifcfg *)l->a[ZQX_L_IFCFG].p;
    EXPECT_EQ(ifc->w[0], 11u);
    EXPECT_EQ(ifc->w[1], 0u);
    zqx_free_tables(&hdr);

    // With both force settings at 0 only the manager and ARP pairs remain: 2 + 2 = 4 rules, the
    // last being ARP.
    CompileInProcess(Doc(Base() + Slots({{"forceAllowDhcpDns", "0"}, {"forceAllowIcmpT3C4", "0"}})), "/nonexistent",
                     &hdr);
    // Level 1 count: manager 2 + ARP 2 + DNS 2 + ICMP 1 = 7.
    ASSERT_EQ(hdr.list->a[ZQX_L_PKTRULES].n, 4u);
    r = (const zqx_pktrule *)hdr.list->a[ZQX_L_PKTRULES].p;
    EXPECT_EQ(r[3].frametype, 0x0806);
    zqx_free_tables(&hdr);

    // Level 1 allows DNS but adds no DHCP client rules.
    CompileInProcess(Doc(Base() + Slots({{"forceAllowDhcpDns", "1"}})), "/nonexistent", &hdr);
    EXPECT_EQ(hdr.list->a[ZQX_L_PKTRULES].n, 7u);
    zqx_free_tables(&hdr);

    // securityPosture 1 changes words 1 and 2 of the default interface record from 0 to 1.
    CompileInProcess(Doc(Base() + Slots({{"securityPosture", "1"}})), "/nonexistent", &hdr, &err);
    const zqx_ifcfg *ifp = (const zqx_ifcfg *)hdr.list->a[ZQX_L_IFCFG].p;
    EXPECT_EQ(ifp->w[0], 11u);
    EXPECT_EQ(ifp->w[1], 1u);
    EXPECT_EQ(ifp->w[2], 1u);
    EXPECT_EQ(ifp->w[3], 0u);
    EXPECT_NE(err.find("overriding disabled global stateful configuration because of strict mode"), std::string::npos);
    zqx_free_tables(&hdr);
}

// Port list problems are reported as errors but do not stop the run: the status stays 0 and the
// table is written.
TEST(ZqcBuiltinRules, PortListErrorsStillWriteTheTable) {
    qtest::TempDir d;
    qtest::WriteFile(d / "noagent.xml", Doc(Slots({{"managerPort", "4120"}})));
    RunResult r = RunProg({ZQC_BIN, "-r", "-c", "noagent.xml"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("error: agent port not defined\n"), std::string::npos) << r.err;
    EXPECT_TRUE(Exists(d / "noagent.qkf"));

    qtest::WriteFile(d / "badmgr.xml", Doc(Slots({{"agentPort", "4118"}, {"managerPort", "4120x"}})));
    r = RunProg({ZQC_BIN, "-r", "-c", "badmgr.xml"}, d.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("error: error in zqm port list\n"), std::string::npos) << r.err;
    EXPECT_TRUE(Exists(d / "badmgr.qkf"));

    // "4120x" still yields port 4120 for the manager rule, as the number reader stops at the first
    // character that is not a digit.
    zqx_header hdr;
    CompileInProcess(Doc(Slots({{"agentPort", "4118"}, {"managerPort", "4120x"}})), "/nonexistent", &hdr);
    const zqx_pktrule *rr = (const zqx_pktrule *)hdr.list->a[ZQX_L_PKTRULES].p;
    const zqx_portrange *pr = (const zqx_portrange *)hdr.list->a[ZQX_L_PORTS].p;
    ASSERT_GE(hdr.list->a[ZQX_L_PKTRULES].n, 2u);
    EXPECT_EQ(pr[rr[0].dst.ports.first].low, 4120);
    zqx_free_tables(&hdr);
}

// -g makes the compiler wait on a lock file before compiling and open it without following a link.
TEST(ZqcGuest, LockWaitsAndFollowsNoLink) {
    qtest::TempDir d;
    qtest::WriteFile(d / "rules.xml", Doc(Base()));
    const char *lock = ZQC_LOCK_PATH;
    struct stat st;
    // Removes anything other than a regular file at the lock path so the open below, which refuses
    // links, can succeed.
    if (lstat(lock, &st) == 0 && !S_ISREG(st.st_mode)) unlink(lock);
    int fd = open(lock, O_RDWR | O_CREAT | O_NOFOLLOW, 0660);
    ASSERT_GE(fd, 0);
    // The lock is held by this process, so the child started with -g blocks until it is released.
    ASSERT_EQ(lockf(fd, F_LOCK, 0), 0);

    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int nul = open("/dev/null", O_WRONLY);
        dup2(nul, 1);
        dup2(nul, 2);
        if (chdir(d.path().c_str()) != 0) _exit(126);
        execl(ZQC_BIN, ZQC_BIN, "-g", "-r", "-c", "rules.xml", (char *)nullptr);
        _exit(127);
    }
    // While the lock is held the compiler does not get past the option.
    int status = 0;
    // After 500 ms the child must still be waiting, with no table written.
    bool finished = qtest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                   std::chrono::milliseconds(500));
    EXPECT_FALSE(finished);
    EXPECT_FALSE(Exists(d / "rules.qkf"));
    // Releasing the lock must let the child finish, within 30 seconds, with status 0 and a table.
    ASSERT_EQ(lockf(fd, F_ULOCK, 0), 0);
    close(fd);
    if (!finished) {
        finished = qtest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
    }
    ASSERT_TRUE(finished);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(Exists(d / "rules.qkf"));

    // A link planted at the lock path is not followed; the run goes on without the lock.
    unlink(lock);
    // The link points at a file that does not exist; following it would create that file.
    std::string target = d / "target";
    ASSERT_EQ(symlink(target.c_str(), lock), 0);
    RunResult r = RunProg({ZQC_BIN, "-g", "-r", "-c", "rules.xml", "-o", "g2.qkf"}, d.path());
    unlink(lock);
    EXPECT_EQ(r.status, 0);
    // The run still compiles, but without creating the link's target.
    EXPECT_FALSE(Exists(target));
    EXPECT_TRUE(Exists(d / "g2.qkf"));
}

TEST(ZqcAttributes, Readers) {
    struct Case {
        const char *text;
        uint32_t value;
        const char *rest;
    };
    // intattr_end skips leading spaces, reads "0x" as hex and a leading 0 as octal, and stops at
    // the first character that does not fit: "019" gives 1 with "9" left, and "0x" gives 0 with
    // "x" left.
    const Case cases[] = {{"4118", 4118, ""}, {" 4120", 4120, ""}, {"0x1F", 31, ""}, {"017", 15, ""},
                          {"80x", 80, "x"},   {"", 0, ""},          {"0x", 0, "x"},  {"12,13", 12, ",13"},
                          {"019", 1, "9"}};
    for (const Case &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(intattr_end(c.text, &end), c.value) << c.text;
        EXPECT_STREQ(end, c.rest) << c.text;
    }
    // Only the exact text "0" or a case-free "false" reads as false; "00" counts as true.
    EXPECT_EQ(boolattr("FALSE"), 0);
    EXPECT_EQ(boolattr("0"), 0);
    EXPECT_EQ(boolattr("00"), 1);
    EXPECT_EQ(boolattr("yes"), 1);
    EXPECT_EQ(getFirstItemFromIdList("7,8"), 7);
    EXPECT_EQ(getFirstItemFromIdList(""), -1);
    uint32_t words[2] = {0, 0};
    // Bit 33 is bit 1 of the second word, so that word becomes 2; the return value is the bit's
    // earlier state, 0 and then 1.
    EXPECT_EQ(qk_bitarray_set_bit(words, 33), 0);
    EXPECT_EQ(qk_bitarray_set_bit(words, 33), 1);
    EXPECT_EQ(words[1], 2u);
}
