#include "base/procinfo.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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
