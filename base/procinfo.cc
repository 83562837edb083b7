#include "base/procinfo.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"

namespace base {

std::string ProcessStartTime(pid_t pid) {
  if (pid <= 0) return "";
  auto text = ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return "";
  // The command name in parentheses may itself hold blanks and parentheses; the fields that
  // follow begin after the last closing one.
  size_t paren = text->rfind(')');
  if (paren == std::string::npos) return "";
  auto fields = Fields(std::string_view(*text).substr(paren + 1));
  // fields[0] is field 3 of the line (the state), so field 22 is fields[19].
  if (fields.size() <= 19 || fields[0] == "Z") return "";
  return std::string(fields[19]);
}

Status ForgetEnv(std::string_view name) {
  const std::string key(name);
  (void)::unsetenv(key.c_str());
  // Where the start block lies: fields 50 and 51 of /proc/self/stat (env_start, env_end).
  auto text = ReadFileLimited("/proc/self/stat", 4096);
  if (!text) return Fail(text.error());
  size_t paren = text->rfind(')');
  if (paren == std::string::npos) return Fail("forget env: unreadable /proc/self/stat");
  auto fields = Fields(std::string_view(*text).substr(paren + 1));
  // fields[0] is field 3, so field 50 is fields[47].
  if (fields.size() <= 48) return Fail("forget env: /proc/self/stat has no environment bounds");
  auto start = ParseUint(fields[47], 10, 64);
  auto end = ParseUint(fields[48], 10, 64);
  if (!start || !end || *end < *start) return Fail("forget env: bad environment bounds");
  char* block = reinterpret_cast<char*>(static_cast<uintptr_t>(*start));
  const size_t size = static_cast<size_t>(*end - *start);
  const std::string prefix = key + "=";
  size_t i = 0;
  while (i < size) {
    size_t len = ::strnlen(block + i, size - i);
    if (len >= prefix.size() && std::memcmp(block + i, prefix.data(), prefix.size()) == 0) {
      std::memset(block + i, 0, len);
    }
    i += len + 1;
  }
  return {};
}

namespace {

// The most processes ProcessTreeWork looks at: a command and what it starts are a handful.
constexpr size_t kTreeMax = 256;
// Where the kernel's TCP_INFO answer holds tcpi_bytes_acked and tcpi_bytes_received (Linux 4.1
// on; the layout only ever grows at its end). The C library's struct tcp_info stops before them,
// and the kernel's own header clashes with the C library's in one translation unit.
constexpr socklen_t kBytesAckedAt = 120;
constexpr socklen_t kBytesReceivedAt = 128;

uint64_t Number(std::string_view text) {
  auto n = Atoi(text);
  return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

// Calls fn with the name of every entry of dir but "." and "..".
template <typename Fn>
void EachEntry(const std::string& dir, Fn fn) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    fn(std::string_view(e->d_name));
  }
  ::closedir(d);
}

// What one process has done: CPU ticks, bytes through read and write, and its TCP sockets'
// bytes acknowledged and received.
uint64_t OwnWork(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  uint64_t sum = 0;
  if (auto stat = ReadFileLimited(dir + "/stat", 4096)) {
    const size_t paren = stat->rfind(')');
    if (paren != std::string::npos) {
      auto fields = Fields(std::string_view(*stat).substr(paren + 1));
      // fields[0] is field 3 (the state); utime and stime are fields 14 and 15.
      if (fields.size() > 12) sum += Number(fields[11]) + Number(fields[12]);
    }
  }
  if (auto io = ReadFileLimited(dir + "/io", 4096)) {
    for (std::string_view line : Split(*io, "\n")) {
      if (line.starts_with("rchar: ") || line.starts_with("wchar: ")) sum += Number(TrimSpace(line.substr(7)));
    }
  }
  // Bytes on a socket move after the process handed them over: a push's last megabytes sit in
  // its send buffer while the peer takes them.
  UniqueFd pidfd;
  EachEntry(dir + "/fd", [&](std::string_view name) {
    char target[64];
    const std::string link = dir + "/fd/" + std::string(name);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string_view(target, static_cast<size_t>(n)).substr(0, 7) != "socket:") return;
    if (!pidfd.valid()) {
      pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!pidfd.valid()) return;
    }
    auto fd = Atoi(name);
    if (!fd) return;
    UniqueFd mine(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), static_cast<int>(*fd), 0)));
    if (!mine.valid()) return;
    unsigned char info[256] = {};
    socklen_t len = sizeof info;
    if (::getsockopt(mine.get(), IPPROTO_TCP, TCP_INFO, info, &len) != 0 || len < kBytesReceivedAt + 8) return;
    uint64_t acked, received;
    std::memcpy(&acked, info + kBytesAckedAt, 8);
    std::memcpy(&received, info + kBytesReceivedAt, 8);
    sum += acked + received;
  });
  return sum;
}

}  // namespace

uint64_t ProcessTreeWork(pid_t pid) {
  if (pid <= 0 || ProcessStartTime(pid).empty()) return 0;
  uint64_t sum = 1;  // alive
  std::vector<pid_t> todo = {pid};
  size_t seen = 0;
  while (!todo.empty() && seen < kTreeMax) {
    const pid_t p = todo.back();
    todo.pop_back();
    ++seen;
    sum += OwnWork(p);
    const std::string tasks = "/proc/" + std::to_string(p) + "/task";
    EachEntry(tasks, [&](std::string_view tid) {
      auto children = ReadFileLimited(tasks + "/" + std::string(tid) + "/children", 1 << 16);
      if (!children) return;
      for (std::string_view c : Fields(*children)) {
        if (auto child = Atoi(c); child && *child > 0) todo.push_back(static_cast<pid_t>(*child));
      }
    });
  }
  return sum;
}

Result<PidHandle> PidHandle::Open(pid_t pid) {
  if (pid <= 0) return Fail(ErrnoError("pidfd_open", ESRCH));
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return Fail(ErrnoError("pidfd_open", errno));
  return PidHandle(pid, UniqueFd(fd));
}

bool PidHandle::Exited() const { return WaitExit(Duration::zero()); }

bool PidHandle::WaitExit(Duration d) const {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + d;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    struct pollfd p {fd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n == 0) {
      if (Clock::now() >= end) return false;
      continue;
    }
    if (errno != EINTR) return false;
  }
}

Status PidHandle::Signal(int sig) const {
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) == 0 || errno == ESRCH) {
    return Ok();
  }
  return Fail(ErrnoError("kill", errno));
}

}  // namespace base
