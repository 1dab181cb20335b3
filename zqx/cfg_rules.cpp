// Elements inside connection types (subs, types, events, variables, init code) and inside payload filters
// and contexts (payload rules, control flow, variables and options), and the port analysis.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "zqc.h"

// Attribute lists are null-terminated name/value pairs, so an empty list starts with a null.
static bool has_attrs(const char **atts) { return atts[0] != nullptr; }

// Both keys are cut to 16 bits for the lookup; the result points into the map's string, or is null
// when nothing matches.
const char *zqx_filter_name(const zqx_pinfo *pi, uint32_t ctype, uint32_t num) {
    auto it = pi->fltmap.find({(uint16_t)ctype, (uint16_t)num});
    return it == pi->fltmap.end() ? nullptr : it->second.c_str();
}

/* ---- connection types ---- */

static bool unique_var(zqx_pinfo *pi, const std::string &name) {
    // Connection-type and global variables share one namespace: a name is unique only if neither
    // map holds it.
    return !pi->vars.count(name) && !pi->globalvars.count(name);
}

// Unknown attributes are reported, but parsing goes on; "local" is accepted and treated the same
// as "connection".
static void ct_var(zqx_pinfo *pi, const char **atts) {
    const char *name = nullptr, *scope = nullptr;
    for (int i = 0; atts[i]; i += 2) {
        if (!strcmp(atts[i], "name"))
            name = atts[i + 1];
        else if (!strcmp(atts[i], "scope"))
            scope = atts[i + 1];
        else
            errf(pi, "unrecognised attribute");
    }
    if (!name) {
        errf(pi, "missing <name> for var");
        return;
    }
    if (!strchr(name, ':')) {
        errf(pi, "variable name %s is not of form prefix:name", name);
        return;
    }
    bool global = scope && !strcmp(scope, "global");
    if (!scope || (!global && strcmp(scope, "connection") && strcmp(scope, "local"))) {
        errf(pi, "scope=connection|global must be specified for variable %s", name);
        return;
    }
    if (!unique_var(pi, name)) {
        // The message tells a repeat in the same scope apart from a clash with the other scope.
        bool same = global ? pi->globalvars.count(name) : pi->vars.count(name);
        if (same)
            errf(pi, "duplicate var definition %s", name);
        else
            errf(pi, "variable %s is not globally unique", name);
        return;
    }
    if (global) {
        // Global variables are numbered in the order they are defined.
        pi->globalvars[name] = pi->nglobals++;
    } else {
        // An out-of-range current type falls back to type 0; each type numbers its own variables
        // from 0.
        uint32_t t = pi->curctype < ZQC_MAXCTYPES ? pi->curctype : 0;
        pi->vars[name] = {t, pi->ct_vars[t]++};
    }
}

void parseConType(zqx_pinfo *pi, const char *el, const char **atts) {
    const char *name = attr_exact(atts, "name");
    if (!strcmp(el, "sub")) {
        for (int i = 0; atts[i]; i += 2)
            if (strcmp(atts[i], "name")) errf(pi, "unrecognised attribute");
        if (!name) {
            errf(pi, "missing <name> for sub");
        } else if (!pi->subs.emplace(name, (uint32_t)pi->insns.size()).second) {
            errf(pi, "duplicate sub definition");
        }
        pi->subdepth++;
        pi->state = 2;
    } else if (!strcmp(el, "type")) {
        for (int i = 0; atts[i]; i += 2)
            if (strcmp(atts[i], "name")) errf(pi, "unrecognised attribute");
        // A missing name still yields an empty string in the pool, so the lexop below always gets
        // an offset.
        const char *n = name ? name : "";
        if (!name)
            errf(pi, "missing <name> for type");
        else if (!strchr(name, ':'))
            errf(pi, "type name %s is not of form prefix:name", name);
        else if (!pi->lextypes.emplace(name, nlexops(pi) + 1).second)
            errf(pi, "duplicate type definition %s", name);
        uint32_t off = addstr_nt(pi, n);
        // The last instruction so far carries the name; with none there is nothing to write.
        if (!pi->insns.empty()) pi->insns.back().a = (int32_t)off;
        pi->subdepth++;
        pi->blockflags |= 0x04;
        pi->state = 1;
        lexop(pi, 55, off);
        // Byte order and loop start are reset for each new type.
        pi->byteorder = 0;
        pi->loopstart = -1;
    } else if (!strcmp(el, "event")) {
        for (int i = 0; atts[i]; i += 2)
            if (strcmp(atts[i], "name")) errf(pi, "unrecognised attribute");
        // A nameless event is registered as "<missing>", so a second nameless one counts as a
        // duplicate.
        std::string n = name ? name : "<missing>";
        if (!name) errf(pi, "missing <name> for event");
        if (pi->events.count(n)) {
            errf(pi, "duplicate event definition %s", n.c_str());
            return;
        }
        pi->eventnames.push_back(n);
        // Event ids start at 1: the first event gets 1, matching the pool == e + 1 test in
        // zqx_finish_events.
        pi->events[n] = (uint32_t)pi->eventnames.size();
    } else if (!strcmp(el, "var")) {
        ct_var(pi, atts);
    } else if (!strcmp(el, "fwd") || !strcmp(el, "bwd")) {
        // fwd and bwd take no attributes; only the index where their code starts is recorded.
        for (int i = 0; atts[i]; i += 2) errf(pi, "unrecognised attribute");
        (!strcmp(el, "fwd") ? pi->fwdstart : pi->bwdstart) = (uint32_t)pi->insns.size();
    } else {
        errf(pi, "unrecognised element");
    }
}

// End of a `fwd` or `bwd` element inside a connection type: the first port record of the type points at
// the newest init code, which jumps on to the one before.
void end_init_code(zqx_pinfo *pi, bool fwd) {
    // The slot holds the most recent start; a later block of the same kind appends op 0x40 with a
    // set to the earlier start, then takes the slot. For example, blocks at 10 and then 30 leave
    // the slot at 30, with the block at 30 ending in a = 10.
    uint32_t start = fwd ? pi->fwdstart : pi->bwdstart;
    if (pi->insns.size() == start) {
        errf(pi, fwd ? "empty fwd init code" : "empty bwd init code");
        return;
    }
    uint32_t t = pi->curctype < 256 ? pi->curctype : 0;
    uint32_t first = pi->main->first_port[t];
    // With no valid first port record for the type, the code is left unattached and no error is
    // raised.
    if (first >= pi->ports.size()) return;
    uint32_t &slot = fwd ? pi->ports[first].fwdinit : pi->ports[first].bwdinit;
    if (slot) {
        zqx_insn *j = growops(pi);
        j->op = 0x40;
        j->a = (int32_t)slot;
    }
    slot = start;
}

/* ---- control flow of the rule language ---- */

static zqx_blk *top_block(zqx_pinfo *pi) { return pi->blocks.empty() ? nullptr : &pi->blocks.back(); }

// Appends one instruction from growops and sets none of its fields.
static void nop(zqx_pinfo *pi) { growops(pi); }

// Op 0x42 carries a block key, not an index; end_rule_block stores the key's index in insnlabels.
static void placeholder(zqx_pinfo *pi, int32_t key) {
    zqx_insn *j = growops(pi);
    j->op = 0x42;
    j->a = key;
}

// Only register names that start with 't' are accepted; the rest is left to isreg.
static int table_reg(const char *v, int *reg) {
    if (!v || v[0] != 't') return 0;
    return isreg(v, reg);
}

// Control-flow elements shared by payload filters, contexts, subs and exec blocks.
static bool rule_flow(zqx_pinfo *pi, const char *el, const char **atts) {
    zqx_blk *b = top_block(pi);
    if (!strcmp(el, "if")) {
        // first is where the condition code starts; second stays -1 until a then arrives; key
        // labels the end of the if.
        pi->blocks.push_back({37, (int32_t)pi->insns.size(), -1, pi->nextkey++});
    } else if (!strcmp(el, "then")) {
        if (!b || b->kind != 37) {
            errf(pi, "<then/> not directly inside <if>");
        } else if (b->second >= 0) {
            errf(pi, "misplaced <then/> clause");
        } else {
            // The then adds a nop, then op 0x41 whose a starts at first; second remembers the 0x41
            // so its a can be set later to the next clause or the end.
            nop(pi);
            zqx_insn *t = growops(pi);
            t->op = 0x41;
            t->a = b->first;
            b->second = (int32_t)pi->insns.size() - 1;
        }
    } else if (!strcmp(el, "else") || !strcmp(el, "elseif")) {
        if (!b || b->kind != 37) {
            errf(pi, "else/elsif not directly inside <if>");
        } else if (b->second < 0) {
            errf(pi, "else without preceding <then> clause");
        } else if (b->second == b->first) {
            errf(pi, "extraneous else clause");
        } else {
            // The placeholder takes the if's key and resolves to its end; the pending 0x41 then
            // points just past the placeholder. With the 0x41 at 5 and a body of 6 to 8, the nop
            // goes at 9, the placeholder at 10, and insns[5].a becomes 11.
            nop(pi);
            placeholder(pi, b->key);
            pi->insns[(size_t)b->second].a = (int32_t)pi->insns.size();
            // After an else the if's end patches nothing; after an elseif a new then is expected.
            b->second = !strcmp(el, "else") ? b->first : -1;
        }
    } else if (!strcmp(el, "for")) {
        int m = 0, i = 0, v = 0;
        bool ok = table_reg(attr_exact(atts, "map"), &m) && table_reg(attr_exact(atts, "i"), &i) &&
                  table_reg(attr_exact(atts, "v"), &v);
        if (!ok) {
            errf(pi, "for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">");
            return true;
        }
        zqx_insn *f = growops(pi);
        f->op = 0x77;
        // The low nibble holds the map register number; bit 0x20 is always set.
        f->flags = (uint8_t)((m & 0x0f) | 0x20);
        f->a = i;
        f->b = v;
        zqx_insn *t = growops(pi);
        t->op = 0x41;
        // The block's first is the index of the 0x41, so the 0x77 sits at first - 1.
        int32_t a = (int32_t)pi->insns.size() - 1;
        pi->blocks.push_back({38, a, -1, pi->nextkey});
        pi->nextkey += 2;  // key: break target, key + 1: continue target
    } else if (!strcmp(el, "break") || !strcmp(el, "continue")) {
        const zqx_blk *f = nullptr;
        // The search runs from the innermost block outward, so a break nested in an if still finds
        // its for.
        for (size_t k = pi->blocks.size(); k-- > 0;)
            if (pi->blocks[k].kind == 38) {
                f = &pi->blocks[k];
                break;
            }
        if (!f) {
            errf(pi, "<break/continue> not inside <for>");
        } else if (f->second >= 0) {
            errf(pi, "misplaced <break/continue> clause");
        } else {
            placeholder(pi, !strcmp(el, "break") ? f->key : f->key + 1);
        }
    } else {
        return false;
    }
    return true;
}

// Any element other than "if" is handled as the end of a for.
bool end_rule_block(zqx_pinfo *pi, const char *el) {
    zqx_blk *b = top_block(pi);
    if (!strcmp(el, "if")) {
        if (!b || b->kind != 37) {
            errf(pi, "closed element without matching start");
            return false;
        }
        if (b->second < 0) {
            errf(pi, "missing <then> clause");
            return false;
        }
        // n is the index just after the closing nop; a then with no else is patched to n, and
        // every else placeholder resolves to n through the key.
        nop(pi);
        int32_t n = (int32_t)pi->insns.size();
        if (b->second != b->first) pi->insns[(size_t)b->second].a = n;
        pi->insnlabels[b->key] = n;
        pi->blocks.pop_back();
        return true;
    }
    // for
    if (!b || b->kind != 38) {
        errf(pi, "misplace end of <for> construct");
        return false;
    }
    int32_t a = b->first;
    // The continue target is the index where the copied 0x78 is about to go.
    pi->insnlabels[b->key + 1] = (int32_t)pi->insns.size();
    // The 0x77 is copied by value before growops appends, so no reference into insns is held
    // across the append; the copy keeps its flags, a and b.
    zqx_insn next = pi->insns[(size_t)a - 1];
    next.op = 0x78;
    *growops(pi) = next;
    zqx_insn *j = growops(pi);
    j->op = 0x40;
    j->a = a;
    // Both the break target and the 0x41's a point at the closing 0x79, which carries the map
    // register nibble.
    pi->insnlabels[b->key] = (int32_t)pi->insns.size();
    zqx_insn *e = growops(pi);
    e->op = 0x79;
    e->flags = (uint8_t)(pi->insns[(size_t)a].flags & 0x0f);
    pi->insns[(size_t)a].a = (int32_t)pi->insns.size() - 1;
    pi->blocks.pop_back();
    return true;
}

/* ---- payload filter elements ---- */

static void filter_var(zqx_pinfo *pi, const char **atts) {
    const char *name = attr_exact(atts, "name"), *scope = attr_exact(atts, "scope");
    for (int i = 0; atts[i]; i += 2)
        if (strcmp(atts[i], "name") && strcmp(atts[i], "scope")) errf(pi, "unrecognised attribute");
    if (!name) {
        errf(pi, "missing <name> for var");
        return;
    }
    if (pi->state == 2) {
        if (!strchr(name, ':')) {
            errf(pi, "variable name %s only global scope allowed in sub/context", name);
            return;
        }
        if (!scope || strcmp(scope, "global")) {
            errf(pi, "scope=global must be specified for variable %s", name);
            return;
        }
        if (!unique_var(pi, name)) {
            errf(pi, "variable %s is not globally unique", name);
            return;
        }
        pi->globalvars[name] = pi->nglobals++;
        return;
    }
    if (strchr(name, ':')) {
        errf(pi, "filter scoped variable '%s' does not have prefix:name form", name);
        return;
    }
    if (scope && !strcmp(scope, "global")) {
        errf(pi, "global variable '%s' must be defined in conType", name);
        return;
    }
    if (!scope || (strcmp(scope, "filter") && strcmp(scope, "local"))) {
        errf(pi, "scope=filter|local must be specified for variable '%s'", name);
        return;
    }
    zqx_fltdef *f = cur_fltdef(pi);
    std::string full = std::to_string(f->id) + ":" + name;
    if (!unique_var(pi, full)) {
        errf(pi, "variable '%s' is not globally unique", name);
        return;
    }
    uint32_t t = f->ctype < ZQC_MAXCTYPES ? f->ctype : 0;
    pi->vars[full] = {t, pi->ct_vars[t]++};
}

// Band "uri" is 5, "sys" is 2, "global" is 0 and "#0" to "#8" give 0 to 8; a bad band is reported
// and falls back to 0 so the options still apply. Only the attributes given change bit 1 (drop) or
// bit 2 (data); "passive" is accepted and ignored.
static void log_options(zqx_pinfo *pi, const char **atts) {
    int band = -1;
    const char *drop = nullptr, *data = nullptr;
    for (int i = 0; atts[i]; i += 2) {
        const char *n = atts[i], *v = atts[i + 1];
        if (!strcmp(n, "band")) {
            if (!strcmp(v, "uri"))
                band = 5;
            else if (!strcmp(v, "sys"))
                band = 2;
            else if (!strcmp(v, "global"))
                band = 0;
            else if (v[0] == '#' && v[1] >= '0' && v[1] <= '8' && !v[2])
                band = v[1] - '0';
            else {
                errf(pi, "invalid log band");
                band = 0;
            }
        } else if (!strcmp(n, "drop")) {
            drop = v;
        } else if (!strcmp(n, "data")) {
            data = v;
        } else if (strcmp(n, "passive")) {
            errf(pi, "unrecognised log option");
        }
    }
    if (band < 0) {
        errf(pi, "no log band specified");
        return;
    }
    uint32_t &w = pi->logbands[band];
    if (drop) w = boolattr(drop) ? (w | 1u) : (w & ~1u);
    if (data) w = boolattr(data) ? (w | 2u) : (w & ~2u);
}

// raw, uri and query hold 32-byte bitmaps at 0, 32 and 64: byte value b sets bit b % 8 of byte b /
// 8, so 0x41 sets bit 1 of byte 32 * set + 8. The named flags use bits 1 to 5 of u[100], and a raw
// list also sets bit 0; numbers are stored as 16-bit values at the listed offsets.
static void uri_options(zqx_pinfo *pi, const char **atts) {
    static const struct {
        const char *name;
        int off;
    } nums[] = {{"max_pathdepth", 96},      {"max_pathlen", 98},         {"detect_pathdepth", 102},
                {"detect_traversal", 104},  {"detect_illegalchar", 106}, {"detect_invalidutf8", 110},
                {"detect_invalidhex", 112}, {"detect_uripathlen", 114},  {"detect_disabledchar", 116},
                {"detect_doubledecode", 118}};
    static const char *const flags[] = {"latin1_raw", "ctrl_raw", "latin1_uri", "latin1_query", "nocheck_traversal"};
    uint8_t *u = pi->urioptions;
    for (int i = 0; atts[i]; i += 2) {
        const char *n = atts[i], *v = atts[i + 1];
        int set = !strcmp(n, "raw_disallowed") ? 0 : !strcmp(n, "uri_disallowed") ? 1 : !strcmp(n, "query_disallowed") ? 2 : -1;
        if (set >= 0) {
            int len = (int)strlen(v);
            uint8_t bytes[256];
            // got starts as the capacity of bytes and comes back as the number parsed.
            int got = 256;
            int left = len > 0 && v[0] == '|' ? hexpipe(v + 1, len - 1, bytes, &got) : -1;
            // The list must close with a bar that ends the value.
            if (left != 1) {
                errf(pi, "invalid hex char list");
                continue;
            }
            for (int k = 0; k < got; k++) u[32 * set + bytes[k] / 8] |= (uint8_t)(1u << (bytes[k] % 8));
            if (set == 0) u[100] |= 0x01;
            continue;
        }
        bool done = false;
        // Flags are tried before numbers; done stops a name from matching twice.
        for (int f = 0; f < 5 && !done; f++)
            if (!strcmp(n, flags[f])) {
                uint8_t bit = (uint8_t)(2u << f);
                u[100] = (uint8_t)(intattr(v) & 1 ? (u[100] | bit) : (u[100] & ~bit));
                done = true;
            }
        for (const auto &nm : nums)
            if (!done && !strcmp(n, nm.name)) {
                uint16_t x = (uint16_t)intattr(v);
                memcpy(u + nm.off, &x, 2);
                done = true;
            }
        if (!done) errf(pi, "unrecognised attribute");
    }
}

static void filter_options(zqx_pinfo *pi, const char **atts) {
    zqx_fltdef *f = cur_fltdef(pi);
    for (int i = 0; atts[i]; i += 2) {
        const char *n = atts[i], *v = atts[i + 1];
        // Only bit 0 of the value counts, so "2" means off.
        bool on = intattr(v) & 1;
        if (!strcmp(n, "packet_reset"))
            f->flags = (uint8_t)(on ? (f->flags | 0x01) : (f->flags & ~0x01));
        else if (!strcmp(n, "message_reset"))
            f->flags = (uint8_t)(on ? (f->flags | 0x02) : (f->flags & ~0x02));
        else if (!strcmp(n, "debug_mode")) {
            f->flags2 = (uint8_t)(on ? (f->flags2 | 0x02) : (f->flags2 & ~0x02));
            // Turning debug on sets block flag 0x20, and turning it off does not clear it.
            if (on) pi->blockflags |= 0x20;
        } else
            errf(pi, "unrecognised attribute");
    }
}

static bool is_rule_element(const char *el) {
    static const char *const names[] = {"rule", "fwd", "bwd", "rev", "uri", "uriquery", "init", "counter"};
    for (const char *n : names)
        if (!strcmp(el, n)) return true;
    return false;
}

// "3,9" gives 3 and 9, and a single "5" gives 5 for both; with no leading number it returns false
// and leaves both outputs unchanged.
static bool two_numbers(const char *v, uint32_t *a, uint32_t *b) {
    int x = 0, y = 0;
    int got = sscanf(v, "%d,%d", &x, &y);
    if (got < 1) return false;
    *a = (uint32_t)x;
    *b = (uint32_t)(got == 2 ? y : x);
    return true;
}

static void rule_element(zqx_pinfo *pi, const char *el, const char **atts) {
    zqx_fltdef *f = cur_fltdef(pi);
    bool init = !strcmp(el, "init");
    bool counter = !strcmp(el, "counter");
    bool cont = false;
    // With a counter pending, the element must be a counter; a wrong element is reported but still
    // handled as the continuation.
    if (pi->pendingcounter) {
        if (!counter) errf(pi, "missing counter");
        cont = true;
    } else if (counter) {
        errf(pi, "counter without rule");
        return;
    }
    // 1. the tag
    int tag;
    if (!strcmp(el, "uri"))
        tag = 2;
    else if (!strcmp(el, "uriquery"))
        tag = 3;
    else if (pi->pragmatag >= 0)
        tag = pi->pragmatag;
    else
        tag = (!strcmp(el, "bwd") || !strcmp(el, "rev")) ? 1 : 0;
    const char *pat = nullptr, *event = nullptr, *gap = nullptr;
    zqx_patrule r;
    memset(&r, 0, sizeof r);
    r.filter = f->num;
    r.ctype = (uint8_t)f->ctype;
    // State, cmask and ctest start from the filter-level values, which attributes may override.
    uint32_t state = pi->fstate, cmask = pi->fcmask, ctest = pi->fctest;
    bool maxdist = false;
    for (int i = 0; atts[i]; i += 2) {
        const char *n = atts[i], *v = atts[i + 1];
        if (!strcmp(n, "reverse"))
            tag = get_tag("bwd");
        else if (!strcmp(n, "tag"))
            tag = get_tag(v);
        else if (!strcmp(n, "pat"))
            pat = v;
        else if (!strcmp(n, "event"))
            event = v;
        else if (!strcmp(n, "state"))
            state = intattr(v);
        else if (!strcmp(n, "cmask"))
            cmask = intattr(v);
        else if (!strcmp(n, "ctest"))
            ctest = intattr(v);
        else if (!strcmp(n, "distmin"))
            r.distmin = (uint16_t)intattr(v);
        else if (!strcmp(n, "distmax") || !strcmp(n, "within")) {
            r.distmax = (uint16_t)intattr(v);
            maxdist = true;
        } else if (!strcmp(n, "dist") || !strcmp(n, "offset")) {
            uint32_t a = 0, b = 0;
            if (two_numbers(v, &a, &b)) {
                r.distmin = (uint16_t)a;
                r.distmax = (uint16_t)b;
                maxdist = true;
            }
            // "offset" sets flag 0x01 even when its numbers fail to parse.
            if (!strcmp(n, "offset")) r.flags |= 0x01;
        } else if (!strcmp(n, "gap")) {
            gap = v;
        } else if (!strcmp(n, "case")) {
            r.flags = (uint8_t)((intattr(v) & 1) ? (r.flags | 0x04) : (r.flags & ~0x04));
        } else {
            errf(pi, "unrecognised attribute\n");
        }
    }
    if (gap) {
        int cls = gap[0] == '\\' ? getclass((unsigned char)gap[1]) : -1;
        if (cls < 0)
            errf(pi, "invalid gap class");
        else
            r.gap = (uint8_t)cls;
        // A gap needs a nonzero maximum distance.
        if (!maxdist || !r.distmax) errf(pi, "must specify (max)distance constraint with gap");
    }
    // A counter continuation reuses the tag of the rule it follows.
    if (cont) tag = pi->lasttag >= 0 ? pi->lasttag : tag;
    // 4. nothing to open
    if (!has_attrs(atts) && !init && !cont) return;
    r.state = (uint8_t)state;
    // The low nibble is cmask and the high nibble ctest: cmask 3 with ctest 1 gives 0x13.
    r.cmask = (uint8_t)((cmask & 0x0f) | ((ctest & 0x0f) << 4));
    uint32_t t = f->ctype < ZQC_MAXCTYPES ? f->ctype : 0;
    if (pi->ct_flags[t] & 0x04) r.flags |= 0x40;
    if (pi->ct_flags[t] & 0x08) r.flags |= 0x80;
    if (init) r.flags |= 0x08;

    // 5. event rules
    if (event) {
        auto it = pi->events.find(event);
        if (it == pi->events.end()) {
            errf(pi, "event name '%s' not defined", event);
            return;
        }
        if (pat) {
            errf(pi, "pattern cannot be specified for event rule");
            return;
        }
        r.pool = it->second;
        pi->evrules.push_back(r);
        pi->blockflags |= 0x03;
        pi->eventrule = true;
        pi->codestart = (uint32_t)pi->insns.size();
        pi->maxjump = -1;
        pi->curtag = -1;
        return;
    }

    // 1 (cont.). Marks on the type's first port record, before the inbound mapping.
    if ((pat && *pat) || init) {
        // The mark is 0x60 for init without a pattern, otherwise 0x20 for tag 0 and 0x40 for tag
        // 1; it is set before the 6/7 remap below.
        if (tag == 0 || tag == 1) {
            uint8_t mark = (init && !(pat && *pat)) ? 0x60 : (tag == 0 ? 0x20 : 0x40);
            uint32_t fp = pi->main->first_port[t];
            if (fp < pi->ports.size()) pi->ports[fp].flags |= mark;
        }
    }
    if (!cont && pi->pragmatag < 0 && (pi->ct_flags[t] & 0x01)) {
        if (tag == 0) tag = 6;
        if (tag == 1) tag = 7;
    }

    // 6. the tag's rule array
    zqx_tagblk *tb = &pi->tags[tag];
    grow_tag(tb);
    // The record is written at count, but count grows only in close_payload_rule, so the slot
    // stays tentative until the rule closes.
    uint32_t ri = tb->count;
    tb->recs[ri] = r;
    pi->curtag = tag;
    pi->lasttag = tag;
    if (tag > pi->maxtag) pi->maxtag = tag;
    if (init) {
        tb->ninit++;
        tb->nappend++;
    }
    if (cont) {
        // The pending counter's owner becomes this record's index.
        tb->owner[pi->pendingcnum] = ri;
        pi->pendingcounter = false;
        pi->counterflag = true;
    }
    pi->blockflags |= 0x01;
    pi->blockflags &= (uint8_t)~0x02;
    pi->eventrule = false;
    pi->codestart = (uint32_t)pi->insns.size();
    pi->maxjump = -1;
    erfu.rule = pi->rulecount;
    if (pat && *pat) {
        size_t len = strlen(pat);
        // The pattern text goes to the pool, and its offset is kept in the record's pool field.
        tb->recs[ri].pool = addstrn(pi->pool, pat, len);
        // A refused pattern leaves no record behind: the rule's close counts none.
        if (parsepat(pi, pat, (int)len, 0, 0) < 0) {
            // recs[count] is the slot written above, since count has not advanced yet.
            memset(&tb->recs[tb->count], 0, sizeof(zqx_patrule));
            pi->blockflags |= 0x02;
        }
    }
}

// Commits the tentative record only if the pattern was not refused (bit 0x02) and a tag is set; a
// closed counter also adds one to nappend.
void close_payload_rule(zqx_pinfo *pi) {
    pi->blockflags &= (uint8_t)~0x01;
    if (!(pi->blockflags & 0x02) && pi->curtag >= 0) pi->tags[pi->curtag].count++;
    pi->blockflags &= (uint8_t)~0x02;
    if (pi->counterflag) {
        pi->counterflag = false;
        if (pi->curtag >= 0) pi->tags[pi->curtag].nappend++;
    }
    // An index recorded in maxjump at or past the end of the code is reported as an error.
    if ((int64_t)pi->insns.size() <= (int64_t)pi->maxjump) errf(pi, "jump outside instruction block");
    if (pi->insns.size() == pi->codestart) notef(pi, "rule does not have code block");
    pi->rulecount++;
    pi->curtag = -1;
    pi->eventrule = false;
}

// Control flow and var are tried first and are allowed in every state; the remaining elements are
// refused inside a sub or context.
void parsePayloadFilter(zqx_pinfo *pi, const char *el, const char **atts) {
    if (rule_flow(pi, el, atts)) return;
    if (!strcmp(el, "var")) {
        filter_var(pi, atts);
        return;
    }
    if (pi->state == 2) {
        errf(pi, "unrecognised element %s", el);
        return;
    }
    if (!strcmp(el, "log_options"))
        log_options(pi, atts);
    else if (!strcmp(el, "urioptions"))
        uri_options(pi, atts);
    else if (!strcmp(el, "filter_options"))
        filter_options(pi, atts);
    else if (!strcasecmp(el, "SystemSetting"))
        parse_system_setting(pi, el, atts);
    else if (is_rule_element(el))
        rule_element(pi, el, atts);
    else
        errf(pi, "unexpected element");
}

/* ---- port analysis ---- */

void analyze_contypes(void) {
    // Each port from 0 to 65534 is checked against every port record. Flag 0x02 selects the
    // direction counted and printed as IN. SSL records (0x01) count only in the ssl column; the
    // others count as tcp (0x04), udp (0x08) or both.
    zqx_pinfo *pi = pinfo;
    const std::vector<zqx_ctport> &pr = pi->ports;
    std::vector<uint32_t> cover;
    for (uint32_t port = 0; port < 65535; port++) {
        cover.clear();
        for (uint32_t i = 0; i < pr.size(); i++)
            if (pr[i].first <= port && port <= pr[i].last) cover.push_back(i);
        if (cover.size() < 2) continue;
        int n[2][3] = {{0, 0, 0}, {0, 0, 0}};  // [inbound][tcp, udp, ssl]
        for (size_t a = 0; a < cover.size(); a++) {
            const zqx_ctport &x = pr[cover[a]];
            int dir = (x.flags & 0x02) ? 1 : 0;
            if (x.flags & 0x01)
                n[dir][2]++;
            else {
                if (x.flags & 0x04) n[dir][0]++;
                if (x.flags & 0x08) n[dir][1]++;
            }
            bool seen = false;
            // A duplicate is reported once per type per port: at the type's first covering record,
            // if a later one exists.
            for (size_t b = 0; b < a && !seen; b++) seen = pr[cover[b]].ctype == x.ctype;
            bool dup = false;
            for (size_t b = a + 1; b < cover.size() && !dup; b++) dup = pr[cover[b]].ctype == x.ctype;
            if (!seen && dup)
                errf(pi, "application type %d has duplicate ports or overlapping port ranges for port %d", (int)x.ctype,
                     (int)port);
        }
        if (zqc_statsfp) {
            fprintf(zqc_statsfp, "port %d IN has ctypes  %d (tcp) %d (udp) %d (ssl)\n", (int)port, n[1][0], n[1][1],
                    n[1][2]);
            fprintf(zqc_statsfp, "port %d OUT has ctypes  %d (tcp) %d (udp) %d (ssl)\n", (int)port, n[0][0], n[0][1],
                    n[0][2]);
        }
        // Each direction allows at most 16 tcp and 16 udp types, and at most one ssl type.
        for (int d = 0; d < 2; d++) {
            if (n[d][0] > 16 || n[d][1] > 16) errf(pi, "too many application types apply to port %d", (int)port);
            if (n[d][2] > 1) errf(pi, "ambiguous ssl config, multiple apply to %d", (int)port);
        }
    }
}

/* ---- event rules at the finishing ---- */

void zqx_finish_events(zqx_pinfo *pi) {
    zqx_main *m = pi->main;
    std::vector<zqx_patrule> &rules = pi->evrules;
    // The stable sort groups rules by event id and orders them by r8, keeping source order among
    // ties.
    std::stable_sort(rules.begin(), rules.end(), [](const zqx_patrule &a, const zqx_patrule &b) {
        if (a.pool != b.pool) return a.pool < b.pool;
        return a.r8 < b.r8;
    });
    uint32_t nev = (uint32_t)pi->eventnames.size();
    m->nevents = nev;
    if (nev) {
        m->ev_first = (uint32_t *)xrealloc(nullptr, 4u * nev);
        memset(m->ev_first, 0, 4u * nev);
    }
    size_t k = 0;
    // ev_first[e] is the first index of event e + 1's rules; an unused event keeps 0 and gets a
    // note on stderr when zqc_stdout is set. Pools [2,1,2] sort to [1,2,2] and give ev_first
    // {0,1}.
    for (uint32_t e = 0; e < nev; e++) {
        if (k < rules.size() && rules[k].pool == e + 1) {
            m->ev_first[e] = (uint32_t)k;
            while (k < rules.size() && rules[k].pool == e + 1) k++;
        } else if (zqc_stdout) {
            fprintf(stderr, "note: event \"%s\" defined but never used\n", pi->eventnames[e].c_str());
        }
    }
    // A zeroed sentinel record with pool nev + 1 ends the list, so a scan from any ev_first stops
    // where the pool changes, even for the last event; nevrules counts it.
    zqx_patrule last;
    memset(&last, 0, sizeof last);
    last.pool = nev + 1;
    rules.push_back(last);
    m->nevrules = (uint32_t)rules.size();
    m->evrules = (uint8_t *)xrealloc(nullptr, rules.size() * sizeof(zqx_patrule));
    memcpy(m->evrules, rules.data(), rules.size() * sizeof(zqx_patrule));
}
