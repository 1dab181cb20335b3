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

// Open control-flow block: kind 37 if, 38 for/while, 40 limit, 42 try (44 after its catch), 46 token
// buffer. second is -1 until set. Jumps to a block's end go through a symbol key of its own, resolved by
// the label maps at the finishing (two blocks may start at one index).
struct zqx_blk {
    uint32_t kind;
    int32_t first;
    int32_t second;
    int32_t key;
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
    uint32_t ct_nports[ZQC_MAXCTYPES];  // 0-65535 counts 65,536: a 16-bit count would wrap to 0
    std::vector<uint32_t> dports;
    std::map<uint32_t, uint32_t> dportmap;
    uint32_t nglobals;
    std::map<uint32_t, uint32_t> ctmap;                     // manager's connection type -> internal
    std::vector<std::pair<uint32_t, uint32_t>> ctruns;      // port-record runs {first, count} of the types
    bool ct0_emptied;                                       // a record without ctype emptied the array
    uint32_t curctype;                                      // current connection type
    uint32_t fwdstart, bwdstart;                            // init code of the open fwd/bwd element
    uint32_t nextdport;                                     // next dynamic port id, from 65,537
    std::map<std::string, uint32_t> dpdefined, dpreferenced;
    std::map<std::pair<uint16_t, uint16_t>, std::string> fltmap;  // (ctype, filter number) -> filter name

    // filter being defined: its defaults for rules and its state
    uint32_t fcmask, fctest, fstate;
    bool pendingcounter;   // a startcount waits for its counter continuation
    bool counterflag;      // the open rule started a counter
    bool eventrule;        // the open rule is an event rule
    uint32_t lastcount;    // instruction count at the previous element end
    uint32_t codestart;    // first instruction of the open rule's code
    int64_t maxjump;       // largest jump target of the open code block
    int pragmatag;         // tag chosen by a tag pragma, -1 none

    // tables of the rule languages that the assembler reads
    std::map<std::string, uint32_t> subs;         // sub name -> first instruction
    std::map<std::string, uint32_t> lextypes;     // payload type name -> type number
    std::map<std::string, uint32_t> events;       // event name -> number (from 1)
    std::map<std::string, std::pair<uint32_t, uint32_t>> vars;  // variable -> {connection type, number}
    std::map<std::string, uint32_t> globalvars;   // global variable -> index
    std::vector<std::string> eventnames;          // by number - 1
    std::vector<zqx_patrule> evrules;             // event rules, the open one last
    std::map<int32_t, int32_t> lexlabels;         // lexer label map: symbol key -> operation index
    std::vector<zqx_blk> blocks;                  // open control-flow blocks of both languages
    int32_t nextkey;                              // next symbol key of a block
    uint32_t byteorder;                           // default byte order of the open type: 0, 1 le, 3 be
    int32_t loopstart;                            // open `loop` of the type, -1 none
    uint32_t execstart;                           // instruction count when the open exec began
    int lasttag;                                  // tag of the previous payload rule
    uint32_t pendingcnum;                         // counter number that waits for its continuation
    std::map<int32_t, uint32_t> ctxids;           // context id -> record index
    std::map<std::string, uint32_t> ctxnames;     // context name -> record index
    uint32_t curctx;                              // record of the open context, 0 none

    // packet engine: named lists, the open packet rule, logging policy and user list
    std::map<int32_t, zqx_iplistref> iplists;
    std::map<int32_t, zqx_listref> portlists, maclists, proclists, userlists;
    std::map<int32_t, uint32_t> schedids;
    int32_t curpkt;        // open packet rule, -1 none (or dropped)
    bool hackICMP;         // the open packet filter allows solicited ICMP replies
    std::vector<zqx_logpol> logpols;
    int32_t curlog;        // open logging policy, -1 none
    int32_t userlist_id;   // open user list, -1 none
    uint32_t userlist_first;

    // instructions and payload type tables
    std::vector<zqx_insn> insns;
    std::vector<uint8_t> lexops;
    std::vector<uint8_t> bytesets;
    std::vector<uint8_t> regexes;
    std::vector<uint8_t> strms;
    std::vector<zqx_context> contexts;  // record 0 reserved
    std::map<int32_t, int32_t> insnlabels;

    // interfaces and packet rules
    std::vector<zqx_ifcfg> ifcfgs;
    std::map<uint32_t, uint32_t> ifmap;
    int32_t maxif;        // -1 none; ids are at most 65535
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

// Frees the parse state and the records hung from the header without finishing (tests inspect the
// state of an unfinished compilation, then drop it).
void zqx_parse_discard(void);

// Element callbacks.
void start(void *ud, const XML_Char *name, const XML_Char **atts);
void end(void *ud, const XML_Char *name);
void text(void *ud, const XML_Char *s, int len);
void text_free(zqx_pinfo *pi);
// Element parsers of the sections, by parser state.
void parseTypedef(zqx_pinfo *pi, const char *name, const char **atts);
void parsePayloadFilter(zqx_pinfo *pi, const char *name, const char **atts);
void parseConType(zqx_pinfo *pi, const char *name, const char **atts);
void parsePacketFilter(zqx_pinfo *pi, const char *name, const char **atts);
void parsePacketRule(zqx_pinfo *pi, const char *name, const char **atts);
void parseLoggingPolicy(zqx_pinfo *pi, const char *name, const char **atts);
void parseUserList(zqx_pinfo *pi, const char *name, const char **atts);
// Attribute value by exact or any-case name (null when absent).
const char *attr_exact(const char **atts, const char *name);
const char *attr_any(const char **atts, const char *name);
// Filter definition being built (at the definition count).
zqx_fltdef *cur_fltdef(zqx_pinfo *pi);

// Addresses and schedules. parseIpv4: four "."-separated fields, a field may be "*" (mask byte 0); the
// address is a number whose most significant byte is the first field. Returns the characters read, or
// -1 (an error was reported, or the text ended before the fourth field).
int parseIpv4(zqx_pinfo *pi, const char *s, uint32_t *addr, uint32_t *mask);
// 168 characters "0"/"1" into a 21-byte hour-of-week bitmap; 0, or -1 after an error.
int schedattr(zqx_pinfo *pi, const char *s, uint8_t *bits);

// Payload rules, connection types and payload types.
uint32_t lexop(zqx_pinfo *pi, uint32_t kind, uint32_t arg);  // appends, returns its index
uint32_t *lexop_at(zqx_pinfo *pi, uint32_t i);
uint32_t nlexops(const zqx_pinfo *pi);
void close_payload_rule(zqx_pinfo *pi);
bool end_rule_block(zqx_pinfo *pi, const char *name);  // if/for of the rule language; false: stop
bool end_type_block(zqx_pinfo *pi, const char *name);  // statements of the payload type language
void end_init_code(zqx_pinfo *pi, bool fwd);
void analyze_contypes(void);
void zqx_finish_events(zqx_pinfo *pi);
const char *zqx_filter_name(const zqx_pinfo *pi, uint32_t ctype, uint32_t num);

// Packet engine: lists, packet rules, logging policies and the packet rule finishing.
int parseIpv6(zqx_pinfo *pi, const char *s, uint8_t *addr, uint8_t *mask);
void parseIpv4List(zqx_pinfo *pi, const char *text, zqx_iplistref *ref);
void parsePortList(zqx_pinfo *pi, const char *text, zqx_listref *ref);
void parseMacList(zqx_pinfo *pi, const char *text, zqx_listref *ref);
void end_packet_filter(zqx_pinfo *pi);
void end_logging_policy(zqx_pinfo *pi);
void end_user_list(zqx_pinfo *pi);
void preset_log_policies(zqx_pinfo *pi);
void buildSimpleLoggingPolicy(zqx_pinfo *pi, int id, int prio, int proto, int dir, uint32_t lo, uint32_t hi,
                              uint32_t flags);
void add_antiAgentOffLine_DHCPClient(zqx_pinfo *pi, uint16_t ethertype, uint32_t sport, uint32_t dport);
int ruleFilters3bPortList(zqx_pinfo *pi, const zqx_pktrule *r, const zqx_endpoint *ep, const char *list);
void sort_packet_rules(zqx_pinfo *pi);
void build_microtables(zqx_pinfo *pi);
void finish_log_policies(zqx_pinfo *pi);

// Rule command language: the assembler, its helpers and the tag names.
void processTextData(zqx_pinfo *pi);
int isreg(const char *s, int *reg);
int get_tag(const char *s);
int32_t addprocstr(zqx_pinfo *pi, const char *s);
zqx_insn *growops(zqx_pinfo *pi);  // appends a zeroed instruction and returns it
void zqx_tag_names_reset(void);
extern char tag_names[ZQX_NTAGS][33];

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
void grow_tag(zqx_tagblk *t);  // room for the record at index count and the next
int parsepat(zqx_pinfo *pi, const char *pat, int len, int runlen, int cont);
int hexpipe(const char *s, int len, uint8_t *out, int *inout);
int getclass(int c);
void zqx_build_tag_automata(zqx_pinfo *pi);

// Matchers.
void hp_prep(const uint8_t *pat, uint32_t m, zqx_hpstr *rec, int nocase);
int hp_scan(const zqx_hpstr *rec, const uint8_t *pat, const uint8_t *text, uint32_t len, uint32_t start);
int bpreg_compile(const char *pat, int len, zqx_bpreg *rec);
int bpreg_scan(const zqx_bpreg *rec, uint32_t *state, const uint8_t *s, int len);

#endif
