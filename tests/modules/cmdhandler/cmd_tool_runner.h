// Runs the agent command tool built beside the tests.
#ifndef CMD_TOOL_RUNNER_H
#define CMD_TOOL_RUNNER_H

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace ctest {

// Runs the tool with args (quoted for the shell by the caller); its standard output and exit status
// (-1 when it did not exit normally).
inline int RunTool(const std::string &args, std::string &out)
{
    std::string cmd = std::string(CMD_TEST_TOOL) + " " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace ctest

#endif
