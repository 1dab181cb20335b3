/*
 * Reads a prevalence result XML with tinyxml2 and logs it. ParseResult walks the direct children
 * of a root named Result and turns each recognized element's text into a member, leaving members
 * whose elements are absent as they were. DumpResult only logs the current values at debug level,
 * so it shows whatever earlier parses left behind.
 */
#include "tavry_xml_result.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <tinyxml2.h>

#include "qelo_log.h"

#define TAVRY_LOG(level, fmt, ...) QELO_LOG(level, "[TAVRYUTIL] " fmt, ##__VA_ARGS__)

namespace {

// strtoul's reading: leading blanks, trailing characters ignored, nothing readable gives 0; never throws.
unsigned long Number(const char *text, int base)
{
    // A NULL text, which GetText gives for an element with no text, reads as 0.
    return text ? strtoul(text, NULL, base) : 0;
}

}  // namespace

bool TavryXMLResult::ParseResult(const char *text)
{
    if (text == NULL)
        return false;
    // Whitespace is kept as written: the numbers still parse because strtoul skips leading blanks,
    // but Signer and Filename keep any surrounding spaces.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    doc.Parse(text);
    const tinyxml2::XMLElement *root = doc.FirstChildElement();
    // A parse error, an empty document or a root of another name returns false before any member
    // is touched.
    if (doc.Error() || root == NULL || strcmp(root->Name(), "Result") != 0)
        return false;
    // Only direct children of Result count. Names compare case-sensitively, unknown elements are
    // skipped, and a repeated element overwrites the earlier value.
    for (const tinyxml2::XMLElement *e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const char *name = e->Name();
        const char *value = e->GetText();
        if (strcmp(name, "Rating") == 0)
            Rating = (uint32_t)Number(value, 16);  // base 16 takes an optional 0x
        else if (strcmp(name, "Prevalence") == 0)
            Prevalence = (uint32_t)Number(value, 10);
        else if (strcmp(name, "Maturity") == 0)
            Maturity = (uint32_t)Number(value, 10);
        else if (strcmp(name, "Feedback") == 0)
            Feedback = (uint32_t)Number(value, 10);
        else if (strcmp(name, "RCA") == 0)
            RCA = (uint32_t)Number(value, 10);
        else if (strcmp(name, "TTL") == 0)
            TTL = (uint32_t)Number(value, 10);
        else if (strcmp(name, "Debut") == 0)
            Debut = (uint64_t)Number(value, 10);
        else if (strcmp(name, "Lastseen") == 0)
            Lastseen = (uint64_t)Number(value, 10);
        else if (strcmp(name, "Signer") == 0)
            Signer = value ? value : "";
        else if (strcmp(name, "Filename") == 0)
            Filename = value ? value : "";
    }
    // True even when no child was recognized.
    return true;
}

void TavryXMLResult::DumpResult() const
{
    TAVRY_LOG(QELO_LOG_DEBUG, "Dump Tavry XML Result start");
    TAVRY_LOG(QELO_LOG_DEBUG, "Rating=0x%08X", Rating);
    TAVRY_LOG(QELO_LOG_DEBUG, "Prevalence=%u", Prevalence);
    TAVRY_LOG(QELO_LOG_DEBUG, "Maturity=%u", Maturity);
    TAVRY_LOG(QELO_LOG_DEBUG, "Signer=%s", Signer.c_str());
    TAVRY_LOG(QELO_LOG_DEBUG, "Debut=%" PRIu64, Debut);
    TAVRY_LOG(QELO_LOG_DEBUG, "Lastseen=%" PRIu64, Lastseen);
    TAVRY_LOG(QELO_LOG_DEBUG, "Feedback=%u", Feedback);
    TAVRY_LOG(QELO_LOG_DEBUG, "RCA=%u", RCA);
    TAVRY_LOG(QELO_LOG_DEBUG, "TTL=%u", TTL);
    TAVRY_LOG(QELO_LOG_DEBUG, "Filename=%s", Filename.c_str());
    TAVRY_LOG(QELO_LOG_DEBUG, "Dump Tavry XML Result end");
}
