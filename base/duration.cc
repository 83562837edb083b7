#include "base/duration.h"

#include <cstdint>
#include <optional>

namespace base {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

std::string QuoteBytes(std::string_view s) { return internal::QuoteTimeText(s); }

Error Invalid(std::string_view orig) {
  return Error("time: invalid duration " + QuoteBytes(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; nullopt when the value exceeds 2^63.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMaxMagnitude / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes leading fraction digits into value/scale. Digits past what 63 bits hold are consumed
// but no longer add precision.
void LeadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (value > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    value = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

// Writes the fraction v / 10^prec before `end` without trailing zeros (and without the point when
// the fraction is zero); returns the new start and leaves v / 10^prec in v.
char* FormatFraction(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* FormatInt(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return end;
}

}  // namespace

namespace internal {

// Unlike Quote, every byte outside printable ASCII is written as \xNN, so an error shows exactly
// which bytes were given.
std::string QuoteTimeText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

}  // namespace internal

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return Fail(Invalid(text));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(text));
    size_t before = s.size();
    std::optional<uint64_t> v = LeadingInt(s);
    if (!v) return Fail(Invalid(text));
    bool pre = before != s.size();

    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, frac, scale);
      post = at != s.size();
    }
    if (!pre && !post) return Fail(Invalid(text));  // ".s" or "-.s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Fail(Error("time: missing unit in duration " + QuoteBytes(text)));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    std::optional<uint64_t> unit = UnitNanos(unit_text);
    if (!unit) {
      return Fail(Error("time: unknown unit " + QuoteBytes(unit_text) + " in duration " +
                        QuoteBytes(text)));
    }
    if (*v > kMaxMagnitude / *unit) return Fail(Invalid(text));
    uint64_t part = *v * *unit;
    if (frac > 0) {
      // A double keeps nanosecond accuracy here: the fraction of one hour is below 3.6e12 ns.
      part += static_cast<uint64_t>(static_cast<double>(frac) *
                                    (static_cast<double>(*unit) / scale));
      if (part > kMaxMagnitude) return Fail(Invalid(text));
    }
    total += part;
    if (total > kMaxMagnitude) return Fail(Invalid(text));
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));  // 2^63 wraps to INT64_MIN
  if (total > kMaxMagnitude - 1) return Fail(Invalid(text));
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < 1'000'000'000) {
    // Below one second the unit shrinks so the number stays readable: 1.2ms, 3µs, 40ns.
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    }
    if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xb5';  // U+00B5 MICRO SIGN
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FormatFraction(w, u, prec);
    w = FormatInt(w, u);
  } else {
    *--w = 's';
    w = FormatFraction(w, u, 9);
    w = FormatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

}  // namespace base
