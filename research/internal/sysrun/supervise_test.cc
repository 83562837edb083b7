// Runs the real `lab sysrun-supervise` on spec files written here.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/process.h"
#include "research/internal/sysrun/supervise.h"
#include "research/internal/sysrun/sysrun_testing.h"

namespace dovrel::sysrun {
namespace {

using namespace testing;

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *base::MakeTempDir("", "sysrun-sup-*"); }
  void TearDown() override {
    for (pid_t p : leftovers_) killQuietly(p);
    (void)base::RemoveAll(dir_);
  }

  std::string p(const std::string& name) const { return dir_ + "/" + name; }

  // Writes the spec of unit u and returns its path.
  std::string writeSpec(const std::vector<std::string>& argv, int64_t stopMs = 0, std::string workDir = "/",
                        std::vector<std::string> env = {}) {
    if (env.empty()) env = {"PATH=/usr/bin:/bin", "D=" + dir_};
    nlohmann::ordered_json doc = {{"unit", "u"},    {"work_dir", workDir},       {"argv", argv},
                                  {"env", env},     {"stop_timeout_ms", stopMs}};
    EXPECT_TRUE(base::WriteFileAtomic(p("u.json"), *base::MarshalJSON(doc), 0600));
    return p("u.json");
  }

  // Starts the supervisor as dovreld does: a session of its own, output appended to the log.
  base::Process start(std::vector<std::string> args) {
    base::ProcessSpec ps;
    ps.argv = {kLab, "sysrun-supervise"};
    ps.argv.insert(ps.argv.end(), args.begin(), args.end());
    ps.env = {"PATH=/usr/bin:/bin"};
    ps.dir = "/";
    ps.new_session = true;
    auto log = base::Open(p("u.log"), O_WRONLY | O_CREAT | O_APPEND, 0600);
    EXPECT_TRUE(log);
    ps.stdout_to = base::Output::Fd(log->get());
    ps.stderr_to = base::Output::Fd(log->get());
    auto proc = base::Process::Start(ps);
    EXPECT_TRUE(proc) << proc.error().message();
    leftovers_.push_back(proc->pid());
    return std::move(*proc);
  }

  // Waits for the supervisor's end and returns its exit code.
  int finish(base::Process& proc) {
    std::optional<base::ExitStatus> st;
    bool ended = Eventually([&] {
      st = proc.TryWait().value_or(std::nullopt);
      return st.has_value();
    });
    EXPECT_TRUE(ended) << "supervisor still running; log: " << readFile(p("u.log"));
    return st ? st->code : -100;
  }

  std::string dir_;
  std::vector<pid_t> leftovers_;
};

TEST_F(Supervisor, ProgramIgnoringTermIsKilledAfterTheStopTime) {
  writeSpec({"/bin/sh", "-c", "trap '' TERM; echo $$ > \"$D/prog.pid\"; exec sleep 30"}, 300);
  base::Process sup = start({p("u.json")});
  const pid_t prog = pidFrom(p("prog.pid"));
  leftovers_.push_back(prog);

  // The pid file names the supervisor with its start time, and the spec is gone.
  PidLine line = parsePidLine(readFile(p("u.pid")));
  ASSERT_TRUE(line.valid) << readFile(p("u.pid"));
  EXPECT_EQ(line.pid, sup.pid());
  EXPECT_EQ(line.start, StartTime(sup.pid()));
  EXPECT_FALSE(exists(p("u.json")));

  ASSERT_EQ(::kill(sup.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(sup.pid(), SIGTERM), 0);  // a second request changes nothing
  EXPECT_EQ(finish(sup), 137);
  EXPECT_EQ(readFile(p("u.exit")), "137\n");
  EXPECT_FALSE(exists(p("u.pid")));
  EXPECT_FALSE(exists(p("u.log")));  // nothing was printed
  EXPECT_NE(::kill(prog, 0), 0);      // gone, and reaped by the supervisor
}

// Returns true while pid is blocked in poll or ppoll with no time limit (its /proc syscall line:
// number, then the arguments; ppoll's third is the timeout's address, poll's the milliseconds).
bool blockedWithoutTimeout(pid_t pid) {
  std::vector<std::string_view> f;
  const std::string line = readFile("/proc/" + std::to_string(pid) + "/syscall");
  for (std::string_view rest = line; !rest.empty();) {
    size_t sp = rest.find_first_of(" \n");
    if (sp != 0) f.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  if (f.size() < 4) return false;
  const std::string nr(f[0]);
  if (nr == std::to_string(SYS_ppoll)) return f[3] == "0x0";
#ifdef SYS_poll
  if (nr == std::to_string(SYS_poll)) return f[3] == "0xffffffffffffffff" || f[3] == "0xffffffff";
#endif
  return false;
}

TEST_F(Supervisor, IdleUnitWaitsWithoutTicksUntilItStops) {
  writeSpec({"/bin/sh", "-c", "trap '' TERM; echo $$ > \"$D/prog.pid\"; exec sleep 30"}, 200);
  base::Process sup = start({p("u.json")});
  const pid_t prog = pidFrom(p("prog.pid"));
  leftovers_.push_back(prog);
  // A running unit gives its supervisor nothing to do: it sleeps until a signal or an exit wakes it.
  EXPECT_TRUE(Eventually([&] { return blockedWithoutTimeout(sup.pid()); }))
      << readFile("/proc/" + std::to_string(sup.pid()) + "/syscall");
  // Nor does it map the HTTP stack that other commands of lab use.
  const std::string maps = readFile("/proc/" + std::to_string(sup.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"libcurl", "libgnutls", "libkrb5", "libp11-kit", "libssh"}) {
    EXPECT_EQ(maps.find(std::string("/") + lib), std::string::npos) << lib << " mapped";
  }
  // Once stopping, the ticks run again: the program that ignores TERM is killed after the stop time.
  ASSERT_EQ(::kill(sup.pid(), SIGTERM), 0);
  EXPECT_EQ(finish(sup), 137);
  EXPECT_EQ(readFile(p("u.exit")), "137\n");
}

TEST_F(Supervisor, OrphanedBackgroundChildIsStoppedAndWaitedFor) {
  // The program leaves a child in a session of its own and exits 0. That child takes its time to
  // end after SIGTERM; the exit file must not appear before it has.
  writeSpec({"/bin/sh", "-c",
             "setsid /bin/sh -c 'trap \"echo term >> $D/bg; sleep 0.2; echo done >> $D/bg; exit 0\" TERM; "
             "echo $$ > $D/bg.pid; while :; do sleep 0.05; done' &\n"
             "while [ ! -s \"$D/bg.pid\" ]; do sleep 0.01; done\n"
             "echo main exits\n"},
            5000);
  base::Process sup = start({p("u.json")});
  EXPECT_EQ(finish(sup), 0);
  const pid_t bg = pidFrom(p("bg.pid"));
  leftovers_.push_back(bg);
  // It leads its own group, so it gets SIGTERM as the group and as a child: its handler may run
  // twice. What counts is that it finished before the exit file was written.
  const std::string bgText = readFile(p("bg"));
  EXPECT_TRUE(bgText.starts_with("term\n") && bgText.ends_with("done\n")) << bgText;
  EXPECT_EQ(readFile(p("u.exit")), "0\n");
  EXPECT_FALSE(exists(p("u.pid")));
  // (The shell may add a line about its sleep that the stop ended.)
  EXPECT_TRUE(readFile(p("u.log")).starts_with("main exits\n")) << readFile(p("u.log"));
  EXPECT_NE(::kill(bg, 0), 0);
}

TEST_F(Supervisor, ExitCodesEnvironmentDirectoryAndLog) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string workDir;
    int code;
    std::optional<std::string> log;  // nullopt: no log file left
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 5"}, {}, "/", 5, "out\nerr\n"},
      {{"/bin/true"}, {}, "/", 0, std::nullopt},
      {{"/bin/sh", "-c", "kill -9 $$"}, {}, "/", 137, std::nullopt},
      // Exactly the spec's environment, and its working directory; argv[0] is not searched.
      {{"/usr/bin/env"}, {"A=1", "B=two words"}, "/", 0, "A=1\nB=two words\n"},
      {{"pwd"}, {"PATH=/bin:/usr/bin"}, "/", 127, "sysrun: start pwd: fork/exec pwd: no such file or directory\n"},
      {{"/bin/pwd"}, {}, "/usr", 0, "/usr\n"},
      {{"/no/such/prog"}, {}, "/", 127, "sysrun: start /no/such/prog: fork/exec /no/such/prog: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    (void)base::Remove(p("u.log"));
    (void)base::Remove(p("u.exit"));
    writeSpec(c.argv, 0, c.workDir, c.env);
    base::Process sup = start({p("u.json")});
    EXPECT_EQ(finish(sup), c.code);
    EXPECT_EQ(readFile(p("u.exit")), std::to_string(c.code) + "\n");
    EXPECT_FALSE(exists(p("u.pid")));
    EXPECT_FALSE(exists(p("u.json")));
    if (c.log) {
      EXPECT_EQ(readFile(p("u.log")), *c.log);
    } else {
      EXPECT_FALSE(exists(p("u.log")));
    }
  }
}

TEST_F(Supervisor, BadCommandLinesAndSpecsLeaveNoExitFile) {
  const std::string spec = p("u.json");
  struct Case {
    std::vector<std::string> args;
    std::string specText;  // "" writes no spec
    int code;
    std::string err;
    bool specStays;
  };
  const Case cases[] = {
      {{}, "", 2, "用法：lab sysrun-supervise <spec.json>（平台内部使用）\n", false},
      {{spec, "extra"}, "", 2, "用法：lab sysrun-supervise <spec.json>（平台内部使用）\n", false},
      {{spec}, "", 1, "sysrun: open " + spec + ": no such file or directory\n", false},
      {{spec}, "{", 1, "sysrun: bad spec " + spec + ": unexpected end of JSON input\n", true},
      {{spec}, R"({"unit":"u","argv":"x"})", 1,
       "sysrun: bad spec " + spec + ": json: cannot unmarshal string into field argv of type []string\n", true},
      {{spec}, R"({"unit":"u","argv":[]})", 1, "sysrun: bad spec " + spec + ": empty argv\n", true},
      {{spec}, R"({"unit":"../u","argv":["/bin/true"]})", 1,
       "sysrun: bad spec " + spec + ": sysrun: bad unit name \"../u\"\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.specText);
    (void)base::Remove(spec);
    if (!c.specText.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(spec, c.specText, 0600));
    }
    base::ProcessSpec ps;
    ps.argv = {kLab, "sysrun-supervise"};
    ps.argv.insert(ps.argv.end(), c.args.begin(), c.args.end());
    ps.stderr_to = base::Output::Capture();
    auto res = base::Run(base::Context::Background(), ps);
    ASSERT_FALSE(res);
    const auto* r = res.error().As<base::ProcessResult>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->exit.code, c.code);
    EXPECT_EQ(r->stderr_text, c.err);
    EXPECT_EQ(exists(spec), c.specStays);
    EXPECT_FALSE(exists(p("u.exit")));
    EXPECT_FALSE(exists(p("u.pid")));
  }
}

TEST(Children, ListsLivingDirectChildrenWithTheirGroups) {
  base::ProcessSpec ps;
  ps.argv = {"/bin/sleep", "30"};
  ps.new_group = true;
  auto child = base::Process::Start(ps);
  ASSERT_TRUE(child);
  bool found = false;
  for (const Child& c : children(::getpid())) {
    if (c.pid == child->pid()) {
      found = true;
      EXPECT_EQ(c.pgid, child->pid());
    }
  }
  EXPECT_TRUE(found);
  ASSERT_TRUE(child->Signal(SIGKILL));
  // A zombie is no child any more.
  ASSERT_TRUE(Eventually([&] { return !procAlive(child->pid()); }));
  for (const Child& c : children(::getpid())) EXPECT_NE(c.pid, child->pid());
  ASSERT_TRUE(child->Wait());
}

}  // namespace
}  // namespace dovrel::sysrun
