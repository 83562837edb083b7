// Helpers shared by the unit runner's tests.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/eventually.h"
#include "base/files.h"
#include "base/io.h"
#include "research/internal/sysrun/sysrun.h"

namespace dovrel::sysrun::testing {

using namespace std::chrono_literals;

inline const std::string kLab = std::string(DOVREL_BIN_DIR) + "/lab";

// Returns the file's content, or "" when it cannot be read.
inline std::string readFile(const std::string& path) { return base::ReadRegularFile(path).value_or(""); }

// Returns true iff something exists at path.
inline bool exists(const std::string& path) { return static_cast<bool>(base::Lstat(path)); }

using base::Eventually;

// Returns the pid written in the file at path once it is there (0 when it never is).
inline pid_t pidFrom(const std::string& path) {
  std::string text;
  Eventually([&] {
    text = readFile(path);
    return !text.empty() && text.back() == '\n';
  });
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// Kills a process left behind by a failed test.
inline void killQuietly(pid_t pid) {
  if (pid > 1) ::kill(pid, SIGKILL);
}

// Writes an executable shell script.
inline void writeScript(const std::string& path, const std::string& body) {
  (void)base::WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755);
}

}  // namespace dovrel::sysrun::testing
