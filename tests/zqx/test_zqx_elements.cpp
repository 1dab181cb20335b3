// Top-level elements of the rule set, the element end handler and the rule command language, checked
// on the parse state of an in-process compilation, on the finished records and through the built zqc.
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zqx_test_util.h"

using namespace zqxt;

namespace {



// Builds the expected port record for a byte-wise comparison: every field not set here is zero,
// and the interface mask is all ones.
zqx_ctport Port(uint32_t first, uint32_t last, uint8_t flags, uint16_t ctype) {
    zqx_ctport p;
    // Zeroing the whole struct also zeroes any padding, which the memcmp below compares along with
    // the fields.
    memset(&p, 0, sizeof p);
    p.first = first;
    p.last = last;
    p.ifmask = 0xffffffffu;
    p.flags = flags;
    p.ctype = ctype;
    return p;
}

}  // namespace

TEST(ZqxConTypes, MappingCompressionAndFlags) {
    {
        // Two types on the same TCP port 80 with different zqm_ctypes: the first gets internal
        // ctype 1 and the second is folded into it, so only one port record is kept.
        Parsed p(Doc("<conType ctype=\"10\" tcp=\"1\" port=\"80\"/>\n<conType ctype=\"11\" tcp=\"1\" port=\"80\"/>\n"));
        EXPECT_EQ(p.err(), "");
        EXPECT_EQ(p.stats(), "mapping zqm_ctype 10 to internal ctype 1 (internal)\n"
                             "compressing zqm_ctype 11 to equivalent ctype 1 (internal)\n");
        // The count is one more than the highest internal ctype in both blocks: 1 gives 2 here,
        // and 3 gives 4 below.
        EXPECT_EQ(p.pi()->nctypes, 2u);
        ASSERT_EQ(p.pi()->ports.size(), 1u);
        zqx_ctport want = Port(80, 80, 0x04, 1);
        EXPECT_EQ(memcmp(&p.pi()->ports[0], &want, sizeof want), 0);
        // The folded external ctype 11 still resolves through ctmap to the internal type it was
        // folded into.
        EXPECT_EQ(p.pi()->ctmap.at(11), 1u);
        // The internal type's first port record is index 0 of the finished port table.
        EXPECT_EQ(p.pi()->main->first_port[1], 0u);
    }
    {
        // Three types with names, TCP, UDP, inbound and a full 0-65535 range, so flags, flags2 and
        // the per-type tables can be checked for each.
        Parsed p(Doc("<conType name=\"web\" ctype=\"1\" tcp=\"1\" port=\"0-65535\"/>\n"
                     "<conType ctype=\"2\" udp=\"1\" port=\"1-20000\"/>\n"
                     "<conType name=\"http jvr\" ctype=\"3\" tcp=\"1\" udp=\"1\" inbound=\"1\" port=\"8080\"/>\n"));
        EXPECT_EQ(p.err(), "");
        ASSERT_EQ(p.pi()->ports.size(), 3u);
        EXPECT_EQ(p.pi()->ports[0].flags2, 0x01);
        EXPECT_EQ(p.pi()->ports[1].flags2, 0x01);
        EXPECT_EQ(p.pi()->ports[1].flags, 0x08);
        EXPECT_EQ(p.pi()->ports[2].flags2, 0x02);
        EXPECT_EQ(p.pi()->ports[2].flags, 0x0e);
        // The per-type flags of internal ctype 3 combine its TCP, UDP and inbound settings into
        // 0x0f.
        EXPECT_EQ(p.pi()->ct_flags[3], 0x0f);
        // A count of 65,536 ports: a 16-bit count would have wrapped to 0 and lost the flag.
        EXPECT_EQ(p.pi()->ct_nports[1], 65536u);
        // A name goes into the pool and its offset into the A operand of the last instruction (here the
        // set-up's BREAK): "web" at 1, then "http jvr" at 5 overwrote it.
        EXPECT_EQ(memcmp(p.pi()->pool.data() + 1, "web\0http jvr\0", 13), 0);
        EXPECT_EQ(p.pi()->insns[0].a, 5);
        // Three types give a count of 4, keeping the one-above-the-highest pattern.
        EXPECT_EQ(p.pi()->nctypes, 4u);
    }
}

TEST(ZqxConTypes, SslConfigsAndMoreKeepTheirRecords) {
    // A repeated sslConfig with the same id and port is not merged: both records survive. The
    // three ctype 7 elements chain through more="1", and the last one closes the group.
    Parsed p(Doc("<sslConfig id=\"5\" port=\"443\"/>\n<sslConfig id=\"5\" port=\"443\"/>\n"
                 "<conType ctype=\"7\" tcp=\"1\" port=\"80-90\" more=\"1\"/>\n"
                 "<conType ctype=\"7\" tcp=\"1\" port=\"30-31\" more=\"1\"/>\n"
                 "<conType ctype=\"7\" tcp=\"1\" port=\"80-85\"/>\n"));
    EXPECT_EQ(p.err(), "");
    ASSERT_EQ(p.pi()->ports.size(), 5u);
    // Both ssl records carry the same flags and the ssl id from their element.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(p.pi()->ports[i].flags, 0x07);
        EXPECT_EQ(p.pi()->ports[i].sslid, 5u);
    }
    // Equal first ports gather where the first of them stood, by last port; the rest keep their order.
    uint32_t want[3][2] = {{80, 85}, {80, 90}, {30, 31}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(p.pi()->ports[2 + i].first, want[i][0]) << i;
        EXPECT_EQ(p.pi()->ports[2 + i].last, want[i][1]) << i;
        EXPECT_EQ(p.pi()->ports[2 + i].ctype, 1);
    }
    // A ctype repeated through more="1" is mapped only once, so exactly one stats line is printed.
    EXPECT_EQ(p.stats(), "mapping zqm_ctype 7 to internal ctype 1 (internal)\n");
}

TEST(ZqxConTypes, Errors) {
    // Each case is one invalid element and a pattern that the captured stderr must contain.
    struct Case {
        std::string body;
        std::string err;  // regular expression searched in stderr
    };
    // The first pattern is anchored with ^, and std::regex has no multiline mode by default, so
    // that message must open stderr, with only a line number before it.
    std::vector<Case> cases = {
        {"<conType name=\"web\" ctype=\"1\" port=\"80\"/>",
         "^[0-9]+: error: apptype=\"web\": tcp or udp required for port range\n"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"90-80\"/>", "error: invalid port range\n"},
        {"<conType ctype=\"1\" tcp=\"1\"/>", "error: invalid port range\n"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"x\"/>", "error: error parsing port/port range\n"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" specificIP=\"10.1.2\"/>",
         "error: unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.\\*\n"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" SpecificIP=\"10.1.2.*\"/>",
         "error: mask not allowed, exact ip address is required\n"},
        {"<conType tcp=\"1\" port=\"80\"/>", "error: no ctype specified\n"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\" inbound=\"1\" more=\"1\"/><conType ctype=\"1\" tcp=\"1\" "
         "port=\"81\"/>",
         "error: not all conType with same ctype are in the same direction\n"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"80\"/><conType ctype=\"1\" tcp=\"1\" port=\"81\"/>",
         "error: duplicate or out of order contype definitions\n"},
        {"<sslConfig port=\"443-444\" specificIP=\"1.2.3.4\" ctype=\"3\"/>",
         "port range not supported for ssl config with specificip\n.*ssl config id cannot be 0\n.*ssl config ctype "
         "should not be specified\n"},
        {"<conType ctype=\"1\" tcp=\"1\" port=\"0-65535\" dynamic_port=\"d\"/>",
         "error: dynamic port but no dport_id defined\n"},
    };
    // Each body gets its own compilation, so errors from one case cannot leak into the next.
    for (const auto &c : cases) {
        Parsed p(Doc(c.body + "\n"));
        EXPECT_TRUE(std::regex_search(p.err(), std::regex(c.err))) << c.body << "\n" << p.err();
    }
    Parsed ok(Doc("<conType ctype=\"1\" tcp=\"1\" port=\"80\" specificIP=\"10.1.2.3\"/>\n"));
    EXPECT_EQ(ok.err(), "");
    EXPECT_EQ(ok.pi()->ports[0].ip, 0x0A010203u);
}

// More distinct types than the per-type tables hold: reported, the extra type dropped, status 1, and no
// write past the 256-entry tables (the sanitizers would report one).
TEST(ZqxConTypes, TooManyApplicationTypes) {
    qtest::TempDir d;
    std::string body = BasePorts();
    // 256 distinct ctypes, one per port 1..256, added to the base ports; this is more than the
    // 256-entry tables can hold.
    for (int i = 1; i <= 256; i++)
        body += "<conType ctype=\"" + std::to_string(i) + "\" tcp=\"1\" port=\"" + std::to_string(i) + "\"/>\n";
    qtest::WriteFile(d / "r.xml", Doc(body));
    // Runs the built compiler in a child process, so the exit status and any sanitizer report can
    // be read from the result.
    RunResult r = RunProg({ZQC_BIN, "-r", "-c", "r.xml"}, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "error: too many application types\n")) << r.err;
    EXPECT_FALSE(Has(r.err, "Sanitizer")) << r.err;
    EXPECT_FALSE(Has(r.err, "runtime error")) << r.err;
}

TEST(ZqxConTypes, DynamicPortsReferencedAndDefined) {
    zqx_header hdr;
    std::string err;
    // The dynamic port "dp" is defined with zqm_id 20, and "nodef" is only referenced; each is
    // used by a drule_alloc/drule_add pair.
    CompileInProcess(Doc(BasePorts() +
                         "<conType ctype=\"2\" tcp=\"1\" dynamic_port=\"dp\" zqm_id=\"20\" port=\"0-65535\"/>\n"
                         "<context id=\"1\" name=\"c\">drule_alloc dp\ndrule_add\ndrule_alloc nodef\ndrule_add\n"
                         "</context>\n"),
                     "/nonexistent", &hdr, &err);
    ASSERT_NE(hdr.main, nullptr) << err;
    const zqx_main *m = hdr.main;
    // Two dynamic-port entries are expected, with the defined one's zqm id first.
    ASSERT_EQ(m->ndports, 2u);
    EXPECT_EQ(m->dports[0], 20u);
    EXPECT_EQ(m->dports[1], 65537u);
    ASSERT_EQ(m->nports, 1u);
    // The port record of the dynamic type uses the virtual port 65537, just above the 16-bit
    // range, in place of its 0-65535 range.
    EXPECT_EQ(m->ports[0].first, 65537u);
    EXPECT_EQ(m->ports[0].last, 65537u);
    ASSERT_EQ(m->ncontexts, 2u);
    // With one context element ncontexts is 2, so the element's record sits at index 1.
    const zqx_context *c = (const zqx_context *)m->contexts;
    uint32_t k = c[1].code;
    // The virtual ids in the operands are replaced by zqm ids: dp's pair gets 20, and nodef's
    // pair, which cannot be mapped, gets 0.
    int32_t want[4] = {20, 20, 0, 0};
    for (int i = 0; i < 4; i++) EXPECT_EQ(m->insns[k + i].a, want[i]) << i;
    EXPECT_EQ(m->insns[k].op, 0x58);
    EXPECT_EQ(m->insns[k + 1].op, 0x62);
    EXPECT_TRUE(Has(err, "note: dynamic port nodef->65538 is referenced but not defined (apptype not applied)\n"))
        << err;
    EXPECT_TRUE(Has(err, "note: could not map virtual port 65538\n")) << err;
    // Releases the tables that CompileInProcess filled before hdr is reused.
    zqx_free_tables(&hdr);

    // Referenced first, defined later: the definition keeps the referenced id.
    Parsed p(Doc("<context id=\"1\" name=\"c\">drule_alloc late</context>\n"
                 "<conType ctype=\"2\" tcp=\"1\" dynamic_port=\"late\" zqm_id=\"9\" port=\"100-200\"/>\n"));
    EXPECT_EQ(p.err(), "");
    // Two records are expected: the real range 100-200 and the virtual port 65537 that the earlier
    // reference gave out.
    ASSERT_EQ(p.pi()->ports.size(), 2u);
    EXPECT_EQ(p.pi()->ports[0].first, 100u);
    EXPECT_EQ(p.pi()->ports[1].first, 65537u);
    // When the definition arrives it clears the pending reference and maps the kept virtual id
    // 65537 to zqm_id 9.
    EXPECT_TRUE(p.pi()->dpreferenced.empty());
    EXPECT_EQ(p.pi()->dportmap.at(65537), 9u);
}

TEST(ZqxContexts, RecordsAndCode) {
    zqx_header hdr;
    std::string err;
    // Context c1 sets every kind of attribute and holds one command; c2 depends on c1 and has no
    // code.
    CompileInProcess(Doc(BasePorts() +
                         "<context id=\"7\" name=\"c1\" on_update=\"0\" on_locked=\"true\" byvar=\"tbl/v\" "
                         "cache=\"3\">eq r1 1</context>\n"
                         "<context id=\"8\" name=\"c2\" on_context=\"c1\" on_subtree=\"x/y\"></context>\n"),
                     "/nonexistent", &hdr, &err);
    ASSERT_NE(hdr.main, nullptr) << err;
    const zqx_main *m = hdr.main;
    ASSERT_EQ(m->ncontexts, 3u);
    const zqx_context *c = (const zqx_context *)m->contexts;
    EXPECT_EQ(c[1].id, 7);
    EXPECT_EQ(c[1].cache, 3u);
    EXPECT_EQ(c[1].flags, 0x0A);
    // The byvar value "tbl/v" is split at the '/' into a subtree string "tbl" and a variable
    // string "v", both in the pool.
    EXPECT_STREQ((const char *)m->pool + c[1].subtree, "tbl");
    EXPECT_STREQ((const char *)m->pool + c[1].var, "v");
    uint32_t k = c[1].code;
    ASSERT_GT(k, 0u);
    // c1's single eq command is followed by its two closing BREAKs.
    EXPECT_EQ(m->insns[k].op, 0x02);
    EXPECT_EQ(m->insns[k + 1].op, 0x01);
    EXPECT_EQ(m->insns[k + 2].op, 0x01);
    // A context without code: code start 0, still ended by its two BREAKs.
    EXPECT_EQ(c[2].code, 0u);
    // depends holds c1's record index (1), not its id 7. on_subtree is stored whole, with its '/'
    // kept.
    EXPECT_EQ(c[2].depends, 1u);
    EXPECT_EQ(c[2].flags, 0x04);
    EXPECT_STREQ((const char *)m->pool + c[2].subtree, "x/y");
    // Five records from k: c1's eq and two BREAKs, then c2's two BREAKs, which c2's code field
    // does not point to.
    EXPECT_EQ(m->ninsns, k + 5);
    zqx_free_tables(&hdr);

    struct Case {
        const char *body, *err;
    };
    // Each case has one bad context attribute or one missing one; the expected text is searched in
    // stderr.
    std::vector<Case> cases = {
        {"<context name=\"n\"/>", "error: context=\"n\": missing id attribute\n"},
        {"<context id=\"1\">eq r1 1</context>", "error: missing name attribute\n"},
        {"<context id=\"1\" name=\"n\" on_context=\"zz\"/>", "dependent context zz not previously defined\n"},
        {"<context id=\"1\" name=\"n\" byvar=\"tv\"/>", "missing '/' in tbl var tv\n"},
        {"<context id=\"1\" name=\"n\" color=\"1\"/>", "unrecognised context attribute\n"},
    };
    for (const auto &cs : cases) {
        Parsed p(Doc(std::string(cs.body) + "\n"));
        // Only a substring match is needed, since the line-number prefix differs between cases.
        EXPECT_TRUE(Has(p.err(), cs.err)) << cs.body << "\n" << p.err();
        // The nameless context makes no record, and its end touches none.
        EXPECT_EQ(p.pi()->subdepth, 0) << cs.body;
        EXPECT_EQ(p.pi()->state, 0u) << cs.body;
    }
}

TEST(ZqxInterfaces, RecordsPerIdAndDefaults) {
    zqx_header hdr;
    std::string err;
    // Only interface 2 is configured and there is no interface 0.
    CompileInProcess(Doc(BasePorts() + "<InterfaceConfig interface=\"2\"/>\n"), "/nonexistent", &hdr, &err);
    ASSERT_NE(hdr.list, nullptr) << err;
    EXPECT_TRUE(Has(err, "note: no global interface config provided, using default\n"));
    // Records are made for ids 0 through 2, the highest id given, so the count is 3. Each one
    // holds the default: word 0 is 11 and the rest are 0.
    ASSERT_EQ(hdr.list->a[ZQX_L_IFCFG].n, 3u);
    const zqx_ifcfg *ifc = (const zqx_ifcfg *)hdr.list->a[ZQX_L_IFCFG].p;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ifc[i].w[0], 11u);
        for (int w = 1; w < 14; w++) EXPECT_EQ(ifc[i].w[w], 0u);
    }
    zqx_free_tables(&hdr);

    // Interface 0 is given, so no default note is printed. The mixed-case attribute names are
    // accepted, and the dropped FTP setting only produces a note.
    CompileInProcess(Doc(BasePorts() +
                         "<InterfaceConfig Interface=\"0\" EnableTCPStatefulInspection=\"true\" "
                         "enableUDPStatefulInspection=\"false\" IncomingConnectionLimit=\"100\" "
                         "AllowIncomingActiveFTP=\"1\" name=\"x\"/>\n"),
                     "/nonexistent", &hdr, &err);
    ASSERT_NE(hdr.list, nullptr) << err;
    EXPECT_FALSE(Has(err, "using default"));
    EXPECT_TRUE(Has(err, "note: Interface setting is no longer supported 'AllowIncomingActiveFTP'\n"));
    ASSERT_EQ(hdr.list->a[ZQX_L_IFCFG].n, 1u);
    ifc = (const zqx_ifcfg *)hdr.list->a[ZQX_L_IFCFG].p;
    // Against the default, only word 1 (from the true TCP setting) and word 7 (the limit 100)
    // change.
    uint32_t want[14] = {11, 1, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0};
    for (int w = 0; w < 14; w++) EXPECT_EQ(ifc->w[w], want[w]) << w;
    // UDP stateful inspection off: the DNS rule gets its reversed copy.
    const zqx_pktrule *r = (const zqx_pktrule *)hdr.list->a[ZQX_L_PKTRULES].p;
    int dns = 0;
    const zqx_portrange *pr = (const zqx_portrange *)hdr.list->a[ZQX_L_PORTS].p;
    // A list reference matches only when it holds exactly one range and that range's low port is
    // 53.
    auto port53 = [&](const zqx_listref &l) { return l.count == 1 && pr[l.first].low == 53; };
    for (uint32_t i = 0; i < hdr.list->a[ZQX_L_PKTRULES].n; i++)
        dns += r[i].proto == 17 && (port53(r[i].src.ports) || port53(r[i].dst.ports));
    EXPECT_EQ(dns, 2);
    zqx_free_tables(&hdr);

    struct Case {
        const char *body, *err;
    };
    // Bad InterfaceConfig elements: no id, an id of 70000 that is out of range, and an unknown
    // attribute.
    for (const Case &c : std::vector<Case>{{"<InterfaceConfig EnableTCPStatefulLogging=\"1\"/>", "no interface id specified"},
                                           {"<InterfaceConfig interface=\"70000\"/>", "interface id out of range"},
                                           {"<InterfaceConfig interface=\"1\" speed=\"1\"/>", "unexpected attribute"}}) {
        Parsed p(Doc(std::string(c.body) + "\n"));
        EXPECT_TRUE(Has(p.err(), c.err)) << c.body << p.err();
        // For the two id errors, Has matches "id" in the message. No record must be stored, and
        // maxif must stay at its starting value -1.
        if (Has(c.err, "id")) {
            EXPECT_TRUE(p.pi()->ifcfgs.empty());
            EXPECT_EQ(p.pi()->maxif, -1);
        }
    }
}

TEST(ZqxFilters, DefinitionFromAttributes) {
  {
    // The text stops after the filter's start tag, so the definition is read while it is still
    // current (state 3 below), before any end handling.
    Parsed p("<fset><conType ctype=\"4\" tcp=\"1\" port=\"80\" inbound=\"1\"/>\n"
             "<filter ctype=\"4\" id=\"12\" init=\"3\" time=\"!08:00,17:00\" date=\"03-15,04-20\" "
             "name=\"Bypass Network Scanner Traffic\" log=\"disable,drop\" interfaces=\"6\" "
             "log_first_pdu_time_interval=\"30\">",
             false);
    const zqx_fltdef *f = cur_fltdef(p.pi());
    // The filter's ctype="4" is stored as internal ctype 1. This is the first filter for that
    // type, so num is 0.
    EXPECT_EQ(f->ctype, 1);
    EXPECT_EQ(f->num, 0);
    EXPECT_EQ(f->init, 3);
    EXPECT_EQ(f->id, 12);
    EXPECT_EQ(f->ifmask, 6u);
    // The time "!08:00,17:00" sets the hour and minute bounds, and the leading '!' sets neg.
    EXPECT_EQ(f->hour0, 8);
    EXPECT_EQ(f->min0, 0);
    EXPECT_EQ(f->hour1, 17);
    EXPECT_EQ(f->min1, 0);
    EXPECT_EQ(f->mon0, 3);
    EXPECT_EQ(f->mday0, 15);
    EXPECT_EQ(f->mon1, 4);
    EXPECT_EQ(f->mday1, 20);
    EXPECT_EQ(f->neg, 1);
    EXPECT_EQ(f->flags, 0x10);
    EXPECT_EQ(f->flags2, 0x08 | 0x04);
    // Year and day bounds that are not given are left as 0xffff.
    EXPECT_EQ(f->yr0, 0xffff);
    EXPECT_EQ(f->day0, 0xffff);
    EXPECT_EQ(f->lfp_interval, 30u);
    // The filter name is the first string in the pool, so it starts at offset 1.
    EXPECT_EQ(f->poolstart, 1u);
    EXPECT_TRUE(Has(p.err(), "note: filter=\"Bypass Network Scanner Traffic\" rule=0: can't specify log_disabled with "
                             "other log options. Remove \"Disable Event Logging\" and using other log options "
                             "instead.\n"))
        << p.err();
    // fltmap is keyed by (internal ctype, filter number) and yields the filter's name.
    EXPECT_EQ(p.pi()->fltmap.at({1, 0}), "Bypass Network Scanner Traffic");
    EXPECT_EQ(p.pi()->state, 3u);
    EXPECT_EQ(p.pi()->ct_filters[1], 1u);
  }
  {
    // Attribute errors; an empty filter leaves no definition and gives its number back.
    Parsed e(Doc("<filter ctype=\"9\" time=\"8\" day=\"1\" date=\"x\" yr=\"2020\" interfaces=\"0\" log=\"loud\" "
                 "context=\"nope\" color=\"red\" schedbits=\"01\"/>\n<filter/>\n"));
    for (const char *msg : {"filter using contype which has not been defined", "expected time attribute time hh:mm,hh:mm",
                            "expected day attribute day dd,dd", "expected date attribute day mm-dd,mm-dd",
                            "expected yr attribute yy,yy", "filter defined for 0 interfaces", "unrecognised log option",
                            "undefined context nope\n", "unrecognised attribute", "bitmap attribute too short"})
        EXPECT_TRUE(Has(e.err(), msg)) << msg;
    // After all those errors a single definition remains. Neither ctype 0 nor ctype 1 counts a
    // filter, and the state is back to 0.
    EXPECT_EQ(e.pi()->nfltdefs, 1u);
    EXPECT_EQ(e.pi()->ct_filters[0], 0u);
    EXPECT_EQ(e.pi()->ct_filters[1], 0u);
    EXPECT_EQ(e.pi()->state, 0u);
  }
    // 167 zeros then a '1' sets only the last of the 168 schedule bits: bit 167 is byte 167/8 =
    // 20, bit 167%8 = 7, which is 0x80 in sched[20].
    Parsed s("<fset><context id=\"4\" name=\"cx\"/>\n<filter ruleContextId=\"4\" schedbits=\"" + std::string(167, '0') +
                 "1\" log=\"debug\">",
             false);
    const zqx_fltdef *f = cur_fltdef(s.pi());
    EXPECT_EQ(s.err(), "");
    // ruleContextId="4" resolves to the context's record index 1, not to its id.
    EXPECT_EQ(f->context, 1u);
    EXPECT_EQ(f->flags, 0x80);
    EXPECT_EQ(f->sched[20], 0x80);
    EXPECT_EQ(f->flags2, 0x02);
    // The debug log option also sets 0x20 in the compilation's block flags, outside the filter's
    // own fields.
    EXPECT_EQ(s.pi()->blockflags & 0x20, 0x20);
}

namespace {

// Holds the four compared fields of an instruction record, so expected rows can be written as
// brace lists.
struct Insn {
    uint16_t op;
    uint8_t flags;
    int32_t a, b;
};

// Assembles code inside a context (or the given wrapper) and returns the records it made.
std::vector<Insn> Assemble(const std::string &code, std::string *err = nullptr,
                           const std::function<void(zqx_pinfo *)> &setup = {}) {
    // Wraps the code in context c1. setup runs on the parse state so the names the commands use
    // can be resolved.
    Parsed p(Doc("<context id=\"1\" name=\"c1\">" + code + "</context>\n"), true, setup);
    if (err) *err = p.err();
    std::vector<Insn> out;
    const zqx_context &c = p.pi()->contexts.at(1);
    // When the context has no code its code field is 0. Starting at size-2 then makes the loop
    // below yield nothing.
    uint32_t from = c.code ? c.code : (uint32_t)p.pi()->insns.size() - 2;
    // The i+2 bound leaves out the context's two closing BREAKs. This relies on the context being
    // the last code in the table.
    for (size_t i = from; i + 2 < p.pi()->insns.size(); i++) {
        const zqx_insn &in = p.pi()->insns[i];
        out.push_back({in.op, in.flags, in.a, in.b});
    }
    return out;
}

// Names resolved by the command tests below. For example, "call s1" gets A=40, and "loadvar r1 v1"
// packs {2, 5} as (2<<16)|5.
void Lookups(zqx_pinfo *pi) {
    pi->subs["s1"] = 40;
    pi->lextypes["http"] = 3;
    pi->events["e1"] = 1;
    pi->events["e2"] = 2;
    pi->vars["v1"] = {2, 5};
    pi->globalvars["g:x"] = 0;
    pi->globalvars["g:y"] = 1;
}

}  // namespace

// One case per row of the command table (and the argument-kind rows): opcode, flags, A and B.
TEST(ZqxAssembler, CommandsToRecords) {
    struct Case {
        std::string code;
        std::vector<Insn> want;
    };
    // Some derivations the rows show: a leading '!' adds 0x80 to the opcode (eq 0x02 to !eq 0x82).
    // A register as the second operand adds 0x10 to the flags and puts its number in A ("eq r1 r2"
    // gives 0x11 and A=2). "0x10" reads as hex 16 and "010" as octal 8. "copy r1 5 7" packs 7 in
    // the upper and 5 in the lower 16 bits, and -1 there becomes 0xffff. One "lexregion" expands
    // into three records. ';' separates commands and '#' starts a comment.
    std::vector<Case> cases = {
        {"eq r1 5", {{0x02, 0x01, 5, 0}}},
        {"eq 5", {{0x02, 0x00, 5, 0}}},
        {"!eq r1 r2", {{0x82, 0x11, 2, 0}}},
        {"!ifopen uri", {{0xbd, 0, 2, 0}}},
        {"setstate 3", {{0x15, 0, 3, 0}}},
        {"stateset init", {{0x15, 0, 0, 0}}},
        {"add r2 c3", {{0x0b, 0x12, 11, 0}}},
        {"shiftr r7 0x10", {{0x13, 0x07, 16, 0}}},
        {"mgt r1 010", {{0x09, 0x01, 8, 0}}},
        {"loadimmh r3 9", {{0x16, 0x03, 9, 0}}},
        {"load1 r2 r5", {{0x17, 0x12, 5, 0}}},
        {"loadle r1 2 r3", {{0x19, 0x11, 3, 0}}},
        {"loadbe r1 4 12", {{0x1a, 0x01, 12, 0}}},
        {"loadle r1 4", {{0x1b, 0x01, 0, 0}}},
        {"loadvar r1 v1", {{0x1c, 0x01, (2 << 16) | 5, 0}}},
        {"gstorevar r2 g:y", {{0x1f, 0x02, 1, 0}}},
        {"open \"#0\"", {{0x39, 0, 0, 0}}},
        {"close uri", {{0x3a, 0, 2, 0}}},
        {"ifopen 3", {{0x3d, 0, 3, 0}}},
        {"flush -1", {{0x3c, 0, -1, 0}}},
        {"cancel r2", {{0x3b, 0x12, 2, 0}}},
        {"break", {{0x01, 0, 0, 0}}},
        {"skip", {{0x3e, 0x10, 0, 0}}},
        {"skip 4", {{0x3e, 0, 4, 0}}},
        {"dump \"d\"", {{0x72, 0, 1, 0}}},
        {"clrcount 2", {{0x32, 0, 2, 0}}},
        {"clrdrop 9", {{0x36, 0, 0, 0}}},
        {"pgset 4", {{0x21, 0, 4, 0}}},
        {"!pgtest 2", {{0xa3, 0, 2, 0}}},
        {"pgcntne 3", {{0xa5, 0, 3, 0}}},
        {"pgcnteqx 3", {{0x26, 0, 3, 0}}},
        {"pgnone", {{0x25, 0, 0, 0}}},
        {"pgany", {{0xa5, 0, 0, 0}}},
        {"pgall", {{0x25, 0, 255, 0}}},
        {"pgnotall", {{0xa5, 0, 255, 0}}},
        {"call s1", {{0x3f, 0, 40, 0}}},
        {"lex http", {{0x43, 0, 3, 0}}},
        {"lexregion http", {{0x44, 0, 3, 0}, {0x3a, 0, 0, 0}, {0x47, 0, 1, 0}}},
        {"modscope 2", {{0x48, 0, 2, 0}}},
        {"modremove 1", {{0x47, 0, 1, 0}}},
        {"modinsert base64 3", {{0x46, 0x03, 3, 0}}},
        {"modinsert http 7", {{0x46, 0x02, 7, 3}}},
        {"strtox r1 r2", {{0x4e, 0x11, 2, 0}}},
        {"strnote2_ip r3", {{0x57, 0x13, 3, 0}}},
        {"strset r1 2 3", {{0x52, 0x01, 0x203, 0}}},
        {"strsubstr r1 1 4", {{0x55, 0x01, 0x104, 0}}},
        {"copy r1 5 7", {{0x2e, 0x01, 0x70005, 0}}},
        {"copy r1 -1 2", {{0x2e, 0x01, 0x2ffff, 0}}},
        {"drule_timeout 30", {{0x60, 0, 30, 0}}},
        {"drule_incoming false", {{0x61, 0, 0, 0}}},
        {"drule_incoming yes", {{0x61, 0, 1, 0}}},
        {"drule_proto udp", {{0x5f, 0, 17, 0}}},
        {"drule_proto r2", {{0x5f, 0x12, 2, 0}}},
        {"connection_dest_port r1", {{0x64, 0x11, 1, 0}}},
        {"packet_transport_data_len r2", {{0x6c, 0x12, 2, 0}}},
        {"packet_ip_header_lex http", {{0x6e, 0, 3, 0}}},
        {"packet_transport_header_lex http", {{0x6d, 0, 3, 0}}},
        {"advanced_ssl_depth 5", {{0x7a, 0, 5, 0}}},
        {"signal e2", {{0x70, 0, 2, 0}}},
        {"table_get t1 \"s\" r2", {{0x74, 0x21, 1, 2}}},
        {"table_set t2 r1 5", {{0x75, 0x12, 1, 5}}},
        {"table_first t1 t2 r3", {{0x77, 0x31, 2, 3}}},
        {"eq r1 1; gt r2 2 # c; lt r3 3", {{0x02, 0x01, 1, 0}, {0x05, 0x02, 2, 0}, {0x06, 0x03, 3, 0}}},
        {"  # only a comment\n\n   ;", {}},
    };
    for (const auto &c : cases) {
        std::string err;
        // Every row is assembled with the Lookups names present and must produce no error output.
        std::vector<Insn> got = Assemble(c.code, &err, Lookups);
        EXPECT_EQ(err, "") << c.code;
        // The record count is checked first so that the per-field loop never indexes past got.
        ASSERT_EQ(got.size(), c.want.size()) << c.code;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].op, c.want[i].op) << c.code << " #" << i;
            EXPECT_EQ(got[i].flags, c.want[i].flags) << c.code << " #" << i;
            EXPECT_EQ(got[i].a, c.want[i].a) << c.code << " #" << i;
            EXPECT_EQ(got[i].b, c.want[i].b) << c.code << " #" << i;
        }
    }
}

TEST(ZqxAssembler, PoolOperandsJumpsAndEditStrings) {
    {
        // The operand of strload is an edit string. "jump 2" is a forward jump, and "jump 0" is
        // not.
        Parsed p(Doc("<context id=\"1\" name=\"c\">strload r1 \"|41 42|\\x43\"\neq r1 1\njump 2\njump 0\n"
                     "</context>\n"));
        EXPECT_TRUE(Has(p.err(), "note: invalid non forward jump\n")) << p.err();
        uint32_t k = p.pi()->contexts[1].code;
        const zqx_insn &s = p.pi()->insns[k];
        EXPECT_EQ(s.op, 0x4c);
        const uint8_t *pool = p.pi()->pool.data();
        // The decoded operand is stored as a length byte followed by the bytes: the hex run 41 42
        // and the escape \x43 give 03 41 42 43.
        EXPECT_EQ(memcmp(pool + s.a, "\x03\x41\x42\x43", 4), 0);
        // The quoted operand itself went into the pool first, as written.
        EXPECT_STREQ((const char *)pool + 1, "|41 42|\\x43");
        // A relative jump is turned into an absolute index: "jump 2" at k+2 gets k+4. "jump 0" at
        // k+3 draws the note and points at itself.
        EXPECT_EQ(p.pi()->insns[k + 2].a, (int32_t)(k + 2 + 2));
        EXPECT_EQ(p.pi()->insns[k + 3].a, (int32_t)(k + 3));
        // maxjump records the furthest jump target, which is k+4.
        EXPECT_EQ(p.pi()->maxjump, (int32_t)(k + 4));
    }
    // Edit strings: escapes, hex runs, and the limit on the bytes they stand for.
    Parsed p(Doc(""));
    struct Case {
        std::string text;
        std::string bytes;  // decoded, or empty with an error
        const char *err;
    };
    std::string run100;
    // A hex run of 100 bytes, each written as "a5 ", shows that separators inside the pipes are
    // skipped.
    for (int i = 0; i < 100; i++) run100 += "a5 ";
    // Decoded strings of 255 bytes are accepted and 256 are refused, which fits the single length
    // byte in front of them.
    std::vector<Case> cases = {
        {"a\\\"b\\\\\\|\\n\\r\\x7f", std::string("a\"b\\|\n\r\x7f"), nullptr},
        {"|41-42 43|z", "ABCz", nullptr},
        {"|" + run100 + "|", std::string(100, '\xa5'), nullptr},
        {std::string(255, 'x'), std::string(255, 'x'), nullptr},
        {std::string(256, 'x'), "", "edit string too long"},
        {"ab\\", "", "missing escape char"},
        {"\\x4", "", "missing hex byte"},
        {"\\xzz", "", "invalid hex byte"},
        {"\\q", "", "unrecognised escape char"},
        {"||", "", "parse error in hexpipe"},
        {"|4g|", "", "parse error in hexpipe"},
        {"|41 42", "", "unterminated hexpipe"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        uint32_t errs = p.pi()->errcount;
        // addprocstr returns the pool offset of the length byte, or -1 after printing an error.
        int32_t off = addprocstr(p.pi(), c.text.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        if (!c.err) {
            ASSERT_GE(off, 0) << c.text;
            const uint8_t *pool = p.pi()->pool.data() + off;
            EXPECT_EQ(pool[0], c.bytes.size()) << c.text;
            EXPECT_EQ(std::string((const char *)pool + 1, c.bytes.size()), c.bytes) << c.text;
        } else {
            EXPECT_EQ(off, -1) << c.text;
            EXPECT_TRUE(Has(err, c.err)) << c.text << err;
            // Restores the error count so that each deliberate failure leaves the shared state as
            // it was before the case.
            p.pi()->errcount = errs;
        }
    }
}

TEST(ZqxAssembler, Errors) {
    struct Case {
        std::string code;
        std::string err;
    };
    // Each bad command must print its message. Inside a context, that message names the context as
    // context="c1".
    std::vector<Case> cases = {
        {"!add r1 2", "error: context=\"c1\": internal op table check failed, instruction add\n"},
        {"log \"x\"", ": error: context=\"c1\": instruction not allowed in this context\n"},
        {"startcount 1", "cannot use startcount in sub"},
        {"loadle r1 3", "invalid load size"},
        {"replace \"ab\" 1", "unrecognised instruction"},
        {"frobnicate", "unrecognised instruction"},
        {"call s", "sub name not found"},
        {"lex nope", "lex type not defined"},
        {"lexregion nope", "lex type not defined"},
        {"modinsert nothing 1", "unrecognised module/type name"},
        {"modinsert top 1", "unrecognised module/type name"},
        {"modinsert scan", "missing operand for modinsert"},
        {"modinsert", "missing operand for modinsert"},
        {"signal e9", "event name 'e9' not defined"},
        {"loadvar r1 nov", "undefined variable name nov"},
        {"gadd r1 g:none", "undefined variable name g:none"},
        {"open 16", "tag out of range"},
        {"open nosuch", "invalid tag name"},
        {"eq r12 1", "invalid register r12"},
        {"eq r8 1", "invalid register\n"},
        {"counter 1", "internal op table check failed, instruction counter"},
        {"pg", "can't use 'pg' in sub, use explicit pgset instead"},
        {"table_get t1 \"s\"", "incorrect 2 args for table_get (requires 3)"},
        {"table_get r1 \"s\" r2", "invalid arg 0 type for table_get"},
        {"packet_debug 4", ""},
        {"strset r1 2", "missing operand for strset"},
        {"strsubstr r1", "missing operand for strsubstr"},
        {"copy r1 5", "missing operand for copy"},
        {"a 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", "cmd too long in one line"},
        {"log \"unterminated", "missing end quote on cmd log \"unterminated"},
    };
    for (const auto &c : cases) {
        std::string err;
        std::vector<Insn> got = Assemble(c.code, &err, Lookups);
        // The expected text in this row is empty, so it would match anything; the specific message
        // is checked here instead.
        if (c.code == "packet_debug 4") {
            // A number is an accepted kind, but the first argument must be a register.
            EXPECT_TRUE(Has(err, "dst not reg")) << err;
            continue;
        }
        EXPECT_TRUE(Has(err, c.err)) << c.code << "\n" << err;
        // These three commands fail on a missing or bad operand after their record was already
        // started.
        if (c.code.rfind("strset", 0) == 0 || c.code.rfind("copy", 0) == 0 || c.code.rfind("loadle", 0) == 0) {
            // The record stays a NOP: nothing was read past the operands given.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].op, 0);
            EXPECT_EQ(got[0].a, 0);
        }
    }
    // The error line of a command inside a connection type names the apptype.
    Parsed p(Doc("<conType ctype=\"1\" tcp=\"1\" port=\"80\" name=\"web\">bogus</conType>\n"));
    EXPECT_TRUE(std::regex_search(p.err(), std::regex("^[0-9]+: error: apptype=\"web\": unrecognised instruction\n")))
        << p.err();
}

TEST(ZqxAssembler, CodeBlocksEndInTwoBreaks) {
    // The first type's block holds two commands. The second type's block holds only whitespace.
    Parsed p(Doc("<conType ctype=\"1\" tcp=\"1\" port=\"80\">\n  eq r1 1\n  gt r2 2\n</conType>\n"
                 "<conType ctype=\"2\" udp=\"1\" port=\"53\">\n</conType>\n"));
    EXPECT_EQ(p.err(), "");
    const auto &in = p.pi()->insns;
    // Five records: the set-up BREAK at index 0, eq and gt, and the two closing BREAKs of the
    // first block. The empty block adds none.
    ASSERT_EQ(in.size(), 5u);
    uint16_t want[5] = {0x01, 0x02, 0x05, 0x01, 0x01};
    for (int i = 0; i < 5; i++) EXPECT_EQ(in[i].op, want[i]) << i;
    EXPECT_EQ(p.pi()->subdepth, 0);
    // After both end tags the nesting depth is back to 0, and lastcount equals the table size of
    // 5.
    EXPECT_EQ(p.pi()->lastcount, 5u);
}

TEST(ZqxAssembler, TagPragmasAndTextBetweenElements) {
    {
        // declare_tag with 16 is refused, "web" stays undeclared, and the text between elements
        // draws a note. The later use_tag still sets the current tag.
        Parsed p(Doc("#pragma declare_tag(16, \"web\")\n"
                     "<context id=\"1\" name=\"c\">open web\nopen bwd</context>\n"
                     "junk\n#pragma use_tag(\"uriquery\")\n"));
        EXPECT_TRUE(Has(p.err(), "error: invalid tag value\n"));
        EXPECT_TRUE(Has(p.err(), "error: tag name already defined\n"));
        EXPECT_TRUE(Has(p.err(), "error: context=\"c\": invalid tag name\n")) << p.err();
        EXPECT_TRUE(Has(p.err(), "note: spurious non comment text between elements\n"));
        uint32_t k = p.pi()->contexts[1].code;
        // The undeclared "web" leaves A at 1, and "bwd" resolves to 0 here.
        EXPECT_EQ(p.pi()->insns[k].a, 1);
        EXPECT_EQ(p.pi()->insns[k + 1].a, 0);
        EXPECT_EQ(p.pi()->pragmatag, 3);
    }
    {
        // Tag names start from the predefined four in every compilation.
        Parsed p(Doc("<context id=\"1\" name=\"c\">open bwd</context>\n#pragma tag(16)\n"));
        EXPECT_TRUE(Has(p.err(), "error: tag out of range\n"));
        EXPECT_EQ(p.pi()->insns[p.pi()->contexts[1].code].a, 1);
        EXPECT_EQ(p.pi()->pragmatag, -1);
    }
    struct Case {
        const char *text;
        int tag;
        const char *err;
    };
    std::vector<Case> cases = {
        {"#pragma tag(5)", 5, ""},
        {"  #pragma use_tag(\"#0\")", 0, ""},
        {"#pragma use_tag(\"\")", 0, ""},
        {"#pragma use_tag(\"URI\")", 2, ""},
        {"#pragma declare_tag(9, \"ftp\")\n#pragma use_tag(\"ftp\")", 9, ""},
        {"#pragma declare_tag 9", -1, "syntax error in declare_tag pragma"},
        {"#pragma use_tag uri", -1, "syntax error in use_tag pragma"},
        {"#pragma tag 5", -1, "syntax error in tag pragma"},
        {"#pragma once", -1, "note: unrecognised pragma #pragma once"},
        {"# a comment", -1, ""},
    };
    for (const auto &c : cases) {
        Parsed p(Doc(std::string(c.text) + "\n"));
        EXPECT_EQ(p.pi()->pragmatag, c.tag) << c.text;
        if (*c.err)
            EXPECT_TRUE(Has(p.err(), c.err)) << c.text << p.err();
        else
            EXPECT_EQ(p.err(), "") << c.text;
    }
}

TEST(ZqxAddresses, Ipv4AndSchedules) {
    Parsed p(Doc(""));
    struct Ip {
        const char *text;
        int rc;
        uint32_t addr, mask;
        const char *err;
    };
    std::vector<Ip> ips = {
        {"10.1.2.3", 8, 0x0A010203u, 0xffffffffu, ""},
        {"10.1.*.*/8", 8, 0x0A010000u, 0xffff0000u, ""},
        {"255.0.0.1-", 9, 0xff000001u, 0xffffffffu, ""},
        {"10.1.2", -1, 0, 0, ""},
        {"10.1.256.1", -1, 0, 0, "invalid ip - field out of range 1-255"},
        {"10,1.2.3", -1, 0, 0, "invalid ip field seperator"},
        {"10.a.2.3", -1, 0, 0, "invalid ip field"},
    };
    for (const auto &c : ips) {
        testing::internal::CaptureStderr();
        uint32_t a = 0, m = 0;
        int rc = parseIpv4(p.pi(), c.text, &a, &m);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.text;
        // Address and mask are only checked when the parse succeeded.
        if (rc >= 0) {
            EXPECT_EQ(a, c.addr) << c.text;
            EXPECT_EQ(m, c.mask) << c.text;
        }
        if (*c.err)
            EXPECT_TRUE(Has(err, c.err)) << c.text << err;
        else
            EXPECT_EQ(err, "") << c.text;
    }
    struct Sched {
        std::string text;
        int rc;
        const char *err;
    };
    // Sets hours 0, 9 and 167 out of 168. Bits fill each byte from its lowest bit: hour 9 is byte
    // 1 bit 1 (0x02), and hour 167 is byte 20 bit 7 (0x80).
    std::string hours(168, '0');
    hours[0] = '1';
    hours[9] = '1';
    hours[167] = '1';
    // Schedules must be exactly 168 characters of '0' or '1' and must not be all zero.
    std::vector<Sched> scheds = {{hours, 0, ""},
                                 {std::string(167, '1'), -1, "bitmap attribute too short"},
                                 {std::string(169, '1'), -1, "bitmap schedule too long"},
                                 {std::string(168, '0'), -1, "schedule makes filter null"},
                                 {std::string(100, '1') + "2", -1, "invalid bit in bitmap"}};
    for (const auto &c : scheds) {
        uint8_t bits[21];
        // Filling with 0xee makes any byte that schedattr fails to write show up as a mismatch.
        memset(bits, 0xee, sizeof bits);
        testing::internal::CaptureStderr();
        int rc = schedattr(p.pi(), c.text.c_str(), bits);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.text.size();
        if (rc == 0) {
            EXPECT_EQ(bits[0], 0x01);
            EXPECT_EQ(bits[1], 0x02);
            EXPECT_EQ(bits[20], 0x80);
            for (int i = 2; i < 20; i++) EXPECT_EQ(bits[i], 0);
        } else {
            EXPECT_TRUE(Has(err, c.err)) << err;
        }
    }
    // Clears the errors that the failing address and schedule cases added to the shared parse
    // state.
    p.pi()->errcount = 0;
}
