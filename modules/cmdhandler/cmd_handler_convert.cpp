// Daemon records -> the agent's event records and text lines. Daemon texts are in the process locale's
// multibyte encoding; the agent reads UTF-8.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include "am_event.h"
#include "am_wendal_event.h"
#include "cmd_handler.h"
#include "cmd_handler_am_event_ipc.h"
#include "qelo_event_adc.h"
#include "qelo_event_am.h"
#include "qelo_event_bm.h"
#include "qelo_event_suspicious.h"
#include "qelo_log.h"
#include "qelo_scan_status.h"
#include "qelo_util.h"

using ZqaPluginAm::AssignText;
using ZqaPluginAm::AssignValue;

namespace {

// Truncates to whole seconds before scaling, e.g. 12.345 s gives 12000.
int64_t NowMsSecondResolution()
{
    return (int64_t)(QELOTimeGetTimeStampNS() / 1000000000ull) * 1000;
}

// Keeps the milliseconds, e.g. 12.345 s gives 12345; detectionTime uses this.
int64_t NowMs()
{
    return (int64_t)(QELOTimeGetTimeStampNS() / 1000000ull);
}

// Decimal text of a number cut to its first four characters, as the agent's column holds.
std::string Cut4(long value)
{
    // For example, 12345 gives "1234" and -7 gives "-7".
    return format_message("%ld", value).substr(0, 4);
}

const char *BaseName(const char *path)
{
    // A path without a slash is returned whole; a trailing slash gives "".
    const char *slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

// The action table without an anti-malware configuration: "deny" stays deny, code 5 means nothing.
int NoConfigAction(unsigned action)
{
    // Differs from convert_am_event_helper: 0 maps to 5 whatever the profile, and 5 maps to 0.
    switch (action) {
    case 0: return 5;
    case 2: return 3;
    case 3: return 4;
    case 4: return 2;
    case 25: return 1;
    default: return 0;
    }
}

// Behaviour and ADC reports: their codes are signed and "deny" is always 5.
int ReportAction(int32_t action)
{
    // The same table as convert_am_event_helper with profile type 1.
    switch (action) {
    case 0: return 5;
    case 2: return 3;
    case 3: return 4;
    case 4: return 2;
    case 5: return 6;
    case 25: return 1;
    default: return 0;
    }
}

// The head both behaviour-type records share.
void FillReportHead(ZqaPluginAm::CSqlWendalEvent &ev, int32_t config, int64_t time, int32_t action, int32_t result,
                    int32_t error)
{
    // scanType is always 0 for these records.
    AssignValue(ev, ev.amConfigId, config);
    AssignValue(ev, ev.recordTime, time);
    AssignValue(ev, ev.scanType, 0);
    AssignValue(ev, ev.scanAction, ReportAction(action));
    AssignValue(ev, ev.scanResultAction, result);
    AssignValue(ev, ev.errorCode, error);
}

}  // namespace

// Decodes at most len bytes with mbrtowc. An invalid or cut-off sequence adds one "?", resets the
// shift state and resumes at the next byte, so each undecodable byte becomes its own "?". An
// embedded NUL ends the text, and a NULL text gives an empty string.
wxString LocaleToWx(const char *text, size_t len)
{
    wxString out;
    if (text == NULL)
        return out;
    mbstate_t st;
    memset(&st, 0, sizeof(st));
    size_t i = 0;
    while (i < len) {
        wchar_t wc = 0;
        size_t n = mbrtowc(&wc, text + i, len - i, &st);
        if (n == 0)
            break;  // NUL
        if (n == (size_t)-1 || n == (size_t)-2) {
            out += wxT('?');
            memset(&st, 0, sizeof(st));
            i++;
            continue;
        }
        out += wc;
        i += n;
    }
    return out;
}

wxString LocaleToWx(const char *text)
{
    return text != NULL ? LocaleToWx(text, strlen(text)) : wxString();
}

// Converts one character at a time with wcrtomb; a buffer of MB_LEN_MAX holds any single
// character's bytes.
bool WxToLocale(const wxString &text, std::string &out)
{
    out.clear();
    mbstate_t st;
    memset(&st, 0, sizeof(st));
    char buf[MB_LEN_MAX];
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        size_t n = wcrtomb(buf, (wchar_t)*it, &st);
        // One unmappable character empties the whole result, so callers never get a partial line.
        if (n == (size_t)-1) {
            out.clear();
            return false;
        }
        out.append(buf, n);
    }
    return true;
}

void CopyVmId(ZqAm_VmId &out, const char *vm)
{
    // Zeroing first keeps the last byte NUL, because strncpy copies at most size-1 bytes.
    memset(out, 0, sizeof(ZqAm_VmId));
    if (vm != NULL)
        strncpy(out, vm, sizeof(ZqAm_VmId) - 1);
}

// Measures on a va_copy, because a va_list cannot be walked twice, then formats into a buffer one
// byte longer for the NUL. An empty result or an encoding error (n <= 0) returns "".
std::string format_message(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(NULL, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        std::vector<char> buf((size_t)n + 1);
        vsnprintf(buf.data(), buf.size(), fmt, ap);
        out.assign(buf.data(), (size_t)n);
    }
    va_end(ap);
    return out;
}

// Only action 0 depends on the profile: type 1 gives 5 and any other gives 1, e.g. (0, 2) gives 1;
// unlisted actions give 0.
int convert_am_event_helper(unsigned action, int profile_type)
{
    switch (action) {
    case 0: return profile_type == 1 ? 5 : 1;
    case 2: return 3;
    case 3: return 4;
    case 4: return 2;
    case 5: return 6;
    case 25: return 1;
    default: return 0;
    }
}

// Fills ev from the scan result and its detection, and vm from the result's VM id. Returns -1 when
// either input is NULL, else 0.
long convert_am_event(const qelo_scan_result *r, const qelo_scan_virus_info *info, ZqAm_VmId &vm,
                      ZqaPluginAm::CSqlAmEvent &ev)
{
    if (r == NULL || info == NULL)
        return -1;
    CopyVmId(vm, r->vm_id);
    AssignValue(ev, ev.amConfigId, r->am_config_id);
    AssignValue(ev, ev.recordTime, NowMsSecondResolution());
    ev.SetMalwareName(info->virus_name);

    if (r->target != NULL) {
        // strnlen keeps the volume within its array even when it has no NUL.
        std::string text(r->dos_volume, strnlen(r->dos_volume, sizeof(r->dos_volume)));
        const char *path = r->target;
        if (r->fs_kind == 0 && r->dos_volume_known == 1) {
            // The skip comes from the sender; one beyond the path would read past its end.
            size_t plen = strlen(path);
            int32_t skip = r->dos_path_offset;
            // The skip is clamped to the range 0 to plen, e.g. plen 10 and skip 15 leave path at
            // its NUL, so only the volume remains.
            path += skip < 0 ? 0 : ((size_t)skip > plen ? plen : (size_t)skip);
        }
        text += path;
        if (info->detail != NULL)
            text += info->detail;
        ev.SetInfectedFilePath(LocaleToWx(text.c_str(), text.size()));
        if (r->container_id != NULL)
            ev.SetContainerId(r->container_id);
    }

    // For scan_type 3, profile 5 gives 1 and others 0; for other scans, profile 2 gives 1, 3 gives
    // 2 and others 0. This is the same mapping as convert_agent_event's kind.
    int32_t scanType;
    if (r->scan_type == 3)
        scanType = r->profile_type == 5 ? 1 : 0;
    else
        scanType = r->profile_type == 2 ? 1 : (r->profile_type == 3 ? 2 : 0);
    AssignValue(ev, ev.scanType, scanType);
    AssignValue(ev, ev.scanResultAction1, r->act_1st_error_code);
    AssignValue(ev, ev.scanResultAction2, r->act_2nd_error_code);
    // A config id of -1 takes the table without configuration.
    if (r->am_config_id == -1) {
        AssignValue(ev, ev.scanAction1, NoConfigAction(r->action_1st));
        AssignValue(ev, ev.scanAction2, NoConfigAction(r->action_2nd));
    } else {
        AssignValue(ev, ev.scanAction1, convert_am_event_helper(r->action_1st, r->profile_type));
        AssignValue(ev, ev.scanAction2, convert_am_event_helper(r->action_2nd, r->profile_type));
    }

    // A detection inside a compressed file that the engine cleaned or deleted reports the entry's actions.
    bool entryOverride = false;
    int32_t firstResult = 0;
    // Applies only when virus_found is 2, there is at least one compression layer and the last
    // action status is 0. Either the first entry action cleaned successfully (results become 0 and
    // the second result), or the first failed and the second cleaned successfully (the first's
    // result is kept). For example, action_1st 4 with result 0 takes the override.
    if (r->virus_found == 2 && r->max_compress_layer != 0 && r->last_action_status == 0) {
        auto cleans = [](uint8_t a) { return a == 3 || a == 4; };
        if (info->action_1st_result == 0 && cleans(info->action_1st)) {
            entryOverride = true;
            firstResult = 0;
        } else if (info->action_1st_result != 0 && info->action_2nd_result == 0 && cleans(info->action_2nd)) {
            entryOverride = true;
            firstResult = info->action_1st_result;
        }
    }
    // The override path sets no quarantine fields.
    if (entryOverride) {
        AssignValue(ev, ev.scanResultAction1, firstResult);
        AssignValue(ev, ev.scanResultAction2, info->action_2nd_result);
        AssignValue(ev, ev.scanAction1, convert_am_event_helper(info->action_1st, r->profile_type));
        AssignValue(ev, ev.scanAction2, convert_am_event_helper(info->action_2nd, r->profile_type));
        AssignValue(ev, ev.errorCode, r->error_code);
    } else {
        AssignValue(ev, ev.errorCode, r->error_code);
        if (r->quarantine_file_id != NULL) {
            ev.SetQuarantineFileId(r->quarantine_file_id);
            AssignValue(ev, ev.quarantineFileSizeBytes, (int64_t)r->quarantine_file_size);
            AssignValue(ev, ev.quarantineType, r->quarantine_type);
            ev.SetQuarantineFileSHA256(r->quarantine_file_sha256);
            ev.SetQuarantineFilePath(r->quarantine_file_path);
        }
    }

    AssignValue(ev, ev.virusMajorType, info->detection_type);
    AssignValue(ev, ev.engineType, (int64_t)(uint32_t)r->engine_type);
    ev.SetEngineVersion(r->engine_version);
    ev.SetPatternVersion(r->pattern_version);
    // Both contexts are taken as unsigned before the integer division by 1,000,000.
    AssignValue(ev, ev.creationTime, (int64_t)((uint64_t)info->detection_context_1 / 1000000ull));
    AssignValue(ev, ev.modificationTime, (int64_t)((uint64_t)info->detection_context_2 / 1000000ull));
    ev.SetOperation(QELOConvertOperationName(r->operation));
    // The hash prints as a signed long, cut to 20 characters.
    ev.SetObjHashId(format_message("%ld", (long)QELOCalcFNVFileHashId(r->target, r->file_id_1, r->file_id_2))
                        .substr(0, 20)
                        .c_str());
    if (info->sha1 != NULL)
        ev.SetDetectedSHA1(LocaleToWx(info->sha1));
    if (r->file_md5 != NULL)
        ev.SetFileMD5(r->file_md5);
    if (r->file_sha1 != NULL)
        ev.SetFileSHA1(r->file_sha1);
    if (r->file_sha256 != NULL)
        ev.SetFileSHA256(r->file_sha256);
    AssignValue(ev, ev.pirkDetectionLevel, r->pirk_detection_level);
    // A rule level of 0 falls back to the pirk level, -100 leaves it empty, and any other value is
    // used; each is cut to four characters.
    std::string level;
    if (r->rule_detection_level == 0)
        level = Cut4(r->pirk_detection_level);
    else if (r->rule_detection_level != -100)
        level = Cut4(r->rule_detection_level);
    ev.SetDetectionAggressivenessLevel(level.c_str());
    AssignValue(ev, ev.processPid, r->process_pid);
    if (r->process_image_path != NULL)
        ev.SetProcessImagePath(r->process_image_path);
    if (r->target != NULL) {
        // Cut after the conversion: a name that is not valid text in the locale still has its "?" form.
        wxString path = LocaleToWx(r->target);
        int slash = path.Find(wxT('/'), true);
        ev.SetInfectedFileBaseName(slash == wxNOT_FOUND ? path : path.Mid((size_t)slash + 1));
    }
    AssignValue(ev, ev.infectedFileSize, (int64_t)r->file_size);
    AssignValue(ev, ev.infectedFileTrueType, r->true_type);
    AssignValue(ev, ev.infectedFileSubTrueType, r->sub_true_type);
    // Only fs_kind 2 counts as remote.
    AssignValue(ev, ev.remoteAccess, r->fs_kind == 2);
    AssignValue(ev, ev.detectionTime, NowMs());
    if (r->process_chain_info != NULL)
        ev.SetProcessChainInfo(r->process_chain_info);
    return 0;
}

// Builds one "code|kind|..." line from a scan-status payload and always returns 0; a NULL event or
// payload zeroes vm and leaves text empty.
long convert_agent_event(const qelo_event *event, ZqAm_VmId &vm, wxString &text)
{
    text.clear();
    const qelo_scan_vm_status *s = event != NULL ? static_cast<const qelo_scan_vm_status *>(event->payload) : NULL;
    if (s == NULL) {
        memset(vm, 0, sizeof(ZqAm_VmId));
        return 0;
    }
    CopyVmId(vm, s->uuid);
    int base, kind;
    // The base is 9200 for scan_type 3 and 9000 otherwise, and each event adds its offset, e.g. a
    // paused scan of scan_type 1 gives 9004.
    if (s->scan_type == 3) {
        base = 9200;
        kind = s->profile_type == 5 ? 1 : 0;
    } else {
        base = 9000;
        kind = s->profile_type == 2 ? 1 : (s->profile_type == 3 ? 2 : 0);
    }
    // The totals go out as total 1, total 3, total 2: the agent's column order.
    const unsigned t1 = s->queue_elapsed, t2 = s->pause_elapsed, t3 = s->run_elapsed;
    const unsigned c1 = s->scanned_count, c2 = s->detected_count;
    std::string line;
    switch (event->event_id) {
    case QELO_EVENT_CMD_HANDLER_SCAN_STARTED:
        line = format_message("%d|%d|%u", base + 1, kind, 0u);
        break;
    case QELO_EVENT_CMD_HANDLER_SCAN_PAUSED:
        line = format_message("%d|%d|vm scan paused", base + 4, kind);
        break;
    case QELO_EVENT_CMD_HANDLER_SCAN_RESUMED:
        line = format_message("%d|%d|vm scan resumed", base + 5, kind);
        break;
    case QELO_EVENT_CMD_HANDLER_SCAN_STALLED:
        line = format_message("%d|%d|vm scan stalled", base + 9, kind);
        break;
    case QELO_EVENT_CMD_HANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED:
        line = format_message("%d|%d|%s|A directory was not scanned because the directory depth exceeded the "
                              "maximum directory depth limit.",
                              base + 19, kind, s->skipped_path != NULL ? s->skipped_path : "");
        break;
    // Reason 0 reports completion at base+2 with both counts; reason 1 reports base+7 when rc is
    // non-zero, else base+6 without the detected count; reason 2 reports base+8; any other reason
    // reports base+3. For example, scan_type 3, profile 5, reason 0, t1=10, t2=2, t3=8, c1=100,
    // c2=1 gives "9202|1|10|8|2|100|1".
    case QELO_EVENT_CMD_HANDLER_SCAN_STOPPED:
        if (s->reason == 0)
            line = format_message("%d|%d|%u|%u|%u|%u|%u", base + 2, kind, t1, t3, t2, c1, c2);
        else if (s->reason == 1 && s->rc != 0)
            line = format_message("%d|%d|cancelling vm scan failed(rc=%d,task_alive=%d)", base + 7, kind, s->rc,
                                  s->task_alive);
        else if (s->reason == 1)
            line = format_message("%d|%d|%u|%u|%u|%u", base + 6, kind, t1, t3, t2, c1);
        else if (s->reason == 2)
            line = format_message("%d|%d|%u|starting vm scan failed(rc=%d,task_alive=%d)", base + 8, kind, t1, s->rc,
                                  s->task_alive);
        else
            line = format_message("%d|%d|%u|%u|%u|%u|vm scan terminated(reason=%d,rc=%d,task_alive=%d)", base + 3,
                                  kind, t1, t3, t2, c1, s->reason, s->rc, s->task_alive);
        break;
    // Any other event id leaves the line empty, so text stays empty while 0 is still returned.
    default:
        break;
    }
    text = LocaleToWx(line.c_str(), line.size());
    QELO_LOG(QELO_LOG_INFO, "convert_agent_event = '%s'", line.c_str());
    return 0;
}

// A NULL report returns 0 without touching vm or ev.
long convert_bm_event(const qelo_bm_report_event_t *b, ZqAm_VmId &vm, ZqaPluginAm::CSqlWendalEvent &ev)
{
    if (b == NULL)
        return 0;
    CopyVmId(vm, b->vm_id);
    FillReportHead(ev, b->amConfigId, NowMsSecondResolution(), b->scanAction, b->scanResultAction, b->errorCode);
    ev.SetMalwareName(b->malwareName != NULL ? b->malwareName : "HX_MALWARE_BEHAVIOR");
    if (b->sectionId != NULL)
        ev.SetSectionId(b->sectionId);
    if (b->policyId != NULL)
        ev.SetPolicyId(b->policyId);
    ev.SetPatternVersion(b->patternVersion);
    ev.SetEngineVersion(b->engineVersion);
    if (b->fileMD5 != NULL)
        ev.SetFileMD5(b->fileMD5);
    if (b->fileSHA1 != NULL)
        ev.SetFileSHA1(b->fileSHA1);
    if (b->fileSHA256 != NULL)
        ev.SetFileSHA256(b->fileSHA256);
    ev.SetProcessName(b->processName);
    if (b->infectedFilePath != NULL)
        ev.SetInfectedFilePath(b->infectedFilePath);
    if (b->commandLine != NULL)
        ev.SetCommandLine(b->commandLine);
    if (b->target != NULL)
        ev.SetTarget(b->target);
    AssignValue(ev, ev.targetType, b->targetType);
    // Only target type 1 gets the target hashes, base name, size, types and object-process fields.
    if (b->targetType == 1) {
        if (b->targetMD5 != NULL)
            ev.SetTargetMD5(b->targetMD5);
        if (b->targetSHA1 != NULL)
            ev.SetTargetSHA1(b->targetSHA1);
        if (b->targetSHA256 != NULL)
            ev.SetTargetSHA256(b->targetSHA256);
        const char *target = b->target != NULL ? b->target : "";
        ev.SetTargetFileBaseName(BaseName(target));
        struct stat st;
        // stat looks the target path up in the daemon's own view of the file system; on failure
        // the size stays unset and errno is logged.
        if (stat(target, &st) == 0)
            AssignValue(ev, ev.targetFileSize, (int64_t)st.st_size);
        else
            QELO_LOG(QELO_LOG_ERR, "[CmdHdlr] stat(%s) failed: %d", target, errno);
        AssignValue(ev, ev.targetFileTrueType, b->targetFileTrueType);
        AssignValue(ev, ev.targetFileSubTrueType, b->targetFileSubTrueType);
        AssignValue(ev, ev.modificationTime, (int64_t)b->modificationTime);
        AssignValue(ev, ev.objProcessPid, b->objProcessPid);
        if (b->objCommandLine != NULL)
            ev.SetObjCommandLine(b->objCommandLine);
        if (b->objProcessUserName != NULL)
            ev.SetObjProcessUserName(b->objProcessUserName);
        AssignValue(ev, ev.objProcessLaunchTime, (int64_t)b->objProcessLaunchTime);
    }
    if (b->cve != NULL)
        ev.SetCVE(b->cve);
    if (b->mitre != NULL)
        ev.SetMITRE(b->mitre);
    ev.SetDetectionAggressivenessLevel(Cut4(b->detectionAggressivenessLevel).c_str());
    // uid and gid print as signed decimals, cut to 15 characters.
    ev.SetUserSid(format_message("%d", b->uid).substr(0, 15).c_str());
    ev.SetGroupID(format_message("%d", b->gid).substr(0, 15).c_str());
    if (b->userName != NULL)
        ev.SetUserName(b->userName);
    if (b->groupName != NULL)
        ev.SetGroupName(b->groupName);
    if (b->processChainInfo != NULL)
        ev.SetProcessChainInfo(b->processChainInfo);
    AssignValue(ev, ev.detectionTime, NowMs());
    ev.SetObjHashId(format_message("%ld", (long)b->objHash).substr(0, 20).c_str());
    return 0;
}

// Appends one text for the event, then one per item, each turned from UTF-8 XML into the locale
// encoding; always returns 0, and a NULL report leaves vm and texts untouched.
long convert_adc_event(const qelo_adc_report_event_s *a, ZqAm_VmId &vm, std::list<std::string> &texts)
{
    if (a == NULL)
        return 0;
    // One timestamp serves as the event's eventId and recordTime and as every item's eventId.
    const int64_t t = NowMsSecondResolution();
    ZqaPluginAm::CSqlAdcEvent ev;
    CopyVmId(vm, a->vm_id);
    AssignValue(ev, ev.eventId, t);
    FillReportHead(ev, a->amConfigId, t, a->action, a->actionResult, a->errorCode);
    ev.SetMalwareName("HEU_WENDAL_CRYPT");
    ev.SetTarget("Multiple");
    AssignValue(ev, ev.targetType, 3);
    auto locale = [](const std::string &s) { return LocaleToWx(s.data(), s.size()); };
    ev.SetPolicyId(locale(a->policyId));
    ev.SetPatternVersion(locale(a->patternVersion));
    ev.SetEngineVersion(locale(a->engineVersion));
    ev.SetFileSHA1(a->sha1);
    ev.SetInfectedFilePath(locale(a->infectedFilePath));
    ev.SetCommandLine(locale(a->commandLine));
    ev.SetProcessChainInfo(locale(a->processChain));
    // The full number: the ADC column is wider than the behaviour record's.
    ev.SetDetectionAggressivenessLevel(format_message("%d", a->aggressivenessLevel).c_str());
    // NULL pairs are skipped; every item gets restoreResult 1 and needRebootRestore 0.
    for (const qelo_adc_report_item_s *pair : a->items) {
        if (pair == NULL)
            continue;
        auto *item = new ZqaPluginAm::CSqlAdcEventItem();
        AssignValue(*item, item->eventId, t);
        AssignText(*item, item->attackingProgram, locale(pair->first));
        AssignText(*item, item->target, locale(pair->second));
        AssignValue(*item, item->restoreResult, 1);
        AssignValue(*item, item->needRebootRestore, 0);
        ev.AddChild(item);
    }
    std::string text;
    // If a character has no form in the locale encoding, WxToLocale leaves text empty and the
    // empty string is still pushed.
    WxToLocale(ZqaCore::Utf8ToWx(ev.toString(false).c_str()), text);
    texts.push_back(text);
    // WxToLocale clears text before each use, so nothing carries over from the previous record.
    for (size_t i = 0; i < ev.adcEventItems.Count(); ++i) {
        WxToLocale(ZqaCore::Utf8ToWx(ev.adcEventItems.Item(i)->toString(false).c_str()), text);
        texts.push_back(text);
    }
    return 0;
}
