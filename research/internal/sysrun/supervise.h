// The process-unit supervisor behind `lab sysrun-supervise <spec file>`.
//
// It stands where the systemd user manager would: it becomes the subreaper of everything the
// unit starts, writes the unit's pid file, starts the program in a process group of its own, and
// when the program ends or a stop signal (SIGTERM, SIGINT, SIGHUP) arrives it sends SIGTERM to
// every process group and child of the unit, SIGKILL after the unit's stop time, and waits until
// the last of them is gone. Only then does it write the exit file and remove the pid file, so an
// exit file means that nothing of the unit runs any more.
//
// Supervise runs on the calling thread and must be called before any other thread exists (it
// blocks the signals it handles).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dovrel::sysrun {

// Runs the unit described by the spec file and returns its exit code: the program's exit status,
// 128 + n when signal n ended it, 127 when it could not be started, 1 for a bad spec or setup.
int Supervise(const std::string& specPath);

// One process found in /proc.
struct Child {
  pid_t pid = 0;
  pid_t pgid = 0;  // its process group (0 when unreadable)
};

// Returns the living, non-zombie processes whose parent is pid, in the order of /proc.
std::vector<Child> children(pid_t pid);

}  // namespace dovrel::sysrun
