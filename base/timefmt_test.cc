/*
 * Pins down the exact text that the RFC 3339 formatters write and what the parser accepts, keeps
 * and refuses. Most cases start from the instant kT and shift it by nanoseconds or by an offset.
 * Tests that depend on the local zone put a LocalZone on the stack first, which changes TZ for the
 * whole process until the scope ends. Parsed results are checked as an instant plus an offset, and
 * failures by their full message, so a change of wording breaks these tests too.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace base {
namespace {

using std::chrono::nanoseconds;

// Runs a test with the local zone set to a POSIX TZ rule, restoring the previous zone after.
class LocalZone {
 public:
  // The old value is copied into old_ before setenv runs, because the pointer from getenv may stop
  // being valid once the variable changes.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r and its relatives need not reread TZ by themselves, so tzset makes the new rule
    // take effect now.
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // An unset TZ means the system's default zone while an empty one means UTC, so the two
      // states are restored differently.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Holds no value when TZ was unset at construction.
  std::optional<std::string> old_;
};

Time At(int64_t unix_nanos) { return Time(nanoseconds(unix_nanos)); }

// 2026-01-02T07:04:05.123456789Z
constexpr int64_t kT = 1767337445'123456789;

TEST(FormatTime, Layouts) {
  LocalZone zone("XST-8");  // UTC+8 without daylight saving
  Time t = At(kT);
  EXPECT_EQ(FormatRFC3339(t, Zone::kUTC), "2026-01-02T07:04:05Z");
  // A POSIX rule counts hours west of UTC, so "XST-8" lies east: 07:04:05 plus 8 hours gives
  // 15:04:05.
  EXPECT_EQ(FormatRFC3339(t, Zone::kLocal), "2026-01-02T15:04:05+08:00");
  EXPECT_EQ(FormatRFC3339Nano(t, Zone::kUTC), "2026-01-02T07:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339Millis(t, Zone::kLocal), "2026-01-02T15:04:05.123+08:00");
  // The stamp takes no zone argument and shows the local hour, 15 rather than 07.
  EXPECT_EQ(FormatStamp(t), "20260102-150405");

  // The nano form drops trailing zeros and then the point; the millis form keeps three digits.
  EXPECT_EQ(FormatRFC3339Nano(At(kT - 3456789), Zone::kUTC), "2026-01-02T07:04:05.12Z");
  // Taking off all 123456789 nanoseconds leaves a whole second, so the point goes as well.
  EXPECT_EQ(FormatRFC3339Nano(At(kT - 123456789), Zone::kUTC), "2026-01-02T07:04:05Z");
  EXPECT_EQ(FormatRFC3339Millis(At(kT - 123456789), Zone::kUTC), "2026-01-02T07:04:05.000Z");
  // The fraction becomes .999999999, which shows that milliseconds are cut off; rounding would
  // carry into second 06.
  EXPECT_EQ(FormatRFC3339Millis(At(kT + 876543210), Zone::kUTC), "2026-01-02T07:04:05.999Z");

  // Before 1970 the fields still count forward from the second below.
  EXPECT_EQ(FormatRFC3339Nano(At(-500'000'000), Zone::kUTC), "1969-12-31T23:59:59.5Z");
  // One nanosecond before the epoch belongs to second 59 of the previous day; dividing towards
  // zero would give 00:00:00 of 1970.
  EXPECT_EQ(FormatRFC3339(At(-1), Zone::kUTC), "1969-12-31T23:59:59Z");
}

TEST(FormatTime, Offsets) {
  Time t = At(kT);
  // A ZonedTime carries its own offset in seconds east of UTC, so the TZ of the process plays no
  // part in these four checks.
  EXPECT_EQ(FormatRFC3339(ZonedTime{t, -5 * 3600}), "2026-01-02T02:04:05-05:00");
  EXPECT_EQ(FormatRFC3339(ZonedTime{t, 5 * 3600 + 1800}), "2026-01-02T12:34:05+05:30");
  // The sign covers hours and minutes together: 07:04 less 9:30 is 21:34 on the day before.
  EXPECT_EQ(FormatRFC3339(ZonedTime{t, -(9 * 3600 + 1800)}), "2026-01-01T21:34:05-09:30");
  // Seconds of an offset are not written.
  EXPECT_EQ(FormatRFC3339(ZonedTime{t, 8 * 3600 + 5 * 60 + 43}), "2026-01-02T15:09:48+08:05");

  // The local offset follows daylight saving at the time formatted.
  LocalZone zone("EST5EDT,M3.2.0,M11.1.0");
  // The rule starts daylight saving on the second Sunday of March and ends it on the first Sunday
  // of November, so January gets -05:00 and July gets -04:00.
  EXPECT_EQ(FormatRFC3339(At(kT), Zone::kLocal), "2026-01-02T02:04:05-05:00");
  EXPECT_EQ(FormatRFC3339(At(1782907200'000000000), Zone::kLocal), "2026-07-01T08:00:00-04:00");
}

TEST(FormatTime, ZeroTime) {
  LocalZone zone("XST-8");
  // Year 1 is beyond the reach of a 64-bit nanosecond count around 1970, so kZeroTime has to be
  // recognised as a special value, not computed like other times.
  EXPECT_TRUE(IsZero(kZeroTime));
  EXPECT_FALSE(IsZero(Time{}));  // the epoch is a real time
  // The zero time is written in UTC even when the local zone is asked for; shifting it would show
  // 08:00:00+08:00.
  EXPECT_EQ(FormatRFC3339(kZeroTime, Zone::kLocal), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime, Zone::kUTC), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time{}, Zone::kUTC), "1970-01-01T00:00:00Z");
  CivilTime c = ToCivil(In(kZeroTime, Zone::kLocal));
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 0);
}

TEST(ParseRFC3339, Accepts) {
  struct Case {
    const char* text;
    int64_t unix_nanos;
    // Seconds east of UTC.
    int offset;
  } cases[] = {
      {"2026-01-02T07:04:05Z", kT - 123456789, 0},
      {"2026-01-02T15:04:05+08:00", kT - 123456789, 8 * 3600},
      {"2026-01-02T02:04:05-05:00", kT - 123456789, -5 * 3600},
      {"2026-01-02T07:04:05+00:00", kT - 123456789, 0},
      {"2026-01-02T07:04:05.123456789Z", kT, 0},
      {"2026-01-02T07:04:05.5Z", kT - 123456789 + 500'000'000, 0},
      {"2026-01-02T07:04:05,5Z", kT - 123456789 + 500'000'000, 0},
      // Digits past the ninth are dropped, not rounded.
      {"2026-01-02T07:04:05.1234567899999Z", kT, 0},
      // A one-digit hour, and offsets of 24 hours, pass as they do in other readers.
      {"2026-01-02T7:04:05Z", kT - 123456789, 0},
      {"2026-01-03T07:04:05+24:00", kT - 123456789, 24 * 3600},
      {"2024-02-29T00:00:00Z", 1709164800'000000000, 0},
      {"1969-12-31T23:59:59.5Z", -500'000'000, 0},
  };
  for (const Case& c : cases) {
    Result<ZonedTime> got = ParseRFC3339(c.text);
    // Stops here on failure, since the lines below dereference the result.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->time.time_since_epoch().count(), c.unix_nanos) << c.text;
    EXPECT_EQ(got->offset, c.offset) << c.text;
  }
}

TEST(ParseRFC3339, RoundTripKeepsOffsetAndFraction) {
  // Each text is already in the shortest form the nano formatter writes; a fraction such as ".120"
  // would come back as ".12".
  for (const char* text : {"2026-03-01T14:05:09+08:00", "2026-03-01T14:05:09.000000001-03:30",
                           "2026-03-01T14:05:09.12Z", "0001-01-01T00:00:00Z"}) {
    Result<ZonedTime> got = ParseRFC3339(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*got), text);
  }
}

TEST(ParseRFC3339, ZeroTime) {
  Result<ZonedTime> z = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z.has_value());
  EXPECT_TRUE(IsZero(z->time));
  // The same instant written in another zone is the zero time too.
  z = ParseRFC3339("0001-01-01T08:00:00+08:00");
  ASSERT_TRUE(z.has_value());
  EXPECT_TRUE(IsZero(z->time));
  // An offset that was parsed is kept for the zero instant, unlike the conversion to the local
  // zone tested above.
  EXPECT_EQ(FormatRFC3339(*z), "0001-01-01T08:00:00+08:00");
}

TEST(ParseRFC3339, Refuses) {
  // The middle part shared by the syntax errors. Before it comes the whole input, after it the
  // unread remainder and the layout element expected there: for "2026-1-02T07:04:05Z" the year and
  // dash are consumed, leaving "1-02T07:04:05Z" to match "01".
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"26-01-02T07:04:05Z", R"(parsing time "26-01-02T07:04:05Z")" + as +
                                 R"("26-01-02T07:04:05Z" as "2006")"},
      {"2026-1-02T07:04:05Z", R"(parsing time "2026-1-02T07:04:05Z")" + as +
                                  R"("1-02T07:04:05Z" as "01")"},
      {"2026-01-02 07:04:05Z", R"(parsing time "2026-01-02 07:04:05Z")" + as +
                                   R"(" 07:04:05Z" as "T")"},
      {"2026-01-02t07:04:05Z", R"(parsing time "2026-01-02t07:04:05Z")" + as +
                                   R"("t07:04:05Z" as "T")"},
      {"2026-01-02T07:04:05", R"(parsing time "2026-01-02T07:04:05")" + as + R"("" as "Z07:00")"},
      {"2026-01-02T07:04:05+0800", R"(parsing time "2026-01-02T07:04:05+0800")" + as +
                                       R"("+0800" as "Z07:00")"},
      {"2026-01-02T07:04:05z", R"(parsing time "2026-01-02T07:04:05z")" + as +
                                   R"("z" as "Z07:00")"},
      {"2026-01-02T07:04:05Z junk", R"(parsing time "2026-01-02T07:04:05Z junk": extra text: " junk")"},
      {"2026-13-02T07:04:05Z", R"(parsing time "2026-13-02T07:04:05Z": month out of range)"},
      {"2026-00-02T07:04:05Z", R"(parsing time "2026-00-02T07:04:05Z": month out of range)"},
      {"2026-02-29T07:04:05Z", R"(parsing time "2026-02-29T07:04:05Z": day out of range)"},
      {"2026-04-31T07:04:05Z", R"(parsing time "2026-04-31T07:04:05Z": day out of range)"},
      {"2026-01-02T24:04:05Z", R"(parsing time "2026-01-02T24:04:05Z": hour out of range)"},
      {"2026-01-02T07:60:05Z", R"(parsing time "2026-01-02T07:60:05Z": minute out of range)"},
      {"2026-01-02T07:04:60Z", R"(parsing time "2026-01-02T07:04:60Z": second out of range)"},
      {"2026-01-02T07:04:05+25:00",
       R"(parsing time "2026-01-02T07:04:05+25:00": time zone offset hour out of range)"},
      // Outside what a nanosecond time point holds (the zero time aside).
      {"1500-01-01T00:00:00Z", R"(parsing time "1500-01-01T00:00:00Z": time out of range)"},
  };
  for (const Case& c : cases) {
    Result<ZonedTime> got = ParseRFC3339(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace base
