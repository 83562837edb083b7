// Drives a Runner with systemd user units against the recording stand-ins.
#include <gtest/gtest.h>

#include "research/internal/sysrun/sysrun_testing.h"
#include "testkit/systemd/systemd.h"

namespace dovrel::sysrun {
namespace {

using namespace std::chrono_literals;

using namespace testing;
using testkit::systemd::Calls;
using testkit::systemd::Fault;
using testkit::systemd::SetFault;

const std::string kStandins = std::string(DOVREL_BIN_DIR) + "/systemd";

// Each test gets its own runtime directory. Recorded calls and injected faults are both looked up
// by that directory, so no test sees those of another, and removing it in TearDown clears them.
class SystemdUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = *base::MakeTempDir("", "sysrun-systemd-*");
    runner_.SystemdRun = kStandins + "/systemd-run";
    runner_.Systemctl = kStandins + "/systemctl";
    runner_.RuntimeDir = runtime_;
  }
  void TearDown() override { (void)base::RemoveAll(runtime_); }

  std::vector<std::string> args(size_t i) {
    auto calls = Calls(runtime_);
    EXPECT_GT(calls.size(), i);
    return calls.size() > i ? calls[i].args : std::vector<std::string>{};
  }

  base::Context ctx_ = base::Context::Background();
  std::string runtime_;
  Runner runner_;
};

// Five operations give five records in order: is-active, systemd-run, is-active, stop, is-active.
// That is why the start is looked up at index 1 and the stop at index 3; an operation added above
// shifts these indexes.
TEST_F(SystemdUnits, ExactCommandLinesAndTheirEnvironment) {
  const std::string unit = "dovrel-session-4f1c2b8a-0a1b2c3d.service";
  StartSpec spec{.Unit = unit,
                 .Description = "Claude Code session 4f1c2b8a (ada)",
                 .WorkDir = "/team/work/ada/x",
                 .Argv = {"/team/bin/lab", "session-hold", "--spec", "/run/dovrel/4f1c2b8a-0a1b2c3d/holder.json"}};
  EXPECT_FALSE(*runner_.IsActive(ctx_, unit));
  ASSERT_TRUE(runner_.Start(ctx_, spec));
  EXPECT_TRUE(*runner_.IsActive(ctx_, unit));
  ASSERT_TRUE(runner_.Stop(ctx_, unit));
  EXPECT_FALSE(*runner_.IsActive(ctx_, unit));

  auto calls = Calls(runtime_);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].program, "systemctl");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--user", "is-active", "--", unit}));
  EXPECT_EQ(calls[1].program, "systemd-run");
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"--user", "--quiet", "--collect", "--expand-environment=no", "--unit=" + unit,
                                      "--description=Claude Code session 4f1c2b8a (ada)", "-p",
                                      "WorkingDirectory=/team/work/ada/x", "-p", "KillMode=control-group", "-p",
                                      "TimeoutStopSec=60", "-p", "StandardInput=null", "--", "/team/bin/lab",
                                      "session-hold", "--spec", "/run/dovrel/4f1c2b8a-0a1b2c3d/holder.json"}));
  EXPECT_EQ(calls[3].args, (std::vector<std::string>{"--user", "stop", "--", unit}));
  // Nothing of our environment reaches them but the runtime directory, PATH and LANG.
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime_, "PATH=" + osLookup("PATH").value_or("")};
  // An unset LANG and an empty one are treated alike, and neither is expected in the calls. The
  // list is compared whole and in order, so one more variable passed to the programs fails the
  // test.
  if (std::string lang = osLookup("LANG").value_or(""); !lang.empty()) env.push_back("LANG=" + lang);
  for (const auto& c : calls) {
    EXPECT_EQ(c.env, env);
    // The programs themselves run in "/"; the unit's WorkDir reaches systemd only as the
    // WorkingDirectory property.
    EXPECT_EQ(c.dir, "/");
  }
}

TEST_F(SystemdUnits, FailuresCarryTheCommandLineAndStandardError) {
  SetFault(runtime_, "systemd-run",
           Fault{.stderr_text = "Job failed.\n\n  Failed to start transient service unit: Unit u.service already exists.\n",
                 .exit = 1});
  auto st = runner_.Start(ctx_, StartSpec{.Unit = "u.service", .Description = "d", .WorkDir = "/", .Argv = {"/bin/x"}});
  ASSERT_FALSE(st);
  const Error* e = st.error().As<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Args.front(), runner_.SystemdRun);
  // The first element is the program path, so the comparison starts one further on. The rest must
  // be just what StartArgs gives for the same spec, which ties the error to the command that
  // really ran.
  EXPECT_EQ(std::vector<std::string>(e->Args.begin() + 1, e->Args.end()),
            StartArgs(StartSpec{.Unit = "u.service", .Description = "d", .WorkDir = "/", .Argv = {"/bin/x"}}));
  EXPECT_EQ(e->Err.message(), "exit status 1");
  // The blank line between the two is not counted and the indent of the second is trimmed, so n =
  // 2 yields both messages.
  EXPECT_EQ(StderrTail(st.error(), 2), "Job failed.\nFailed to start transient service unit: Unit u.service already exists.");

  // The fault key names the program and, for systemctl, the verb, so is-active and stop can be
  // given different answers.
  SetFault(runtime_, "systemctl stop", Fault{.stderr_text = "Failed to stop u.service: Access denied\n", .exit = 4});
  auto stop = runner_.Stop(ctx_, "u.service");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(),
            runner_.Systemctl + " --user stop -- u.service: exit status 4: Failed to stop u.service: Access denied");
  EXPECT_EQ(StderrTail(stop.error(), 1), "Failed to stop u.service: Access denied");
}

// The state is read from the first line of standard output, trimmed, and not from the exit status:
// "activating" with exit 3 is active, and "deactivating" counts too, as such a unit has not ended
// yet. Only a failed call that prints no state is an error; "inactive" with exit 3 is a plain
// false.
TEST_F(SystemdUnits, ActiveStatesAndSilentFailures) {
  struct Case {
    Fault answer;
    bool active;
    bool fails;
  };
  const Case cases[] = {
      {{.stdout_text = "active\n", .exit = 0}, true, false},
      {{.stdout_text = "activating\n", .exit = 3}, true, false},
      {{.stdout_text = "deactivating\nmore\n", .exit = 0}, true, false},
      {{.stdout_text = " reloading \n", .exit = 0}, true, false},
      {{.stdout_text = "refreshing\n", .exit = 0}, true, false},
      {{.stdout_text = "inactive\n", .exit = 3}, false, false},
      {{.stdout_text = "failed\n", .exit = 3}, false, false},
      {{.stderr_text = "Failed to connect to bus\n", .exit = 1}, false, true},
  };
  for (const Case& c : cases) {
    SetFault(runtime_, "systemctl is-active", c.answer);
    auto got = runner_.IsActive(ctx_, "dovrel-run-x.service");
    // A result is false when it holds an error, so its negation is compared with fails. ASSERT
    // leaves the test here on a mismatch, before the wrong branch is read.
    ASSERT_EQ(!got, c.fails) << c.answer.stdout_text;
    if (got) {
      EXPECT_EQ(*got, c.active) << c.answer.stdout_text;
    } else {
      EXPECT_EQ(StderrTail(got.error(), 1), "Failed to connect to bus");
    }
  }
}

TEST_F(SystemdUnits, TimeLimitAndRefusedNames) {
  runner_.Timeout = 100ms;
  // The program would sleep for 20 s, far beyond the 100 ms limit, so Start can return early only
  // by killing it. The cause then names the signal instead of an exit status.
  SetFault(runtime_, "systemd-run", Fault{.exit = 0, .sleep_ms = 20000});
  auto st = runner_.Start(ctx_, StartSpec{.Unit = "slow", .Argv = {"/bin/x"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().As<Error>()->Err.message(), "signal: killed");

  // No name that is a pattern or a path reaches systemctl or systemd-run.
  const size_t before = Calls(runtime_).size();
  // These names fail the unit name check before any program is started: "*" and "?" are pattern
  // characters and "/" would make a path. The count is compared with an earlier one because the
  // slow start above may have left its own record.
  EXPECT_FALSE(runner_.Stop(ctx_, "dovrel-session-*"));
  EXPECT_FALSE(runner_.IsActive(ctx_, "dovrel-run-?"));
  EXPECT_FALSE(runner_.Start(ctx_, StartSpec{.Unit = "a/b", .Argv = {"/bin/x"}}));
  EXPECT_EQ(Calls(runtime_).size(), before);

  // A pattern stop is asked for on purpose.
  ASSERT_TRUE(runner_.StopMatching(ctx_, "dovrel-session-*"));
  // The pattern goes to systemctl as it is, with no ".service" added, and systemctl does the
  // matching. It follows "--", so it cannot be read as an option.
  EXPECT_EQ(Calls(runtime_).back().args, (std::vector<std::string>{"--user", "stop", "--", "dovrel-session-*"}));
}

}  // namespace
}  // namespace dovrel::sysrun
