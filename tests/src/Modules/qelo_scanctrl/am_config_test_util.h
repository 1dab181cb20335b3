// Builders shared by the configuration-information and per-VM tests.
#ifndef SCANCTRL_AM_CONFIG_TEST_UTIL_H
#define SCANCTRL_AM_CONFIG_TEST_UTIL_H

#include <string.h>

#include <memory>

#include "qelo_am_config.h"
#include "scanctrl_am_config.h"

namespace amtest {

struct ConfigDeleter {
    void operator()(qelo_am_config *c) const { qelo_event_free_am_config(c); }
};
using ConfigPtr = std::unique_ptr<qelo_am_config, ConfigDeleter>;

// A default configuration whose scan directory list is dirs (NULL: none).
inline ConfigPtr MakeConfig(const char *dirs = nullptr)
{
    ConfigPtr c(qelo_event_new_am_config());
    if (dirs)
        c->scan_dir_list = strdup(dirs);
    return c;
}

}  // namespace amtest

#endif
