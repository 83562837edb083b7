// Updates started from the web page: POST /update on the control socket starts the updater
// `lumbrant update --from-web` detached, one at a time, and the status shows its state file.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "base/io.h"
#include "base/process.h"
#include "selfhost/cmd/lumbrantd/daemon.h"
#include "selfhost/internal/update/state.h"

namespace lumbrant::lumbrantd {

namespace {

constexpr std::string_view kUpdaterNeverBegan = "更新程序没有开始就退出了（看 .system/log/update.log）";

}  // namespace

base::Status Daemon::startUpdate() {
  const instance::Update& u = *file_.update;
  std::lock_guard lock(update_mu_);
  if (update::ReadState(u.state_file).Busy()) return base::Fail(control::UpdateRunning());
  auto log_fd = base::Open(u.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (!log_fd) return base::Fail(log_fd.error());
  auto null_fd = base::Open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!null_fd) return base::Fail(null_fd.error());

  // A session of its own: the updater stops this lumbrantd and must outlive it.
  base::ProcessSpec spec;
  spec.argv = {u.lumbrant, "update", "--from-web"};
  spec.inherit_env = true;
  spec.dir = "/";
  spec.new_session = true;
  spec.stdin_from = base::Input::Fd(null_fd->get());
  spec.stdout_to = base::Output::Fd(log_fd->get());
  spec.stderr_to = base::Output::Fd(log_fd->get());

  // From here on a second request finds an update under way.
  (void)update::WriteState(u.state_file, update::State{.state = "downloading"});
  auto child = base::Process::Start(spec);
  if (!child) {
    (void)update::WriteState(u.state_file, update::State{.state = "error", .error = child.error().message()});
    return base::Fail(child.error());
  }
  log_.Info("update started", {{"pid", child->pid()}});

  // The waiter lives only as long as this process: it is not joined at the end of the run, since
  // the updater it waits for is what ends the run.
  std::thread([child = std::move(*child), state_file = u.state_file]() mutable {
    (void)child.Wait();
    update::State s = update::ReadState(state_file);
    if (s.Busy() && s.pid == ::getpid()) {
      (void)update::WriteState(state_file, update::State{.state = "error", .error = std::string(kUpdaterNeverBegan)});
    }
  }).detach();
  return base::Ok();
}

control::UpdateStatus Daemon::updateStatus() {
  control::UpdateStatus u;
  u.state = "idle";
  {
    std::lock_guard lock(offer_mu_);
    u.available = offer_;
  }
  if (!file_.update) return u;
  update::State s = update::ReadState(file_.update->state_file);
  u.state = s.state;
  u.version = s.version;
  u.percent = s.percent;
  u.error = s.error;
  u.rolled_back = s.rolled_back;
  return u;
}

}  // namespace lumbrant::lumbrantd
