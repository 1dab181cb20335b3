// Rule command language: the assembler that turns the text of rule code, subs, contexts and connection
// types into instructions, and the tag pragmas accepted between elements.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "zqc.h"

// Names of tags by number, up to 32 characters each; an empty entry means the number has no name.
char tag_names[ZQX_NTAGS][33];

// Clears every name and presets numbers 1 to 4. Entry 0 stays unnamed, and get_tag's name search
// starts at 1 anyway.
void zqx_tag_names_reset(void) {
    memset(tag_names, 0, sizeof tag_names);
    strcpy(tag_names[1], "bwd");
    strcpy(tag_names[2], "uri");
    strcpy(tag_names[3], "uriquery");
    strcpy(tag_names[4], "setcount");
}

// Appends a zeroed instruction and returns a pointer into the vector. A later call may move the
// storage, so any earlier pointer must be fetched again, as the lexregion case does.
zqx_insn *growops(zqx_pinfo *pi) {
    pi->insns.push_back(zqx_insn{});
    return &pi->insns.back();
}

static bool blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Numbers with base prefixes; text that is no number reads as 0.
static int32_t num(const char *s) { return (int32_t)strtoll(s, nullptr, 0); }

// A register is one of r, b, c or t plus one digit, followed by the end or a blank. Other text
// returns 0 quietly so the caller reads it as a number. A longer form such as "r12" is reported
// and also returns 0. Digits 8 and 9 are reported yet still return 1. The c registers map to 8 to
// 15 and the rest to 0 to 7: "c3" gives 11 and "t3" gives 3.
int isreg(const char *s, int *reg) {
    if (!s || !*s) return 0;
    int c = s[0];
    if ((c != 'r' && c != 'b' && c != 'c' && c != 't') || !isdigit((unsigned char)s[1])) return 0;
    if (s[2] && !blank((unsigned char)s[2])) {
        errf(pinfo, "invalid register %s", s);
        return 0;
    }
    int n = s[1] - '0';
    if (n > 7) errf(pinfo, "invalid register");
    *reg = c == 'c' ? n + 8 : n;
    return 1;
}

// A tag is "#n", a nonzero numeral, or a declared name compared without case. A zero numeral falls
// through to the name search, so tag 0 must be written "#0". Numbers above 15 and unknown names
// are reported and give 0. After zqx_tag_names_reset, "#5" gives 5 and "URI" gives 2.
int get_tag(const char *s) {
    zqx_pinfo *pi = pinfo;
    long n = -1;
    if (s[0] == '#')
        n = strtol(s + 1, nullptr, 0);
    else if (strtol(s, nullptr, 0) != 0)
        n = strtol(s, nullptr, 0);
    if (n >= 0) {
        if (n > 15) {
            errf(pi, "tag out of range");
            return 0;
        }
        return (int)n;
    }
    for (int t = 1; t < ZQX_NTAGS; t++)
        if (tag_names[t][0] && !strcasecmp(tag_names[t], s)) return t;
    errf(pi, "invalid tag name");
    return 0;
}

static int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes an edit string and stores it in the pool as a length byte followed by the bytes. Returns
// the offset of the length byte, or -1 after reporting an error. Escapes are \", \\, \|, \n, \r
// and \x with two hex digits; a bare '|' opens a section decoded by hexpipe.
int32_t addprocstr(zqx_pinfo *pi, const char *s) {
    std::vector<uint8_t> out;
    size_t len = strlen(s);
    for (size_t i = 0; i < len;) {
        int c = (unsigned char)s[i];
        if (c == '\\') {
            if (i + 1 >= len) {
                errf(pi, "missing escape char");
                return -1;
            }
            int e = (unsigned char)s[i + 1];
            if (e == '"' || e == '\\' || e == '|') {
                out.push_back((uint8_t)e);
                i += 2;
            } else if (e == 'n') {
                out.push_back('\n');
                i += 2;
            } else if (e == 'r') {
                out.push_back('\r');
                i += 2;
            } else if (e == 'x') {
                // At least two characters must follow "\x". The subtraction cannot wrap because i
                // + 1 < len was checked.
                if (len - (i + 2) < 2) {
                    errf(pi, "missing hex byte");
                    return -1;
                }
                int h = hexval((unsigned char)s[i + 2]), l = hexval((unsigned char)s[i + 3]);
                if (h < 0 || l < 0) {
                    errf(pi, "invalid hex byte");
                    return -1;
                }
                out.push_back((uint8_t)(h * 16 + l));
                i += 4;
            } else {
                errf(pi, "unrecognised escape char");
                return -1;
            }
        } else if (c == '|') {
            // hexpipe gets the text after the '|' and fills buf with got bytes. A negative result,
            // or text left with nothing decoded, is a parse error; zero left means the section
            // never closed.
            int rest = (int)(len - i - 1);
            std::vector<uint8_t> buf((size_t)rest + 1);
            int got = rest;
            int left = hexpipe(s + i + 1, rest, buf.data(), &got);
            if (left < 0 || (left > 0 && got == 0)) {
                errf(pi, "parse error in hexpipe");
                return -1;
            }
            if (left == 0) {
                errf(pi, "unterminated hexpipe");
                return -1;
            }
            out.insert(out.end(), buf.begin(), buf.begin() + got);
            // The scan resumes one past index len - left, where hexpipe stopped. For "a|41|b", a
            // left of 2 resumes at 'b', index 5.
            i = len - (size_t)left + 1;
        } else {
            out.push_back((uint8_t)c);
            i++;
        }
    }
    // The limit is on the bytes the text stands for: the length byte holds at most 255.
    if (out.size() > 255) {
        errf(pi, "edit string too long");
        return -1;
    }
    uint8_t n = (uint8_t)out.size();
    uint32_t off = addstrn(pi->pool, &n, 1);
    addstrn(pi->pool, out.data(), out.size());
    return (int32_t)off;
}

/* ---- pragma mode ---- */

static void pragmas(zqx_pinfo *pi, const char *text) {
    const char *p = strstr(text, "#pragma");
    if (!p) {
        const char *q = text;
        while (*q && blank((unsigned char)*q)) q++;
        if (*q && *q != '#') notef(pi, "spurious non comment text between elements");
        return;
    }
    int n = 0;
    char name[33] = "", junk[40];
    if (sscanf(p, "#pragma declare_tag(%d, \"%32[^)\"]\")", &n, name) == 2) {
        if (n < 0 || n > 15) {
            errf(pi, "invalid tag value");
            n = 1;
        }
        // Giving an already named tag a different name is reported, but the new name still
        // replaces the old one; repeating the same name is allowed.
        if (tag_names[n][0] && strcmp(tag_names[n], name) != 0) errf(pi, "tag name already defined");
        snprintf(tag_names[n], sizeof tag_names[n], "%s", name);
    } else if (sscanf(p, " #pragma declare_tag%32s", junk) == 1) {
        errf(pi, "syntax error in declare_tag pragma");
    } else if (sscanf(p, "#pragma use_tag(\"%32[^)]\")", name) == 1) {
        // The scan set keeps the closing quote. use_tag("uri") reads uri" and the quote is
        // stripped, while use_tag("") reads a lone quote and resets the tag to 0.
        if (name[0] == '"') {
            pi->pragmatag = 0;
        } else {
            size_t l = strlen(name);
            if (l && name[l - 1] == '"') name[l - 1] = 0;
            pi->pragmatag = get_tag(name);
        }
    } else if (sscanf(p, "#pragma use_tag%32s", junk) == 1) {
        errf(pi, "syntax error in use_tag pragma");
    } else if (sscanf(p, "#pragma tag(%d)", &n) == 1) {
        // The tag table has 16 entries: anything else would select a tag block that does not exist.
        if (n < 0 || n > 15)
            errf(pi, "tag out of range");
        else
            pi->pragmatag = n;
    } else if (sscanf(p, "#pragma tag%32s", junk) == 1) {
        errf(pi, "syntax error in tag pragma");
    } else if (zqc_stdout) {
        fprintf(stderr, "note: unrecognised pragma %s\n", text);
    }
}

/* ---- code mode ---- */

struct operand {
    // Kinds are bits so a table row can allow several with one mask; a test against 12 matches
    // either register kind.
    int kind;  // 0 absent, 1 number, 2 quoted string, 4 register, 8 table register
    int32_t v;
    std::string text;
};

// How assemble turns a table mnemonic's operands into A, B and flags.
enum enc {
    E_GEN,       // general form
    E_STATE,     // setstate
    E_LOADX,     // loadle/loadbe
    E_VAR,       // loadvar/storevar
    E_GVAR,      // gloadvar/gstorevar/gadd
    E_TAG,       // open/ifopen/close
    E_FLUSH,
    E_ZERO,      // A = 0
    E_SKIP,
    E_JUMP,
    E_STR,       // A = pool offset of operand 1's text
    E_STARTCOUNT,
    E_PG,
    E_FIXA,      // fixed A
    E_CALL,
    E_LEX,       // lex and the packet header lexers
    E_LEXREGION,
    E_MODINSERT,
    E_STRSET,
    E_STRLOAD,
    E_COPY,
    E_DALLOC,
    E_DBOOL,
    E_DPROTO,
    E_SIGNAL,
    E_EDSTR,     // replace/insert
    E_EDNUM,     // delete/fill
    E_TOKCMP,
    E_COUNTER,
};

struct mnem {
    const char *name;
    int op;
    enc e;
    int32_t a;  // fixed A, or the size-4 opcode of loadle/loadbe
};

// Searched linearly, first match wins. Several names share an opcode and differ only in encoding.
// The '!' prefix flips bit 0x80, so "!pgcnteq" assembles to 0xa5 like pgcntne; pgnone, pgany,
// pgall and pgnotall are those two opcodes with A fixed at 0 or 255.
static const mnem mnems[] = {
    {"stateset", 0x15, E_STATE, 0}, {"setstate", 0x15, E_STATE, 0},
    {"eq", 0x02, E_GEN, 0}, {"gt", 0x05, E_GEN, 0}, {"lt", 0x06, E_GEN, 0}, {"ugt", 0x07, E_GEN, 0},
    {"ult", 0x08, E_GEN, 0}, {"mgt", 0x09, E_GEN, 0}, {"mlt", 0x0a, E_GEN, 0}, {"add", 0x0b, E_GEN, 0},
    {"sub", 0x0d, E_GEN, 0}, {"mask", 0x03, E_GEN, 0}, {"and", 0x04, E_GEN, 0}, {"or", 0x0e, E_GEN, 0},
    {"xor", 0x0c, E_GEN, 0}, {"mul", 0x0f, E_GEN, 0}, {"div", 0x10, E_GEN, 0}, {"mod", 0x11, E_GEN, 0},
    {"shiftl", 0x12, E_GEN, 0}, {"shiftr", 0x13, E_GEN, 0},
    {"load", 0x15, E_GEN, 0}, {"loadimm", 0x15, E_GEN, 0}, {"loadimmh", 0x16, E_GEN, 0},
    {"load1", 0x17, E_GEN, 0}, {"loadle", 0x19, E_LOADX, 0x1b}, {"loadbe", 0x18, E_LOADX, 0x1a},
    {"loadvar", 0x1c, E_VAR, 0}, {"storevar", 0x1d, E_VAR, 0},
    {"gloadvar", 0x1e, E_GVAR, 0}, {"gstorevar", 0x1f, E_GVAR, 0}, {"gadd", 0x20, E_GVAR, 0},
    {"open", 0x39, E_TAG, 0}, {"ifopen", 0x3d, E_TAG, 0}, {"close", 0x3a, E_TAG, 0},
    {"flush", 0x3c, E_FLUSH, 0}, {"cancel", 0x3b, E_GEN, 0}, {"break", 0x01, E_ZERO, 0},
    {"skip", 0x3e, E_SKIP, 0}, {"jump", 0x40, E_JUMP, 0},
    {"log", 0x37, E_STR, 0}, {"drop", 0x33, E_STR, 0}, {"dropq", 0x34, E_STR, 0}, {"setdrop", 0x35, E_STR, 0},
    {"dump", 0x72, E_STR, 0}, {"logr", 0x38, E_GEN, 0}, {"clrcount", 0x32, E_GEN, 0},
    {"clrdrop", 0x36, E_ZERO, 0}, {"startcount", 0x31, E_STARTCOUNT, 0}, {"pg", 0x21, E_PG, 0},
    {"pgset", 0x21, E_GEN, 0}, {"pgclr", 0x22, E_GEN, 0}, {"pgtest", 0x23, E_GEN, 0},
    {"pgreset", 0x24, E_GEN, 0}, {"pgcnteq", 0x25, E_GEN, 0}, {"pgcntne", 0xa5, E_GEN, 0},
    {"pgcnteqx", 0x26, E_GEN, 0}, {"pgnone", 0x25, E_FIXA, 0}, {"pgany", 0xa5, E_FIXA, 0},
    {"pgall", 0x25, E_FIXA, 255}, {"pgnotall", 0xa5, E_FIXA, 255},
    {"call", 0x3f, E_CALL, 0}, {"lex", 0x43, E_LEX, 0}, {"lexregion", 0x47, E_LEXREGION, 0},
    {"modscope", 0x48, E_GEN, 0}, {"modremove", 0x47, E_GEN, 0}, {"modinsert", 0x46, E_MODINSERT, 0},
    {"stralloc", 0x49, E_GEN, 0}, {"strfree", 0x4a, E_GEN, 0}, {"strtod", 0x4d, E_GEN, 0},
    {"strtox", 0x4e, E_GEN, 0}, {"strfmtx", 0x4f, E_GEN, 0}, {"strfmtd", 0x50, E_GEN, 0},
    {"strget", 0x51, E_GEN, 0}, {"strtrunk", 0x54, E_GEN, 0}, {"strcat", 0x4b, E_GEN, 0},
    {"strlen", 0x53, E_GEN, 0}, {"strnote2", 0x56, E_GEN, 0}, {"strnote2_ip", 0x57, E_GEN, 0},
    {"strset", 0x52, E_STRSET, 0}, {"strsubstr", 0x55, E_STRSET, 0}, {"strload", 0x4c, E_STRLOAD, 0},
    {"copy", 0x2e, E_COPY, 0}, {"drule_alloc", 0x58, E_DALLOC, 0},
    {"drule_timeout", 0x60, E_GEN, 0}, {"drule_dest_ports", 0x5e, E_GEN, 0}, {"drule_dest_ip", 0x5b, E_GEN, 0},
    {"drule_dest_ip_mask", 0x5c, E_GEN, 0}, {"drule_source_ports", 0x5d, E_GEN, 0},
    {"drule_source_ip", 0x59, E_GEN, 0}, {"drule_source_ip_mask", 0x5a, E_GEN, 0}, {"drule_add", 0x62, E_GEN, 0},
    {"drule_incoming", 0x61, E_DBOOL, 0}, {"drule_proto", 0x5f, E_DPROTO, 0},
    {"connection_proto", 0x67, E_GEN, 0}, {"connection_source_port", 0x63, E_GEN, 0},
    {"connection_dest_port", 0x64, E_GEN, 0}, {"connection_source_ip", 0x65, E_GEN, 0},
    {"connection_dest_ip", 0x66, E_GEN, 0}, {"packet_ip_proto", 0x68, E_GEN, 0},
    {"packet_interface", 0x69, E_GEN, 0}, {"packet_ip_header_len", 0x6a, E_GEN, 0},
    {"packet_transport_header_len", 0x6b, E_GEN, 0}, {"packet_transport_data_len", 0x6c, E_GEN, 0},
    {"packet_ip_header_lex", 0x6e, E_LEX, 0}, {"packet_transport_header_lex", 0x6d, E_LEX, 0},
    {"debug", 0x71, E_GEN, 0}, {"offset", 0x73, E_GEN, 0}, {"advanced_ssl_depth", 0x7a, E_GEN, 0},
    {"signal", 0x70, E_SIGNAL, 0}, {"replace", 0x2a, E_EDSTR, 0}, {"insert", 0x2c, E_EDSTR, 0},
    {"delete", 0x2d, E_EDNUM, 0}, {"fill", 0x2b, E_EDNUM, 0}, {"tokcmp", 0x00, E_TOKCMP, 0},
    {"counter", 0x45, E_COUNTER, 0},
};

// Module names for modinsert by index; the lookup starts at index 1, so "top" never matches there.
static const char *const modnames[] = {"top", "scan", "lex", "base64", "uri", "zed"};

static const mnem *find_mnem(const char *name) {
    for (const mnem &m : mnems)
        if (!strcmp(m.name, name)) return &m;
    return nullptr;
}

// Counter of a startcount: numbered per tag; a rule whose class tail already took a counter holds the
// one just below the new count.
static void start_counter(zqx_pinfo *pi) {
    // Nothing happens without a current tag block that has records; the record being built is
    // recs[count].
    if (pi->curtag < 0 || pi->curtag >= ZQX_NTAGS) return;
    zqx_tagblk *t = &pi->tags[pi->curtag];
    if (!t->recs) return;
    zqx_patrule *r = &t->recs[t->count];
    // Counter numbers run per tag from 1 to 8190; past that the count is put back and an error
    // reported. Example: with ncounters at 4, a rule holding 0 gets 5. A rule already holding 4
    // from its class tail keeps it, and any other value is an internal error.
    t->ncounters++;
    if (t->ncounters > 8190) {
        t->ncounters--;
        errf(pi, "too many counters");
        return;
    }
    if (r->counter == 0)
        r->counter = (uint16_t)t->ncounters;
    else if (r->counter != t->ncounters - 1)
        errf(pi, "internal error on suffix counter");
    r->flags |= 0x02;
    pi->pendingcounter = true;
    pi->pendingcnum = t->ncounters;
}

// Encodes one command. The instruction is appended before any check, so each error path returns
// after errf and leaves that entry, zeroed or partly set, in insns. idx is its index and the base
// of jump targets.
static void assemble(zqx_pinfo *pi, const char *mn, bool inv, std::vector<operand> &ops) {
    zqx_insn *in = growops(pi);
    uint32_t idx = (uint32_t)pi->insns.size() - 1;
    size_t nops = ops.size();
    static const operand none{0, 0, ""};
    const operand &o1 = nops > 0 ? ops[0] : none;
    const operand &o2 = nops > 1 ? ops[1] : none;

    // Mnemonics found in parsemap take a table-driven path: exact operand count, each kind within
    // the row's mask, and a register destination. The '!' prefix and the opbar context check are
    // not applied on this path.
    auto pt = parsemap.find(mn);
    if (pt != parsemap.end()) {
        const zqx_parsetab &row = parsetab[pt->second];
        if ((int)nops != row.nargs) {
            errf(pi, "incorrect %d args for %s (requires %d)", (int)nops, mn, row.nargs);
            return;
        }
        for (size_t i = 0; i < nops; i++)
            if (!(ops[i].kind & row.kinds[i])) {
                errf(pi, "invalid arg %d type for %s", (int)i, mn);
                return;
            }
        in->op = (uint16_t)row.op;
        if (!(o1.kind & 12)) {
            errf(pi, "dst not reg");
            return;
        }
        // The low four bits name the destination register; 0x10 and 0x20 mark A and B as registers
        // rather than values.
        in->flags = (uint8_t)(o1.v & 0x0f);
        if (nops > 1) {
            in->a = o2.v;
            if (o2.kind & 12) in->flags |= 0x10;
        }
        if (nops > 2) {
            in->b = ops[2].v;
            if (ops[2].kind & 12) in->flags |= 0x20;
        }
        return;
    }

    // General operand form.
    int dst = 0;
    // A leading register is the destination, and A comes from the next operand; without one, the
    // destination is 0 and A is the first operand. "add r1 5" gives dst 1 and A 5. A lone
    // register, as in "skip r3", serves as both dst and A.
    const operand *oa = &o1;
    if (o1.kind & 12) {
        dst = o1.v;
        if (nops >= 2) oa = &o2;
    }
    int32_t A = oa->v;
    bool areg = (oa->kind & 12) != 0;
    bool sreg = (o2.kind & 12) != 0;  // second value of the edit instructions
    int32_t second = o2.v;
    uint8_t flags = (uint8_t)(dst & 0x0f);
    int32_t B = 0;

    const mnem *m = find_mnem(mn);
    int op = 0;
    if (!m) {
        errf(pi, "unrecognised instruction");
        return;
    }
    op = m->op;
    switch (m->e) {
    case E_GEN:
        break;
    case E_STATE:
        flags = 0;
        A = num(o1.text.c_str());
        areg = false;
        break;
    case E_LOADX: {
        // The A operand is the load size: 2 keeps the table opcode, and 4 takes the size-4 opcode
        // from m->a. "loadle r1 4 r2" gives op 0x1b with A taken from r2; without a third operand
        // A is 0.
        int32_t size = A;
        if (size == 2)
            op = m->op;
        else if (size == 4)
            op = m->a;
        else {
            errf(pi, "invalid load size");
            return;
        }
        A = 0;
        areg = false;
        if (nops == 3) {
            const operand &nx = (o1.kind & 12) ? ops[2] : ops[1];
            A = nx.v;
            areg = (nx.kind & 12) != 0;
        }
        break;
    }
    case E_VAR: {
        // The plain name is tried first. Outside subs, a name scoped to the current filter,
        // "id:name", is tried next. A packs the pair: first in the high 16 bits, second in the low
        // 16.
        auto it = pi->vars.find(o2.text);
        if (it == pi->vars.end() && pi->subdepth == 0) {
            int32_t fid = pi->fltdefs ? cur_fltdef(pi)->id : 0;
            it = pi->vars.find(std::to_string(fid) + ":" + o2.text);
        }
        if (it == pi->vars.end()) {
            errf(pi, "undefined variable name %s", o2.text.c_str());
            return;
        }
        A = (int32_t)((it->second.first << 16) | it->second.second);
        areg = false;
        break;
    }
    case E_GVAR: {
        auto it = pi->globalvars.find(o2.text);
        if (it == pi->globalvars.end()) {
            errf(pi, "undefined variable name %s", o2.text.c_str());
            // An unknown global is reported and encoded as -1 so assembly goes on.
            A = -1;
        } else {
            A = (int32_t)it->second;
        }
        areg = false;
        break;
    }
    case E_TAG:
        A = get_tag(oa->text.c_str());
        areg = false;
        break;
    case E_FLUSH:
        A = (int32_t)strtol(oa->text.c_str(), nullptr, 0);
        areg = false;
        break;
    case E_ZERO:
        A = 0;
        areg = false;
        break;
    case E_SKIP:
        // An A of 0 means the destination register, so "skip 0" encodes register r0 rather than
        // the value 0.
        if (A == 0) {
            A = dst;
            areg = true;
        }
        break;
    case E_JUMP: {
        // Distance and target in 64 bits: a target past what an instruction index can hold must fail
        // the block check, not wrap into a valid-looking one.
        const int64_t dist = oa->kind == 1 ? strtoll(oa->text.c_str(), nullptr, 0) : oa->v;
        // A distance below 1 only earns a note; the instruction is still encoded.
        if (dist < 1) notef(pi, "invalid non forward jump");
        // Targets count from this instruction's index: "jump 3" at index 10 gives A 13. An
        // overflowing sum saturates, and maxjump keeps the largest target.
        const int64_t target = dist > INT64_MAX - (int64_t)idx ? INT64_MAX : dist + (int64_t)idx;
        A = (int32_t)target;
        areg = false;
        if (target > pi->maxjump) pi->maxjump = target;
        break;
    }
    case E_STR:
        // A quoted operand is already in the pool, so its offset is reused; bare text is added
        // now.
        A = o1.kind == 2 ? o1.v : (int32_t)addstr_nt(pi, o1.text.c_str());
        areg = false;
        break;
    case E_STARTCOUNT:
        // Refused in subs and event rules. As with skip, an A of 0 selects the destination
        // register.
        if (pi->subdepth || pi->eventrule) {
            errf(pi, "cannot use startcount in sub");
            return;
        }
        if (A == 0) {
            A = dst;
            areg = true;
        }
        start_counter(pi);
        break;
    case E_PG:
        if (pi->subdepth) {
            errf(pi, "can't use 'pg' in sub, use explicit pgset instead");
            return;
        }
        // pg increments the current filter's group count and encodes the new value; without a
        // filter, A keeps the parsed operand. Flag 0x10 is set on the rule record being built.
        if (pi->fltdefs) {
            zqx_fltdef *f = cur_fltdef(pi);
            f->pg++;
            A = f->pg;
        }
        areg = false;
        if (pi->curtag >= 0 && pi->tags[pi->curtag].recs)
            pi->tags[pi->curtag].recs[pi->tags[pi->curtag].count].flags |= 0x10;
        break;
    case E_FIXA:
        A = m->a;
        areg = false;
        break;
    case E_CALL: {
        auto it = pi->subs.find(oa->text);
        if (it == pi->subs.end()) {
            errf(pi, "sub name not found");
            A = -1;
        } else {
            A = (int32_t)it->second;
        }
        areg = false;
        break;
    }
    case E_LEX: {
        auto it = pi->lextypes.find(o1.text);
        if (it == pi->lextypes.end()) {
            errf(pi, "lex type not defined");
            A = 0;
        } else {
            A = (int32_t)it->second;
        }
        areg = false;
        break;
    }
    case E_LEXREGION: {
        auto it = pi->lextypes.find(o1.text);
        if (it == pi->lextypes.end()) {
            errf(pi, "lex type not defined");
            return;
        }
        // Emits three instructions: opcode 0x44 carrying the lex type, then opcode 0x3a with zero
        // fields, then the common tail writes lexregion's own opcode with flags 0 and A 1. in is
        // fetched again after each growops because the vector may have moved.
        in->op = 0x44;
        in->a = (int32_t)it->second;
        in = growops(pi);
        in->op = 0x3a;
        in = growops(pi);
        flags = 0;
        A = 1;
        areg = false;
        break;
    }
    case E_MODINSERT: {
        // at is the index of the module operand, and the operand after it gives A. The names scan
        // to zed put their index in flags with B 0; any other name must be a lex type, giving
        // flags 2 and the type in B. "modinsert base64 5" gives flags 3 and A 5.
        const size_t at = nops ? (size_t)(oa - ops.data()) : 0;
        if (at + 1 >= nops) {
            errf(pi, "missing operand for %s", mn);
            return;
        }
        A = num(ops[at + 1].text.c_str());
        areg = false;
        int mod = -1;
        for (int i = 1; i < 6; i++)
            if (oa->text == modnames[i]) mod = i;
        if (mod > 0) {
            flags = (uint8_t)mod;
            B = 0;
        } else {
            auto it = pi->lextypes.find(oa->text);
            if (it == pi->lextypes.end()) {
                errf(pi, "unrecognised module/type name");
                return;
            }
            flags = 2;
            B = (int32_t)it->second;
        }
        break;
    }
    case E_STRSET:
        if (nops < 3) {
            errf(pi, "missing operand for %s", mn);
            return;
        }
        // Packs the second operand above the third: "strset r1 2 3" gives A 0x203.
        A = (int32_t)(((uint32_t)o2.v << 8) | (uint32_t)ops[2].v);
        areg = false;
        break;
    case E_STRLOAD:
        if (nops < 2) {
            errf(pi, "missing operand for %s", mn);
            return;
        }
        // A is the pool offset of the decoded string, or -1 when addprocstr failed.
        A = addprocstr(pi, o2.text.c_str());
        areg = false;
        break;
    case E_COPY:
        if (nops < 3) {
            errf(pi, "missing operand for %s", mn);
            return;
        }
        // The third operand goes in the high 16 bits and the second, cut to 16 bits, below it:
        // "copy r1 -1 2" gives A 0x2ffff.
        A = (int32_t)(((uint32_t)ops[2].v << 16) | (uint16_t)(int16_t)o2.v);
        areg = false;
        break;
    case E_DALLOC: {
        // An already defined port name uses its number. Otherwise the first reference assigns
        // nextdport and later references reuse it.
        const std::string &n = o1.text;
        auto d = pi->dpdefined.find(n);
        if (d != pi->dpdefined.end()) {
            A = (int32_t)d->second;
        } else {
            auto r = pi->dpreferenced.find(n);
            if (r == pi->dpreferenced.end()) r = pi->dpreferenced.emplace(n, pi->nextdport++).first;
            A = (int32_t)r->second;
        }
        areg = false;
        break;
    }
    case E_DBOOL:
        A = boolattr(oa->text.c_str());
        areg = false;
        break;
    case E_DPROTO:
        // tcp and udp become IP protocol numbers 6 and 17; any other text leaves A and its
        // register flag as parsed.
        if (oa->text == "tcp") {
            A = 6;
            areg = false;
        } else if (oa->text == "udp") {
            A = 17;
            areg = false;
        }
        break;
    case E_SIGNAL: {
        auto it = pi->events.find(o1.text);
        if (it == pi->events.end()) {
            errf(pi, "event name '%s' not defined", o1.text.c_str());
            A = 0;
        } else {
            A = (int32_t)it->second;
        }
        // An unknown event is reported and encoded as 0.
        if (pi->eventrule) errf(pi, "cannot signal another event from inside an event rule");
        areg = false;
        break;
    }
    case E_EDSTR: {
        // Edit instructions are refused in subs with the same message as an unknown mnemonic.
        if (pi->subdepth) {
            errf(pi, "unrecognised instruction");
            return;
        }
        int32_t off = addprocstr(pi, o1.text.c_str());
        if (off < 0) return;
        // The string offset is taken relative to the current filter's pool start and must fit in
        // 255. It fills the low 16 bits, the second operand fills the high 16, and the register
        // flag tells whether that operand is a register.
        uint32_t rel = (uint32_t)off - (pi->fltdefs ? cur_fltdef(pi)->poolstart : 0);
        if (rel > 255) errf(pi, "per filter string data limit exceeded");
        A = (int32_t)(((uint32_t)second << 16) | (rel & 0xffff));
        areg = sreg;
        break;
    }
    case E_EDNUM:
        if (pi->subdepth) {
            errf(pi, "unrecognised instruction");
            return;
        }
        // "delete 4 r2" gives A 0x20004, with the register flag set for r2.
        A = (int32_t)(((uint32_t)second << 16) | ((uint32_t)A & 0xffff));
        areg = sreg;
        break;
    case E_TOKCMP:
        if (pi->subdepth) {
            errf(pi, "unrecognised instruction");
            return;
        }
        // Outside subs, tokcmp returns before the common tail, so its appended entry keeps zero
        // fields.
        return;
    case E_COUNTER:
        A = num(o1.text.c_str());
        areg = false;
        break;
    }
    // opbar holds a bit, per opcode, for each state in which it is forbidden. The check uses the
    // opcode before '!' flips bit 0x80, and opcheck then validates the final one.
    if (op < 123 && (opbar[op] & (1u << pi->state))) {
        errf(pi, "instruction not allowed in this context");
        return;
    }
    if (inv) op ^= 0x80;
    if (op >= ZQC_NOPS || !opcheck[op]) {
        errf(pi, "internal op table check failed, instruction %s", mn);
        return;
    }
    in->op = (uint16_t)op;
    in->flags = (uint8_t)(flags | (areg ? 0x10 : 0));
    in->a = A;
    in->b = B;
}

// Reads the operands after the mnemonic; quoted texts go into the rule string pool.
static void read_operands(zqx_pinfo *pi, const std::string &cmd, size_t pos, std::vector<operand> &ops) {
    for (;;) {
        while (pos < cmd.size() && blank((unsigned char)cmd[pos])) pos++;
        if (pos >= cmd.size()) break;
        if (ops.size() == 16) {
            errf(pi, "cmd too long in one line");
            break;
        }
        operand o{1, 0, ""};
        if (cmd[pos] == '"') {
            size_t e = pos + 1;
            while (e < cmd.size() && cmd[e] != '"') e += cmd[e] == '\\' ? 2 : 1;
            size_t stop = e < cmd.size() ? e : cmd.size();
            o.kind = 2;
            o.text = cmd.substr(pos + 1, stop - pos - 1);
            o.v = (int32_t)addstr_nt(pi, o.text.c_str());
            pos = stop + 1;
        } else {
            size_t e = pos;
            while (e < cmd.size() && !blank((unsigned char)cmd[e])) e++;
            o.text = cmd.substr(pos, e - pos);
            int reg = 0;
            if (isreg(o.text.c_str(), &reg)) {
                o.kind = o.text[0] == 't' ? 8 : 4;
                o.v = reg;
            } else {
                o.v = num(o.text.c_str());
            }
            pos = e;
        }
        ops.push_back(o);
    }
}

static void command(zqx_pinfo *pi, const std::string &cmd) {
    size_t p = 0;
    while (p < cmd.size() && blank((unsigned char)cmd[p])) p++;
    // Blank and '#' lines produce no instruction.
    if (p >= cmd.size() || cmd[p] == '#') return;
    size_t e = p;
    while (e < cmd.size() && !blank((unsigned char)cmd[e])) e++;
    std::string mn = cmd.substr(p, e - p);
    bool inv = false;
    // A leading '!' is stripped and passed on as the invert flag.
    if (mn[0] == '!') {
        inv = true;
        mn.erase(0, 1);
    }
    std::vector<operand> ops;
    read_operands(pi, cmd, e, ops);
    assemble(pi, mn.c_str(), inv, ops);
}

// Splits text into commands at newlines and at ';' outside quotes; '#' outside quotes drops the
// rest of that command. Inside quotes, a backslash and the next character are copied together, and
// a newline does not end the command. A quote still open at the end only earns a note.
static void code(zqx_pinfo *pi, const char *text) {
    std::string cmd;
    bool quoted = false, comment = false;
    for (const char *s = text;; s++) {
        char c = *s;
        if (!c || (!quoted && (c == '\n' || c == ';'))) {
            if (quoted) notef(pi, "missing end quote on cmd %s", cmd.c_str());
            // The end of the text also flushes the last command; command ignores an empty one.
            command(pi, cmd);
            cmd.clear();
            quoted = comment = false;
            if (!c) break;
            continue;
        }
        if (comment) continue;
        if (quoted && c == '\\' && s[1]) {
            cmd += c;
            cmd += *++s;
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (!quoted && c == '#') {
            comment = true;
            continue;
        }
        cmd += c;
    }
}

void processTextData(zqx_pinfo *pi) {
    if (!pi->text) return;
    if (pi->subdepth || (pi->blockflags & 0x01))
        code(pi, pi->text);
    else
        pragmas(pi, pi->text);
    text_free(pi);
}
