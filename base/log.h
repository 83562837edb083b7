// Structured logging: one line per event, key=value pairs.
//
//   time=2026-01-02T15:04:05.000+08:00 level=INFO msg="session started" session=4f1c… err="…"
//
// The time is local with milliseconds; a value (and a key, and msg) is written in double quotes
// with Go-style escapes when it is empty or holds a space, a quote, "=", a control character or
// anything unprintable. Levels are numbers: DEBUG -4, INFO 0, WARN 4, ERROR 8; a level between
// or beyond them is written as the name below it plus an offset ("WARN+2", "ERROR+4").
//
// A Logger is a cheap handle; copies share the sink and the level. With() derives a logger that
// adds fixed attributes to every line. Loggers may be used from several threads: each line is
// formatted first and then handed to the sink in one call (one write(2) on standard error), under
// a lock shared by all loggers of the same sink.
//
// Call sites stay short and cost little when the level is off, since attributes are views:
//   log.Info("dovreld listening", {{"addr", addr}, {"talvora", url}});
//   log.Warn("api error", {{"code", code}, {"status", 502}, {"err", err}});
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace base {

// A log level. Values between the named ones are allowed.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// Returns the level's name: "DEBUG", "INFO", "WARN", "ERROR", with an offset such as "WARN+2"
// or "DEBUG-1" for other values.
std::string LevelString(Level level);

// Parses a level name in any letter case, optionally followed by a signed offset ("warn+4" is
// ERROR). Errors read `slog: level string "x": unknown name`.
Result<Level> ParseLevel(std::string_view text);

// Returns the level in the environment variable name: def when it is unset or only white space,
// an error naming the variable when it does not parse.
Result<Level> LevelFromEnv(const char* name, Level def);

// A value of an attribute: text, integer, bool, floating-point number (written "1.5",
// "1e+06"), duration ("1m30s"), time (local, milliseconds) or error (its message). It refers to the text it was made from, so it must not outlive the
// statement that made it.
class LogValue {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kFloat, kDuration, kTime };

  LogValue(std::string_view s) : kind_(Kind::kString), str_(s) {}
  LogValue(const char* s) : kind_(Kind::kString), str_(s) {}
  LogValue(const std::string& s) : kind_(Kind::kString), str_(s) {}
  LogValue(const Error& e) : kind_(Kind::kString), str_(e.message()) {}
  LogValue(bool b) : kind_(Kind::kBool), int_(b) {}
  template <std::signed_integral T>
  LogValue(T n) : kind_(Kind::kInt), int_(n) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  LogValue(T n) : kind_(Kind::kUint), uint_(n) {}
  template <std::floating_point T>
  LogValue(T f) : kind_(Kind::kFloat), float_(static_cast<double>(f)) {}
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), int_(std::chrono::duration_cast<Duration>(d).count()) {}
  LogValue(Time t) : kind_(Kind::kTime), int_(t.time_since_epoch().count()) {}

  // Appends the value's text form (quoted when needed) to out.
  void AppendTo(std::string& out) const;

 private:
  Kind kind_;
  std::string_view str_;
  union {
    int64_t int_;
    uint64_t uint_;
    double float_;
  };
};

// One key=value pair.
struct LogAttr {
  std::string_view key;
  LogValue value;
};

using LogAttrs = std::initializer_list<LogAttr>;

class Logger {
 public:
  // Receives one whole line, ending in "\n".
  using Sink = std::function<void(std::string_view line)>;

  struct Options {
    Level level = Level::kInfo;
    // Where lines go; standard error when empty.
    Sink sink;
    // The clock for the time field; Now() when empty (tests fix it).
    std::function<Time()> now;
  };

  // Creates a logger writing to standard error at level INFO.
  Logger();
  // Creates a logger writing to standard error at level.
  explicit Logger(Level level);
  explicit Logger(Options options);

  // Returns a logger that writes attrs after msg on every line, before the call's own.
  Logger With(LogAttrs attrs) const;

  // Returns true iff lines of level are written.
  bool Enabled(Level level) const { return static_cast<int>(level) >= level_; }

  // Writes one line at level, when enabled.
  void Log(Level level, std::string_view msg, LogAttrs attrs = {}) const {
    if (Enabled(level)) Write(level, msg, attrs);
  }
  void Debug(std::string_view msg, LogAttrs attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, LogAttrs attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, LogAttrs attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, LogAttrs attrs = {}) const { Log(Level::kError, msg, attrs); }

  // Returns the level below which lines are dropped.
  Level level() const { return static_cast<Level>(level_); }

 private:
  struct Core;

  void Write(Level level, std::string_view msg, LogAttrs attrs) const;

  // Shared by all loggers derived from one another: sink, lock, clock. Never null.
  std::shared_ptr<Core> core_;
  int level_;
  // The formatted attributes of With(), each preceded by a space.
  std::string prefix_;
};

// Returns the process-wide logger (standard error, INFO until SetDefaultLogger is called).
Logger DefaultLogger();

// Replaces the process-wide logger; meant for start-up.
void SetDefaultLogger(Logger logger);

// Ends the process with status at once, after what the standard streams still buffer is
// written (log lines are written whole as they are logged). No exit handler and no destructor of
// a static object runs: for a process that must end while threads of its own still run, which
// would otherwise meet objects destroyed under them.
[[noreturn]] void ExitNow(int status);

}  // namespace base
