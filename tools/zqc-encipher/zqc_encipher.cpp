// Usage: zqc-encipher <in.xml> <out.enc> [salt as 32 hex digits] (-h or --help prints the usage)
// Enciphers a plain rule set the way zqc deciphers it: "Salted__", a 16-byte salt, then AES-256-CBC with
// key and IV from PBKDF2-HMAC-SHA512 (1,000 rounds) over the built-in pass phrase.
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "zqx_config.h"

// Turns one hex digit of either case into 0 to 15, or -1 for any other character, which rejects
// the salt.
static int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static const char kUsage[] = "usage: zqc-encipher <in.xml> <out.enc> [salt-hex-32]\n"
                             "Enciphers a plain XML rule set as zqc deciphers it; the salt is random unless given.\n";

int main(int argc, char **argv) {
    // Help is checked before option errors, so "-h" wins anywhere on the line.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    // A lone "-" passes this check and is taken as a file name.
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "zqc-encipher: unknown option %s\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (argc != 3 && argc != 4) {
        fputs(kUsage, stderr);
        return 2;
    }
    unsigned char salt[16];
    if (argc == 4) {
        if (strlen(argv[3]) != 32) {
            fprintf(stderr, "salt must be 32 hex digits\n");
            return 2;
        }
        // Two digits make one byte, high digit first. For example, "3f" gives 3*16+15 = 63.
        for (int i = 0; i < 16; i++) {
            int h = hexval(argv[3][2 * i]), l = hexval(argv[3][2 * i + 1]);
            if (h < 0 || l < 0) {
                fprintf(stderr, "salt must be 32 hex digits\n");
                return 2;
            }
            salt[i] = (unsigned char)(h * 16 + l);
        }
    } else if (RAND_bytes(salt, sizeof salt) != 1) {
        fprintf(stderr, "no random salt\n");
        return 1;
    }
    FILE *in = fopen(argv[1], "rb");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    FILE *out = fopen(argv[2], "wb");
    if (!out) {
        perror(argv[2]);
        fclose(in);
        return 1;
    }
    // The pass phrase comes from the build configuration and is wiped as soon as the key is
    // derived.
    unsigned char pass[32] = ZQC_PASSPHRASE_BYTES;
    unsigned char derived[48];
    // 48 derived bytes are split into a 32-byte AES-256 key and a 16-byte IV (derived+32).
    int ok = PKCS5_PBKDF2_HMAC((const char *)pass, sizeof pass, salt, sizeof salt, 1000, EVP_sha512(), 48, derived);
    OPENSSL_cleanse(pass, sizeof pass);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ok = ok == 1 && ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, derived, derived + 32) == 1;
    OPENSSL_cleanse(derived, sizeof derived);
    // The header is the OpenSSL enc layout: the magic "Salted__" followed by the salt, then the
    // ciphertext.
    ok = ok && fwrite("Salted__", 1, 8, out) == 8 && fwrite(salt, 1, 16, out) == 16;
    // obuf leaves room beyond ibuf, since an update can emit up to one block more than it was
    // given.
    unsigned char ibuf[4096], obuf[4096 + 32];
    size_t n;
    int olen;
    while (ok && (n = fread(ibuf, 1, sizeof ibuf, in)) > 0) {
        ok = EVP_EncryptUpdate(ctx, obuf, &olen, ibuf, (int)n) == 1 && fwrite(obuf, 1, (size_t)olen, out) == (size_t)olen;
    }
    // Final adds PKCS#7 padding. For example, a 4096-byte input gets a full extra 16-byte block:
    // 4112 bytes of ciphertext, 4136 bytes in the file.
    ok = ok && !ferror(in) && EVP_EncryptFinal_ex(ctx, obuf, &olen) == 1 &&
         fwrite(obuf, 1, (size_t)olen, out) == (size_t)olen;
    OPENSSL_cleanse(ibuf, sizeof ibuf);
    EVP_CIPHER_CTX_free(ctx);
    fclose(in);
    // A failing fclose counts as failure, because buffered writes can fail only then.
    if (fclose(out) != 0) ok = 0;
    if (!ok) {
        fprintf(stderr, "encipher failed\n");
        // A partial output file is removed on any failure.
        remove(argv[2]);
        return 1;
    }
    return 0;
}
