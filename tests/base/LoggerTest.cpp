/*
 * Captures stderr to check the logger's line layout, its level threshold and its handling of a
 * null tag.
 */
#include "base/Logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

TEST(Logger, LineFormatAndLevels) {
    Logger log("UnitTag");
    testing::internal::CaptureStderr();
    log.info("hello %d\n", 42);     // one trailing line end is stripped
    log.debug("hidden");            // below the INFO threshold
    log.warn("two\n\n");            // only one line end stripped
    std::string err = testing::internal::GetCapturedStderr();
    std::regex line(R"(\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d\.\d{6} UnitTag INFO :hello 42\n)"
                    R"(\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d\.\d{6} UnitTag WARN :two\n\n)");
    // The whole capture has to match, so this also proves that the debug line was not written.
    EXPECT_TRUE(std::regex_match(err, line)) << err;
}

TEST(Logger, NullTagAndThreshold) {
    testing::internal::CaptureStderr();
    // The constructor itself reports the null tag, so the capture has to start before the logger
    // is made.
    Logger log(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" ERROR:Initial logger with NULL tag.\n"), std::string::npos) << err;
    Logger quiet("Q", Logger::ERROR);
    EXPECT_TRUE(quiet.enabled(Logger::ERROR));
    EXPECT_FALSE(quiet.enabled(Logger::WARN));
    EXPECT_STREQ(Logger::levelName(1), "WARN ");
    EXPECT_STREQ(Logger::levelName(3), "DEBUG");
}
