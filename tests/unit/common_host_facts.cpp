/*
 * Checks values that differ from one machine or call to the next: boot time, random numbers and
 * the operating system's name. They are mostly tested by range, by properties or against a second
 * reading of the source.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "host_facts.hpp"
#include "random_source.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace QEL {
namespace {

TEST(Times, BootTimeLiesInThePast)
{
    const time_t boot = get_boot_timestamp();
    EXPECT_LT(boot, std::time(nullptr));
    EXPECT_GT(boot, 946684800);  // after 2000-01-01
}

TEST(Random, RangeAndErrors)
{
    // Both ends belong to the range, so equal bounds leave one possible value and are no error.
    EXPECT_EQ(get_random(7, 7), 7);
    EXPECT_EQ(get_random(-3, -3), -3);

    test::LogCapture log;
    try {
        get_random(10, 1);
        ADD_FAILURE() << "min > max accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "min value should be smaller than max value (min=10, max=1)");
    }
    EXPECT_EQ(log.count("error", "ERROR!  Throwing std::invalid_argument due to previous error."), 1);

    // With even odds, 300 draws miss a given value with probability (2/3)^300, so chance does not
    // fail this in practice.
    bool seen[3] = {};
    for (int i = 0; i < 300; ++i) {
        const int r = get_random(1, 3);
        ASSERT_GE(r, 1);
        ASSERT_LE(r, 3);
        seen[r - 1] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

TEST(OsName, IsTrimmedCachedAndLoggedOnEveryCall)
{
    test::LogCapture log;
    const std::string first = get_os_name();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, trim(first));
    EXPECT_EQ(get_os_name(), first);
    EXPECT_EQ(log.count("debug", "operating system: \"" + first + "\""), 2);
}

TEST(OsName, PrefersThePrettyNameOfOsRelease)
{
    const std::string release = read_file("/etc/os-release");
    const auto start = release.find("PRETTY_NAME=\"");
    ASSERT_NE(start, std::string::npos) << "/etc/os-release has no PRETTY_NAME";
    // The searched text, opening quote included, is 13 characters long, so from is the first
    // character of the name and the next quote found is the closing one.
    const auto from = start + 13;
    const std::string expected = release.substr(from, release.find('"', from) - from);
    EXPECT_EQ(get_os_name(), trim(expected));
}

}  // namespace
}  // namespace QEL
