/*
 * Implements the three C entry points with two files in the working directory. InitHCEngine reads
 * the control file's first word and fails only when that word is init_fail. FiniHCEngine and
 * DoHealthCheck each append their own name as a line to the record file.
 */
#include "qelo_healthcheck.h"

#include <stdio.h>
#include <string.h>

namespace {

const char *const kControlFile = "qelo_healthcheck.ctl";
const char *const kRecordFile = "qelo_healthcheck.rec";

}  // namespace

extern "C" __attribute__((visibility("default"))) int InitHCEngine(void)
{
    FILE *fp = fopen(kControlFile, "r");
    // A missing control file means success.
    if (fp == NULL)
        return 0;
    char word[32] = "";
    int got = fscanf(fp, "%31s", word);
    fclose(fp);
    // At most 31 characters are read, so only a first word of exactly init_fail gives -1; an empty
    // file gives 0.
    return got == 1 && strcmp(word, "init_fail") == 0 ? -1 : 0;
}

extern "C" __attribute__((visibility("default"))) int FiniHCEngine(void)
{
    FILE *fp = fopen(kRecordFile, "a");
    // -1 only when the record file cannot be opened for appending.
    if (fp == NULL)
        return -1;
    fputs("FiniHCEngine\n", fp);
    fclose(fp);
    return 0;
}

extern "C" __attribute__((visibility("default"))) int DoHealthCheck(void)
{
    FILE *fp = fopen(kRecordFile, "a");
    if (fp == NULL)
        return -1;
    fputs("DoHealthCheck\n", fp);
    fclose(fp);
    return 0;
}
