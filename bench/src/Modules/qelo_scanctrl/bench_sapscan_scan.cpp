// scan_file over a 64 MiB file in the page cache with a scanner that runs bt_chars_find for "<" over each
// chunk, beside a baseline that reads the same file through the same plug-in in 4032-byte reads and runs
// bt_chars_find over each chunk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sapscan_scan.h"

namespace {

// The plug-in's priv pointer is the address of this struct, which Seek and Read cast back to get
// the descriptor.
struct FileIo {
    int fd = -1;
};

// Returns 0 with the new position, or -1 when lseek fails. Positions in the 64 MiB file fit in the
// 32-bit result.
int32_t Seek(void *priv, int32_t offset, uint32_t *new_pos, int32_t whence)
{
    off_t at = lseek(static_cast<FileIo *>(priv)->fd, offset, whence == 2 ? SEEK_END : SEEK_SET);
    if (at < 0)
        return -1;
    *new_pos = (uint32_t)at;
    return 0;
}

// At end of file read returns 0, so *nread is 0, which is how the baseline loop knows to stop.
int32_t Read(void *priv, void *buf, uint32_t count, uint32_t *nread)
{
    ssize_t n = read(static_cast<FileIo *>(priv)->fd, buf, count);
    if (n < 0)
        return -1;
    *nread = (uint32_t)n;
    return 0;
}

// Built once through F(). The file is 64 copies of one 1 MiB block, read from the page cache after
// the first pass.
struct BigFile {
    std::string path;
    FileIo io;
    qelo_ioplugin rec{};
    uint16_t lt[256];

    BigFile()
    {
        char tmpl[] = "/tmp/bench_sapscan_XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        std::string block(1 << 20, 'a');
        for (size_t i = 0; i < block.size(); i++)
            block[i] = (char)(' ' + (i * 7) % 28);  // printable, never "<"
        for (int i = 0; i < 64; i++)
            if (write(fd, block.data(), block.size()) != (ssize_t)block.size())
                abort();
        close(fd);
        io.fd = open(path.c_str(), O_RDONLY);
        rec.size = QELO_IOPLUGIN_SIZE_VALUE;
        rec.priv = &io;
        rec.cf_Seek = Seek;
        rec.cf_Read = Read;
        bt_chars_init(lt);
        bt_chars_add(lt, "<", 1, 1);
    }
    ~BigFile()
    {
        close(io.fd);
        unlink(path.c_str());
    }
};

BigFile &F()
{
    static BigFile f;
    return f;
}

// Reports through pos the offset of the first "<" and returns 1 when one is found (off < len).
// Otherwise pos ends at the chunk end and 0 is returned. With this file every chunk takes the
// second path.
int FindLt(scan_ctx *, const uint8_t *, const uint8_t *data, int len, const uint8_t **pos, int enc)
{
    int off = bt_chars_find(F().lt, 1, data, len, enc);
    *pos = data + off;
    return off < len ? 1 : 0;
}

void BM_ScanFile(benchmark::State &state)
{
    BigFile &f = F();
    for (auto _ : state)
        benchmark::DoNotOptimize(scan_file(&f.rec, "big", 0, 0, FindLt));
    state.SetBytesProcessed((int64_t)state.iterations() * (64 << 20));
}

// Rewinds and then reads 4032-byte chunks until a read fails or returns 0 bytes. It counts the
// chunks holding a "<", which is always 0 here.
void BM_BaselineReadAndFind(benchmark::State &state)
{
    BigFile &f = F();
    std::vector<uint8_t> buf(4032);
    for (auto _ : state) {
        uint32_t pos = 0, n = 0;
        f.rec.cf_Seek(f.rec.priv, 0, &pos, 0);
        int found = 0;
        while (f.rec.cf_Read(f.rec.priv, buf.data(), 4032, &n) == 0 && n > 0)
            found += bt_chars_find(f.lt, 1, buf.data(), (int)n, 0) < (int)n;
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (64 << 20));
}

BENCHMARK(BM_BaselineReadAndFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
