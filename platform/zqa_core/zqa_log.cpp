/*
 * Sends log lines to a file named by the current settings tree, or to standard error, and decides
 * which modules have tracing on. LogWriteLine works out the path on every call, so output follows
 * later changes to app.path.work or app.log.name. Each line opens, appends and closes the file
 * under one mutex. CLog2Disk and LogTrace both end in LogWriteLine.
 */
#include "zqa_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "zqa_dom.h"
#include "zqa_xml_object.h"

namespace ZqaCore {

namespace {

std::mutex s_writeMu;

// Loops because write may accept fewer bytes than asked. It retries on EINTR and stops on any
// other error, which can leave a partial line.
void WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

bool ListNames(const std::string &list, const char *module)
{
    const std::string want(module);
    size_t start = 0;
    // Using <= checks the item after the last comma. An empty list is one empty item, which never
    // equals a non-empty module. Spaces are trimmed, so "net, db " matches "db".
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string item = list.substr(start, end - start);
        while (!item.empty() && item.front() == ' ') item.erase(0, 1);
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (item == want) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string LogFilePath()
{
    CDom *dom = CDom::Current();
    if (!dom) return std::string();
    std::string work = dom->Get("app.path.work");
    std::string name = dom->Get("app.log.name");
    if (work.empty() || name.empty()) return std::string();
    return work + "/" + name + ".log";
}

void LogWriteLine(const std::string &line)
{
    std::string text = line;
    text += '\n';
    const std::string path = LogFilePath();
    std::lock_guard<std::mutex> lock(s_writeMu);
    if (!path.empty()) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            WriteAll(fd, text);
            ::close(fd);
            return;
        }
    }
    // Reached when no path is set or the file cannot be opened.
    WriteAll(STDERR_FILENO, text);
}

CLog2Disk::CLog2Disk() = default;
CLog2Disk::~CLog2Disk() = default;

void CLog2Disk::DoLogTextAtLevel(wxLogLevel, const wxString &msg)
{
    LogWriteLine(WxToUtf8(msg));
}

bool LogTraceIsEnabled(const char *module)
{
    CDom *dom = CDom::Current();
    if (!dom || !module || !*module) return false;
    return ListNames(dom->Get("app.trace"), module) || ListNames(dom->Get("app.trace+"), module);
}

void LogTrace(const char *module, const char *format, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, format);
    // vsnprintf cuts text longer than 4095 bytes.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);

    char stamp[32];
    time_t now = std::time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    LogWriteLine(std::string(stamp) + " Trace(" + (module ? module : "") + "): " + text);
}

}  // namespace ZqaCore
