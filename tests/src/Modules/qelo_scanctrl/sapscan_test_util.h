// Helpers shared by the detector's tests: ASCII text in any of the three encodings.
#ifndef SAPSCAN_TEST_UTIL_H
#define SAPSCAN_TEST_UTIL_H

#include <stdint.h>

#include <string>

namespace sapscan_test {

// Each byte of s as one unit of the encoding (0: as is, 1: UTF-16LE, 2: UTF-16BE).
inline std::string Enc(const std::string &s, int enc)
{
    if (enc == 0)
        return s;
    std::string out;
    for (unsigned char c : s) {
        if (enc == 1) {
            out.push_back((char)c);
            out.push_back('\0');
        } else {
            out.push_back('\0');
            out.push_back((char)c);
        }
    }
    return out;
}

inline const uint8_t *U8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

}  // namespace sapscan_test

#endif
