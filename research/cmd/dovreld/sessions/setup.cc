// The Claude Code set-up terminal: a terminal session without a platform row whose program is the
// embedded install script, one per member at a time.
#include <span>

#include "base/embed.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/sessions/sessions.h"

namespace dovrel::dovreld::sessions {

std::span<const base::EmbeddedFile> setupFiles();

namespace {

constexpr auto kSetupIdle = std::chrono::minutes(30);

}  // namespace

std::string_view setupScript() {
  for (const base::EmbeddedFile& f : setupFiles()) {
    if (f.path == "install.sh") return f.data;
  }
  return {};
}

std::string newSetupKey() { return base::RandomHex(16); }

std::shared_ptr<liveSession> sessionService::setupFor(std::string_view userID) const {
  for (const std::shared_ptr<liveSession>& l : table_->all()) {
    if (l->setup && l->running() && base::EqualFold(l->ownerID, userID)) return l;
  }
  return nullptr;
}

JSON claudeSetupTerminal(const std::string& id) {
  return JSON{{"id", id}, {"ws", "/dovrel/api/setup/terminal/" + id + "/ws"}};
}

Answer sessionService::handleClaudeSetup(Request& r) {
  base::Result<dovrelapi::Caller> caller = authenticate(r);
  if (!caller) return base::Fail(caller.error());
  std::optional<std::string> path = claudePath();
  JSON out = JSON{{"installed", path.has_value()}};
  if (path) out["path"] = *path;
  if (std::shared_ptr<liveSession> l = setupFor(caller->user.id)) out["terminal"] = l->id;
  return Reply{200, std::move(out)};
}

Answer sessionService::handleClaudeSetupTerminal(Request& r) {
  base::Result<dovrelapi::Caller> caller = authenticate(r);
  if (!caller) return base::Fail(caller.error());
  if (base::Status st = work_->requireCreator(*caller); !st) return base::Fail(st.error());
  // Starts are made one at a time, so that two requests of one member cannot both find no
  // terminal and start two.
  std::lock_guard start(setupStartMu_);
  std::shared_ptr<liveSession> live = setupFor(caller->user.id);
  if (!live) {
    base::Result<std::shared_ptr<liveSession>> started = startSetup(r, *caller);
    if (!started) return base::Fail(started.error());
    live = std::move(*started);
  }
  return Reply{200, claudeSetupTerminal(live->id)};
}

base::Result<std::shared_ptr<liveSession>> sessionService::startSetup(Request& r, const dovrelapi::Caller& caller) {
  base::Result<reservation> res = reserve(caller.user.id);
  if (!res) return base::Fail(res.error());
  const std::string dir = base::Join({work_->settings().Home, ".dovrel", "claude-login"});
  if (base::Status st = base::MkdirAll(dir, 0700); !st) {
    return base::Fail(apiErr(500, "internal_error", "无法为安装终端建目录。").because(st.error()));
  }
  launchRequest req;
  req.session.id = newUUID();
  req.session.workspace_id = caller.workspace.id;
  req.session.member_user_id = caller.user.id;
  req.session.member_name = caller.short_name;
  req.session.start_dir = dir;
  req.member = caller.short_name;
  req.startDir = dir;
  // The install script's address goes as its first argument.
  req.argv = std::vector<std::string>{"/bin/sh", "-c", std::string(setupScript()), "dovrel-setup", installURL_};
  req.idle = kSetupIdle;
  req.renderer = "classic";
  req.setup = true;
  req.setupKey = newSetupKey();
  base::Result<std::shared_ptr<liveSession>> live = launch(r.context(), req);
  if (!live) {
    return base::Fail(apiErr(502, "start_failed", "无法启动安装终端。")
                          .with(JSON{{"stderr", live.error().message()}})
                          .because(live.error()));
  }
  if (!addLive(*live, *res)) {
    (*live)->stop("service_restart", timings_.shutdownWait);
    (void)(*live)->done.WaitFor((*live)->stopBound(timings_.shutdownWait));
    return base::Fail(apiErr(503, "terminal_disabled", "协作服务正在重启，请稍后再试。"));
  }
  log_.Info("Claude Code install terminal started", {{"id", (*live)->id}, {"member", caller.short_name}});
  return live;
}

}  // namespace dovrel::dovreld::sessions
