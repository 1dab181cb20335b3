// System settings: SystemSetting elements into the 32-bit slots of the table header, the special names
// that steer the compiler, and the adjustments made once the whole rule set is known.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "zqc.h"

// The table rows end at the entry with a null name; parse_system_setting walks rows until it
// reaches that entry, so the terminator must stay last.
const setting_row zqx_system_settings[] = {
#include "syssettings_table.inc"
    {0, nullptr, SK_NUM}};

namespace {

// Pairs of slot index and starting value that zqx_setting_defaults writes into the header before
// any setting is parsed.
struct slot_default {
    int slot;
    uint32_t value;
};
const slot_default defaults[] = {
#include "syssettings_defaults.inc"
};

// Base 0 makes strtoull accept decimal, 0x-prefixed hex and 0-prefixed octal; text it cannot read
// gives 0, and no error is reported.
uint64_t num64(const char *s) { return strtoull(s, nullptr, 0); }

// Reads through the global pinfo rather than the pi the parsers receive, so every parser writes
// into pinfo's header.
uint32_t *slots(void) { return pinfo->hdr->slots; }

// Keeps only the low 32 bits, so "0x100000001" stores 1.
void parse_syssetting_num(zqx_pinfo *, int slot, const char *v) { slots()[slot] = (uint32_t)num64(v); }

void parse_syssetting_ip(zqx_pinfo *pi, int slot, const char *v) {
    struct in_addr a;
    if (inet_pton(AF_INET, v, &a) != 1) {
        errf(pi, "invalid ip address %s", v);
        return;
    }
    memcpy(&slots()[slot], &a.s_addr, 4);
}

// Uses two consecutive slots with the low word first: "0x100000002" puts 2 in slot and 1 in slot +
// 1, so the row's slot + 1 must be free.
void parse_syssetting_num64(zqx_pinfo *, int slot, const char *v) {
    uint64_t x = num64(v);
    slots()[slot] = (uint32_t)x;
    slots()[slot + 1] = (uint32_t)(x >> 32);
}

void parse_syssetting_bool(zqx_pinfo *pi, int slot, const char *v) {
    if (!strcasecmp(v, "true")) {
        slots()[slot] = 1;
    } else if (!strcasecmp(v, "false")) {
        slots()[slot] = 0;
    } else {
        errf(pi, "invalid syntax for bool true/false setting");
        slots()[slot] = 0;
    }
}

// "false" stores 0 and "true" stores 3. A number from 0 to 3 is stored as it is, -1 leaves the
// slot unchanged, and any other number is reported without writing. Text that strtol cannot read
// parses as 0.
void parse_syssetting_check(zqx_pinfo *pi, int slot, const char *v) {
    if (!strcasecmp(v, "false")) {
        slots()[slot] = 0;
        return;
    }
    if (!strcasecmp(v, "true")) {
        slots()[slot] = 3;
        return;
    }
    long x = strtol(v, nullptr, 0);
    if (x == -1) return;
    if (x >= 0 && x <= 3) {
        slots()[slot] = (uint32_t)x;
        return;
    }
    errf(pi, "invalid check setting value");
}

// A value below 10 is reported but still stored. The 64-bit product keeps x * 8 from overflowing.
// For example, 1000 gives first = 800 and slot + 1 = 1000, and quantum = (1000 - 800) / 20 = 10.
void parse_syssetting_throttle(zqx_pinfo *pi, int slot, const char *v) {
    int32_t x = (int32_t)(uint32_t)num64(v);
    if (x < 10) errf(pi, "invalid throttle setting");
    int32_t first = (int32_t)(((int64_t)x * 8) / 10);
    slots()[slot] = (uint32_t)first;
    slots()[slot + 1] = (uint32_t)x;
    int32_t quantum = (int32_t)(((int64_t)x - first) / 20);
    // Slot 38 only ever grows, so it keeps the largest quantum over all throttle settings.
    if (quantum > (int32_t)slots()[38]) slots()[38] = (uint32_t)quantum;
}

}  // namespace

void zqx_setting_defaults(zqx_header *hdr) {
    hdr->nslots = ZQX_NSLOTS;
    // Overwrites each listed slot, so this must run before parsing or it would replace parsed
    // values.
    for (const auto &d : defaults) hdr->slots[d.slot] = d.value;
}

void parse_system_setting(zqx_pinfo *pi, const char *elname, const char **atts) {
    (void)elname;
    const char *name = nullptr, *value = nullptr;
    // atts is a null-terminated list of name/value pairs; if a name repeats, the later value wins.
    for (int i = 0; atts[i]; i += 2) {
        if (!strcasecmp(atts[i], "name"))
            name = atts[i + 1];
        else if (!strcasecmp(atts[i], "value"))
            value = atts[i + 1];
        else
            notef(pi, "unrecognised attribute");
    }
    if (!name || !value) {
        errf(pi, "invalid system setting");
        return;
    }
    // Sets the flag and still goes on to the table lookup below.
    if (!strcasecmp(name, "advFwEnabled")) pi->isAdvFWEnabled = !strcasecmp(value, "true");
    // The first matching row wins and the function returns after it, so the special names below
    // are handled only when the table has no row for them.
    for (const setting_row *r = zqx_system_settings; r->name; r++) {
        if (strcasecmp(r->name, name)) continue;
        switch (r->kind) {
        // Millisecond settings are stored unconverted, the same as plain numbers.
        case SK_NUM:
        case SK_MSEC:
            parse_syssetting_num(pi, r->slot, value);
            break;
        case SK_IP:
            parse_syssetting_ip(pi, r->slot, value);
            break;
        case SK_NUM64:
            parse_syssetting_num64(pi, r->slot, value);
            break;
        case SK_BOOL:
            parse_syssetting_bool(pi, r->slot, value);
            break;
        case SK_CHECK:
            parse_syssetting_check(pi, r->slot, value);
            break;
        case SK_THROTTLE:
            parse_syssetting_throttle(pi, r->slot, value);
            break;
        }
        return;
    }
    uint32_t *s = pi->hdr->slots;
    // Computed for every special name, including the ports, which keep the value string instead.
    uint32_t n = (uint32_t)num64(value);
    if (!strcasecmp(name, "managerPort")) {
        pi->managerPort = value;
        pi->haveManagerPort = true;
    } else if (!strcasecmp(name, "agentPort")) {
        pi->agentPort = value;
        pi->haveAgentPort = true;
    } else if (!strcasecmp(name, "securityPosture")) {
        pi->securityPosture = n;
        // Postures 1, 2, 100 and 101 rewrite fixed groups of slots; any other value is only
        // recorded.
        if (n == 1) {
            for (int k : {70, 71, 97, 101, 107, 108, 109}) s[k] = 3;
            s[113] = 0;
        } else if (n == 2) {
            for (int k : {71, 101, 107, 108}) s[k] = 0;
            s[113] = 1;
        } else if (n == 100 || n == 101) {
            // 100 writes 2 and 101 writes 0 into slot 71, slots 97 to 106 and slot 114.
            uint32_t val = n == 100 ? 2 : 0;
            s[71] = val;
            for (int k = 97; k <= 106; k++) s[k] = val;
            s[114] = val;
        }
    } else if (!strcasecmp(name, "failureHandlingMode")) {
        pi->failureHandlingMode = n;
        // Mode 4 leaves slots 110 to 112 alone, and mode 2 sets all three to 2;
        // override_system_settings may still force them to 3 afterwards.
        if (n != 4) s[110] = s[111] = s[112] = n;
    } else if (!strcasecmp(name, "logRules")) {
        pi->logRules = n;
    } else if (!strcasecmp(name, "ignoreStatus0")) {
        pi->ignoreStatus[0] = n;
    } else if (!strcasecmp(name, "ignoreStatus1")) {
        pi->ignoreStatus[1] = n;
    } else if (!strcasecmp(name, "ignoreStatus2")) {
        pi->ignoreStatus[2] = n;
    } else if (!strcasecmp(name, "pduStatefulPeriod")) {
        // Divided by 1000 with truncation: "30000" stores 30, and anything under 1000 stores 0.
        s[49] = n / 1000;
    } else if (!strcasecmp(name, "forceAllowDhcpDns")) {
        pi->forceAllowDhcpDns = n;
    } else if (!strcasecmp(name, "forceAllowIcmpT3C4")) {
        pi->forceAllowIcmpT3C4 = n;
    } else {
        notef(pi, "unrecognised system setting %s=%s", name, value);
    }
}

void override_system_settings(void) {
    zqx_pinfo *pi = pinfo;
    uint32_t *s = pi->hdr->slots;
    // With no packet rules, slot 90 is cleared and slots 20, 76, 77 and 85 to 88 are zeroed,
    // whatever the settings wrote.
    if (!pi->pktrules.empty()) {
        s[90] = 1;
    } else {
        s[90] = 0;
        for (int k : {20, 85, 86, 87, 88, 76, 77}) s[k] = 0;
    }
    s[91] = pi->ports.empty() ? 0 : 1;
    // Unless both slots 116 and 117 have their two low bits set, slots 110 to 112 are forced to 3.
    // For example, 3 and 7 keep the values, while 3 and 1 force them.
    if (!((s[116] & 3) == 3 && (s[117] & 3) == 3)) s[110] = s[111] = s[112] = 3;
}
