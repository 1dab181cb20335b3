// Helpers for the logging, state-file and agent-version tests.
#ifndef QELO_LOGSVC_SUPPORT_H
#define QELO_LOGSVC_SUPPORT_H

#include <string>
#include <vector>

namespace logsvc_test {

// Sends standard output (fd 1, and so stdio's stdout) into a file until Restore() or destruction.
class StdoutCapture {
public:
    explicit StdoutCapture(const std::string &file);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Puts standard output back and returns what was written meanwhile. Further calls return "".
    std::string Restore();

private:
    std::string file_;
    int saved_;
};

std::vector<std::string> SplitLines(const std::string &text);
// Lines of text that contain needle.
std::vector<std::string> LinesWith(const std::string &text, const std::string &needle);

}  // namespace logsvc_test

#endif
