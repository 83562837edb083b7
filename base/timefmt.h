// Points in time and their text forms.
//
// A Time is a system_clock time point with nanosecond precision, which covers the years 1678 to
// 2261. The zero time (year 1, January 1, 00:00:00 UTC, which files use for "no time") lies outside
// that range, so it is represented by the sentinel kZeroTime (Time::min()): it formats as
// "0001-01-01T00:00:00Z" and that text parses back to kZeroTime. Initialise Time fields that may
// hold "no time" with kZeroTime, not with Time{} (which is 1970-01-01).
//
// Times are written in UTC, in the machine's local zone (from localtime_r), or in the fixed offset
// they were read with (ZonedTime).
//
// All functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A point in time, nanosecond precision.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The zero time: "no time" (written as 0001-01-01T00:00:00Z).
inline constexpr Time kZeroTime = Time::min();

// Returns true iff t is the zero time.
inline bool IsZero(Time t) { return t == kZeroTime; }

// Returns the current time.
inline Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now()); }

// Where a time is written.
enum class Zone { kUTC, kLocal };

// A time with the zone offset it is written in.
struct ZonedTime {
  Time time = kZeroTime;
  // Seconds east of UTC.
  int offset = 0;

  bool operator==(const ZonedTime&) const = default;
};

// Returns the offset of the machine's local zone at t, in seconds east of UTC.
int LocalOffset(Time t);

// Returns t placed in zone z.
ZonedTime In(Time t, Zone z);

// The calendar fields of a time in its zone.
struct CivilTime {
  int64_t year = 1;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  int nanosecond = 0;
};

// Returns the calendar fields of t in its offset (year 1, January 1, UTC for the zero time).
CivilTime ToCivil(const ZonedTime& t);

// Returns "2006-01-02T15:04:05+07:00" (whole seconds; "Z" when the offset is zero).
std::string FormatRFC3339(const ZonedTime& t);
std::string FormatRFC3339(Time t, Zone z);

// Returns "2006-01-02T15:04:05.999999999+07:00": the fraction has its trailing zeros dropped, and
// no point at all when it is zero.
std::string FormatRFC3339Nano(const ZonedTime& t);
std::string FormatRFC3339Nano(Time t, Zone z);

// Returns "2006-01-02T15:04:05.000+07:00": always three fraction digits, truncated (log lines).
std::string FormatRFC3339Millis(const ZonedTime& t);
std::string FormatRFC3339Millis(Time t, Zone z);

// Returns the local stamp "20060102-150405".
std::string FormatStamp(Time t);

// Parses "2006-01-02T15:04:05Z07:00" with an optional fraction of seconds (up to nine digits
// count; "," also separates it), keeping the offset. Errors read
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "…" as "…"` or
// `parsing time "x": month out of range`.
Result<ZonedTime> ParseRFC3339(std::string_view text);

}  // namespace base
