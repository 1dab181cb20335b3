// Records of the compiled filter table (".qkf"). Every record is little-endian and written verbatim, so
// each layout is pinned below; pointer fields are 64-bit and carry no meaning in the file.
#ifndef ZQX_TABLE_H
#define ZQX_TABLE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static_assert(sizeof(void *) == 8, "the table layout has 64-bit pointer fields");

#define ZQX_MAGIC 0xacfeedacu
#define ZQX_REVISION 5064u
#define ZQX_VER1 12u
#define ZQX_VER2 6u
#define ZQX_VER3 0u
#define ZQX_VER4 6431u
#define ZQX_VERSION_TEXT "12.6.0.6431"
#define ZQX_NSLOTS 1024u
#define ZQX_HEADER_SIZE 4344u
#define ZQX_MICRO_ROW 16416u
#define ZQX_MICRO_ROWS_ALLOC 32u
#define ZQX_NTAGS 16
#define ZQX_PSET_SIZE 8192u

// Automaton descriptor of one pattern tag.
struct zqx_acdesc {
    uint32_t *dense;     // D rows of 256 codes
    uint32_t *sidx;      // S entries
    uint32_t *strans;    // sparse transition list
    uint32_t nstrans;
    uint32_t r28;
    uint32_t *fail;      // S entries
    uint32_t nstates;    // S (0 = no automaton)
    uint32_t r44;
    uint32_t *firstrule; // S entries
    uint8_t *rules;      // (R + A + 1) x 44
    uint8_t *extras;     // (R + A + 1) x 16
    uint32_t *cmap;      // K + 1 entries
    uint32_t nk;         // K
    uint32_t nr;         // R
    uint32_t na;         // A
    uint32_t ncounters;
    uint32_t nstates2;
    uint32_t firstoneway;
    uint32_t firstmatching;
    uint32_t ndense;     // D
};
static_assert(sizeof(zqx_acdesc) == 112, "descriptor");
static_assert(offsetof(zqx_acdesc, nstates) == 40 && offsetof(zqx_acdesc, firstrule) == 48 &&
              offsetof(zqx_acdesc, cmap) == 72 && offsetof(zqx_acdesc, nk) == 80 &&
              offsetof(zqx_acdesc, ndense) == 108, "descriptor fields");

// Instruction of the rule command language.
struct zqx_insn {
    uint16_t op;
    uint8_t flags;
    uint8_t r3;
    int32_t a;
    int32_t b;
};
static_assert(sizeof(zqx_insn) == 12 && offsetof(zqx_insn, a) == 4, "instruction");

// Connection-type port record.
struct zqx_ctport {
    uint32_t first;
    uint32_t last;
    uint32_t ifmask;
    uint32_t ip;
    uint8_t flags;
    uint8_t flags2;
    uint16_t icmptype;
    uint32_t sslid;
    uint16_t ctype;
    uint16_t r26;
    uint32_t fwdinit;
    uint32_t bwdinit;
};
static_assert(sizeof(zqx_ctport) == 36 && offsetof(zqx_ctport, sslid) == 20 &&
              offsetof(zqx_ctport, ctype) == 24 && offsetof(zqx_ctport, bwdinit) == 32, "port record");

// Payload rule record (pattern and event rules).
struct zqx_patrule {
    uint16_t filter;     // 0
    uint8_t ctype;       // 2
    uint8_t len;         // 3  pattern length
    uint32_t pool;       // 4  pool offset / event number
    uint32_t r8;         // 8
    uint16_t distmin;    // 12
    uint16_t distmax;    // 14
    uint8_t lead;        // 16 leading class positions
    uint8_t trail;       // 17 trailing class positions
    uint8_t gap;         // 18
    uint8_t extnum;      // 19 extended pattern number
    uint8_t runlen;      // 20
    uint8_t r21[3];
    uint32_t segmask;    // 24
    uint32_t classmask;  // 28
    uint8_t state;       // 32
    uint8_t r33;
    uint16_t counter;    // 34
    uint8_t cmask;       // 36
    uint8_t flags;       // 37
    uint8_t cont;        // 38 bit 0: has a continuation
    uint8_t r39[5];
};
static_assert(sizeof(zqx_patrule) == 44 && offsetof(zqx_patrule, segmask) == 24 &&
              offsetof(zqx_patrule, counter) == 34 && offsetof(zqx_patrule, flags) == 37 &&
              offsetof(zqx_patrule, cont) == 38, "payload rule");

// Packet filter records.
struct zqx_listref {
    int32_t first;
    int32_t count;
};
struct zqx_iplistref {
    int32_t mfirst, mcount, rfirst, rcount;
};
struct zqx_endpoint {
    zqx_iplistref ip;
    zqx_listref ports;
    zqx_listref macs;
    uint8_t flags;
    uint8_t r33[3];
};
static_assert(sizeof(zqx_listref) == 8 && sizeof(zqx_iplistref) == 16, "list references");
static_assert(sizeof(zqx_endpoint) == 36 && offsetof(zqx_endpoint, ports) == 16 &&
              offsetof(zqx_endpoint, macs) == 24 && offsetof(zqx_endpoint, flags) == 32, "endpoint");

struct zqx_portrange {
    uint16_t low, high;
};
static_assert(sizeof(zqx_portrange) == 4, "port range");

struct zqx_pktrule {
    int32_t type;
    uint32_t id;
    uint16_t proto;
    uint16_t proto2;
    uint32_t ifaces;
    uint16_t frametype;
    uint16_t r18;
    uint32_t sched;
    uint32_t r24;
    uint32_t context;
    uint32_t action;
    uint16_t prio;
    uint16_t r38;
    zqx_endpoint src;
    zqx_endpoint dst;
    zqx_listref luser;
    zqx_listref ruser;
    zqx_listref procs;
    uint16_t icmptype;
    uint16_t icmpcode;
    uint16_t tcpflags;
    uint8_t flags;
    uint8_t flags2;
    uint32_t lfp_interval;
    uint32_t r148;
};
static_assert(sizeof(zqx_pktrule) == 152 && offsetof(zqx_pktrule, frametype) == 16 &&
              offsetof(zqx_pktrule, action) == 32 && offsetof(zqx_pktrule, prio) == 36 &&
              offsetof(zqx_pktrule, src) == 40 && offsetof(zqx_pktrule, dst) == 76 &&
              offsetof(zqx_pktrule, luser) == 112 && offsetof(zqx_pktrule, procs) == 128 &&
              offsetof(zqx_pktrule, icmptype) == 136 && offsetof(zqx_pktrule, tcpflags) == 140 &&
              offsetof(zqx_pktrule, flags) == 142 && offsetof(zqx_pktrule, flags2) == 143 &&
              offsetof(zqx_pktrule, lfp_interval) == 144, "packet rule");

#define PKT_F_NOT 0x01
#define PKT_F_ANYFLAGS 0x02
#define PKT_F_TCPFLAGS 0x04
#define PKT_F_PROTONOT 0x08
#define PKT_F_FRAMENOT 0x10
#define PKT_F_DIR 0x20
#define PKT_F_LOG 0x40
#define PKT_F_TYPE1 0x80
#define PKT_F2_BUILTIN 0x10

// Filter definition of a payload filter; definition 0 is all zero.
struct zqx_fltdef {
    uint16_t ctype;
    uint16_t num;        // filter number within its connection type
    uint16_t init;       // initial state
    uint16_t r6;
    int32_t id;
    uint32_t context;
    uint32_t ifmask;
    uint16_t pg;         // pattern-group counter
    uint16_t r22;
    uint8_t flags;       // 0x01 packet_reset .. 0x80 schedule
    uint8_t flags2;      // 0x01 log_first_pdu, 0x02 debug, 0x04 inbound, 0x08 scanner bypass
    uint8_t sched[21];
    uint8_t r47[3];
    uint16_t hour0, min0, yr0, mday0, mon0, day0;
    uint8_t neg;
    uint8_t r63;
    uint16_t hour1, min1, yr1, mday1, mon1, day1;
    uint32_t r76;
    uint32_t lfp_interval;
    uint32_t r84;
    uint32_t poolstart;  // rule string pool length when the filter started
    uint8_t r92[12];
};
static_assert(sizeof(zqx_fltdef) == 104 && offsetof(zqx_fltdef, id) == 8 && offsetof(zqx_fltdef, pg) == 20 &&
              offsetof(zqx_fltdef, flags) == 24 && offsetof(zqx_fltdef, sched) == 26 &&
              offsetof(zqx_fltdef, hour0) == 50 && offsetof(zqx_fltdef, yr0) == 54 &&
              offsetof(zqx_fltdef, mday0) == 56 && offsetof(zqx_fltdef, mon0) == 58 &&
              offsetof(zqx_fltdef, day0) == 60 && offsetof(zqx_fltdef, neg) == 62 &&
              offsetof(zqx_fltdef, hour1) == 64 && offsetof(zqx_fltdef, mday1) == 70 &&
              offsetof(zqx_fltdef, mon1) == 72 && offsetof(zqx_fltdef, day1) == 74 &&
              offsetof(zqx_fltdef, lfp_interval) == 80 && offsetof(zqx_fltdef, poolstart) == 88,
              "filter definition");

// Context record; record 0 is reserved and zero.
struct zqx_context {
    int32_t id;
    uint32_t cache;
    uint8_t r8[12];
    uint32_t subtree;    // pool offset of on_subtree, or of byvar's table part
    uint32_t code;       // first instruction of its code, 0 none
    uint32_t depends;    // on_context
    uint32_t var;        // pool offset of byvar's variable part
    uint8_t flags;       // 0x02 on_update, 0x04 on_subtree, 0x08 on_locked
    uint8_t r37[3];
};
static_assert(sizeof(zqx_context) == 40 && offsetof(zqx_context, subtree) == 20 &&
              offsetof(zqx_context, code) == 24 && offsetof(zqx_context, depends) == 28 &&
              offsetof(zqx_context, var) == 32 && offsetof(zqx_context, flags) == 36,
              "context record");

// Address list entry of either kind: address and mask (or last address); IPv4 as one host-order word.
struct zqx_ipent {
    uint8_t addr[16];
    uint8_t mask[16];
    uint8_t flags;  // bit 0: IPv6
    uint8_t r33[3];
};
static_assert(sizeof(zqx_ipent) == 36 && offsetof(zqx_ipent, flags) == 32, "address list entry");

struct zqx_macent {
    uint16_t n;
    uint8_t b[8];
};
static_assert(sizeof(zqx_macent) == 10, "MAC entry");

struct zqx_userent {
    uint32_t name, namelen, sid, sidlen;
};
static_assert(sizeof(zqx_userent) == 16, "user entry");

struct zqx_procent {
    uint32_t off, len;
};
static_assert(sizeof(zqx_procent) == 8, "process entry");

// Logging policy: 21 field entries; entry 0 (code 1) carries the packet kind.
struct zqx_logfield {
    uint8_t r0[3];
    uint8_t code;
    uint32_t r4;
    uint8_t v[16];
};
struct zqx_logpol {
    uint16_t id;
    uint16_t prio;
    int32_t memory;  // units of 48 bytes, -1 not set
    uint32_t pdu;
    uint8_t r12[8];
    uint8_t flags;   // 0x01 pdu, 0x02 syslog, 0x04 ignore, 0x08 bypass
    uint8_t r21[3];
    zqx_logfield f[21];
    uint32_t count;
    uint32_t r532;
};
static_assert(sizeof(zqx_logfield) == 24 && sizeof(zqx_logpol) == 536 && offsetof(zqx_logpol, f) == 24 &&
              offsetof(zqx_logpol, count) == 528,
              "logging policy");

// Interface configuration: 14 words, word 0 is always 11.
struct zqx_ifcfg {
    uint32_t w[14];
};
static_assert(sizeof(zqx_ifcfg) == 56, "interface configuration");

// Horspool string matcher.
struct zqx_hpstr {
    uint32_t shift[256];
    uint32_t m;
    uint32_t pool;
    uint32_t nocase;
};
static_assert(sizeof(zqx_hpstr) == 1036 && offsetof(zqx_hpstr, m) == 1024, "string matcher");

// Bit-parallel regular expression matcher: 263 words, anchored flag in byte 1,048.
struct zqx_bpreg {
    uint32_t o, e, f;
    uint32_t b[256];
    uint32_t repeat;
    uint32_t initial;
    uint32_t accept;
    uint8_t anchored;
    uint8_t r1049[3];
};
static_assert(sizeof(zqx_bpreg) == 1052 && sizeof(zqx_bpreg) == 263 * 4 && offsetof(zqx_bpreg, anchored) == 1048,
              "regex matcher");

// Main record.
struct zqx_main {
    uint32_t magic;
    uint32_t ntags;
    zqx_acdesc ac[ZQX_NTAGS];
    uint32_t nctypes;
    uint32_t r1804;
    uint32_t *ct_first;
    uint32_t *ct_count;
    uint32_t *ct_vars;
    uint32_t nglobals;
    uint32_t r1836;
    uint32_t *globals;
    uint32_t nports;
    uint32_t r1852;
    zqx_ctport *ports;
    uint32_t first_port[256];
    uint64_t r2888;
    uint32_t ndports;
    uint32_t r2900;
    uint32_t *dports;
    uint32_t nfltdefs;
    uint32_t r2916;
    uint8_t *fltdefs;
    uint8_t *pool;
    uint32_t poollen;
    uint32_t logbands[9];
    int16_t nopts;
    uint8_t r2978[6];
    uint32_t *opts;
    uint32_t urilen;
    uint32_t r2996;
    uint8_t *uri;
    uint32_t *ev_first;
    uint32_t nevents;
    uint32_t r3020;
    uint8_t *evrules;
    uint32_t nevrules;
    uint32_t r3036;
    uint8_t *lexops;
    uint32_t nlexops;
    uint32_t r3052;
    zqx_insn *insns;
    uint32_t ninsns;
    uint32_t r3068;
    uint8_t *bytesets;
    uint32_t nbytesets;
    uint32_t r3084;
    uint8_t *regexes;
    uint32_t nregexes;
    uint32_t r3100;
    uint8_t *strms;
    uint32_t nstrms;
    uint32_t ncontexts;
    uint8_t *contexts;
    uint8_t *pset_a;
    uint8_t *pset_b;
    uint8_t flags;
    uint8_t r3145[7];
};
static_assert(sizeof(zqx_main) == 3152, "main record");
static_assert(offsetof(zqx_main, ac) == 8 && offsetof(zqx_main, nctypes) == 1800 &&
              offsetof(zqx_main, ct_first) == 1808 && offsetof(zqx_main, nglobals) == 1832 &&
              offsetof(zqx_main, globals) == 1840 && offsetof(zqx_main, nports) == 1848 &&
              offsetof(zqx_main, ports) == 1856 && offsetof(zqx_main, first_port) == 1864 &&
              offsetof(zqx_main, r2888) == 2888 && offsetof(zqx_main, ndports) == 2896 &&
              offsetof(zqx_main, dports) == 2904 && offsetof(zqx_main, nfltdefs) == 2912 &&
              offsetof(zqx_main, fltdefs) == 2920 && offsetof(zqx_main, pool) == 2928 &&
              offsetof(zqx_main, poollen) == 2936 && offsetof(zqx_main, logbands) == 2940 &&
              offsetof(zqx_main, nopts) == 2976 && offsetof(zqx_main, opts) == 2984 &&
              offsetof(zqx_main, urilen) == 2992 && offsetof(zqx_main, uri) == 3000 &&
              offsetof(zqx_main, ev_first) == 3008 && offsetof(zqx_main, nevents) == 3016 &&
              offsetof(zqx_main, evrules) == 3024 && offsetof(zqx_main, nevrules) == 3032 &&
              offsetof(zqx_main, lexops) == 3040 && offsetof(zqx_main, nlexops) == 3048 &&
              offsetof(zqx_main, insns) == 3056 && offsetof(zqx_main, ninsns) == 3064 &&
              offsetof(zqx_main, bytesets) == 3072 && offsetof(zqx_main, nbytesets) == 3080 &&
              offsetof(zqx_main, regexes) == 3088 && offsetof(zqx_main, nregexes) == 3096 &&
              offsetof(zqx_main, strms) == 3104 && offsetof(zqx_main, nstrms) == 3112 &&
              offsetof(zqx_main, ncontexts) == 3116 && offsetof(zqx_main, contexts) == 3120 &&
              offsetof(zqx_main, pset_a) == 3128 && offsetof(zqx_main, pset_b) == 3136 &&
              offsetof(zqx_main, flags) == 3144,
              "main record fields");

// List record: ten arrays, each a pointer, a count and four reserved bytes.
struct zqx_listarr {
    uint8_t *p;
    uint32_t n;
    uint32_t r;
};
enum {
    ZQX_L_IFCFG = 0,
    ZQX_L_PKTRULES,
    ZQX_L_SCHED,
    ZQX_L_MAC,
    ZQX_L_PKTPOOL,
    ZQX_L_USERS,
    ZQX_L_PROCS,
    ZQX_L_PORTS,
    ZQX_L_IPMASK,
    ZQX_L_IPRANGE,
    ZQX_L_COUNT
};
struct zqx_list {
    zqx_listarr a[ZQX_L_COUNT];
};
static_assert(sizeof(zqx_listarr) == 16 && sizeof(zqx_list) == 160, "list record");

// Table header.
struct zqx_header {
    uint32_t revision;
    uint32_t r4;
    uint32_t ver[4];
    uint32_t r24;
    uint8_t digest[20];
    uint32_t minilen;
    uint32_t nslots;
    uint32_t slots[ZQX_NSLOTS];
    uint32_t micro_rows;
    uint32_t micro_ifrow[32];
    uint32_t r4284;
    uint8_t *micro_a;
    uint8_t *micro_b;
    uint8_t *logpol;
    uint32_t nlogpol;
    uint32_t r4316;
    zqx_list *list;
    zqx_main *main;
    uint64_t r4336;
};
static_assert(sizeof(zqx_header) == ZQX_HEADER_SIZE, "header");
static_assert(offsetof(zqx_header, digest) == 28 && offsetof(zqx_header, minilen) == 48 &&
              offsetof(zqx_header, nslots) == 52 && offsetof(zqx_header, slots) == 56 &&
              offsetof(zqx_header, micro_rows) == 4152 && offsetof(zqx_header, micro_ifrow) == 4156 &&
              offsetof(zqx_header, micro_a) == 4288 && offsetof(zqx_header, micro_b) == 4296 &&
              offsetof(zqx_header, logpol) == 4304 && offsetof(zqx_header, nlogpol) == 4312 &&
              offsetof(zqx_header, list) == 4320 && offsetof(zqx_header, main) == 4328,
              "header fields");

// Whether the first 24 bytes of a table (at least that many) carry this build's revision and version.
inline bool zqx_same_version(const uint8_t *table) {
    uint32_t w[6];
    memcpy(w, table, sizeof w);
    return w[0] == ZQX_REVISION && w[2] == ZQX_VER1 && w[3] == ZQX_VER2 && w[4] == ZQX_VER3 && w[5] == ZQX_VER4;
}

// Element sizes of the arrays the table carries.
#define ZQX_FLTDEF_SIZE 104u
#define ZQX_CONTEXT_SIZE 40u
#define ZQX_LOGPOL_SIZE 536u
#define ZQX_LEXOP_SIZE 8u
#define ZQX_BYTESET_SIZE 256u
#define ZQX_SCHED_SIZE 24u
#define ZQX_MAC_SIZE 10u
#define ZQX_USER_SIZE 16u
#define ZQX_PROC_SIZE 8u
#define ZQX_IPENT_SIZE 36u
#define ZQX_URIOPT_SIZE 122u
#define ZQX_RULEEXTRA_SIZE 16u

// Trace switch of the reader: trace lines on standard output while non-zero.
extern int zqx_debug;
// Diagnostics switch shared by the compiler's Parts (notes, errors, write reports).
extern int zqc_stdout;

// Writes the table hung from hdr to out and frees its records. 0 or -1 (a short write).
int zqx_write_filters(zqx_header *hdr, FILE *out);
// Frees the records hung from hdr without writing them.
void zqx_free_tables(zqx_header *hdr);

// Reads a table image in place (8-aligned, writable). 0, -1 or -28.
int zqx_read_filters_gen(size_t size, uint8_t *image, int mini);
int zqx_read_filters(size_t size, uint8_t *image);
int zqx_read_filters_mini(size_t size, uint8_t *image);

// Scrambler over a byte run, as the writer applies it from the first byte after the header's mark.
struct zqx_scrambler {
    uint32_t k;
    uint32_t i;
};
void zqx_scramble_reset(zqx_scrambler *s);
uint8_t zqx_scramble_byte(zqx_scrambler *s, uint8_t plain);
uint8_t zqx_unscramble_byte(zqx_scrambler *s, uint8_t stored);

// Size of the automaton blob of one descriptor (0 when it has no states).
uint64_t zqx_acblob_size(const zqx_acdesc *d);

// Frees the arrays a descriptor holds; the descriptor itself stays where it is, its pointers dangling.
void zqx_acdesc_free_arrays(zqx_acdesc *d);

#endif
