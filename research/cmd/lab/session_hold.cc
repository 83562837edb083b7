#include "research/cmd/lab/session_hold.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "base/context.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/io.h"
#include "research/internal/ptyhold/spec.h"

namespace dovrel::lab {
namespace {

void printErr(const std::string& text) { std::fputs(("lab session-hold: " + text + "\n").c_str(), stderr); }

}  // namespace

int runSessionHold(const std::vector<std::string>& args) {
  // Before any thread starts: the signals are taken through a signalfd only (the holder's loop
  // reads it; the first one starts the end of the session, later ones are absorbed), and a client
  // that goes away must not kill the holder with SIGPIPE. The child gets default handling back.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  base::FlagSet flags("session-hold");
  std::string specPath;
  flags.StringVar(&specPath, "spec", "", "会话的 holder.json");
  if (!flags.Parse(args)) return 2;
  if (specPath.empty() || !specPath.starts_with("/") || !flags.Args().empty()) {
    std::fputs("用法：lab session-hold --spec <绝对路径>（平台内部使用）\n", stderr);
    return 2;
  }
  auto spec = ptyhold::LoadSpec(base::Clean(specPath));
  if (!spec) {
    printErr(spec.error().message());
    return 2;
  }

  base::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) {
    printErr(base::ErrnoError("signalfd", errno).message());
    return 1;
  }
  base::Context ctx = base::Context::Background().WithCancel();
  base::Status st = ptyhold::Run(ctx, *spec, signals.get());
  if (!st) {
    printErr(st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace dovrel::lab
