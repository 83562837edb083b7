// Tests of launching lumbrantd and waiting until it runs.
#include <gtest/gtest.h>

#include "base/procinfo.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/cli_testing.h"

namespace lumbrant::cli {
namespace {

using namespace std::chrono_literals;
using product::testing::Put;
using product::testing::Read;
using testing::FakeDaemon;
using testing::statusOf;
using testing::TestApp;

TEST(LaunchTest, LogTail) {
  TestApp t;
  const std::string log = t.dir / "l.log";
  EXPECT_EQ(logTail(log, 5), "（没有日志）");
  Put(log, "");
  // An empty file still splits into one empty line, hence the bare indent and not the placeholder
  // for a missing log.
  EXPECT_EQ(logTail(log, 5), "\n  ");
  Put(log, "1\n2\n3\n4\n5\n6\n7\n\n\n");
  // The three newlines at the end are trimmed, which leaves seven lines, and the last five start
  // at index 2.
  EXPECT_EQ(logTail(log, 5), "\n  3\n  4\n  5\n  6\n  7");
  Put(log, "only");
  EXPECT_EQ(logTail(log, 5), "\n  only");
  // The blank first line is trimmed away before the cut at the newline.
  EXPECT_EQ(firstLine("  \n systemctl failed: x\nmore\n"), "systemctl failed: x");
}

// Runs the real lumbrantd twice on an instance file it cannot use. waitRunning has to notice
// through detachedCheck that the process is gone and quote the end of the log.
TEST(LaunchTest, ALumbrantdThatExitsAtOnceIsReportedWithItsLog) {
  TestApp t;
  product::Layout l = t.layout();
  const std::string log = base::Join(l.LogDir(), "lumbrantd.log");
  // "components" is a number here, which makes lumbrantd exit; its complaint names instance.json,
  // as checked below.
  Put(l.InstancePath(), "{\"components\": 1}\n", 0600);
  ASSERT_TRUE(base::MkdirAll(l.LogDir(), 0700));
  std::string earlier;
  // The second round is what shows that a start appends to the log. In the first one earlier is
  // empty, so any output passes.
  for (int i = 0; i < 2; i++) {
    auto pid = spawn(t.app, std::string(DOVREL_BIN_DIR) + "/lumbrantd", l);
    ASSERT_TRUE(pid) << pid.error().message();
    auto s = waitRunning(t.app, l, detachedCheck(*pid));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "lumbrantd 启动后马上退出了：" + logTail(log, 5));
    EXPECT_NE(s.error().message().find("instance.json"), std::string::npos) << s.error().message();
    // The log is appended to: the earlier start's output stays in front.
    std::string now = Read(log);
    EXPECT_TRUE(now.size() > earlier.size() && now.starts_with(earlier)) << now;
    earlier = now;
  }
  // The test did not create the log itself, so this mode comes from the open in spawn.
  EXPECT_EQ(product::testing::ModeOf(log), 0600);
}

// Feeds waitRunning scripted statuses from a fake daemon and checks its three outcomes: running,
// failed and out of time.
TEST(LaunchTest, WaitShowsEachComponentAsItStarts) {
  TestApp t;
  product::Layout l = t.layout();
  FakeDaemon daemon(l.Control());
  auto starting = [](std::vector<std::pair<std::string, std::string>> states) {
    control::Status s = statusOf("starting");
    for (auto& [name, state] : states) {
      super::Status c;
      c.name = name;
      c.state = state;
      s.components.push_back(c);
    }
    return s;
  };
  // The first status lists no component and prints nothing; postgres is "starting" in two statuses
  // yet is expected once in the output.
  daemon.script({statusOf("starting"), starting({{"postgres", "starting"}}), starting({{"postgres", "starting"}}),
                 starting({{"postgres", "running"}, {"backend", "starting"}}),
                 starting({{"postgres", "running"}, {"backend", "running"}, {"gitea", "starting"}}),
                 statusOf("running", {"postgres", "backend", "gitea"})});
  // No liveness check is given: the fake daemon answers on the socket, and there is no launched
  // process to watch.
  ASSERT_TRUE(waitRunning(t.app, l, nullptr));
  EXPECT_EQ(t.out.str(), "  正在启动 postgres…\n  正在启动 backend…\n  正在启动 gitea…\n");

  control::Status failed = statusOf("failed");
  failed.error = "gitea: not ready within 1m0s";
  daemon.script({failed});
  EXPECT_EQ(waitRunning(t.app, l, nullptr).error().message(), "启动失败：gitea: not ready within 1m0s");

  // A daemon that keeps starting is left alone when the wait runs out.
  daemon.script({statusOf("starting")});
  // Shortened so that the deadline passes quickly; the message is the same fixed text.
  t.app.timings.start_wait = 200ms;
  EXPECT_EQ(waitRunning(t.app, l, nullptr).error().message(), "5 分钟内没有启动完");
}

TEST(LaunchTest, AUnitThatHoldsIsWaitedForUntilTheDeadline) {
  // Nothing answers yet, but the launched process is still there (a unit before its socket).
  TestApp t;
  t.app.timings.start_wait = 200ms;
  int asked = 0;
  // No daemon listens in this test, so each poll fails to get a status and falls through to this
  // callback. Answering true keeps resetting the count of misses, which leaves the deadline as the
  // way out.
  auto s = waitRunning(t.app, t.layout(), [&] {
    ++asked;
    return true;
  });
  EXPECT_EQ(s.error().message(), "5 分钟内没有启动完");
  // More than three calls shows that the wait went past the number of misses that would have ended
  // it for a dead process.
  EXPECT_GT(asked, 3);
}

}  // namespace
}  // namespace lumbrant::cli
