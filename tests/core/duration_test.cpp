/*
 * Tests parseDuration and formatDuration against tables of text and Duration values. Parsing
 * accepts an optional sign, decimal fractions and a sequence of number-unit pairs. Each error
 * message names the kind of failure and quotes the input. Format cases are parsed back as well, so
 * the two functions are checked to round-trip.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Parse) {
  struct Case {
    std::string text;
    Duration want;
  };
  // A fraction applies to the unit after it, so 1.5h is 90 minutes and .5s is 500 ms; only a bare
  // zero may omit the unit.
  const Case cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1ms", 1ms},
      {"30s", 30s},
      {"1.5h", 90min},
      {"1m30s", 90s},
      {"-1.5s", -1500ms},
      {"2h45m", 165min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"0.000000001s", 1ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseDuration(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A non-zero number with no unit, a unit with no number, or a point with no digit on either side
  // is refused, so ".s" fails even though ".5s" parses.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseDuration(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    std::string want;
  };
  // Below one second the largest fitting unit is used with a fraction, so 2200us prints as 2.2ms;
  // from a minute up the text uses h, m and s, so 1h prints with zero minutes and seconds.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1ms, "1ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {-90min, "-1h30m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.d), c.want);
    // The most negative Duration is only formatted, not parsed back.
    if (c.d != Duration(INT64_MIN)) {
      EXPECT_EQ(parseDuration(c.want).value(), c.d);
    }
  }
}

}  // namespace
}  // namespace orvane::core
