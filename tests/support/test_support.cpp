#include <algorithm>
#include "test_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

namespace qtest {

TempDir::TempDir()
{
    const char *base = g_get_tmp_dir();
    std::string tmpl = std::string(base) + "/qelo-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error(std::string("mkdtemp failed: ") + strerror(errno));
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
        // Nothing sensible to do in a destructor; the folder stays behind in the temporary area.
    }
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void MakeDirs(const std::string &path)
{
    if (g_mkdir_with_parents(path.c_str(), 0755) != 0)
        throw std::runtime_error("cannot create " + path);
}

bool WaitFor(const std::function<bool()> &cond, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Captures are found through this registry, not through GLib's user data: a line logged late by a pool
// thread (an asynchronous event still being delivered when a test ends) must never reach a capture that
// has gone out of scope. The newest live capture takes the lines; with none left, GLib's own handler does.
namespace {
std::mutex g_capture_mu;
std::vector<LogCapture *> g_captures;
GLogFunc g_saved_handler = nullptr;
gpointer g_saved_data = nullptr;
}  // namespace

LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> lock(g_capture_mu);
    if (g_captures.empty())
        g_saved_handler = g_log_set_default_handler(&LogCapture::Handler, nullptr);
    g_captures.push_back(this);
    old_handler_ = nullptr;
    old_data_ = nullptr;
}

LogCapture::~LogCapture()
{
    std::lock_guard<std::mutex> lock(g_capture_mu);
    g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
    if (g_captures.empty())
        g_log_set_default_handler(g_saved_handler, g_saved_data);
}

void LogCapture::Handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    {
        std::lock_guard<std::mutex> lock(g_capture_mu);
        if (!g_captures.empty()) {
            LogCapture *cap = g_captures.back();
            std::lock_guard<std::mutex> lines(cap->mu_);
            cap->lines_.emplace_back(message ? message : "");
            return;
        }
    }
    g_log_default_handler(domain, level, message, nullptr);
}

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

std::vector<std::string> LogCapture::Matching(const std::string &needle) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto &l : lines_)
        if (l.find(needle) != std::string::npos)
            out.push_back(l);
    return out;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
}

}  // namespace qtest
