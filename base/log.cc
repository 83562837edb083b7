#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/strconv.h"
#include "base/strings.h"

namespace base {

struct Logger::Core {
  std::mutex mu;  // serialises calls of sink
  Sink sink;      // never empty
  std::function<Time()> now;
};

namespace {

// Returns true iff s must be quoted to read back as one value: empty, or holding a space, "=",
// '"', an ASCII control character, a bad UTF-8 byte, or any Unicode space or unprintable rune.
// A backslash alone does not force quotes; DEL does not either.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // Every Unicode space outside ASCII is also unprintable.
    if (d.rune == kRuneError || !IsPrint(d.rune)) return true;
    i += d.size;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

// Writes all of line to standard error in as few write(2) calls as the kernel allows.
void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Appends f in the shortest form that reads back exactly, as %v writes floats: plain digits for
// exponents from -4 to 5, else d.ddde±XX.
void AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  const int dp = exp + 1;  // digits before the point
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out += i < nd ? digits[i] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    for (int i = dp; i < nd; ++i) out += i < 0 ? '0' : digits[i];
  }
}

void AppendAttr(std::string& out, const LogAttr& a) {
  out += ' ';
  AppendText(out, a.key);
  out += '=';
  a.value.AppendTo(out);
}

}  // namespace

std::string LevelString(Level level) {
  int l = static_cast<int>(level);
  auto name = [](const char* base, int offset) {
    if (offset == 0) return std::string(base);
    return std::string(base) + (offset > 0 ? "+" : "") + std::to_string(offset);
  };
  if (l < 0) return name("DEBUG", l + 4);
  if (l < 4) return name("INFO", l);
  if (l < 8) return name("WARN", l - 4);
  return name("ERROR", l - 8);
}

Result<Level> ParseLevel(std::string_view text) {
  auto fail = [&](const base::Error& why) {
    return Fail(base::Error("slog: level string " + Quote(text) + ": " + why.message()));
  };
  std::string_view name = text;
  int offset = 0;
  if (size_t i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    Result<int64_t> n = Atoi(text.substr(i));
    if (!n) return fail(n.error());
    // Level is an int; an offset past that is refused like a number too large to read.
    if (*n < -(int64_t{1} << 30) || *n > (int64_t{1} << 30)) {
      return fail(base::Error("strconv.Atoi: parsing " + Quote(text.substr(i)) +
                              ": value out of range"));
    }
    offset = static_cast<int>(*n);
  }
  std::string upper = ToUpper(name);
  int l;
  if (upper == "DEBUG") {
    l = -4;
  } else if (upper == "INFO") {
    l = 0;
  } else if (upper == "WARN") {
    l = 4;
  } else if (upper == "ERROR") {
    l = 8;
  } else {
    return fail(base::Error("unknown name"));
  }
  return static_cast<Level>(l + offset);
}

Result<Level> LevelFromEnv(const char* name, Level def) {
  const char* raw = std::getenv(name);
  std::string_view value = raw == nullptr ? std::string_view() : TrimSpace(raw);
  if (value.empty()) return def;
  Result<Level> level = ParseLevel(value);
  if (!level) return Fail(base::Error::Wrap(level.error(), name));
  return level;
}

void LogValue::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::kString:
      AppendText(out, str_);
      return;
    case Kind::kInt:
      out += std::to_string(int_);
      return;
    case Kind::kUint:
      out += std::to_string(uint_);
      return;
    case Kind::kBool:
      out += int_ != 0 ? "true" : "false";
      return;
    case Kind::kFloat:
      AppendFloat(out, float_);
      return;
    case Kind::kDuration:
      out += FormatDuration(Duration(int_));
      return;
    case Kind::kTime:
      out += FormatRFC3339Millis(Time(Duration(int_)), Zone::kLocal);
      return;
  }
}

Logger::Logger() : Logger(Options{}) {}

Logger::Logger(Level level) : Logger(Options{.level = level}) {}

Logger::Logger(Options options)
    : core_(std::make_shared<Core>()), level_(static_cast<int>(options.level)) {
  core_->sink = options.sink ? std::move(options.sink) : Sink(WriteStderr);
  core_->now = options.now ? std::move(options.now) : std::function<Time()>(Now);
}

Logger Logger::With(LogAttrs attrs) const {
  Logger derived = *this;
  for (const LogAttr& a : attrs) AppendAttr(derived.prefix_, a);
  return derived;
}

void Logger::Write(Level level, std::string_view msg, LogAttrs attrs) const {
  std::string line;
  line.reserve(96 + msg.size() + prefix_.size() + 24 * attrs.size());
  line += "time=";
  line += FormatRFC3339Millis(core_->now(), Zone::kLocal);
  line += " level=";
  line += LevelString(level);
  line += " msg=";
  AppendText(line, msg);
  line += prefix_;
  for (const LogAttr& a : attrs) AppendAttr(line, a);
  line += '\n';
  std::lock_guard lock(core_->mu);
  core_->sink(line);
}

namespace {

std::mutex default_mu;

Logger& DefaultSlot() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

}  // namespace

Logger DefaultLogger() {
  std::lock_guard lock(default_mu);
  return DefaultSlot();
}

void SetDefaultLogger(Logger logger) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = std::move(logger);
}

void ExitNow(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace base
