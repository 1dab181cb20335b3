// Top-level elements of the rule set (connection types, payload filters, contexts, interface
// configurations) and the element end handler that closes what each element opened.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zqc.h"

// Attribute arrays hold name/value pairs at even/odd indices and end with a null name. Returns the
// value of the first pair whose name matches exactly (case-sensitive), or nullptr when none does.
const char *attr_exact(const char **atts, const char *name) {
    for (int i = 0; atts[i]; i += 2)
        if (!strcmp(atts[i], name)) return atts[i + 1];
    return nullptr;
}

// Same scan as attr_exact, but names are compared without regard to case. The first match wins
// when a name appears more than once.
const char *attr_any(const char **atts, const char *name) {
    for (int i = 0; atts[i]; i += 2)
        if (!strcasecmp(atts[i], name)) return atts[i + 1];
    return nullptr;
}

// The record at index nfltdefs is the one currently being filled. The array must therefore have
// room for nfltdefs + 1 records: start_filter grows it, and the filter end in end() keeps one
// spare record.
zqx_fltdef *cur_fltdef(zqx_pinfo *pi) { return (zqx_fltdef *)(pi->fltdefs + (size_t)pi->nfltdefs * ZQX_FLTDEF_SIZE); }

// The slot must hold a malloc'd string or null, because the old value is freed before being
// replaced. Passing null only releases the string.
static void set_owned(char **slot, const char *v) {
    free(*slot);
    *slot = v ? strdup(v) : nullptr;
}

// A named element leaves its name's pool offset in the A operand of the last instruction assembled.
static void name_into_last(zqx_pinfo *pi, const char *name) {
    // The name goes into the pool even when no instruction exists yet; in that case its offset is
    // recorded nowhere.
    uint32_t off = addstr_nt(pi, name);
    if (!pi->insns.empty()) pi->insns.back().a = (int32_t)off;
}

/* ---- addresses and schedules ---- */

int parseIpv4(zqx_pinfo *pi, const char *s, uint32_t *addr, uint32_t *mask) {
    // Reads four dot-separated fields, each a decimal 0..255 or '*'. Each field is shifted into
    // the address, and the mask gets 0xff per number and 0 per '*'. Example: "10.1.*.5" gives addr
    // 0x0A010005, mask 0xFFFF00FF and returns 8. The return value is the count of characters
    // consumed, so callers must check what follows.
    const char *p = s;
    uint32_t a = 0, m = 0;
    for (int f = 0; f < 4; f++) {
        if (f > 0) {
            // Running out of text before the fourth field fails silently; only a wrong separator
            // is reported.
            if (*p == 0) return -1;
            if (*p != '.') {
                errf(pi, "invalid ip field seperator");
                return -1;
            }
            p++;
        }
        uint32_t byte = 0, mb = 0xff;
        if (*p == '*') {
            byte = 0;
            mb = 0;
            p++;
        } else if (*p >= '0' && *p <= '9') {
            unsigned long v = 0;
            while (*p >= '0' && *p <= '9') {
                // Once v reaches 100000, further digits are still consumed but no longer
                // accumulated. A long digit run therefore cannot wrap around and still fails the
                // range test below.
                if (v < 100000) v = v * 10 + (unsigned long)(*p - '0');
                p++;
            }
            if (v > 255) {
                errf(pi, "invalid ip - field out of range 1-255");
                return -1;
            }
            byte = (uint32_t)v;
        } else {
            // An empty final field fails without a message; any other non-digit, non-'*' character
            // is reported.
            if (*p == 0) return -1;
            errf(pi, "invalid ip field");
            return -1;
        }
        a = (a << 8) | byte;
        m = (m << 8) | mb;
    }
    *addr = a;
    *mask = m;
    return (int)(p - s);
}

int schedattr(zqx_pinfo *pi, const char *s, uint8_t *bits) {
    // The 21 bytes hold 168 bits; bit i goes to byte i/8 at position i%8, least significant first.
    // For example, a '1' at index 9 sets b[1] to 0x02.
    uint8_t b[21];
    memset(b, 0, sizeof b);
    size_t n = strlen(s);
    for (size_t i = 0; i < n; i++) {
        // Characters are validated before the length, so a bad character past index 167 is
        // reported as an invalid bit rather than as too long.
        if (s[i] != '0' && s[i] != '1') {
            errf(pi, "invalid bit in bitmap");
            return -1;
        }
        if (i >= 168) {
            errf(pi, "bitmap schedule too long");
            return -1;
        }
        if (s[i] == '1') b[i / 8] |= (uint8_t)(1u << (i % 8));
    }
    if (n < 168) {
        errf(pi, "bitmap attribute too short");
        return -1;
    }
    // A schedule with no bit set is rejected. The output is written only on success, so it is left
    // untouched on any error.
    bool any = false;
    for (uint8_t x : b) any = any || x;
    if (!any) {
        errf(pi, "schedule makes filter null");
        return -1;
    }
    memcpy(bits, b, sizeof b);
    return 0;
}

/* ---- connection types ---- */

// Runs of port records are equivalent when every pair agrees in protocol, direction and ports; an SSL
// configuration is never equivalent to anything.
static bool runs_equal(const zqx_pinfo *pi, std::pair<uint32_t, uint32_t> a, std::pair<uint32_t, uint32_t> b) {
    // A run is (start index, count) into pi->ports, and the counts must match first; two empty
    // runs compare equal. Bit 0x01 is set only on SSL records, 0x10 marks ICMP, and 0x0e covers
    // the inbound/tcp/udp bits set in start_contype. IP, interface mask, ICMP type and ctype are
    // not compared.
    if (a.second != b.second) return false;
    for (uint32_t i = 0; i < a.second; i++) {
        const zqx_ctport &x = pi->ports[a.first + i], &y = pi->ports[b.first + i];
        if ((x.flags & 0x10) != (y.flags & 0x10)) return false;
        if ((x.flags & 0x01) || (y.flags & 0x01)) return false;
        if ((x.flags & 0x0e) != (y.flags & 0x0e) || x.first != y.first || x.last != y.last) return false;
    }
    return true;
}

// Records with the same first port gather where the first of them stood, ordered by last port; all
// others keep their order (the record comparison orders nothing else).
static void sort_run(std::vector<zqx_ctport> &v, size_t from) {
    // Scans from `from` and collects each not-yet-taken record with the same first port as record
    // i, so groups appear in the order their first member appeared. Example: first-last [5-9, 1-1,
    // 5-6] becomes [5-6, 5-9, 1-1]. Requires from <= v.size(); the result overwrites the same
    // range, so the size is unchanged.
    std::vector<zqx_ctport> out;
    std::vector<bool> taken(v.size() - from, false);
    for (size_t i = from; i < v.size(); i++) {
        if (taken[i - from]) continue;
        std::vector<zqx_ctport> grp;
        for (size_t j = i; j < v.size(); j++)
            if (!taken[j - from] && v[j].first == v[i].first) {
                grp.push_back(v[j]);
                taken[j - from] = true;
            }
        std::stable_sort(grp.begin(), grp.end(),
                         [](const zqx_ctport &a, const zqx_ctport &b) { return a.last < b.last; });
        out.insert(out.end(), grp.begin(), grp.end());
    }
    std::copy(out.begin(), out.end(), v.begin() + (long)from);
}

static void start_contype(zqx_pinfo *pi, const char *el, const char **atts) {
    // Builds one port record from the attributes and validates it, then appends it to pi->ports.
    // Unless "more" is set, it then closes the run starting at curfirst by sorting it and either
    // folding it into an equal earlier run or registering a new internal type. State 6 routes
    // nested elements to parseConType until end() sees the closing tag.
    bool ssl = !strcmp(el, "sslConfig");
    pi->subdepth++;
    pi->state = 6;
    zqx_ctport rec;
    memset(&rec, 0, sizeof rec);
    // Without an "interfaces" attribute the record applies to every interface.
    rec.ifmask = 0xffffffffu;
    // SSL records start with the SSL bit plus the bits the inbound and tcp attributes control, so
    // those attributes can still clear them.
    if (ssl) rec.flags = 0x01 | 0x02 | 0x04;
    bool more = false, have_ctype = false, have_port = false, have_zqm = false;
    uint32_t mctype = 0, zqmid = 0;
    std::string dpname;
    for (int i = 0; atts[i]; i += 2) {
        const char *n = atts[i], *v = atts[i + 1];
        if (!strcmp(n, "inbound")) {
            // Only the low bit of the value counts, e.g. "3" sets inbound and "2" clears it.
            rec.flags = (uint8_t)((rec.flags & ~0x02) | ((intattr(v) & 1) ? 0x02 : 0));
        } else if (!strcmp(n, "more")) {
            more = boolattr(v);
        } else if (!strcmp(n, "sslUmKey")) {
            rec.flags = (uint8_t)((rec.flags & ~0x80) | (boolattr(v) ? 0x80 : 0));
        } else if (!strcmp(n, "id")) {
            rec.sslid = intattr(v);
        } else if (!strcmp(n, "interfaces")) {
            rec.ifmask = intattr(v);
        } else if (!strcasecmp(n, "specificIP")) {
            uint32_t a = 0, m = 0;
            int rc = parseIpv4(pi, v, &a, &m);
            // The value must be exactly four numeric fields with nothing after them. A '*' field
            // leaves the mask short of all ones and is refused. On any error rec.ip stays 0.
            if (rc < 0 || v[rc] != 0)
                errf(pi, "unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*");
            else if (m != 0xffffffffu)
                errf(pi, "mask not allowed, exact ip address is required");
            else
                rec.ip = a;
        } else if (!strcmp(n, "icmp_type")) {
            rec.icmptype = (uint16_t)intattr(v);
            // Setting 0x10 exempts the record from the port checks in step 3 and is part of run
            // equivalence.
            rec.flags |= 0x10;
        } else if (!strcmp(n, "ctype")) {
            // The attribute gives the external number (mctype). The record takes the next internal
            // number, nctypes, which advances only when a run is registered in step 8, so records
            // chained with "more" share one internal number.
            mctype = intattr(v);
            have_ctype = true;
            // A new type needs a number below 256: every per-type table has 256 entries.
            if (pi->nctypes >= ZQC_MAXCTYPES) {
                errf(pi, "too many application types");
                // This early return skips everything below, but state 6 and the raised subdepth
                // remain, so end() still closes the element normally.
                return;
            }
            rec.ctype = (uint16_t)pi->nctypes;
            pi->curctype = pi->nctypes;
        } else if (!strcmp(n, "zqm_id")) {
            zqmid = intattr(v);
            have_zqm = true;
        } else if (!strcmp(n, "name")) {
            set_owned(&erfu.apptype, v);
            name_into_last(pi, v);
            if (!strcmp(v, "http jvr")) rec.flags2 |= 0x02;
        } else if (!strcmp(n, "udp")) {
            rec.flags = (uint8_t)((rec.flags & ~0x08) | ((intattr(v) & 1) ? 0x08 : 0));
        } else if (!strcmp(n, "tcp")) {
            rec.flags = (uint8_t)((rec.flags & ~0x04) | ((intattr(v) & 1) ? 0x04 : 0));
        } else if (!strcmp(n, "dynamic_port")) {
            dpname = v;
        } else if (!strcmp(n, "port")) {
            int a = 0, b = 0;
            // "80" matches one number and gives the single port 80-80, while "1000-2000" matches
            // two. A value that matches nothing reports an error, yet have_port is still set and
            // the ports stay 0-0.
            int got = sscanf(v, "%d-%d", &a, &b);
            if (got == 2) {
                rec.first = (uint32_t)a;
                rec.last = (uint32_t)b;
            } else if (got == 1) {
                rec.first = rec.last = (uint32_t)a;
            } else {
                errf(pi, "error parsing port/port range");
            }
            have_port = true;
        }
    }
    // For records without a ctype attribute, t is 0 here; step 5 handles them separately.
    uint32_t t = rec.ctype;

    // 1. direction
    if (!ssl) {
        // Per-type bits: 0x02 means a direction has been recorded and 0x01 means that direction is
        // inbound. The first record fixes the direction, and a later record of the same type with
        // the other direction is an error. The bits 0x04/0x08 accumulate tcp/udp use.
        uint8_t &tf = pi->ct_flags[t];
        if (!(tf & 0x02)) {
            tf |= 0x02;
            if (rec.flags & 0x02) tf |= 0x01;
        } else if (((tf & 0x01) != 0) != ((rec.flags & 0x02) != 0)) {
            errf(pi, "not all conType with same ctype are in the same direction");
        }
        if (rec.flags & 0x04) tf |= 0x04;
        if (rec.flags & 0x08) tf |= 0x08;
    }

    // 2. dynamic port
    uint32_t dpid = 0;
    if (!dpname.empty()) {
        // A name referenced before its definition already has a reserved id in dpreferenced; that
        // id is reused and the entry removed. Otherwise a fresh id is drawn from nextdport.
        auto r = pi->dpreferenced.find(dpname);
        if (r != pi->dpreferenced.end()) {
            dpid = r->second;
            pi->dpreferenced.erase(r);
        } else {
            dpid = pi->nextdport++;
        }
        auto d = pi->dpdefined.find(dpname);
        if (d == pi->dpdefined.end()) {
            pi->dpdefined[dpname] = dpid;
            pi->ct_dport[t] = dpid;
        } else {
            if (pi->ct_dport[t] != d->second) errf(pi, "duplicate dynamic port definition");
            dpid = 0;
        }
        if (!have_zqm) errf(pi, "dynamic port but no dport_id defined");
        pi->dports.push_back(zqmid);
        pi->dports.push_back(dpid);
        pi->dportmap[dpid] = zqmid;
    }

    // 3. ports
    if (have_port && ((rec.flags & 0x10) || !(rec.flags & 0x0c))) errf(pi, "tcp or udp required for port range");
    if (!(rec.flags & 0x10) && (rec.last < rec.first || !have_port)) errf(pi, "invalid port range");

    // 4. SSL configurations
    if (ssl) {
        // SSL records may carry a specific IP only with a single port, must have a nonzero id, and
        // take no ctype.
        if (rec.ip && rec.first != rec.last) errf(pi, "port range not supported for ssl config with specificip");
        if (rec.sslid == 0) errf(pi, "ssl config id cannot be 0");
        if (have_ctype) errf(pi, "ssl config ctype should not be specified");
    }

    // 5. a record of the first predefined connection type
    if (!have_ctype && !ssl) {
        // The record belongs to the type held by the first stored record, and at least two types
        // must exist. The first such record clears every stored port record once (ct0_emptied),
        // after copying ports[0]. Later ones just append. Each takes its type, flag 0x02 of flags2
        // and its init values from the copied record, and returns without sorting or mapping.
        if (pi->nctypes < 2) {
            errf(pi, "no ctype specified");
            return;
        }
        zqx_ctport former;
        memset(&former, 0, sizeof former);
        if (!pi->ports.empty()) former = pi->ports[0];
        if (!pi->ct0_emptied) {
            pi->ports.clear();
            pi->ct0_emptied = true;
        }
        rec.ctype = former.ctype;
        rec.flags2 = (uint8_t)((rec.flags2 & ~0x02) | (former.flags2 & 0x02));
        rec.fwdinit = former.fwdinit;
        rec.bwdinit = former.bwdinit;
        pi->ct_flags[0] = 0;
        pi->ports.push_back(rec);
        pi->curfirst = (uint32_t)pi->ports.size() - 1;
        pi->curctype = rec.ctype;
        return;
    }

    // 6. append
    if (dpid) {
        // A full-range 0-65535 record is not stored or counted when a dynamic port exists. A
        // second record whose first and last both equal the dynamic port id is always appended,
        // and it is not counted. Example: port 21 with dpid 3 stores 21-21 and 3-3, and ct_nports
        // grows by 1.
        if (!(rec.first == 0 && rec.last == 65535)) {
            pi->ports.push_back(rec);
            pi->ct_nports[t] += rec.last - rec.first + 1;
        }
        zqx_ctport d = rec;
        d.first = d.last = dpid;
        pi->ports.push_back(d);
    } else {
        pi->ports.push_back(rec);
        // Counts ports inclusively: a range of 1000-2000 adds 1001.
        pi->ct_nports[t] += rec.last - rec.first + 1;
    }

    // 7. sort the type's records
    if (more) return;
    // Keeps curfirst within the vector, since step 5 can clear ports and leave curfirst past the
    // end.
    if (pi->curfirst > pi->ports.size()) pi->curfirst = (uint32_t)pi->ports.size();
    sort_run(pi->ports, pi->curfirst);
    if (pi->ct_nports[t] > 10000) {
        // The walk goes from the last record down to curfirst and stops at the first record of
        // another type. Each record visited gets flags2 bit 0x01.
        for (size_t i = pi->ports.size(); i-- > pi->curfirst && pi->ports[i].ctype == t;) pi->ports[i].flags2 |= 0x01;
    }

    // 8. map the run
    std::pair<uint32_t, uint32_t> run(pi->curfirst, (uint32_t)pi->ports.size() - pi->curfirst);
    // On a match with an earlier run, the new records are dropped and the external number maps to
    // the old run's internal type (0 if that run is empty). SSL runs and numbers already mapped
    // are left alone. The counters for t are reset and nctypes is not advanced, so t is handed out
    // again.
    for (const auto &old : pi->ctruns) {
        if (!runs_equal(pi, old, run)) continue;
        uint32_t it = old.second ? pi->ports[old.first].ctype : 0;
        pi->ports.resize(pi->curfirst);
        if (!ssl && !pi->ctmap.count(mctype)) pi->ctmap[mctype] = it;
        pi->curctype = it;
        pi->ct_flags[t] = 0;
        pi->ct_nports[t] = 0;
        if (zqc_statsfp)
            fprintf(zqc_statsfp, "compressing zqm_ctype %d to equivalent ctype %d (internal)\n", (int)mctype, (int)it);
        return;
    }
    // A new run is remembered for later equivalence tests, its start is stored per type, and
    // curfirst moves past it. SSL runs stop here and take no type number.
    pi->ctruns.push_back(run);
    pi->main->first_port[t] = run.first;
    pi->curfirst = (uint32_t)pi->ports.size();
    if (ssl) return;
    if (zqc_statsfp) fprintf(zqc_statsfp, "mapping zqm_ctype %d to internal ctype %d (internal)\n", (int)mctype, (int)t);
    // A repeated external number keeps its first mapping and reports an error.
    if (pi->ctmap.count(mctype))
        errf(pi, "duplicate or out of order contype definitions");
    else
        pi->ctmap[mctype] = t;
    pi->nctypes++;
    // The check comes after the increment, so reaching the limit is reported here as well as at
    // the next ctype attribute.
    if (pi->nctypes >= ZQC_MAXCTYPES) errf(pi, "too many application types");
}

/* ---- payload filters ---- */

static bool two(const char *v, const char *fmt, uint16_t *a, uint16_t *b) {
    int x = 0, y = 0;
    // Both outputs are written only when both numbers parse; each is truncated to 16 bits.
    if (sscanf(v, fmt, &x, &y) != 2) return false;
    *a = (uint16_t)x;
    *b = (uint16_t)y;
    return true;
}

static void start_filter(zqx_pinfo *pi, const char **atts) {
    // Makes room for record nfltdefs, the one cur_fltdef returns. The record is counted only if
    // the filter turns out to have rules when it closes in end().
    pi->fltdefs = (uint8_t *)xrealloc(pi->fltdefs, (size_t)(pi->nfltdefs + 1) * ZQX_FLTDEF_SIZE);
    zqx_fltdef *f = cur_fltdef(pi);
    memset(f, 0, sizeof *f);
    // Defaults: internal type 1, init 1 and all interfaces. The time and date start fields stay
    // 0xffff unless their attribute parses.
    f->ctype = 1;
    f->init = 1;
    f->ifmask = 0xffffffffu;
    f->hour0 = f->min0 = f->yr0 = f->mday0 = f->mon0 = f->day0 = 0xffff;
    // The pool size is recorded at the filter's start, along with a reset of the per-filter parser
    // state.
    f->poolstart = (uint32_t)pi->pool.size();
    pi->fcmask = 0;
    pi->fctest = 0;
    pi->fstate = 255;
    pi->extcount = 0;
    pi->rulecount = 0;
    std::string name;
    for (int i = 0; atts[i]; i += 2) {
        const char *n = atts[i], *v = atts[i + 1];
        const char *vv = v;
        bool timeattr = !strcmp(n, "time") || !strcmp(n, "day") || !strcmp(n, "date") || !strcmp(n, "yr");
        // A leading '!' on any of the time, day, date or yr attributes sets the single negation
        // bit shared by the whole filter. The '!' is skipped before parsing.
        if (timeattr && *vv == '!') {
            f->neg |= 0x01;
            vv++;
        }
        if (!strcmp(n, "init")) {
            f->init = (uint16_t)intattr(v);
        } else if (!strcmp(n, "state")) {
            pi->fstate = intattr(v);
        } else if (!strcmp(n, "cmask")) {
            pi->fcmask = intattr(v);
        } else if (!strcmp(n, "ctype")) {
            // The ctype value is an external number and must already be mapped by a conType. An
            // unknown number leaves the type at 0.
            auto it = pi->ctmap.find(intattr(v));
            if (it == pi->ctmap.end()) {
                errf(pi, "filter using contype which has not been defined");
                f->ctype = 0;
            } else {
                f->ctype = (uint16_t)it->second;
            }
        } else if (!strcmp(n, "ctest")) {
            pi->fctest = intattr(v);
        } else if (!strcmp(n, "time")) {
            int h0, m0, h1, m1;
            if (sscanf(vv, "%d:%d,%d:%d", &h0, &m0, &h1, &m1) == 4) {
                f->hour0 = (uint16_t)h0;
                f->min0 = (uint16_t)m0;
                f->hour1 = (uint16_t)h1;
                f->min1 = (uint16_t)m1;
            } else {
                errf(pi, "expected time attribute time hh:mm,hh:mm");
            }
        } else if (!strcmp(n, "day")) {
            if (!two(vv, "%d,%d", &f->day0, &f->day1)) errf(pi, "expected day attribute day dd,dd");
        } else if (!strcmp(n, "date")) {
            int a, b, c, d;
            if (sscanf(vv, "%d-%d,%d-%d", &a, &b, &c, &d) == 4) {
                f->mon0 = (uint16_t)a;
                f->mday0 = (uint16_t)b;
                f->mon1 = (uint16_t)c;
                f->mday1 = (uint16_t)d;
            } else {
                errf(pi, "expected date attribute day mm-dd,mm-dd");
            }
        } else if (!strcmp(n, "yr")) {
            if (!two(vv, "%d,%d", &f->yr0, &f->yr1)) errf(pi, "expected yr attribute yy,yy");
        } else if (!strcmp(n, "interfaces")) {
            f->ifmask = intattr(v);
            // A zero mask is reported but kept.
            if (!f->ifmask) errf(pi, "filter defined for 0 interfaces");
        } else if (!strcmp(n, "schedbits")) {
            // The schedule bit is set only when the bitmap is fully valid.
            if (schedattr(pi, v, f->sched) == 0) f->flags |= 0x80;
        } else if (!strcmp(n, "log")) {
            // The value is a comma list, and each word sets one flag; for example "drop,data" sets
            // 0x10 and 0x40. An empty word, such as one after a trailing comma, is reported as
            // unrecognised. "debug" also sets blockflags bit 0x20.
            bool disable = false, other = false;
            std::string list(v);
            size_t pos = 0;
            for (;;) {
                size_t c = list.find(',', pos);
                std::string w = list.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
                if (w == "disable") {
                    f->flags |= 0x04;
                    disable = true;
                } else {
                    other = true;
                    if (w == "modify")
                        f->flags |= 0x08;
                    else if (w == "drop")
                        f->flags |= 0x10;
                    else if (w == "data")
                        f->flags |= 0x40;
                    else if (w == "passive")
                        f->flags |= 0x20;
                    else if (w == "debug") {
                        f->flags2 |= 0x02;
                        pi->blockflags |= 0x20;
                    } else
                        errf(pi, "unrecognised log option");
                }
                if (c == std::string::npos) break;
                pos = c + 1;
            }
            // When "disable" is mixed with other options, only the disable bit is cleared; the
            // other flags stay set.
            if (disable && other) {
                notef(pi,
                      "can't specify log_disabled with other log options. Remove \"Disable Event Logging\" and using "
                      "other log options instead.");
                f->flags &= (uint8_t)~0x04;
            }
        } else if (!strcmp(n, "id")) {
            f->id = (int32_t)intattr(v);
            // A new filter id restarts the rule counter used in messages.
            erfu.rule = 0;
        } else if (!strcmp(n, "name")) {
            set_owned(&erfu.filter, v);
            name_into_last(pi, v);
            name = v;
            if (!strcmp(v, "Bypass Network Scanner Traffic")) f->flags2 |= 0x08;
        } else if (!strcmp(n, "log_first_pdu")) {
            f->flags2 = (uint8_t)((f->flags2 & ~0x01) | (intattr(v) & 1));
        } else if (!strcmp(n, "log_first_pdu_time_interval")) {
            f->lfp_interval = intattr(v);
        } else if (!strcmp(n, "context")) {
            // Contexts can be named by name or by numeric id. Both lookups give an index into
            // pi->contexts, so the context must appear earlier in the document.
            auto it = pi->ctxnames.find(v);
            if (it == pi->ctxnames.end())
                errf(pi, "undefined context %s\n", v);
            else
                f->context = it->second;
        } else if (!strcmp(n, "ruleContextId")) {
            auto it = pi->ctxids.find((int32_t)intattr(v));
            if (it == pi->ctxids.end())
                errf(pi, "undefined context %s\n", v);
            else
                f->context = it->second;
        } else {
            // An unknown attribute is reported and parsing goes on with the next one.
            errf(pi, "unrecognised attribute");
        }
    }
    // An out-of-range type uses slot 0 of the per-type tables. num is the filter's ordinal within
    // its type, and end() returns it if the filter has no rules.
    uint32_t t = f->ctype < ZQC_MAXCTYPES ? f->ctype : 0;
    f->num = (uint16_t)pi->ct_filters[t]++;
    // Filters on a type whose direction was recorded as inbound get flags2 bit 0x04.
    if (pi->ct_flags[t] & 0x01) f->flags2 |= 0x04;
    if (!name.empty()) pi->fltmap[{f->ctype, f->num}] = name;
    pi->curctype = f->ctype;
    pi->state = 3;
}

/* ---- contexts and interface configurations ---- */

static void start_context(zqx_pinfo *pi, const char **atts) {
    // State 2 routes nested elements to parsePayloadFilter. curctx is 0 until a context is stored,
    // and end() treats 0 as no context open.
    pi->state = 2;
    pi->curctx = 0;
    zqx_context c;
    memset(&c, 0, sizeof c);
    bool have_id = false;
    const char *name = nullptr;
    for (int i = 0; atts[i]; i += 2) {
        const char *n = atts[i], *v = atts[i + 1];
        if (!strcmp(n, "id")) {
            c.id = (int32_t)intattr(v);
            have_id = true;
        } else if (!strcmp(n, "on_update")) {
            // The presence of on_update sets the flag, whatever its value.
            c.flags |= 0x02;
        } else if (!strcmp(n, "on_locked")) {
            c.flags = (uint8_t)((c.flags & ~0x08) | (boolattr(v) ? 0x08 : 0));
        } else if (!strcmp(n, "on_context")) {
            auto it = pi->ctxnames.find(v);
            if (it == pi->ctxnames.end())
                errf(pi, "dependent context %s not previously defined", v);
            else
                c.depends = it->second;
        } else if (!strcmp(n, "on_subtree")) {
            c.flags |= 0x04;
            c.subtree = addstr_nt(pi, v);
        } else if (!strcmp(n, "byvar")) {
            // The split is at the last '/': "a/b/c" gives table "a/b" and variable "c". This
            // overwrites any subtree set by on_subtree.
            const char *slash = strrchr(v, '/');
            if (!slash) {
                errf(pi, "missing '/' in tbl var %s", v);
            } else {
                std::string tbl(v, (size_t)(slash - v));
                c.subtree = addstr_nt(pi, tbl.c_str());
                c.var = addstr_nt(pi, slash + 1);
            }
        } else if (!strcmp(n, "name")) {
            name = v;
            set_owned(&erfu.context, v);
        } else if (!strcmp(n, "cache")) {
            c.cache = intattr(v);
        } else {
            errf(pi, "unrecognised context attribute");
        }
    }
    // A missing id is reported but the context is still stored with id -1. A missing name stores
    // nothing.
    if (!have_id) {
        errf(pi, "missing id attribute");
        c.id = -1;
    }
    if (!name) {
        errf(pi, "missing name attribute");
        return;
    }
    // code is the instruction index where the context's code begins; end() resets it to 0 when no
    // instructions follow.
    c.code = (uint32_t)pi->insns.size();
    pi->contexts.push_back(c);
    uint32_t idx = (uint32_t)pi->contexts.size() - 1;
    // A repeated id or name points its map entry at the newest context.
    pi->ctxids[c.id] = idx;
    pi->ctxnames[name] = idx;
    pi->curctx = idx;
    // subdepth is set to 1, not incremented; end() lowers it when the context closes.
    pi->subdepth = 1;
}

static void start_ifcfg(zqx_pinfo *pi, const char **atts) {
    // Field f is stored in w[f + 1], so this order fixes the record layout. Indices 6-8 are
    // integer limits and the rest are booleans. w[0] is set to 11, the number of entries here.
    static const char *const fields[] = {
        "EnableTCPStatefulInspection", "EnableTCPStatefulLogging", "EnableUDPStatefulInspection",
        "EnableUDPStatefulLogging", "EnableICMPStatefulInspection", "EnableICMPStatefulLogging",
        "IncomingConnectionLimit", "OutgoingConnectionLimit", "HalfOpenConnectionLimit",
        "DenyFragmentedPackets", "DenyTcpEcnFlags"};
    static const char *const retired[] = {"AllowIncomingActiveFTP", "AllowOutgoingActiveFTP",
                                          "AllowIncomingPassiveFTP", "AllowOutgoingPassiveFTP",
                                          "SynFloodProtectionThreshold", "AckStormDropConnection",
                                          "AckStormProtectionThreshold"};
    zqx_ifcfg rec;
    memset(&rec, 0, sizeof rec);
    rec.w[0] = 11;
    bool have_id = false;
    uint32_t id = 0;
    for (int i = 0; atts[i]; i += 2) {
        const char *n = atts[i], *v = atts[i + 1];
        // Attribute names are matched without case. The interface id is taken here, and the four
        // names below are accepted but ignored.
        if (!strcasecmp(n, "interface")) {
            id = intattr(v);
            have_id = true;
            continue;
        }
        if (!strcasecmp(n, "interfaceName") || !strcasecmp(n, "name") || !strcasecmp(n, "statefulConfiguration") ||
            !strcasecmp(n, "id"))
            continue;
        bool done = false;
        for (int f = 0; f < 11 && !done; f++) {
            if (strcasecmp(n, fields[f])) continue;
            bool limit = f >= 6 && f <= 8;
            rec.w[f + 1] = limit ? intattr(v) : (uint32_t)boolattr(v);
            // Turning UDP stateful inspection off on any interface sets a flag on the whole parse.
            if (f == 2 && !boolattr(v)) pi->udpStatefulOff = true;
            done = true;
        }
        // Retired names only produce a note; any name not in either table is an error.
        for (const char *r : retired)
            if (!done && !strcasecmp(n, r)) {
                notef(pi, "Interface setting is no longer supported '%s'", n);
                done = true;
            }
        if (!done) errf(pi, "unexpected attribute");
    }
    if (!have_id) {
        errf(pi, "no interface id specified");
        return;
    }
    // The table holds one record per id up to the highest: a huge id would ask for gigabytes.
    if (id > 65535) {
        errf(pi, "interface id out of range");
        return;
    }
    pi->ifcfgs.push_back(rec);
    // The record is always appended, but emplace keeps the first index for a repeated id. maxif
    // tracks the highest id seen.
    pi->ifmap.emplace(id, (uint32_t)pi->ifcfgs.size() - 1);
    if ((int32_t)id > pi->maxif) pi->maxif = (int32_t)id;
}


/* ---- element start ---- */

void start(void *ud, const XML_Char *name, const XML_Char **atts) {
    // Pending text is flushed before the element is dispatched on the current parser state. State
    // 0 handles top-level elements, and "fset" is accepted with no action so its children are
    // parsed at state 0. Each other listed state goes to its own parser; any other state is an
    // error.
    zqx_pinfo *pi = (zqx_pinfo *)ud;
    processTextData(pi);
    switch (pi->state) {
    case 0:
        if (!strcmp(name, "conType") || !strcmp(name, "sslConfig"))
            start_contype(pi, name, atts);
        else if (!strcasecmp(name, "filter") || !strcasecmp(name, "payloadfilter"))
            start_filter(pi, atts);
        else if (!strcmp(name, "fset"))
            ;
        else if (!strcasecmp(name, "PacketEngine"))
            pi->state = 4;
        else if (!strcasecmp(name, "SystemSetting"))
            parse_system_setting(pi, name, atts);
        else if (!strcmp(name, "context"))
            start_context(pi, atts);
        else if (!strcasecmp(name, "InterfaceConfig"))
            start_ifcfg(pi, atts);
        else
            errf(pi, "unrecognised element");
        break;
    case 1: parseTypedef(pi, name, atts); break;
    case 2:
    case 3: parsePayloadFilter(pi, name, atts); break;
    case 4: parsePacketFilter(pi, name, atts); break;
    case 5: parsePacketRule(pi, name, atts); break;
    case 6: parseConType(pi, name, atts); break;
    case 7: parseLoggingPolicy(pi, name, atts); break;
    case 9: parseUserList(pi, name, atts); break;
    default: errf(pi, "unrecognised element"); break;
    }
}

/* ---- element end ---- */

static void terminate_block(zqx_pinfo *pi) {
    // Called at most once per closing tag, when end() decides the element produced code. It
    // appends two operations with op 1.
    growops(pi)->op = 1;
    growops(pi)->op = 1;
}

static bool is_rule_close(const char *n) {
    // In state 3 with blockflags bit 0x01, closing any of these elements ends the current payload
    // rule.
    static const char *const names[] = {"rule", "fwd", "bwd", "uri", "init", "uriquery", "counter", "rev"};
    for (const char *x : names)
        if (!strcmp(n, x)) return true;
    return false;
}

// End of an exec block: a block that inserts or removes a module is announced by a kind-27 operation
// before its exec operation.
static bool end_exec(zqx_pinfo *pi) {
    // An exec block that assembled nothing produces a note and drops the newest lex operation (if
    // there is one). Returning false then stops end() from adding a terminator.
    pi->state = 1;
    uint32_t n = nlexops(pi);
    if (pi->insns.size() == pi->execstart) {
        notef(pi, "empty exec block");
        if (n) pi->lexops.resize((size_t)(n - 1) * ZQX_LEXOP_SIZE);
        return false;
    }
    uint32_t *last = n ? lexop_at(pi, n - 1) : nullptr;
    // If the last lex operation is kind 30 and any instruction from its argument on has op 0x46 or
    // 0x47, that entry becomes kind 27 with argument 0 and a new kind-30 entry carries the
    // original argument. Example: {30, 12} with op 0x46 at instruction 15 becomes {27, 0}, {30,
    // 12}.
    if (last && last[0] == 30) {
        bool mod = false;
        for (size_t i = last[1]; i < pi->insns.size(); i++) mod = mod || pi->insns[i].op == 0x46 || pi->insns[i].op == 0x47;
        if (mod) {
            uint32_t arg = last[1];
            last[0] = 27;
            last[1] = 0;
            lexop(pi, 30, arg);
        }
    }
    return true;
}

void end(void *ud, const XML_Char *name) {
    zqx_pinfo *pi = (zqx_pinfo *)ud;
    processTextData(pi);
    // A pending blockflags bit 0x10 emits one lex operation of kind 41 and is cleared.
    if (pi->blockflags & 0x10) {
        lexop(pi, 41, 0);
        pi->blockflags &= (uint8_t)~0x10;
    }
    // lastcount is the instruction count at the end of the previous end() call, so "assembled"
    // means this element added instructions.
    uint32_t m = pi->lastcount;
    bool assembled = pi->insns.size() != m;
    bool term = false;
    if (assembled && pi->state == 1) {
        uint32_t n = nlexops(pi);
        // In state 1, new code is marked by a kind-30 lex operation carrying its start, unless the
        // newest one is already kind 30.
        if (!n || lexop_at(pi, n - 1)[0] != 30) lexop(pi, 30, m);
        term = true;
    }
    if (assembled && pi->state == 6) term = true;

    bool rules_state = pi->state == 2 || pi->state == 3;
    // Only the first matching branch runs. When end_rule_block or end_type_block returns false,
    // end() returns at once, skipping the terminator and the lastcount update.
    if (pi->state == 3 && (pi->blockflags & 0x01) && is_rule_close(name)) {
        close_payload_rule(pi);
        term = true;
    } else if (rules_state && (!strcmp(name, "if") || !strcmp(name, "for"))) {
        if (!end_rule_block(pi, name)) return;
    } else if (!strcmp(name, "sub") && pi->state == 2) {
        // Closing a "sub" returns to state 6 and terminates the code assembled inside it.
        if (pi->subdepth) pi->subdepth--;
        pi->state = 6;
        term = true;
    } else if (!strcmp(name, "context") && pi->state == 2) {
        pi->state = 0;
        // A context that added no instructions gets code 0. The context name used in messages is
        // released either way.
        if (pi->curctx) {
            pi->subdepth--;
            zqx_context &c = pi->contexts[pi->curctx];
            if (pi->insns.size() == c.code) c.code = 0;
            term = true;
        }
        pi->curctx = 0;
        set_owned(&erfu.context, nullptr);
    } else if (!strcmp(name, "exec") && pi->state == 2) {
        if (end_exec(pi)) term = true;
    } else if (pi->state == 1) {
        if (!end_type_block(pi, name)) return;
    } else if ((!strcasecmp(name, "filter") || !strcasecmp(name, "payloadfilter")) && pi->state == 3) {
        zqx_fltdef *f = cur_fltdef(pi);
        uint32_t t = f->ctype < ZQC_MAXCTYPES ? f->ctype : 0;
        // A filter with no rules gives back its type ordinal, and its record stays uncounted, so
        // the next start_filter reuses the slot.
        if (pi->rulecount == 0) {
            pi->ct_filters[t]--;
        } else {
            // The array always holds one record past the count: the one the next filter fills.
            pi->nfltdefs++;
            pi->fltdefs = (uint8_t *)xrealloc(pi->fltdefs, (size_t)(pi->nfltdefs + 1) * ZQX_FLTDEF_SIZE);
            memset(cur_fltdef(pi), 0, ZQX_FLTDEF_SIZE);
        }
        pi->rulecount = 0;
        if (pi->pendingcounter) {
            errf(pi, "missing counter");
            pi->pendingcounter = false;
        }
        set_owned(&erfu.filter, nullptr);
        pi->state = 0;
    } else if (!strcasecmp(name, "PacketEngine") && pi->state == 4) {
        pi->state = 0;
        // Leaving the packet engine section sets the preset log policies.
        preset_log_policies(pi);
    } else if (!strcmp(name, "PacketFilter") && pi->state == 5) {
        end_packet_filter(pi);
    } else if (!strcmp(name, "LoggingPolicy") && pi->state == 7) {
        end_logging_policy(pi);
    } else if (!strcmp(name, "UserList") && pi->state == 9) {
        end_user_list(pi);
    } else if ((!strcmp(name, "conType") || !strcmp(name, "sslConfig")) && pi->state == 6) {
        // Closing a conType or sslConfig returns to the top level and releases the type name used
        // in messages.
        if (pi->subdepth) pi->subdepth--;
        pi->state = 0;
        set_owned(&erfu.apptype, nullptr);
    } else if ((!strcmp(name, "fwd") || !strcmp(name, "bwd")) && pi->state == 6) {
        // The argument is true for "fwd" and false for "bwd".
        end_init_code(pi, !strcmp(name, "fwd"));
    }

    // The terminator goes in before the "type" handling below, so the kind-55 lex operation
    // follows it.
    if (term) terminate_block(pi);
    if (!strcmp(name, "type") && pi->state == 1) {
        // Closing a type emits a kind-55 lex operation, clears blockflags bit 0x04 and the block
        // stack, and returns to state 6.
        lexop(pi, 55, 0);
        if (pi->subdepth) pi->subdepth--;
        pi->blockflags &= (uint8_t)~0x04;
        pi->blocks.clear();
        pi->state = 6;
    }
    // Sets the baseline that the next end() call uses to tell whether its element assembled
    // anything.
    pi->lastcount = (uint32_t)pi->insns.size();
}
