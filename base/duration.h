// Durations written as text: "90s", "1h30m", "500ms", "1.5h".
//
// ParseDuration reads the text form used in configuration and on command lines; FormatDuration
// writes the form used in log lines and messages. The two follow one grammar: an optional sign,
// then one or more decimal numbers (with an optional fraction), each followed by a unit ns, us
// (or µs), ms, s, m or h. There are no days: their length varies.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A signed span of time in nanoseconds (about ±292 years).
using Duration = std::chrono::nanoseconds;

// Parses text such as "300ms", "-1.5h" or "2h45m". A bare "0" (with or without a sign) is zero;
// any other number needs a unit. Errors read `time: invalid duration "x"`,
// `time: missing unit in duration "5"` or `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view text);

// Returns the text form "72h3m0.5s": hours, minutes and seconds with a fraction, trailing zero
// units omitted only below one second ("1.5ms", "2µs", "3ns"), and "0s" for zero.
std::string FormatDuration(Duration d);

namespace internal {
// Quotes text the way time errors do: `"` and `\` escaped, every byte outside printable ASCII
// written as \xNN.
std::string QuoteTimeText(std::string_view s);
}  // namespace internal

}  // namespace base
