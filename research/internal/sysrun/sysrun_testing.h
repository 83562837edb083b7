// Helpers shared by the unit runner's tests.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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

// Polls cond every 10 ms until it holds or limit passes; returns its last answer. The limit only
// keeps a broken test from hanging; no test depends on how long anything takes.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Returns the pid written in the file at path once it is there (0 when it never is).
inline pid_t pidFrom(const std::string& path) {
  std::string text;
  waitFor([&] {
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
