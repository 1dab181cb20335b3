// Shared test helpers: a temporary folder removed with everything in it, and a capture of the lines that
// go through GLib's log front end.
#ifndef QELO_TEST_SUPPORT_H
#define QELO_TEST_SUPPORT_H

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>

namespace qtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + rel
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content);
// mkdir -p
void MakeDirs(const std::string &path);

// Polls cond every few milliseconds until it holds or the deadline passes; returns its last value.
bool WaitFor(const std::function<bool()> &cond, std::chrono::milliseconds deadline = std::chrono::seconds(5));

// Installs itself as GLib's default log handler for its lifetime and keeps every message text.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> Lines() const;
    // Lines that contain needle.
    std::vector<std::string> Matching(const std::string &needle) const;
    bool Contains(const std::string &needle) const { return !Matching(needle).empty(); }
    void Clear();

private:
    static void Handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer self);
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    GLogFunc old_handler_;
    gpointer old_data_;
};

}  // namespace qtest

#endif
