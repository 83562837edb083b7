/*
 * Checks the text form of durations in both directions, with tables of cases. One table holds
 * texts that must parse and the exact span each stands for, one holds texts that must be refused
 * with their whole error message, and one holds durations with the text they are written as. A
 * single loop walks each table, so a new case needs only a new row. The formatting table is also
 * parsed back, which ties writer and reader to one grammar.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two ends of int64 nanoseconds are not mirror images: the magnitude of kMin is 2^63, one more
// than kMax, so a value cannot simply be negated at the low end.
constexpr Duration kMax = Duration(std::numeric_limits<int64_t>::max());
constexpr Duration kMin = Duration(std::numeric_limits<int64_t>::min());

TEST(ParseDuration, Accepts) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"+0", Duration::zero()},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      {"0s", Duration::zero()},
      // Fractions, with and without digits on either side of the point.
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"1.5h", minutes(90)},
      // Every unit, both spellings of micro.
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      // Several parts, in any order.
      {"1h30m", minutes(90)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) +
                              microseconds(5) + nanoseconds(6)},
      {"168h", hours(168)},
      // Fractions stay exact to the nanosecond, and extra digits do not overflow.
      {"0.3333333333333333333h", minutes(20)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + nanoseconds(48372539827)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      // The limits.
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    // Stops here on a refused text, because got may be dereferenced only when it holds a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// Which message appears depends on how far parsing gets. After a number, everything up to the next
// digit or point is taken as the unit, so "1h-5m" fails on the unit "h-" and the minus is not read
// as a sign.
TEST(ParseDuration, Refuses) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      // Bytes outside printable ASCII are shown as \x escapes, each byte alone.
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      // Past the range of int64 nanoseconds.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // The whole message is compared, so a change in wording, quoting or escaping shows up here.
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

// From one second up, smaller units are written even when they are zero. Ninety minutes are 5400
// s: the remainder gives "0s", the 90 minutes left give "30m", and then "1h" goes in front.
TEST(FormatDuration, Texts) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(-1500), "-1.5s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {minutes(90), "1h30m0s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // Every text written reads back as the same duration.
    Result<Duration> back = ParseDuration(c.want);
    // The kMin row passes because the parser accepts the magnitude 2^63 behind a minus sign.
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.d.count()) << c.want;
  }
}

}  // namespace
}  // namespace base
