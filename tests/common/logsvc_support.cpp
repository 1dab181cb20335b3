/*
 * Redirects file descriptor 1 into a file for StdoutCapture and hands the captured text back on
 * Restore, putting the saved descriptor back then or on destruction; SplitLines and LinesWith cut
 * that text up so tests can search it line by line.
 */
#include "logsvc_support.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "test_support.h"

namespace logsvc_test {

StdoutCapture::StdoutCapture(const std::string &file) : file_(file), saved_(-1)
{
    // Flushing first keeps text already buffered by stdio out of the capture file.
    fflush(stdout);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // When the file cannot be opened, saved_ stays -1, so Restore returns "" and standard output
    // is never moved.
    if (fd < 0)
        return;
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
}

StdoutCapture::~StdoutCapture()
{
    Restore();
}

std::string StdoutCapture::Restore()
{
    if (saved_ < 0)
        return "";
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    return qtest::ReadFile(file_);
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // A final newline adds no empty line: "a\nb\n" gives {"a","b"}, while "a\n\nb" keeps its empty
    // middle line.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> LinesWith(const std::string &text, const std::string &needle)
{
    std::vector<std::string> out;
    for (auto &l : SplitLines(text))
        if (l.find(needle) != std::string::npos)
            out.push_back(l);
    return out;
}

}  // namespace logsvc_test
