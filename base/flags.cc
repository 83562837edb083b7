/*
 * Binds named flags to the caller's variables and turns an argument list into calls of the setter
 * stored with each flag. The typed definition methods write the default at once and pass a record
 * to Define. Parse then puts the arguments in args_, and ParseOne takes them from the front until
 * a plain word, "--" or an error. The setters keep raw pointers, so a bound variable must stay
 * alive as long as arguments are parsed. Refused input goes through Failf, which prints before the
 * error is returned.
 */
#include "base/flags.h"

#include <cstdlib>
#include <iostream>
#include <utility>

#include "base/strconv.h"
#include "base/strings.h"

namespace base {
namespace {

// Flag errors name only the kind of fault: "parse error" or "value out of range".
Error ValueError(const Error& e) {
  return Error(e.Is(kErrRange) ? "value out of range" : "parse error");
}

// Splits a back-quoted value name out of usage; falls back to the type's name.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage,
                                                 const std::string& type) {
  // "a `path` to the spec" gives the name "path" and the text "a path to the spec". A lone back
  // quote has no partner, so the usage is then kept unchanged.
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

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

void FlagSet::Define(Flag flag) {
  // ParseOne strips the dashes and splits at the first "=", so a name that starts with "-" or
  // contains "=" could never be matched.
  if (flag.name.empty() || flag.name[0] == '-' || flag.name.find('=') != std::string::npos ||
      flags_.contains(flag.name)) {
    // A bad or repeated definition is a programming error.
    *out_ << "flag definition refused: " << flag.name << std::endl;
    std::abort();
  }
  // The key is a copy of its own: moving flag.name and flag in one call would draw on the same
  // string twice.
  std::string name = flag.name;
  flags_.emplace(std::move(name), std::move(flag));
}

// The default is copied to *p before def is moved into the record; the other order would read a
// moved-from string.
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
            // Base 0 lets the prefix choose the base, so "0x1f" is 31 and "010" is 8. *p is
            // written only after success, so a refused value leaves it as it was.
            Result<int64_t> n = ParseInt(v, 0, 64);
            if (!n) return Fail(ValueError(n.error()));
            *p = *n;
            return Ok();
          }});
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Define({.name = std::move(name), .usage = std::move(usage), .def = def ? "true" : "false",
          .zero = "false", .type = "", .is_bool = true,
          .set = [p](std::string_view v) -> Status {
            Result<bool> b = ParseBool(v);
            if (!b) return Fail(ValueError(b.error()));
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
            if (!d) return Fail(Error("parse error"));
            *p = *d;
            return Ok();
          }});
}

void FlagSet::Func(std::string name, std::string usage,
                   std::function<Status(std::string_view)> set) {
  // def and zero both stay empty, so they compare equal and PrintDefaults shows no default.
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
    // "  -v" is exactly four characters and takes the tab; "  -on" or "  -x value" is longer and
    // moves the usage to the next line.
    std::string line = "  -" + name;
    auto [value_name, usage] = UnquoteUsage(flag.usage, flag.type);
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter flag without a value name keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(usage, "\n", "\n    \t");
    if (flag.def != flag.zero) {
      line += " (default " + (flag.quote_default ? Quote(flag.def) : flag.def) + ")";
    }
    *out_ << line << '\n';
  }
}

// Flags set before a failure keep their new values; nothing is rolled back.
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
  // "---n" leaves "-n" here and "-=n" leaves "=n". Both are refused before the erase, so the
  // argument stays at the front of args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf("bad flag syntax: " + s));
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // Only the first "=" splits: "s=a=b" is name "s" with value "a=b". "s=" sets has_value with an
  // empty value, which differs from having none.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is tried only after the lookup fails, so a defined "h" wins. It bypasses Failf, so no
    // message line comes before the usage.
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
        return Fail(Failf("invalid boolean value " + Quote(value) + " for -" + name +
                          ": " + st.error().message()));
      }
    } else if (Status st = flag.set("true"); !st) {
      return Fail(Failf("invalid boolean flag " + name + ": " + st.error().message()));
    }
  } else {
    // The next argument is taken whatever it looks like, so "-s -n" stores "-n" in s.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail(Failf("flag needs an argument: -" + name));
    if (Status st = flag.set(value); !st) {
      return Fail(Failf("invalid value " + Quote(value) + " for flag -" + name + ": " +
                        st.error().message()));
    }
  }
  // Reached only when the setter succeeded. No later Parse clears it, so IsSet adds up over
  // repeated calls.
  flag.is_set = true;
  return true;
}

}  // namespace base
