#include "base/log.h"

#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace base {

struct Logger::Core {
  std::mutex mu;  // serialises calls of sink
  Sink sink;      // never empty
  std::function<Time()> now;
};

namespace {

// Decodes one UTF-8 sequence at s[i]; returns U+FFFD with width 1 for a bad byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t& width) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    width = 1;
    return 0xFFFD;
  }
  width = static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

// Returns true for letters, marks, numbers, punctuation and symbols (and ASCII space).
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// TODO: switch to base::Quote once the text helpers land.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    char32_t r = DecodeRune(s, i, width);
    std::string_view bytes = s.substr(i, width);
    i += width;
    if (width == 1 && r == 0xFFFD) {
      out += "\\x";
      out += kHex[static_cast<unsigned char>(bytes[0]) >> 4];
      out += kHex[static_cast<unsigned char>(bytes[0]) & 0xF];
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 0xF];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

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
    size_t width = 1;
    char32_t r = DecodeRune(s, i, width);
    // Every Unicode space outside ASCII is also unprintable.
    if (r == 0xFFFD || !IsPrint(r)) return true;
    i += width;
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

void AppendAttr(std::string& out, const LogAttr& a) {
  out += ' ';
  AppendText(out, a.key);
  out += '=';
  a.value.AppendTo(out);
}

// Reads a decimal int with an optional sign, as the level offset is written.
Result<int> ParseOffset(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) {
    return Fail("strconv.Atoi: parsing " + Quote(s) + ": " + std::string(why));
  };
  if (digits.empty()) return fail("invalid syntax");
  int64_t n = 0;
  bool range = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (n > (int64_t{1} << 40)) range = true;  // far past any int, keep scanning for syntax
    if (!range) n = n * 10 + (c - '0');
  }
  if (range || n > (int64_t{1} << 31) || (!neg && n > (int64_t{1} << 31) - 1)) {
    return fail("value out of range");
  }
  return static_cast<int>(neg ? -n : n);
}

// Upper-cases a level name by code point, so that any spelling that upper-cases to a name counts.
std::string UpperName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    char32_t r = DecodeRune(s, i, width);
    if (width == 1 && r == 0xFFFD) {
      out += s[i];
    } else {
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    i += width;
  }
  return out;
}

std::string TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(kSpace);
  return std::string(s.substr(a, b - a + 1));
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
    Result<int> n = ParseOffset(text.substr(i));
    if (!n) return fail(n.error());
    offset = *n;
  }
  std::string upper = UpperName(name);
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
  std::string value = raw == nullptr ? std::string() : TrimAsciiSpace(raw);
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

}  // namespace base
