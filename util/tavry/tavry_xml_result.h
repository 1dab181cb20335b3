// The prevalence result document read into numbers and texts. One object can take several documents;
// each overwrites only the members it names.
#ifndef TAVRY_XML_RESULT_H
#define TAVRY_XML_RESULT_H

#include <stdint.h>

#include <string>

#define TAVRY_NO_RATING 0xFEFEFEFEu

class __attribute__((visibility("default"))) TavryXMLResult {
public:
    uint32_t Rating = TAVRY_NO_RATING;  // "Rating", hexadecimal
    uint32_t Prevalence = 0;
    uint32_t Maturity = 0;
    uint32_t Feedback = 0;
    uint32_t RCA = 0;
    uint32_t TTL = 0;
    uint64_t Debut = 0;
    uint64_t Lastseen = 0;
    std::string Signer;
    std::string Filename;

    // True when the document's first element is "Result"; then its children set the members they name.
    bool ParseResult(const char *text);
    void DumpResult() const;
};

#endif
