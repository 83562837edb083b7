#include "research/cmd/lab/session_hold.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/flags.h"
#include "research/internal/ptyhold/spec.h"

namespace dovrel::lab {
namespace {

void printErr(const std::string& text) { std::fputs(("lab session-hold: " + text + "\n").c_str(), stderr); }

// Turns SIGTERM and SIGINT into the cancellation of ctx: the first one starts the end of the
// session, later ones are absorbed until the holder returns.
class signalWatcher {
 public:
  explicit signalWatcher(base::Context ctx) : ctx_(std::move(ctx)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~signalWatcher() {
    quit_.store(true);
    thread_.join();
  }

 private:
  void loop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    const struct timespec poll {0, 100'000'000};
    while (!quit_.load()) {
      if (::sigtimedwait(&set, nullptr, &poll) > 0) ctx_.Cancel();
    }
  }

  base::Context ctx_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace

int runSessionHold(const std::vector<std::string>& args) {
  // Before any thread starts: the signals are taken by the watcher only, and a client that goes
  // away must not kill the holder with SIGPIPE. The child gets default handling back.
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

  base::Context ctx = base::Context::Background().WithCancel();
  base::Status st;
  {
    signalWatcher watcher(ctx);
    st = ptyhold::Run(ctx, *spec);
  }
  if (!st) {
    printErr(st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace dovrel::lab
