// Child processes.
//
// Every program this system runs goes through one spawn path: Process::Start for long-lived
// children that the caller supervises, Run for commands that run to their end with their output
// captured. A child gets exactly the environment it is given (nothing is inherited unless asked),
// its own working directory, optionally a new process group or session, default signal handling
// and an empty signal mask, and no descriptor of ours beyond its standard streams: the service
// and the session holder keep sockets open that a child must never hold.
//
// Waiting uses a pidfd, so nothing here installs a SIGCHLD handler or reaps other children. A
// process-wide waitpid(-1) reaper elsewhere must leave children started here alone (their Wait
// then fails with "no child processes").
//
// Run ends a child when its Context ends (SIGKILL to the child, SIGKILL to its group, or SIGTERM
// to its group followed by SIGKILL to the group after the wait delay). The wait delay also bounds
// how long Run waits, once the child has exited, for output pipes that its own children still
// hold; pipes cut off that way make an otherwise successful run fail with kWaitDelay. Failures
// read as the usual texts: "exit status 1", "signal: killed", "exec: \"x\": executable file not
// found in $PATH", "fork/exec /x: permission denied", "chdir /x: no such file or directory".
//
// A Process may be signalled from one thread while another waits on it; everything else about one
// Process needs external synchronization. Run may be called from several threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace base {

// Code of errors for a child that exited with a non-zero status or was ended by a signal.
inline constexpr std::string_view kExitError = "exit_error";
// Code of Run's error for a child ended because it made no progress within its stall limit.
inline constexpr std::string_view kStalled = "stalled";
// Code of the error for output that was cut off after the wait delay.
inline constexpr std::string_view kWaitDelay = "wait_delay";
// Code of LookPath's error when no directory of the search path holds the program.
inline constexpr std::string_view kExecNotFound = "exec_not_found";
// Code of LookPath's error when the program was found through a relative search-path entry.
inline constexpr std::string_view kExecDot = "exec_dot";

// Where a child's standard input comes from.
struct Input {
  enum class Kind {
    kNull,     // the null device
    kInherit,  // this process's standard input
    kFd,       // a descriptor of ours (duplicated; the caller keeps its copy)
    kPipe,     // a pipe; Run writes `data` into it and closes it, Start leaves it to the caller
  };
  Kind kind = Kind::kNull;
  int fd = -1;       // with kFd
  std::string data;  // with kPipe under Run

  // Returns the null device as input.
  static Input Null() { return {}; }
  // Returns this process's standard input.
  static Input Inherit() { return {Kind::kInherit}; }
  // Returns a descriptor of ours as input.
  static Input Fd(int fd) { return {Kind::kFd, fd}; }
  // Returns a pipe fed with text (by Run).
  static Input String(std::string text) { return {Kind::kPipe, -1, std::move(text)}; }
};

// Where a child's standard output or error goes.
struct Output {
  enum class Kind {
    kDiscard,  // the null device
    kInherit,  // this process's stream of the same number
    kFd,       // a descriptor of ours (duplicated; the caller keeps its copy)
    kPipe,     // a pipe read by Run into the buffers below
  };
  Kind kind = Kind::kDiscard;
  int fd = -1;            // with kFd
  bool keep = false;      // with kPipe: keep in the stream's own buffer of the result
  bool combined = false;  // with kPipe: also append to the result's combined buffer

  // Returns the null device.
  static Output Discard() { return {}; }
  // Returns this process's own stream.
  static Output Inherit() { return {Kind::kInherit}; }
  // Returns a descriptor of ours.
  static Output Fd(int fd) { return {Kind::kFd, fd}; }
  // Returns a pipe kept in the stream's own buffer.
  static Output Capture() { return {Kind::kPipe, -1, true, false}; }
  // Returns a pipe whose bytes go to the combined buffer only. When both streams use this, they
  // share one pipe, so the combined text keeps the child's exact order.
  static Output Combined() { return {Kind::kPipe, -1, false, true}; }
  // Returns a pipe kept in the stream's own buffer and in the combined one.
  static Output CaptureAndCombined() { return {Kind::kPipe, -1, true, true}; }
};

// What Run does to a child when its Context ends.
enum class CancelMode {
  kKillChild,  // SIGKILL to the child alone
  kKillGroup,  // SIGKILL to the child's process group (needs new_group or new_session)
  kTermGroup,  // SIGTERM to the group; SIGKILL to the group if anything of it runs after wait_delay
};

// Describes one child process.
struct ProcessSpec {
  // The argument list; argv[0] is also the program unless `program` is set.
  std::vector<std::string> argv;
  // The file to execute. Empty: argv[0] when it holds a '/', else argv[0] looked up with
  // LookPath in this process's PATH. A relative file is taken relative to `dir`.
  std::string program;
  // The environment, "NAME=value" entries; for a repeated name the last entry wins.
  std::vector<std::string> env;
  // Start from this process's environment, with `env` applied on top.
  bool inherit_env = false;
  // The working directory; empty keeps ours.
  std::string dir;
  // Start the child in a new process group that it leads (its group id is its pid).
  bool new_group = false;
  // Start the child in a new session (implies a new group).
  bool new_session = false;
  // With new_session: the path of a terminal (a pseudo-terminal's peer) opened as the child's
  // standard input, output and error and so made its controlling terminal. The stream fields
  // below are then ignored.
  std::string terminal;
  Input stdin_from = Input::Null();
  Output stdout_to = Output::Discard();
  Output stderr_to = Output::Discard();
  // Bytes kept in each captured buffer; the rest is read and dropped (see stop_at_limit).
  size_t capture_limit = static_cast<size_t>(-1);
  // Under Run: once a captured buffer would pass capture_limit, stop instead of reading on: the
  // child (its group under a group cancel mode) gets SIGKILL, our pipe ends are closed, and Run
  // answers the result with `truncated` set rather than the killed child's failure.
  bool stop_at_limit = false;
  CancelMode cancel = CancelMode::kKillChild;
  // Under Run: when positive, a child that makes no progress for this long is ended as on
  // cancellation (the cancel mode and wait delay apply) and Run fails with kStalled. Progress is
  // any change of ProcessTreeWork (procinfo.h): the child or a process it started reads or
  // writes, computes, or has bytes acknowledged or received on a TCP socket. It is looked at
  // every tenth of the limit (between 10 ms and 1 s). Zero: no such limit.
  std::chrono::nanoseconds stall_limit{0};
  // After cancellation, or after the child's exit, how long to wait at most before killing the
  // child and closing the pipes. Zero waits without limit.
  std::chrono::nanoseconds wait_delay{0};
};

// How a child ended.
struct ExitStatus {
  int code = -1;             // exit status 0..255, or -1 when a signal ended it
  int signal = 0;            // the signal that ended it, or 0
  bool core_dumped = false;  // a core was written

  // Returns true iff the child exited with status 0.
  bool success() const { return code == 0; }
  // Returns "exit status <n>" or "signal: <name>" (plus " (core dumped)").
  std::string String() const;
};

// Returns the lower-case name of a signal as the C library describes it ("killed", "terminated").
std::string SignalName(int sig);

// What Run learned about a child. It is also the payload (err.As<ProcessResult>()) of Run's
// errors for a child that was started.
struct ProcessResult {
  pid_t pid = 0;  // also the group id when the child led a new group
  ExitStatus exit;
  std::string stdout_text;  // with Output::keep
  std::string stderr_text;  // with Output::keep
  std::string combined;     // with Output::combined, in arrival order
  bool truncated = false;   // some buffer reached capture_limit
};

// A started child. Destroying it closes our pipe ends but neither kills nor reaps the child.
class Process {
 public:
  // Starts the child described by spec. Its `wait_delay`, `cancel` and `capture_limit` matter to
  // Run only; pipes asked for are left open for the caller.
  static Result<Process> Start(const ProcessSpec& spec);

  Process(Process&&) = default;
  Process& operator=(Process&&) = default;

  // Returns the child's process id.
  pid_t pid() const { return pid_; }
  // Returns a descriptor that polls readable once the child has exited.
  int pidfd() const { return pidfd_.get(); }
  // Returns our end of the pipes asked for (invalid otherwise). With both outputs Combined(),
  // the one shared pipe is stdout_pipe().
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Waits for the child to end, reaps it and returns how it ended (the same answer every time).
  Result<ExitStatus> Wait();
  // Returns the status when the child has ended (reaping it), nullopt while it runs.
  Result<std::optional<ExitStatus>> TryWait();

  // Sends sig to the child. A child that has already ended counts as success.
  Status Signal(int sig);
  // Sends sig to the child's process group. A group that no longer exists counts as success.
  Status SignalGroup(int sig);

 private:
  Process() = default;
  Result<std::optional<ExitStatus>> Reap(bool block);

  pid_t pid_ = 0;
  UniqueFd pidfd_;  // refers to the child until this object dies, even after reaping
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> exit_;  // set once reaped
};

// Runs a child to its end and collects its output. Fails before starting when ctx has already
// ended (with ctx's error). A child that exits non-zero or by a signal gives kExitError; one
// whose output was cut off after the wait delay gives kWaitDelay; one that exited 0 after being
// signalled on cancellation gives ctx's error. Such errors carry the ProcessResult as payload and,
// when ctx had ended, ctx's error as cause. A child ended at its stall limit fails likewise,
// with the kStalled error ("no progress for <limit>") in the place of ctx's. A child stopped by
// stop_at_limit is no failure.
Result<ProcessResult> Run(const Context& ctx, const ProcessSpec& spec);

// Finds an executable named name: a name with '/' is tried as it stands and nowhere else;
// otherwise each directory of path_env (a ':' list, empty entries meaning ".") is tried in turn.
// A hit through a relative directory is refused with kExecDot.
Result<std::string> LookPath(std::string_view name, std::string_view path_env);

// Sends sig to the process group pgid; a group that no longer exists counts as success.
Status SignalGroup(pid_t pgid, int sig);


}  // namespace base
