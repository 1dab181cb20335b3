// An I/O plug-in over a real file, for tests of code that reads through qelo_ioplugin. It records every
// read request and can be told to fail the seek, land the seek elsewhere, fail a given read or return
// short reads. Replace, set size and the extended attributes answer with scripted results and are counted;
// attributes come from the open file (kind 0x1000) unless a failure is scripted.
#ifndef QELO_TEST_FILE_IOPLUGIN_H
#define QELO_TEST_FILE_IOPLUGIN_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "qelo_ioplugin.h"

namespace qtest {

class FileIoPlugin {
public:
    explicit FileIoPlugin(const std::string &path);
    ~FileIoPlugin();
    FileIoPlugin(const FileIoPlugin &) = delete;
    FileIoPlugin &operator=(const FileIoPlugin &) = delete;

    bool ok() const { return fd_ >= 0; }
    qelo_ioplugin *plugin() { return &rec_; }

    // Faults, all off by default.
    void FailSeek(int32_t rc = -1) { seek_rc_ = rc; }
    void SeekLandsOn(uint32_t pos) { seek_lands_ = (int64_t)pos; }
    void FailRead(int k, int32_t rc = -1) { fail_read_ = k, fail_read_rc_ = rc; }  // k: 1-based read number
    void MaxPerRead(uint32_t m) { max_read_ = m; }
    // Results of the slots that would change the file (which never changes here) and of cf_GetAttrEx.
    void ReplaceResult(int32_t rc) { replace_rc_ = rc; }
    void SetSizeResult(int32_t rc) { setsize_rc_ = rc; }
    void GetAttrExResult(int32_t rc) { getattr_rc_ = rc; }
    int Replaces() const { return replaces_; }
    int SetSizes() const { return setsizes_; }
    int GetAttrExs() const { return getattrs_; }
    // Every seek asked for, as {offset, whence}, in order.
    const std::vector<std::pair<int32_t, int32_t>> &SeekCalls() const { return seek_calls_; }

    // Counts asked for by every cf_Read, in order.
    const std::vector<uint32_t> &Reads() const { return reads_; }
    int Seeks() const { return seeks_; }
    int Frees() const { return frees_; }
    // Where the file is positioned now; -1 when it is not open.
    long long Position() const;

private:
    static int32_t GetSize(void *priv, int32_t *size);
    static int32_t GetSizeEx(void *priv, uint64_t *size);
    static int32_t Seek(void *priv, int32_t offset, uint32_t *new_pos, int32_t whence);
    static int32_t Read(void *priv, void *buf, uint32_t count, uint32_t *nread);
    static void Free(qelo_ioplugin *self);
    static int32_t SetSize(void *priv, int32_t size);
    static int32_t Replace(void *priv, void *resource);
    static int32_t GetAttrEx(void *priv, uint64_t kind_mask, void *buf, int32_t *len);

    qelo_ioplugin rec_{};
    int fd_ = -1;
    int32_t seek_rc_ = 0;
    int64_t seek_lands_ = -1;
    int fail_read_ = 0;
    int32_t fail_read_rc_ = -1;
    uint32_t max_read_ = 0;
    std::vector<uint32_t> reads_;
    int seeks_ = 0;
    int frees_ = 0;
    int32_t replace_rc_ = 0;
    int32_t setsize_rc_ = 0;
    int32_t getattr_rc_ = 0;
    int replaces_ = 0;
    int setsizes_ = 0;
    int getattrs_ = 0;
    std::vector<std::pair<int32_t, int32_t>> seek_calls_;
};

}  // namespace qtest

#endif
