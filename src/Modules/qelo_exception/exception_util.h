// Stateless helpers of the exclusion module: the pattern walk and the announcement of an excluded process
// path to the kernel side.
#ifndef EXCEPTION_UTIL_H
#define EXCEPTION_UTIL_H

#include <string>
#include <vector>

// Results of a check.
enum EXCEPTION_MATCH_STATUS {
    EXCEPTION_MATCH_EXCLUDED = 0,
    EXCEPTION_MATCH_NOT_EXCLUDED = 1,
    EXCEPTION_MATCH_ANSWERED = 2,
    EXCEPTION_MATCH_NO_MEMORY = 3,
    EXCEPTION_MATCH_NOT_CHECKED = 4,
};

class ExceptionUtil {
public:
    // EXCEPTION_MATCH_EXCLUDED when one of the patterns (tried in order) matches path, else
    // EXCEPTION_MATCH_NOT_EXCLUDED (also for a NULL path or no patterns).
    int WildcardExceptMatch(const std::vector<std::string> &patterns, const char *path);
    // For a process path found excluded: tells the kernel side with an asynchronous 0x11901a.
    void SetExclPathToKernel(const char *path, int status, int type);
};

#endif
