/*
 * Converts doubles to text and back, and builds the [step,value] form of a point on top of that.
 * ParseFloat checks the whole text against its own grammar before strtod computes the value,
 * because strtod alone would also take leading spaces, a signed nan or a hexadecimal number
 * without exponent. Steps travel as 64-bit integers and never pass through a double, so large ones
 * stay exact.
 */
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/internal/metrics/metrics.h"

namespace dovrel::metrics {

namespace {

base::Error syntaxError(std::string_view s) {
  return base::Error("strconv.ParseFloat: parsing " + base::Quote(s) + ": invalid syntax",
                     std::string(base::kErrSyntax));
}

// Accepts digits with at most one point and at least one digit, from *i on; hex selects the
// digit set.
bool mantissa(std::string_view s, size_t* i, bool hex) {
  bool digits = false, point = false;
  // A second point ends the scan and is left to the caller's end check: "1.2.3" stops at index 3
  // and is refused there. ".5" and "5." pass, "." alone doesn't.
  for (; *i < s.size(); ++*i) {
    char c = s[*i];
    if (c == '.' && !point) {
      point = true;
    } else if ((c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))) {
      digits = true;
    } else {
      break;
    }
  }
  return digits;
}

// Needs at least one digit after the optional sign, so "1e" and "1e+" fail. The size is not judged
// here: "1e999" passes and strtod reports the overflow.
bool exponent(std::string_view s, size_t* i) {
  if (*i < s.size() && (s[*i] == '+' || s[*i] == '-')) ++*i;
  size_t start = *i;
  while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') ++*i;
  return *i > start;
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as v. The longest
  // result, such as -1.7976931348623157e+308, has 24 characters, so buf can't be too small and ec
  // needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);  // [-]d[.ddd]e±XX, shortest digits
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // 1000000 is 1e+06 and leaves here as it stands; 123456 has exponent 5 and is laid out below.
  if (exp < -4 || exp >= 6) return std::string(sci);
  std::string out;
  if (mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  if (exp < 0) {
    // 1.5e-04 has the digits "15" and gets 4 - 1 = 3 zeros: 0.00015.
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // 1.2e+03 has two digits and needs four places, so two zeros follow: 1200.
    out += digits;
    out.append(exp + 1 - digits.size(), '0');
  } else {
    // 1.25e+01 keeps exp + 1 = 2 digits before the point: 12.5.
    out += digits.substr(0, exp + 1);
    out.push_back('.');
    out += digits.substr(exp + 1);
  }
  return out;
}

base::Result<double> ParseFloat(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  std::string_view rest = s.substr(i);
  if (base::EqualFold(rest, "inf") || base::EqualFold(rest, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  // Only an unsigned nan is taken; "+nan" goes on to mantissa, finds no digit and fails.
  if (i == 0 && base::EqualFold(rest, "nan")) return std::nan("");
  // A bare "0x" is too short to count as hexadecimal; it is read as decimal 0 and refused at the
  // leftover x.
  bool hex = rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (hex) i += 2;
  if (!mantissa(s, &i, hex)) return base::Fail(syntaxError(s));
  if (hex) {
    // A hexadecimal number must carry its binary exponent.
    if (i >= s.size() || (s[i] != 'p' && s[i] != 'P')) return base::Fail(syntaxError(s));
    ++i;
    if (!exponent(s, &i)) return base::Fail(syntaxError(s));
  } else if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (!exponent(s, &i)) return base::Fail(syntaxError(s));
  }
  if (i != s.size()) return base::Fail(syntaxError(s));
  // strtod needs a terminated text; rows' numbers are short, so a buffer on the stack holds them.
  char small[64];
  std::string large;
  const char* text = small;
  // Strictly less leaves room for the terminator: 63 characters fit, 64 go to large.
  if (s.size() < sizeof small) {
    std::memcpy(small, s.data(), s.size());
    small[s.size()] = '\0';
  } else {
    large.assign(s);
    text = large.c_str();
  }
  // strtod sets errno on a range error but doesn't clear it on success, so an old ERANGE must not
  // linger.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text, &end);
  if (end != text + s.size()) return base::Fail(syntaxError(s));
  // Only overflow is an error: a value below the smallest double reads as 0 or a subnormal.
  if (errno == ERANGE && std::isinf(d)) {
    return base::Fail("strconv.ParseFloat: parsing " + base::Quote(s) + ": value out of range",
                      std::string(base::kErrRange));
  }
  return d;
}

std::string PointJSON(const Point& p) {
  return "[" + std::to_string(p.Step) + "," + FormatFloat(p.Value) + "]";
}

base::Result<Point> ParsePoint(const nlohmann::json& v) {
  if (!v.is_array() || v.size() < 2) {
    return base::Fail("metrics: a point is an array of step and value", std::string(base::kJSONType));
  }
  // Brings an element to text so that numbers and quoted numbers share one parser. The raw number
  // text is preferred to writing the number out again.
  auto text = [](const nlohmann::json& e) -> base::Result<std::string> {
    if (e.is_string()) return e.get<std::string>();
    if (std::optional<std::string_view> raw = base::RawJSONText(e)) return std::string(*raw);
    if (e.is_number()) {
      base::Result<std::string> t = base::MarshalJSON(e);
      if (t) return *t;
    }
    return base::Fail("metrics: a point holds numbers", std::string(base::kJSONType));
  };
  base::Result<std::string> step = text(v[0]);
  if (!step) return base::Fail(step.error());
  base::Result<std::string> value = text(v[1]);
  if (!value) return base::Fail(value.error());
  // Parsed as a decimal integer, so "1e3" is refused as a step though it is fine as a value.
  base::Result<int64_t> s = base::ParseInt(*step, 10, 64);
  if (!s) return base::Fail(s.error());
  base::Result<double> d = ParseFloat(*value);
  if (!d) return base::Fail(d.error());
  return Point{*s, *d};
}

}  // namespace dovrel::metrics
