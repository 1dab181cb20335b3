// Payload filters and their rules, events and variables, control flow of the rule language, connection
// type init code, the payload type language and the port analysis.
#include <string.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zqx_test_util.h"

using namespace zqxt;

namespace {



// A finished in-process compilation with its statistics lines.
struct Compiled {
    // Sends the compiler's statistics stream to an anonymous temporary file for the length of one
    // compilation, then reads it back into stats. BasePorts() is always put ahead of the body, so
    // callers pass only their own elements.
    explicit Compiled(const std::string &body) {
        FILE *st = tmpfile();
        zqc_statsfp = st;
        CompileInProcess(Doc(BasePorts() + body), "/nonexistent", &hdr, &err);
        // The global is cleared before the file is closed, so a later compilation in the same
        // process never writes to a closed stream.
        zqc_statsfp = nullptr;
        stats = ReadStream(st);
        fclose(st);
    }
    // hdr holds the tables built by the compilation, and they are freed together with the test
    // object.
    ~Compiled() { zqx_free_tables(&hdr); }
    // Tests treat a null main as a failed compilation and print err, which holds the compiler's
    // messages.
    const zqx_main *m() const { return hdr.main; }
    zqx_header hdr;
    std::string err, stats;
};

// A TCP connection type 1 on port 80. Most tests put it ahead of their filters so that ctype="1"
// refers to a defined type.
const char *kWeb = "<conType ctype=\"1\" tcp=\"1\" port=\"80\"/>\n";

// One lexer operation as stored in lexops: a kind word followed by an argument word.
struct Op {
    uint32_t kind, arg;
};

// Lexer operations of the only type of a connection type (no preload: type number 1).
std::vector<Op> TypeOps(const std::string &stmts, std::string *err = nullptr) {
    // Wraps the statements in one type, t:a, inside connection type 1. The result starts with that
    // type's name header (kind 55) and then lists the statements' operations.
    Parsed p(Doc(std::string("<conType ctype=\"1\" tcp=\"1\" port=\"80\"><type name=\"t:a\">") + stmts +
                 "</type></conType>\n"));
    if (err) *err = p.err();
    std::vector<Op> out;
    // lexops is a byte vector with 8 bytes per operation, so size()/8 operations, each read as
    // w[2i] (kind) and w[2i+1] (argument).
    const uint32_t *w = (const uint32_t *)p.pi()->lexops.data();
    for (size_t i = 0; i < p.pi()->lexops.size() / 8; i++) out.push_back({w[2 * i], w[2 * i + 1]});
    // Placeholders resolve at the finishing, as the table gets them.
    for (auto &o : out)
        if (o.kind == 35) o = {36, (uint32_t)p.pi()->lexlabels.at((int32_t)o.arg)};
    // Kind-35 entries have already been rewritten to kind 36 with the label's target from
    // lexlabels, so the expected lists in the tests name final jump targets.
    return out;
}

}  // namespace

// Each case differs only in its distance attribute. For the 3-byte pattern "abc", dist 5,10 is
// stored as 8,13 and offset 5,10 as 7,12. within 9 is stored as 0,12. Only offset sets flag bit
// 0x01, and with no state attribute the state is 255.
TEST(ZqxRules, PatternRuleRecords) {
    struct Case {
        const char *attrs;
        uint16_t dmin, dmax;
        uint8_t state, flags;
    };
    // Expected values per case: attributes, distmin, distmax, state, flags.
    for (const Case &c : {Case{"dist=\"5,10\" state=\"2\"", 8, 13, 2, 0x68},
                          Case{"offset=\"5,10\" state=\"2\"", 7, 12, 2, 0x69},
                          Case{"within=\"9\"", 0, 12, 255, 0x68}}) {
        Compiled k(std::string(kWeb) + "<filter ctype=\"1\" name=\"f\"><rule pat=\"abc\" " + c.attrs +
                   " cmask=\"3\" ctest=\"1\">setstate 3</rule></filter>\n");
        ASSERT_NE(k.m(), nullptr) << k.err;
        // The filter's single pattern rule is read from index 1 of the descriptor's rule array,
        // not from index 0.
        const zqx_acdesc *d = &k.m()->ac[0];
        ASSERT_EQ(d->nr, 1u) << c.attrs;
        const zqx_patrule &r = ((const zqx_patrule *)d->rules)[1];
        EXPECT_EQ(r.filter, 0);
        EXPECT_EQ(r.ctype, 1);
        EXPECT_EQ(r.len, 3);
        EXPECT_EQ(r.distmin, c.dmin) << c.attrs;
        EXPECT_EQ(r.distmax, c.dmax) << c.attrs;
        EXPECT_EQ(r.state, c.state) << c.attrs;
        // cmask="3" is stored as 0x13.
        EXPECT_EQ(r.cmask, 0x13);
        EXPECT_EQ(r.flags, c.flags) << c.attrs;
        // The port record of connection type 1 carries 0x24 once a payload rule exists.
        EXPECT_EQ(k.m()->ports[0].flags, 0x24);
        // Statistics line fields, tab-separated: 0, the pattern text, the state 3 and the filter
        // name.
        EXPECT_TRUE(Has(k.stats, "0\tabc\t3\tf\n")) << k.stats;
        // With one declared filter, the definition count is 2.
        EXPECT_EQ(k.m()->nfltdefs, 2u);
    }
}

// Each body must put exactly one record into one of the 16 tag blocks, and it must set the
// expected bits 0x60 of the port flags. For example, bwd on an outbound type goes to tag 1 with
// 0x40, bwd on an inbound type goes to tag 7, and init goes to tag 0 and sets both bits.
TEST(ZqxRules, TagsAndPortMarks) {
    struct Case {
        std::string body;
        int tag;
        uint8_t mark;
    };
    std::vector<Case> cases = {
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"/><filter ctype=\"1\"><bwd pat=\"x\">setstate 1</bwd></filter>", 1, 0x40},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" inbound=\"1\"/><filter ctype=\"1\"><bwd pat=\"x\">setstate 1</bwd>"
         "</filter>",
         7, 0x40},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" inbound=\"1\"/><filter ctype=\"1\"><rule pat=\"x\">setstate 1</rule>"
         "</filter>",
         6, 0x20},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"/><filter ctype=\"1\"><uri pat=\"x\">setstate 1</uri></filter>", 2, 0},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"/><filter ctype=\"1\">#pragma use_tag(\"uriquery\")\n<rule "
         "pat=\"x\">setstate 1</rule></filter>",
         3, 0},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" inbound=\"1\"/><filter ctype=\"1\">#pragma tag(1)\n<rule "
         "pat=\"x\">setstate 1</rule></filter>",
         1, 0x40},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"/><filter ctype=\"1\"><rule pat=\"x\" reverse=\"1\">setstate "
         "1</rule></filter>",
         1, 0x40},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"/><filter ctype=\"1\"><init>setstate 1</init></filter>", 0, 0x60},
    };
    // Every body parses without any message before its tags and marks are checked.
    for (const auto &c : cases) {
        Parsed p(Doc(c.body + "\n"));
        EXPECT_EQ(p.err(), "") << c.body;
        // All 16 blocks are checked, so a record that lands in the wrong tag, or in a second tag,
        // fails the case.
        for (int t = 0; t < 16; t++) EXPECT_EQ(p.pi()->tags[t].count, t == c.tag ? 1u : 0u) << c.body << " tag " << t;
        // Only bits 0x40 and 0x20 are compared. The uri and use_tag cases expect neither bit.
        EXPECT_EQ(p.pi()->ports[0].flags & 0x60, c.mark) << c.body;
        EXPECT_EQ(p.pi()->nfltdefs, 2u);
    }
}

// Every case is placed in a filter named f, inside a connection type that defines event e1. The
// expected text is matched as a substring of all the messages.
TEST(ZqxRules, Errors) {
    struct Case {
        std::string rules;
        const char *err;
    };
    // The overflow cases use decimal, hex, register and negated jump forms, and targets up to
    // 2^63-1. Each one must report the same error as a small target that is out of range.
    std::vector<Case> cases = {
        {"<rule pat=\"a\">startcount</rule><rule pat=\"b\">setstate 1</rule>", "error: filter=\"f\" rule=0: missing counter"},
        {"<counter pat=\"b\">setstate 1</counter>", "counter without rule"},
        {"<rule pat=\"a\">startcount</rule>", "missing counter"},
        {"<rule event=\"e1\" pat=\"a\">setstate 1</rule>", "pattern cannot be specified for event rule"},
        {"<rule event=\"nope\">setstate 1</rule>", "event name 'nope' not defined"},
        {"<rule pat=\"a\" gap=\"\\d\">setstate 1</rule>", "must specify (max)distance constraint with gap"},
        {"<rule pat=\"a\" gap=\"\\q\" dist=\"1,4\">setstate 1</rule>", "invalid gap class"},
        {"<rule pat=\"a\" color=\"1\">setstate 1</rule>", "unrecognised attribute\n"},
        {"<rule pat=\"a\">eq r1 1\njump 5</rule>", "jump outside instruction block"},
        // Targets past what an instruction index holds, in every operand form, must not wrap into range.
        {"<rule pat=\"a\">eq r1 1\njump 2147483647</rule>", "jump outside instruction block"},
        {"<rule pat=\"a\">eq r1 1\njump 0x7fffffff</rule>", "jump outside instruction block"},
        {"<rule pat=\"a\">eq r1 1\njump r2 2147483647</rule>", "jump outside instruction block"},
        {"<rule pat=\"a\">eq r1 1\n!jump 2147483647</rule>", "jump outside instruction block"},
        {"<rule pat=\"a\">eq r1 1\njump 4294967297\neq r1 1</rule>", "jump outside instruction block"},
        {"<rule pat=\"a\">eq r1 1\njump 9223372036854775807</rule>", "jump outside instruction block"},
        {"<rule event=\"e1\">eq r1 1\njump 2147483647</rule>", "jump outside instruction block"},
        {"<rule pat=\"a\"></rule>", "note: filter=\"f\" rule=0: rule does not have code block"},
        {"<rule pat=\"a\">signal e1</rule><rule event=\"e1\">signal e1</rule>",
         "cannot signal another event from inside an event rule"},
        {"<rule event=\"e1\">startcount</rule>", "cannot use startcount in sub"},
        {"<blah/>", "unexpected element"},
    };
    // Each case gets a fresh parse, so messages from earlier cases cannot satisfy a later one.
    for (const auto &c : cases) {
        Parsed p(Doc("<conType ctype=\"1\" tcp=\"1\" port=\"80\"><event name=\"e1\"/></conType>\n"
                     "<filter ctype=\"1\" name=\"f\">" +
                     c.rules + "</filter>\n"));
        EXPECT_TRUE(Has(p.err(), c.err)) << c.rules << "\n" << p.err();
    }
    // A rule without any attribute opens nothing: its text is not code.
    Parsed p(Doc(std::string(kWeb) + "<filter ctype=\"1\"><rule>eq r1 1</rule></filter>\n"));
    // The text of an attribute-less rule is reported as stray text between elements, not compiled.
    EXPECT_TRUE(Has(p.err(), "note: spurious non comment text between elements")) << p.err();
    // The count stays at 1 here, where a filter holding a compiled rule counts 2.
    EXPECT_EQ(p.pi()->nfltdefs, 1u);
}

// The built compiler: a jump whose target overflows an instruction index fails the compilation and
// leaves no table, where a jump that lands on the rule's last instruction compiles.
TEST(ZqxRules, JumpTargetsPastTheIndexRangeFailTheCompilation) {
    // The compiler binary is run in its own temporary directory. Each input x.xml is expected to
    // produce x.qkf beside it.
    qtest::TempDir d;
    // The jump sits between two instructions. "jump 1" reaches the last one, while 2147483647 is
    // past any index.
    auto rules = [](const std::string &jump) {
        return Doc(BasePorts() + kWeb + "<filter ctype=\"1\" name=\"f\"><rule pat=\"a\">eq r1 1\n" + jump +
                   "\neq r1 2</rule></filter>\n");
    };
    qtest::WriteFile(d / "good.xml", rules("jump 1"));
    // -r and -c are passed to the compiler binary; the test checks only the exit status, stderr
    // and the output file.
    RunResult r = RunProg({ZQC_BIN, "-r", "-c", "good.xml"}, d.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // A successful run writes more than the bare header.
    ASSERT_TRUE(qtest::ReadFile(d / "good.qkf").size() > ZQX_HEADER_SIZE);

    qtest::WriteFile(d / "wrap.xml", rules("jump 2147483647"));
    r = RunProg({ZQC_BIN, "-r", "-c", "wrap.xml"}, d.path());
    // Exit status 1 marks the failed compilation.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "jump outside instruction block")) << r.err;
    // After the failure, the output file reads back as empty.
    EXPECT_TRUE(qtest::ReadFile(d / "wrap.qkf").empty());
}

// Four records are placed in tag 0: the startcount rule, its counter, the init and the pg rule.
// The rule that starts counting gets counter 1 and flag 0x02, and the pg rule gets flag 0x10.
TEST(ZqxRules, CountersThroughDocuments) {
    Parsed p(Doc(std::string(kWeb) + "<filter ctype=\"1\"><rule pat=\"abc\\d\">startcount</rule>"
                                     "<counter pat=\"next\">setstate 1</counter><init pat=\"boot\">setstate 2</init>"
                                     "<rule pat=\"x\">pg\npg</rule></filter>\n"));
    EXPECT_EQ(p.err(), "");
    zqx_tagblk &t = p.pi()->tags[0];
    ASSERT_EQ(t.count, 4u);
    EXPECT_EQ(t.recs[0].counter, 1);
    EXPECT_EQ(t.recs[0].flags & 0x02, 0x02);
    EXPECT_EQ(t.owner[2], 1u);
    EXPECT_EQ(t.ncounters, 2u);
    EXPECT_EQ(t.ninit, 1u);
    EXPECT_EQ(t.nappend, 2u);
    EXPECT_EQ(t.recs[3].flags & 0x10, 0x10);
    // The filter's definition follows the first ZQX_FLTDEF_SIZE bytes. Its pg count is 2 because
    // of the two pg instructions.
    const zqx_fltdef *f = (const zqx_fltdef *)(p.pi()->fltdefs + ZQX_FLTDEF_SIZE);
    EXPECT_EQ(f->pg, 2);
    // pg's A is the filter's pattern-group counter after the raise.
    const auto &in = p.pi()->insns;
    // The two pg instructions are fourth and third from the end of the code, and their operands
    // climb 1 and then 2.
    EXPECT_EQ(in[in.size() - 4].a, 1);
    EXPECT_EQ(in[in.size() - 3].a, 2);
}

// Filters are declared as ctype 2, 1, 1 (empty), 2. The definitions from index 1 on must come out
// sorted by ctype, each numbered from 0 within its ctype: (1,0), (2,0), (2,1).
TEST(ZqxFiltersEvents, DefinitionsSortedAndCounted) {
    Compiled k("<conType ctype=\"1\" tcp=\"1\" port=\"80\"/><conType ctype=\"2\" udp=\"1\" port=\"53\"/>\n"
               "<filter ctype=\"2\"><rule pat=\"a\">setstate 1</rule></filter>\n"
               "<filter ctype=\"1\"><rule pat=\"b\">setstate 1</rule></filter>\n"
               "<filter ctype=\"1\"/>\n"
               "<filter ctype=\"2\"><rule pat=\"c\">setstate 1</rule></filter>\n");
    ASSERT_NE(k.m(), nullptr) << k.err;
    ASSERT_EQ(k.m()->nfltdefs, 4u);
    const zqx_fltdef *f = (const zqx_fltdef *)k.m()->fltdefs;
    uint16_t want[3][2] = {{1, 0}, {2, 0}, {2, 1}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(f[i + 1].ctype, want[i][0]) << i;
        EXPECT_EQ(f[i + 1].num, want[i][1]) << i;
    }
    // Per-ctype index: ctype 1 starts at definition 1 with one filter, ctype 2 starts at 2 with
    // two, and ctype 0 has none.
    ASSERT_EQ(k.m()->nctypes, 3u);
    EXPECT_EQ(k.m()->ct_first[1], 1u);
    EXPECT_EQ(k.m()->ct_first[2], 2u);
    EXPECT_EQ(k.m()->ct_count[0], 0u);
    EXPECT_EQ(k.m()->ct_count[1], 1u);
    EXPECT_EQ(k.m()->ct_count[2], 2u);
    // The written table passes the reader's checks.
    qtest::TempDir d;
    FILE *fp = fopen((d / "t.qkf").c_str(), "wb");
    // Whatever the writer prints to stdout is captured and thrown away, so it stays out of the
    // test output.
    testing::internal::CaptureStdout();
    ASSERT_EQ(zqx_write_filters(&k.hdr, fp), 0);
    testing::internal::GetCapturedStdout();
    fclose(fp);
    std::vector<uint8_t> b = ReadBytes(d / "t.qkf");
    // The bytes are copied to an aligned buffer before zqx_read_filters checks them, and the
    // buffer is freed afterwards.
    uint8_t *img = AlignedCopy(b);
    EXPECT_EQ(zqx_read_filters(b.size(), img), 0);
    free(img);
}

// Three events are defined. e3 has two rules and e1 has one, and e2 is only signalled. The rule's
// code uses a sub, a global, a filter variable and a connection variable.
TEST(ZqxFiltersEvents, EventsSubsAndVariables) {
    Compiled k("<conType ctype=\"1\" tcp=\"1\" port=\"80\"><event name=\"e1\"/><event name=\"e2\"/><event "
               "name=\"e3\"/>\n<var name=\"g:x\" scope=\"global\"/><var name=\"c:y\" scope=\"connection\"/>\n"
               "<sub name=\"s1\">eq r1 1</sub></conType>\n"
               "<filter ctype=\"1\" id=\"9\"><var name=\"cnt\" scope=\"filter\"/>"
               "<rule event=\"e3\">setstate 1</rule><rule event=\"e3\">setstate 2</rule>"
               "<rule event=\"e1\">setstate 3</rule>"
               "<rule pat=\"a\">signal e2\ncall s1\ngloadvar r1 g:x\nloadvar r2 cnt\nloadvar r3 c:y</rule></filter>\n");
    ASSERT_NE(k.m(), nullptr) << k.err;
    const zqx_main *m = k.m();
    // ev_first is 0, 0, 1 for the three events, and the four event-rule records carry pool values
    // 1, 3, 3, 4.
    ASSERT_EQ(m->nevents, 3u);
    EXPECT_EQ(m->ev_first[0], 0u);
    EXPECT_EQ(m->ev_first[1], 0u);
    EXPECT_EQ(m->ev_first[2], 1u);
    ASSERT_EQ(m->nevrules, 4u);
    const zqx_patrule *er = (const zqx_patrule *)m->evrules;
    uint32_t nums[4] = {1, 3, 3, 4};
    for (int i = 0; i < 4; i++) EXPECT_EQ(er[i].pool, nums[i]) << i;
    // An event that is signalled but has no rule draws a note, not an error, because the
    // compilation still succeeds.
    EXPECT_TRUE(Has(k.err, "note: event \"e2\" defined but never used\n")) << k.err;
    EXPECT_EQ(m->nglobals, 1u);
    EXPECT_EQ(m->ct_vars[1], 2u);
    // The rule's code: signal, call, gloadvar, loadvar (filter), loadvar (connection).
    uint32_t k0 = 0;
    // k0 ends at the last signal instruction (op 0x70). The next four instructions must follow it
    // in the order of the rule text.
    for (uint32_t i = 0; i < m->ninsns; i++)
        if (m->insns[i].op == 0x70) k0 = i;
    ASSERT_GT(k0, 0u);
    EXPECT_EQ(m->insns[k0].a, 2);
    EXPECT_EQ(m->insns[k0 + 1].op, 0x3f);
    // The call's operand is the index of the sub's first instruction, which is eq (op 0x02).
    EXPECT_EQ(m->insns[m->insns[k0 + 1].a].op, 0x02);  // the sub's first instruction
    EXPECT_EQ(m->insns[k0 + 2].a, 0);
    // Filter variable: (1<<16)|1. Connection variable: (1<<16)|0. gloadvar carries the plain
    // global index 0.
    EXPECT_EQ(m->insns[k0 + 3].a, (1 << 16) | 1);
    EXPECT_EQ(m->insns[k0 + 4].a, (1 << 16) | 0);

    struct Case {
        std::string body;
        const char *err;
    };
    // Rules checked: filter and local variables must not use the prefix:name form, and conType
    // variables must use it. Global variables belong in conType, and contexts allow only global
    // scope. Names must be unique across scopes, and events and subs must not repeat.
    std::vector<Case> cases = {
        {"<filter><var name=\"a:b\" scope=\"filter\"/></filter>", "filter scoped variable 'a:b' does not have prefix:name form"},
        {"<filter><var name=\"a\" scope=\"global\"/></filter>", "global variable 'a' must be defined in conType"},
        {"<filter><var name=\"a\"/></filter>", "scope=filter|local must be specified for variable 'a'"},
        {"<filter><var name=\"a\" scope=\"local\"/><var name=\"a\" scope=\"local\"/></filter>",
         "variable 'a' is not globally unique"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"><var name=\"x\" scope=\"global\"/></conType>",
         "variable name x is not of form prefix:name"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"><var name=\"p:x\"/></conType>",
         "scope=connection|global must be specified for variable p:x"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"><var name=\"p:x\" scope=\"global\"/><var name=\"p:x\" "
         "scope=\"local\"/></conType>",
         "variable p:x is not globally unique"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"><event name=\"e\"/><event name=\"e\"/></conType>",
         "duplicate event definition e"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"><sub name=\"s\"/><sub name=\"s\"/></conType>", "duplicate sub definition"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"><sub/></conType>", "missing <name> for sub"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"><type name=\"ab\"/></conType>", "type name ab is not of form prefix:name"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"><blah/></conType>", "unrecognised element"},
        {"<context id=\"1\" name=\"c\"><var name=\"v\" scope=\"global\"/></context>",
         "variable name v only global scope allowed in sub/context"},
        {"<context id=\"1\" name=\"c\"><var name=\"g:v\"/></context>", "scope=global must be specified for variable g:v"},
        {"<context id=\"1\" name=\"c\"><rule/></context>", "unrecognised element rule"},
    };
    for (const auto &c : cases) {
        Parsed p(Doc(c.body + "\n"));
        EXPECT_TRUE(Has(p.err(), c.err)) << c.body << "\n" << p.err();
    }
}

// Offsets count from k, the rule's first instruction. In the first case the conditional jump
// (0x41) at +3 goes to +7, the else branch, and the jump (0x40) at +6 skips that branch and lands
// on +9.
TEST(ZqxControlFlow, IfThenElse) {
    struct Case {
        const char *code;
        std::vector<std::pair<uint32_t, uint16_t>> ops;  // (offset from k, opcode)
        std::vector<std::pair<uint32_t, int32_t>> a;     // (offset from k, jump target offset from k)
    };
    std::vector<Case> cases = {
        {"eq r1 1<if>eq r2 2<then/>setstate 3<else/>setstate 4</if>",
         {{2, 0}, {3, 0x41}, {6, 0x40}, {8, 0}, {9, 1}, {10, 1}},
         {{3, 7}, {6, 9}}},
        {"eq r1 1<if>eq r2 2<then/>setstate 3</if>", {{3, 0x41}, {5, 0}, {6, 1}, {7, 1}}, {{3, 6}}},
        {"<if>eq r1 1<then/>eq r1 2<elseif/>eq r2 1<then/>eq r2 2<else/>eq r3 3</if>",
         {{2, 0x41}, {5, 0x40}, {8, 0x41}, {11, 0x40}, {13, 0}, {14, 1}},
         {{2, 6}, {5, 14}, {8, 12}, {11, 14}}},
        {"<for map=\"t1\" i=\"t2\" v=\"t3\">log \"a\"</for>",
         {{0, 0x77}, {1, 0x41}, {3, 0x78}, {4, 0x40}, {5, 0x79}, {6, 1}},
         {{1, 5}, {4, 1}}},
        {"<for map=\"t1\" i=\"t2\" v=\"t3\"><if>eq r1 1<then/><break/></if><continue/></for>",
         {{4, 0x41}, {5, 0x40}, {7, 0x40}, {8, 0x78}, {9, 0x40}, {10, 0x79}},
         {{1, 10}, {4, 7}, {5, 10}, {7, 8}, {9, 1}}},
    };
    for (const auto &c : cases) {
        Compiled k(std::string(kWeb) + "<filter ctype=\"1\"><rule pat=\"a\">" + c.code + "</rule></filter>\n");
        ASSERT_NE(k.m(), nullptr) << c.code << k.err;
        const zqx_main *m = k.m();
        // k: the rule's first instruction, after the set-up's BREAK.
        uint32_t k0 = 1;
        for (const auto &o : c.ops) EXPECT_EQ(m->insns[k0 + o.first].op, o.second) << c.code << " +" << o.first;
        for (const auto &o : c.a)
            EXPECT_EQ(m->insns[k0 + o.first].a, (int32_t)k0 + o.second) << c.code << " +" << o.first;
    }
    // TABLE_FIRST and TABLE_NEXT carry the registers.
    Compiled f(std::string(kWeb) + "<filter ctype=\"1\"><rule pat=\"a\"><for map=\"t1\" i=\"t2\" v=\"t3\">log "
                                   "\"a\"</for></rule></filter>\n");
    ASSERT_NE(f.m(), nullptr);
    // Indices 1 and 4 are k+0 and k+3 of the for loop. Their register fields come from the t2 and
    // t3 attributes, a=2 and b=3, with flags 0x21.
    for (uint32_t i : {1u, 4u}) {
        EXPECT_EQ(f.m()->insns[i].flags, 0x21);
        EXPECT_EQ(f.m()->insns[i].a, 2);
        EXPECT_EQ(f.m()->insns[i].b, 3);
    }

    struct Err {
        const char *code, *err;
    };
    // Each misuse of if, then, else, break, continue or for is reported. A for whose i attribute
    // names r2 instead of a t register fails the syntax check.
    for (const Err &e : std::vector<Err>{{"<if><then/><then/></if>", "misplaced <then/> clause"},
                                         {"<if>eq r1 1</if>", "missing <then> clause"},
                                         {"<then/>", "<then/> not directly inside <if>"},
                                         {"<if><else/></if>", "else without preceding <then> clause"},
                                         {"<if><then/><else/><else/></if>", "extraneous else clause"},
                                         {"<else/>", "else/elsif not directly inside <if>"},
                                         {"<break/>", "<break/continue> not inside <for>"},
                                         {"<for map=\"t1\" i=\"r2\" v=\"t3\"></for>",
                                          "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">"}}) {
        Parsed p(Doc(std::string(kWeb) + "<filter ctype=\"1\"><rule pat=\"a\">" + e.code + "</rule></filter>\n"));
        EXPECT_TRUE(Has(p.err(), e.err)) << e.code << "\n" << p.err();
    }
    // The same elements in a context.
    Compiled c("<context id=\"1\" name=\"c\"><if>eq r1 1<then/>eq r2 2</if></context>\n");
    ASSERT_NE(c.m(), nullptr) << c.err;
    const zqx_context *cx = (const zqx_context *)c.m()->contexts;
    EXPECT_EQ(c.m()->insns[cx[1].code + 2].op, 0x41);
    EXPECT_EQ(c.m()->insns[cx[1].code + 2].a, (int32_t)cx[1].code + 5);
}

// Both fwd blocks of one connection type are kept. fwdinit points at the last declared block, and
// that block ends with a JUMP back to the first, so both blocks run.
TEST(ZqxControlFlow, InitCodeOfConnectionTypes) {
    Compiled k("<conType ctype=\"1\" tcp=\"1\" port=\"80\"><fwd>eq r1 1</fwd><fwd>eq r2 2</fwd><bwd>eq r3 "
               "3</bwd></conType>\n");
    ASSERT_NE(k.m(), nullptr) << k.err;
    const zqx_main *m = k.m();
    // 0 BREAK; 1 eq r1; 2-3 BREAK; 4 eq r2; 5 JUMP 1; 6-7 BREAK; 8 eq r3; 9-10 BREAK.
    EXPECT_EQ(m->ports[0].fwdinit, 4u);
    EXPECT_EQ(m->ports[0].bwdinit, 8u);
    EXPECT_EQ(m->insns[5].op, 0x40);
    EXPECT_EQ(m->insns[5].a, 1);
    // Indices 6 and 7 are the two BREAKs (op 1) that close the fwd chain before the bwd block
    // starts.
    EXPECT_EQ(m->insns[6].op, 1);
    EXPECT_EQ(m->insns[7].op, 1);
    EXPECT_EQ(m->ninsns, 11u);
    // An empty fwd and an empty bwd are both reported from one parse.
    Parsed p(Doc("<conType ctype=\"1\" tcp=\"1\" port=\"80\"><fwd></fwd><bwd/></conType>\n"));
    EXPECT_TRUE(Has(p.err(), "error: empty fwd init code"));
    EXPECT_TRUE(Has(p.err(), "error: empty bwd init code"));
}

// Each case lists the operations after the name header. An error case still has to produce its
// operations, up to the closing 55, alongside the expected message. For example, min 9 max 1 is
// stored as 24,9 and 25,1 and is reported.
TEST(ZqxTypes, Statements) {
    struct Case {
        std::string stmts;
        std::vector<Op> ops;  // after the name header
        const char *err;
    };
    std::vector<Case> cases = {
        {"<while><peek/><do/><limit len=\"4\"><byte/><break/></limit></while>",
         {{17, 1}, {38, 9}, {40, 4}, {0, 1}, {39, 1}, {36, 9}, {41, 3}, {36, 1}, {55, 0}},
         ""},
        {"<if><byte/><then/><peek/><else/><hex/></if>", {{0, 1}, {37, 5}, {17, 1}, {36, 7}, {50, 0}, {18, 16}, {55, 0}}, ""},
        {"<be/><int4/><le/><int2 min=\"1\" max=\"9\"/>", {{4, 0}, {1, 0}, {24, 1}, {25, 9}, {55, 0}}, ""},
        {"<int4/>", {{1, 0}, {55, 0}}, "no preceeding default endian in type"},
        {"<byte min=\"9\" max=\"1\"/>", {{0, 1}, {24, 9}, {25, 1}, {55, 0}}, "int constraint error min > max"},
        {"<plug plug=\"hash:judge\"/><plug plug=\"http:uri\"/><plug plug=\"x:y\"/>", {{51, 0x1000c}, {51, 1}, {55, 0}},
         "plug name 'x:y' not known"},
        {"<exec></exec>", {{55, 0}}, "empty exec block"},
        {"<exec>modinsert base64 3</exec>", {{27, 0}, {30, 1}, {55, 0}}, ""},
        {"<exec>eq r1 1</exec>", {{30, 1}, {55, 0}}, ""},
        {"<try><byte/><catch/><peek/></try>", {{42, 4}, {0, 1}, {36, 7}, {44, 1}, {17, 1}, {45, 1}, {43, 1}, {55, 0}}, ""},
        {"<try><byte/></try>", {{42, 4}, {0, 1}, {36, 6}, {44, 1}, {45, 1}, {43, 1}, {55, 0}}, ""},
        {"<choice><case val=\"1\"><byte/></case><case default=\"1\"><peek/></case></choice>",
         {{20, 0}, {22, 1}, {0, 1}, {33, 9}, {23, 0}, {17, 1}, {33, 9}, {21, 0}, {55, 0}},
         ""},
        {"<loop/><byte/><rep/><tokbuf><tok delim=\"ab\" cont=\"1\"/></tokbuf>",
         {{31, 0}, {0, 1}, {32, 2}, {46, 0}, {16, 5}, {47, 4}, {55, 0}},
         ""},
        {"<num base=\"8\"/><dec/><blob len=\"7\"/><skip levels=\"2\"/><scan tag=\"3\"/><process break=\"1\"/>",
         {{50, 0}, {18, 8}, {50, 0}, {18, 10}, {5, 7}, {27, 2}, {28, 2}, {27, 0}, {29, 3}, {26, 0}, {55, 0}},
         ""},
        {"<t/><f/><ret/><hashstart/><hashclear/><tokclr/><bytescan byte=\"10\"/>",
         {{53, 0}, {54, 0}, {55, 0}, {56, 0}, {60, 0}, {48, 0}, {14, 10}, {55, 0}},
         ""},
        {"<num base=\"20\"/>", {{55, 0}}, "unsupported base"},
        {"<limit><byte/></limit>", {{0, 1}, {55, 0}}, "closed element without matching start"},
        {"<catch/>", {{55, 0}}, "catch must be at top level inside try block"},
        {"<do/>", {{55, 0}}, "do must be inside while loop"},
        {"<break/>", {{55, 0}}, "break/continue not within loop"},
        {"<rep/>", {{55, 0}}, "no loop start defined for rep"},
        {"<case val=\"1\"/>", {{33, 0}, {55, 0}}, "case can only be used inside a choice"},
        {"<struct name=\"t:b\"/>", {{55, 0}}, "struct name not found"},
        {"<onerror/>", {{55, 0}}, "missing handler= for <onerror>"},
        {"<string/>", {{55, 0}}, "missing pat attribute"},
        {"<bytescan byte=\"300\"/>", {{55, 0}}, "byte scan out of range"},
        {"<frob/>", {{55, 0}}, "unrecognised element"},
        {"<byte size=\"1\"/>", {{0, 1}, {55, 0}}, "unrecognised attribute"},
    };
    // Operations are compared in order, kind and argument, and a length mismatch stops the case
    // before the element-wise check.
    for (const auto &c : cases) {
        std::string err;
        std::vector<Op> ops = TypeOps(c.stmts, &err);
        ASSERT_GE(ops.size(), 1u);
        // Every type starts with its name header, kind 55.
        EXPECT_EQ(ops[0].kind, 55u);
        ASSERT_EQ(ops.size(), c.ops.size() + 1) << c.stmts << "\n" << err;
        for (size_t i = 0; i < c.ops.size(); i++) {
            EXPECT_EQ(ops[i + 1].kind, c.ops[i].kind) << c.stmts << " #" << i + 1;
            EXPECT_EQ(ops[i + 1].arg, c.ops[i].arg) << c.stmts << " #" << i + 1;
        }
        // An empty expected message means the parse must emit no message at all.
        if (*c.err)
            EXPECT_TRUE(Has(err, c.err)) << c.stmts << "\n" << err;
        else
            EXPECT_EQ(err, "") << c.stmts;
    }
}

// Two length-prefixed search strings are built: "ABC" under nocase and "x|0d 0a|" with hold. For
// m=3, the shifts are 2 for a, 1 for b and 3 for c or any absent byte, with both letter cases
// equal.
TEST(ZqxTypes, MatchersSetsAndReferences) {
    Parsed p(Doc("<conType ctype=\"1\" tcp=\"1\" port=\"80\">\n<type name=\"t:a\"><istr pat=\"ABC\"/>"
                 "<munch pat=\"^ab\"/><string pat=\"x|0d 0a|\" hold=\"1\"/><regex pat=\"a+b\"/>"
                 "<dstring reg=\"2\" nocase=\"1\"/></type>\n<type name=\"t:b\"><t:a/><struct name=\"t:a\"/>"
                 "<onerror handler=\"t:a\"/></type>\n<sub name=\"s\">lexregion t:a\nlex t:b</sub></conType>\n"));
    EXPECT_EQ(p.err(), "");
    zqx_pinfo *pi = p.pi();
    ASSERT_EQ(pi->strms.size(), 2 * sizeof(zqx_hpstr));
    const zqx_hpstr *s = (const zqx_hpstr *)pi->strms.data();
    EXPECT_EQ(s->m, 3u);
    EXPECT_EQ(s->nocase, 1u);
    EXPECT_EQ(s->shift['a'], 2u);
    EXPECT_EQ(s->shift['A'], 2u);
    EXPECT_EQ(s->shift['b'], 1u);
    EXPECT_EQ(s->shift['B'], 1u);
    EXPECT_EQ(s->shift['c'], 3u);
    EXPECT_EQ(s->shift['z'], 3u);
    // The nocase string is stored in lower case with a leading length byte.
    EXPECT_EQ(memcmp(pi->pool.data() + s->pool, "\x03" "abc", 4), 0);
    // Hex bytes between bars are decoded in place: "x|0d 0a|" becomes the 3 bytes x, CR, LF.
    EXPECT_EQ(memcmp(pi->pool.data() + s[1].pool, "\x03x\r\n", 4), 0);
    EXPECT_EQ(s[1].nocase, 0u);
    // The munch pattern yields one 256-entry byte set with 254 members, one of them missing 'a'.
    ASSERT_EQ(pi->bytesets.size(), 256u);
    int members = 0;
    for (uint8_t b : pi->bytesets) members += b;
    EXPECT_EQ(members, 254);
    EXPECT_EQ(pi->bytesets['a'], 0);
    EXPECT_EQ(pi->regexes.size(), sizeof(zqx_bpreg));
    const uint32_t *w = (const uint32_t *)pi->lexops.data();
    uint32_t want[][2] = {{55, 0}, {7, 0}, {15, 0}, {8, 1}, {13, 0}, {11, 2}, {7, 0xffffffffu}, {12, 0}, {55, 0},
                          {55, 0}, {6, 1}, {6, 1}, {34, 1}, {55, 0}};
    ASSERT_EQ(pi->lexops.size() / 8, sizeof want / sizeof want[0]);
    for (size_t i = 0; i < sizeof want / sizeof want[0]; i++) {
        // Ops 0 and 9 are the two types' name headers, and their arguments are pool offsets of the
        // names. A type's number is the op after its header, so t:a is 1 and t:b is 10.
        if (i == 0 || i == 9) continue;  // name headers: pool offsets
        EXPECT_EQ(w[2 * i], want[i][0]) << i;
        EXPECT_EQ(w[2 * i + 1], want[i][1]) << i;
    }
    EXPECT_STREQ((const char *)pi->pool.data() + w[1], "t:a");
    EXPECT_EQ(pi->lextypes.at("t:b"), 10u);
    // lexregion of type 1: three records; lex of type 10.
    uint32_t k = pi->subs.at("s");
    EXPECT_EQ(pi->insns[k].op, 0x44);
    EXPECT_EQ(pi->insns[k].a, 1);
    EXPECT_EQ(pi->insns[k + 1].op, 0x3a);
    EXPECT_EQ(pi->insns[k + 2].op, 0x47);
    EXPECT_EQ(pi->insns[k + 2].a, 1);
    EXPECT_EQ(pi->insns[k + 3].op, 0x43);
    EXPECT_EQ(pi->insns[k + 3].a, 10);
}

// Two sslConfig entries with the same id and port must be reported both as a duplicate port and as
// ambiguous SSL.
TEST(ZqxPorts, AnalysisAndStatistics) {
    Parsed p0(Doc("<sslConfig id=\"5\" port=\"443\"/><sslConfig id=\"5\" port=\"443\"/>\n"));
    // The parse's error count is cleared before the port analysis runs, and again after it.
    p0.pi()->errcount = 0;
    {
        testing::internal::CaptureStderr();
        analyze_contypes();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(Has(err, "application type 0 has duplicate ports or overlapping port ranges for port 443")) << err;
        EXPECT_TRUE(Has(err, "ambiguous ssl config, multiple apply to 443")) << err;
        p0.pi()->errcount = 0;
    }
    {
        qtest::TempDir d;
        // Two declarations of type 1 on port 80 (one with more="1") must fail the compilation.
        qtest::WriteFile(d / "r.xml",
                         Doc(BasePorts() + "<conType ctype=\"1\" tcp=\"1\" port=\"80\" more=\"1\"/><conType ctype=\"1\" "
                                      "tcp=\"1\" port=\"80\"/>\n"));
        RunResult r = RunProg({ZQC_BIN, "-r", "-c", "r.xml"}, d.path());
        EXPECT_EQ(r.status, 1);
        size_t first = r.err.find("application type 1 has duplicate ports or overlapping port ranges for port 80\n");
        EXPECT_NE(first, std::string::npos) << r.err;
        // The duplicate is reported once: no further "application type" message follows the first.
        EXPECT_EQ(r.err.find("application type", first + 1), std::string::npos) << r.err;
    }
    qtest::TempDir d;
    // Types 1 and 2 share TCP port 443, and type 2 also covers 444. With -s the statistics go to
    // zqc.stats.
    qtest::WriteFile(d / "r.xml", Doc(BasePorts() + "<conType ctype=\"1\" tcp=\"1\" port=\"443\"/><conType ctype=\"2\" "
                                               "tcp=\"1\" port=\"443-444\"/>\n"));
    RunResult r = RunProg({ZQC_BIN, "-r", "-s", "-c", "r.xml"}, d.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string st = qtest::ReadFile(d / "zqc.stats");
    // Port 443 is listed only as OUT with ctype 2 (tcp), and port 444 gets no line.
    EXPECT_TRUE(Has(st, "port 443 IN has ctypes  0 (tcp) 0 (udp) 0 (ssl)\nport 443 OUT has ctypes  2 (tcp) 0 (udp) 0 "
                        "(ssl)\n"))
        << st;
    EXPECT_FALSE(Has(st, "port 444"));
}

// Of three log_options, "#9" is rejected and the one without band is reported. Of three
// urioptions, only the first hex list is valid, so the error message appears twice.
TEST(ZqxOptions, LogBandsAndUriOptions) {
    Parsed p(Doc(std::string(kWeb) +
                 "<filter ctype=\"1\"><log_options band=\"#9\" drop=\"1\"/><log_options band=\"uri\" data=\"1\" "
                 "drop=\"0\"/><log_options drop=\"1\"/>"
                 "<urioptions raw_disallowed=\"|20 7f|\" max_pathdepth=\"12\" latin1_uri=\"1\" detect_doubledecode=\"3\"/>"
                 "<urioptions query_disallowed=\"20 7f\"/><urioptions uri_disallowed=\"|41|x\"/>"
                 "<filter_options packet_reset=\"1\" debug_mode=\"1\"/></filter>\n"));
    EXPECT_TRUE(Has(p.err(), "invalid log band"));
    EXPECT_TRUE(Has(p.err(), "no log band specified"));
    size_t hex = p.err().find("invalid hex char list");
    EXPECT_NE(hex, std::string::npos);
    EXPECT_NE(p.err().find("invalid hex char list", hex + 1), std::string::npos);
    EXPECT_EQ(p.pi()->logbands[0], 1u);
    EXPECT_EQ(p.pi()->logbands[5], 2u);
    const uint8_t *u = p.pi()->urioptions;
    // raw_disallowed is a bitmap: 0x20 (32) sets bit 0 of byte 4 (0x01), and 0x7f (127) sets bit 7
    // of byte 15 (0x80).
    EXPECT_EQ(u[4], 0x01);
    EXPECT_EQ(u[15], 0x80);
    EXPECT_EQ(u[100], 0x01 | 0x08);
    uint16_t depth, dd;
    // Path depth is read from offset 96 and double-decode from offset 118, copied out because the
    // bytes may be unaligned.
    memcpy(&depth, u + 96, 2);
    memcpy(&dd, u + 118, 2);
    EXPECT_EQ(depth, 12);
    EXPECT_EQ(dd, 3);
    // The second and third urioptions had invalid hex lists, so bytes 32 to 95 stay zero.
    for (int i = 32; i < 96; i++) EXPECT_EQ(u[i], 0) << i;
    const zqx_fltdef *f = cur_fltdef(p.pi());
    // filter_options leave 0x01 in flags and 0x02 in flags2, and bit 0x20 of the block flags.
    EXPECT_EQ(f->flags, 0x01);
    EXPECT_EQ(f->flags2, 0x02);
    EXPECT_EQ(p.pi()->blockflags & 0x20, 0x20);
}

// Edit instructions refer to the filter's own strings: offsets count from where the filter's strings
// begin; the instructions barred outside payload filters are accepted in rule code.
TEST(ZqxRules, EditsAndLoggingInRuleCode) {
  {
    // String operands of replace and insert hold (count<<16) | offset. The offset is counted from
    // the filter's poolstart and points at a length-prefixed copy. log, by contrast, holds an
    // offset from the pool's start.
    Parsed p(Doc(std::string(kWeb) + "<filter ctype=\"1\" name=\"f\"><rule pat=\"a\">replace \"ab\" 1\n"
                                     "insert \"|41 42|\" r2\ndelete 3 4\nfill r1 2\nlog \"x\"\ndrop \"y\"\n"
                                     "startcount\n</rule><counter pat=\"b\">logr 1</counter></filter>\n"));
    EXPECT_EQ(p.err(), "");
    const zqx_fltdef *f = (const zqx_fltdef *)(p.pi()->fltdefs + ZQX_FLTDEF_SIZE);
    const uint8_t *pool = p.pi()->pool.data();
    uint32_t k = 1;
    const auto &in = p.pi()->insns;
    EXPECT_EQ(in[k].op, 0x2a);
    uint32_t rel = (uint32_t)in[k].a & 0xffff;
    EXPECT_EQ((uint32_t)in[k].a >> 16, 1u);
    EXPECT_EQ(memcmp(pool + f->poolstart + rel, "\x02" "ab", 3), 0);
    EXPECT_EQ(in[k + 1].op, 0x2c);
    // insert takes its count from r2, which sets flag 0x10, and "|41 42|" is stored as "AB".
    EXPECT_EQ(in[k + 1].flags, 0x10);
    EXPECT_EQ((uint32_t)in[k + 1].a >> 16, 2u);
    EXPECT_EQ(memcmp(pool + f->poolstart + ((uint32_t)in[k + 1].a & 0xffff), "\x02" "AB", 3), 0);
    EXPECT_EQ(in[k + 2].op, 0x2d);
    // delete 3 4 is packed as (4<<16)|3, and fill r1 2 as (2<<16)|2 with register flag 0x01.
    EXPECT_EQ(in[k + 2].a, (4 << 16) | 3);
    EXPECT_EQ(in[k + 3].op, 0x2b);
    EXPECT_EQ(in[k + 3].flags, 0x01);
    EXPECT_EQ(in[k + 3].a, (2 << 16) | 2);
    EXPECT_EQ(in[k + 4].op, 0x37);
    EXPECT_STREQ((const char *)pool + in[k + 4].a, "x");
    EXPECT_EQ(in[k + 5].op, 0x33);
    EXPECT_EQ(in[k + 6].op, 0x31);
    EXPECT_EQ(in[k + 6].flags, 0x10);
    // startcount links the rule's record to counter 1, owned by the counter element's record.
    EXPECT_EQ(p.pi()->tags[0].recs[0].counter, 1);
    EXPECT_EQ(p.pi()->tags[0].owner[1], 1u);
  }
    // Past 255 bytes of the filter's strings the offset no longer fits.
    Parsed q(Doc(std::string(kWeb) + "<filter ctype=\"1\"><rule pat=\"a\">log \"" + std::string(300, 'z') +
                 "\"\nreplace \"ab\" 1</rule></filter>\n"));
    EXPECT_TRUE(Has(q.err(), "per filter string data limit exceeded")) << q.err();
}
