// Payload type language: the statements of a type definition compile into lexer operations {kind,
// argument}, with string and regular-expression matchers and byte sets beside them.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>
#include <string>

#include "zqc.h"

// lexops is a byte buffer, so the count is its size divided by the size of one operation.
uint32_t nlexops(const zqx_pinfo *pi) { return (uint32_t)(pi->lexops.size() / ZQX_LEXOP_SIZE); }

// Callers fetch this pointer again after appending rather than keeping it across a lexop call.
uint32_t *lexop_at(zqx_pinfo *pi, uint32_t i) { return (uint32_t *)(pi->lexops.data() + (size_t)i * ZQX_LEXOP_SIZE); }

// Each operation is two words, kind then argument. The returned index lets callers patch the
// argument later as a jump target.
uint32_t lexop(zqx_pinfo *pi, uint32_t kind, uint32_t arg) {
    uint32_t w[2] = {kind, arg};
    addstrn(pi->lexops, w, sizeof w);
    return nlexops(pi) - 1;
}

// There are thirteen named entries, and the null name ends the search. The flags value sits in the
// upper half of the packed argument built by the plug statement.
static const struct {
    const char *name;
    uint32_t id, flags;
} zqx_plugtab[14] = {{"http:uri", 1, 0},
                     {"http:response", 2, 0},
                     {"http:header", 3, 0},
                     {"http:value", 4, 0},
                     {"http:post", 5, 0},
                     {"http:get", 6, 0},
                     {"http:method", 7, 0},
                     {"http:connect", 8, 0},
                     {"http:request_headers_end", 9, 0},
                     {"http:socks", 10, 0},
                     {"http:response_status_code", 11, 0},
                     {"hash:judge", 12, 0x10000},
                     {"http:response_headers_end", 13, 0},
                     {nullptr, 0, 0}};

// Reports every attribute not in the statement's list.
static void only(zqx_pinfo *pi, const char **atts, std::initializer_list<const char *> names) {
    // Each unknown name is reported, but the statement is still compiled.
    for (int i = 0; atts[i]; i += 2) {
        bool ok = false;
        for (const char *n : names) ok = ok || !strcmp(atts[i], n);
        if (!ok) errf(pi, "unrecognised attribute");
    }
}

// Returns the innermost open block, or null when none is open.
static zqx_blk *top(zqx_pinfo *pi) { return pi->blocks.empty() ? nullptr : &pi->blocks.back(); }

static void bounds(zqx_pinfo *pi, const char **atts) {
    const char *mn = attr_exact(atts, "min"), *mx = attr_exact(atts, "max");
    // The bounds are compared as signed values; when min is greater than max, the error is
    // reported and both operations are still emitted.
    if (mn && mx && (int32_t)intattr(mn) > (int32_t)intattr(mx)) errf(pi, "int constraint error min > max");
    if (mn) lexop(pi, 24, intattr(mn));
    if (mx) lexop(pi, 25, intattr(mx));
}

// The edit string's bytes in the pool, or null after an error.
static const uint8_t *edit_bytes(zqx_pinfo *pi, const char *text, int32_t *off) {
    *off = addprocstr(pi, text);
    // A negative offset from addprocstr means failure. Otherwise the pool bytes start with a
    // length byte followed by that many bytes.
    return *off < 0 ? nullptr : pi->pool.data() + *off;
}

static void string_stmt(zqx_pinfo *pi, const char *el, const char **atts) {
    only(pi, atts, {"pat", "nocase", "hold"});
    const char *pat = attr_exact(atts, "pat");
    if (!pat) {
        errf(pi, "missing pat attribute");
        return;
    }
    // "istr" always folds case; the nocase attribute applies to "str" and "string".
    bool nocase = !strcmp(el, "istr") || (intattr(attr_exact(atts, "nocase")) != 0);
    bool hold = intattr(attr_exact(atts, "hold")) != 0;
    int32_t off;
    if (!edit_bytes(pi, pat, &off)) return;
    uint8_t *b = pi->pool.data() + off;
    // The length comes from one byte, so a pattern holds at most 255 bytes.
    uint32_t m = b[0];
    // The driver compares folded text with the stored bytes: fold them too, not only the shift table.
    if (nocase)
        for (uint32_t i = 1; i <= m; i++) b[i] = trlower[b[i]];
    zqx_hpstr rec;
    memset(&rec, 0, sizeof rec);
    hp_prep(b + 1, m, &rec, nocase);
    rec.pool = (uint32_t)off;
    // The new record's index is the number of records before it is appended.
    uint32_t idx = (uint32_t)(pi->strms.size() / sizeof rec);
    addstrn(pi->strms, &rec, sizeof rec);
    // A held match emits operation 8 and a plain one emits 7, each taking the record index.
    lexop(pi, hold ? 8 : 7, idx);
}

static void break_continue(zqx_pinfo *pi, bool brk) {
    uint32_t inner = 0;
    const zqx_blk *w = nullptr;
    // Walks from the innermost block outward to the nearest while (38). Only limit, try, catch and
    // tokbuf blocks may lie between; an if or any other kind is an error.
    for (size_t k = pi->blocks.size(); k-- > 0;) {
        const zqx_blk &b = pi->blocks[k];
        if (b.kind == 38) {
            w = &b;
            break;
        }
        if (b.kind == 40 || b.kind == 42 || b.kind == 44 || b.kind == 46) {
            inner++;
        } else {
            errf(pi, "internal error break/continue inside unexpected scope");
            return;
        }
    }
    if (!w) {
        errf(pi, "break/continue not within loop");
        return;
    }
    // Operation 39 carries how many inner blocks to leave. For example, break inside while, limit,
    // try emits 39 with 2 and then 35.
    if (inner) lexop(pi, 39, inner);
    // A break jumps by the while's key, which is resolved to the loop exit when the while closes.
    // A continue jumps back to the while's first condition operation.
    if (brk)
        lexop(pi, 35, (uint32_t)w->key);
    else
        lexop(pi, 36, (uint32_t)w->first);
}

void parseTypedef(zqx_pinfo *pi, const char *el, const char **atts) {
    // Code written between statements runs from an exec operation of its own.
    if (pi->insns.size() != pi->lastcount) {
        lexop(pi, 30, pi->lastcount);
        growops(pi)->op = 1;
        growops(pi)->op = 1;
        pi->lastcount = (uint32_t)pi->insns.size();
    }
    // The error is reported, but the statement is still compiled.
    if (!(pi->blockflags & 0x04)) errf(pi, "not in type def");
    zqx_blk *b = top(pi);
    // This is the index the next operation will take; block statements store it as their first.
    uint32_t here = nlexops(pi);
    if (!strcmp(el, "exec")) {
        only(pi, atts, {});
        // Operation 30 carries the instruction index where the following code begins.
        pi->execstart = (uint32_t)pi->insns.size();
        lexop(pi, 30, pi->execstart);
        pi->state = 2;
    } else if (!strcmp(el, "string") || !strcmp(el, "str") || !strcmp(el, "istr")) {
        string_stmt(pi, el, atts);
    } else if (!strcmp(el, "dstring")) {
        only(pi, atts, {"reg", "nocase", "hold"});
        const char *reg = attr_exact(atts, "reg");
        // The register number must be non-negative.
        if (!reg || (int32_t)intattr(reg) < 0) {
            errf(pi, "missing <reg> for dstring");
            return;
        }
        bool nocase = intattr(attr_exact(atts, "nocase")) != 0, hold = intattr(attr_exact(atts, "hold")) != 0;
        lexop(pi, nocase ? 11 : 10, intattr(reg));
        // The string operation takes 0xffffffff in place of a record index, and operation 12
        // follows it.
        lexop(pi, hold ? 8 : 7, 0xffffffffu);
        lexop(pi, 12, 0);
    } else if (!strcmp(el, "regex")) {
        only(pi, atts, {"pat"});
        const char *pat = attr_exact(atts, "pat");
        if (!pat) {
            errf(pi, "missing <name> for type");
            return;
        }
        zqx_bpreg rec;
        memset(&rec, 0, sizeof rec);
        // A non-zero result is a failure, and the record is then not stored.
        if (bpreg_compile(pat, (int)strlen(pat), &rec) != 0) {
            errf(pi, "error in regexp");
            return;
        }
        uint32_t idx = (uint32_t)(pi->regexes.size() / sizeof rec);
        addstrn(pi->regexes, &rec, sizeof rec);
        lexop(pi, 13, idx);
    } else if (!strcmp(el, "limit")) {
        only(pi, atts, {"len"});
        const char *len = attr_exact(atts, "len");
        if (!len) {
            errf(pi, "limit missing required len attribute");
            return;
        }
        lexop(pi, 40, intattr(len));
        // The block's first is the index of this operation 40; when the limit closes, operation 41
        // refers back to it.
        pi->blocks.push_back({40, (int32_t)here, -1, pi->nextkey++});
    } else if (!strcmp(el, "bytescan")) {
        only(pi, atts, {"byte", "pat"});
        const char *by = attr_exact(atts, "byte"), *pat = attr_exact(atts, "pat");
        // The byte attribute wins over pat; otherwise the first character of pat is used, so pat
        // "ab" gives 97. With neither, 256 falls outside the range and is rejected.
        uint32_t v = by ? intattr(by) : pat && *pat ? (uint8_t)pat[0] : 256;
        if (v > 255) {
            errf(pi, "byte scan out of range");
            return;
        }
        lexop(pi, 14, v);
    } else if (!strcmp(el, "munch")) {
        only(pi, atts, {"pat"});
        const char *pat = attr_exact(atts, "pat");
        if (!pat) {
            errf(pi, "missing munch set");
            return;
        }
        // A leading '^' inverts the set: every byte starts at 1 and each listed byte is cleared,
        // so "^ab" matches every byte except 'a' and 'b'.
        bool neg = pat[0] == '^';
        int32_t off;
        const uint8_t *s = edit_bytes(pi, pat + (neg ? 1 : 0), &off);
        if (!s) return;
        uint8_t set[256];
        memset(set, neg ? 1 : 0, sizeof set);
        for (uint32_t i = 1; i <= s[0]; i++) set[s[i]] = neg ? 0 : 1;
        uint32_t idx = (uint32_t)(pi->bytesets.size() / ZQX_BYTESET_SIZE);
        addstrn(pi->bytesets, set, sizeof set);
        lexop(pi, 15, idx);
    } else if (!strcmp(el, "be") || !strcmp(el, "bigendian")) {
        only(pi, atts, {});
        pi->byteorder = 3;
    } else if (!strcmp(el, "le") || !strcmp(el, "littleendian")) {
        only(pi, atts, {});
        pi->byteorder = 1;
    } else if (!strcmp(el, "int2") || !strcmp(el, "int4") || !strcmp(el, "int")) {
        only(pi, atts, {"min", "max"});
        if (!pi->byteorder) errf(pi, "no preceeding default endian in type");
        // int2 emits the byteorder value and int or int4 emits one more: big-endian gives 3 or 4,
        // little-endian 1 or 2.
        lexop(pi, pi->byteorder + (strcmp(el, "int2") ? 1 : 0), 0);
        bounds(pi, atts);
    } else if (!strcmp(el, "byte")) {
        only(pi, atts, {"min", "max"});
        lexop(pi, 0, 1);
        bounds(pi, atts);
    } else if (!strcmp(el, "peek")) {
        only(pi, atts, {});
        lexop(pi, 17, 1);
    } else if (!strcmp(el, "hex") || !strcmp(el, "dec") || !strcmp(el, "num")) {
        // hex uses base 16 and dec base 10; num defaults to 10 unless the base attribute is given,
        // and a base over 16 is rejected.
        uint32_t base = !strcmp(el, "hex") ? 16 : 10;
        if (!strcmp(el, "num")) {
            only(pi, atts, {"base"});
            const char *bs = attr_exact(atts, "base");
            if (bs) base = intattr(bs);
            if (base > 16) {
                errf(pi, "unsupported base");
                return;
            }
        } else {
            only(pi, atts, {});
        }
        lexop(pi, 50, 0);
        lexop(pi, 18, base);
    } else if (!strcmp(el, "blob")) {
        only(pi, atts, {"len"});
        lexop(pi, 5, intattr(attr_exact(atts, "len")));
    } else if (!strcmp(el, "try")) {
        only(pi, atts, {});
        // The argument 0 is patched by catch to the position of the catch operation;
        // end_type_block treats a 0 that is still there as a try with no catch.
        lexop(pi, 42, 0);
        pi->blocks.push_back({42, (int32_t)here, -1, pi->nextkey++});
    } else if (!strcmp(el, "catch")) {
        only(pi, atts, {});
        if (!b || b->kind != 42) {
            errf(pi, "catch must be at top level inside try block");
            return;
        }
        // The jump by the try's key leaves the try body over the catch, and it is resolved when
        // the try closes. The try operation is then patched to point at the operation 44 emitted
        // next.
        lexop(pi, 35, (uint32_t)b->key);
        lexop_at(pi, (uint32_t)b->first)[1] = nlexops(pi);
        lexop(pi, 44, (uint32_t)b->first);
        // Changing the kind to 44 makes a second catch fail the check above.
        b->kind = 44;
    } else if (!strcmp(el, "while")) {
        only(pi, atts, {});
        // while emits nothing yet; first marks the start of the condition, which runs up to the
        // do.
        pi->blocks.push_back({38, (int32_t)here, -1, pi->nextkey++});
    } else if (!strcmp(el, "do")) {
        only(pi, atts, {});
        if (!b || b->kind != 38) {
            errf(pi, "do must be inside while loop");
            return;
        }
        lexop(pi, 38, 0);
        // second is the index after operation 38, so that operation sits at second - 1 when the
        // while closes and patches its exit.
        b->second = (int32_t)nlexops(pi);
    } else if (!strcmp(el, "continue") || !strcmp(el, "break")) {
        only(pi, atts, {});
        break_continue(pi, !strcmp(el, "break"));
    } else if (!strcmp(el, "if")) {
        only(pi, atts, {});
        pi->blocks.push_back({37, (int32_t)here, -1, pi->nextkey++});
    } else if (!strcmp(el, "then")) {
        only(pi, atts, {});
        if (!b || b->kind != 37) {
            errf(pi, "<then/> not directly inside <if>");
        } else if (b->second >= 0) {
            errf(pi, "misplaced <then/> clause");
        } else {
            // second holds the index of this conditional operation, to be patched to the next
            // branch or to the end.
            b->second = (int32_t)lexop(pi, 37, (uint32_t)b->first);
        }
    } else if (!strcmp(el, "else") || !strcmp(el, "elseif")) {
        only(pi, atts, {});
        if (!b || b->kind != 37) {
            errf(pi, "else/elsif not directly inside <if>");
        } else if (b->second < 0) {
            errf(pi, "else without preceding <then> clause");
        } else if (b->second == b->first) {
            errf(pi, "extraneous else clause");
        } else {
            // Ends the previous branch with a jump by key to the end of the if, then points the
            // pending conditional at the branch that starts here. For example, with the if at 10,
            // then at 12, and else emitting 35 at 15, operation 12 gets 16.
            lexop(pi, 35, (uint32_t)b->key);
            lexop_at(pi, (uint32_t)b->second)[1] = nlexops(pi);
            // After else, second equals first, which marks that a plain else was seen. After
            // elseif it is -1, so a new then is required.
            b->second = !strcmp(el, "else") ? b->first : -1;
        }
    } else if (!strcmp(el, "loop")) {
        only(pi, atts, {});
        // Only one loop level exists: loopstart is the index after operation 31, and rep jumps
        // back to it and clears it.
        if (pi->loopstart >= 0) {
            errf(pi, "nested loop not allowed");
            return;
        }
        lexop(pi, 31, 0);
        pi->loopstart = (int32_t)nlexops(pi);
    } else if (!strcmp(el, "rep")) {
        only(pi, atts, {});
        if (pi->loopstart < 0) {
            errf(pi, "no loop start defined for rep");
            return;
        }
        lexop(pi, 32, (uint32_t)pi->loopstart);
        pi->loopstart = -1;
    } else if (!strcmp(el, "skip")) {
        only(pi, atts, {"levels"});
        uint32_t lv = intattr(attr_exact(atts, "levels"));
        lexop(pi, 27, lv);
        lexop(pi, 28, lv);
    } else if (!strcmp(el, "scan") || !strcmp(el, "process")) {
        only(pi, atts, {"tag", "break"});
        // The presence of the break attribute alone selects 26 over 27.
        lexop(pi, attr_exact(atts, "break") ? 26 : 27, 0);
        if (!strcmp(el, "scan")) lexop(pi, 29, intattr(attr_exact(atts, "tag")));
    } else if (!strcmp(el, "choice")) {
        only(pi, atts, {});
        // Bit 0x08 marks an open choice; since choices cannot nest, the closing scan back to
        // operation 20 finds this one.
        if (pi->blockflags & 0x08) {
            errf(pi, "choices can not be nested");
            return;
        }
        lexop(pi, 20, 0);
        pi->blockflags |= 0x08;
    } else if (!strcmp(el, "case")) {
        only(pi, atts, {"val", "default"});
        if (!(pi->blockflags & 0x08)) {
            errf(pi, "case can only be used inside a choice");
            return;
        }
        const char *val = attr_exact(atts, "val");
        // A case with val emits 22. Without val it emits 23, whether or not the default attribute
        // is present.
        if (val)
            lexop(pi, 22, intattr(val));
        else
            lexop(pi, 23, 0);
    } else if (!strcmp(el, "struct") || !strcmp(el, "onerror")) {
        bool st = !strcmp(el, "struct");
        const char *an = st ? "name" : "handler";
        only(pi, atts, {an});
        const char *n = attr_exact(atts, an);
        if (!n) {
            errf(pi, st ? "missing <name> for type" : "missing handler= for <onerror>");
            return;
        }
        // Types must be defined before they are referenced here.
        auto it = pi->lextypes.find(n);
        if (it == pi->lextypes.end()) {
            errf(pi, st ? "struct name not found" : "handler struct name not found");
            return;
        }
        lexop(pi, st ? 6 : 34, it->second);
    } else if (!strcmp(el, "tokbuf")) {
        only(pi, atts, {});
        lexop(pi, 46, 0);
        pi->blocks.push_back({46, (int32_t)here, -1, pi->nextkey++});
    } else if (!strcmp(el, "tokclr")) {
        only(pi, atts, {});
        lexop(pi, 48, 0);
    } else if (!strcmp(el, "tok")) {
        only(pi, atts, {"pat", "delim", "cont", "append"});
        const char *d = attr_exact(atts, "pat");
        if (!d) d = attr_exact(atts, "delim");
        if (!d) {
            errf(pi, "missing delim set");
            return;
        }
        int32_t off = addprocstr(pi, d);
        if (off < 0) return;
        // Without cont or append, the buffer is cleared first with the same operation that tokclr
        // emits.
        if (!attr_exact(atts, "cont") && !attr_exact(atts, "append")) lexop(pi, 48, 0);
        lexop(pi, 16, (uint32_t)off);
    } else if (!strcmp(el, "tokcmp")) {
        only(pi, atts, {"pat"});
        const char *p = attr_exact(atts, "pat");
        if (!p) {
            errf(pi, "missing tokcmp pat");
            return;
        }
        int32_t off = addprocstr(pi, p);
        if (off >= 0) lexop(pi, 49, (uint32_t)off);
    } else if (!strcmp(el, "plug")) {
        only(pi, atts, {"plug"});
        const char *p = attr_exact(atts, "plug");
        if (!p) {
            errf(pi, "missing plugin name");
            return;
        }
        for (int i = 0; zqx_plugtab[i].name; i++)
            if (!strcmp(zqx_plugtab[i].name, p)) {
                // The flags go in the high 16 bits and the id in the low 16, so hash:judge packs
                // to 0x1000c.
                lexop(pi, 51, (zqx_plugtab[i].flags & ~0xffffu) | (zqx_plugtab[i].id & 0xffffu));
                return;
            }
        // An unknown plugin only gets a note, and no operation is emitted.
        notef(pi, "plug name '%s' not known", p);
    } else if (!strcmp(el, "dbg")) {
        only(pi, atts, {"dbg"});
        const char *d = attr_exact(atts, "dbg");
        if (!d) {
            errf(pi, "missing dbg name");
            return;
        }
        lexop(pi, 52, addstr_nt(pi, d));
    } else if (!strcmp(el, "t") || !strcmp(el, "f") || !strcmp(el, "ret")) {
        only(pi, atts, {});
        lexop(pi, !strcmp(el, "t") ? 53 : !strcmp(el, "f") ? 54 : 55, 0);
    } else if (!strncmp(el, "hash", 4) && (!strcmp(el + 4, "start") || !strcmp(el + 4, "pause") ||
                                            !strcmp(el + 4, "resume") || !strcmp(el + 4, "end") ||
                                            !strcmp(el + 4, "clear"))) {
        only(pi, atts, {});
        static const char *const hs[] = {"start", "pause", "resume", "end", "clear"};
        // hashstart to hashclear map in order to operations 56 to 60.
        for (uint32_t i = 0; i < 5; i++)
            if (!strcmp(el + 4, hs[i])) lexop(pi, 56 + i, 0);
    } else {
        // Any other element name is taken as a defined type and compiled the same way as struct.
        auto it = pi->lextypes.find(el);
        if (it == pi->lextypes.end()) {
            errf(pi, "unrecognised element");
            return;
        }
        only(pi, atts, {});
        lexop(pi, 6, it->second);
    }
}

// Closing operations of the block statements; false when the end handler stops for this element.
bool end_type_block(zqx_pinfo *pi, const char *el) {
    zqx_blk *b = top(pi);
    // Returns true after reporting when the innermost block is not of the expected kind.
    auto unmatched = [&](uint32_t k1, uint32_t k2) {
        if (b && (b->kind == k1 || b->kind == k2)) return false;
        // The opening statement failed (a limit without len): no block to close, none to pop.
        errf(pi, "closed element without matching start");
        return true;
    };
    if (!strcmp(el, "case")) {
        // Each case ends with operation 33, whose argument is patched when the choice closes.
        lexop(pi, 33, 0);
    } else if (!strcmp(el, "choice")) {
        uint32_t c = lexop(pi, 21, 0);
        // Walks back to this choice's operation 20 and points every case end at c + 1, just past
        // operation 21. For example, with 21 at 30, each case end jumps to 31.
        for (uint32_t i = c; i-- > 0;) {
            uint32_t *op = lexop_at(pi, i);
            if (op[0] == 20) break;
            if (op[0] == 33) op[1] = c + 1;
        }
        pi->blockflags &= (uint8_t)~0x08;
    } else if (!strcmp(el, "limit")) {
        if (unmatched(40, 40)) return true;
        uint32_t n = nlexops(pi);
        // A limit with an empty body, where the last operation is the 40 itself, only sets flag
        // 0x10 and emits no closing 41.
        if (n && lexop_at(pi, n - 1)[0] == 40)
            pi->blockflags |= 0x10;
        else
            lexop(pi, 41, (uint32_t)b->first);
        pi->blocks.pop_back();
    } else if (!strcmp(el, "tokbuf")) {
        if (unmatched(46, 46)) return true;
        lexop(pi, 47, (uint32_t)b->first);
        pi->blocks.pop_back();
    } else if (!strcmp(el, "while")) {
        if (!b || b->kind != 38 || b->second < 0) {
            errf(pi, "error in while loop, possible missing <do/> clause?");
            return true;
        }
        lexop(pi, 36, (uint32_t)b->first);
        uint32_t n = nlexops(pi);
        // The 38 emitted by do gets index n, just past the back jump, as the loop exit; the label
        // resolves break jumps to the same place.
        lexop_at(pi, (uint32_t)b->second - 1)[1] = n;
        pi->lexlabels[b->key] = (int32_t)n;
        pi->blocks.pop_back();
    } else if (!strcmp(el, "try")) {
        if (unmatched(42, 44)) return true;
        // The block is copied before pop_back, because b points into the vector that is about to
        // shrink.
        zqx_blk t = *b;
        pi->blocks.pop_back();
        uint32_t a = (uint32_t)t.first;
        uint32_t last = lexop(pi, 45, a);
        uint32_t *op = lexop_at(pi, a);
        if (op[0] != 42) {
            errf(pi, "internal error parsing try block");
        } else if (op[1] == 0) {
            uint32_t *l = lexop_at(pi, last);
            l[0] = 35;
            l[1] = (uint32_t)t.key;
            uint32_t c = lexop(pi, 44, a);
            lexop(pi, 45, a);
            // The pointer is fetched again because operations were appended after op was taken.
            lexop_at(pi, a)[1] = c;
        }
        // Every key jump from this try lands on the operation 43 emitted next.
        pi->lexlabels[t.key] = (int32_t)nlexops(pi);
        lexop(pi, 43, a);
    } else if (!strcmp(el, "if")) {
        // Errors on an if return false, while errors on the other blocks return true.
        if (unmatched(37, 37)) return false;
        if (b->second < 0) {
            errf(pi, "missing <then> clause");
            return false;
        }
        uint32_t n = nlexops(pi);
        // When a plain else was seen, second equals first and the conditional is already patched;
        // otherwise the pending conditional jumps to the end.
        if (b->second != b->first) lexop_at(pi, (uint32_t)b->second)[1] = n;
        pi->lexlabels[b->key] = (int32_t)n;
        pi->blocks.pop_back();
    }
    return true;
}
