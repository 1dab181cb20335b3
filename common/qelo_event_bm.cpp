/*
 * Allocates and frees the behaviour-monitoring report, and resets and copies the behaviour and
 * sensor engine configurations. The report is zero-filled at allocation, so any text never set
 * stays NULL, and free(NULL) does nothing. The init and copy functions return 1 on success and 0
 * when a pointer is NULL.
 */
#include "qelo_event_bm.h"

#include <cstdlib>

#include "qelo_record_alloc.h"

extern "C" {

qelo_bm_report_event_t *qelo_event_bm_report_new(void)
{
    return static_cast<qelo_bm_report_event_t *>(qelo_rec_calloc(1, sizeof(qelo_bm_report_event_t)));
}

void qelo_event_bm_report_free(qelo_bm_report_event_t *r)
{
    if (!r)
        return;
    // The list holds exactly the char* fields the report owns; the char arrays live inside the
    // record and are freed with it.
    char *const texts[] = {r->policyId,     r->sectionId,      r->infectedFilePath, r->commandLine,
                           r->target,       r->userName,       r->groupName,        r->fileMD5,
                           r->fileSHA1,     r->fileSHA256,     r->cve,              r->mitre,
                           r->malwareName,  r->extraText1,     r->extraText2,       r->extraText3,
                           r->objCommandLine, r->objProcessUserName, r->targetMD5,  r->targetSHA1,
                           r->targetSHA256, r->processChainInfo};
    // Keeps this list in step with the header's promise of 22 owned texts; a text added here
    // without updating the count fails to compile.
    static_assert(sizeof(texts) / sizeof(texts[0]) == 22, "the report owns 22 texts");
    for (char *t : texts)
        free(t);
    free(r);
}

}  // extern "C"

int qelo_bm_config_init(qelo_bmengine_config *c)
{
    if (!c)
        return 0;
    // The set is emptied as well, so a reused configuration keeps no entries from before.
    c->switch_1 = c->switch_2 = c->switch_3 = 0;
    c->value_1 = c->value_2 = 0;
    c->entries.clear();
    return 1;
}

int qelo_lirn_config_init(qelo_lirn_config *c)
{
    if (!c)
        return 0;
    c->switch_1 = 0;
    c->switch_2 = 0;
    c->switch_3 = 1;
    c->value_1 = 0;
    c->value_2 = 2;
    c->value_3 = 2;
    c->entries.clear();
    return 1;
}

int qelo_bm_config_copy(const qelo_bmengine_config *source, qelo_bmengine_config *destination)
{
    // Plain assignment replaces the destination's set with a full copy of the source's, so the two
    // never share entries.
    if (!source || !destination)
        return 0;
    *destination = *source;
    return 1;
}

int qelo_lirn_config_copy(const qelo_lirn_config *source, qelo_lirn_config *destination)
{
    if (!source || !destination)
        return 0;
    *destination = *source;
    return 1;
}
