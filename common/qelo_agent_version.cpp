/*
 * Keeps one process-wide agent version, as text and as four numbers, guarded by a single mutex.
 * SetAgentVersion and ReadAgentVersionFromFile both parse with TearDownVersionString and call
 * Store only on success, so bad input leaves the previous version in place. The getters copy
 * values out under the same lock, and DumpAgentVersion logs the text through that getter.
 */
#include "qelo_agent_version.h"

#include <stdio.h>

#include "qelo_log.h"
#include "qelo_prefix.h"

// Tags each log line with this file's name plus the caller's line and function.
#define VERSION_LOG(level, fmt, ...) QELO_LOG_AT(level, "qelo_agent_version", __LINE__, __func__, fmt, ##__VA_ARGS__)

AgentVersion &AgentVersion::GetInstance()
{
    // A function-local static is built on first call; later calls return the same object.
    static AgentVersion instance;
    return instance;
}

AgentVersion::AgentVersion() : version_("0.0.0.0"), major_(0), minor_(0), build_(0), patch_(0) {}

AgentVersion::~AgentVersion() = default;

bool AgentVersion::TearDownVersionString(const char *text, uint32_t &major, uint32_t &minor, uint32_t &build,
                                         uint32_t &patch)
{
    if (!text) {
        VERSION_LOG(QELO_LOG_ERR, "Invalid agent version string format: empty string");
        return false;
    }
    int a = 0, b = 0, c = 0, d = 0;
    if (sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) {
        VERSION_LOG(QELO_LOG_ERR, "Inavlid agent version string format: %s", text);
        major = minor = build = patch = 0;
        return false;
    }
    major = (uint32_t)a;
    minor = (uint32_t)b;
    build = (uint32_t)c;
    patch = (uint32_t)d;
    return true;
}

void AgentVersion::Store(const std::string &text, uint32_t major, uint32_t minor, uint32_t build, uint32_t patch)
{
    // All five values change under one lock, so a reader never sees the text of one version with
    // the numbers of another.
    ScopeLock guard(&lock_);
    version_ = text;
    major_ = major;
    minor_ = minor;
    build_ = build;
    patch_ = patch;
}

bool AgentVersion::SetAgentVersion(const char *text)
{
    uint32_t a, b, c, d;
    if (!TearDownVersionString(text, a, b, c, d))
        return false;
    // The whole text is stored, suffix included, not one rebuilt from the numbers.
    Store(text, a, b, c, d);
    return true;
}

bool AgentVersion::ReadAgentVersionFromFile()
{
    const std::string path = QELOPrefix::GetInstance().GetAgentVersionFilePath();
    FILE *in = fopen(path.c_str(), "re");
    if (!in)
        return false;
    // The file comes from the agent's configuration: read its first word with a bound. A NUL that the
    // writer left after the version ends the text here.
    char word[256] = {0};
    // %255s stops at the first whitespace and leaves room for the terminator in the 256-byte
    // buffer.
    int got = fscanf(in, "%255s", word);
    fclose(in);
    if (got != 1 || word[0] == '\0')
        return false;
    uint32_t a, b, c, d;
    if (!TearDownVersionString(word, a, b, c, d))
        return false;
    Store(word, a, b, c, d);
    return true;
}

bool AgentVersion::GetAgentVersionIntegers(uint32_t &major, uint32_t &minor, uint32_t &build,
                                           uint32_t &patch) const
{
    ScopeLock guard(&lock_);
    major = major_;
    minor = minor_;
    build = build_;
    patch = patch_;
    return true;
}

bool AgentVersion::GetAgentFullVersionString(std::string &out) const
{
    ScopeLock guard(&lock_);
    out = version_;
    return true;
}

void AgentVersion::DumpAgentVersion() const
{
    std::string text;
    GetAgentFullVersionString(text);
    VERSION_LOG(QELO_LOG_NOTICE, "Agent Version is %s", text.c_str());
}
