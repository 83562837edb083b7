/*
 * Checks the helpers that turn a spec into a running session and its output into an exit record,
 * without starting a child or a loop. The spec tests edit a fresh valid spec and look at
 * validate's message or timingOf's values; the others pass literals to envList and tailOf. No
 * state is shared between tests, so their order does not matter.
 */
#include "research/internal/ptyhold/spec.h"

#include <gtest/gtest.h>

#include "research/internal/ptyhold/holder.h"

namespace dovrel::ptyhold {
namespace {

using namespace std::chrono_literals;

// Leaves the limits unset, so timingOf(good()) yields the defaults.
dovrelapi::HolderSpec good() {
  return dovrelapi::HolderSpec{.proto = 1, .session_id = "s", .socket = "/run/sock", .exit_file = "/run/exit.json",
                               .argv = {"claude"}};
}

// Only the "proto first" row breaks two fields at once; it proves that proto is reported before
// session_id.
TEST(Spec, ValidateChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(dovrelapi::HolderSpec&)> edit;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"good", [](auto&) {}, ""},
      {"proto 2", [](auto& s) { s.proto = 2; }, "spec: proto 2, want 1"},
      {"proto first", [](auto& s) { s.proto = 0, s.session_id = ""; }, "spec: proto 0, want 1"},
      {"no session", [](auto& s) { s.session_id = ""; }, "spec: session_id missing"},
      {"relative socket", [](auto& s) { s.socket = "run/sock"; }, "spec: socket must be an absolute path"},
      {"relative exit file", [](auto& s) { s.exit_file = "exit.json"; }, "spec: exit_file must be an absolute path"},
      {"empty argv", [](auto& s) { s.argv.clear(); }, "spec: argv missing"},
      {"empty program", [](auto& s) { s.argv = {"", "x"}; }, "spec: argv missing"},
      {"negative idle", [](auto& s) { s.idle_s = -1; }, "spec: negative limit"},
      {"negative repaint", [](auto& s) { s.repaint_delay_ms = -5; }, "spec: negative limit"},
      {"negative frame limit", [](auto& s) { s.frame_read_ms = -1; }, "spec: negative limit"},
      {"negative connection cap", [](auto& s) { s.max_conns = -1; }, "spec: negative limit"},
  };
  for (const auto& c : cases) {
    auto s = good();
    c.edit(s);
    auto st = validate(s);
    if (c.want.empty()) {
      // gtest evaluates the streamed message only on failure, so error() is not called on a
      // success.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // Must be ASSERT: the next line reads error(), which needs a failed status.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(Spec, TimingDefaultsAndValues) {
  timing d = timingOf(good());
  EXPECT_EQ(d.buffer, 1u << 20);
  EXPECT_EQ(d.clientQueue, 4u << 20);
  EXPECT_EQ(d.idle, std::chrono::hours(168));
  EXPECT_EQ(d.startGrace, 500ms);
  EXPECT_EQ(d.endWait, 5s);
  EXPECT_EQ(d.shutdownWait, 2s);
  EXPECT_EQ(d.groupWait, 1s);
  EXPECT_EQ(d.nudgeWindow, 2s);
  EXPECT_EQ(d.repaintDelay, 50ms);
  EXPECT_EQ(d.frameRead, 10s);
  EXPECT_EQ(d.frameWrite, 10s);
  EXPECT_EQ(d.finishWait, 2s);
  EXPECT_EQ(d.drainWait, 1s);
  EXPECT_EQ(d.activeEvery, 30s);
  EXPECT_EQ(d.maxConns, 64u);

  auto s = good();
  s.buffer = 4096;
  s.idle_s = 60;
  s.end_wait_ms = 250;
  s.shutdown_wait_ms = std::numeric_limits<int64_t>::max();  // too long for a duration: no overflow
  s.frame_read_ms = 300;
  s.max_conns = 8;
  timing t = timingOf(s);
  EXPECT_EQ(t.frameRead, 300ms);
  // Setting frame_read_ms leaves the write limit at its default.
  EXPECT_EQ(t.frameWrite, 10s);
  EXPECT_EQ(t.maxConns, 8u);
  EXPECT_EQ(t.buffer, 4096u);
  EXPECT_EQ(t.idle, 60s);
  EXPECT_EQ(t.endWait, 250ms);
  // Converting the maximum milliseconds to nanoseconds would multiply by 1,000,000 and overflow,
  // so only a lower bound is checked.
  EXPECT_GT(t.shutdownWait, std::chrono::hours(24 * 365 * 100));
}

TEST(Spec, EnvListIsSortedWholeEntries) {
  // "A-" sorts before "A=" although the key "A" sorts before "A-".
  EXPECT_EQ(envList({{"A", "2"}, {"A-", "1"}, {"B", ""}}), (std::vector<std::string>{"A-=1", "A=2", "B="}));
  EXPECT_TRUE(envList({}).empty());
}

TEST(Spec, TailIsShortValidAndTrimmed) {
  EXPECT_EQ(tailOf("  \r\nbye\r\n\t"), "bye");
  // The literal is split because "\xfeb" would be read as one hex escape.
  EXPECT_EQ(tailOf("a\xff\xfe" "b"), "ab");
  std::string long_(5000, 'x');
  long_ += " end ";
  // The input is 5005 bytes; its last 2000 are 1995 x's and " end ". Cutting precedes trimming,
  // otherwise 2000 bytes would remain.
  std::string t = tailOf(long_);
  EXPECT_EQ(t.size(), 1999u);  // last 2000 bytes, trailing blank trimmed
  EXPECT_TRUE(t.ends_with("x end"));
  // A character cut at the 2000-byte boundary leaves invalid bytes, which go.
  EXPECT_EQ(tailOf(std::string("\xb8\xad") + std::string(1998, 'z')), std::string(1998, 'z'));
}

}  // namespace
}  // namespace dovrel::ptyhold
