// Packet engine: lists, schedules, packet filters and their children, logging policies, and the packet
// rule finishing (order, built-in rules, micro tables).
#include <string.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zqx_test_util.h"

using namespace zqxt;

namespace {



// Settings go before the packet engine section, its elements inside.
std::string Engine(const std::string &body, const std::string &settings = "") {
    // Concatenates the settings ahead of the opening PacketEngine tag and wraps the whole in Doc,
    // so a call with only a body yields an engine section and nothing else; the newlines keep each
    // part on its own line in the text handed to the parser.
    return Doc(settings + "<PacketEngine>\n" + body + "\n</PacketEngine>\n");
}

// Turns on the setting that the ProgramList and UserList checks look for; without it those
// elements give a fatal error, as the first cases of ProgramsAndUsers show.
std::string AdvFw() { return "<SystemSetting name=\"advFwEnabled\" value=\"true\"/>\n"; }

uint32_t U32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

}  // namespace

// Each case parses one bare PacketFilter and checks the fields it sets; a value of 0 means the
// attribute left that field alone.
TEST(ZqxPacketFilters, Attributes) {
    // proto and proto2 come from one protocol value: 0x0611 gives 17 from its low byte and 6 from
    // its high byte. flags starts at 0x40: the Not attributes add 0x18, packetDirection adds 0x20,
    // type adds 0x80, and disableLog clears 0x40.
    struct Case {
        const char *attrs;
        uint16_t proto, proto2, prio;
        uint32_t action;
        uint8_t flags, flags2;
    };
    // Attribute order matters: filterAction sets the priority itself, so a priority written before
    // it is lost (0) and one written after it stays (7). filterAction 5 and 0 both give priority 4
    // and action 3, and 5 also sets flags2 bit 0x01.
    std::vector<Case> cases = {
        {"protocol=\"0x0611\"", 17, 6, 0, 0, 0x40, 0},
        {"protocol=\"6\" protocolNot=\"1\" frameTypeNot=\"true\"", 6, 0, 0, 0, 0x58, 0},
        {"priority=\"7\" filterAction=\"1\"", 0, 0, 0, 0, 0x40, 0},
        {"filterAction=\"1\" priority=\"7\"", 0, 0, 7, 0, 0x40, 0},
        {"filterAction=\"5\"", 0, 0, 4, 3, 0x40, 0x01},
        {"filterAction=\"0\" packetDirection=\"1\"", 0, 0, 4, 3, 0x60, 0},
        {"type=\"1\"", 0, 0, 0, 0, 0xC0, 0},
        {"type=\"1\" disableLog=\"true\"", 0, 0, 0, 0, 0x80, 0},
        {"log_first_pdu=\"1\"", 0, 0, 0, 0, 0x40, 0x04},
        {"logPduFirst=\"1\" logPduPeriod=\"30\" name=\"x PCAP HDR\"", 0, 0, 0, 0, 0x40, 0x0A},
    };
    for (const auto &c : cases) {
        Parsed p(Engine(std::string("<PacketFilter ") + c.attrs + "/>"));
        EXPECT_EQ(p.err(), "") << c.attrs;
        // Each case must yield exactly one rule; a failed filter would leave the vector empty and
        // the index below would be out of range.
        ASSERT_EQ(p.pi()->pktrules.size(), 1u) << c.attrs;
        const zqx_pktrule &r = p.pi()->pktrules[0];
        EXPECT_EQ(r.proto, c.proto) << c.attrs;
        EXPECT_EQ(r.proto2, c.proto2) << c.attrs;
        EXPECT_EQ(r.prio, c.prio) << c.attrs;
        EXPECT_EQ(r.action, c.action) << c.attrs;
        EXPECT_EQ(r.flags, c.flags) << c.attrs;
        EXPECT_EQ(r.flags2, c.flags2) << c.attrs;
        // With no interfaces attribute the rule applies to every interface: all 32 mask bits are
        // set.
        EXPECT_EQ(r.ifaces, 0xffffffffu);
    }
    // Each of these values must be rejected: action 9, an interface mask of 0, schedule 4 with no
    // Schedule defined, and a context name that was never declared.
    for (const char *bad : {"filterAction=\"9\"", "interfaces=\"0\"", "scheduleId=\"4\"", "context=\"zz\""}) {
        Parsed p(Engine(std::string("<PacketFilter ") + bad + "/>"));
        EXPECT_NE(p.err().find("error:"), std::string::npos) << bad;
    }
}

// All lists sit in one document, so the parser has to report every bad list and still keep the
// good ones that come before and after it.
TEST(ZqxPacketFilters, Lists) {
    Parsed p(Engine("<PortList id=\"1\" items=\"80,1000-2000\"/><PortList id=\"2\" items=\"70000,0x10\"/>"
                    "<PortList id=\"3\" items=\"80a\"/><PortList id=\"4\"/><PortList items=\"5\"/>"
                    "<IpList id=\"1\" items=\"10.1.*.*\"/><iplist id=\"2\" items=\"10.0.0.0/33,1.2.3.4-1.2.3.9\"/>"
                    "<IpList id=\"3\" items=\"fe80::1/64,10.0.0.0/255.0.0.0,1.2.3.4x,5.5.5.5\"/>"
                    "<MacList id=\"1\" items=\"00:11:22:33:44:55\"/><MacList id=\"2\" items=\"00-11,1:2:3:4:5:6:7:8,1ff\"/>"));
    zqx_pinfo *pi = p.pi();
    // Every message has to appear in the one error text, which shows the parser goes on past each
    // bad list.
    for (const char *msg : {"port out of range 0-65535", "invalid port/port range format", "missing items attribute",
                            "missing id attribute", "invalid cidr > 32", "invalid ip format, cidr/mask expected",
                            "invalid mac seperator", "mac address too long", "invalid mac address"})
        EXPECT_TRUE(Has(p.err(), msg)) << msg;
    // A single port is stored as a range whose low and high are equal, so "80,1000-2000" becomes
    // two entries in the shared portranges pool, starting at pl.first.
    ASSERT_TRUE(pi->portlists.count(1));
    zqx_listref pl = pi->portlists[1];
    EXPECT_EQ(pl.count, 2);
    EXPECT_EQ(pi->portranges[pl.first].low, 80);
    EXPECT_EQ(pi->portranges[pl.first].high, 80);
    EXPECT_EQ(pi->portranges[pl.first + 1].low, 1000);
    EXPECT_EQ(pi->portranges[pl.first + 1].high, 2000);
    // In "70000,0x10" the out-of-range item is dropped but the rest of the list is kept, and hex
    // is accepted: 0x10 becomes port 16, so the count is 1.
    EXPECT_EQ(pi->portlists[2].count, 1);
    EXPECT_EQ(pi->portranges[pi->portlists[2].first].low, 16);
    // A list with no items is never registered, so count() is 0 rather than the list being present
    // and empty.
    EXPECT_FALSE(pi->portlists.count(4));

    // Mask entries and range entries go to two separate byte pools. Each IP list keeps a first
    // index and a count into each of them, and the pools are read here as arrays of zqx_ipent.
    const zqx_ipent *mk = (const zqx_ipent *)pi->ipmask.data();
    const zqx_ipent *rg = (const zqx_ipent *)pi->iprange.data();
    zqx_iplistref l1 = pi->iplists[1], l2 = pi->iplists[2], l3 = pi->iplists[3];
    // "10.1.*.*" becomes a single mask entry: each wildcard octet gives a zero byte in both addr
    // and mask, the bytes are stored low octet first, and flags 0 marks IPv4.
    ASSERT_EQ(l1.mcount, 1);
    EXPECT_EQ(memcmp(mk[l1.mfirst].addr, "\x00\x00\x01\x0a", 4), 0);
    EXPECT_EQ(memcmp(mk[l1.mfirst].mask, "\x00\x00\xff\xff", 4), 0);
    EXPECT_EQ(mk[l1.mfirst].flags, 0);
    ASSERT_EQ(l2.mcount, 1);
    ASSERT_EQ(l2.rcount, 1);
    EXPECT_EQ(U32(mk[l2.mfirst].mask), 0xffffffffu);
    EXPECT_EQ(U32(rg[l2.rfirst].addr), 0x01020304u);
    EXPECT_EQ(U32(rg[l2.rfirst].mask), 0x01020309u);
    // The IPv6 entry and the dotted mask; the list stops at the bad entry.
    ASSERT_EQ(l3.mcount, 2);
    // IPv6 uses flags 1 and stores all 16 bytes in written order (fe 80 ... 01), unlike the
    // reversed IPv4 bytes; /64 turns into eight 0xff mask bytes.
    const zqx_ipent &v6 = mk[l3.mfirst];
    EXPECT_EQ(v6.flags, 1);
    EXPECT_EQ(v6.addr[0], 0xfe);
    EXPECT_EQ(v6.addr[1], 0x80);
    EXPECT_EQ(v6.addr[15], 0x01);
    for (int i = 2; i < 15; i++) EXPECT_EQ(v6.addr[i], 0);
    for (int i = 0; i < 16; i++) EXPECT_EQ(v6.mask[i], i < 8 ? 0xff : 0) << i;
    EXPECT_EQ(U32(mk[l3.mfirst + 1].mask), 0xff000000u);

    // Each MAC entry holds a byte count n and the bytes b; a full six-group address gives n = 6.
    const zqx_macent *m = (const zqx_macent *)pi->macs.data();
    ASSERT_EQ(pi->maclists[1].count, 1);
    EXPECT_EQ(m[0].n, 6);
    EXPECT_EQ(memcmp(m[0].b, "\x00\x11\x22\x33\x44\x55", 6), 0);
    // List 2 has only bad items (a dash separator, eight groups, a group "1ff"), so it exists but
    // is empty.
    EXPECT_EQ(pi->maclists[2].count, 0);
    // Clears the error tally left by the deliberate errors above.
    p.pi()->errcount = 0;
}

TEST(ZqxPacketFilters, SchedulesEndpointsAndFlags) {
    {
        // Schedule 3 covers all 168 hours of the week, schedule 4 none (which makes any filter
        // using it null), and schedule 5 is one hour short and also carries an attribute that is
        // not recognised.
        Parsed p(Engine("<Schedule id=\"3\" name=\"all\" hourOfWeek=\"" + std::string(168, '1') +
                        "\"/><Schedule id=\"4\" hourOfWeek=\"" + std::string(168, '0') + "\"/><Schedule id=\"5\" "
                        "hourOfWeek=\"" + std::string(167, '1') + "\" color=\"1\"/>"
                        "<PacketFilter scheduleId=\"3\"><SourceInfo ip=\"10.1.2.3\" ports=\"22\" portNot=\"1\"/>"
                        "<DestInfo ipFrom=\"1.1.1.1\"/></PacketFilter>"
                        "<PacketFilter><SourceInfo ip=\"1.2.3.4\" ipFrom=\"1.1.1.1\" ipTo=\"1.1.1.2\"/><DestInfo "
                        "ipListId=\"77\" mac=\"01:02\" macNot=\"true\"/><Flags tcpFlags=\"18\" not=\"1\"/></PacketFilter>"));
        zqx_pinfo *pi = p.pi();
        for (const char *msg : {"schedule makes filter null", "bitmap attribute too short",
                                "unrecognised schedule attribute", "missing ipTo or ipFrom", "multiple ip definitions",
                                "ip list id not previously defined"})
            EXPECT_TRUE(Has(p.err(), msg)) << msg;
        // Only two schedule slots are kept, each ZQX_SCHED_SIZE bytes; schedule 3 sits in the
        // second slot, which is why filter a refers to it as index 1.
        ASSERT_EQ(pi->scheds.size(), 2u * ZQX_SCHED_SIZE);
        // The 168 hour bits pack eight to a byte into 21 bytes of 0xff; the byte after them is
        // zero.
        for (int i = 0; i < 21; i++) EXPECT_EQ(pi->scheds[ZQX_SCHED_SIZE + i], 0xff) << i;
        EXPECT_EQ(pi->scheds[ZQX_SCHED_SIZE + 21], 0);
        ASSERT_EQ(pi->pktrules.size(), 2u);
        const zqx_pktrule &a = pi->pktrules[0];
        EXPECT_EQ(a.sched, 1u);
        const zqx_ipent *mk = (const zqx_ipent *)pi->ipmask.data();
        ASSERT_EQ(a.src.ip.mcount, 1);
        EXPECT_EQ(U32(mk[a.src.ip.mfirst].addr), 0x0A010203u);
        EXPECT_EQ(U32(mk[a.src.ip.mfirst].mask), 0xffffffffu);
        EXPECT_EQ(a.src.flags, 0x04);
        EXPECT_EQ(a.src.ports.count, 1);
        EXPECT_EQ(a.dst.ip.rcount, 1);
        // Filter b: a SourceInfo with both ip and a from/to pair gives the multiple-definition
        // error, ipListId 77 is undefined, a two-group mac with macNot gives one MAC and dst.flags
        // 0x02, and Flags with not adds 0x04 and 0x01 to the base 0x40.
        const zqx_pktrule &b = pi->pktrules[1];
        EXPECT_EQ(b.dst.macs.count, 1);
        EXPECT_EQ(b.dst.flags, 0x02);
        EXPECT_EQ(b.tcpflags, 18);
        EXPECT_EQ(b.flags, 0x40 | 0x04 | 0x01);
        // Clears the tally of the errors these filters were built to raise.
        pi->errcount = 0;
    }
    {
        // Solicited ICMP replies: the filter's own Flags lose ICMP type and code; the next filter keeps its.
        Parsed p(Engine("<PacketFilter name=\"Allow solicited ICMP replies\"><Flags icmpType=\"3\" icmpCode=\"1\" "
                        "anyFlags=\"1\"/></PacketFilter>"
                        "<PacketFilter name=\"Allow solicited ICMP replies\"/>"
                        "<PacketFilter><Flags icmpType=\"3\"/></PacketFilter>"));
        // The first filter's icmpType, icmpCode and anyFlags all end up as zero, flag bits 0x06
        // included. A filter with only icmpType keeps the type and does not set bit 0x04.
        EXPECT_EQ(p.err(), "");
        const auto &r = p.pi()->pktrules;
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[0].icmptype, 0);
        EXPECT_EQ(r[0].icmpcode, 0);
        EXPECT_EQ(r[0].flags & 0x06, 0);
        EXPECT_EQ(r[2].icmptype, 3);
        EXPECT_EQ(r[2].flags & 0x04, 0);
    }
    {
        // A guest's filter naming a context is dropped, children and all.
        zqc_is_guest = 1;
        // The guest flag is global and is read while parsing, so it is set just for this
        // construction and reset at once. The filter with a context name and the one with
        // ruleContextId are both dropped; only the plain filter is left, with context 0. Its
        // dropped DestInfo port never reaches the port pool.
        Parsed p(Doc("<context id=\"1\" name=\"c\"/>\n<PacketEngine><PacketFilter context=\"c\" protocol=\"6\">"
                     "<DestInfo ports=\"80\"/></PacketFilter><PacketFilter ruleContextId=\"1\"/><PacketFilter/>"
                     "</PacketEngine>\n"));
        zqc_is_guest = 0;
        EXPECT_EQ(p.err(), "");
        ASSERT_EQ(p.pi()->pktrules.size(), 1u);
        EXPECT_EQ(p.pi()->pktrules[0].context, 0u);
        EXPECT_TRUE(p.pi()->portranges.empty());
    }
    {
        // Without the guest flag, the same context name is resolved through the context element to
        // id 1.
        Parsed p(Doc("<context id=\"1\" name=\"c\"/>\n<PacketEngine><PacketFilter context=\"c\"/></PacketEngine>\n"));
        ASSERT_EQ(p.pi()->pktrules.size(), 1u);
        EXPECT_EQ(p.pi()->pktrules[0].context, 1u);
    }
}

TEST(ZqxPacketFilters, ProgramsAndUsers) {
    qtest::TempDir d;
    struct Case {
        std::string body;
        const char *err;
    };
    // Both cases run the real compiler binary. A ProgramList or UserList without its firewall
    // setting is fatal: the exit status is 1, the specific message is printed without the general
    // parsing summary, and no output table file is written.
    for (const Case &c : {Case{"<ProgramList id=\"1\" items=\"/bin/sh\"/>",
                               "Application Firewall not enabled, should not have ProgramList in the rule\n"},
                          Case{"<UserList id=\"1\"/>", "User-based Firewall not enabled, should not have UserList in the rule\n"}}) {
        qtest::WriteFile(d / "r.xml", Doc(BasePorts() + "<PacketEngine>" + c.body + "</PacketEngine>\n"));
        RunResult r = RunProg({ZQC_BIN, "-r", "-c", "r.xml"}, d.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(Has(r.err, c.err)) << r.err;
        EXPECT_FALSE(Has(r.err, "errors during parsing"));
        struct stat st;
        // stat fails because the output file does not exist.
        EXPECT_NE(stat((d / "r.qkf").c_str(), &st), 0);
    }
    {
        // A path longer than 1,024 characters is skipped whole, never cut to another path.
        Parsed p(Doc(AdvFw() + "<PacketEngine><ProgramList id=\"4\" items=\"/" + std::string(1100, 'a') +
                     ",/ok\"/></PacketEngine>\n"));
        // The error quotes the start of the long path and ends with the conversion failure; the
        // item after it, "/ok", is still parsed.
        EXPECT_TRUE(Has(p.err(), "Process [/aaaa")) << p.err().substr(0, 100);
        EXPECT_TRUE(Has(p.err(), "] convert to byte array failed"));
        EXPECT_EQ(p.pi()->proclists[4].count, 1);
        // Paths are stored as 32-bit code units with no terminator counted: "/ok" is 3 units of 4
        // bytes, so 12.
        EXPECT_EQ(((const zqx_procent *)p.pi()->procs.data())->len, 12u);
    }
    Parsed p(Doc(AdvFw() + "<PacketEngine><ProgramList id=\"4\" items=\"/opt/b\xc3\xafn,/x\"/>"
                           "<UserList id=\"7\"><User platform=\"1\" name=\"al\" sid=\"0102ff\"/>"
                           "<User platform=\"2\" name=\"bo\" sid=\"S-1\"/><User platform=\"1\" name=\"\" sid=\"01\"/>"
                           "<User platform=\"3\" name=\"x\" sid=\"1\"/></UserList>"
                           "<PacketFilter><ProgramInfo programListId=\"4,5\"/><UserInfo localUserListId=\"7\" "
                           "remoteUserListId=\"9\"/></PacketFilter><PacketFilter><ProgramInfo programListId=\"\"/>"
                           "</PacketFilter></PacketEngine>\n"));
    zqx_pinfo *pi = p.pi();
    // A user on platform 3 is reported and dropped, and so is the user with an empty name; "al"
    // and "bo" remain. The platform 1 sid "0102ff" is hex-decoded to three bytes, and the platform
    // 2 sid "S-1" is kept as text.
    EXPECT_TRUE(Has(p.err(), "The user name is in not supported platform"));
    // remoteUserListId 9 names no list, so ruser ends up with no entries; an empty programListId
    // is its own error.
    EXPECT_TRUE(Has(p.err(), "user list id not previously defined"));
    EXPECT_TRUE(Has(p.err(), "process list id not provided in ProcessListsId"));
    const zqx_procent *pe = (const zqx_procent *)pi->procs.data();
    ASSERT_EQ(pi->proclists[4].count, 2);
    // "/opt/b\xc3\xafn" decodes from UTF-8 into 8 characters, so 32 bytes. The ï (U+00EF) is the
    // seventh character, at byte 24, and the n follows at 28, each little-endian in four bytes.
    EXPECT_EQ(pe[0].len, 32u);
    // Paths, names and sids all live in the shared pktpool and are reached by the offsets stored
    // in their entries.
    const uint8_t *w = pi->pktpool.data() + pe[0].off;
    EXPECT_EQ(memcmp(w, "\x2f\x00\x00\x00", 4), 0);
    EXPECT_EQ(memcmp(w + 24, "\xef\x00\x00\x00\x6e\x00\x00\x00", 8), 0);
    ASSERT_EQ(pi->userlists[7].count, 2);
    const zqx_userent *u = (const zqx_userent *)pi->users.data();
    EXPECT_EQ(u[0].sidlen, 3u);
    EXPECT_EQ(memcmp(pi->pktpool.data() + u[0].sid, "\x01\x02\xff", 3), 0);
    EXPECT_EQ(memcmp(pi->pktpool.data() + u[0].name, "al", 2), 0);
    EXPECT_EQ(memcmp(pi->pktpool.data() + u[1].sid, "S-1", 3), 0);
    const zqx_pktrule &r = pi->pktrules[0];
    EXPECT_EQ(r.procs.count, 2);
    EXPECT_EQ(r.luser.count, 2);
    EXPECT_EQ(r.ruser.count, 0);
    pi->errcount = 0;
}

TEST(ZqxPacketFinishing, OrderBuiltinsAndCoveredPorts) {
    zqx_header hdr;
    std::string err;
    // Compiles in process with a table path that does not exist. On failure hdr.list stays null
    // and err holds what the compilation printed.
    CompileInProcess(Engine("<PacketFilter id=\"1\" priority=\"4\" filterAction=\"3\"/>"
                                     "<PacketFilter id=\"2\" filterAction=\"1\" priority=\"7\"/>"
                                     "<PacketFilter id=\"3\" priority=\"4\" filterAction=\"4\"/>"
                                     "<PacketFilter id=\"4\" priority=\"4\" filterAction=\"3\"/>", BasePorts()),
                     "/nonexistent", &hdr, &err);
    ASSERT_NE(hdr.list, nullptr) << err;
    const zqx_pktrule *r = (const zqx_pktrule *)hdr.list->a[ZQX_L_PKTRULES].p;
    // User rules (4,2), (7,0), (4,4), (4,2): priority descending, action descending, equal keys in document order.
    uint32_t ids[4] = {2, 3, 1, 4};
    for (int i = 0; i < 4; i++) EXPECT_EQ(r[i].id, ids[i]) << i;
    EXPECT_EQ(r[0].prio, 7);
    // Then the built-ins (agent pair, manager pair, ARP, DNS, DHCP, ICMP) in their own order.
    ASSERT_EQ(hdr.list->a[ZQX_L_PKTRULES].n, 4u + 2 + 2 + 2 + 2 + 4 + 1);
    for (int i = 4; i < 17; i++) EXPECT_EQ(r[i].flags2, PKT_F2_BUILTIN) << i;
    EXPECT_EQ(r[8].frametype, 0x0806);
    // The DHCP group starts with an IPv4 UDP rule at 12 and ends with an IPv6 rule at 15.
    EXPECT_EQ(r[12].frametype, 0x0800);
    EXPECT_EQ(r[12].proto, 17);
    EXPECT_EQ(r[15].frametype, 0x86DD);
    EXPECT_EQ(r[16].proto, 1);
    zqx_free_tables(&hdr);

    // Agent ports handled by a user rule: no built-in agent rules.
    CompileInProcess(Engine("<PacketFilter priority=\"4\" filterAction=\"4\" protocol=\"6\" "
                                     "packetDirection=\"1\"><DestInfo ports=\"4118\"/></PacketFilter>",
                            BasePorts() + "<SystemSetting name=\"customizeForceAllowZQA\" value=\"true\"/>"),
                     "/nonexistent", &hdr, &err);
    ASSERT_NE(hdr.list, nullptr) << err;
    r = (const zqx_pktrule *)hdr.list->a[ZQX_L_PKTRULES].p;
    const zqx_portrange *pr = (const zqx_portrange *)hdr.list->a[ZQX_L_PORTS].p;
    int agent = 0;
    // Looks at both endpoints of every built-in rule for a first port range starting at 4118; with
    // the user rule already covering that port and the force setting on, none may exist.
    for (uint32_t i = 0; i < hdr.list->a[ZQX_L_PKTRULES].n; i++)
        for (const zqx_endpoint *e : {&r[i].src, &r[i].dst})
            if ((r[i].flags2 & PKT_F2_BUILTIN) && e->ports.count && pr[e->ports.first].low == 4118) agent++;
    EXPECT_EQ(agent, 0);
    zqx_free_tables(&hdr);

    qtest::TempDir d;
    // An agentPort value that is not a number makes the agent port list fail while the built-ins
    // are being added, which stops the binary with status 1.
    qtest::WriteFile(d / "r.xml", Engine("<PacketFilter priority=\"4\" filterAction=\"4\" protocol=\"6\" "
                                         "packetDirection=\"1\"><DestInfo ports=\"80\"/></PacketFilter>",
                                         "<SystemSetting name=\"agentPort\" value=\"80x\"/><SystemSetting "
                                         "name=\"customizeForceAllowZQA\" value=\"true\"/>"));
    RunResult run = RunProg({ZQC_BIN, "-r", "-c", "r.xml"}, d.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.err, "error: error in agent port list")) << run.err;
}

TEST(ZqxPacketFinishing, MicroTables) {
    // tcp is the byte offset of the TCP port bitmap inside a micro row, so port p is bit tcp*8 +
    // p; proto is the bit offset of the IP-protocol bitmap, so protocol n is bit n.
    const uint32_t tcp = 32, proto = 0;
    struct Case {
        const char *filter;
        // dir1 selects micro_a for filters with packetDirection 1; all others are expected in
        // micro_b, and the other table must stay all zero.
        bool dir1;
        int rows;
        std::vector<std::pair<uint32_t, uint32_t>> bits;  // (row, bit offset) set
        std::vector<std::pair<uint32_t, uint32_t>> clear;
        const char *note;
    };
    // Only a rule with priority 4 and action 4 on IPv4 with source ports, or on a bare protocol,
    // becomes a bypass entry. The IPv6 frame type and destination-only ports both leave the bits
    // clear, and no bypass message is printed for them.
    std::vector<Case> cases = {
        {"priority=\"4\" filterAction=\"4\" protocol=\"6\" frameType=\"0x800\"><SourceInfo ports=\"22\"/>", false, 1,
         {{0, tcp * 8 + 22}}, {}, "as port bypass"},
        {"priority=\"4\" filterAction=\"4\" protocol=\"6\" frameType=\"0x800\" interfaces=\"10\"><SourceInfo "
         "ports=\"22,65535\"/>",
         false, 3, {{1, tcp * 8 + 22}, {2, tcp * 8 + 22}, {2, tcp * 8 + 65535}}, {{0, tcp * 8 + 22}}, "as port bypass"},
        {"priority=\"4\" filterAction=\"4\" protocol=\"47\" frameType=\"0x800\" packetDirection=\"1\">", true, 1,
         {{0, proto + 47}}, {{0, proto}}, "as ip bypass"},
        {"priority=\"4\" filterAction=\"4\" protocol=\"6\" frameType=\"0x86dd\"><SourceInfo ports=\"22\"/>", false, 1,
         {}, {{0, tcp * 8 + 22}}, nullptr},
        {"priority=\"4\" filterAction=\"4\" protocol=\"6\" frameType=\"0x800\"><DestInfo ports=\"22\"/>", false, 1, {},
         {{0, tcp * 8 + 22}}, nullptr},
    };
    for (const auto &c : cases) {
        zqx_header hdr;
        std::string err;
        CompileInProcess(Engine("<PacketFilter " + std::string(c.filter) + "</PacketFilter>", BasePorts()), "/nonexistent", &hdr, &err);
        ASSERT_NE(hdr.list, nullptr) << c.filter << err;
        EXPECT_EQ(hdr.micro_rows, (uint32_t)c.rows) << c.filter;
        const uint8_t *rows = c.dir1 ? hdr.micro_a : hdr.micro_b;
        const uint8_t *others = c.dir1 ? hdr.micro_b : hdr.micro_a;
        // Rows are ZQX_MICRO_ROW bytes apart and bits are taken from the low end of each byte: TCP
        // port 22 is bit 278, which is byte 34, bit 6.
        auto bit = [](const uint8_t *rs, uint32_t row, uint32_t b) {
            return (rs[(size_t)row * ZQX_MICRO_ROW + b / 8] >> (b % 8)) & 1;
        };
        for (const auto &b : c.bits) EXPECT_EQ(bit(rows, b.first, b.second), 1) << c.filter << " " << b.second;
        for (const auto &b : c.clear) EXPECT_EQ(bit(rows, b.first, b.second), 0) << c.filter << " " << b.second;
        bool any = false;
        for (size_t i = 0; i < (size_t)c.rows * ZQX_MICRO_ROW; i++) any = any || others[i];
        EXPECT_FALSE(any) << c.filter;
        if (c.note)
            EXPECT_TRUE(Has(err, c.note)) << err;
        else
            EXPECT_FALSE(Has(err, "bypass rule")) << err;
        if (c.rows == 3) {
            // micro_ifrow maps an interface number to its row; interface 2, which the filter does
            // not name, maps to row 0.
            EXPECT_EQ(hdr.micro_ifrow[1], 1u);
            EXPECT_EQ(hdr.micro_ifrow[3], 2u);
            EXPECT_EQ(hdr.micro_ifrow[2], 0u);
        }
        zqx_free_tables(&hdr);
    }
    // A rule of higher priority sorted first ends the bypass run.
    zqx_header hdr;
    CompileInProcess(Engine("<PacketFilter priority=\"7\" filterAction=\"2\"/><PacketFilter priority=\"4\" "
                                     "filterAction=\"4\" protocol=\"6\" frameType=\"0x800\"><SourceInfo ports=\"22\"/>"
                                     "</PacketFilter>", BasePorts()),
                     "/nonexistent", &hdr);
    ASSERT_NE(hdr.list, nullptr);
    // tcp + 22/8 is byte 34, the byte of row 0 that holds the port 22 bit; the whole byte has to
    // be zero.
    EXPECT_EQ(hdr.micro_b[tcp + 22 / 8], 0);
    zqx_free_tables(&hdr);
}

TEST(ZqxLogging, PolicyElements) {
    zqx_header hdr;
    std::string err;
    // Policy 5 has a wildcard Status and an open-ended DestPort. Policy 6 is an ignore policy with
    // a ranked SourceIP, an Interface given as a mac and an Action range.
    CompileInProcess(Engine("<LoggingPolicy id=\"5\" priority=\"9\" memory=\"1008\" frameType=\"0x800\" "
                                     "protocol=\"6\"><Field name=\"Status\" value=\"*\"/><Field name=\"DestPort\" "
                                     "from=\"1024\"/></LoggingPolicy>"
                                     "<LoggingPolicy id=\"6\" priority=\"2\" ignore=\"1\"><Field rank=\"0\" "
                                     "name=\"SourceIP\" value=\"10.0.0.1\"/><Field name=\"Interface\" value=\"01:02\"/>"
                                     "<Field name=\"Action\" from=\"2\" to=\"3\"/></LoggingPolicy>", BasePorts()),
                     "/nonexistent", &hdr, &err);
    ASSERT_NE(hdr.main, nullptr) << err;
    ASSERT_EQ(hdr.nlogpol, 2u);
    const zqx_logpol *lp = (const zqx_logpol *)hdr.logpol;
    EXPECT_EQ(lp[0].id, 5);
    EXPECT_EQ(lp[0].prio, 9);
    // memory 1008 is stored as 21. The four bytes at offset 36 hold frame type 0x0800 high byte
    // first, then protocol 6, then 0xc0.
    EXPECT_EQ(lp[0].memory, 21);
    EXPECT_EQ(lp[0].flags, 0x02);
    EXPECT_EQ(memcmp((const uint8_t *)&lp[0] + 36, "\x08\x00\x06\xc0", 4), 0);
    // f[0] is not checked. The wildcard Status becomes code 6 with the full range 0 to 0xffffffff.
    EXPECT_EQ(lp[0].f[1].code, 6);
    EXPECT_EQ(U32(lp[0].f[1].v), 0u);
    EXPECT_EQ(U32(lp[0].f[1].v + 4), 0xffffffffu);
    EXPECT_EQ(lp[0].f[2].code, 11);
    // A DestPort with only from is stored as a port list reference whose single range runs from
    // 1024 up to 65535.
    const zqx_listref *ref = (const zqx_listref *)lp[0].f[2].v;
    ASSERT_EQ(ref->count, 1);
    const zqx_portrange *pr = (const zqx_portrange *)hdr.list->a[ZQX_L_PORTS].p;
    EXPECT_EQ(pr[ref->first].low, 1024);
    EXPECT_EQ(pr[ref->first].high, 65535);
    // Three closing entries, codes 18, 19 and 20, are appended to a policy that does not ignore;
    // the first of them tops out at 1, the others at the maximum. 1 + 2 fields + 3 gives count 6.
    uint8_t codes[3] = {18, 19, 20};
    uint32_t highs[3] = {1, 0xffffffffu, 0xffffffffu};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(lp[0].f[3 + i].code, codes[i]);
        EXPECT_EQ(U32(lp[0].f[3 + i].v + 4), highs[i]);
    }
    EXPECT_EQ(lp[0].count, 6u);
    // An ignore policy gets no extra entries; an IP field records its mask entries.
    EXPECT_EQ(lp[1].flags, 0x06);
    EXPECT_EQ(lp[1].count, 4u);
    EXPECT_EQ(lp[1].f[1].code, 10);
    uint16_t ipw[3];
    memcpy(ipw, lp[1].f[1].v, 6);
    EXPECT_EQ(ipw[2], 1);
    EXPECT_EQ(lp[1].f[2].code, 2);
    EXPECT_EQ(lp[1].f[3].code, 4);
    // The Action from/to pair is stored as low 2 and high 3 in the two 32-bit halves of the value.
    EXPECT_EQ(U32(lp[1].f[3].v), 2u);
    EXPECT_EQ(U32(lp[1].f[3].v + 4), 3u);
    zqx_free_tables(&hdr);

    struct Case {
        std::string body;
        const char *err;
    };
    // Each body is checked for one message. Protocol 300 is reported even though the frame type is
    // also bad, from greater than to is rejected, and ranks must run without a gap from 0.
    std::vector<Case> cases = {
        {"<LoggingPolicy memory=\"1000\"/>", "memory is set too low"},
        {"<LoggingPolicy protocol=\"300\" frameType=\"0x10000\"/>", "invalid protocol"},
        {"<LoggingPolicy frameType=\"0x10000\"/>", "invalid frametype"},
        {"<LoggingPolicy><Field name=\"Status\" from=\"10\" to=\"5\"/></LoggingPolicy>", "5 is smaller then 10"},
        {"<LoggingPolicy><Field name=\"Status\" value=\"1\" from=\"1\"/></LoggingPolicy>", "multiple values"},
        {"<LoggingPolicy><Field name=\"Bogus\"/></LoggingPolicy>", "unknown log policy field name"},
        {"<LoggingPolicy><Field/></LoggingPolicy>", "Missing log policy field"},
        {"<LoggingPolicy><Field rank=\"1\" name=\"Note\" value=\"1\"/></LoggingPolicy>", "error: Missing field of rank 1"},
        {"<LoggingPolicy><Other/></LoggingPolicy>", "unknown log policy element"},
        {"<LoggingPolicy><Field name=\"DestPort\" mask=\"1\"/></LoggingPolicy>", "unrecognised attribute"},
        {"<LoggingPolicy><Field name=\"DestMAC\" listId=\"3\"/></LoggingPolicy>", "mac list id not previously defined"},
    };
    for (const auto &c : cases) {
        Parsed p(Engine(c.body));
        EXPECT_TRUE(Has(p.err(), c.err)) << c.body << "\n" << p.err();
    }
    {
        // Entries are used up: the three closing entries go only as far as they fit.
        std::string f;
        for (int i = 1; i <= 20; i++) f += "<Field rank=\"" + std::to_string(i - 1) + "\" name=\"Note\" value=\"1\"/>";
        Parsed p(Engine("<LoggingPolicy>" + f + "</LoggingPolicy>"));
        EXPECT_TRUE(Has(p.err(), "MAX FIELD LIMIT")) << p.err();
        // Twenty Note fields plus the leading entry give 21, the limit message is printed, and the
        // count stops there.
        EXPECT_EQ(p.pi()->logpols[0].count, 21u);
        p.pi()->errcount = 0;
    }
    qtest::TempDir d;
    // Rank 25 is fatal: the binary exits with status 1 and reports an invalid rank.
    qtest::WriteFile(d / "r.xml", Engine("<LoggingPolicy><Field rank=\"25\" name=\"Note\"/></LoggingPolicy>", BasePorts()));
    RunResult r = RunProg({ZQC_BIN, "-r", "-c", "r.xml"}, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "error: invalid rank")) << r.err;
}

TEST(ZqxLogging, Presets) {
    struct Case {
        std::string settings;
        std::vector<uint16_t> ids;
    };
    // logRules -1 gives the presets 106 down to 100. Detect-only mode puts 116, 117 and 126 in
    // front of them, a status ignore setting gives just policy 200, and logRules 0x180 gives 108
    // alone.
    std::vector<Case> cases = {
        {"<SystemSetting name=\"logRules\" value=\"-1\"/>", {106, 105, 104, 103, 102, 101, 100}},
        {"<SystemSetting name=\"logRules\" value=\"-1\"/><SystemSetting name=\"networkDriverGlobalDetectOnlyMode\" "
         "value=\"true\"/>",
         {116, 117, 126, 106, 105, 104, 103, 102, 101, 100}},
        {"<SystemSetting name=\"ignoreStatus0\" value=\"5\"/>", {200}},
        {"<SystemSetting name=\"logRules\" value=\"0x180\"/>", {108}},
    };
    for (const auto &c : cases) {
        zqx_header hdr;
        std::string err;
        // An empty engine section, so every policy in the table comes from the settings.
        CompileInProcess(Doc(BasePorts() + c.settings + "<PacketEngine/>\n"), "/nonexistent", &hdr, &err);
        ASSERT_NE(hdr.main, nullptr) << err;
        ASSERT_EQ(hdr.nlogpol, c.ids.size()) << c.settings;
        const zqx_logpol *lp = (const zqx_logpol *)hdr.logpol;
        for (size_t i = 0; i < c.ids.size(); i++) EXPECT_EQ(lp[i].id, c.ids[i]) << c.settings << " #" << i;
        for (size_t i = 0; i < c.ids.size(); i++) {
            const zqx_logpol &p = lp[i];
            if (p.id == 100) {
                EXPECT_EQ(p.flags, 0x03);
                // The expected field codes of policy 100 in order; the count has to match exactly,
                // so any extra or missing field fails.
                std::vector<uint8_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 14, 13, 16, 18, 19, 20};
                ASSERT_EQ(p.count, want.size());
                for (size_t k = 0; k < want.size(); k++) EXPECT_EQ(p.f[k].code, want[k]) << k;
            }
            if (p.id == 102) {
                // Policy 102 stores its four bytes at offset 36 in a different order from a user
                // policy, and its f[2] range is 0 to 1.
                EXPECT_EQ(memcmp((const uint8_t *)&p + 36, "\x00\x08\x06\xc0", 4), 0);
                EXPECT_EQ(U32(p.f[2].v), 0u);
                EXPECT_EQ(U32(p.f[2].v + 4), 1u);
                std::vector<uint8_t> tail = {13, 9, 14, 11, 10, 12};
                for (size_t k = 0; k < tail.size(); k++) EXPECT_EQ(p.f[8 + k].code, tail[k]) << k;
            }
            if (p.id == 200) {
                // The ignore preset takes its code from the setting: 5 as both low and high of
                // f[5], and a note naming the code is printed.
                EXPECT_EQ(p.flags, 0x07);
                EXPECT_EQ(U32(p.f[5].v), 5u);
                EXPECT_EQ(U32(p.f[5].v + 4), 5u);
                EXPECT_TRUE(Has(err, "note: adding log ignore policy 0: code=5")) << err;
            }
            if (p.id == 121) {
                EXPECT_EQ(U32(p.f[5].v), (uint32_t)-207);
                EXPECT_EQ(U32(p.f[5].v + 4), (uint32_t)-200);
            }
            if (p.id == 108) {
                EXPECT_EQ(p.flags, 0x03);
                // Policy 108 has two more codes than 100, 15 and 17. f[12] also holds a third
                // 32-bit word that is all ones.
                std::vector<uint8_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 14, 13, 15, 16, 17, 18, 19, 20};
                ASSERT_EQ(p.count, want.size());
                for (size_t k = 0; k < want.size(); k++) EXPECT_EQ(p.f[k].code, want[k]) << k;
                EXPECT_EQ(U32(p.f[12].v + 8), 0xffffffffu);
            }
        }
        zqx_free_tables(&hdr);
    }
}
