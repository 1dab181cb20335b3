// The callbacks through which the engine reports every scanned object and archive member while
// KxScanResource runs: statuses are counted, errors and unscannable members recorded, and every detection
// is sorted into three groups (the UDF and CDF suspicious-object lists and the pattern detection GLOBAL)
// from which the final actions, the detection level and the reported name follow. Everything runs on the
// scanning thread and writes only into that scan's result.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "qelo_util.h"
#include "scanctrl_am_engine.h"
#include "scanctrl_am_engine_internal.h"
#include "scanctrl_settings.h"

extern "C" {
// The index of a name in this table is the malware type used across the file: MalwareType returns
// the first entry the major type name begins with, and the constants below point into it (7
// "Other", 8 "Active Content", 12 "CDF_", 13 "UDF_", 16 "Predictive Detection"). For example, a
// major type "Trojan_ABC" gives 1.
const char *const qelo_scan_malware_type_table[SCTRL_MALWARE_TYPE_COUNT] = {
    "Joke",    "Trojan",         "Virus",  "Test_Virus",        "Spyware",     "Packer",
    "Generic", "Other",          "Active Content", "Blocked File Type", "CVE Exploit", "Heuristic File",
    "CDF_",    "UDF_",           "Wendal", "Wendal Adc",        "Predictive Detection"};
// Compared case-insensitively with the virus name when scan_options has bit 0x4. A match records
// active content and ends the scan callback before any detection group is filled.
const char *const office_macros[SCTRL_OFFICE_MACRO_COUNT] = {
    "GenericMac",       "GenericMac5_WM",   "GenericMac7_WM",  "GenericMac7_XM", "GenericMac8_P97M",
    "GenericMac8_W97M", "GenericMac8_X97M", "GenericMac_W97M", "GenericMac_XM"};
// Labels for the engine_group indexes, used only in logs; their order must follow kUdf, kCdf and
// kGlobal below.
const char *const qelo_scan_virus_detection_type_table[QELO_SCAN_ENGINE_GROUPS] = {"UDF", "CDF", "GLOBAL"};
}

namespace {

// Indexes into r->engine_group and into the label table above.
enum { kUdf = 0, kCdf = 1, kGlobal = 2 };
// kMemberTextMax caps the member text. kMaxLayers bounds every read of the per-layer arrays of a
// control block.
enum { kMemberTextMax = 4095, kMaxLayers = KxPFCB_MAX_LAYER };

// Rows of qelo_scan_malware_type_table: 7 is "Other" and 8 is "Active Content".
const int kMalwareOther = 7;
const int kMalwareActiveContent = 8;
// Kinds passed to sctrl_scan_add_virus_info; kKindActiveContent is also what virus_found is set
// to.
const int kKindVirus = 2;
const int kKindActiveContent = 12;
// The same value as SCTRL_ACTION_PASS; used both as a result action and as the engine's per-member
// action.
const uint8_t kPass = 25;

// Null user data gives a null result, and every callback returns early on that before touching the
// result.
qelo_scan_result *ResultOf(const void *user)
{
    const sctrl_scan_user_data_t *u = static_cast<const sctrl_scan_user_data_t *>(user);
    return u != NULL ? u->sresult : NULL;
}

qelo_scan_result *ResultOf(const KxPFCB *pfcb)
{
    return ResultOf(pfcb->pfcb_UserData);
}

const char *Safe(const char *s)
{
    return s != NULL ? s : "";
}

// The scanned file itself has no member text: its entries carry none.
const char *TextOrNull(const std::string &text)
{
    return text.empty() ? NULL : text.c_str();
}

// Statuses that count as unscannable rather than as errors. with_66 decides -66: the scan callback
// counts it as unscannable, the error callback counts it as an error.
bool IsUnscannable(int32_t status, bool with_66)
{
    switch (status) {
    case -92:
    case -91:
    case -82:
    case -74:
    case -73:
    case -65:
        return true;
    case -66:
        return with_66;
    default:
        return false;
    }
}

// The layers a control block names: the engine's count, never past the names the block has room for.
int Layers(const KxPFCB *pfcb)
{
    // A negative count gives 0, and a count above kMaxLayers is clamped. For example, 3 stays 3.
    int layer = pfcb->pfcb_Layer;
    if (layer < 0)
        return 0;
    return layer < kMaxLayers ? layer : kMaxLayers;
}

// The member text of an archive member, "(a.zip(b.exe))" for b.exe in a.zip in the scanned archive;
// empty for the scanned file itself.
std::string MemberText(const KxPFCB *pfcb, const qelo_scan_result *r)
{
    // With scan_options bit 0x40 only the innermost name is kept, "(b.exe)" in the header's
    // example. Otherwise names 1 to layers-1 open a parenthesis each, and one ')' per outer layer
    // closes them.
    std::string text;
    int layers = Layers(pfcb);
    if (pfcb->pfcb_Layer <= 0)
        return text;
    if ((r->scan_options & 0x40u) != 0) {
        text = "(" + std::string(Safe(pfcb->pfcb_FileName)) + ")";
    } else {
        for (int i = 1; i < layers; i++)
            text += "(" + std::string(Safe(pfcb->pfcb_NameInArchive[i]));
        text += "(" + std::string(Safe(pfcb->pfcb_FileName)) + ")";
        text.append((size_t)(layers > 0 ? layers - 1 : 0), ')');
    }
    // Truncation can cut off the closing parentheses of a deeply nested name.
    if (text.size() > kMemberTextMax)
        text.resize(kMemberTextMax);
    return text;
}

void DumpPfcb(const KxPFCB *pfcb, const qelo_scan_result *r, int32_t time, int32_t action)
{
    // Returns at once when debug logging is off, so nothing is formatted for nothing.
    if (!QELO_LOG_ENABLED(QELO_LOG_DEBUG))
        return;
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] time=%d, action=%d,status[%d],Filename=[%s],CompressLayer=[%d],NewName=[%s]",
             r->scan_id, time, action, pfcb->pfcb_Status, Safe(pfcb->pfcb_FileName), pfcb->pfcb_Layer,
             Safe(pfcb->pfcb_NewName));
    QELO_LOG(QELO_LOG_DEBUG,
             "[SCAN/%X] %s time=%d,action=%d,status[%d],FilePath[%s],Filename=[%s],CompressLayer=[%d],NewName=[%s]",
             r->scan_id, "dump_pfcb", time, action, pfcb->pfcb_Status, Safe(pfcb->pfcb_FilePath),
             Safe(pfcb->pfcb_FileName), pfcb->pfcb_Layer, Safe(pfcb->pfcb_NewName));
    int layers = Layers(pfcb);
    // Logs entries 0 through layers, one more than the layer count, but never an index at or past
    // kMaxLayers.
    for (int i = 0; i <= layers && i < kMaxLayers; i++)
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] =>pfcb_NameInArchive[%d]=%s,pfcb_Type[%d]=%d,pfcb_SubType[%d]=%d",
                 r->scan_id, i, Safe(pfcb->pfcb_NameInArchive[i]), i, pfcb->pfcb_Type[i], i, pfcb->pfcb_SubType[i]);
}

void AddErrorEntry(const KxPFCB *pfcb, qelo_scan_result *r, const std::string &text)
{
    // Error entries are added only when scan_options has bit 0x10, and only for archive members.
    // The scanned file's own errors add no entry, so the text passed here always comes from a
    // member.
    if ((r->scan_options & 0x10u) != 0 && pfcb->pfcb_Layer > 0)
        sctrl_scan_add_error_info(r, TextOrNull(text), pfcb->pfcb_Status);
}

// Frees the four owned strings and zeroes the group, so Present reads false afterwards and a
// second clear frees nothing twice.
void ClearGroup(qelo_scan_engine_group *g)
{
    free(g->virus_name);
    free(g->long_name);
    free(g->malware_type_name);
    free(g->sha1);
    memset(g, 0, sizeof *g);
}

// A group counts as holding a detection when it has a virus name or a type name.
bool Present(const qelo_scan_engine_group *g)
{
    return g->virus_name != NULL || g->malware_type_name != NULL;
}

// Each group owns heap copies of its strings; NULL stays NULL.
char *Dup(const char *s)
{
    return s != NULL ? strdup(s) : NULL;
}

// A NULL string never matches, so callers need no check of their own.
bool StartsWith(const char *s, const char *prefix)
{
    return s != NULL && strncmp(s, prefix, strlen(prefix)) == 0;
}

// The malware type whose name the major type name begins with; SCTRL_MALWARE_TYPE_NONE when none.
int MalwareType(const char *major)
{
    for (int t = 0; t < SCTRL_MALWARE_TYPE_COUNT; t++)
        if (StartsWith(major, qelo_scan_malware_type_table[t]))
            return t;
    return SCTRL_MALWARE_TYPE_NONE;
}

// Asks the engine for the major type and its two actions for this virus name. If the query fails,
// the major type stays empty and both engine actions become pass. The detection level then picks
// the type and where the actions come from.
void FillGlobal(KxC ctx, qelo_scan_result *r, const KxVirusInfo *vi, const KxDetection *d)
{
    const char *name = Safe(vi->vi_VirusName);
    KxVirusProperty prop;
    memset(&prop, 0, sizeof prop);
    bool have = KxGetVirusPropertyByName(ctx, name, KxVPN_QUERY_MAJOR, 0, &prop) >= 0;
    if (!have)
        QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] KxGetVirusPropertyByName(KxVPN_QUERY_MAJOR) failed.", r->scan_id);
    // vp_MajorType is copied into a buffer one byte longer and terminated there, so it reads as a
    // string even when the field fills its whole width.
    char major[sizeof prop.vp_MajorType + 1] = "";
    if (have) {
        memcpy(major, prop.vp_MajorType, sizeof prop.vp_MajorType);
        major[sizeof prop.vp_MajorType] = '\0';
    }
    // The engine's own actions are used only on the branches that call active().
    uint16_t act1 = have ? prop.vp_Action1 : kPass, act2 = have ? prop.vp_Action2 : kPass;
    int32_t level = vi->vi_DetectionLevel;
    int type;
    uint16_t a1 = kPass, a2 = kPass;
    // The per-type tables have 17 entries; type 17 (no row) takes the actions of "Other".
    auto by_type = [&](int t) {
        a1 = r->action_by_type_1st[t];
        a2 = r->action_by_type_2nd[t];
    };
    auto active = [&]() {
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] Global pattern: set active action!", r->scan_id);
        a1 = act1;
        a2 = act2;
    };
    // Level 0 is a pattern detection, typed by its major name. With active actions off, the type's
    // own row applies, and an unknown type uses the "Other" row. With active actions on, the
    // engine's actions apply, but Generic (6) keeps its configured row when that row is not NONE.
    if (level == 0) {
        type = MalwareType(major);
        if (type == SCTRL_MALWARE_TYPE_NONE) {
            if (r->active_action_enable) {
                active();
            } else {
                QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] Global pattern: error malware type = %d", r->scan_id, type);
                by_type(kMalwareOther);
            }
        } else if (r->active_action_enable) {
            active();
            if (type == 6 && r->action_by_type_1st[6] != QELO_AM_ACTION_NONE)
                by_type(6);
        } else {
            by_type(type);
        }
    } else if (level < 0) {
        type = kMalwareOther;
        if (r->active_action_enable)
            active();
        else
            by_type(kMalwareOther);
    } else if (level == 1) {
        type = 10;
        a1 = r->action_pirk_level[0];
        a2 = r->action_pirk_level_2nd[0];
    } else if (level <= 4) {
        type = 11;
        a1 = r->action_pirk_level[level - 1];
        a2 = r->action_pirk_level_2nd[level - 1];
    } else {
        // Deeper levels have no entry of their own in the four-entry level tables.
        type = kMalwareOther;
        by_type(kMalwareOther);
    }
    // A "KXX_" name overrides everything chosen above, driven by the Predictive Detection row
    // (16). Pass stays pass and 2 gives 2 to both actions; any other value gives 2 only for type 1
    // and pass otherwise. Bit 2 of the moltex config then forces pass regardless.
    if (StartsWith(name, "KXX_")) {
        uint8_t predictive = r->action_by_type_1st[16];
        if (predictive == kPass)
            a1 = a2 = kPass;
        else if (predictive == 2)
            a1 = a2 = 2;
        else
            a1 = a2 = type == 1 ? 2 : kPass;
        if ((am_engine_moltex_scan_config() & 2) != 0) {
            QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] moltex assessment mode enabled. Change action to pass", r->scan_id);
            a1 = a2 = kPass;
        }
    }
    // The group is cleared first, so when several valid detections come from source 0, the last
    // one in the list wins.
    qelo_scan_engine_group *g = &r->engine_group[kGlobal];
    ClearGroup(g);
    g->virus_name = Dup(name);
    g->long_name = Dup(d->d_LongName);
    g->malware_type = type;
    g->malware_type_name = Dup(major);
    g->level = level;
    g->action_1st = a1;
    g->action_2nd = a2;
}

void FillList(qelo_scan_result *r, const KxVirusInfo *vi, const KxDetection *d)
{
    // Source 1 fills the CDF group and source 2 the UDF group. A configured overwrite action
    // replaces the list's own first action unless it is NONE, the second action is always pass,
    // and level -1 marks a list detection.
    bool cdf = d->d_Source == 1;
    qelo_scan_engine_group *g = &r->engine_group[cdf ? kCdf : kUdf];
    ClearGroup(g);
    uint8_t overwrite = cdf ? r->overwrite_cdf_act : r->overwrite_udf_act;
    g->virus_name = Dup(Safe(vi->vi_VirusName));
    g->long_name = Dup(d->d_LongName);
    g->malware_type = cdf ? 12 : 13;
    g->malware_type_name = Dup(cdf ? "CDF_DETECTION" : "UDF_DETECTION");
    g->action_1st = overwrite != QELO_AM_ACTION_NONE ? overwrite : (uint16_t)d->d_ListAction;
    g->action_2nd = kPass;
    g->level = -1;
    // 41 bytes leave room for the 20-byte digest written as 40 characters plus a terminator. If
    // malloc fails, sha1 stays NULL and the detection is kept without it.
    if (d->d_SHA1 != NULL) {
        g->sha1 = static_cast<char *>(malloc(41));
        if (g->sha1 != NULL)
            hash_binary_to_string(d->d_SHA1, g->sha1, 20, 1);
    }
}

void GetVirusInfo(KxC ctx, qelo_scan_result *r, const KxVirusInfo *vi)
{
    // All three groups are emptied before the new information is read. A VirusInfo of size 27 or
    // less therefore leaves every group empty.
    for (qelo_scan_engine_group &g : r->engine_group)
        ClearGroup(&g);
    if (vi->vi_Size <= 27)
        return;
    // Entries whose d_Valid is 0 are skipped. Sources other than 0, 1 and 2 are ignored.
    for (const KxDetection *d = vi->vi_Detections; d != NULL; d = d->d_Next) {
        if (d->d_Valid == 0)
            continue;
        if (d->d_Source == 0)
            FillGlobal(ctx, r, vi, d);
        else if (d->d_Source == 1 || d->d_Source == 2)
            FillList(r, vi, d);
    }
}

// Logs every group, including empty ones, but only at debug level.
void DumpGroups(const qelo_scan_result *r, const char *target)
{
    if (!QELO_LOG_ENABLED(QELO_LOG_DEBUG))
        return;
    for (int i : {kUdf, kCdf, kGlobal}) {
        const qelo_scan_engine_group *g = &r->engine_group[i];
        const char *label = qelo_scan_virus_detection_type_table[i];
        if (Present(g))
            QELO_LOG(QELO_LOG_DEBUG,
                     "[SCAN/%X] %s detection event: virus(%s/%s) malware(%s/%d) action(%d/%d) level=%d "
                     "detectedSHA1=%s target=%s",
                     r->scan_id, label, Safe(g->virus_name), Safe(g->long_name), Safe(g->malware_type_name),
                     g->malware_type, g->action_1st, g->action_2nd, g->level, Safe(g->sha1), target);
        else
            QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] %s detection event: no matched, target=%s", r->scan_id, label, target);
    }
}

// UDF first; GLOBAL unless it passes and CDF has a verdict; then CDF. -1 when no group holds a detection.
int FinalGroup(const qelo_scan_result *r)
{
    // For example, with UDF empty, GLOBAL at action 25 and CDF present, the result is kCdf. If
    // GLOBAL's first action is 2, the result is kGlobal even when CDF is present.
    const qelo_scan_engine_group *g = r->engine_group;
    if (Present(&g[kUdf]))
        return kUdf;
    if (Present(&g[kGlobal])) {
        if (g[kGlobal].action_1st == kPass && Present(&g[kCdf]))
            return kCdf;
        return kGlobal;
    }
    if (Present(&g[kCdf]))
        return kCdf;
    return -1;
}

// Counts the infected member and turns the result's actions into the engine's action for it, with
// 2 quarantine, 3 clean and 4 delete. Quarantine first with clean or delete second asks the engine
// to clean or delete the member; quarantine alone leaves the action and counts it. After any
// earlier action error the member is passed.
void ArchiveAction(qelo_scan_result *r, const KxPFCB *pfcb, int32_t *action)
{
    r->nr_virus_in_compressed_file++;
    if (r->nr_action_error != 0) {
        *action = kPass;
    } else {
        uint8_t a1 = r->action_1st, a2 = r->action_2nd;
        if (a1 == 2) {
            if (a2 == 3)
                *action = 3;
            else if (a2 == 4)
                *action = 4;
            else
                r->nr_action_quarantine++;
        } else if (a1 == 3) {
            *action = 3;
        } else if (a1 == 4 || a2 == 4) {
            *action = 4;
        } else if (a1 == 0) {
            r->nr_action_deny++;
        }
    }
    QELO_LOG(QELO_LOG_NOTICE, "[SCAN/%X] compressed layer= %d, nr_action_error(%d) action=%d", r->scan_id,
             pfcb->pfcb_Layer, r->nr_action_error, *action);
}

}  // namespace

extern "C" {

// time selects the stage: 1 is the scan verdict, 2 the first action result, 3 the second action
// result. Any other value is logged and ignored.
int sctrl_process_file(KxC ctx, KxPFCB *pfcb, int32_t time, int32_t *action)
{
    if (pfcb == NULL) {
        QELO_LOG(QELO_LOG_ERR, "%s: pfcb NULL", __func__);
        return 0;
    }
    qelo_scan_result *r = ResultOf(pfcb);
    if (r == NULL) {
        QELO_LOG(QELO_LOG_ERR, "%s: sresult NULL", __func__);
        return 0;
    }
    // A missing action pointer is replaced with a local -1, so later writes land harmlessly.
    int32_t none = -1;
    if (action == NULL)
        action = &none;
    DumpPfcb(pfcb, r, time, *action);
    // The ZIP CRC case is turned into a plain scan, so it takes the verdict path below instead of
    // the error callback.
    if (pfcb->pfcb_Status == -70) {
        QELO_LOG(QELO_LOG_INFO,
                 "Filename=[%s] ZIP CRC error encountered. Changing status to Kx_RC_NO_ERROR and setting action to -1",
                 Safe(pfcb->pfcb_FileName));
        pfcb->pfcb_Status = 0;
        *action = -1;
    }
    switch (time) {
    case 1:
        // In stage 1, an action other than -1 is treated as an error report and goes to the error
        // callback.
        if (*action == -1)
            return sctrl_scan_callback(ctx, pfcb, action);
        return sctrl_scan_error_callback(ctx, pfcb);
    case 2:
        return sctrl_action_callback(ctx, pfcb, action);
    case 3:
        return sctrl_action2_callback(ctx, pfcb, action);
    default:
        QELO_LOG(QELO_LOG_ERR, "[SCAN] %s time:%d", __func__, time);
        return 0;
    }
}

int sctrl_scan_callback(KxC ctx, KxPFCB *pfcb, int32_t *action)
{
    qelo_scan_result *r = pfcb != NULL ? ResultOf(pfcb) : NULL;
    if (r == NULL)
        return 0;
    int32_t none = -1;
    if (action == NULL)
        action = &none;
    static const char kName[] = "sctrl_scan_callback";
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] -->%s", r->scan_id, kName);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] status=%d action=%d", r->scan_id, pfcb->pfcb_Status, *action);
    int rc = 0;
    const char *target = Safe(r->target);
    const char *file = Safe(pfcb->pfcb_FileName);
    std::string text = MemberText(pfcb, r);
    int32_t status = pfcb->pfcb_Status;
    // Records the deepest archive layer met during this scan.
    if (pfcb->pfcb_Layer > 0 && (uint32_t)pfcb->pfcb_Layer > r->max_compress_layer)
        r->max_compress_layer = (uint32_t)pfcb->pfcb_Layer;

    // Negative statuses end here. Only statuses that are not unscannable return 14 to the engine;
    // unscannable ones return 0.
    if (status < 0) {
        AddErrorEntry(pfcb, r, text);
        r->error_code = status;
        if (IsUnscannable(status, true)) {
            r->nr_unscanable++;
            QELO_LOG(QELO_LOG_NOTICE, "[SCAN/%X] sctrl_scan_error_callback(%s(%s)) scan error = unscanable(%d)",
                     r->scan_id, target, text.c_str(), status);
        } else {
            r->nr_error++;
            QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] sctrl_scan_callback(%s(%s)) scan error = %d", r->scan_id, target,
                     text.c_str(), status);
            rc = 14;
        }
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] <--%s", r->scan_id, kName);
        return rc;
    }
    // A positive status with no VirusInfo skips the group refill, so the verdict below rests on
    // the groups left from earlier detections.
    const KxVirusInfo *vi = pfcb->pfcb_VirusInfo;
    if (status == 0) {
        // A list detection met earlier in this scan is judged again at every later clean layer.
        if (!Present(&r->engine_group[kUdf]) && !Present(&r->engine_group[kCdf])) {
            r->nr_clean++;
            QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] sctrl_scan_callback(%s(%s)) scan ok: layer(%d)", r->scan_id, target,
                     text.c_str(), pfcb->pfcb_Layer);
            QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] <--%s", r->scan_id, kName);
            return 0;
        }
    } else if (vi != NULL) {
        // The macro check runs only with scan_options bit 0x4, and a match returns before the
        // groups are touched.
        if ((r->scan_options & 0x4u) != 0) {
            QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] target:%s vi_VirusName:%s", r->scan_id, target,
                     Safe(vi->vi_VirusName));
            for (const char *macro : office_macros) {
                if (vi->vi_VirusName != NULL && strcasecmp(vi->vi_VirusName, macro) == 0) {
                    sctrl_scan_add_virus_info(r, TextOrNull(text), vi->vi_VirusName, kKindActiveContent,
                                              kMalwareActiveContent);
                    r->virus_found = kKindActiveContent;
                    QELO_LOG(QELO_LOG_NOTICE, "[SCAN/%X] sctrl_scan_callback(%s(%s)) scan ok: found office_macros",
                             r->scan_id, target, text.c_str());
                    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] <--%s", r->scan_id, kName);
                    return 0;
                }
            }
        }
        GetVirusInfo(ctx, r, vi);
    }

    DumpGroups(r, target);
    // If nothing was found in any group, the object is counted as clean even though the engine
    // reported a status.
    int which = FinalGroup(r);
    if (which < 0) {
        QELO_LOG(QELO_LOG_ERR, "[SCAN/%X] No virus detection event found for judging final action! Target=%s",
                 r->scan_id, target);
        r->nr_clean++;
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] <--%s", r->scan_id, kName);
        return 0;
    }
    qelo_scan_engine_group *g = &r->engine_group[which];
    // The group's actions are narrowed to a byte for the result.
    r->action_1st = (uint8_t)g->action_1st;
    r->action_2nd = (uint8_t)g->action_2nd;
    r->pirk_detection_level = g->level;
    // This borrows the group's own string only for the sctrl_scan_add_virus_info call below; it is
    // reset to NULL right after, so it never outlives a later ClearGroup.
    if (which != kGlobal)
        r->current_detection_sha1 = g->sha1;
    QELO_LOG(QELO_LOG_NOTICE, "[SCAN/%X] Final detection event (%s): virus(%s/%s) malware(%s/%d) action(%d/%d) level=%d "
                              "target=%s",
             r->scan_id, qelo_scan_virus_detection_type_table[which], Safe(g->virus_name), Safe(g->long_name),
             Safe(g->malware_type_name), g->malware_type, g->action_1st, g->action_2nd, g->level, target);

    // The long name is preferred, both for the record and for the RMQT_ prefix checks.
    const char *name = g->long_name != NULL ? g->long_name : Safe(g->virus_name);
    if (StartsWith(name, "RMQT_")) {
        r->nr_rmqt_virus++;
        if (StartsWith(name, "RMQT_CORRUPTPE.STD")) {
            r->corrupted_file = 1;
            QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] Found corrupted file %s", r->scan_id, target);
        }
    }
    sctrl_scan_add_virus_info(r, TextOrNull(text), name, kKindVirus, g->malware_type);
    if (g->long_name != NULL)
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] @@%s (%s) long name (%zd, %s)", r->scan_id, Safe(g->virus_name), target,
                 (ssize_t)strlen(g->long_name), g->long_name);
    else
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] @@virus (%s)", r->scan_id, Safe(g->virus_name));
    r->nr_virus++;
    r->current_detection_sha1 = NULL;
    r->virus_recorded = 1;

    // Only archive members change the engine's action; the top-level file is handled later, by
    // sctrl_engine_take_action_local.
    if (pfcb->pfcb_Layer > 0)
        ArchiveAction(r, pfcb, action);

    // Pattern detections (level 0) pass when prevention_level is below rule_detection_level. For
    // example, prevention 1 and rule 2 give pass/pass. Other levels pass only when
    // rule_detection_level is 0 and prevention_level is below the detection level, so level 3 with
    // prevention 2 passes.
    if (r->pirk_detection_level == 0) {
        if (r->prevention_level < r->rule_detection_level) {
            QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] scan [%s] prevention_level(%d) < rule_detection_level(%d), bypass",
                     r->scan_id, target, r->prevention_level, r->rule_detection_level);
            r->action_1st = r->action_2nd = kPass;
        }
    } else if (r->rule_detection_level == 0 && r->prevention_level < r->pirk_detection_level) {
        QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] scan [%s] prevention_level(%d) < pirk_detection_level(%d), bypass",
                 r->scan_id, target, r->prevention_level, r->pirk_detection_level);
        r->action_1st = r->action_2nd = kPass;
    }
    QELO_LOG(QELO_LOG_NOTICE, "[SCAN/%X] [Virus Found]: %s %s (%s) (%s) (pirk_detection_level=%d) (action: %d, %d)",
             r->scan_id, Safe(g->malware_type_name), Safe(g->virus_name), target, file, r->pirk_detection_level,
             r->action_1st, r->action_2nd);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] <--%s", r->scan_id, kName);
    return 0;
}

int sctrl_scan_error_callback(KxC ctx, KxPFCB *pfcb)
{
    (void)ctx;
    qelo_scan_result *r = pfcb != NULL ? ResultOf(pfcb) : NULL;
    if (r == NULL)
        return 0;
    std::string text = MemberText(pfcb, r);
    AddErrorEntry(pfcb, r, text);
    // The error code is overwritten on each call, so the last error reported wins.
    r->error_code = pfcb->pfcb_Status;
    if (IsUnscannable(pfcb->pfcb_Status, false)) {
        r->nr_unscanable++;
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN/%d] scan error(unscanable). file: %s (%s) (%d)", (int)r->scan_id,
                 Safe(r->target), text.c_str(), pfcb->pfcb_Status);
    } else {
        r->nr_scan_error++;
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] %ssctrl_scan_error_callback(): scan error. file: %s (%s) (%d)", "",
                 Safe(r->target), text.c_str(), pfcb->pfcb_Status);
    }
    return 0;
}

// Only logs the member before extraction; returning 0 lets the engine go on.
int sctrl_pre_exact_arch(KxC ctx, const char *member, const char *archive, void *user)
{
    (void)ctx;
    qelo_scan_result *r = ResultOf(user);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%d] path=[%s] archivename=[%s]", r != NULL ? (int)r->scan_id : 0, Safe(member),
             Safe(archive));
    return 0;
}

int sctrl_post_exact_arch(KxC ctx, RESOURCE *resource, void *user)
{
    qelo_scan_result *r = ResultOf(user);
    if (resource == NULL) {
        QELO_LOG(QELO_LOG_ERR, "%s: NULL Res", __func__);
        return 0;
    }
    if (r == NULL) {
        QELO_LOG(QELO_LOG_ERR, "%s: NULL sresult", __func__);
        return 0;
    }
    // Object information is recorded only when scan_options has bit 0x1.
    if ((r->scan_options & 0x1u) == 0)
        return 0;
    int id = (int)r->scan_id;
    const char *name = Safe(resource->r_Name);
    int type = -1, subtype = -1;
    KxHandle *h = resource->r_Handle;
    // The handle's data type, when set, is the starting guess. The cache query or KxDataTypeFD
    // below may replace it, and a failed KxDataTypeFD keeps it.
    if (h != NULL && h->h_DataType != -1) {
        type = h->h_DataType;
        subtype = h->h_SubType;
    }
    if (sctrl_filetype_cache_enable != 0) {
        const sctrl_scan_user_data_t *u = static_cast<const sctrl_scan_user_data_t *>(user);
        am_engine_metainv_filetype_query(ctx, u->ioplugin, r, name, 0, &type, &subtype);
    } else if (h != NULL) {
        int rc = KxDataTypeFD(ctx, h);
        if (rc >= 0) {
            type = h->h_DataType;
            subtype = h->h_SubType;
        } else {
            QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%d] KxDataTypeFD() = %d Failed: RESOURCE[%s][%d]: dt(%d,%d)", id, rc, name,
                     resource->r_Type, type, subtype);
        }
    } else {
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%d] RESOURCE[%s(%d)]: no r_Handle", id, name, resource->r_Type);
    }
    char ext[32] = "";
    int sep = 0, dot = 0;
    // The extension is taken only when the dot offset lies after the separator offset, and it is
    // cut to 31 characters so it always fits with its terminator.
    scanctrl_get_fname_offset(name, &sep, &dot, NULL);
    if (dot > sep) {
        strncpy(ext, name + dot, sizeof ext - 1);
        ext[sizeof ext - 1] = '\0';
    }
    // A type-5 member is only believed for the extension that type is known by.
    if (type == 5 && strcasecmp(ext, "com") != 0) {
        type = -1;
        subtype = 11;
    }
    sctrl_scan_add_object_info(r, name, ext, type, subtype, NULL);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%d] RESOURCE[%s][%d]: dt(%d,%d)", id, name, resource->r_Type, type, subtype);
    return 0;
}

int sctrl_process_ole_embed(KxC ctx, KxOleEmbedInfo *oei, void *user)
{
    (void)ctx;
    qelo_scan_result *r = ResultOf(user);
    if (r == NULL) {
        QELO_LOG(QELO_LOG_ERR, "%s: NULL sresult", __func__);
        return 0;
    }
    if (oei == NULL) {
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] sctrl_process_ole_embed(%d) oei=NULL", r->scan_id, (int)r->scan_id);
        return 0;
    }
    const KxResource *res = oei->oei_Resource;
    // With scan_options bit 0x8, an embedded OLE object whose name ends in ".js" (in any case) is
    // recorded as JavaScript active content. The scan goes on.
    if ((r->scan_options & 0x8u) != 0 && res != NULL && res->r_Name != NULL) {
        const char *dot = strrchr(res->r_Name, '.');
        if (dot != NULL && strcasecmp(dot + 1, "js") == 0) {
            sctrl_scan_add_virus_info(r, NULL, "HX_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED", kKindActiveContent,
                                      kMalwareActiveContent);
            r->virus_found = kKindActiveContent;
        }
    }
    if (res != NULL)
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] sctrl_process_ole_embed(%d) Layer=[%d] RType[%d] DType[%d,%d]", r->scan_id,
                 (int)r->scan_id, oei->oei_Layer, res->r_Type, oei->oei_DataType, oei->oei_SubType);
    else
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] sctrl_process_ole_embed(%d) Layer=[%d] RType[none] DType[%d,%d]",
                 r->scan_id, (int)r->scan_id, oei->oei_Layer, oei->oei_DataType, oei->oei_SubType);
    return 0;
}

// ---- The engine's own actions on archive members ---------------------------------------------------

int sctrl_scan_set_action_result(qelo_scan_result *result, int which, uint8_t action, uint32_t status)
{
    // Results are written to the most recent virus entry. which 2 fills the first action and 3 the
    // second; any other value changes nothing but is still logged. Returns -1 when no entry exists
    // yet.
    if (result == NULL || result->virus_info_tail == NULL)
        return -1;
    qelo_scan_virus_info *e = result->virus_info_tail;
    if (which == 2) {
        e->action_1st = action;
        e->action_1st_result = (int32_t)status;
    } else if (which == 3) {
        e->action_2nd = action;
        e->action_2nd_result = (int32_t)status;
    }
    QELO_LOG(QELO_LOG_INFO, "[SCAN/%X] sctrl_scan_set_action_result(%d(%d),%d(%d)) done", result->scan_id,
             e->action_1st, e->action_1st_result, e->action_2nd, e->action_2nd_result);
    return 0;
}

int sctrl_action_callback(KxC ctx, KxPFCB *pfcb, int32_t *action)
{
    (void)ctx;
    qelo_scan_result *r = pfcb != NULL ? ResultOf(pfcb) : NULL;
    if (r == NULL || action == NULL)
        return 0;
    static const char kName[] = "sctrl_action_callback";
    int32_t status = pfcb->pfcb_Status;
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] -->%s status=%d action=%d", r->scan_id, kName, status, *action);
    int rc = 0;
    // For the top-level file, the status is only stored. A failure counts an action error and
    // turns the action to pass.
    if (pfcb->pfcb_Layer <= 0) {
        r->last_action_status = status;
        if (status != 0) {
            r->nr_action_error++;
            *action = kPass;
        }
        QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] <--%s", r->scan_id, kName);
        return 0;
    }
    // For a member, the attempted action and its status are recorded first. The branches then
    // decide what follows.
    int32_t taken = *action;
    sctrl_scan_set_action_result(r, 2, (uint8_t)taken, (uint32_t)status);
    if (r->nr_action_error != 0) {
        *action = kPass;
    } else if (status != 0) {
        // After a failed first action: deny second counts a deny, and pass second just passes.
        // Clean then quarantine stops the scan with KxRC_STOP so the whole file can be
        // quarantined. A failed delete sets the error, and a pending delete is retried, returning
        // 1. Anything else sets the error.
        if (r->action_2nd == 0) {
            r->nr_action_deny++;
            *action = kPass;
        } else if (r->action_2nd == kPass) {
            *action = kPass;
        } else if (r->action_1st == 3 && r->action_2nd == 2) {
            QELO_LOG(QELO_LOG_DEBUG,
                     "[SCAN/%X] Clean compressed file failed (%d) and break MOLTE scanning to take 2nd action to "
                     "quarantine master file!",
                     r->scan_id, status);
            r->nr_action_error++;
            *action = kPass;
            rc = KxRC_STOP;
        } else if (taken == 4) {
            r->nr_action_error = 1;
            *action = kPass;
        } else if (r->action_1st == 4 || r->action_2nd == 4) {
            *action = 4;
            rc = 1;
        } else {
            r->nr_action_error = 1;
            *action = kPass;
        }
    } else if (taken == 3 || taken == 4) {
        r->nr_virus_cleaned++;
    }
    QELO_LOG(QELO_LOG_NOTICE, "[SCAN/%X] compressed layer=%d, nr_action_error(%d) action=%d", r->scan_id,
             pfcb->pfcb_Layer, r->nr_action_error, *action);
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] <--%s", r->scan_id, kName);
    return rc;
}

int sctrl_action2_callback(KxC ctx, KxPFCB *pfcb, int32_t *action)
{
    (void)ctx;
    qelo_scan_result *r = pfcb != NULL ? ResultOf(pfcb) : NULL;
    if (r == NULL || action == NULL)
        return 0;
    static const char kName[] = "sctrl_action2_callback";
    int32_t status = pfcb->pfcb_Status;
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] -->%s status=%d action=%d", r->scan_id, kName, status, *action);
    // Here a failure on the top-level file counts an error and passes. For members, the second
    // result is recorded on the last virus entry and counted as an error or a clean.
    if (pfcb->pfcb_Layer <= 0) {
        if (status != 0) {
            r->nr_action_error++;
            *action = kPass;
        }
    } else {
        sctrl_scan_set_action_result(r, 3, (uint8_t)*action, (uint32_t)status);
        if (status != 0)
            r->nr_action_error++;
        else if (*action == 3 || *action == 4)
            r->nr_virus_cleaned++;
        QELO_LOG(QELO_LOG_NOTICE, "[SCAN] %s%d, nr_error(%d) action=%d", "compressed layer=", pfcb->pfcb_Layer,
                 r->nr_error, *action);
    }
    QELO_LOG(QELO_LOG_DEBUG, "[SCAN/%X] <--%s", r->scan_id, kName);
    return 0;
}

}  // extern "C"
