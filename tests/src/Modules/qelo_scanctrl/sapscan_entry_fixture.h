// What the tests of the detector's entry points share: the detector's tables, a context of the stand-in
// engine, files in a temporary folder read through the test plug-in, and scan results as scan control
// hands them over (target, extension, scan flags).
#ifndef SAPSCAN_ENTRY_FIXTURE_H
#define SAPSCAN_ENTRY_FIXTURE_H

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "pirk.h"
#include "pirk_test.h"
#include "qelo_event_am.h"
#include "qelo_log.h"
#include "sapscan_tables.h"
#include "scanctrl_settings.h"
#include "test_support.h"

namespace sapscan_test {

using DetectorResult = enginetest::ResultPtr;

class DetectorEntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_mask_ = qelo_log_mask;
        saved_unit_ = sctrl_debug_read_unit;
        saved_cache_ = sctrl_filetype_cache_enable;
        saved_count_ = sctrl_virus_info_count;
        qelo_log_mask = 0xff;
        sctrl_debug_read_unit = 2147483647;
        sapscan_scan_init();
        pirk_test_control("reset");
        ASSERT_EQ(0, KxInit(0, "sapscan-test", nullptr, &ctx_));
    }
    void TearDown() override
    {
        KxQuit(ctx_);
        pirk_test_control("reset");
        sapscan_scan_fini();
        qelo_log_mask = saved_mask_;
        sctrl_debug_read_unit = saved_unit_;
        sctrl_filetype_cache_enable = saved_cache_;
        sctrl_virus_info_count = saved_count_;
    }
    std::string File(const std::string &name, const std::string &content)
    {
        std::string path = dir_ / name;
        qtest::WriteFile(path, content);
        return path;
    }
    // A result for path with the extension ext (none when NULL) and the scan flags.
    static DetectorResult Result(const std::string &path, const char *ext, uint32_t options)
    {
        DetectorResult r(qelo_event_new_scan_result());
        r->target = strdup(path.c_str());
        if (ext)
            r->extension = strdup(ext);
        r->scan_options = options | 1;
        return r;
    }

    qtest::TempDir dir_;
    qtest::LogCapture log_;
    KxC ctx_ = nullptr;

private:
    int saved_mask_ = 0;
    int saved_unit_ = 0;
    int saved_cache_ = 0;
    int saved_count_ = 0;
};

}  // namespace sapscan_test

#endif
