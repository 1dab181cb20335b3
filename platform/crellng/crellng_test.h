// Test-only control of the rating engine stand-in. The same settings can come from "crellng_test.ctl" in
// the working folder, read at every HX_CS_initEng, one per line:
//   version A B C             the engine version
//   fail CALL CODE            CALL (e.g. "HX_CS_rateFileCtx", or "HX_CS_setOption#4" for one option) gives CODE
//   result HEX CODE [DOC]     a rating whose SHA-1 (or, without one, MD5) is HEX gives CODE and DOC
// A rating of an unscripted digest gives 1 and "<Result><Prevalence>1</Prevalence></Result>".
#ifndef CRELLNG_TEST_H
#define CRELLNG_TEST_H

#include <string>
#include <vector>

#include "crellng.h"

// Back to version 0.0.0, no failures, no results, the gate open, an empty journal.
CRELLNG_API void crellng_test_reset();
CRELLNG_API void crellng_test_set_version(int major, int minor, int build);
// code 1 removes the failure again.
CRELLNG_API void crellng_test_fail(const std::string &call, int code);
CRELLNG_API void crellng_test_set_result(const std::string &hex, int code, const std::string &doc);
// While held, ratings wait inside HX_CS_rateFileCtx; crellng_test_in_flight() counts the waiting ones.
CRELLNG_API void crellng_test_hold(bool hold);
CRELLNG_API int crellng_test_in_flight();
// Journal lines, oldest first:
//   "initEng ID PRODUCT FLAGS", "uninitEng", "purgeCache", "enableLog N",
//   "option NUMBER SIZE VALUE" (u32 options in decimal; 1: "HOST PORT"; 2: "TYPE PORT HOST USER PASSWORD";
//   12: the text), "create ID", "clean ID", "destroy ID", "guid ID TEXT",
//   "rate ID sha1=HEX md5=HEX items=NAME:VALUE,..." (absent digests "-").
CRELLNG_API std::vector<std::string> crellng_test_journal();
CRELLNG_API void crellng_test_clear_journal();

#endif
