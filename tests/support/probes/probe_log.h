// The call logs of probe and stand-in modules: one line appended with a single O_APPEND write, so lines of
// concurrent callers stay whole. Header-only: each probe is its own library.
#ifndef QELO_TEST_PROBE_LOG_H
#define QELO_TEST_PROBE_LOG_H

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace qprobe {

// Appends line and a newline to path; nothing when path is empty or cannot be opened.
inline void AppendLine(const std::string &path, std::string line)
{
    if (path.empty())
        return;
    line += '\n';
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

// AppendLine of a printf-formatted line (cut at 1022 characters).
__attribute__((format(printf, 2, 3))) inline void Log(const std::string &path, const char *fmt, ...)
{
    if (path.empty())
        return;
    char line[1023];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (n >= 0)
        AppendLine(path, line);
}

}  // namespace qprobe

#endif
