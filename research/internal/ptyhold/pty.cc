/*
 * Opens a pseudo-terminal pair, starts a program on the terminal side by its device name, and
 * hands the controller side to the caller along with the process.
 */
#include "research/internal/ptyhold/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

namespace dovrel::ptyhold {

base::Result<PtyChild> StartOnPty(const PtyCommand& cmd) {
  int controller = -1;
  int terminal = -1;
  // Passing the size to openpty means the child sees it from its first query, with no resize
  // afterwards.
  struct winsize ws {};
  ws.ws_col = cmd.cols;
  ws.ws_row = cmd.rows;
  if (::openpty(&controller, &terminal, nullptr, nullptr, &ws) != 0) {
    return base::Fail(base::ErrnoError("openpty", errno));
  }
  // Both ends are owned from here on, so every early return closes them.
  base::UniqueFd ptmx(controller);
  base::UniqueFd tty(terminal);
  ::fcntl(controller, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);

  char name[128];
  if (::ptsname_r(controller, name, sizeof name) != 0) return base::Fail(base::ErrnoError("ptsname", errno));

  base::ProcessSpec spec;
  spec.argv = cmd.argv;
  spec.env = cmd.env;
  spec.dir = cmd.dir;
  spec.new_session = true;
  spec.terminal = name;
  auto p = base::Process::Start(spec);
  // Only the child may hold the terminal side, so its end shows as the end of the controller.
  tty.reset();
  if (!p) return base::Fail(p.error());
  return PtyChild{std::move(*p), std::move(ptmx)};
}

// When the size really changes, the kernel sends SIGWINCH to the terminal's foreground process
// group.
base::Status SetWindowSize(int ptmx, uint16_t cols, uint16_t rows) {
  struct winsize ws {};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::ioctl(ptmx, TIOCSWINSZ, &ws) != 0) return base::Fail(base::ErrnoError("set window size", errno));
  return base::Ok();
}

}  // namespace dovrel::ptyhold
