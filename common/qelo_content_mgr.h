// Whole-file and in-memory cipher for the data files that the installation ships enciphered (the feature
// mapping among them). The stored form is the bare AES-256-GCM stream: ciphertext only, as long as the
// plaintext, no header, no tag, one IV for every file, so installed files stay readable.
//
// The key and IV are installation settings kept in GetBinDir() + "etc/content.key" (mode 0600), with the
// lines "key=" (64 hex digits) and "iv=" (24 hex digits). They are read on each call and never logged.
#ifndef QELO_CONTENT_MGR_H
#define QELO_CONTENT_MGR_H

#include <string>

class ContentMgr {
public:
    static ContentMgr *GetInstance();

    virtual ~ContentMgr();

    // outLen must be 0 on entry; out must hold at least inLen bytes.
    bool EncryptContentAES256GCM(const unsigned char *in, int inLen, unsigned char *out, int &outLen);
    bool DecryptContentAES256GCM(const unsigned char *in, int inLen, unsigned char *out, int &outLen);

    // The caller frees *buffer with free(); it is not NUL-terminated.
    bool DecryptFileToBuffer(const char *path, char **buffer, int &length);

    bool EncryptFile(const char *inPath, const char *outPath);
    bool DecryptFile(const char *inPath, const char *outPath);

    // Where the key settings of this installation live.
    static std::string KeyFilePath();
    // Writes a fresh random key and IV to KeyFilePath() with mode 0600 (creating its folder). An existing
    // file is kept unless overwrite is set, since replacing it makes every enciphered file unreadable.
    static bool GenerateKeyFile(bool overwrite);

    ContentMgr(const ContentMgr &) = delete;
    ContentMgr &operator=(const ContentMgr &) = delete;

private:
    ContentMgr();
    bool Transform(bool encrypt, const unsigned char *in, int inLen, unsigned char *out, int &outLen);
    bool TransformFile(bool encrypt, const char *inPath, const char *outPath);
};

#endif
