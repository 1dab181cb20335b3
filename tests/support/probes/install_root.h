// A temporary installation root for one test program. The path service fixes its root on first use, so a
// program has one root: ProcessInstallRoot() makes it and points qelo_install_root at it, and must run
// before anything asks QELOPrefix for a path (call it from a namespace-scope initialiser).
#ifndef QELO_TEST_INSTALL_ROOT_H
#define QELO_TEST_INSTALL_ROOT_H

#include <string>
#include <vector>

namespace qtest {

const std::string &ProcessInstallRoot();

// Writes a fresh cipher key into the process root once; later calls keep it.
void EnsureContentKey();
// Rewrites the process root's key file with a new random key (for "enciphered with another key" cases).
void ReplaceContentKey();
// Enciphers plain into path with the process root's current key.
void WriteEnciphered(const std::string &path, const std::string &plain);

// The probe module libraries of tests/support/probes, by file name ("libprobe_119000.so", ...).
std::vector<std::string> ProbeNames();
// Links every probe library into the process root's library folder (once) and returns that folder.
std::string InstallProbes();

}  // namespace qtest

#endif
