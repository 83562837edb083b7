// Helpers for tests of deep trees and of running out of descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/io.h"

namespace base::testing {

// Counts the open descriptors of process pid ("self" for this one).
inline size_t CountOpenFds(const std::string& pid = "self") {
  size_t n = 0;
  DIR* d = ::opendir(("/proc/" + pid + "/fd").c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return pid == "self" ? n - 1 : n;  // not the listing's own
}

// Names what each open descriptor of process pid is, one per line (for a failure's message).
inline std::string ListOpenFds(const std::string& pid) {
  std::string out;
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[512];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    out += std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, n) : "?") + "\n";
  }
  ::closedir(d);
  return out;
}

// Makes a chain of depth folders named "d" below dir and a file "f" holding text at its bottom,
// without ever naming a path longer than one segment. Answers false on a failure.
inline bool MakeChain(const std::string& dir, int depth, const std::string& text = "") {
  UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && at.valid(); ++i) {
    if (::mkdirat(at.get(), "d", 0755) != 0) return false;
    at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!at.valid()) return false;
  UniqueFd f(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  return f.valid() && ::write(f.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Takes this process's free descriptors but `spare` of them until destroyed, under a soft limit
// lowered for the time.
class FdHog {
 public:
  explicit FdHog(size_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    struct rlimit low = old_;
    low.rlim_cur = CountOpenFds() + 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int d; (d = ::dup(0)) >= 0;) fds_.emplace_back(d);
    fds_.resize(fds_.size() > spare ? fds_.size() - spare : 0);
  }
  ~FdHog() {
    fds_.clear();
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  FdHog(const FdHog&) = delete;
  FdHog& operator=(const FdHog&) = delete;

 private:
  struct rlimit old_ {};
  std::vector<UniqueFd> fds_;
};

}  // namespace base::testing
