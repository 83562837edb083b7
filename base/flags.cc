#include "base/flags.h"

#include <cstdlib>
#include <iostream>
#include <limits>

namespace base {
namespace {

// The one message value parsers report, as the flag errors show it.
Error ParseError() { return Error("parse error"); }
Error RangeError() { return Error("value out of range"); }

// Reads a bool in the words that flags accept.
Result<bool> ParseBoolWord(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return Fail(ParseError());
}

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits, or after a base prefix ("0x_1f", "1_000", not "1__0").
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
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
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Reads a signed 64-bit integer the way numeric flags do: an optional sign, then decimal digits,
// or digits after a 0x, 0o, 0b or bare 0 (octal) prefix, with "_" allowed between digits.
Result<int64_t> ParseIntFlag(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(ParseError());
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
      base = Lower(s[1]) == 'b' ? 2 : Lower(s[1]) == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Fail(ParseError());
    }
    if (d >= base) return Fail(ParseError());
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return Fail(RangeError());
    n = n * base + d;
  }
  if (underscores && !UnderscoresOK(text)) return Fail(ParseError());
  const uint64_t cutoff = uint64_t{1} << 63;
  if ((!neg && n >= cutoff) || (neg && n > cutoff)) return Fail(RangeError());
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Splits a back-quoted value name out of usage; falls back to the type's name.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage,
                                                 const std::string& type) {
  size_t i = usage.find('`');
  if (i != std::string::npos) {
    size_t j = usage.find('`', i + 1);
    if (j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  return {type, usage};
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t i; (i = s.find(from, at)) != std::string_view::npos; at = i + from.size()) {
    out.append(s.substr(at, i - at));
    out.append(to);
  }
  out.append(s.substr(at));
  return out;
}

// Quotes a default string value for the usage text.
std::string QuoteDefault(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

void FlagSet::Define(Flag flag) {
  if (flag.name.empty() || flag.name[0] == '-' || flag.name.find('=') != std::string::npos ||
      flags_.contains(flag.name)) {
    // A bad or repeated definition is a programming error.
    *out_ << "flag definition refused: " << flag.name << std::endl;
    std::abort();
  }
  std::string name = flag.name;
  flags_.emplace(std::move(name), std::move(flag));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  Define({.name = std::move(name), .usage = std::move(usage), .def = std::move(def), .zero = "",
          .type = "string", .quote_default = true,
          .set = [p](std::string_view v) -> Status {
            *p = std::string(v);
            return Ok();
          }});
}

void FlagSet::IntVar(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  Define({.name = std::move(name), .usage = std::move(usage), .def = std::to_string(def),
          .zero = "0", .type = "int",
          .set = [p](std::string_view v) -> Status {
            Result<int64_t> n = ParseIntFlag(v);
            if (!n) return Fail(n.error());
            *p = *n;
            return Ok();
          }});
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Define({.name = std::move(name), .usage = std::move(usage), .def = def ? "true" : "false",
          .zero = "false", .type = "", .is_bool = true,
          .set = [p](std::string_view v) -> Status {
            Result<bool> b = ParseBoolWord(v);
            if (!b) return Fail(b.error());
            *p = *b;
            return Ok();
          }});
}

void FlagSet::DurationVar(Duration* p, std::string name, Duration def, std::string usage) {
  *p = def;
  Define({.name = std::move(name), .usage = std::move(usage), .def = FormatDuration(def),
          .zero = "0s", .type = "duration",
          .set = [p](std::string_view v) -> Status {
            Result<Duration> d = ParseDuration(v);
            if (!d) return Fail(ParseError());
            *p = *d;
            return Ok();
          }});
}

void FlagSet::Func(std::string name, std::string usage,
                   std::function<Status(std::string_view)> set) {
  Define({.name = std::move(name), .usage = std::move(usage), .type = "value",
          .set = std::move(set)});
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.is_set;
}

Error FlagSet::Failf(std::string message) {
  *out_ << message << '\n';
  Usage();
  return Error(std::move(message));
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = UnquoteUsage(flag.usage, flag.type);
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter flag without a value name keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(usage, "\n", "\n    \t");
    if (flag.def != flag.zero) {
      line += " (default " + (flag.quote_default ? QuoteDefault(flag.def) : flag.def) + ")";
    }
    *out_ << line << '\n';
  }
}

Status FlagSet::Parse(std::vector<std::string> args) {
  args_ = std::move(args);
  while (true) {
    Result<bool> seen = ParseOne();
    if (!seen) return Fail(seen.error());
    if (!*seen) return Ok();
  }
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf("bad flag syntax: " + s));
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      return Fail(Error("flag: help requested", std::string(kFlagHelp)));
    }
    return Fail(Failf("flag provided but not defined: -" + name));
  }
  Flag& flag = it->second;
  if (flag.is_bool) {
    if (has_value) {
      if (Status st = flag.set(value); !st) {
        return Fail(Failf("invalid boolean value " + QuoteDefault(value) + " for -" + name +
                          ": " + st.error().message()));
      }
    } else if (Status st = flag.set("true"); !st) {
      return Fail(Failf("invalid boolean flag " + name + ": " + st.error().message()));
    }
  } else {
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail(Failf("flag needs an argument: -" + name));
    if (Status st = flag.set(value); !st) {
      return Fail(Failf("invalid value " + QuoteDefault(value) + " for flag -" + name + ": " +
                        st.error().message()));
    }
  }
  flag.is_set = true;
  return true;
}

}  // namespace base
