/*
 * Converts between nanosecond time points, calendar fields and RFC 3339 text. To write a time, In
 * picks the offset, ToCivil adds it and derives date and clock, and Format puts the fields into
 * text. Parser goes the other way: it reads the fields in order, checks the day against its month
 * and combines them through DaysFromCivil. The zero time does not fit the nanosecond range, so
 * Split and Parser::Run translate between its sentinel and kZeroSeconds by hand. Seconds and days
 * are split off by rounding down, which keeps clock fields non-negative before 1970.
 */
#include "base/timefmt.h"

#include <ctime>

#include "base/duration.h"

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Appears in error texts alone; changing it does not change what Parser reads.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the last months of the previous year, so the leap day ends the
  // shifted year and moves no later month.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01 the shifted year is
  // 1969, so era is 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, CivilTime& c) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The quotients take out leap days so that 365 divides evenly into years. The last one matters
  // on the final day of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would
  // give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Needs c.month set above: January and February belong to the next calendar year.
  c.year = yoe + era * 400 + (c.month <= 2);
}

// Seconds since the Unix epoch of the zero time.
const int64_t kZeroSeconds = DaysFromCivil(1, 1, 1) * 86400;

// Division truncates toward zero, so an inexact quotient of operands with unlike signs is lowered
// by one: FloorDiv(-1, 86400) is -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Splits t into whole seconds since the epoch and nanoseconds (0..999999999).
void Split(Time t, int64_t& sec, int& nsec) {
  // The sentinel must be caught before the division, which would turn it into a real moment in
  // 1677.
  if (IsZero(t)) {
    sec = kZeroSeconds;
    nsec = 0;
    return;
  }
  int64_t n = t.time_since_epoch().count();
  sec = FloorDiv(n, kNanosPerSecond);
  nsec = static_cast<int>(n - sec * kNanosPerSecond);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1..12, as it indexes the table; Run rejects other months before calling this.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// width counts digits without the sign, and longer numbers are written in full: -5 at width 4
// gives "-0005".
void AppendInt(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

enum class Fraction { kNone, kTrimmed, kMillis };

std::string Format(const ZonedTime& t, Fraction fraction) {
  CivilTime c = ToCivil(t);
  std::string out;
  out.reserve(36);
  AppendInt(out, c.year, 4);
  out += '-';
  AppendInt(out, c.month, 2);
  out += '-';
  AppendInt(out, c.day, 2);
  out += 'T';
  AppendInt(out, c.hour, 2);
  out += ':';
  AppendInt(out, c.minute, 2);
  out += ':';
  AppendInt(out, c.second, 2);
  if (fraction == Fraction::kMillis) {
    out += '.';
    AppendInt(out, c.nanosecond / 1'000'000, 3);
  } else if (fraction == Fraction::kTrimmed && c.nanosecond != 0) {
    std::string digits;
    AppendInt(digits, c.nanosecond, 9);
    // A non-zero fraction has a digit other than 0 to stop at: 120000000 leaves "12", and 1500
    // leaves "0000015".
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (t.offset == 0) {
    out += 'Z';
    return out;
  }
  // Seconds of an offset are not written; the minutes truncate toward zero.
  int zone = t.offset / 60;
  out += zone < 0 ? '-' : '+';
  // The sign is already written, so the parts below must be positive: -12600 seconds are -210
  // minutes, written "-03:30".
  if (zone < 0) zone = -zone;
  AppendInt(out, zone / 60, 2);
  out += ':';
  AppendInt(out, zone % 60, 2);
  return out;
}

// Reads the fixed layout 2006-01-02T15:04:05Z07:00 field by field. Its leniencies are deliberate,
// so that every text the usual readers of this layout accept is accepted here too: a one-digit
// hour, "," before the fraction, digits past the ninth ignored, offsets up to 24:60.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<ZonedTime> Run();

 private:
  static bool IsDigit(std::string_view s, size_t i) {
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
  }

  // Reads one or two digits (exactly two when fixed).
  bool Num(bool fixed, int& out) {
    if (!IsDigit(rest_, 0)) return false;
    if (!IsDigit(rest_, 1)) {
      if (fixed) return false;
      out = rest_[0] - '0';
      rest_.remove_prefix(1);
      return true;
    }
    out = (rest_[0] - '0') * 10 + (rest_[1] - '0');
    rest_.remove_prefix(2);
    return true;
  }

  bool Literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  Error CannotParse(std::string_view value_elem, std::string_view layout_elem) const {
    return Error("parsing time " + internal::QuoteTimeText(text_) + " as " +
                 internal::QuoteTimeText(kLayout) + ": cannot parse " +
                 internal::QuoteTimeText(value_elem) + " as " +
                 internal::QuoteTimeText(layout_elem));
  }

  Error Message(std::string_view message) const {
    return Error("parsing time " + internal::QuoteTimeText(text_) + std::string(message));
  }

  Error OutOfRange(std::string_view what) const {
    return Message(": " + std::string(what) + " out of range");
  }

  // Reads a two-digit field (one or two digits when !fixed) with values up to max.
  Status Field(std::string_view layout_elem, bool fixed, int max, std::string_view what,
               int& out) {
    std::string_view hold = rest_;
    if (!Num(fixed, out)) return Fail(CannotParse(hold, layout_elem));
    // Only the upper limit is checked here; Run rejects month 0 and day 0 itself.
    if (out > max) return Fail(OutOfRange(what));
    return Ok();
  }

  Status Sep(char c) {
    if (!Literal(c)) return Fail(CannotParse(rest_, std::string_view(&c, 1)));
    return Ok();
  }

  void FractionIfAny(int& nsec) {
    // Without a digit after the separator nothing is consumed, and Offset then reports the text as
    // unparsable.
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !IsDigit(rest_, 1)) return;
    size_t n = 1;
    int digits = 0;
    nsec = 0;
    for (; IsDigit(rest_, n); ++n) {
      // Digits past the ninth are consumed but not added, which keeps nsec below one second and
      // within an int.
      if (digits < 9) {
        nsec = nsec * 10 + (rest_[n] - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) nsec *= 10;
    rest_.remove_prefix(n);
  }

  Status Offset(int& offset) {
    if (Literal('Z')) {
      offset = 0;
      return Ok();
    }
    std::string_view hold = rest_;
    const std::string_view elem = "Z07:00";
    if (rest_.size() < 6 || rest_[3] != ':') return Fail(CannotParse(hold, elem));
    char sign = rest_[0];
    std::string_view hh = rest_.substr(1, 2), mm = rest_.substr(4, 2);
    rest_.remove_prefix(6);
    auto two = [](std::string_view s, int& v) {
      if (!IsDigit(s, 0) || !IsDigit(s, 1)) return false;
      v = (s[0] - '0') * 10 + (s[1] - '0');
      return true;
    };
    int h = 0, m = 0;
    // The range checks come before the test of ok, and a part with bad digits stays 0. So "+99:xx"
    // reports the hour as out of range, while "+0x:00" cannot be parsed.
    bool ok = two(hh, h) && two(mm, m);
    // Offsets of 24 hours or 60 minutes are written in the wild and accepted.
    if (h > 24) return Fail(OutOfRange("time zone offset hour"));
    if (m > 60) return Fail(OutOfRange("time zone offset minute"));
    if (!ok || (sign != '+' && sign != '-')) return Fail(CannotParse(hold, elem));
    offset = (h * 60 + m) * 60 * (sign == '-' ? -1 : 1);
    return Ok();
  }

  // The whole input, kept for error messages while rest_ shrinks as fields are read.
  std::string_view text_;
  std::string_view rest_;
};

// Once a step fails, the later ones are skipped, so the error returned is the first in reading
// order.
Result<ZonedTime> Parser::Run() {
  std::string_view hold = rest_;
  if (rest_.size() < 4) return Fail(CannotParse(hold, "2006"));
  int64_t year = 0;
  for (int i = 0; i < 4; ++i) {
    if (!IsDigit(rest_, i)) return Fail(CannotParse(hold, "2006"));
    year = year * 10 + (rest_[i] - '0');
  }
  rest_.remove_prefix(4);

  int month = 0, day = 0, hour = 0, minute = 0, second = 0, nsec = 0, offset = 0;
  Status st = Sep('-');
  if (st) st = Field("01", true, 12, "month", month);
  if (st && month == 0) st = Fail(OutOfRange("month"));
  if (st) st = Sep('-');
  // 99 lets through any two digits, because the real limit depends on month and year. It is
  // checked after the whole text is read, so "2023-02-30" reports the missing "T", not the day.
  if (st) st = Field("02", true, 99, "day", day);
  if (st) st = Sep('T');
  if (st) st = Field("15", false, 23, "hour", hour);
  if (st) st = Sep(':');
  if (st) st = Field("04", true, 59, "minute", minute);
  if (st) st = Sep(':');
  if (st) st = Field("05", true, 59, "second", second);
  if (st) FractionIfAny(nsec);
  if (st) st = Offset(offset);
  if (!st) return Fail(st.error());
  if (!rest_.empty()) {
    return Fail(Message(": extra text: " + internal::QuoteTimeText(rest_)));
  }
  if (day < 1 || day > DaysIn(month, year)) return Fail(Message(": day out of range"));

  int64_t sec = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                offset;
  // Must come before the overflow check, which would reject the zero time. The offset is kept, so
  // 0001-01-01T07:00:00+07:00 also gives kZeroTime.
  if (sec == kZeroSeconds && nsec == 0) return ZonedTime{kZeroTime, offset};
  int64_t ns = 0;
  // A count equal to the sentinel is refused too, or a real moment would read back as "no time".
  if (__builtin_mul_overflow(sec, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nsec, &ns) ||
      ns == Time::min().time_since_epoch().count()) {
    return Fail(Message(": time out of range"));
  }
  return ZonedTime{Time(std::chrono::nanoseconds(ns)), offset};
}

}  // namespace

int LocalOffset(Time t) {
  int64_t sec = 0;
  int nsec = 0;
  Split(t, sec, nsec);
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  // A failed lookup falls back to UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

ZonedTime In(Time t, Zone z) {
  // The zero time stays in UTC so that "no time" always reads 0001-01-01T00:00:00Z.
  if (z == Zone::kUTC || IsZero(t)) return {t, 0};
  return {t, LocalOffset(t)};
}

CivilTime ToCivil(const ZonedTime& t) {
  int64_t sec = 0;
  int nsec = 0;
  Split(t.time, sec, nsec);
  // Adding the offset before splitting off the days lets the date move with the clock: 23:00 UTC
  // at +02:00 is 01:00 on the next day.
  sec += t.offset;
  CivilTime c;
  int64_t days = FloorDiv(sec, 86400);
  // Lies in 0..86399 even before 1970: sec -1 gives day -1 and 86399, which is 23:59:59 on
  // 1969-12-31.
  int64_t in_day = sec - days * 86400;
  CivilFromDays(days, c);
  c.hour = static_cast<int>(in_day / 3600);
  c.minute = static_cast<int>(in_day % 3600 / 60);
  c.second = static_cast<int>(in_day % 60);
  c.nanosecond = nsec;
  return c;
}

std::string FormatRFC3339(const ZonedTime& t) { return Format(t, Fraction::kNone); }
std::string FormatRFC3339(Time t, Zone z) { return FormatRFC3339(In(t, z)); }

std::string FormatRFC3339Nano(const ZonedTime& t) { return Format(t, Fraction::kTrimmed); }
std::string FormatRFC3339Nano(Time t, Zone z) { return FormatRFC3339Nano(In(t, z)); }

std::string FormatRFC3339Millis(const ZonedTime& t) { return Format(t, Fraction::kMillis); }
std::string FormatRFC3339Millis(Time t, Zone z) { return FormatRFC3339Millis(In(t, z)); }

// The zero time is not shifted to the local zone, because In leaves it in UTC, so it gives
// "00010101-000000".
std::string FormatStamp(Time t) {
  CivilTime c = ToCivil(In(t, Zone::kLocal));
  std::string out;
  out.reserve(15);
  AppendInt(out, c.year, 4);
  AppendInt(out, c.month, 2);
  AppendInt(out, c.day, 2);
  out += '-';
  AppendInt(out, c.hour, 2);
  AppendInt(out, c.minute, 2);
  AppendInt(out, c.second, 2);
  return out;
}

Result<ZonedTime> ParseRFC3339(std::string_view text) { return Parser(text).Run(); }

}  // namespace base
