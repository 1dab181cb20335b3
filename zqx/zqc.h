// Internals of the filter rule compiler: the process-wide parse state and the helpers every element
// parser uses. The compiler is single-threaded and runs one compilation per process; tests call the parse
// driver in process on success paths (the finishing resets the globals).
#ifndef ZQC_H
#define ZQC_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include <expat.h>
#include <openssl/bio.h>

#include "zqx_table.h"

#define ZQC_MAXCOUNTERS 8191u
#define ZQC_MAXCTYPES 256u
#define ZQC_NOPS 251

// Process settings of the program.
extern int zqc_use_bio;
extern int zqc_is_guest;
extern FILE *zqc_statsfp;
extern uint8_t trlower[256];
extern uint8_t trupper[256];
void zqc_build_case_tables(void);

void qk_panic(void) __attribute__((noreturn));
void qk_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void QK_Fingerprint_Debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void produce_output(void *ctx, const void *data, size_t len, const int *enable);
BIO *zqc_crypto_setup(FILE *in);
void zqc_crypto_cleanup(BIO *chain);
int zqc_main(int argc, char **argv);

// Opcode table of the rule command language.
struct zqx_opinit {
    const char *name;
    int op;
};
extern const zqx_opinit opinit_tab[128];
extern uint32_t opcheck[ZQC_NOPS];
extern uint32_t opbar[123];
struct zqx_parsetab {
    const char *name;
    int op;
    int nargs;
    int kinds[3];
};
extern const zqx_parsetab parsetab[7];
extern std::map<std::string, int> parsemap;

// Pattern tag block: the tag's payload rule records and counters.
struct zqx_tagblk {
    uint32_t count;      // records; the open rule sits at index count until it is closed
    uint32_t cap;
    zqx_patrule *recs;
    uint32_t ninit;      // init rules
    uint32_t ncounters;  // counters, 1 .. 8191
    uint32_t nappend;    // rules that need an appended record
    uint32_t owner[8192];
};

// Error context printed by errf and notef.
struct zqx_erfu {
    char *filter;
    char *apptype;
    char *context;
    uint32_t rule;
};
extern zqx_erfu erfu;

struct zqx_pinfo {
    XML_Parser parser;
    zqx_header *hdr;
    zqx_main *main;
    zqx_list *list;

    uint32_t nfltdefs;
    uint8_t *fltdefs;

    zqx_tagblk tags[ZQX_NTAGS];

    uint32_t errcount;
    uint32_t fatal_late;  // errors of the finishing that must stop the write
    bool finishing;       // past the error check of the finishing
    bool portphase;       // built-in port rules: their errors do not stop the write
    uint32_t state;
    uint16_t subdepth;
    uint8_t blockflags;

    uint32_t extcount;    // extended patterns of the current filter
    int curtag;           // tag of the open payload rule, -1 none
    int maxtag;           // highest tag used by any rule
    uint32_t rulecount;

    uint8_t urioptions[ZQX_URIOPT_SIZE];
    uint32_t logbands[9];

    // connection types
    std::vector<zqx_ctport> ports;
    uint32_t curfirst;
    uint32_t nctypes;
    uint32_t ct_filters[ZQC_MAXCTYPES];
    uint32_t ct_vars[ZQC_MAXCTYPES];
    uint32_t ct_dport[ZQC_MAXCTYPES];
    uint8_t ct_flags[ZQC_MAXCTYPES];
    uint16_t ct_nports[ZQC_MAXCTYPES];
    std::vector<uint32_t> dports;
    std::map<uint32_t, uint32_t> dportmap;
    uint32_t nglobals;

    // instructions and payload type tables
    std::vector<zqx_insn> insns;
    std::vector<uint8_t> lexops;
    std::vector<uint8_t> bytesets;
    std::vector<uint8_t> regexes;
    std::vector<uint8_t> strms;
    std::vector<uint8_t> contexts;
    uint32_t ncontexts;
    std::map<int32_t, int32_t> insnlabels;

    // interfaces and packet rules
    std::vector<zqx_ifcfg> ifcfgs;
    std::map<uint32_t, uint32_t> ifmap;
    int32_t maxif;
    std::vector<zqx_pktrule> pktrules;
    std::vector<zqx_portrange> portranges;
    std::vector<uint8_t> macs, users, procs, ipmask, iprange, scheds;

    // pools
    std::vector<uint8_t> pool;
    std::vector<uint8_t> pktpool;

    // text accumulator
    char *text;
    size_t textlen;
    size_t textcap;

    // compiler settings
    std::string agentPort, managerPort;
    bool haveAgentPort, haveManagerPort;
    bool agentCovered, managerCovered;
    uint32_t securityPosture;
    uint32_t failureHandlingMode;
    uint32_t logRules;
    uint32_t ignoreStatus[3];
    uint32_t forceAllowDhcpDns;
    uint32_t forceAllowIcmpT3C4;
    bool udpStatefulOff;
    bool isAdvFWEnabled;

    uint8_t pset_a[ZQX_PSET_SIZE];
    uint8_t pset_b[ZQX_PSET_SIZE];
};
extern zqx_pinfo *pinfo;

// Diagnostics.
void errf(zqx_pinfo *pi, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void notef(zqx_pinfo *pi, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Attribute readers.
int boolattr(const char *s);
uint32_t intattr(const char *s);
uint32_t intattr_end(const char *s, const char **end);
int getFirstItemFromIdList(const char *s);

// Pools and arrays.
void *xrealloc(void *p, size_t n);
uint32_t addstrn(std::vector<uint8_t> &pool, const void *bytes, size_t n);
uint32_t addstr_nt(zqx_pinfo *pi, const char *s);
uint32_t addpktstrn(zqx_pinfo *pi, const void *bytes, size_t n);
int qk_bitarray_set_bit(uint32_t *arr, uint32_t b);

// Parse driver. parsefilters runs the three steps below and returns 0; a failed compilation ends the
// process with status 1.
int parsefilters(const char *dir, BIO *chain, zqx_header *hdr);
void zqx_parse_begin(const char *dir, zqx_header *hdr);
void zqx_parse_read(BIO *chain);
void zqx_parse_finish(void);
void preload(const char *dir);

// Element callbacks and the assembler entry (stubs until the element parsers exist).
void start(void *ud, const XML_Char *name, const XML_Char **atts);
void end(void *ud, const XML_Char *name);
void text(void *ud, const XML_Char *s, int len);
void processTextData(zqx_pinfo *pi);

// System settings: the rows of the settings held in table slots, by the kind of value each takes (the
// last row has a NULL name).
enum setting_kind { SK_NUM, SK_MSEC, SK_IP, SK_NUM64, SK_BOOL, SK_CHECK, SK_THROTTLE };
struct setting_row {
    int slot;
    const char *name;
    setting_kind kind;
};
extern const setting_row zqx_system_settings[];
void parse_system_setting(zqx_pinfo *pi, const char *name, const char **atts);
void override_system_settings(void);
void zqx_setting_defaults(zqx_header *hdr);

// Pattern syntax and automaton (per-tag build, finishing step 9).
int parsepat(zqx_pinfo *pi, const char *pat, int len, int runlen, int cont);
int hexpipe(const char *s, int len, uint8_t *out, int *inout);
int getclass(int c);
void zqx_build_tag_automata(zqx_pinfo *pi);
// Test entry standing in for the payload rule element until it exists: adds one rule to tag `tag`.
// flags: ZQC_RULE_INIT marks an init rule, ZQC_RULE_COUNTS a rule that starts a counter (the next rule
// then continues it), ZQC_RULE_CONT a counter continuation. Returns the parsepat result (or 0 without
// pattern).
#define ZQC_RULE_INIT 0x01
#define ZQC_RULE_CONT 0x02
#define ZQC_RULE_COUNTS 0x04
int zqx_add_rule(int tag, const char *pat, uint16_t filter, uint8_t ctype, uint8_t rflags, int how);
void zqx_begin_filter(void);

// Matchers.
void hp_prep(const uint8_t *pat, uint32_t m, zqx_hpstr *rec, int nocase);
int hp_scan(const zqx_hpstr *rec, const uint8_t *pat, const uint8_t *text, uint32_t len, uint32_t start);
int bpreg_compile(const char *pat, int len, zqx_bpreg *rec);
int bpreg_scan(const zqx_bpreg *rec, uint32_t *state, const uint8_t *s, int len);

#endif
