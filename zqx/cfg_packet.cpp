// Packet engine section: address, port, MAC, program and user lists, schedules, packet filters with their
// endpoints, logging policies, and the finishing of the packet rules (built-in DHCP pairs, final order,
// micro tables).
#include <arpa/inet.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <wchar.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zqc.h"

// Splits on every comma and keeps empty pieces, with no trimming: "" gives one empty item, and
// "a,,b" gives "a", "", "b".
static std::vector<std::string> split(const char *text) {
    std::vector<std::string> out;
    std::string s(text);
    size_t pos = 0;
    for (;;) {
        size_t c = s.find(',', pos);
        out.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
        if (c == std::string::npos) break;
        pos = c + 1;
    }
    return out;
}

// The number of whole T records in a byte table, which is also the index the next pushed record
// will get.
template <typename T>
static uint32_t count_of(const std::vector<uint8_t> &v) {
    return (uint32_t)(v.size() / sizeof(T));
}

// Appends the raw bytes of x, so a record's layout in the table is its in-memory layout.
template <typename T>
static void push(std::vector<uint8_t> &v, const T &x) {
    addstrn(v, &x, sizeof x);
}

// Points into pktrules, so the pointer goes stale once another rule is pushed; it is null while no
// filter is open or after a filter was dropped.
static zqx_pktrule *cur_rule(zqx_pinfo *pi) { return pi->curpkt >= 0 ? &pi->pktrules[(size_t)pi->curpkt] : nullptr; }

/* ---- addresses ---- */

int parseIpv6(zqx_pinfo *pi, const char *s, uint8_t *addr, uint8_t *mask) {
    size_t n = strcspn(s, "-/");
    if (n == 0) {
        errf(pi, "invalid start sequence\n");
        return -1;
    }
    // The buffer needs room for the address text plus its terminator, so 64 or more characters are
    // refused rather than cut.
    if (n >= 64) {
        errf(pi, "IPv6 input buffer error");
        return -1;
    }
    char buf[64];
    memcpy(buf, s, n);
    buf[n] = 0;
    if (inet_pton(AF_INET6, buf, addr) != 1) {
        errf(pi, "IPv6 addr error");
        return -1;
    }
    memset(mask, 0xff, 16);
    return (int)n;
}

// Sets the first bits bits of the 16-byte mask, most significant bit first; for example 20 gives
// ff ff f0 followed by zeros. Values above 128 act as 128.
static void prefix_mask(uint8_t *mask, uint32_t bits) {
    memset(mask, 0, 16);
    for (uint32_t i = 0; i < bits && i < 128; i++) mask[i / 8] |= (uint8_t)(0x80u >> (i % 8));
}

// The address after "-" or "/" of an IPv4 entry, all of the rest of the entry, into the entry's second
// 16 bytes.
static bool second_ipv4(zqx_pinfo *pi, const char *p, uint8_t *out) {
    // Only the parsed address is kept; the mask parseIpv4 also returns is dropped. A non-zero
    // p[rc] means text was left over, which is an error here.
    uint32_t a = 0, m = 0;
    int rc = parseIpv4(pi, p, &a, &m);
    if (rc < 0 || p[rc]) {
        errf(pi, "invalid ip format, cidr/mask expected");
        return false;
    }
    memset(out, 0, 16);
    memcpy(out, &a, 4);
    return true;
}

// Each item becomes one record, either in ipmask (single address or address plus mask/prefix) or
// in iprange (start in addr, end in mask). The first indices are taken before anything is
// appended, so the ref spans exactly this text's records. The first bad item stops the parse, and
// records already pushed stay counted.
void parseIpv4List(zqx_pinfo *pi, const char *text, zqx_iplistref *ref) {
    ref->mfirst = (int32_t)count_of<zqx_ipent>(pi->ipmask);
    ref->rfirst = (int32_t)count_of<zqx_ipent>(pi->iprange);
    ref->mcount = ref->rcount = 0;
    for (const std::string &item : split(text)) {
        const char *s = item.c_str();
        while (*s == ' ') s++;
        zqx_ipent e;
        memset(&e, 0, sizeof e);
        // Any colon makes the item IPv6; flags 1 marks the record as such.
        bool v6 = strchr(s, ':') != nullptr;
        int rc;
        if (v6) {
            e.flags = 1;
            rc = parseIpv6(pi, s, e.addr, e.mask);
        } else {
            uint32_t a = 0, m = 0;
            rc = parseIpv4(pi, s, &a, &m);
            if (rc >= 0) {
                memcpy(e.addr, &a, 4);
                memcpy(e.mask, &m, 4);
            }
        }
        // parseIpv6 prints its own message, so only the IPv4 path reports here.
        if (rc < 0) {
            if (!v6 && rc < 0) errf(pi, "invalid ip format, cidr/mask expected");
            return;
        }
        const char *p = s + rc;
        // A bare address keeps the mask its parser produced.
        if (*p == 0) {
            push(pi->ipmask, e);
            ref->mcount++;
        } else if (*p == '-') {
            p++;
            if (v6) {
                uint8_t m[16];
                if (parseIpv6(pi, p, e.mask, m) < 0) return;
            } else {
                if (!second_ipv4(pi, p, e.mask)) return;
            }
            push(pi->iprange, e);
            ref->rcount++;
        } else if (*p == '/') {
            p++;
            if (!v6 && strchr(p, '.')) {
                if (!second_ipv4(pi, p, e.mask)) return;
            } else {
                char *end = nullptr;
                unsigned long bits = strtoul(p, &end, 10);
                // The whole suffix must be decimal digits, so "/24x" or "/" are rejected.
                if (end == p || *end) {
                    errf(pi, "invalid ip format, cidr/mask expected");
                    return;
                }
                uint32_t lim = v6 ? 128 : 32;
                // An oversized prefix is reported but clamped, and the record is still added;
                // "/40" on IPv4 becomes 32.
                if (bits > lim) {
                    errf(pi, v6 ? "invalid cidr > 128" : "invalid cidr > 32");
                    bits = lim;
                }
                if (v6) {
                    prefix_mask(e.mask, (uint32_t)bits);
                } else {
                    // Zero is handled apart because shifting a 32-bit value by 32 is undefined;
                    // "/24" gives the value 0xffffff00.
                    uint32_t m = bits ? 0xffffffffu << (32 - bits) : 0;
                    memset(e.mask, 0, 16);
                    memcpy(e.mask, &m, 4);
                }
            }
            push(pi->ipmask, e);
            ref->mcount++;
        } else {
            errf(pi, "invalid ip format, cidr/mask expected");
            return;
        }
    }
}

// Items are "n" or "lo-hi"; a bad item is reported and skipped while later items are still added,
// unlike the address list, which stops.
void parsePortList(zqx_pinfo *pi, const char *text, zqx_listref *ref) {
    ref->first = (int32_t)pi->portranges.size();
    ref->count = 0;
    for (const std::string &item : split(text)) {
        const char *end;
        uint32_t lo = intattr_end(item.c_str(), &end), hi = lo;
        // No digits consumed means no number; for "80-" the second number also consumes nothing
        // and is refused.
        bool bad = end == item.c_str();
        if (*end == '-') {
            const char *e2;
            hi = intattr_end(end + 1, &e2);
            bad = bad || e2 == end + 1;
            end = e2;
        }
        // Any text left after the number or range, such as "80x", rejects the item.
        if (*end || bad) {
            errf(pi, "invalid port/port range format");
            continue;
        }
        if (lo > 65535 || hi > 65535) {
            errf(pi, "port out of range 0-65535");
            continue;
        }
        pi->portranges.push_back({(uint16_t)lo, (uint16_t)hi});
        ref->count++;
    }
}

// Hex bytes separated by colons, at most 7 per item; shorter addresses such as "00:1a:2b" are
// accepted with n = 3. A bad item is skipped and the rest continue.
void parseMacList(zqx_pinfo *pi, const char *text, zqx_listref *ref) {
    ref->first = (int32_t)count_of<zqx_macent>(pi->macs);
    ref->count = 0;
    for (const std::string &item : split(text)) {
        zqx_macent m;
        memset(&m, 0, sizeof m);
        const char *p = item.c_str();
        bool ok = true;
        for (;;) {
            char *end;
            unsigned long b = strtoul(p, &end, 16);
            if (end == p || b > 255) {
                errf(pi, "invalid mac address");
                ok = false;
                break;
            }
            // The check runs before storing, so an eighth byte is refused.
            if (m.n >= 7) {
                errf(pi, "mac address too long");
                ok = false;
                break;
            }
            m.b[m.n++] = (uint8_t)b;
            // Reaching the end of the item after a byte ends the address.
            if (!*end) break;
            if (*end != ':') {
                errf(pi, "invalid mac seperator");
                ok = false;
                break;
            }
            p = end + 1;
        }
        if (!ok) continue;
        push(pi->macs, m);
        ref->count++;
    }
}

// Program paths as 4-byte wide characters, converted under the UTF-8 locale.
static void parseProcessList(zqx_pinfo *pi, const char *text, zqx_listref *ref) {
    // The conversion needs a UTF-8 locale: en_US.UTF-8 is tried, then C.UTF-8; with neither, every
    // item is skipped.
    ref->first = (int32_t)count_of<zqx_procent>(pi->procs);
    ref->count = 0;
    locale_t loc = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", (locale_t)0);
    if (!loc) loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    for (const std::string &item : split(text)) {
        wchar_t w[1025];
        size_t n = (size_t)-1;
        if (loc) {
            // The thread's locale is switched only around the conversion and restored straight
            // after.
            locale_t old = uselocale(loc);
            // The first call only measures the length, so an over-long or invalid path is found
            // before anything is written.
            n = mbstowcs(nullptr, item.c_str(), 0);
            // A path longer than the buffer is skipped, never cut to some other path.
            if (n != (size_t)-1 && n <= 1024) n = mbstowcs(w, item.c_str(), 1025);
            else n = (size_t)-1;
            uselocale(old);
        }
        if (n == (size_t)-1) {
            // The message appears only when zqc_stdout is set; the item is skipped either way.
            if (zqc_stdout) fprintf(stderr, "Process [%s] convert to byte array failed", item.c_str());
            continue;
        }
        // Each character is stored as a 4-byte value in pktpool, and the entry keeps the byte
        // offset and byte length; "/bin/sh" takes 28 bytes.
        uint32_t off = (uint32_t)pi->pktpool.size();
        for (size_t i = 0; i < n; i++) {
            uint32_t c = (uint32_t)w[i];
            addstrn(pi->pktpool, &c, 4);
        }
        zqx_procent e{off, (uint32_t)(n * 4)};
        push(pi->procs, e);
        ref->count++;
    }
    if (loc) freelocale(loc);
}

// Ends the process with status 1 unless the advanced firewall is enabled; the message is printed
// only when zqc_stdout is set.
static void need_advfw(zqx_pinfo *pi, const char *msg) {
    if (pi->isAdvFWEnabled) return;
    if (zqc_stdout) fputs(msg, stderr);
    exit(1);
}

/* ---- packet engine elements ---- */

static void list_element(zqx_pinfo *pi, const char *el, const char **atts) {
    // A missing id is reported, but the items are still parsed into the tables, just not
    // registered under any id. A repeated id replaces the map entry, while the earlier records
    // stay in the tables.
    const char *id = attr_exact(atts, "id"), *items = attr_exact(atts, "items");
    if (!id) errf(pi, "missing id attribute");
    if (!items) {
        errf(pi, "missing items attribute");
        return;
    }
    int32_t lid = (int32_t)intattr(id);
    // IpList is matched without case and the others exactly; the final branch can only be
    // ProgramList, given how parsePacketFilter dispatches.
    if (!strcasecmp(el, "IpList")) {
        zqx_iplistref r;
        parseIpv4List(pi, items, &r);
        if (id) pi->iplists[lid] = r;
    } else if (!strcmp(el, "PortList")) {
        zqx_listref r;
        parsePortList(pi, items, &r);
        if (id) pi->portlists[lid] = r;
    } else if (!strcmp(el, "MacList")) {
        zqx_listref r;
        parseMacList(pi, items, &r);
        if (id) pi->maclists[lid] = r;
    } else {
        need_advfw(pi, "Application Firewall not enabled, should not have ProgramList in the rule\n");
        zqx_listref r;
        parseProcessList(pi, items, &r);
        if (id) pi->proclists[lid] = r;
    }
}

// The name attribute is accepted and ignored. When schedattr does not return 0 for the bits,
// nothing is stored.
static void schedule_element(zqx_pinfo *pi, const char **atts) {
    const char *id = nullptr, *bits = nullptr;
    for (int i = 0; atts[i]; i += 2) {
        if (!strcmp(atts[i], "id"))
            id = atts[i + 1];
        else if (!strcmp(atts[i], "hourOfWeek"))
            bits = atts[i + 1];
        else if (strcmp(atts[i], "name"))
            errf(pi, "unrecognised schedule attribute");
    }
    if (!id) errf(pi, "missing id attribute");
    uint8_t b[ZQX_SCHED_SIZE];
    memset(b, 0, sizeof b);
    if (!bits || schedattr(pi, bits, b) != 0) return;
    // Index 0 means no schedule: the first schedule reserves it.
    if (pi->scheds.empty()) pi->scheds.assign(ZQX_SCHED_SIZE, 0);
    // The index counts whole schedules, so the first real one is 1, the next 2, and so on. Rules
    // store this index, not the id.
    uint32_t idx = (uint32_t)(pi->scheds.size() / ZQX_SCHED_SIZE);
    addstrn(pi->scheds, b, sizeof b);
    if (id) pi->schedids[(int32_t)intattr(id)] = idx;
}

// Defaults: entry 0 has code 1, one entry is used, memory is -1 and flag 0x02 (syslog) is on. The
// policy becomes current with state 7 until end_logging_policy sets state 4.
static void logging_policy(zqx_pinfo *pi, const char **atts) {
    zqx_logpol lp;
    memset(&lp, 0, sizeof lp);
    lp.f[0].code = 1;
    lp.count = 1;
    lp.memory = -1;
    lp.flags = 0x02;
    for (int i = 0; atts[i]; i += 2) {
        const char *n = atts[i], *v = atts[i + 1];
        // Sets or clears one flag bit from a boolean attribute, so "false" can turn off a default
        // such as syslog.
        auto flag = [&](uint8_t bit) { lp.flags = (uint8_t)(boolattr(v) ? (lp.flags | bit) : (lp.flags & ~bit)); };
        if (!strcmp(n, "id")) {
            lp.id = (uint16_t)intattr(v);
        } else if (!strcmp(n, "priority")) {
            lp.prio = (uint16_t)intattr(v);
        } else if (!strcmp(n, "memory")) {
            // The value is divided by 48 and still stored when too low; 4800 gives 100, and
            // anything below 1008 gives 20 or less and is reported.
            lp.memory = (int32_t)(intattr(v) / 48);
            if (lp.memory <= 20) errf(pi, "memory is set too low");
        } else if (!strcmp(n, "pdu")) {
            lp.pdu = intattr(v);
            lp.flags |= 0x01;
        } else if (!strcmp(n, "syslog")) {
            flag(0x02);
        } else if (!strcmp(n, "ignore")) {
            flag(0x04);
        } else if (!strcmp(n, "bypass")) {
            flag(0x08);
        } else if (!strcmp(n, "name")) {
        } else if (!strcmp(n, "protocol")) {
            uint32_t p = intattr(v);
            if (p > 255) {
                errf(pi, "invalid protocol");
            } else {
                // The protocol goes in byte 6 of entry 0 and bit 0x80 of byte 7 marks it as
                // present.
                lp.f[0].v[6] = (uint8_t)p;
                lp.f[0].v[7] |= 0x80;
            }
        } else if (!strcmp(n, "frameType")) {
            uint32_t f = intattr(v);
            if (f > 0xffff) {
                errf(pi, "invalid frametype");
            } else {
                // The frame type goes in bytes 4 and 5 in network order, marked by bit 0x40 of
                // byte 7.
                uint16_t be = htons((uint16_t)f);
                memcpy(lp.f[0].v + 4, &be, 2);
                lp.f[0].v[7] |= 0x40;
            }
        } else {
            errf(pi, "unrecognised attribute");
        }
    }
    pi->logpols.push_back(lp);
    pi->curlog = (int32_t)pi->logpols.size() - 1;
    pi->state = 7;
}

// Starts a rule that matches all interfaces with logging on. The ICMP switch is reset for each
// filter, because only this filter's name may set it.
static void packet_filter(zqx_pinfo *pi, const char **atts) {
    zqx_pktrule r;
    memset(&r, 0, sizeof r);
    r.ifaces = 0xffffffffu;
    r.flags = PKT_F_LOG;
    pi->hackICMP = false;
    bool ctx = false;
    for (int i = 0; atts[i]; i += 2) {
        const char *n = atts[i], *v = atts[i + 1];
        auto set = [&](uint8_t &byte, uint8_t bit, bool on) { byte = (uint8_t)(on ? (byte | bit) : (byte & ~bit)); };
        if (!strcmp(n, "type")) {
            r.type = (int32_t)intattr(v);
            set(r.flags, PKT_F_TYPE1, r.type == 1);
        } else if (!strcmp(n, "id")) {
            r.id = intattr(v);
        } else if (!strcmp(n, "interfaces")) {
            r.ifaces = intattr(v);
            if (!r.ifaces) errf(pi, "filter defined for 0 interfaces");
        } else if (!strcmp(n, "protocol")) {
            uint32_t p = intattr(v);
            // A value above 255 packs two protocols, the low byte and the next byte; 0x1106 gives
            // proto 6 and proto2 17.
            r.proto = (uint16_t)(p > 255 ? (p & 0xff) : p);
            r.proto2 = (uint16_t)(p > 255 ? ((p >> 8) & 0xff) : 0);
        } else if (!strcmp(n, "protocolNot")) {
            set(r.flags, PKT_F_PROTONOT, boolattr(v));
        } else if (!strcmp(n, "frameTypeNot")) {
            set(r.flags, PKT_F_FRAMENOT, boolattr(v));
        } else if (!strcmp(n, "frameType")) {
            r.frametype = (uint16_t)intattr(v);
        } else if (!strcmp(n, "priority")) {
            r.prio = (uint16_t)intattr(v);
        } else if (!strcmp(n, "packetDirection")) {
            set(r.flags, PKT_F_DIR, intattr(v) == 1);
        } else if (!strcmp(n, "filterAction")) {
            // Actions 0, 1 and 5 also set the priority, so attribute order matters: a priority
            // attribute after filterAction overrides it, and one before it is overwritten.
            switch (intattr(v)) {
            case 0: r.action = 3; r.prio = 4; break;
            case 1: r.action = 0; r.prio = 0; break;
            case 2: r.action = 1; break;
            case 3: r.action = 2; break;
            case 4: r.action = 4; break;
            case 5: r.action = 3; r.prio = 4; r.flags2 |= 0x01; break;
            default: errf(pi, "invalid packet filter action");
            }
        } else if (!strcmp(n, "log_data") || !strcmp(n, "logData")) {
            set(r.flags2, 0x04, boolattr(v));
        } else if (!strcmp(n, "log_first_pdu") || !strcmp(n, "logPduFirst")) {
            set(r.flags2, 0x08, boolattr(v));
        } else if (!strcmp(n, "log_first_pdu_time_interval") || !strcmp(n, "logPduPeriod")) {
            // A zero interval makes end_packet_filter turn first-PDU logging (0x08) into data
            // logging (0x04).
            r.lfp_interval = intattr(v);
        } else if (!strcmp(n, "disableLog")) {
            // Only true changes anything; false leaves the default logging on.
            if (boolattr(v)) r.flags &= (uint8_t)~PKT_F_LOG;
        } else if (!strcmp(n, "scheduleId")) {
            // The schedule must appear earlier in the document. The stored value is its table
            // index, not its id.
            auto it = pi->schedids.find((int32_t)intattr(v));
            if (it == pi->schedids.end())
                errf(pi, "schedule list id not previously defined");
            else
                r.sched = it->second;
        } else if (!strcmp(n, "name")) {
            if (strstr(v, "PCAP HDR")) r.flags2 |= 0x02;
            // The switch changes how this filter's Flags child is read.
            if (strstr(v, "Allow solicited ICMP replies")) pi->hackICMP = true;
        } else if (!strcmp(n, "context")) {
            // A context attribute marks the filter even when the name is unknown, so a guest still
            // drops it.
            ctx = true;
            auto it = pi->ctxnames.find(v);
            if (it == pi->ctxnames.end())
                errf(pi, "undefined context %s\n", v);
            else
                r.context = it->second;
        } else if (!strcmp(n, "ruleContextId")) {
            ctx = true;
            auto it = pi->ctxids.find((int32_t)intattr(v));
            if (it == pi->ctxids.end())
                errf(pi, "undefined context %s\n", v);
            else
                r.context = it->second;
        }
    }
    // State 5 is set even for a dropped filter, and end_packet_filter sets state 4.
    pi->state = 5;
    // A guest's table has no contexts: such a filter is dropped, and its children touch no rule.
    if (zqc_is_guest && ctx) {
        pi->curpkt = -1;
        return;
    }
    pi->pktrules.push_back(r);
    pi->curpkt = (int32_t)pi->pktrules.size() - 1;
}

// Dispatches the elements of the packet engine section. List, schedule and logging policy elements
// each complete on their own, while PacketFilter, LoggingPolicy and UserList open a current object
// that their children then fill.
void parsePacketFilter(zqx_pinfo *pi, const char *el, const char **atts) {
    if (!strcasecmp(el, "IpList") || !strcmp(el, "PortList") || !strcmp(el, "MacList") || !strcmp(el, "ProgramList"))
        list_element(pi, el, atts);
    else if (!strcmp(el, "UserList")) {
        // A user list records its id and the index in users where its members start; the User
        // children are appended by parseUserList, and end_user_list turns that span into a list
        // ref.
        need_advfw(pi, "User-based Firewall not enabled, should not have UserList in the rule\n");
        const char *id = attr_exact(atts, "id");
        pi->userlist_id = id ? (int32_t)intattr(id) : -1;
        pi->userlist_first = count_of<zqx_userent>(pi->users);
        pi->state = 9;
    } else if (!strcmp(el, "Schedule"))
        schedule_element(pi, atts);
    else if (!strcmp(el, "LoggingPolicy"))
        logging_policy(pi, atts);
    else if (!strcmp(el, "PacketFilter"))
        packet_filter(pi, atts);
    else
        errf(pi, "unrecognised element");
}

// A list named by its id: false (and the error) when no such list was defined.
template <typename Ref>
static bool find_list(zqx_pinfo *pi, const std::map<int32_t, Ref> &lists, const char *id, Ref *out, const char *msg) {
    // The id text goes through intattr, so whatever it makes of non-numeric text decides the
    // lookup.
    auto it = lists.find((int32_t)intattr(id));
    if (it == lists.end()) {
        errf(pi, "%s", msg);
        return false;
    }
    *out = it->second;
    return true;
}

/* ---- children of a packet filter ---- */

// The IP part of an endpoint (or a log field): one text in the address list syntax.
static void parseEmbeddedIpList(zqx_pinfo *pi, zqx_iplistref *ref, const char *from, const char *to, const char *ip,
                                const char *mask, const char *listid) {
    // The forms ip (with optional mask), ipFrom/ipTo and a list id exclude each other. A mask
    // given only with a list id is ignored, and with none of them the ref is left as it was.
    bool range = from || to;
    if ((ip && (range || listid)) || (range && (listid || mask))) {
        errf(pi, "multiple ip definitions");
        return;
    }
    if (listid) {
        find_list(pi, pi->iplists, listid, ref, "ip list id not previously defined");
        return;
    }
    std::string text;
    if (ip) {
        const char *m = mask ? mask : (strchr(ip, ':') ? "128" : "255.255.255.255");
        text = std::string(ip) + "/" + m;
    } else if (range) {
        if (!from || !to) errf(pi, "missing ipTo or ipFrom");
        text = std::string(from ? from : "0.0.0.0") + "-" + (to ? to : "0.0.0.0");
    } else {
        return;
    }
    // Inline addresses are appended as new records each time, even when the same text occurred
    // before.
    parseIpv4List(pi, text.c_str(), ref);
}

// The mac, ports and list-id attributes write the same refs, so the last of them wins. The IP part
// is resolved after the loop, so its attribute order does not matter. The *Type attributes are
// accepted and ignored.
static void endpoint(zqx_pinfo *pi, zqx_pktrule *r, zqx_endpoint *ep, bool dest, const char **atts) {
    const char *ip = nullptr, *mask = nullptr, *from = nullptr, *to = nullptr, *listid = nullptr;
    for (int i = 0; atts[i]; i += 2) {
        const char *n = atts[i], *v = atts[i + 1];
        auto set = [&](uint8_t bit) { ep->flags = (uint8_t)(boolattr(v) ? (ep->flags | bit) : (ep->flags & ~bit)); };
        if (!strcmp(n, "ip"))
            ip = v;
        else if (!strcmp(n, "ipMask"))
            mask = v;
        else if (!strcmp(n, "ipFrom"))
            from = v;
        else if (!strcmp(n, "ipTo"))
            to = v;
        else if (!strcmp(n, "ipListId"))
            listid = v;
        else if (!strcmp(n, "ipNot"))
            set(0x01);
        else if (!strcmp(n, "mac"))
            parseMacList(pi, v, &ep->macs);
        else if (!strcmp(n, "macListId"))
            find_list(pi, pi->maclists, v, &ep->macs, "mac list id not previously defined");
        else if (!strcmp(n, "macNot"))
            set(0x02);
        else if (!strcmp(n, "ports"))
            parsePortList(pi, v, &ep->ports);
        else if (!strcmp(n, "portListId"))
            find_list(pi, pi->portlists, v, &ep->ports, "port list id not previously defined");
        else if (!strcmp(n, "portNot"))
            set(0x04);
        else if (strcmp(n, "ipType") && strcmp(n, "macType") && strcmp(n, "portType"))
            errf(pi, "unrecognised attribute");
    }
    parseEmbeddedIpList(pi, &ep->ip, from, to, ip, mask, listid);
    // Only destination endpoints are checked for the agent and manager ports.
    if (!dest) return;
    // Whether the rule set itself already lets the agent or manager ports through.
    const uint32_t *slots = pi->hdr->slots;
    // The direction flag selects the agent port check, otherwise the manager one; each runs only
    // while its header slot is non-zero, and once a port is found covered it is not checked again.
    if (r->flags & PKT_F_DIR) {
        if (pi->haveAgentPort && slots[157] && !pi->agentCovered)
            pi->agentCovered = ruleFilters3bPortList(pi, r, ep, pi->agentPort.c_str()) != 0;
    } else {
        if (pi->haveManagerPort && slots[158] && !pi->managerCovered)
            pi->managerCovered = ruleFilters3bPortList(pi, r, ep, pi->managerPort.c_str()) != 0;
    }
}

// Only the first id of the id list is used. A negative result means no id was found and is
// reported as missing.
static bool list_by_first_id(zqx_pinfo *pi, const char *v, const std::map<int32_t, zqx_listref> &lists,
                             zqx_listref *out, const char *missing, const char *undefined) {
    int id = getFirstItemFromIdList(v);
    if (id < 0) {
        errf(pi, "%s", missing);
        return false;
    }
    auto it = lists.find(id);
    if (it == lists.end()) {
        errf(pi, "%s", undefined);
        return false;
    }
    *out = it->second;
    return true;
}

// Fills the current filter from its child elements. The rule pointer stays valid because none of
// these calls pushes a packet rule.
void parsePacketRule(zqx_pinfo *pi, const char *el, const char **atts) {
    zqx_pktrule *r = cur_rule(pi);
    if (!r) return;  // a dropped filter
    if (!strcmp(el, "Flags")) {
        // TCP flag matching is assumed first; an ICMP type or code clears it, so with both kinds
        // given the rule ends up ICMP.
        r->flags |= PKT_F_TCPFLAGS;
        for (int i = 0; atts[i]; i += 2) {
            const char *n = atts[i], *v = atts[i + 1];
            if (!strcmp(n, "not"))
                r->flags = (uint8_t)(boolattr(v) ? (r->flags | PKT_F_NOT) : (r->flags & ~PKT_F_NOT));
            else if (!strcmp(n, "anyFlags"))
                r->flags = (uint8_t)(boolattr(v) ? (r->flags | PKT_F_ANYFLAGS) : (r->flags & ~PKT_F_ANYFLAGS));
            else if (!strcmp(n, "tcpFlags"))
                r->tcpflags = (uint16_t)intattr(v);
            else if (!strcmp(n, "icmpType")) {
                r->icmptype = (uint16_t)intattr(v);
                r->flags &= (uint8_t)~PKT_F_TCPFLAGS;
            } else if (!strcmp(n, "icmpCode")) {
                r->icmpcode = (uint16_t)intattr(v);
                r->flags &= (uint8_t)~PKT_F_TCPFLAGS;
            } else if (strcmp(n, "type"))
                errf(pi, "unrecognised attribute");
        }
        // A filter named for solicited ICMP replies drops the flag and ICMP type/code tests
        // whatever its Flags child said.
        if (pi->hackICMP) {
            r->flags &= (uint8_t)~(PKT_F_ANYFLAGS | PKT_F_TCPFLAGS);
            r->icmptype = r->icmpcode = 0;
        }
    } else if (!strcmp(el, "SourceInfo")) {
        endpoint(pi, r, &r->src, false, atts);
    } else if (!strcmp(el, "DestInfo")) {
        endpoint(pi, r, &r->dst, true, atts);
    } else if (!strcmp(el, "ProgramInfo")) {
        const char *v = attr_exact(atts, "programListId");
        list_by_first_id(pi, v, pi->proclists, &r->procs, "process list id not provided in ProcessListsId",
                         "process list id not previously defined");
    } else if (!strcmp(el, "UserInfo")) {
        // An absent user list attribute leaves that ref zeroed from when the rule was created.
        const char *l = attr_exact(atts, "localUserListId"), *rm = attr_exact(atts, "remoteUserListId");
        if (l)
            list_by_first_id(pi, l, pi->userlists, &r->luser, "user list id not provided in localUserListId",
                             "user list id not previously defined");
        if (rm)
            list_by_first_id(pi, rm, pi->userlists, &r->ruser, "user list id not provided in remoteUserListId",
                             "user list id not previously defined");
    } else {
        errf(pi, "unrecognised element");
    }
}

// A first-PDU request with no interval becomes a data log request; for example flags2 0x08 becomes
// 0x04. The current rule and the ICMP switch are cleared for the next filter.
void end_packet_filter(zqx_pinfo *pi) {
    zqx_pktrule *r = cur_rule(pi);
    if (r && (r->flags2 & 0x08) && r->lfp_interval == 0) r->flags2 = (uint8_t)((r->flags2 & ~0x08) | 0x04);
    pi->curpkt = -1;
    pi->hackICMP = false;
    pi->state = 4;
}

/* ---- user lists ---- */

static int hexv(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Platform 1 takes the sid as hex text turned into bytes, and platform 2 as its raw characters. A
// user with an empty name or sid is skipped without a message.
void parseUserList(zqx_pinfo *pi, const char *el, const char **atts) {
    if (strcmp(el, "User")) {
        errf(pi, "unrecognised element");
        return;
    }
    const char *plat = attr_exact(atts, "platform"), *name = attr_exact(atts, "name"), *sid = attr_exact(atts, "sid");
    uint32_t p = intattr(plat);
    if (p != 1 && p != 2) {
        errf(pi, "The user name is in not supported platform");
        return;
    }
    if (!name || !*name || !sid || !*sid) return;
    std::vector<uint8_t> sidb;
    if (p == 1) {
        size_t n = strlen(sid);
        // Reads the digits in pairs; an odd count leaves the last digit without a partner and
        // fails, so "0a1b" gives 0a 1b and "0a1" is invalid.
        for (size_t i = 0; i + 1 < n + 1; i += 2) {
            int h = hexv((unsigned char)sid[i]), l = i + 1 < n ? hexv((unsigned char)sid[i + 1]) : -1;
            if (h < 0 || l < 0) {
                errf(pi, "invalid sid");
                return;
            }
            sidb.push_back((uint8_t)(h * 16 + l));
        }
    } else {
        sidb.assign(sid, sid + strlen(sid));
    }
    zqx_userent u;
    u.namelen = (uint32_t)strlen(name);
    u.name = addpktstrn(pi, name, u.namelen);
    u.sidlen = (uint32_t)sidb.size();
    u.sid = addpktstrn(pi, sidb.data(), sidb.size());
    push(pi->users, u);
}

// The list holds every user appended since its UserList began. Without an id those users stay in
// the table but no list refers to them.
void end_user_list(zqx_pinfo *pi) {
    pi->state = 4;
    uint32_t n = count_of<zqx_userent>(pi->users) - pi->userlist_first;
    if (pi->userlist_id >= 0) pi->userlists[pi->userlist_id] = {(int32_t)pi->userlist_first, (int32_t)n};
    pi->userlist_id = -1;
}

/* ---- logging policies ---- */

static const struct {
    const char *name;
    char kind;  // m MAC, p port, i IP, n number
} fieldnames[] = {{nullptr, 'n'},     {nullptr, 'n'},      {"Interface", 'm'}, {"Direction", 'n'},
                  {"Action", 'n'},    {"FilterID", 'n'},   {"Status", 'n'},    {"Note", 'n'},
                  {"Flags", 'n'},     {"DestIP", 'i'},     {"SourceIP", 'i'},  {"DestPort", 'p'},
                  {"SourcePort", 'p'}, {"DestMAC", 'm'},   {"SourceMAC", 'm'}, {"PacketSize", 'n'},
                  {"TimeStamp", 'n'}};

// Low bound in bytes 0 to 3 and high bound in bytes 4 to 7 of the entry.
static void set_bounds(zqx_logfield *f, uint32_t lo, uint32_t hi) {
    memcpy(f->v, &lo, 4);
    memcpy(f->v + 4, &hi, 4);
}

// Fills one entry of the current logging policy. Entry 0 holds the packet kind set by the
// LoggingPolicy element, so rank r goes to entry r + 1 and a Field without rank goes to the next
// free entry.
void parseLoggingPolicy(zqx_pinfo *pi, const char *el, const char **atts) {
    if (strcmp(el, "Field")) {
        errf(pi, "unknown log policy element");
        return;
    }
    if (pi->curlog < 0) return;
    zqx_logpol *lp = &pi->logpols[(size_t)pi->curlog];
    const char *rank = nullptr, *ign = nullptr, *from = nullptr, *to = nullptr, *value = nullptr, *listid = nullptr,
               *mask = nullptr, *name = nullptr;
    for (int i = 0; atts[i]; i += 2) {
        const char *n = atts[i], *v = atts[i + 1];
        if (!strcmp(n, "rank")) rank = v;
        else if (!strcmp(n, "ignore")) ign = v;
        else if (!strcmp(n, "from")) from = v;
        else if (!strcmp(n, "to")) to = v;
        else if (!strcmp(n, "value")) value = v;
        else if (!strcmp(n, "listId")) listid = v;
        else if (!strcmp(n, "mask")) mask = v;
        else if (!strcmp(n, "name")) name = v;
        else errf(pi, "unrecognised attribute");
    }
    if (!name) {
        errf(pi, "Missing log policy field");
        return;
    }
    int code = 0;
    // The search starts at code 2 because the first two rows have no name.
    for (int c = 2; c <= 16; c++)
        if (!strcmp(fieldnames[c].name, name)) code = c;
    if (!code) {
        errf(pi, "unknown log policy field name");
        return;
    }
    // An ignored field is dropped only after its name was checked, and it takes no entry.
    if (ign && boolattr(ign)) return;
    uint32_t entry = rank ? intattr(rank) + 1 : lp->count;
    // Rank 19 is the highest allowed, giving entry 20; a higher rank ends the process.
    if (entry > 20) {
        errf(pi, "invalid rank");
        exit(1);
    }
    if (((from || to) && (mask || value || listid)) || ((mask || value) && listid)) {
        errf(pi, "multiple values");
        return;
    }
    zqx_logfield *f = &lp->f[entry];
    memset(f, 0, sizeof *f);
    char kind = fieldnames[code].kind;
    // A MAC field stores the list ref's raw bytes; with neither value nor list it stores {0, 0}.
    if (kind == 'm') {
        zqx_listref ref{0, 0};
        if (mask || from || to) errf(pi, "unrecognised attribute");
        if (value) {
            parseMacList(pi, value, &ref);
        } else if (listid) {
            find_list(pi, pi->maclists, listid, &ref, "mac list id not previously defined");
        }
        memcpy(f->v, &ref, sizeof ref);
    } else if (kind == 'p') {
        zqx_listref ref{0, 0};
        if (mask) errf(pi, "unrecognised attribute");
        if (listid) {
            find_list(pi, pi->portlists, listid, &ref, "port list id not previously defined");
        } else if (value) {
            parsePortList(pi, value, &ref);
        } else if (from || to) {
            std::string t = std::string(from ? from : "0") + "-" + (to ? to : "65535");
            parsePortList(pi, t.c_str(), &ref);
        }
        memcpy(f->v, &ref, sizeof ref);
    } else if (kind == 'i') {
        zqx_iplistref ref{0, 0, 0, 0};
        // Stores three 16-bit values from the ref: the mask start, the range count and the mask
        // count, so each must fit 16 bits.
        parseEmbeddedIpList(pi, &ref, from, to, value, mask, listid);
        if ((uint32_t)ref.mfirst > 0xffff || (uint32_t)ref.mcount > 0xffff || (uint32_t)ref.rfirst > 0xffff ||
            (uint32_t)ref.rcount > 0xffff)
            errf(pi, "max iplist limit for log policy reached");
        uint16_t w[3] = {(uint16_t)ref.mfirst, (uint16_t)ref.rcount, (uint16_t)ref.mcount};
        memcpy(f->v, w, sizeof w);
    } else {
        // A number field is a single value, a from/to pair or "*"; "*" or no bounds give 0 to
        // 0xffffffff. A reversed pair is reported but stored.
        if (mask || listid) errf(pi, "unrecognised attribute");
        uint32_t lo = 0, hi = 0xffffffffu;
        if (value) {
            if (strcmp(value, "*")) lo = hi = intattr(value);
        } else {
            if (from) lo = intattr(from);
            if (to) hi = intattr(to);
        }
        if (hi < lo) errf(pi, "%u is smaller then %u", hi, lo);
        set_bounds(f, lo, hi);
    }
    f->code = (uint8_t)code;
    // The count grows to cover this entry, so rank 3 alone makes count 5, and the gaps are
    // reported by end_logging_policy.
    if (lp->count < entry + 1) lp->count = entry + 1;
}

// Appends an entry with the given code; false when the 21 entries are used up.
static bool add_field(zqx_pinfo *pi, zqx_logpol *lp, uint8_t code, uint32_t lo, uint32_t hi) {
    if (lp->count >= 21) {
        errf(pi, "MAX FIELD LIMIT");
        return false;
    }
    zqx_logfield *f = &lp->f[lp->count++];
    memset(f, 0, sizeof *f);
    f->code = code;
    set_bounds(f, lo, hi);
    return true;
}

// Closes the current logging policy; state goes back to 4 even when no policy is open.
void end_logging_policy(zqx_pinfo *pi) {
    pi->state = 4;
    if (pi->curlog < 0) {
        errf(pi, "closed element without matching start");
        return;
    }
    zqx_logpol *lp = &pi->logpols[(size_t)pi->curlog];
    // Every entry below count needs a code, so a rank that skipped entries is reported here.
    for (uint32_t i = 0; i < lp->count; i++)
        if (!lp->f[i].code) errf(pi, "Missing field of rank %d", (int)i);
    // Three more entries: only what the 21 entries still hold.
    if (!(lp->flags & 0x0c) && add_field(pi, lp, 18, 0, 1) && add_field(pi, lp, 19, 0, 0xffffffffu))
        add_field(pi, lp, 20, 0, 0xffffffffu);
    pi->curlog = -1;
}

// Row r is the preset selected by bit r of the log rule mask. Rows 7 and 15 have flag 0x100 and
// therefore add no policy.
static const struct {
    int prio, proto, dir;
    uint32_t lo, hi;
    uint32_t flags;
} preset_logpolicy[29] = {
    {1, 0, -1, 0, 0xffffffffu, 8},   {2, 1, 0, 0, 0xffffffffu, 8},    {3, 6, 0, 0, 0xffffffffu, 8},
    {4, 17, 0, 0, 0xffffffffu, 8},   {5, 1, 2, 0, 0xffffffffu, 8},    {6, 6, 2, 0, 0xffffffffu, 8},
    {7, 17, 2, 0, 0xffffffffu, 8},   {0, 0, 0, 0, 0, 256},            {1, 0, -1, 0, 0xffffffffu, 28},
    {2, 1, 0, 0, 0xffffffffu, 28},   {3, 6, 0, 0, 0xffffffffu, 28},   {4, 17, 0, 0, 0xffffffffu, 28},
    {5, 1, 2, 0, 0xffffffffu, 28},   {6, 6, 2, 0, 0xffffffffu, 28},   {7, 17, 2, 0, 0xffffffffu, 28},
    {0, 0, 0, 0, 0, 256},            {10, 0, -1, 100, 100, 2},        {10, 0, -1, 101, 103, 2},
    {10, 0, -1, 121, 123, 2},        {10, 0, -1, 105, 119, 2},        {10, 0, -1, 126, 134, 2},
    {10, 0, -1, (uint32_t)-200, (uint32_t)-207, 2}, {10, 0, -1, (uint32_t)-300, (uint32_t)-314, 2},
    {10, 0, -1, (uint32_t)-500, (uint32_t)-508, 2}, {10, 0, -1, (uint32_t)-700, (uint32_t)-714, 2},
    {10, 0, -1, (uint32_t)-801, (uint32_t)-806, 2}, {10, 0, -1, 137, 139, 2},
    {10, 0, -1, 139, 139, 2},        {10, 0, -1, 100, 139, 2},
};

// Builds a policy of eight fixed entries (codes 1 to 8, full bounds) plus entries picked by dir
// and flags. At most 20 of the 21 entries are used: 8 + 6 + 1 + 2 + 3.
void buildSimpleLoggingPolicy(zqx_pinfo *pi, int id, int prio, int proto, int dir, uint32_t lo, uint32_t hi,
                              uint32_t flags) {
    if (flags & 0x100) return;
    zqx_logpol lp;
    memset(&lp, 0, sizeof lp);
    lp.id = (uint16_t)id;
    lp.prio = (uint16_t)prio;
    lp.memory = -1;
    lp.flags = 0x03;
    // Flag 0x02 turns on ignore and flag 0x01 bypass, which also skips the three trailing entries
    // below.
    if (flags & 0x02) lp.flags |= 0x04;
    if (flags & 0x01) lp.flags |= 0x08;
    for (int i = 0; i < 21; i++) set_bounds(&lp.f[i], 0, 0xffffffffu);
    for (int i = 0; i < 8; i++) lp.f[i].code = (uint8_t)(i + 1);
    lp.count = 8;
    // With a protocol, entry 0 carries the IPv4 frame type and the protocol, with both presence
    // bits set in byte 7.
    if (proto) {
        uint16_t et = 0x800;  // host order, unlike a LoggingPolicy element's
        memcpy(lp.f[0].v + 4, &et, 2);
        lp.f[0].v[6] = (uint8_t)proto;
        lp.f[0].v[7] = 0xc0;  // the packet kind replaces the high bound
    }
    std::vector<uint8_t> more;
    // Dir -1 adds codes 14 and 13 with no direction bound; otherwise entry 2 is bounded to
    // dir..dir+1.
    if (dir == -1) {
        more = {14, 13};
    } else {
        set_bounds(&lp.f[2], (uint32_t)dir, (uint32_t)dir + 1);
        // Dir 0 with protocol 6 appends codes 13, 9, 14, 11, 10, 12, making count 14; protocol 1
        // appends only one of the port-free codes.
        if (!(dir & 2)) {
            more = {13, 9, 14};
            if (proto == 1)
                more.push_back(10);
            else
                more.insert(more.end(), {11, 10, 12});
        } else {
            more = {14, 10, 13};
            if (proto == 1)
                more.push_back(9);
            else
                more.insert(more.end(), {12, 9, 11});
        }
    }
    // The appended entries hold no bounds at all.
    for (uint8_t c : more)
        if (add_field(pi, &lp, c, 0, 0)) memset(lp.f[lp.count - 1].v, 0, 16);
    // Entry 5 takes the two bounds in order, so a row given as 101 to 103 becomes [101, 103] and a
    // reversed pair is swapped.
    set_bounds(&lp.f[5], std::min(lo, hi), std::max(lo, hi));
    memset(lp.f[1].v, 0, 16);
    if (flags & 0x04) add_field(pi, &lp, 15, 0, 0xffffffffu);
    for (uint8_t c : {16, 17}) {
        if (!(flags & (c == 16 ? 0x08 : 0x10))) continue;
        // Codes 16 and 17 keep a zero low half and set bytes 8 to 15 to 0xff.
        if (add_field(pi, &lp, c, 0, 0)) memset(lp.f[lp.count - 1].v + 8, 0xff, 8);
    }
    if (!(flags & 0x03)) {
        if (proto != 1) add_field(pi, &lp, 18, 0, 1);
        add_field(pi, &lp, 19, 0, 0xffffffffu);
        add_field(pi, &lp, 20, 0, 0xffffffffu);
    }
    pi->logpols.push_back(lp);
}

// An all-ones log rule mask selects the defaults, which depend on header slot 16. Each set bit r
// adds preset row r as policy id 100 + r.
void preset_log_policies(zqx_pinfo *pi) {
    uint32_t mask = pi->logRules;
    if (mask == 0xffffffffu) mask = pi->hdr->slots[16] ? 0x0403007Fu : 0x7Fu;
    for (int r = 0; r <= 28; r++) {
        if (!(mask & (1u << r))) continue;
        notef(pi, "adding preset log policy %d", r);
        const auto &row = preset_logpolicy[r];
        buildSimpleLoggingPolicy(pi, 100 + r, row.prio, row.proto, row.dir, row.lo, row.hi, row.flags);
    }
    // Each non-zero ignore status code adds an ignore policy with id 200 + i at priority 100, with
    // entry 5 bounded to that single code.
    for (int i = 0; i < 3; i++) {
        uint32_t code = pi->ignoreStatus[i];
        if (!code) continue;
        notef(pi, "adding log ignore policy %d: code=%d", i, (int)code);
        buildSimpleLoggingPolicy(pi, 200 + i, 100, 0, -1, code, code, 2);
    }
}

// A stable sort puts higher priority first and keeps insertion order among equal priorities; the
// result is copied into a new header buffer, left null when there are no policies.
void finish_log_policies(zqx_pinfo *pi) {
    std::stable_sort(pi->logpols.begin(), pi->logpols.end(),
                     [](const zqx_logpol &a, const zqx_logpol &b) { return a.prio > b.prio; });
    zqx_header *h = pi->hdr;
    h->nlogpol = (uint32_t)pi->logpols.size();
    h->logpol = nullptr;
    if (h->nlogpol) {
        h->logpol = (uint8_t *)xrealloc(nullptr, pi->logpols.size() * sizeof(zqx_logpol));
        memcpy(h->logpol, pi->logpols.data(), pi->logpols.size() * sizeof(zqx_logpol));
    }
}

/* ---- packet rule finishing ---- */

void add_antiAgentOffLine_DHCPClient(zqx_pinfo *pi, uint16_t ethertype, uint32_t sport, uint32_t dport) {
    if (pi->forceAllowDhcpDns < 2) return;
    zqx_pktrule r;
    memset(&r, 0, sizeof r);
    r.type = 1;
    r.ifaces = 0xffffffffu;
    r.frametype = ethertype;
    r.proto = 17;
    r.action = 2;
    r.prio = 4;
    r.flags = PKT_F_TYPE1 | PKT_F_ANYFLAGS;
    r.flags2 = PKT_F2_BUILTIN;
    pi->portranges.push_back({(uint16_t)sport, (uint16_t)sport});
    r.src.ports = {(int32_t)pi->portranges.size() - 1, 1};
    pi->portranges.push_back({(uint16_t)dport, (uint16_t)dport});
    r.dst.ports = {(int32_t)pi->portranges.size() - 1, 1};
    pi->pktrules.push_back(r);
    zqx_pktrule c = r;
    c.src = r.dst;
    c.dst = r.src;
    c.flags |= PKT_F_DIR;
    pi->pktrules.push_back(c);
}

// Returns 1 when any port in the text is found among the endpoint's port entries, but only for a
// priority 4 rule with action 4 or 2 whose proto or proto2 is 6 and whose protocol is not negated.
int ruleFilters3bPortList(zqx_pinfo *pi, const zqx_pktrule *r, const zqx_endpoint *ep, const char *list) {
    int caught = 0;
    for (const std::string &item : split(list)) {
        const char *end;
        uint32_t port = intattr_end(item.c_str(), &end);
        // A malformed entry is reported but still compared using whatever number was read.
        if (*end) errf(pi, "error in agent port list");
        if (r->prio != 4 || (r->action != 4 && r->action != 2)) continue;
        if ((r->proto != 6 && r->proto2 != 6) || (r->flags & PKT_F_PROTONOT)) continue;
        bool in = false;
        for (int32_t k = 0; k < ep->ports.count; k++) {
            size_t at = (size_t)(ep->ports.first + k);
            // Only each range's low bound is compared, so a port inside 1000-2000 but not 1000 is
            // not found.
            if (at < pi->portranges.size() && pi->portranges[at].low == port) in = true;
        }
        // With the port negation bit, a listed port counts as covered exactly when it is not in
        // the endpoint's entries.
        if (ep->flags & 0x04) in = !in;
        if (in) caught = 1;
    }
    return caught;
}

// Higher priority first, then higher action; stable, so equal rules keep their document order.
// build_microtables relies on this order.
void sort_packet_rules(zqx_pinfo *pi) {
    std::stable_sort(pi->pktrules.begin(), pi->pktrules.end(), [](const zqx_pktrule &a, const zqx_pktrule &b) {
        if (a.prio != b.prio) return a.prio > b.prio;
        return a.action > b.action;
    });
}

// Bit n is bit n % 8 of byte n / 8, least significant first.
static void set_bit(uint8_t *bits, uint32_t n) { bits[n / 8] |= (uint8_t)(1u << (n % 8)); }

// Each row is a protocol bitmap at offset 0 (32 bytes, 256 bits), a TCP port bitmap at 32 and a
// UDP one at 32 + 8192 (65536 bits each). micro_a holds rules with the direction flag and micro_b
// the others.
void build_microtables(zqx_pinfo *pi) {
    zqx_header *h = pi->hdr;
    const uint32_t protoOff = 0, tcpOff = 32, udpOff = 32 + 8192;
    for (size_t i = 0; i < pi->pktrules.size(); i++) {
        const zqx_pktrule &r = pi->pktrules[i];
        // Only the leading run of priority 4, action 4 rules is used, so the rules must already be
        // sorted.
        if (r.prio != 4 || r.action != 4) break;
        bool dir1 = (r.flags & PKT_F_DIR) != 0;
        // The carry endpoint holds the bypassed ports; the other endpoint must have none for the
        // rule to fit a table.
        const zqx_endpoint &carry = dir1 ? r.dst : r.src, &other = dir1 ? r.src : r.dst;
        // A rule fits only if it is IPv4 with no schedule, no negation, no TCP flags test, no
        // addresses or MACs and no IP or MAC negation.
        bool simple = r.frametype == 0x800 && r.sched == 0 && !(r.flags & (PKT_F_PROTONOT | PKT_F_FRAMENOT)) &&
                      !(r.flags & (PKT_F_TCPFLAGS | PKT_F_NOT));
        for (const zqx_endpoint *e : {&r.src, &r.dst})
            simple = simple && e->ip.mcount == 0 && e->ip.rcount == 0 && e->macs.count == 0 && !(e->flags & 0x03);
        simple = simple && other.ports.count == 0 && !(carry.flags & 0x04);
        if (!simple) continue;
        uint8_t *rows = dir1 ? h->micro_a : h->micro_b;
        // The rows this rule writes: row 0 for all interfaces, else one row per interface bit.
        std::vector<uint32_t> targets;
        // Interface bit 0 never gets its own row, as the loop starts at 1; rows are allocated on
        // first use, and an interface with no row left is skipped.
        if (r.ifaces == 0xffffffffu) {
            targets.push_back(0);
        } else {
            for (uint32_t b = 1; b < 32; b++) {
                if (!(r.ifaces & (1u << b))) continue;
                if (!h->micro_ifrow[b]) {
                    if (h->micro_rows >= ZQX_MICRO_ROWS_ALLOC) {
                        notef(pi, "no micro table row left for interface %d", (int)b);
                        continue;
                    }
                    h->micro_ifrow[b] = h->micro_rows++;
                }
                targets.push_back(h->micro_ifrow[b]);
            }
        }
        if (carry.ports.count) {
            if (r.proto != 6 && r.proto != 17) continue;
            if (zqc_stdout)
                fprintf(stderr, "note: bypass rule %d will be handled by micro packet filter as port bypass\n", (int)i);
            for (uint32_t row : targets) {
                uint8_t *base = rows + (size_t)row * ZQX_MICRO_ROW;
                std::vector<uint32_t> offs;
                // For the all-interface row, proto and proto2 each choose a table; proto 6 with
                // proto2 17 sets both, and proto2 0 repeats proto's table. Other rows use the TCP
                // table if either protocol is 6.
                if (row == 0 && r.ifaces == 0xffffffffu) {
                    uint16_t p2 = (r.proto2 == 6 || r.proto2 == 17) ? r.proto2 : r.proto;
                    offs.push_back(r.proto == 6 ? tcpOff : udpOff);
                    offs.push_back(p2 == 6 ? tcpOff : udpOff);
                } else {
                    offs.push_back((r.proto == 6 || r.proto2 == 6) ? tcpOff : udpOff);
                }
                for (int32_t k = 0; k < carry.ports.count; k++) {
                    const zqx_portrange &pr = pi->portranges[(size_t)(carry.ports.first + k)];
                    // 32-bit counter: a range ending at 65535 ends.
                    for (uint32_t port = pr.low; port <= pr.high; port++)
                        for (uint32_t o : offs) set_bit(base + o, port);
                }
            }
        } else if (r.proto) {
            notef(pi, "bypass rule %d will be handled by micro packet filter as ip bypass\n", (int)i);
            for (uint32_t row : targets) {
                uint8_t *base = rows + (size_t)row * ZQX_MICRO_ROW + protoOff;
                set_bit(base, r.proto & 0xff);
                // No second protocol is no protocol: bit 0 would pass protocol 0 traffic by mistake.
                if (r.proto2) set_bit(base, r.proto2 & 0xff);
            }
        }
    }
    // Row 0 applies to all interfaces, so once every rule is written its bits are ORed into each
    // interface row.
    if (h->micro_rows > 1) {
        for (uint8_t *rows : {h->micro_a, h->micro_b})
            for (uint32_t row = 1; row < h->micro_rows; row++)
                for (uint32_t b = 0; b < ZQX_MICRO_ROW; b++) rows[(size_t)row * ZQX_MICRO_ROW + b] |= rows[b];
    }
}
