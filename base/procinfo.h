// Processes that are not necessarily our children.
//
// A pid alone does not name a process for long: once the process ends, the kernel may give its pid
// to a new one. A pid together with its start time does (a later process with the same pid starts
// later), which is what pid files record. PidHandle holds a pidfd, which keeps naming the process
// it was opened on even after the pid is reused; it can wait for that process to exit, whoever its
// parent is.
//
// ProcessStartTime may be called from any thread; one PidHandle may be used from several threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"

namespace base {

// Returns the start time of process pid as the kernel counts it (field 22 of /proc/<pid>/stat,
// clock ticks after boot, as decimal text), or "" when there is no such process or it is a zombie
// (which counts as gone).
std::string ProcessStartTime(pid_t pid);

// Returns a figure of what process pid and the processes below it (its children, theirs, ...)
// have done so far: bytes read and written (files and pipes, /proc/<pid>/io), CPU time, and
// bytes acknowledged by the peer or received on their TCP sockets (TCP_INFO of each socket,
// looked at through pidfd_getfd; where that is not allowed, sockets count for nothing). Only a
// change means something: two answers alike say that nothing of the kind happened in between,
// as a child that waits for a FIFO, a hung file system or a peer that stopped answering shows.
// 0 when pid is gone. It reads a few /proc files per process (at most 256 processes).
uint64_t ProcessTreeWork(pid_t pid);

// Removes the variable name from this process's environment and wipes every "name=..." entry
// from the block the process was started with, which the kernel keeps showing in
// /proc/<pid>/environ whatever unsetenv does: the entry's bytes become NULs. For a secret handed
// in by the environment; call it before starting threads that read the environment.
Status ForgetEnv(std::string_view name);

// A handle on one process, opened by pid (a pidfd).
class PidHandle {
 public:
  // Opens a handle on pid; fails with "pidfd_open: no such process" when there is none.
  static Result<PidHandle> Open(pid_t pid);

  PidHandle(PidHandle&&) = default;
  PidHandle& operator=(PidHandle&&) = default;

  // Returns the pid the handle was opened on.
  pid_t pid() const { return pid_; }
  // Returns true once the process has exited (reaped or still a zombie).
  bool Exited() const;
  // Waits until the process exits or d passes; returns true iff it has exited.
  bool WaitExit(Duration d) const;
  // Sends sig to the process; one that has exited counts as success.
  Status Signal(int sig) const;

 private:
  PidHandle(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_ = 0;
  UniqueFd fd_;  // the pidfd; valid for the handle's whole life
};

}  // namespace base
