// Process services of the agent core stand-in: pid files, running a program, file permissions, the
// crash handler, OpenSSL thread set-up and SQLite set-up.
#ifndef ZQA_PROCESS_H
#define ZQA_PROCESS_H

#include <wx/arrstr.h>
#include <wx/string.h>

namespace ZqaCore {

class CDom;

// The pid recorded in the file, or 0 when the file is missing, unreadable or holds no positive number.
int ReadPidFile(const wxString &path);
// Records the caller's pid as "<pid>\n", written under a temporary name and renamed over the file.
bool WritePidFile(const wxString &path);

// Runs program with args (args[0] is not the program: they are its arguments) directly, without a shell,
// standard input from /dev/null and standard output and error captured into output. status is the exit
// code, or -1 when the program did not exit normally. True when it ran and exited with 0; otherwise error
// says why.
bool Execute(const wxString &program, const wxArrayString &args, wxString &output, int &status,
             wxString &error);

// Removes group and other permissions from path; with recursive, from everything below a folder too
// (symbolic links are not followed).
bool SecureFileOrDirectory(const wxString &path, bool recursive);

// The stand-in writes no dumps: it logs the three arguments as
// InitCrashHandler("<dump file>", "<application>", <full dump 0|1>).
void InitCrashHandler(const wxString &dumpFile, const wxString &appName, bool fullDump);

// OpenSSL 3 locks by itself: nothing to set up or tear down.
void OpenSSLThreadSetup();
void OpenSSLThreadShutdown();

class CSqliteDatabase {
public:
    // Logs every key of the tree whose name begins with "sqlite.config" as "SQLite setting <key>=<value>".
    static void InitializeSQLite(CDom *dom);
    static void ShutdownSQLite();
};

}  // namespace ZqaCore

#endif
