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

LogCapture::LogCapture()
{
    old_handler_ = g_log_set_default_handler(&LogCapture::Handler, this);
    old_data_ = nullptr;
}

LogCapture::~LogCapture()
{
    g_log_set_default_handler(old_handler_, old_data_);
}

void LogCapture::Handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
{
    auto *cap = static_cast<LogCapture *>(self);
    std::lock_guard<std::mutex> lock(cap->mu_);
    cap->lines_.emplace_back(message ? message : "");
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
