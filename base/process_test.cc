#include "base/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"

namespace base {
namespace {

using namespace std::chrono_literals;

ProcessSpec Sh(std::string script) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script)};
  spec.stdout_to = Output::Capture();
  spec.stderr_to = Output::Capture();
  return spec;
}

// Returns true once pid is gone or a zombie (the container's init may not reap orphans).
bool Gone(pid_t pid) {
  for (int i = 0; i < 500; i++) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ProcessWithDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MakeTempDir("", "process-test-*"); }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_)); }
  std::string dir_;
};

TEST(Process, ExactEnvironmentAndDirectory) {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/env"};
  spec.env = {"A=1", "B=two words", "A=3"};
  spec.dir = "/usr";
  spec.stdout_to = Output::Capture();
  auto r = base::Run(Context::Background(), spec);
  ASSERT_TRUE(r) << r.error().message();
  // Nothing of ours leaks in; a repeated name keeps its last value at the last position.
  EXPECT_EQ(r->stdout_text, "B=two words\nA=3\n");

  spec.argv = {"/bin/pwd"};
  spec.env.clear();
  r = base::Run(Context::Background(), spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "/usr\n");
}

TEST(Process, InheritedEnvironmentIsOverriddenByOurs) {
  ::setenv("DOVREL_PROCESS_TEST", "parent", 1);
  ProcessSpec spec = Sh("echo \"$DOVREL_PROCESS_TEST\"");
  spec.inherit_env = true;
  spec.env = {"DOVREL_PROCESS_TEST=child"};
  auto r = base::Run(Context::Background(), spec);
  ::unsetenv("DOVREL_PROCESS_TEST");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "child\n");
}

TEST(Process, StdinFromStringAndAReaderThatQuits) {
  std::string big(3 << 20, 'x');  // larger than a pipe buffer: fed while output is drained
  ProcessSpec spec;
  spec.argv = {"/bin/cat"};
  spec.stdin_from = Input::String(big);
  spec.stdout_to = Output::Capture();
  auto r = base::Run(Context::Background(), spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text.size(), big.size());
  EXPECT_FALSE(r->truncated);

  // A child that reads nothing closes the pipe on us: no SIGPIPE here, no failure.
  spec.argv = {"/bin/true"};
  r = base::Run(Context::Background(), spec);
  EXPECT_TRUE(r) << r.error().message();
}

TEST(Process, CaptureLimitKeepsTheStartAndDrainsTheRest) {
  ProcessSpec spec = Sh("head -c 200000 /dev/zero | tr '\\0' a; echo done >&2");
  spec.capture_limit = 10;
  auto r = base::Run(Context::Background(), spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "aaaaaaaaaa");
  EXPECT_EQ(r->stderr_text, "done\n");
  EXPECT_TRUE(r->truncated);
}

// A writer that never ends is stopped at the limit rather than read to its end; a group cancel
// mode also ends the descendants that hold the pipe. The deadline only turns a hang into a failure.
TEST(Process, StopAtLimitEndsTheWriter) {
  struct Case {
    std::string script;
    bool group;
  };
  const Case cases[] = {{"yes", false}, {"yes & yes; wait", true}};
  for (const Case& c : cases) {
    ProcessSpec spec = Sh(c.script);
    spec.capture_limit = 10;
    spec.stop_at_limit = true;
    if (c.group) {
      spec.new_group = true;
      spec.cancel = CancelMode::kKillGroup;
    }
    Context ctx = Context::Background().WithTimeout(120s);
    auto r = base::Run(ctx, spec);
    ctx.Cancel();
    ASSERT_TRUE(r) << c.script << ": " << r.error().message();
    EXPECT_EQ(r->stdout_text, "y\ny\ny\ny\ny\n") << c.script;
    EXPECT_TRUE(r->truncated) << c.script;
    EXPECT_EQ(r->exit.signal, SIGKILL) << c.script;
  }
}

TEST(Process, CombinedOutputKeepsOrderAndTee) {
  ProcessSpec spec = Sh("echo a; echo b >&2; echo c");
  spec.stdout_to = Output::Combined();
  spec.stderr_to = Output::Combined();
  auto r = base::Run(Context::Background(), spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->combined, "a\nb\nc\n");
  EXPECT_EQ(r->stdout_text, "");

  // Standard output to its own buffer and the combined one, standard error to the combined only.
  spec.stdout_to = Output::CaptureAndCombined();
  r = base::Run(Context::Background(), spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "a\nc\n");
  EXPECT_EQ(r->stderr_text, "");
  EXPECT_EQ(r->combined.size(), 6u);
}

TEST(Process, ExitTextsAndThePayload) {
  struct Case {
    std::string script;
    std::string text;
    int code;
    int signal;
  };
  const Case cases[] = {
      {"echo oops >&2; exit 3", "exit status 3", 3, 0},
      {"kill -TERM $$", "signal: terminated", -1, SIGTERM},
      {"kill -KILL $$", "signal: killed", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    auto r = base::Run(Context::Background(), Sh(c.script));
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(r.error().Is(kExitError));
    const auto* res = r.error().As<ProcessResult>();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->exit.code, c.code);
    EXPECT_EQ(res->exit.signal, c.signal);
    if (c.code == 3) {
      EXPECT_EQ(res->stderr_text, "oops\n");
    }
  }
}

TEST_F(ProcessWithDir, StartFailuresNameWhatFailed) {
  std::string plain = dir_ + "/plain";
  ASSERT_TRUE(WriteFileAtomic(plain, "#!/bin/sh\n", 0644));
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string text;
  };
  const Case cases[] = {
      {{"dovrel-no-such-program"}, "",
       "exec: \"dovrel-no-such-program\": executable file not found in $PATH"},
      {{"/bin/true"}, "/nonexistent-dir", "chdir /nonexistent-dir: no such file or directory"},
      {{plain}, "", "fork/exec " + plain + ": permission denied"},
      {{}, "", "exec: no command"},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.argv = c.argv;
    spec.dir = c.dir;
    auto r = base::Run(Context::Background(), spec);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(r.error().As<ProcessResult>(), nullptr);
  }
}

TEST(Process, NoDescriptorOfOursReachesTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  ProcessSpec spec;
  spec.argv = {"/bin/ls", "/proc/self/fd"};
  spec.stdout_to = Output::Capture();
  auto r = base::Run(Context::Background(), spec);
  ::close(leaky);
  ASSERT_TRUE(r);
  // 0-2 and the descriptor ls opens to list the directory.
  EXPECT_EQ(r->stdout_text, "0\n1\n2\n3\n");
}

TEST(Process, ContextEndedBeforeStartRunsNothing) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = base::Run(ctx, Sh("exit 0"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_EQ(r.error().As<ProcessResult>(), nullptr);
}

TEST(Process, CancelModes) {
  struct Case {
    const char* name;
    CancelMode mode;
    std::string script;
    std::string text;
  };
  const Case cases[] = {
      {"kill child", CancelMode::kKillChild, "sleep 30", "signal: killed"},
      {"term group", CancelMode::kTermGroup, "sleep 30", "signal: terminated"},
      // SIGTERM ignored: SIGKILL follows once the wait delay has passed.
      {"term ignored", CancelMode::kTermGroup, "trap '' TERM; sleep 30 & wait", "signal: killed"},
      // A child that exits 0 on SIGTERM still failed: it was stopped by us.
      {"term trapped", CancelMode::kTermGroup, "trap 'exit 0' TERM; sleep 30 & wait",
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec = Sh(c.script);
    spec.stdout_to = Output::Discard();  // so that leftover sleeps hold no pipe of ours
    spec.stderr_to = Output::Discard();
    spec.new_group = true;
    spec.cancel = c.mode;
    spec.wait_delay = 300ms;
    auto r = base::Run(Context::Background().WithTimeout(200ms), spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
    ASSERT_NE(r.error().As<ProcessResult>(), nullptr);
    (void)SignalGroup(r.error().As<ProcessResult>()->pid, SIGKILL);
  }
}

TEST_F(ProcessWithDir, AStallLimitEndsAChildThatDoesNothingAndSparesOneThatWorks) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string script;
    bool stalls;
  };
  // Each child that works does so for several times the limit.
  const Case cases[] = {
      {"waits for a FIFO nobody writes", "read x < " + fifo, true},
      {"sleeps", "sleep 30", true},
      {"its child writes now and then", "(i=0; while [ $i -lt 50 ]; do printf x; sleep 0.05; i=$((i+1)); done) >/dev/null",
       false},
      {"computes", "awk 'BEGIN { for (i = 0; i < 4e7; i++) s += i }'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec = Sh(c.script);
    spec.new_group = true;
    spec.cancel = CancelMode::kTermGroup;
    spec.wait_delay = 1s;
    spec.stall_limit = 1s;
    auto r = base::Run(Context::Background(), spec);
    if (!c.stalls) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kStalled)) << r.error().message();
    EXPECT_EQ(r.error().cause() ? r.error().cause()->message() : "", "no progress for 1s");
    ASSERT_NE(r.error().As<ProcessResult>(), nullptr);
    EXPECT_TRUE(Gone(r.error().As<ProcessResult>()->pid));
  }
}

// A child whose last bytes wait in its socket's send buffer while a slow peer takes them is
// making progress, though it reads, writes and computes nothing meanwhile (a push waiting for
// its answer at the end of its upload).
TEST(Process, BytesTheSocketStillSendsAreProgress) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  const int small = 64 << 10, large = 2 << 20;
  ASSERT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  UniqueFd child(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::setsockopt(child.get(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large), 0);
  ASSERT_EQ(::connect(child.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer.valid());

  // The child hands over its megabyte at once, then waits for the peer's word; the peer takes
  // 32 KiB every 50 ms (about two seconds), then answers.
  constexpr size_t kTotal = 1 << 20;
  std::thread slow([&] {
    std::vector<char> buf(32 << 10);
    size_t got = 0;
    while (got < kTotal) {
      std::this_thread::sleep_for(50ms);
      const ssize_t n = ::read(peer.get(), buf.data(), buf.size());
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    (void)!::write(peer.get(), "done\n", 5);
  });
  ProcessSpec spec = Sh("head -c " + std::to_string(kTotal) + " /dev/zero; read x; echo $x >&2");
  spec.stdin_from = Input::Fd(child.get());
  spec.stdout_to = Output::Fd(child.get());
  spec.stall_limit = 1s;
  auto r = base::Run(Context::Background(), spec);
  child.reset();
  slow.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stderr_text, "done\n");
}

TEST_F(ProcessWithDir, TermGroupEndsTheWholeGroupAfterTheDelay) {
  // The child and its own child both ignore SIGTERM (a helper stuck the same way as the command);
  // once the wait delay has passed, nothing of the group may be left.
  const std::string pidFile = dir_ + "/grandchild";
  ProcessSpec spec = Sh("trap '' TERM; sleep 30 & echo $! > " + pidFile + "; wait");
  spec.stdout_to = Output::Discard();
  spec.stderr_to = Output::Discard();
  spec.new_group = true;
  spec.cancel = CancelMode::kTermGroup;
  spec.wait_delay = 200ms;
  auto r = base::Run(Context::Background().WithTimeout(300ms), spec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
  auto text = ReadRegularFile(pidFile);
  ASSERT_TRUE(text) << text.error().message();
  const pid_t grandchild = std::stoi(*text);
  const bool gone = Gone(grandchild);
  if (!gone) (void)::kill(grandchild, SIGKILL);
  EXPECT_TRUE(gone);
}

TEST(Process, GroupCancelNeedsAGroup) {
  ProcessSpec spec = Sh("exit 0");
  spec.cancel = CancelMode::kTermGroup;
  EXPECT_FALSE(base::Run(Context::Background(), spec));
}

TEST(Process, DeadlineKillsAGrandchildHoldingThePipe) {
  ProcessSpec spec = Sh("sleep 30 & echo $!; wait");
  spec.new_group = true;
  spec.cancel = CancelMode::kKillGroup;
  spec.wait_delay = 5s;
  auto r = base::Run(Context::Background().WithTimeout(300ms), spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: killed");
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
  const auto* res = r.error().As<ProcessResult>();
  ASSERT_NE(res, nullptr);
  pid_t grandchild = std::stoi(res->stdout_text);
  EXPECT_TRUE(Gone(grandchild));
}

TEST(Process, WaitDelayCutsOffPipesHeldAfterExit) {
  // The child exits 0 at once; its background child keeps standard output open.
  ProcessSpec spec = Sh("sleep 30 & echo $!");
  spec.new_group = true;
  spec.wait_delay = 200ms;
  auto r = base::Run(Context::Background(), spec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kWaitDelay));
  EXPECT_EQ(r.error().message(), "exec: WaitDelay expired before I/O complete");
  const auto* res = r.error().As<ProcessResult>();
  ASSERT_NE(res, nullptr);
  EXPECT_TRUE(res->exit.success());
  pid_t grandchild = std::stoi(res->stdout_text);
  EXPECT_EQ(::kill(grandchild, 0), 0);  // alive until its group is killed
  ASSERT_TRUE(SignalGroup(res->pid, SIGKILL));
  EXPECT_TRUE(Gone(grandchild));
}

TEST(Process, StartedChildSignalsAndGroupKill) {
  ProcessSpec spec = Sh("sleep 30 & echo $!; wait");
  spec.new_group = true;
  spec.stderr_to = Output::Discard();
  auto p = Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  char buf[32] = {};
  ASSERT_GT(::read(p->stdout_pipe().get(), buf, sizeof buf - 1), 0);
  pid_t grandchild = std::atoi(buf);
  EXPECT_EQ(*p->TryWait(), std::nullopt);

  ASSERT_TRUE(p->SignalGroup(SIGKILL));
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_TRUE(Gone(grandchild));
  // Signals after the end are no error, and Wait answers again.
  EXPECT_TRUE(p->Signal(SIGTERM));
  EXPECT_TRUE(p->SignalGroup(SIGTERM));
  EXPECT_EQ(p->Wait()->signal, SIGKILL);
}

TEST(Process, TerminalBecomesTheControllingOne) {
  UniqueFd controller(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(controller.valid());
  ASSERT_EQ(::grantpt(controller.get()), 0);
  ASSERT_EQ(::unlockpt(controller.get()), 0);
  ProcessSpec spec;
  // /dev/tty opens only for a process that has a controlling terminal.
  spec.argv = {"/bin/sh", "-c", "test -t 0 && test -t 2 && echo ok >/dev/tty"};
  spec.new_session = true;
  spec.terminal = ::ptsname(controller.get());
  auto p = Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message();
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->String();
  char buf[64] = {};
  ASSERT_GT(::read(controller.get(), buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf), "ok\r\n");

  spec.new_session = false;
  EXPECT_FALSE(Process::Start(spec));
}

TEST_F(ProcessWithDir, LookPath) {
  ASSERT_TRUE(Mkdir(dir_ + "/bin", 0755));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/bin/tool", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/bin/data", "x", 0644));
  ASSERT_TRUE(Mkdir(dir_ + "/bin/sub", 0755));
  const std::string bin = dir_ + "/bin";
  struct Case {
    std::string name, path_env, found, error;
  };
  const Case cases[] = {
      {"tool", "/nonexistent:" + bin, bin + "/tool", ""},
      {"data", bin, "", "exec: \"data\": executable file not found in $PATH"},
      {"sub", bin, "", "exec: \"sub\": executable file not found in $PATH"},
      {"tool", "", "", "exec: \"tool\": executable file not found in $PATH"},
      // A name with a slash is tried as it stands, never in PATH.
      {bin + "/tool", "/nonexistent", bin + "/tool", ""},
      {bin + "/data", bin, "", "exec: \"" + bin + "/data\": permission denied"},
      {bin + "/sub", bin, "", "exec: \"" + bin + "/sub\": is a directory"},
      {"./tool", bin, "", "exec: \"./tool\": stat ./tool: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = LookPath(c.name, c.path_env);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.found);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_TRUE(LookPath("data", bin).error().Is(kExecNotFound));

  // A hit through a relative entry is refused rather than run from wherever we happen to be.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(bin.c_str()), 0);
  auto dot = LookPath("tool", ":/nonexistent");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(dot);
  EXPECT_TRUE(dot.error().Is(kExecDot));
}

TEST(ExitStatus, Texts) {
  EXPECT_EQ((ExitStatus{0, 0, false}).String(), "exit status 0");
  EXPECT_EQ((ExitStatus{-1, SIGSEGV, true}).String(), "signal: segmentation fault (core dumped)");
  EXPECT_EQ((ExitStatus{-1, SIGINT, false}).String(), "signal: interrupt");
}

}  // namespace
}  // namespace base
