// The baseline of the scan benchmarks: a list of files read whole (open, 64 KiB reads, close) by T threads,
// the list split among them, so a scan's time can be put beside what reading its files costs.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qbench {

inline void ReadFilesWhole(const std::vector<std::string> &files, int threads)
{
    auto part = [&files](size_t from, size_t step) {
        std::vector<char> buf(65536);
        for (size_t i = from; i < files.size(); i += step) {
            int fd = open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                fprintf(stderr, "cannot open %s\n", files[i].c_str());
                exit(1);
            }
            while (read(fd, buf.data(), buf.size()) > 0) {
            }
            close(fd);
        }
    };
    std::vector<std::thread> all;
    for (int t = 0; t < threads; t++)
        all.emplace_back(part, (size_t)t, (size_t)threads);
    for (std::thread &th : all)
        th.join();
}

// The benchmark loop of that baseline: one untimed pass warms the page cache, then each iteration is timed.
template <typename State>
void TimeParallelRead(State &state, const std::vector<std::string> &files, int threads)
{
    ReadFilesWhole(files, threads);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        ReadFilesWhole(files, threads);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}

}  // namespace qbench
