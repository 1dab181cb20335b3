// Helpers of the filter tool chain tests: run a program in a folder, encipher a rule set, compile a
// document in process, read table files.
#ifndef ZQX_TEST_UTIL_H
#define ZQX_TEST_UTIL_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "zqc.h"

namespace zqxt {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs argv[0] with argv in cwd; stdout and stderr are captured.
RunResult RunProg(const std::vector<std::string> &argv, const std::string &cwd);

// Enciphers in to out with the tool; returns its exit status.
int Encipher(const std::string &in, const std::string &out, const std::string &salt = "");

// The agent and manager port settings every compiling rule set needs.
std::string BasePorts();
// Whether s holds what.
bool Has(const std::string &s, const std::string &what);
// The rest of a stream from its start.
std::string ReadStream(FILE *fp);

// A rule set document of the given body lines inside <fset>.
std::string Doc(const std::string &body);

// Compiles xml in process (raw input, preload looked for in dir). The header keeps the records; call
// zqx_free_tables when done. stderr/stdout of the compilation land in *err / *out when given.
void CompileInProcess(const std::string &xml, const std::string &dir, zqx_header *hdr, std::string *err = nullptr,
                      std::string *out = nullptr);

// Parses a document in process without the finishing; the parse state stays for inspection and is
// dropped at the end. A document left open (final = false) shows an element before its end. One at a
// time: the parse state is a process global.
class Parsed {
public:
    explicit Parsed(const std::string &xml, bool final = true, const std::function<void(zqx_pinfo *)> &setup = {});
    ~Parsed();
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    zqx_pinfo *pi() const { return pinfo; }
    const std::string &err() const { return err_; }
    const std::string &stats() const { return stats_; }

private:
    zqx_header hdr_;
    std::string err_, stats_;
};

std::vector<uint8_t> ReadBytes(const std::string &path);
void WriteBytes(const std::string &path, const std::vector<uint8_t> &b);
uint32_t Word(const std::vector<uint8_t> &b, size_t off);
void PutWord(std::vector<uint8_t> &b, size_t off, uint32_t v);

// Table images: unscramble everything after the header's mark (all but the plain trailer), scramble it
// again, and recompute the digest over the hashed items of an unscrambled image.
std::vector<uint8_t> Unscramble(const std::vector<uint8_t> &file);
std::vector<uint8_t> Scramble(const std::vector<uint8_t> &plain);
// Recomputes the digest of an unscrambled image into bytes 28..47; returns false if the layout does not
// walk to the trailer.
bool Reseal(std::vector<uint8_t> &plain);
// Walks an unscrambled image; fills mark offsets (tags 1..32) and the separator offset.
bool WalkLayout(const std::vector<uint8_t> &plain, std::vector<uint64_t> *marks, uint64_t *sep, uint64_t *end,
                std::vector<uint8_t> *digest);

// Reads a file into an 8-aligned buffer owned by the caller (free with free()).
uint8_t *AlignedCopy(const std::vector<uint8_t> &b);

}  // namespace zqxt

#endif
