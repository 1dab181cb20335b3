// Stand-in for the agent core library's cipher for stored secrets, its hex coding and file opening.
//
// The cipher is AES-256-GCM. Its output is a random 12-byte IV, the ciphertext and the 16-byte tag;
// deciphering checks the tag and writes nothing unless it holds. Key selector 2 is the only key: 32 bytes
// read from the key file named by SetSymmKeyFilePath (default "zqa_core.key" in the working directory).
// Enciphering creates a missing key file once, with random bytes and mode 0600; no key is built in.
#ifndef ZQA_CRYPT_H
#define ZQA_CRYPT_H

#include <cstddef>
#include <cstdio>
#include <iosfwd>
#include <string>

#include <wx/string.h>

namespace ZqaCore {

enum { SYMM_KEY_SIZE = 32, SYMM_IV_SIZE = 12, SYMM_TAG_SIZE = 16 };

// The key file behind key selector 2. The host sets it at start; tests point it into a temporary folder.
void SetSymmKeyFilePath(const std::string &path);
std::string GetSymmKeyFilePath();

// encipher true: data is plain text, the stream receives IV | ciphertext | tag.
// encipher false: data is such an output, the stream receives the plain text.
// reserved must be false. Returns true on success; on failure nothing is written to the stream.
bool Crypt_SymmKeyOp(const void *data, size_t len, std::ostream &out, bool encipher, bool reserved, int keySelector);
// As Crypt_SymmKeyOp, then wipes the len input bytes, whatever the outcome.
bool Crypt_SymmKeyOp_and_Cleanse(void *data, size_t len, std::ostream &out, bool encipher, bool reserved,
                                 int keySelector);

// Two hex digits per byte, upper case when upperCase is true.
std::string toHexString(const void *data, size_t len, bool upperCase = false);
std::string toHexString(const std::string &bytes, bool upperCase = false);
// Reads digits of either case; false for an odd length or a character that is not a hex digit.
bool fromHexString(const std::string &hex, std::string &out);
bool fromHexString(const wxString &hex, std::string &out);

// fopen; a wxString path is passed on as UTF-8.
FILE *zqFopen(const char *path, const char *mode);
FILE *zqFopen(const std::string &path, const char *mode);
FILE *zqFopen(const wxString &path, const char *mode);

}  // namespace ZqaCore

#endif
