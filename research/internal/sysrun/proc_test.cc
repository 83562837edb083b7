// Drives a Runner with process units, supervised by the real `lab sysrun-supervise`.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/internal/sysrun/sysrun_testing.h"

namespace dovrel::sysrun {
namespace {

using namespace testing;

class ProcUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = *base::MakeTempDir("", "sysrun-proc-*");
    units_ = tmp_ + "/var/units";  // created by the first start
    runner_.Proc = Proc{.Dir = units_, .Supervisor = kLab, .StartWait = 5s, .StopWait = 20s};
  }
  void TearDown() override {
    // Whatever a failed test left running ends with it; pid files that name this test process
    // itself go first.
    for (const std::string& name : base::ReadDirNames(units_).value_or(std::vector<std::string>{})) {
      if (name.ends_with(".pid") && parsePidLine(readFile(u(name))).pid == ::getpid()) (void)base::Remove(u(name));
    }
    (void)runner_.StopMatching(base::Context::Background(), "*");
    for (pid_t p : leftovers_) killQuietly(p);
    (void)base::RemoveAll(tmp_);
  }

  std::string u(const std::string& file) const { return units_ + "/" + file; }

  // A unit that runs setup, records its pid in <tmp>/<name>.prog (so a test that waits for that
  // file knows setup is done) and then becomes `sleep 30`.
  StartSpec unit(const std::string& name, const std::string& setup = ":") {
    return StartSpec{.Unit = name,
                     .Description = "test unit " + name,
                     .WorkDir = tmp_,
                     .Argv = {"/bin/sh", "-c", setup + "; echo $$ > " + tmp_ + "/" + name + ".prog; exec sleep 30"}};
  }

  bool active(std::string_view name) {
    auto a = runner_.IsActive(ctx_, name);
    EXPECT_TRUE(a) << a.error().message();
    return a.value_or(false);
  }

  base::Context ctx_ = base::Context::Background();
  std::string tmp_, units_;
  Runner runner_;
  std::vector<pid_t> leftovers_;
};

TEST_F(ProcUnits, StartCheckAndStopAUnitThatOutlivesItsStarter) {
  StartSpec spec = unit("dovrel-run-1", "echo started");
  ASSERT_TRUE(runner_.Start(ctx_, spec));
  const pid_t prog = pidFrom(tmp_ + "/dovrel-run-1.prog");
  leftovers_.push_back(prog);

  EXPECT_EQ(base::Stat(units_)->st_mode & 0777, 0700);
  EXPECT_FALSE(exists(u("dovrel-run-1.json")));
  EXPECT_EQ(base::Stat(u("dovrel-run-1.pid"))->st_mode & 0777, 0600);
  EXPECT_EQ(base::Stat(u("dovrel-run-1.log"))->st_mode & 0777, 0600);
  // The supervisor left our session and group.
  PidLine line = parsePidLine(readFile(u("dovrel-run-1.pid")));
  ASSERT_TRUE(line.valid);
  EXPECT_EQ(::getsid(line.pid), line.pid);
  // The name with and without its suffix is the same unit.
  EXPECT_TRUE(active("dovrel-run-1"));
  EXPECT_TRUE(active("dovrel-run-1.service"));

  auto again = runner_.Start(ctx_, spec);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "start dovrel-run-1: unit exists: Unit dovrel-run-1.service already exists.");

  ASSERT_TRUE(runner_.Stop(ctx_, "dovrel-run-1.service"));
  EXPECT_FALSE(active("dovrel-run-1"));
  EXPECT_FALSE(procAlive(line.pid));
  EXPECT_NE(::kill(prog, 0), 0);
  EXPECT_EQ(readFile(u("dovrel-run-1.exit")), "143\n");  // sleep ended by SIGTERM
  EXPECT_EQ(readFile(u("dovrel-run-1.log")), "started\n");
  EXPECT_FALSE(exists(u("dovrel-run-1.pid")));
}

TEST_F(ProcUnits, SpecFileCarriesTheUnitAndOnlyThePassedEnvironment) {
  // A stand-in supervisor shows the spec it was given and fails like a broken supervisor would.
  writeScript(tmp_ + "/show-spec", "echo \"args: $*\"; cat \"$2\"; echo; echo 'a last word'; exit 1\n");
  runner_.Proc->Supervisor = tmp_ + "/show-spec";
  ::setenv("SYSRUN_TEST_PASSED", "yes", 1);
  ::setenv("SYSRUN_TEST_HIDDEN", "no", 1);
  StartSpec spec{.Unit = "dovrel-session-x-0a1b2c3d.service",
                 .WorkDir = "/w",
                 .Argv = {"/bin/lab", "session-hold", "--spec", "/s/holder.json"},
                 .Props = {"Ignored=1"},
                 .PassEnv = {"SYSRUN_TEST_PASSED"},
                 .StopTimeout = 1500ms};
  auto st = runner_.Start(ctx_, spec);
  ::unsetenv("SYSRUN_TEST_PASSED");
  ::unsetenv("SYSRUN_TEST_HIDDEN");
  ASSERT_FALSE(st);
  const Error* e = st.error().As<Error>();
  ASSERT_NE(e, nullptr) << st.error().message();
  const std::string specPath = u("dovrel-session-x-0a1b2c3d.json");
  EXPECT_EQ(e->Args, (std::vector<std::string>{tmp_ + "/show-spec", "sysrun-supervise", specPath}));
  EXPECT_EQ(e->Err.message(), "supervisor exited");
  EXPECT_EQ(StderrTail(st.error(), 1), "a last word");
  EXPECT_FALSE(exists(specPath));

  // The log holds the spec as written: compact, keys in their order, the whole environment.
  std::string log = readFile(u("dovrel-session-x-0a1b2c3d.log"));
  EXPECT_TRUE(log.ends_with(e->Stderr)) << e->Stderr;
  std::vector<std::string_view> lines = base::Split(log, "\n");
  ASSERT_GE(lines.size(), 3u) << log;
  EXPECT_EQ(lines[0], "args: sysrun-supervise " + specPath);
  std::vector<std::string> env = procEnv({"SYSRUN_TEST_PASSED"}, [](std::string_view n) -> std::optional<std::string> {
    if (n == "SYSRUN_TEST_PASSED") return "yes";
    return osLookup(n);
  });
  ASSERT_NE(std::find(env.begin(), env.end(), "SYSRUN_TEST_PASSED=yes"), env.end());
  nlohmann::ordered_json want = {{"unit", "dovrel-session-x-0a1b2c3d"},
                                 {"work_dir", "/w"},
                                 {"argv", spec.Argv},
                                 {"env", env},
                                 {"stop_timeout_ms", 1500}};
  EXPECT_EQ(lines[1], *base::MarshalJSON(want));
}

TEST_F(ProcUnits, ProgramsThatEndBeforeTheStarterLooksStillStart) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/bin/true"}, "0\n"},
      {{"/no/such/program"}, "127\n"},
  };
  int i = 0;
  for (const auto& [argv, exitText] : cases) {
    const std::string name = "dovrel-run-quick" + std::to_string(i++);
    auto st = runner_.Start(ctx_, StartSpec{.Unit = name, .WorkDir = "/", .Argv = argv});
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(Eventually([&] { return exists(u(name + ".exit")); }));
    EXPECT_EQ(readFile(u(name + ".exit")), exitText);
    EXPECT_FALSE(active(name));
  }
  EXPECT_EQ(readFile(u("dovrel-run-quick1.log")),
            "sysrun: start /no/such/program: fork/exec /no/such/program: no such file or directory\n");
}

size_t threadCount() { return base::ReadDirNames("/proc/self/task").value_or(std::vector<std::string>{}).size(); }

TEST_F(ProcUnits, RunningUnitsCostTheStarterNoThreadEachAndEndedOnesAreReaped) {
  // The first start may begin the one shared reaper.
  ASSERT_TRUE(runner_.Start(ctx_, unit("dovrel-run-t0")));
  const size_t before = threadCount();
  std::vector<pid_t> supervisors;
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "dovrel-run-t" + std::to_string(i);
    ASSERT_TRUE(runner_.Start(ctx_, unit(name)));
    leftovers_.push_back(pidFrom(tmp_ + "/" + name + ".prog"));
    supervisors.push_back(parsePidLine(readFile(u(name + ".pid"))).pid);
  }
  EXPECT_EQ(threadCount(), before);
  // Every supervisor that ends is reaped: none stays our zombie (a zombie still takes signal 0).
  ASSERT_TRUE(runner_.StopMatching(ctx_, "dovrel-run-t*"));
  for (pid_t s : supervisors) EXPECT_TRUE(Eventually([&] { return ::kill(s, 0) != 0; })) << s;
}

TEST_F(ProcUnits, StalePidFilesAreRemovedByTheNextCheck) {
  ASSERT_TRUE(base::MkdirAll(units_, 0700));
  // A dead pid: a child of ours that has ended and been reaped.
  base::ProcessSpec ps;
  ps.argv = {"/bin/true"};
  auto gone = base::Process::Start(ps);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->Wait());
  const std::string self = std::to_string(::getpid());
  const std::string cases[] = {
      "1 " + StartTime(1) + "\n",
      self + "\n",
      self + " " + StartTime(::getpid()) + " x\n",
      "x" + self + " " + StartTime(::getpid()) + "\n",
      self + " 1" + StartTime(::getpid()) + "\n",  // the pid reused by another process
      std::to_string(gone->pid()) + " 12345\n",
      "",
  };
  for (const std::string& text : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(u("dovrel-run-stale.pid"), text, 0600));
    EXPECT_FALSE(active("dovrel-run-stale")) << text;
    EXPECT_FALSE(exists(u("dovrel-run-stale.pid"))) << text;
  }
  // A supervisor killed hard lingers as a zombie until it is reaped, start time and all.
  base::ProcessSpec sleeper;
  sleeper.argv = {"/bin/sleep", "30"};
  auto zombie = base::Process::Start(sleeper);
  ASSERT_TRUE(zombie);
  const std::string zombieStart = StartTime(zombie->pid());
  ASSERT_FALSE(zombieStart.empty());
  ASSERT_TRUE(zombie->Signal(SIGKILL));
  ASSERT_TRUE(Eventually([&] { return !procAlive(zombie->pid()); }));
  ASSERT_TRUE(base::WriteFileAtomic(u("dovrel-run-stale.pid"), std::to_string(zombie->pid()) + " " + zombieStart + "\n", 0600));
  EXPECT_FALSE(active("dovrel-run-stale"));
  EXPECT_FALSE(exists(u("dovrel-run-stale.pid")));
  ASSERT_TRUE(zombie->Wait());

  // A valid one is kept: a unit's pid file is whatever process it names, as long as it lives.
  ASSERT_TRUE(base::WriteFileAtomic(u("dovrel-run-live.pid"), self + " " + StartTime(::getpid()) + "\n", 0600));
  EXPECT_TRUE(active("dovrel-run-live"));
  ASSERT_TRUE(base::Remove(u("dovrel-run-live.pid")));

  // A stale pid file does not block a new start under the same name.
  ASSERT_TRUE(base::WriteFileAtomic(u("dovrel-run-stale.pid"), std::to_string(gone->pid()) + " 1\n", 0600));
  ASSERT_TRUE(runner_.Start(ctx_, unit("dovrel-run-stale")));
  leftovers_.push_back(pidFrom(tmp_ + "/dovrel-run-stale.prog"));
  EXPECT_TRUE(active("dovrel-run-stale"));
}

TEST_F(ProcUnits, StopByPatternOnlyThroughStopMatching) {
  for (const std::string name : {"dovrel-session-a-00000001", "dovrel-session-b-00000002", "dovrel-run-c"}) {
    ASSERT_TRUE(runner_.Start(ctx_, unit(name)));
    leftovers_.push_back(pidFrom(tmp_ + "/" + name + ".prog"));
  }
  // A name that is a pattern is refused before anything is stopped.
  auto refused = runner_.Stop(ctx_, "dovrel-session-*");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(sysrun: bad unit name "dovrel-session-*")");
  EXPECT_FALSE(runner_.IsActive(ctx_, "dovrel-*"));
  EXPECT_TRUE(active("dovrel-session-a-00000001"));

  ASSERT_TRUE(runner_.StopMatching(ctx_, "dovrel-session-*.service"));
  EXPECT_FALSE(active("dovrel-session-a-00000001"));
  EXPECT_FALSE(active("dovrel-session-b-00000002"));
  EXPECT_TRUE(active("dovrel-run-c"));

  auto bad = runner_.StopMatching(ctx_, "dovrel-[");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(base::kBadPattern));
  // Nothing to stop is a success at once.
  EXPECT_TRUE(runner_.Stop(ctx_, "dovrel-run-none"));
}

TEST_F(ProcUnits, StopKillsASupervisorThatOutlivesTheStopWait) {
  // The program ignores SIGTERM and the unit's own stop time is long, so only the stop's wait ends
  // it: the supervisor is killed, and its pid file turns stale.
  runner_.Proc->StopWait = 200ms;
  StartSpec spec = unit("dovrel-run-stubborn", "trap '' TERM");
  spec.StopTimeout = 60s;
  ASSERT_TRUE(runner_.Start(ctx_, spec));
  const pid_t prog = pidFrom(tmp_ + "/dovrel-run-stubborn.prog");
  leftovers_.push_back(prog);
  PidLine line = parsePidLine(readFile(u("dovrel-run-stubborn.pid")));
  ASSERT_TRUE(line.valid);

  ASSERT_TRUE(runner_.Stop(ctx_, "dovrel-run-stubborn"));
  EXPECT_TRUE(Eventually([&] { return !procAlive(line.pid); }));
  EXPECT_FALSE(exists(u("dovrel-run-stubborn.exit")));
  EXPECT_TRUE(exists(u("dovrel-run-stubborn.pid")));
  EXPECT_FALSE(active("dovrel-run-stubborn"));
  EXPECT_FALSE(exists(u("dovrel-run-stubborn.pid")));
}

TEST_F(ProcUnits, StartFailuresAndCancellation) {
  auto empty = runner_.Start(ctx_, StartSpec{.Unit = "u"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "sysrun: empty unit or command");
  auto bad = runner_.Start(ctx_, StartSpec{.Unit = "../u", .Argv = {"/bin/true"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(sysrun: bad unit name "../u")");

  // A supervisor that never writes its pid file.
  writeScript(tmp_ + "/silent", "echo $$ > \"$(dirname \"$2\")/silent.pid.$(basename \"$2\")\"; exec sleep 30\n");
  runner_.Proc->Supervisor = tmp_ + "/silent";
  runner_.Proc->StartWait = 200ms;
  auto late = runner_.Start(ctx_, StartSpec{.Unit = "late", .Argv = {"/bin/true"}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), tmp_ + "/silent sysrun-supervise " + u("late.json") + ": supervisor did not start: ");
  EXPECT_TRUE(exists(u("late.json")));  // left as it is
  leftovers_.push_back(pidFrom(u("silent.pid.late.json")));

  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  auto gone = runner_.Start(cancelled, StartSpec{.Unit = "gone", .Argv = {"/bin/true"}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::kCanceled));
  leftovers_.push_back(pidFrom(u("silent.pid.gone.json")));

  runner_.Proc->Supervisor = tmp_ + "/none";
  auto missing = runner_.Start(ctx_, StartSpec{.Unit = "missing", .Argv = {"/bin/true"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), tmp_ + "/none sysrun-supervise " + u("missing.json") + ": fork/exec " +
                                           tmp_ + "/none: no such file or directory: ");
  EXPECT_FALSE(exists(u("missing.json")));
}

TEST_F(ProcUnits, OldLogsArePrunedUnlessTheirUnitRuns) {
  ASSERT_TRUE(base::MkdirAll(units_, 0700));
  const std::string self = std::to_string(::getpid()) + " " + StartTime(::getpid()) + "\n";
  for (const char* f : {"old.log", "old.exit", "fresh.log", "running.log", "other.txt"}) {
    ASSERT_TRUE(base::WriteFileAtomic(u(f), "x", 0600));
  }
  ASSERT_TRUE(base::WriteFileAtomic(u("running.pid"), self, 0600));
  const struct timespec old[2] = {{::time(nullptr) - 15 * 24 * 3600, 0}, {::time(nullptr) - 15 * 24 * 3600, 0}};
  for (const char* f : {"old.log", "old.exit", "running.log", "other.txt"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, u(f).c_str(), old, 0), 0);
  }
  ASSERT_TRUE(runner_.Start(ctx_, StartSpec{.Unit = "dovrel-run-p", .WorkDir = "/", .Argv = {"/bin/true"}}));
  EXPECT_FALSE(exists(u("old.log")));
  EXPECT_FALSE(exists(u("old.exit")));
  EXPECT_TRUE(exists(u("fresh.log")));
  EXPECT_TRUE(exists(u("running.log")));
  EXPECT_TRUE(exists(u("other.txt")));
  ASSERT_TRUE(base::Remove(u("running.pid")));
}

}  // namespace
}  // namespace dovrel::sysrun
