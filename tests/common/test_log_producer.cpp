/*
 * Checks that QELO_LOG writes a line only when its level's bit is set in qelo_log_mask, and checks
 * the layout of that line.
 */
#include <gtest/gtest.h>

#include "qelo_log.h"
#include "test_support.h"

TEST(LogProducer, LevelBitGatesTheLineAndTheFormatCarriesLevelAndPosition)
{
    qtest::LogCapture cap;
    int saved = qelo_log_mask;
    // 0x1f sets bits 0 to 4, so level 4 passes and level 5 (bit 0x20) is gated off.
    qelo_log_mask = 0x1f;
    QELO_LOG(4, "warn %d", 7);
    QELO_LOG(5, "notice is off by default");
    qelo_log_mask = saved;
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[zq_am/4] | warn 7 | test_log_producer.cpp:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(":TestBody"), std::string::npos) << lines[0];
}
