/*
 * Checks start times and pid handles against real processes: the test itself, and the shells and
 * sleepers it starts. A child from StartProgram stays a zombie after its exit until Wait reaps it,
 * which lets one case look at the same pid before and after. Start times are compared only for
 * order, as their values differ from run to run.
 */
#include "base/procinfo.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A text that Atoi refuses records a failure but returns -1, so the caller still runs its
// remaining checks.
int64_t Ticks(const std::string& text) {
  auto n = Atoi(text);
  EXPECT_TRUE(n) << "start time " << text;
  return n ? *n : -1;
}

Result<Process> StartProgram(std::vector<std::string> argv, std::string program = {}) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.program = std::move(program);
  return Process::Start(spec);
}

TEST(ProcessStartTime, LiveZombieAndGone) {
  const std::string self = ProcessStartTime(::getpid());
  const int64_t own = Ticks(self);
  EXPECT_EQ(ProcessStartTime(::getpid()), self);

  auto started = StartProgram({"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(started) << started.error().message();
  Process& child = *started;
  auto handle = PidHandle::Open(child.pid());
  ASSERT_TRUE(handle) << handle.error().message();
  // WaitExit only polls the pidfd and does not reap, so the zombie is still there for the next
  // check.
  ASSERT_TRUE(handle->WaitExit(30s));
  // Exited but not reaped yet: a zombie has no start time.
  EXPECT_EQ(ProcessStartTime(child.pid()), "");
  ASSERT_TRUE(child.Wait());
  EXPECT_EQ(ProcessStartTime(child.pid()), "");
  EXPECT_EQ(ProcessStartTime(0), "");
  EXPECT_EQ(ProcessStartTime(-1), "");
  EXPECT_GE(own, 0);
}

TEST(ProcessStartTime, CommandNameWithBlanksAndParentheses) {
  auto dir = MakeTempDir("", "procinfo-test-*");
  ASSERT_TRUE(dir);
  // The command name is the file's base name: ") R 1 2 3 (x" would shift every field of a
  // parser that splits at the first parenthesis.
  const std::string link = *dir + "/) R 1 2 3 (x";
  // A symlink is enough: the kernel takes the command name from the path executed, not from the
  // link's target, and these 12 characters fit its limit of 15.
  ASSERT_EQ(::symlink("/bin/sleep", link.c_str()), 0);
  auto odd_started = StartProgram({link, "30"}, link);
  ASSERT_TRUE(odd_started) << odd_started.error().message();
  auto plain_started = StartProgram({"/bin/sleep", "30"});
  ASSERT_TRUE(plain_started) << plain_started.error().message();
  Process& odd = *odd_started;
  Process& plain = *plain_started;
  const int64_t own = Ticks(ProcessStartTime(::getpid()));
  const int64_t odd_start = Ticks(ProcessStartTime(odd.pid()));
  const int64_t plain_start = Ticks(ProcessStartTime(plain.pid()));
  // Processes started within one clock tick share a start time, so equality must pass.
  EXPECT_LE(own, odd_start);
  EXPECT_LE(odd_start, plain_start);
  for (Process* p : {&odd, &plain}) {
    ASSERT_TRUE(p->Signal(SIGKILL));
    ASSERT_TRUE(p->Wait());
  }
  ASSERT_TRUE(RemoveAll(*dir));
}

TEST(PidHandle, WaitsForAProcessThatIsNotOurChild) {
  // The shell starts a sleeper and exits: the sleeper is reparented away from us.
  ProcessSpec spec;
  // Without the redirections the sleeper would inherit the captured stdout and hold it open after
  // the shell has exited.
  spec.argv = {"/bin/sh", "-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!"};
  spec.stdout_to = Output::Capture();
  auto r = base::Run(Context::Background(), spec);
  ASSERT_TRUE(r) << r.error().message();
  auto pid = Atoi(TrimSpace(r->stdout_text));
  ASSERT_TRUE(pid);
  auto handle = PidHandle::Open(static_cast<pid_t>(*pid));
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(handle->pid(), *pid);
  EXPECT_FALSE(handle->Exited());
  EXPECT_FALSE(handle->WaitExit(20ms));
  ASSERT_TRUE(handle->Signal(SIGKILL));
  EXPECT_TRUE(handle->WaitExit(30s));
  EXPECT_TRUE(handle->Exited());
  // Signalling what has exited is no error.
  EXPECT_TRUE(handle->Signal(SIGTERM));

  // Open turns pid 0 away before any system call, using ESRCH, hence the same message as for a
  // missing process.
  auto none = PidHandle::Open(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "pidfd_open: no such process");
}

}  // namespace
}  // namespace base
