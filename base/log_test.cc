/*
 * Checks the logger's text output byte for byte, along with level names, level parsing, reading a
 * level from the environment, the default logger and process exit. Most tests use a fixture whose
 * logger has a fixed clock and a sink that appends to a vector. A test logs, then calls a helper
 * that checks the time field, strips it and empties the vector, so each expectation covers just
 * the lines since the previous one. The standard error and exit tests do without the fixture,
 * because they need the real descriptor or a process that ends.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace base {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-01-02T07:04:05.123456789Z, written in UTC+8.
constexpr int64_t kT = 1767337445'123456789;
// The fraction is cut to milliseconds: .123456789 prints as .123. 07:04:05 UTC reads 15:04:05 at
// +08:00.
constexpr std::string_view kPrefix = "time=2026-01-02T15:04:05.123+08:00 ";

// A logger at a fixed time and zone that keeps its lines.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the setenv below may invalidate the pointer getenv returned. The
    // optional keeps an unset TZ apart from an empty one, so TearDown can restore either state.
    if (const char* old = std::getenv("TZ")) old_tz_ = old;
    // POSIX zone strings count westward, so -8 means eight hours ahead of UTC. tzset must follow
    // for the C library to pick up the change.
    setenv("TZ", "XST-8", 1);
    tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // The sink captures this fixture, so no logger made here may write after the test ends. It
  // appends to lines_ without a lock and relies on the logger to make one sink call at a time.
  Logger Make(Level level) {
    return Logger(Logger::Options{
        .level = level,
        .sink = [this](std::string_view line) { lines_.emplace_back(line); },
        .now = [] { return Time(nanoseconds(kT)); }});
  }

  // Returns the only line written, without the time field.
  std::string Only() {
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. The
    // empty case therefore needs its own return before back().
    EXPECT_EQ(lines_.size(), 1u);
    if (lines_.empty()) return "";
    std::string line = lines_.back();
    lines_.clear();
    EXPECT_TRUE(line.starts_with(kPrefix)) << line;
    return line.substr(kPrefix.size());
  }

  std::vector<std::string> lines_;
  std::optional<std::string> old_tz_;
};

TEST_F(LogTest, LineFormatAndValues) {
  Logger log = Make(Level::kDebug);
  log.Info("session started", {{"session", "4f1c"}, {"n", -5}, {"size", uint64_t{7}},
                               {"on", true}, {"off", false}});
  EXPECT_EQ(Only(), "level=INFO msg=\"session started\" session=4f1c n=-5 size=7 on=true off=false\n");

  log.Warn("api error", {{"idle", minutes(5)},
                         {"limit", seconds(90)},
                         {"tick", std::chrono::milliseconds(1500)},
                         {"err", Error("open x: no such file")},
                         {"at", Time(nanoseconds(kT))}});
  EXPECT_EQ(Only(), "level=WARN msg=\"api error\" idle=5m0s limit=1m30s tick=1.5s "
                    "err=\"open x: no such file\" at=2026-01-02T15:04:05.123+08:00\n");

  std::string path = "/srv/team";
  // Both values are temporaries that die with this statement, so the line has to be complete when
  // Debug returns.
  log.Debug("listening", {{"addr", std::string("127.0.0.1:8090")}, {"path", path + "/x"}});
  EXPECT_EQ(Only(), "level=DEBUG msg=listening addr=127.0.0.1:8090 path=/srv/team/x\n");
  // The values straddle the switch to exponent form: 0.0001 stays decimal while 0.00001 becomes
  // 1e-05. The float 0.1f is widened to double, which exposes the digits 0.10000000149011612.
  log.Info("floats", {{"a", 1.5}, {"b", 1e6}, {"c", 123456.0}, {"d", 0.0001}, {"e", 0.00001},
                      {"f", -0.5}, {"g", 0.0}, {"h", 1.0 / 3}, {"i", 0.1f}});
  EXPECT_EQ(Only(), "level=INFO msg=floats a=1.5 b=1e+06 c=123456 d=0.0001 e=1e-05 f=-0.5 g=0 "
                    "h=0.3333333333333333 i=0.10000000149011612\n");
  log.Error("dovreld exiting");
  EXPECT_EQ(Only(), "level=ERROR msg=\"dovreld exiting\"\n");
}

TEST_F(LogTest, QuotesOnlyWhenNeeded) {
  // Spaces, equals signs, quotes, control characters, invalid UTF-8 and invisible or unusual
  // spaces force quoting, as does an empty value. Printable non-ASCII text stays bare, and so does
  // \x7f.
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\"b", R"("a\"b")"},
      {"C:\\dir", "C:\\dir"},  // a backslash alone does not need quotes
      {"line\n", R"("line\n")"},
      {"tab\tx", R"("tab\tx")"},
      {"bell\x07", R"("bell\a")"},
      {"nul\x01", R"("nul\x01")"},
      {"\x7f", "\x7f"},
      {"中文消息", "中文消息"},
      {"no\u00a0break", R"("no\u00a0break")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"bad\xff", R"("bad\xff")"},
      {"https://h/p?q=1", "\"https://h/p?q=1\""},
  };
  Logger log = Make(Level::kInfo);
  for (const Case& c : cases) {
    log.Info("m", {{"v", c.value}});
    EXPECT_EQ(Only(), "level=INFO msg=m v=" + c.want + "\n") << c.value;
  }
  // Keys and the message follow the same rule.
  log.Info("", {{"a key", 1}});
  EXPECT_EQ(Only(), "level=INFO msg=\"\" \"a key\"=1\n");
}

TEST_F(LogTest, LevelFilterAndNames) {
  Logger log = Make(Level::kWarn);
  EXPECT_FALSE(log.Enabled(Level::kInfo));
  EXPECT_TRUE(log.Enabled(Level::kWarn));
  log.Debug("d");
  log.Info("i");
  // Warn is 4, so 3 is the highest value the filter must still drop.
  log.Log(static_cast<Level>(3), "just below warn");
  EXPECT_TRUE(lines_.empty());
  log.Log(static_cast<Level>(12), "above error");
  EXPECT_EQ(Only(), "level=ERROR+4 msg=\"above error\"\n");

  // A name is the nearest named level at or below the value plus the distance: 7 is WARN+3, not
  // ERROR-1. Below DEBUG (-4) the distance turns negative, so -10 is DEBUG-6.
  struct Case {
    int level;
    const char* name;
  } cases[] = {{-10, "DEBUG-6"}, {-5, "DEBUG-1"}, {-4, "DEBUG"}, {-3, "DEBUG+1"},
               {-1, "DEBUG+3"}, {0, "INFO"},      {2, "INFO+2"},  {4, "WARN"},
               {7, "WARN+3"},   {8, "ERROR"},     {12, "ERROR+4"}};
  for (const Case& c : cases) {
    EXPECT_EQ(LevelString(static_cast<Level>(c.level)), c.name);
    // Every name written parses back to its level.
    Result<Level> back = ParseLevel(c.name);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(static_cast<int>(*back), c.level) << c.name;
  }
}

TEST(ParseLevel, Table) {
  // Names match in any case and a signed offset is added: ERROR-2 is 8 - 2 = 6. Parsing accepts
  // spellings that LevelString does not produce, such as warn+4 for ERROR.
  struct Case {
    const char* text;
    int want;
  } ok[] = {{"debug", -4}, {"DEBUG", -4}, {"Info", 0},     {"warn", 4},  {"error", 8},
            {"warn+4", 8}, {"ERROR-2", 6}, {"info+0", 0},   {"debug-10", -14}};
  for (const Case& c : ok) {
    Result<Level> got = ParseLevel(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(static_cast<int>(*got), c.want) << c.text;
  }
  // Surrounding space is rejected here, although LevelFromEnv accepts it. The name is checked
  // before the offset, so "+4" fails for its empty name, while a bad offset is quoted from its
  // first sign onward.
  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {"", R"(slog: level string "": unknown name)"},
      {"verbose", R"(slog: level string "verbose": unknown name)"},
      {"warning", R"(slog: level string "warning": unknown name)"},
      {" info", R"(slog: level string " info": unknown name)"},
      {"+4", R"(slog: level string "+4": unknown name)"},
      {"warn+", R"(slog: level string "warn+": strconv.Atoi: parsing "+": invalid syntax)"},
      {"warn+x", R"(slog: level string "warn+x": strconv.Atoi: parsing "+x": invalid syntax)"},
      {"warn+4+1", R"(slog: level string "warn+4+1": strconv.Atoi: parsing "+4+1": invalid syntax)"},
  };
  for (const Bad& c : bad) {
    Result<Level> got = ParseLevel(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(LevelFromEnv, UnsetBlankGoodBad) {
  const char* name = "DOVREL_TEST_LOG_LEVEL";
  unsetenv(name);
  EXPECT_EQ(LevelFromEnv(name, Level::kInfo).value(), Level::kInfo);
  setenv(name, "  ", 1);
  // A blank variable counts as unset. The fallback differs from the one above, which shows that
  // the argument itself comes back.
  EXPECT_EQ(LevelFromEnv(name, Level::kWarn).value(), Level::kWarn);
  setenv(name, " Debug\n", 1);
  EXPECT_EQ(LevelFromEnv(name, Level::kInfo).value(), Level::kDebug);
  setenv(name, "nope", 1);
  // A malformed value is an error that names the variable; the fallback does not hide it.
  Result<Level> bad = LevelFromEnv(name, Level::kInfo);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "DOVREL_TEST_LOG_LEVEL: slog: level string \"nope\": unknown name");
  unsetenv(name);
}

TEST_F(LogTest, WithAddsFixedAttributes) {
  Logger base_log = Make(Level::kInfo);
  Logger holder = base_log.With({{"session", "s-1"}, {"nonce", "0a1b2c3d"}});
  // Attributes print from the outermost With inward, then those of the call. Each With leaves its
  // parent unchanged, as the later lines from holder and base_log show.
  Logger deeper = holder.With({{"phase", "start up"}});
  deeper.Info("child exited", {{"status", 0}});
  EXPECT_EQ(Only(), "level=INFO msg=\"child exited\" session=s-1 nonce=0a1b2c3d "
                    "phase=\"start up\" status=0\n");
  holder.Info("x");
  EXPECT_EQ(Only(), "level=INFO msg=x session=s-1 nonce=0a1b2c3d\n");
  base_log.Info("x");
  EXPECT_EQ(Only(), "level=INFO msg=x\n");
}

TEST_F(LogTest, LinesStayWholeAcrossThreads) {
  Logger log = Make(Level::kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread copies the logger and derives another from it, yet all of them reach the same
    // unlocked vector. Serialising must therefore hold across copies and With children, not just
    // within one object.
    threads.emplace_back([log, t] {
      Logger mine = log.With({{"worker", t}});
      for (int i = 0; i < 200; ++i) mine.Info("tick", {{"i", i}});
    });
  }
  // The joins must come before lines_ is read here; 8 threads of 200 lines give 1600.
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(lines_.size(), 1600u);
  for (const std::string& line : lines_) {
    EXPECT_TRUE(line.starts_with(kPrefix) && line.ends_with("\n") &&
                line.find('\n') == line.size() - 1 && line.find(" msg=tick worker=") != std::string::npos)
        << line;
  }
}

TEST_F(LogTest, DefaultLoggerIsReplaceable) {
  Logger old = DefaultLogger();
  SetDefaultLogger(Make(Level::kDebug));
  DefaultLogger().Debug("from anywhere", {{"k", "v"}});
  // The old logger goes back before the check, because the replacement's sink points into this
  // fixture and must not stay the default after it is destroyed.
  SetDefaultLogger(old);
  EXPECT_EQ(Only(), "level=DEBUG msg=\"from anywhere\" k=v\n");
}

TEST(Logger, WritesWholeLinesToStandardError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  dup2(fds[1], STDERR_FILENO);
  Logger(Level::kInfo).Info("to stderr", {{"k", 1}});
  // Standard error is restored before any check on the output, so failure messages cannot end up
  // in the pipe.
  dup2(saved, STDERR_FILENO);
  close(saved);
  // With the last write end closed, the read below returns 0 if nothing was logged instead of
  // blocking for ever.
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<size_t>(n));
  // This logger uses the real clock, so only the start of the time field can be checked.
  EXPECT_TRUE(line.starts_with("time=")) << line;
  EXPECT_TRUE(line.ends_with(" level=INFO msg=\"to stderr\" k=1\n")) << line;
}

// ExitNow ends the process with its status after writing what stdio still buffers, and runs no
// exit handler (nor, with them, any static destructor).
TEST(ExitNow, FlushesAndSkipsExitHandlers) {
  // The threadsafe style runs the binary afresh for the child instead of continuing from a bare
  // fork. Full buffering there keeps "buffered" in memory until ExitNow, so the anchored pattern
  // fails both if the flush is missing and if the exit handler adds its text.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::setvbuf(stderr, nullptr, _IOFBF, 1024);
        std::atexit([] { std::fputs(" and the exit handlers ran", stderr); });
        std::fputs("buffered", stderr);
        ExitNow(3);
      },
      ::testing::ExitedWithCode(3), "^buffered$");
}

}  // namespace
}  // namespace base
