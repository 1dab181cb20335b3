// The agent core's archive extraction.
//
// Entry names come from outside: before anything happens every name is checked, and an archive with an
// absolute name, a ".." component or a symbolic-link entry is refused whole (no callback runs, nothing
// is written, the result is false). Extraction creates missing subfolders, never writes through an
// existing symbolic link (a link on the way or at the destination fails the archive), and drops set-id
// and sticky bits and group and other write bits from the stored permissions.
//
// Expansion is bounded: an archive whose entries declare more than the caller's limit in all is refused
// before anything is written, and an entry that yields more bytes than it declares fails the archive.
// Entries are written under temporary names and put in place only once every entry has been extracted,
// so a failed archive leaves nothing behind (no file, no folder it created, no existing file replaced).
#ifndef ZQA_UNZIP_H
#define ZQA_UNZIP_H

#include <cstdint>

#include <wx/string.h>

namespace ZqaCore {

struct UnzipEntry {
    wxString name;              // the path inside the archive
    uint64_t uncompressedSize;  // bytes
    bool directory;             // a folder entry (name ends in "/")
};

// Called for every entry with the path it would be extracted to (folder + "/" + name); the entry is
// extracted only when it returns true.
typedef bool (*UnzipCallback)(void *context, const UnzipEntry *entry, const wxString &destination);

// True when the archive was read through and every entry the callback accepted was extracted.
// maxDeclared: the most uncompressed bytes the entries may declare together.
bool Unzip(const wxString &archive, const wxString &folder, UnzipCallback callback, void *context,
           uint64_t maxDeclared = UINT64_MAX);

}  // namespace ZqaCore

#endif
