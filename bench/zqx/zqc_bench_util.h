// What the filter compiler benchmarks share: enciphering a generated rule set with the tool, and the
// baseline pass of a file through the compiler's input chain into Expat with empty callbacks.
#ifndef ZQC_BENCH_UTIL_H
#define ZQC_BENCH_UTIL_H

#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <expat.h>

#include "zqc.h"

extern char **environ;

namespace zqcbench {

// Writes doc to plain, enciphers it to enc with a fixed salt and removes plain; false on any failure.
inline bool WriteEnciphered(const char *tool, const std::string &doc, const std::string &plain, const std::string &enc) {
    FILE *fp = fopen(plain.c_str(), "wb");
    if (!fp) return false;
    bool ok = fwrite(doc.data(), 1, doc.size(), fp) == doc.size();
    if (fclose(fp) != 0 || !ok) return false;
    const char *argv[] = {tool, plain.c_str(), enc.c_str(), "00112233445566778899aabbccddeeff", nullptr};
    pid_t pid;
    int st = 0;
    ok = posix_spawn(&pid, tool, nullptr, nullptr, (char **)argv, environ) == 0 && waitpid(pid, &st, 0) == pid &&
         WIFEXITED(st) && WEXITSTATUS(st) == 0;
    unlink(plain.c_str());
    return ok;
}

inline void NoStart(void *, const XML_Char *, const XML_Char **) {}
inline void NoEnd(void *, const XML_Char *) {}
inline void NoText(void *, const XML_Char *, int) {}

// One pass as the compiler reads: the input chain, lines of at most 1,023 bytes, Expat. false on errors.
inline bool ChainIntoExpat(const std::string &file) {
    FILE *in = fopen(file.c_str(), "rb");
    BIO *chain = in ? zqc_crypto_setup(in) : nullptr;
    if (!chain) {
        if (in) fclose(in);
        return false;
    }
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetElementHandler(p, NoStart, NoEnd);
    XML_SetCharacterDataHandler(p, NoText);
    char line[1024];
    int got;
    bool ok = true;
    while (ok && (got = BIO_gets(chain, line, sizeof line)) > 0) ok = XML_Parse(p, line, got, 0) != XML_STATUS_ERROR;
    ok = ok && XML_Parse(p, "", 0, 1) != XML_STATUS_ERROR;
    XML_ParserFree(p);
    zqc_crypto_cleanup(chain);
    fclose(in);
    return ok;
}

}  // namespace zqcbench

#endif
