// The shared table of detector fixtures: each runs through scan_file under every read size and short-read
// setting and must give the same verdict every time. Detector tests add rows from their own files with a
// static SapscanFixtureRegistrar.
#ifndef SAPSCAN_FIXTURES_H
#define SAPSCAN_FIXTURES_H

#include <string>
#include <vector>

#include "sapscan_scan.h"

namespace sapscan_test {

struct ScanFixture {
    std::string name;
    std::string content;  // the file's bytes
    int enc;              // encoding handed to scan_file
    scan_scanner_fn scanner;
    int expected;         // verdict: above 0 a finding, else 0 or below
};

inline std::vector<ScanFixture> &Fixtures()
{
    static std::vector<ScanFixture> rows;
    return rows;
}

struct SapscanFixtureRegistrar {
    explicit SapscanFixtureRegistrar(std::vector<ScanFixture> rows)
    {
        for (auto &r : rows)
            Fixtures().push_back(std::move(r));
    }
};

}  // namespace sapscan_test

#endif
