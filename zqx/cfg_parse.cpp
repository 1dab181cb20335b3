// Parse driver: set-up, reading the deciphered document line by line into Expat, and the finishing that
// turns the parse state into the table records hung from the header.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "zqc.h"

// Compiles one configuration document into run-time tables, keeping all work state in the global
// pinfo. zqx_parse_begin builds a fresh state, resets the error context, fills the opcode checks
// and loads any preload image. zqx_parse_read feeds the deciphered input line by line to an Expat
// parser whose start, end and text handlers fill that state. zqx_parse_finish copies the gathered
// vectors into heap records hung from the header's main and list blocks, resolves labels, adds
// built-in packet rules and frees the state. The three calls must come in that order, as
// parsefilters does them.
zqx_pinfo *pinfo = nullptr;
// Error context for messages: errf prefixes with the first one set among filter and rule, apptype
// and context; notef checks only filter and apptype. Set-up zeroes it and pinfo_free frees its
// strings.
zqx_erfu erfu;
// One flag per opcode value, set for each opcode in opinit_tab; finishing reports any instruction
// whose opcode is not flagged.
uint32_t opcheck[ZQC_NOPS];
// Set-up stores, for each opcode in barred_ops, a mask with every bit except bit 3 set; other
// entries stay zero, and finishing or discard clears the table.
uint32_t opbar[123];
// Maps each parsetab name to its index; rebuilt at set-up and emptied at finishing and at discard.
std::map<std::string, int> parsemap;

// Name-to-opcode table ended by a null name; each name with a leading '!' has the value of its
// plain form plus 0x80, e.g. EQ is 0x02 and !EQ is 0x82. Set-up checks that every value is at most
// 250 and appears only once.
const zqx_opinit opinit_tab[128] = {
    {"NOP", 0x00}, {"BREAK", 0x01}, {"EQ", 0x02}, {"MASK", 0x03}, {"AND", 0x04}, {"GT", 0x05}, {"LT", 0x06},
    {"UGT", 0x07}, {"ULT", 0x08}, {"MGT", 0x09}, {"MLT", 0x0a}, {"ADD", 0x0b}, {"XOR", 0x0c}, {"SUB", 0x0d},
    {"OR", 0x0e}, {"MUL", 0x0f}, {"DIV", 0x10}, {"MOD", 0x11}, {"SHIFTL", 0x12}, {"SHIFTR", 0x13},
    {"LOADIMM", 0x15}, {"LOADIMMH", 0x16}, {"LOAD1", 0x17}, {"LOAD2BE", 0x18}, {"LOAD2LE", 0x19},
    {"LOAD4BE", 0x1a}, {"LOAD4LE", 0x1b}, {"LOADVAR", 0x1c}, {"STOREVAR", 0x1d}, {"GLOADVAR", 0x1e},
    {"GSTOREVAR", 0x1f}, {"GADD", 0x20}, {"PGSET", 0x21}, {"PGCLR", 0x22}, {"PGTEST", 0x23},
    {"PGRESET", 0x24}, {"PGCMPEQ", 0x25}, {"PGCMPEQNODUP", 0x26}, {"EDREPLACE", 0x2a},
    {"EDREPLACEFILL", 0x2b}, {"EDINSERT", 0x2c}, {"EDDELETE", 0x2d}, {"EDCOPY", 0x2e}, {"STARTCOUNT", 0x31},
    {"CLRCOUNT", 0x32}, {"DROP", 0x33}, {"DROPQ", 0x34}, {"SETDROP", 0x35}, {"CLRDROP", 0x36}, {"LOG", 0x37},
    {"LOGR", 0x38}, {"OPEN", 0x39}, {"CLOSE", 0x3a}, {"CANCEL", 0x3b}, {"FLUSH", 0x3c}, {"IFOPEN", 0x3d},
    {"SKIP", 0x3e}, {"CALL", 0x3f}, {"JUMP", 0x40}, {"IFTHEN", 0x41}, {"LEX", 0x43}, {"LEXREGION", 0x44},
    {"MODINSERT", 0x46}, {"MODREMOVE", 0x47}, {"MODSCOPE", 0x48}, {"STRALLOC", 0x49}, {"STRFREE", 0x4a},
    {"STRCAT", 0x4b}, {"STRLOAD", 0x4c}, {"STRTOD", 0x4d}, {"STRTOX", 0x4e}, {"STRFMTX", 0x4f},
    {"STRFMTD", 0x50}, {"STRGET", 0x51}, {"STRSET", 0x52}, {"STRLEN", 0x53}, {"STRTRUNK", 0x54},
    {"STRSUBSTR", 0x55}, {"STRNOTE2", 0x56}, {"STRNOTE2_IP", 0x57}, {"DRULE_ALLOC", 0x58},
    {"DRULE_SOURCE_IP", 0x59}, {"DRULE_SOURCE_IP_MASK", 0x5a}, {"DRULE_DEST_IP", 0x5b},
    {"DRULE_DEST_IP_MASK", 0x5c}, {"DRULE_SOURCE_PORTS", 0x5d}, {"DRULE_DEST_PORTS", 0x5e},
    {"DRULE_PROTO", 0x5f}, {"DRULE_TIMEOUT", 0x60}, {"DRULE_INCOMING", 0x61}, {"DRULE_ADD", 0x62},
    {"SOURCE_PORT", 0x63}, {"DEST_PORT", 0x64}, {"SOURCE_IP", 0x65}, {"DEST_IP", 0x66}, {"CONN_PROTO", 0x67},
    {"PACKET_IP_PROTO", 0x68}, {"PACKET_INTERFACE", 0x69}, {"PACKET_IP_HEADER_LEN", 0x6a},
    {"PACKET_TRANSPORT_HEADER_LEN", 0x6b}, {"PACKET_TRANSPORT_DATA_LEN", 0x6c},
    {"PACKET_TRANSPORT_HEADER_LEX", 0x6d}, {"PACKET_IP_HEADER_LEX", 0x6e}, {"PACKET_DEBUG", 0x6f},
    {"SIGNAL", 0x70}, {"DEBUG", 0x71}, {"DUMP", 0x72}, {"OFFSET", 0x73}, {"TABLE_GET", 0x74},
    {"TABLE_SET", 0x75}, {"TABLE_FIND", 0x76}, {"TABLE_FIRST", 0x77}, {"TABLE_NEXT", 0x78},
    {"TABLE_ENDFOR", 0x79}, {"ADVANCED_SSL_DEPTH", 0x7a}, {"!EQ", 0x82}, {"!MASK", 0x83}, {"!GT", 0x85},
    {"!LT", 0x86}, {"!UGT", 0x87}, {"!ULT", 0x88}, {"!MGT", 0x89}, {"!MLT", 0x8a}, {"!PGTEST", 0xa3},
    {"!PGCMPEQ", 0xa5}, {"!PGCMPEQNODUP", 0xa6}, {"!IFOPEN", 0xbd}, {nullptr, 0}};

// Entries of name, opcode, argument count and three per-argument flag words, ended by a null name;
// each opcode equals the opinit_tab entry of the same name in upper case, e.g. table_set and
// TABLE_SET are both 0x75.
const zqx_parsetab parsetab[7] = {{"table_set", 0x75, 3, {8, 2 | 4, 1 | 4}},
                                  {"table_get", 0x74, 3, {8, 2 | 4, 4}},
                                  {"table_find", 0x76, 3, {8, 2 | 4, 8}},
                                  {"packet_debug", 0x6f, 1, {1 | 4, 0, 0}},
                                  {"table_first", 0x77, 3, {8, 8, 4}},
                                  {"table_next", 0x78, 3, {8, 8, 4}},
                                  {nullptr, 0, 0, {0, 0, 0}}};

// Opcodes accepted only inside a payload filter element (parser state 3).
static const int barred_ops[] = {0x37, 0x38, 0x33, 0x31, 0x2a, 0x2b, 0x2c, 0x2d};

/* ---- diagnostics ---- */

static int cur_line(zqx_pinfo *pi) {
    // Gives 0 when there is no state or no parser yet, as for errors raised during set-up before
    // Expat is created.
    return (pi && pi->parser) ? (int)XML_GetCurrentLineNumber(pi->parser) : 0;
}

// Formats into a 1024-byte buffer, so longer messages are cut, then counts the error and marks it
// late once finishing has begun outside add_builtin_rules' port phase. Printing needs zqc_stdout,
// but the counting and the exit do not.
void errf(zqx_pinfo *pi, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    pi->errcount++;
    if (pi->finishing && !pi->portphase) pi->fatal_late++;
    if (zqc_stdout) {
        int line = cur_line(pi);
        if (erfu.filter)
            fprintf(stderr, "%d: error: filter=\"%s\" rule=%d: %s\n", line, erfu.filter, (int)erfu.rule, buf);
        else if (erfu.apptype)
            fprintf(stderr, "%d: error: apptype=\"%s\": %s\n", line, erfu.apptype, buf);
        else if (erfu.context)
            fprintf(stderr, "%d: error: context=\"%s\": %s\n", line, erfu.context, buf);
        else
            fprintf(stderr, "%d: error: %s\n", line, buf);
    }
    // The eleventh error ends the process at once with status 1, whatever phase is running.
    if (pi->errcount > 10) {
        if (zqc_stdout) fprintf(stderr, "exit after %d errs\n", (int)pi->errcount);
        exit(1);
    }
}

// Notes only print, never count, and return before formatting when zqc_stdout is clear.
void notef(zqx_pinfo *pi, const char *fmt, ...) {
    if (!zqc_stdout) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    int line = cur_line(pi);
    if (erfu.filter)
        fprintf(stderr, "%d: note: filter=\"%s\" rule=%d: %s\n", line, erfu.filter, (int)erfu.rule, buf);
    else if (erfu.apptype)
        fprintf(stderr, "%d: note: apptype=\"%s\": %s\n", line, erfu.apptype, buf);
    else
        fprintf(stderr, "%d: note: %s\n", line, buf);
}

/* ---- attribute readers, pools ---- */

int boolattr(const char *s) {
    // An absent attribute counts as true; only "false" in any letter case or exactly "0" give 0,
    // so any other text, such as "no", gives 1.
    if (!s) return 1;
    if (!strcasecmp(s, "false") || !strcmp(s, "0")) return 0;
    return 1;
}

// Reads like a C literal: a 0x prefix followed by a hex digit selects base 16, a lone leading 0
// base 8, else base 10. Any digit at or above the base stops the scan, e.g. "0x1Fz" gives 31 with
// *end at z, "019" gives 1 with *end at 9, and "0x" gives 0 with *end at x.
uint32_t intattr_end(const char *s, const char **end) {
    // Unsigned with base prefixes, stopping at the first character that does not belong.
    const char *p = s;
    while (*p == ' ' || *p == '\t') p++;  // "4118, 4120": blanks before a number belong to the separator
    uint32_t v = 0;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit((unsigned char)p[2])) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    for (;; p++) {
        int c = (unsigned char)*p, d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        // Stops on 8 or 9 in octal and on letters in decimal, leaving *end there for callers that
        // check for trailing text.
        if (d >= base) break;
        v = v * (uint32_t)base + (uint32_t)d;
    }
    if (end) *end = p;
    return v;
}

// Null gives 0; any text after the number is ignored.
uint32_t intattr(const char *s) { return s ? intattr_end(s, nullptr) : 0; }

// Gives -1 for null, spaces only, or a list that begins with a comma; otherwise the first number,
// e.g. " 12,14" gives 12.
int getFirstItemFromIdList(const char *s) {
    if (!s) return -1;
    while (*s == ' ') s++;
    if (!*s || *s == ',') return -1;
    return (int)intattr(s);
}

// Reallocation that never returns null: a zero size asks for one byte, and failure prints a
// message and exits with status 1. Set-up also calls it with the largest size to reach this exit
// after another allocation has failed.
void *xrealloc(void *p, size_t n) {
    void *q = realloc(p, n ? n : 1);
    if (!q) {
        fputs("memory allocation failur\n", stderr);
        exit(1);
    }
    return q;
}

// Appends raw bytes and returns their start offset, which stays valid as the pool grows, unlike a
// pointer into it.
uint32_t addstrn(std::vector<uint8_t> &pool, const void *bytes, size_t n) {
    uint32_t off = (uint32_t)pool.size();
    const uint8_t *b = (const uint8_t *)bytes;
    pool.insert(pool.end(), b, b + n);
    return off;
}

// Stores the terminating NUL too, so a reader can find the string's end from its offset alone.
uint32_t addstr_nt(zqx_pinfo *pi, const char *s) { return addstrn(pi->pool, s, strlen(s) + 1); }

uint32_t addpktstrn(zqx_pinfo *pi, const void *bytes, size_t n) { return addstrn(pi->pktpool, bytes, n); }

// Sets bit b%32 of word b/32 and returns whether it was already set, e.g. b=37 sets bit 5 of word
// 1; the caller must size the array for b.
int qk_bitarray_set_bit(uint32_t *arr, uint32_t b) {
    uint32_t bit = 1u << (b % 32);
    int was = (arr[b / 32] & bit) != 0;
    arr[b / 32] |= bit;
    return was;
}

/* ---- character data ---- */

void text_free(zqx_pinfo *pi) {
    // Wipes the whole capacity, not just the used length, before freeing, since the buffer held
    // deciphered document text.
    if (pi->text) {
        OPENSSL_cleanse(pi->text, pi->textcap);
        free(pi->text);
    }
    pi->text = nullptr;
    pi->textlen = pi->textcap = 0;
}

// Expat text handler: appends each chunk to a NUL-terminated buffer and hands the collected text
// to processTextData whenever a chunk ends with a newline. Growth doubles the needed size in a
// fresh block so the old one can be wiped, e.g. 10 held bytes plus 5 new need 16 and get 32.
void text(void *ud, const XML_Char *s, int len) {
    zqx_pinfo *pi = (zqx_pinfo *)ud;
    if (len <= 0) return;
    if (pi->textlen + (size_t)len + 1 > pi->textcap) {
        size_t cap = (pi->textlen + (size_t)len + 1) * 2;
        char *n = (char *)malloc(cap);
        if (!n) {
            text_free(pi);
            return;
        }
        if (pi->text) memcpy(n, pi->text, pi->textlen);
        // text_free resets textlen, so the length is saved before it and restored on the new
        // block.
        size_t len0 = pi->textlen;
        text_free(pi);
        pi->text = n;
        pi->textlen = len0;
        pi->textcap = cap;
    }
    memcpy(pi->text + pi->textlen, s, (size_t)len);
    pi->textlen += (size_t)len;
    pi->text[pi->textlen] = 0;
    if (s[len - 1] == '\n') processTextData(pi);
}

/* ---- preload ---- */

void preload(const char *dir) {
    // Loads a compiled image from preload.qkf in the given directory and, when it passes its
    // checks, copies its code, pools, port tables and per-type variable counts into the fresh
    // state so the document is compiled on top of them. Every failed check returns and leaves the
    // state as set-up made it, except a bad mini trailer, which exits.
    zqx_pinfo *pi = pinfo;
    char path[1024];
    std::string full = std::string(dir) + "/preload.qkf";
    snprintf(path, sizeof path, "%s", full.c_str());
    // A path cut to fit the buffer names some other file: not the preload table.
    FILE *fp = full.size() < sizeof path ? fopen(path, "rb") : nullptr;
    if (!fp) {
        if (zqc_stdout) printf("can't open preload file - ignored %s\n", full.c_str());
        return;
    }
    long size = -1;
    // ftell supplies the size; a failed seek either way abandons the load.
    if (fseek(fp, 0, SEEK_END) == 0) size = ftell(fp);
    if (size < 0 || fseek(fp, 0, SEEK_SET) != 0) {
        if (zqc_stdout) fprintf(stderr, "error reading preload file - ignored\n");
        fclose(fp);
        return;
    }
    // The image is read in place through zqx_header and zqx_main below.
    uint8_t *img = (uint8_t *)malloc((size_t)size + 8);  // malloc'd memory is 8-aligned
    if (!img) {
        fclose(fp);
        return;
    }
    size_t got = fread(img, 1, (size_t)size, fp);
    fclose(fp);
    if (got != (size_t)size) {
        if (zqc_stdout) fprintf(stderr, "error reading preload file - ignored\n");
        free(img);
        return;
    }
    // The header must fit before any of its fields are read.
    if ((size_t)size < ZQX_HEADER_SIZE) {
        if (zqc_stdout) fprintf(stderr, "corrupted preload file - ignored\n");
        free(img);
        return;
    }
    const zqx_header *h = (const zqx_header *)img;
    if (h->revision != ZQX_REVISION || h->ver[0] != ZQX_VER1 || h->ver[1] != ZQX_VER2 || h->ver[2] != ZQX_VER3 ||
        h->ver[3] != ZQX_VER4) {
        if (zqc_stdout)
            fprintf(stderr, "revision missmatch info=%d.%d.%d.%d:rev=%d expecting=%d.%d.%d.%d:rev=%d\n", (int)h->ver[0],
                    (int)h->ver[1], (int)h->ver[2], (int)h->ver[3], (int)h->revision, ZQX_VER1, ZQX_VER2, ZQX_VER3,
                    ZQX_VER4, ZQX_REVISION);
        // A difference only in the fourth version number is printed but accepted; a different
        // revision or any of the first three numbers rejects the image.
        if (h->revision != ZQX_REVISION || h->ver[0] != ZQX_VER1 || h->ver[1] != ZQX_VER2 || h->ver[2] != ZQX_VER3) {
            free(img);
            return;
        }
    }
    uint32_t last;
    // The last four bytes must equal ZQX_MAGIC; memcpy reads them without an aligned load.
    memcpy(&last, img + size - 4, 4);
    if (last != ZQX_MAGIC) {
        if (zqc_stdout) fprintf(stderr, "bad trailing magic %x, corrupt blob\n", last);
        free(img);
        return;
    }
    // The trailer was checked above, so -28 here is the reader refusing the separator word: that stays
    // the bad mini trailer it always was.
    const int rc = zqx_read_filters((size_t)size, img);
    // Any result other than 0 or -28 drops the image; -28 goes on to the mini trailer check, which
    // then exits.
    if (rc != 0 && rc != -28) {
        if (zqc_stdout) fprintf(stderr, "corrupted preload file - ignored\n");
        free(img);
        return;
    }
    zqx_header *ph = (zqx_header *)img;
    uint32_t mini = ph->minilen;
    if (zqc_stdout) printf("config size %d mini size %d\n", (int)size, (int)mini);
    uint32_t sep = 0;
    // minilen marks the end of the mini part, whose last four bytes must also be ZQX_MAGIC; they
    // are read only when minilen lies between 4 and the file size, else sep stays 0 and the check
    // fails.
    if (mini >= 4 && mini <= (uint64_t)size) memcpy(&sep, img + mini - 4, 4);
    if (rc != 0 || sep != ZQX_MAGIC) {
        if (zqc_stdout) fprintf(stderr, "bad trailing mini magic %x, corrupt blob\n", sep);
        free(img);
        // Unlike the other checks, this one ends the process instead of ignoring the file.
        exit(1);
    }
    const zqx_main *m = ph->main;
    // Zero or more than ZQC_MAXCTYPES connection types marks the image as corrupt.
    if (m->nctypes == 0 || m->nctypes > ZQC_MAXCTYPES) {
        if (zqc_stdout) fprintf(stderr, "corrupted preload file - ignored\n");
        free(img);
        return;
    }
    // Copy everything out: the image is freed below.
    pi->insns.assign(m->insns, m->insns + m->ninsns);
    pi->lexops.assign(m->lexops, m->lexops + (size_t)m->nlexops * ZQX_LEXOP_SIZE);
    pi->regexes.assign(m->regexes, m->regexes + (size_t)m->nregexes * sizeof(zqx_bpreg));
    pi->bytesets.assign(m->bytesets, m->bytesets + (size_t)m->nbytesets * ZQX_BYTESET_SIZE);
    pi->strms.assign(m->strms, m->strms + (size_t)m->nstrms * sizeof(zqx_hpstr));
    pi->pool.assign(m->pool, m->pool + m->poollen);
    memcpy(pi->main->first_port, m->first_port, sizeof m->first_port);
    pi->nctypes = m->nctypes;
    pi->ports.assign(m->ports, m->ports + m->nports);
    pi->curfirst = m->nports;
    for (uint32_t t = 0; t < m->nctypes; t++) pi->ct_vars[t] = m->ct_vars[t];
    free(img);
}

/* ---- set-up ---- */

void zqx_parse_begin(const char *dir, zqx_header *hdr) {
    // Replaces any previous state and points the header's main and list blocks at zeroed records
    // that finishing fills; every failed allocation ends in xrealloc's exit. It ends by loading
    // the preload image and creating the Expat parser with the start, end and text handlers.
    delete pinfo;
    pinfo = new zqx_pinfo();
    zqx_pinfo *pi = pinfo;
    memset(&erfu, 0, sizeof erfu);
    pi->hdr = hdr;
    pi->main = (zqx_main *)xrealloc(nullptr, sizeof(zqx_main));
    memset(pi->main, 0, sizeof(zqx_main));
    pi->list = (zqx_list *)xrealloc(nullptr, sizeof(zqx_list));
    memset(pi->list, 0, sizeof(zqx_list));
    hdr->main = pi->main;
    hdr->list = pi->list;
    hdr->micro_rows = 1;
    memset(hdr->micro_ifrow, 0, sizeof hdr->micro_ifrow);
    hdr->micro_a = (uint8_t *)calloc(ZQX_MICRO_ROWS_ALLOC, ZQX_MICRO_ROW);
    hdr->micro_b = (uint8_t *)calloc(ZQX_MICRO_ROWS_ALLOC, ZQX_MICRO_ROW);
    // Asking xrealloc for the largest size fails, reusing its message and exit.
    if (!hdr->micro_a || !hdr->micro_b) xrealloc(nullptr, (size_t)-1);

    pi->fltdefs = (uint8_t *)calloc(2, ZQX_FLTDEF_SIZE);  // definition 0 and the one a filter fills next
    if (!pi->fltdefs) xrealloc(nullptr, (size_t)-1);
    zqx_setting_defaults(hdr);

    pi->nfltdefs = 1;
    // Both pools start with one byte, so addstrn never returns offset 0 for a stored item.
    pi->pool.assign(1, 0x1C);
    pi->pktpool.assign(1, 0x1C);
    pi->nctypes = 1;
    pi->curtag = -1;
    pi->pragmatag = -1;
    pi->maxif = -1;
    pi->nextdport = 65537;
    pi->nextkey = 1;
    pi->curpkt = -1;
    pi->curlog = -1;
    pi->userlist_id = -1;
    pi->lasttag = -1;
    pi->loopstart = -1;
    zqx_tag_names_reset();
    // Instruction 0 is a BREAK, opcode 1 in opinit_tab.
    zqx_insn first{};
    first.op = 1;
    pi->insns.assign(1, first);

    // Log bands 1 to 8 start with bits 0 to 2 set, and band 5 then loses bit 2, giving 3.
    for (int b = 1; b <= 8; b++) pi->logbands[b] = 7;
    pi->logbands[5] &= ~4u;
    pi->forceAllowDhcpDns = 2;
    pi->forceAllowIcmpT3C4 = 1;

    for (int op : barred_ops) opbar[op] = ~(1u << 3);
    memset(opcheck, 0, sizeof opcheck);
    // Checks the opcode table itself: a value above 250 is reported and skipped, a repeated value
    // is reported, and each accepted value is flagged in opcheck.
    for (int i = 0; opinit_tab[i].name; i++) {
        int op = opinit_tab[i].op;
        if (op > 250) {
            errf(pi, "internal error in optable, invalid op");
            continue;
        }
        if (opcheck[op]) errf(pi, "internal error in optable, repeat entry");
        opcheck[op] = 1;
    }
    parsemap.clear();
    for (int i = 0; parsetab[i].name; i++) parsemap[parsetab[i].name] = i;

    preload(dir);
    // Code assembled so far (the set-up's BREAK or the preloaded code) belongs to no element.
    pi->lastcount = (uint32_t)pi->insns.size();
    // Context 0 is a default entry; finishing writes contexts only when the document added more.
    pi->contexts.assign(1, zqx_context{});

    // With no encoding given, Expat takes it from the document itself.
    pi->parser = XML_ParserCreate(nullptr);
    if (!pi->parser) xrealloc(nullptr, (size_t)-1);
    XML_SetUserData(pi->parser, pi);
    XML_SetElementHandler(pi->parser, start, end);
    XML_SetCharacterDataHandler(pi->parser, text);
}

/* ---- reading ---- */

static void print_read_error(void) {
    // Drains OpenSSL's error queue, printing each error with its attached data when that is text;
    // with zqc_stdout clear it returns before touching the queue.
    if (!zqc_stdout) return;
    fprintf(stderr, "Error reading input data:\n");
    unsigned long e;
    const char *data = nullptr;
    int flags = 0;
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        fprintf(stderr, "%s ", buf);
        if (data && *data && (flags & ERR_TXT_STRING))
            fprintf(stderr, " [%s]\n", data);
        else
            fputc('\n', stderr);
    }
}

// Reads the chain in lines of at most 1023 bytes, hands each to Expat as it comes and wipes the
// buffer after every line. A read error or a failed decipher check exits; an XML error is counted
// once, and the rest of the input is still read through so the cipher check runs on the whole
// stream.
void zqx_parse_read(BIO *chain) {
    zqx_pinfo *pi = pinfo;
    char line[1024];
    bool dead = false;  // Expat stays in its error state: one report, and the input is still read through
    for (;;) {
        int n = BIO_gets(chain, line, sizeof line);
        // BIO_gets gives 0 at end of input and a negative count on error.
        if (n == 0) break;
        if (n < 0) {
            OPENSSL_cleanse(line, sizeof line);
            print_read_error();
            exit(1);
        }
        if (!dead && XML_Parse(pi->parser, line, n, 0) == XML_STATUS_ERROR) {
            errf(pi, "XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(pi->parser)));
            dead = true;
        }
        OPENSSL_cleanse(line, sizeof line);
    }
    // A deciphering filter reports a bad last block (wrong key, cut file) as plain end of input.
    BIO *c = BIO_find_type(chain, BIO_TYPE_CIPHER);
    // The cipher status is 0 when the final block failed to decipher.
    if (c && !BIO_get_cipher_status(c)) {
        print_read_error();
        exit(1);
    }
    // The final call, with isFinal set, lets Expat report an unclosed element or a cut document.
    if (!dead && XML_Parse(pi->parser, "", 0, 1) == XML_STATUS_ERROR)
        errf(pi, "XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(pi->parser)));
}

/* ---- finishing ---- */

static void *memdup(const void *p, size_t n) {
    // Zero bytes give null, so an empty vector becomes a null pointer with a count of 0.
    if (!n) return nullptr;
    void *q = xrealloc(nullptr, n);
    memcpy(q, p, n);
    return q;
}

template <typename T>
static uint8_t *vecdup(const std::vector<T> &v) {
    return (uint8_t *)memdup(v.data(), v.size() * sizeof(T));
}

// Appends a range holding one port and returns its index, which a rule stores in ports.first.
static uint16_t add_portrange(zqx_pinfo *pi, uint32_t port) {
    zqx_portrange r;
    r.low = r.high = (uint16_t)port;
    pi->portranges.push_back(r);
    return (uint16_t)(pi->portranges.size() - 1);
}

// Template for built-in rules: type 1, id 0, every interface bit set, action 2, priority 4 and
// PKT_F2_BUILTIN; callers add protocol, frame type, ports and flags.
static zqx_pktrule builtin_rule(void) {
    zqx_pktrule r;
    memset(&r, 0, sizeof r);
    r.type = 1;
    r.id = 0;
    r.ifaces = 0xffffffffu;
    r.action = 2;
    r.prio = 4;
    r.flags2 = PKT_F2_BUILTIN;
    return r;
}

// Copy with source and destination swapped, for the opposite direction of a rule.
static zqx_pktrule reversed(const zqx_pktrule &r) {
    zqx_pktrule c = r;
    c.src = r.dst;
    c.dst = r.src;
    return c;
}

// Splits a comma list into ports, e.g. "4118, 4120" gives 4118 and 4120 because intattr_end skips
// blanks before a number. Text left after a number is reported, but the parsed value is still
// used; an empty item gives 0.
static std::vector<uint32_t> port_items(zqx_pinfo *pi, const std::string &list) {
    std::vector<uint32_t> out;
    size_t pos = 0;
    for (;;) {
        size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const char *end;
        uint32_t port = intattr_end(item.c_str(), &end);
        if (*end) errf(pi, "error in zqm port list");
        out.push_back(port);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

// A built-in rule for IPv4 TCP to one destination port (agent and manager ports).
static zqx_pktrule tcp_port_rule(zqx_pinfo *pi, uint32_t port) {
    zqx_pktrule r = builtin_rule();
    r.proto = 6;
    r.frametype = 0x0800;
    r.dst.ports.first = add_portrange(pi, port);
    r.dst.ports.count = 1;
    return r;
}

// Appends the built-in rules after those already gathered: agent-port and manager-port pairs
// unless already covered, then the two frame type 0x0806 rules, the port 53 rules, the two client
// rules from add_antiAgentOffLine_DHCPClient, and the ICMP type 3 code 4 rule, the optional ones
// each behind its own switch.
static void add_builtin_rules(zqx_pinfo *pi, bool user_rules) {
    zqx_header *hdr = pi->hdr;
    // Errors raised while portphase is set, such as a missing agent port or a bad port list, are
    // printed and counted but not marked late, so they do not make finishing exit.
    pi->portphase = true;
    if (!pi->agentCovered) {
        if (!pi->haveAgentPort) {
            errf(pi, "agent port not defined");
        } else if (!pi->ports.empty() || user_rules) {
            for (uint32_t port : port_items(pi, pi->agentPort)) {
                zqx_pktrule r = tcp_port_rule(pi, port);
                r.flags = PKT_F_TYPE1 | PKT_F_DIR | PKT_F_ANYFLAGS;
                pi->pktrules.push_back(r);
                zqx_pktrule c = reversed(r);
                // The reversed copy clears PKT_F_DIR, so each agent port gets one rule per
                // direction.
                c.flags &= (uint8_t)~PKT_F_DIR;
                pi->pktrules.push_back(c);
            }
        } else {
            // Nothing to filter but the agent's own traffic: let every protocol and TCP port pass.
            memset(hdr->micro_a, 0xff, 8224);
            memset(hdr->micro_b, 0xff, 8224);
        }
    }
    if (!pi->managerCovered && pi->haveManagerPort) {
        for (uint32_t port : port_items(pi, pi->managerPort)) {
            zqx_pktrule r = tcp_port_rule(pi, port);
            r.flags = PKT_F_TYPE1 | PKT_F_ANYFLAGS;
            pi->pktrules.push_back(r);
            zqx_pktrule c = reversed(r);
            // The reverse manager rule matches tcpflags 2 with PKT_F_NOT and PKT_F_DIR set and
            // without PKT_F_ANYFLAGS.
            c.tcpflags = 2;
            c.flags = (uint8_t)((c.flags | PKT_F_NOT | PKT_F_DIR) & ~PKT_F_ANYFLAGS);
            pi->pktrules.push_back(c);
        }
    }
    // From here an error during finishing counts as late again.
    pi->portphase = false;
    {
        zqx_pktrule r = builtin_rule();
        r.frametype = 0x0806;
        r.flags = PKT_F_TYPE1 | PKT_F_ANYFLAGS;
        pi->pktrules.push_back(r);
        // The same rule is pushed twice, first without and then with PKT_F_DIR.
        r.flags |= PKT_F_DIR;
        pi->pktrules.push_back(r);
    }
    if (pi->forceAllowDhcpDns) {
        zqx_pktrule r = builtin_rule();
        r.proto = 17;
        r.frametype = 0x0800;
        r.dst.ports.first = add_portrange(pi, 53);
        r.dst.ports.count = 1;
        r.flags = PKT_F_TYPE1 | PKT_F_ANYFLAGS;
        pi->pktrules.push_back(r);
        // The reverse copy is added only when UDP stateful handling is off, which finishing also
        // forces when no global interface config exists.
        if (pi->udpStatefulOff) {
            zqx_pktrule c = reversed(r);
            c.flags |= PKT_F_DIR;
            pi->pktrules.push_back(c);
        }
    }
    add_antiAgentOffLine_DHCPClient(pi, 0x0800, 68, 67);
    add_antiAgentOffLine_DHCPClient(pi, 0x86DD, 546, 547);
    if (pi->forceAllowIcmpT3C4) {
        zqx_pktrule r = builtin_rule();
        r.proto = 1;
        r.frametype = 0x0800;
        r.icmptype = 3;
        r.icmpcode = 4;
        r.flags = PKT_F_TYPE1 | PKT_F_DIR;
        pi->pktrules.push_back(r);
    }
}

// Frees the parser, the text buffer, each tag's records, the filter definitions and the error
// strings, then deletes the state; returns at once when there is none.
static void pinfo_free(void) {
    zqx_pinfo *pi = pinfo;
    if (!pi) return;
    if (pi->parser) XML_ParserFree(pi->parser);
    text_free(pi);
    for (auto &t : pi->tags) free(t.recs);
    free(pi->fltdefs);
    free(erfu.filter);
    free(erfu.apptype);
    free(erfu.context);
    memset(&erfu, 0, sizeof erfu);
    delete pi;
    pinfo = nullptr;
}

// Flushes pending text, then builds the main and list records from the state in numbered steps.
// Document errors end the process at step 7, before any rule is built; errors after that are
// counted as late, and then the built tables are freed and the process exits once the state is
// released.
void zqx_parse_finish(void) {
    zqx_pinfo *pi = pinfo;
    zqx_main *m = pi->main;
    zqx_list *l = pi->list;
    zqx_header *hdr = pi->hdr;
    // Text after the last newline has not been handed over by the text handler yet.
    processTextData(pi);

    // 1. dynamic ports used by code but never given to a connection type
    for (const auto &r : pi->dpreferenced)
        notef(pi, "dynamic port %s->%d is referenced but not defined (apptype not applied)", r.first.c_str(),
              (int)r.second);

    // 2. counts and records gathered while parsing
    m->nfltdefs = pi->nfltdefs;
    m->fltdefs = pi->fltdefs;
    // Ownership of the definitions moves to the main record; nulling the pointer keeps pinfo_free
    // from freeing them.
    pi->fltdefs = nullptr;
    m->ntags = (uint32_t)(pi->maxtag + 1);
    m->nctypes = pi->nctypes;
    memcpy(m->logbands, pi->logbands, sizeof m->logbands);
    m->nports = (uint32_t)pi->ports.size();
    m->ports = (zqx_ctport *)vecdup(pi->ports);
    m->ndports = (uint32_t)pi->dports.size();
    m->dports = (uint32_t *)vecdup(pi->dports);

    // 3. lexer labels
    for (uint32_t i = 0; i < nlexops(pi); i++) {
        uint32_t *op = lexop_at(pi, i);
        // Lexer ops with code 35 carry a label id; each becomes code 36 with the label's index, or
        // with all ones when the label is unknown.
        if (op[0] != 35) continue;
        op[0] = 36;
        auto it = pi->lexlabels.find((int32_t)op[1]);
        if (it == pi->lexlabels.end()) {
            errf(pi, "internal symbol fixup error");
            op[1] = 0xffffffffu;
        } else {
            op[1] = (uint32_t)it->second;
        }
    }

    // 4.
    analyze_contypes();

    // 5. filter definitions by connection type and number (definition 0 stays first)
    if (m->nfltdefs > 2)
        std::sort((zqx_fltdef *)m->fltdefs + 1, (zqx_fltdef *)m->fltdefs + m->nfltdefs,
                  [](const zqx_fltdef &a, const zqx_fltdef &b) {
                      return a.ctype != b.ctype ? a.ctype < b.ctype : a.num < b.num;
                  });

    // 6. first filter definition per connection type
    m->ct_first = (uint32_t *)xrealloc(nullptr, 4u * m->nctypes);
    memset(m->ct_first, 0, 4u * m->nctypes);
    m->ct_count = (uint32_t *)memdup(pi->ct_filters, 4u * m->nctypes);
    m->ct_vars = (uint32_t *)memdup(pi->ct_vars, 4u * m->nctypes);
    m->nglobals = pi->nglobals;
    if (pi->nglobals) {
        m->globals = (uint32_t *)xrealloc(nullptr, 4u * pi->nglobals);
        memset(m->globals, 0, 4u * pi->nglobals);
    }
    // Walks the sorted definitions one connection-type run at a time, storing each run's first
    // index and skipping by its filter count, e.g. type 1 with 2 filters and type 2 with 1 filter
    // at indices 1 to 3 give ct_first[1]=1 and ct_first[2]=3. A type out of range or with count 0
    // advances one step.
    for (uint32_t d = 1; d < m->nfltdefs;) {
        uint16_t t;
        memcpy(&t, m->fltdefs + (size_t)d * ZQX_FLTDEF_SIZE, 2);
        uint32_t n = t < m->nctypes ? pi->ct_filters[t] : 0;
        if (t < m->nctypes) m->ct_first[t] = d;
        d += n ? n : 1;
    }

    // 7. errors of the document stop here
    if (pi->errcount) {
        if (zqc_stdout) fprintf(stderr, "%d errors during parsing\n", (int)pi->errcount);
        exit(1);
    }
    pi->finishing = true;

    // 8. event rules: the array always ends with one rule numbered event count + 1
    zqx_finish_events(pi);

    // 9. pattern automata
    zqx_build_tag_automata(pi);

    // 10.
    if (zqc_stdout) fprintf(stderr, "total subops %d\n", (int)pi->insns.size());

    // 11.
    m->uri = (uint8_t *)memdup(pi->urioptions, ZQX_URIOPT_SIZE);
    m->urilen = ZQX_URIOPT_SIZE;
    m->nopts = 1;
    static const uint32_t optpair[2] = {1, 0};
    m->opts = (uint32_t *)memdup(optpair, sizeof optpair);
    m->ninsns = (uint32_t)pi->insns.size();
    m->insns = (zqx_insn *)vecdup(pi->insns);
    m->nlexops = (uint32_t)(pi->lexops.size() / ZQX_LEXOP_SIZE);
    m->lexops = vecdup(pi->lexops);
    m->nbytesets = (uint32_t)(pi->bytesets.size() / ZQX_BYTESET_SIZE);
    m->bytesets = vecdup(pi->bytesets);
    m->nregexes = (uint32_t)(pi->regexes.size() / sizeof(zqx_bpreg));
    m->regexes = vecdup(pi->regexes);
    m->nstrms = (uint32_t)(pi->strms.size() / sizeof(zqx_hpstr));
    m->strms = vecdup(pi->strms);
    // Contexts are written only when the document added any beyond default entry 0.
    m->ncontexts = pi->contexts.size() > 1 ? (uint32_t)pi->contexts.size() : 0;
    m->contexts = m->ncontexts ? vecdup(pi->contexts) : nullptr;
    m->pset_a = (uint8_t *)memdup(pi->pset_a, ZQX_PSET_SIZE);
    m->pset_b = (uint8_t *)memdup(pi->pset_b, ZQX_PSET_SIZE);

    // 12. interface configurations, one per id
    std::vector<zqx_ifcfg> ifs((size_t)(pi->maxif < 0 ? 1 : pi->maxif + 1));
    zqx_ifcfg rec0;
    memset(&rec0, 0, sizeof rec0);
    auto it0 = pi->ifmap.find(0);
    if (it0 != pi->ifmap.end()) rec0 = pi->ifcfgs[it0->second];
    // A missing global config, or one whose first word is 0, becomes a default with first word 11,
    // and UDP stateful handling is then treated as off for the port 53 rules.
    if (rec0.w[0] == 0) {
        notef(pi, "no global interface config provided, using default");
        memset(&rec0, 0, sizeof rec0);
        rec0.w[0] = 11;
        pi->udpStatefulOff = true;
    }
    // Id 0, and every id without its own config, takes the global record.
    for (size_t id = 0; id < ifs.size(); id++) {
        auto it = pi->ifmap.find((uint32_t)id);
        ifs[id] = (id != 0 && it != pi->ifmap.end()) ? pi->ifcfgs[it->second] : rec0;
    }
    // 13.
    if (pi->securityPosture == 1 && ifs[0].w[1] == 0) {
        notef(pi, "overriding disabled global stateful configuration because of strict mode");
        ifs[0].w[1] = 1;
        ifs[0].w[2] = 1;
    }
    // 14.
    bool user_rules = !pi->pktrules.empty();
    override_system_settings();
    // 15.
    add_builtin_rules(pi, user_rules);
    // 16. list record
    l->a[ZQX_L_IFCFG].n = (uint32_t)ifs.size();
    l->a[ZQX_L_IFCFG].p = vecdup(ifs);
    l->a[ZQX_L_PKTRULES].n = (uint32_t)pi->pktrules.size();
    l->a[ZQX_L_PKTRULES].p = vecdup(pi->pktrules);
    l->a[ZQX_L_SCHED].n = (uint32_t)(pi->scheds.size() / ZQX_SCHED_SIZE);
    l->a[ZQX_L_SCHED].p = vecdup(pi->scheds);
    l->a[ZQX_L_PORTS].n = (uint32_t)pi->portranges.size();
    l->a[ZQX_L_PORTS].p = vecdup(pi->portranges);
    l->a[ZQX_L_MAC].n = (uint32_t)(pi->macs.size() / ZQX_MAC_SIZE);
    l->a[ZQX_L_MAC].p = vecdup(pi->macs);
    l->a[ZQX_L_USERS].n = (uint32_t)(pi->users.size() / ZQX_USER_SIZE);
    l->a[ZQX_L_USERS].p = vecdup(pi->users);
    l->a[ZQX_L_PROCS].n = (uint32_t)(pi->procs.size() / ZQX_PROC_SIZE);
    l->a[ZQX_L_PROCS].p = vecdup(pi->procs);
    l->a[ZQX_L_IPMASK].n = (uint32_t)(pi->ipmask.size() / ZQX_IPENT_SIZE);
    l->a[ZQX_L_IPMASK].p = vecdup(pi->ipmask);
    l->a[ZQX_L_IPRANGE].n = (uint32_t)(pi->iprange.size() / ZQX_IPENT_SIZE);
    l->a[ZQX_L_IPRANGE].p = vecdup(pi->iprange);
    l->a[ZQX_L_PKTPOOL].n = (uint32_t)pi->pktpool.size();
    l->a[ZQX_L_PKTPOOL].p = vecdup(pi->pktpool);

    // 17. instruction fix-up
    int32_t v = 0;
    for (uint32_t i = 0; i < m->ninsns; i++) {
        zqx_insn *in = &m->insns[i];
        // Virtual ports are mapped through dportmap; an unmapped one is noted and becomes 0.
        if (in->op == 0x58) {
            auto it = pi->dportmap.find((uint32_t)in->a);
            if (it == pi->dportmap.end()) {
                notef(pi, "could not map virtual port %d", in->a);
                in->a = 0;
            } else {
                in->a = (int32_t)it->second;
            }
            v = in->a;
        } else if (in->op == 0x62) {
            in->a = v;
        } else if (in->op == 0x42) {
            in->op = 0x40;
            auto it = pi->insnlabels.find(in->a);
            if (it == pi->insnlabels.end()) {
                errf(pi, "internal symbol fixup error");
                in->a = -1;
            } else {
                in->a = it->second;
            }
        }
        // Every opcode must be below ZQC_NOPS and listed in opinit_tab.
        if (in->op >= ZQC_NOPS || !opcheck[in->op]) errf(pi, "internal consistency error on opcode %d\n", in->op);
    }
    m->pool = vecdup(pi->pool);
    m->poollen = (uint32_t)pi->pool.size();

    // 18. flags
    m->flags &= (uint8_t)~3u;
    if (hdr->slots[44]) {
        m->flags |= (pi->blockflags & 0x20) ? 2 : 1;
        m->flags |= 4;
    }
    if (hdr->slots[62]) m->flags |= 4;

    // 19, 20.
    sort_packet_rules(pi);
    build_microtables(pi);
    free(l->a[ZQX_L_PKTRULES].p);  // the copy of step 16, replaced by the rules in their final order
    l->a[ZQX_L_PKTRULES].p = vecdup(pi->pktrules);
    finish_log_policies(pi);

    // 21.
    memset(opcheck, 0, sizeof opcheck);
    memset(opbar, 0, sizeof opbar);
    parsemap.clear();
    // Both counts are read before pinfo_free deletes the state.
    uint32_t late = pi->fatal_late, total = pi->errcount;
    pinfo_free();
    // A table whose code refers to unresolved targets must never reach the driver.
    if (late) {
        if (zqc_stdout) fprintf(stderr, "%d errors during parsing\n", (int)total);
        zqx_free_tables(hdr);
        exit(1);
    }
}

// Abandons a parse begun by zqx_parse_begin: clears the global tables, frees the state, then frees
// the header's tables; does nothing when no parse is open.
void zqx_parse_discard(void) {
    if (!pinfo) return;
    zqx_header *hdr = pinfo->hdr;
    memset(opcheck, 0, sizeof opcheck);
    memset(opbar, 0, sizeof opbar);
    parsemap.clear();
    pinfo_free();
    zqx_free_tables(hdr);
}

// Runs the three phases in order; every failure exits inside them, so 0 is the only value
// returned.
int parsefilters(const char *dir, BIO *chain, zqx_header *hdr) {
    zqx_parse_begin(dir, hdr);
    zqx_parse_read(chain);
    zqx_parse_finish();
    return 0;
}
