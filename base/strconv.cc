/*
 * Converts between text and integers or booleans, reporting bad text as a coded error. Signed
 * parsing takes off the sign, leaves the digits to the unsigned parser and then applies the signed
 * limits to the magnitude it gets back. The public function's name and the caller's full input
 * travel along that path for the error text. Formatting goes the other way, writing a negative
 * value as a sign and an unsigned magnitude.
 */
#include "base/strconv.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/strings.h"

namespace base {
namespace {

Error NumError(std::string_view func, std::string_view input, std::string_view reason, std::string_view code) {
  std::string text = "strconv.";
  text.append(func);
  text += ": parsing ";
  // Quote escapes the input, so a line feed in it shows as \n and does not break the message.
  text += Quote(input);
  text += ": ";
  text.append(reason);
  return Error(std::move(text), std::string(code));
}

Error SyntaxError(std::string_view func, std::string_view input) {
  return NumError(func, input, "invalid syntax", kErrSyntax);
}

Error RangeError(std::string_view func, std::string_view input) {
  return NumError(func, input, "value out of range", kErrRange);
}

// Setting bit 0x20 folds ASCII upper case to lower. Other bytes may change too, but no non-letter
// lands in a-z, so a range check on the result still accepts letters alone.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Reports whether the underscores in s (a number in base 0 syntax) stand only between digits or
// after a base prefix.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Parses s; errors name func and quote s0, the caller's whole input (a signed number's digits are
// parsed here, but its errors show the sign too).
Result<uint64_t> ParseUintAs(std::string_view func, std::string_view s, std::string_view s0, int base,
                             int bit_size) {
  if (s.empty()) return Fail(SyntaxError(func, s0));
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A lone 0 comes here too: its digit is removed, the loop below has nothing to read and n
        // stays 0. A bare 0x also lands here and fails, as x is no octal digit.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail(NumError(func, s0, "invalid base " + std::to_string(base), kErrSyntax));
  }
  if (bit_size == 0) {
    bit_size = 64;
  } else if (bit_size < 0 || bit_size > 64) {
    return Fail(NumError(func, s0, "invalid bit size " + std::to_string(bit_size), kErrSyntax));
  }
  const uint64_t max_u64 = std::numeric_limits<uint64_t>::max();
  // The smallest n whose product with base no longer fits in 64 bits; in base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = max_u64 / static_cast<uint64_t>(base) + 1;
  // A shift by 64 is undefined, so the full width has its own case; 8 bits give 255.
  const uint64_t max_val = bit_size == 64 ? max_u64 : (uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Fail(SyntaxError(func, s0));
    }
    if (d >= base) return Fail(SyntaxError(func, s0));
    // Overflow ends the parse at once, even when later characters are not digits.
    if (n >= cutoff) return Fail(RangeError(func, s0));
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The sum can wrap even when the product fitted: 18446744073709551610 plus 6 gives 0, which is
    // below n.
    if (n1 < n || n1 > max_val) return Fail(RangeError(func, s0));
    n = n1;
  }
  // Checks s0 because s has lost the prefix, after which an underscore may stand.
  if (underscores && !UnderscoreOK(s0)) return Fail(SyntaxError(func, s0));
  return n;
}

Result<int64_t> ParseIntAs(std::string_view func, std::string_view s, int base, int bit_size) {
  if (s.empty()) return Fail(SyntaxError(func, s));
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // Also rejects a bad bit_size, which must happen before the shift below.
  Result<uint64_t> un = ParseUintAs(func, s, s0, base, bit_size);
  if (!un) return Fail(un.error());
  if (bit_size == 0) bit_size = 64;
  // The magnitude of the lowest value: 128 for 8 bits, so -128 fits and 128 does not.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (!neg && *un >= cutoff) return Fail(RangeError(func, s0));
  if (neg && *un > cutoff) return Fail(RangeError(func, s0));
  // Negates while unsigned, as 2^63 has no positive int64_t form.
  if (neg) return static_cast<int64_t>(0 - *un);
  return static_cast<int64_t>(*un);
}

const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace

Result<int64_t> Atoi(std::string_view s) { return ParseIntAs("Atoi", s, 10, 0); }

Result<int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  return ParseIntAs("ParseInt", s, base, bit_size);
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  return ParseUintAs("ParseUint", s, s, base, bit_size);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(SyntaxError("ParseBool", s));
}

std::string FormatUint(uint64_t v, int base) {
  if (base < 2 || base > 36) base = 10;
  std::string out;
  // Runs at least once so that 0 gives a digit; digits come out lowest first, hence the reversal.
  do {
    out.push_back(kDigits[v % static_cast<uint64_t>(base)]);
    v /= static_cast<uint64_t>(base);
  } while (v != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

std::string FormatInt(int64_t v, int base) {
  if (v >= 0) return FormatUint(static_cast<uint64_t>(v), base);
  return "-" + FormatUint(0 - static_cast<uint64_t>(v), base);
}

std::string FormatSize(int64_t bytes, char largest) {
  constexpr std::string_view kUnits = "KMGTPE";
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // A letter outside kUnits gives npos, which min turns into the index of E.
  const size_t last = std::min(kUnits.find(largest), kUnits.size() - 1);
  size_t unit = 0;
  // Whole division picks the unit: for 5 * 2^30, q runs 5242880, 5120, 5 and unit ends at 2, G.
  for (int64_t q = bytes / 1024; q >= 1024 && unit < last; q /= 1024) ++unit;
  const double scaled = std::ldexp(static_cast<double>(bytes), -10 * static_cast<int>(unit + 1));
  return fmt::format("{:.1f} {}iB", scaled, kUnits[unit]);
}

}  // namespace base
