// The agent core's disk log and trace switches.
//
// CLog2Disk is a wxLog target. Once the current settings tree holds both app.path.work and app.log.name,
// every record is appended to "<app.path.work>/<app.log.name>.log"; before that it goes to standard
// error. Records at every level pass through to the file (the framework's own level filter decides what
// reaches the target). Writes are whole lines under one lock, so threads that log through it directly
// (see CRunnable) do not mix their lines.
//
// Trace lines: LogTraceIsEnabled(module) is true when the module is named in the comma-separated lists
// app.trace or app.trace+; LogTrace writes "<time> Trace(<module>): <text>" to the same log, whether or
// not the module is enabled (callers ask first).
#ifndef ZQA_LOG_H
#define ZQA_LOG_H

#include <string>

#include <wx/log.h>

namespace ZqaCore {

class CLog2Disk : public wxLog {
public:
    CLog2Disk();
    ~CLog2Disk() override;

protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString &msg) override;
};

bool LogTraceIsEnabled(const char *module);
void LogTrace(const char *module, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The file CLog2Disk and LogTrace write to now, or "" while records go to standard error.
std::string LogFilePath();
// Appends one line (a line end is added) where the disk log writes.
void LogWriteLine(const std::string &line);

}  // namespace ZqaCore

#endif
