// The tree the manual-scan benchmarks scan: files spread over a folder of `tops` folders with `subs` folders
// each, sizes drawn from 512 B, 2, 4, 16 and 64 KiB, every `detect_every`-th file holding only the EICAR
// string. Each benchmark keeps its own shape and seed, so its figures stay comparable from run to run.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace qbench {

// The test string, kept scrambled (rot13) so that it never sits verbatim in the source tree.
inline std::string Eicar()
{
    std::string s = "K5B!C%@NC[4\\CMK54(C^)7PP)7}$RVPNE-FGNAQNEQ-NAGVIVEHF-GRFG-SVYR!$U+U*";
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z')
            c = (char)('A' + (c - 'A' + 13) % 26);
        else if (c >= 'a' && c <= 'z')
            c = (char)('a' + (c - 'a' + 13) % 26);
    }
    return s;
}

struct ScanTreeShape {
    int tops, subs, files, detect_every;
    unsigned seed;
};

// Makes the tree afresh at root and returns its files in the order made; exits with a message on failure.
inline std::vector<std::string> MakeScanTree(const std::string &root, const ScanTreeShape &shape)
{
    auto die = [](const std::string &what) {
        fprintf(stderr, "cannot make the scan tree: %s\n", what.c_str());
        exit(1);
    };
    std::string cmd = "rm -rf '" + root + "' && mkdir -p '" + root + "'";
    if (system(cmd.c_str()) != 0)
        die(root);
    std::vector<std::string> folders;
    for (int t = 0; t < shape.tops; t++) {
        std::string top = root + "/t" + std::to_string(t);
        folders.push_back(top);
        for (int s = 0; s < shape.subs; s++)
            folders.push_back(top + "/s" + std::to_string(s));
    }
    for (const std::string &f : folders)
        if (mkdir(f.c_str(), 0755) != 0)
            die(f);
    std::mt19937 rng(shape.seed);
    const size_t sizes[] = {512, 2048, 4096, 16384, 65536};
    const std::string block(65536, 'q'), eicar = Eicar();
    std::vector<std::string> files;
    for (int i = 0; i < shape.files; i++) {
        std::string path = folders[(size_t)i % folders.size()] + "/f" + std::to_string(i) + ".bin";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            die(path);
        bool detect = i % shape.detect_every == shape.detect_every - 1;
        const char *data = detect ? eicar.data() : block.data();
        size_t n = detect ? eicar.size() : sizes[rng() % 5];
        if (write(fd, data, n) != (ssize_t)n)
            die(path);
        close(fd);
        files.push_back(path);
    }
    return files;
}

}  // namespace qbench
