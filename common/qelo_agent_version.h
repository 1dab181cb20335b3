// The version of the agent this daemon belongs to, as text and as four numbers. Read once from the agent's
// version file at start-up; later versions come from the agent's global configuration.
#ifndef QELO_AGENT_VERSION_H
#define QELO_AGENT_VERSION_H

#include <stdint.h>

#include <string>

#include "qelo_lock.h"

class AgentVersion {
public:
    static AgentVersion &GetInstance();
    virtual ~AgentVersion();

    // sscanf "%d.%d.%d.%d"; true when all four convert (trailing text is accepted). On a parse failure the
    // four outputs are zeroed; a NULL text leaves them untouched.
    static bool TearDownVersionString(const char *text, uint32_t &major, uint32_t &minor, uint32_t &build,
                                      uint32_t &patch);
    // Stores text and its numbers when it parses; otherwise nothing changes.
    bool SetAgentVersion(const char *text);
    // Takes the first word of the version file; false (and nothing changed) when the file is missing, empty
    // or its word does not parse.
    bool ReadAgentVersionFromFile();
    bool GetAgentVersionIntegers(uint32_t &major, uint32_t &minor, uint32_t &build, uint32_t &patch) const;
    // The stored text as accepted ("1.2.3.4-beta" stays as it is).
    bool GetAgentFullVersionString(std::string &out) const;
    void DumpAgentVersion() const;

    AgentVersion(const AgentVersion &) = delete;
    AgentVersion &operator=(const AgentVersion &) = delete;

private:
    AgentVersion();
    void Store(const std::string &text, uint32_t major, uint32_t minor, uint32_t build, uint32_t patch);

    std::string version_;
    uint32_t major_;
    uint32_t minor_;
    uint32_t build_;
    uint32_t patch_;
    mutable LockMutex lock_;  // guards the five values above
};

#endif
