// Tests of stopping: the stop command, the units of sessions and runs, and restarts.
#include <signal.h>

#include <deque>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/procinfo.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/cli_testing.h"
#include "testkit/systemd/systemd.h"

namespace lumbrant::cli {
namespace {

using namespace std::chrono_literals;
using product::testing::Put;
using product::testing::Read;
using testing::FakeDaemon;
using testing::TestApp;

class StopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& p : units_) {
      (void)p.Signal(SIGKILL);
      (void)p.Wait();
    }
  }

  // Starts a stand-in unit supervisor and writes its pid file; ignore_term makes it stubborn.
  base::Process& unit(const std::string& name, bool ignore_term = false) {
    base::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", ignore_term ? "trap '' TERM; while :; do sleep 1; done" : "exec sleep 1000"};
    auto p = base::Process::Start(spec);
    EXPECT_TRUE(p);
    units_.push_back(std::move(*p));
    pid_t pid = units_.back().pid();
    // The trap is set before the pid file is written, as a supervisor writes its file once it runs.
    std::this_thread::sleep_for(50ms);
    Put(t_.layout().UnitsDir() + "/" + name + ".pid",
        std::to_string(pid) + " " + base::ProcessStartTime(pid) + "\n");
    return units_.back();
  }
  bool alive(const base::Process& p) { return !base::ProcessStartTime(p.pid()).empty(); }

  TestApp t_;
  std::deque<base::Process> units_;  // a deque: references to earlier units stay valid
};

TEST_F(StopTest, CountsOnlyLiveUnits) {
  auto& a = unit("dovrel-session-a-1");
  auto& b = unit("dovrel-run-b");
  const std::string dir = t_.layout().UnitsDir();
  // Left over from supervisors that did not end normally, or not pid files at all.
  Put(dir + "/reused.pid", std::to_string(a.pid()) + " 1\n");
  Put(dir + "/init.pid", "1 " + base::ProcessStartTime(1) + "\n");
  Put(dir + "/one-field.pid", std::to_string(b.pid()) + "\n");
  Put(dir + "/three-fields.pid", std::to_string(b.pid()) + " " + base::ProcessStartTime(b.pid()) + " x\n");
  Put(dir + "/not-a-number.pid", "x " + base::ProcessStartTime(b.pid()) + "\n");
  Put(dir + "/other.json", std::to_string(b.pid()) + " " + base::ProcessStartTime(b.pid()) + "\n");
  EXPECT_EQ(endUnits(t_.app, t_.layout(), false), 2);
  EXPECT_TRUE(alive(a) && alive(b));
}

TEST_F(StopTest, StopLeavesUnitsRunningUnlessAll) {
  t_.config(product::Config{.data = t_.dir / "data", .tier = "B"});
  auto& a = unit("dovrel-session-a-1");
  auto& b = unit("dovrel-session-b-2", /*ignore_term=*/true);
  // The sessions' holders keep their sockets in the socket directory while they run.
  const std::string run = t_.layout().Run, holder = run + "/sessions/a-1-0000abcd/holder.json";
  Put(holder, "{}");

  // Nothing answers the control socket: that counts as stopped.
  EXPECT_EQ(t_.run({"stop"}), 0) << t_.err.str();
  EXPECT_EQ(t_.out.str(),
            "lumbrant 已停止。正在跑的 agent 任务最多等 30 秒结束，没跑完的已中断。\n"
            "2 个会话和运行仍在继续（lumbrant stop --all 一并结束）。\n");
  EXPECT_TRUE(alive(a) && alive(b));
  EXPECT_TRUE(base::Lstat(holder));

  // With --all: the cron line goes, the units end (SIGKILL for the one that ignores SIGTERM).
  Put(testkit::systemd::StateDir(t_.dir.path()) + "/crontab", "MAILTO=x\n@reboot 'l' start --quiet # lumbrant\n");
  FakeDaemon daemon(t_.layout().Control());
  EXPECT_EQ(t_.run({"stop", "--all"}), 0) << t_.err.str();
  EXPECT_TRUE(daemon.stopAsked());
  EXPECT_EQ(t_.out.str(),
            "lumbrant 已停止。正在跑的 agent 任务最多等 30 秒结束，没跑完的已中断。\n"
            "已结束 2 个会话和运行。\n");
  // SIGTERM ended the one, SIGKILL the one that ignores it once the wait ran out.
  EXPECT_EQ(a.Wait()->signal, SIGTERM);
  EXPECT_EQ(b.Wait()->signal, SIGKILL);
  EXPECT_EQ(Read(testkit::systemd::StateDir(t_.dir.path()) + "/crontab"), "MAILTO=x\n");
  // With no session left, their sockets' folder goes.
  EXPECT_FALSE(base::Lstat(run + "/sessions"));
}

TEST_F(StopTest, StopThroughTheUnitOrFailing) {
  // Tier A with its unit file: systemctl stops it, and its failure ends the command.
  t_.config(product::Config{.data = t_.dir / "data", .tier = "A"});
  Put(t_.dir / "user/.config/systemd/user/lumbrant.service", "[Unit]\n");
  EXPECT_EQ(t_.run({"stop"}), 0) << t_.err.str();
  auto calls = testkit::systemd::Calls(t_.dir.path());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(base::Join(calls.back().args, " "), "--user stop lumbrant.service");

  testkit::systemd::SetFault(t_.dir.path(), "systemctl stop", {.stderr_text = "Access denied\n", .exit = 4});
  EXPECT_EQ(t_.run({"stop"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: systemctl --user stop: exit status 4: Access denied\n");

  // A lumbrantd that does not stop in time; the units are not looked at then.
  t_.config(product::Config{.data = t_.dir / "data", .tier = "B"});
  FakeDaemon stuck(t_.layout().Control(), /*stops=*/false);
  t_.app.timings.stop_wait = 300ms;
  EXPECT_EQ(t_.run({"stop"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: lumbrantd did not stop within 300ms\n");
  EXPECT_EQ(t_.out.str(), "");

  // A restart that cannot stop says so after the prefix; its kind tells it from a failed start.
  auto r = restartInstance(t_.app, t_.layout(), product::Config{.tier = "B"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kStopFailed));
  t_.err.str("");
  EXPECT_EQ(Finish(t_.app, restart(t_.app, t_.layout(), product::Config{.tier = "B"})), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 停不下来：lumbrantd did not stop within 300ms\n");
}

TEST_F(StopTest, StartCommandKeepsTheResidency) {
  const product::Layout l = t_.layout();
  struct Case {
    std::string tier;
    bool bound;
    std::vector<std::string> args;
  };
  for (const auto& c : std::vector<Case>{{"C", false, {"start", "--skip-auth-check"}},
                                         {"B", true, {"start", "--tier", "B"}},
                                         {"A", false, {"start", "--tier", "A", "--skip-auth-check"}},
                                         {"", true, {"start"}}}) {
    SCOPED_TRACE(c.tier);
    (void)base::Remove(l.CredentialsPath());
    if (c.bound) {
      ASSERT_TRUE(account::SaveCredentials(
          l.CredentialsPath(), account::Credentials{.site = "https://s", .api_key = "k", .account_sub = "u",
                                                    .machine = {.id = "m", .name = "box"}}));
    }
    std::vector<std::string> want{"/p/lumbrant"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(startCommand(l, product::Config{.tier = c.tier}, "/p/lumbrant"), want);
  }
}

}  // namespace
}  // namespace lumbrant::cli
