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

std::shared_ptr<liveSession> sessionService::setupByKey(std::string_view key) const {
  if (key.empty()) return nullptr;
  std::lock_guard lock(setupMu_);
  for (const std::shared_ptr<liveSession>& l : table_->all()) {
    if (!l->setup || !l->running()) continue;
    auto it = setupKeys_.find(base::ToLower(l->id));
    if (it == setupKeys_.end() || it->second.size() != key.size()) continue;
    unsigned char diff = 0;
    for (size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(it->second[i] ^ key[i]);
    if (diff == 0) return l;
  }
  return nullptr;
}

std::string sessionService::setupKeyOf(std::string_view id) const {
  std::lock_guard lock(setupMu_);
  auto it = setupKeys_.find(base::ToLower(id));
  return it == setupKeys_.end() ? "" : it->second;
}

void sessionService::forgetSetupKey(std::string_view id) {
  std::lock_guard lock(setupMu_);
  setupKeys_.erase(base::ToLower(id));
}

JSON claudeSetupTerminal(const std::string& id) {
  return JSON{{"id", id}, {"ws", "/dovrel/api/setup/terminal/" + id + "/ws"}};
}

base::Result<core::reply> setupTerminal::handleClaudeSetup(const base::Context&, const caller& c, const noInput&) {
  std::optional<std::string> path = s_->claudePath();
  JSON out = JSON{{"installed", path.has_value()}};
  if (path) out["path"] = *path;
  if (std::shared_ptr<liveSession> l = s_->setupFor(c.Caller.user.id)) out["terminal"] = l->id;
  return core::reply{200, std::move(out)};
}

base::Result<core::reply> setupTerminal::handleClaudeSetupTerminal(const base::Context& ctx, const caller& c,
                                                                   const noInput&) {
  if (base::Status st = s_->core().requireCreator(c.Caller); !st) return base::Fail(st.error());
  // Starts are made one at a time, so that two requests of one member cannot both find no
  // terminal and start two.
  std::lock_guard start(startMu_);
  std::shared_ptr<liveSession> live = s_->setupFor(c.Caller.user.id);
  if (!live) {
    base::Result<std::shared_ptr<liveSession>> started = startSetup(ctx, c.Caller);
    if (!started) return base::Fail(started.error());
    live = std::move(*started);
  }
  return core::reply{200, claudeSetupTerminal(live->id)};
}

base::Result<std::shared_ptr<liveSession>> setupTerminal::startSetup(const base::Context& ctx,
                                                                     const dovrelapi::Caller& caller) {
  // The install terminal is a shell of the service's own account (it installs the one Claude Code
  // every sandbox runs), so only the workspace's owner gets one.
  if (caller.role != "owner" || caller.IsAgent()) {
    return base::Fail(apiErr(403, "not_owner", "只有工作区所有者可以安装 Claude Code，请联系所有者。"));
  }
  base::Result<reservation> res = s_->reserve(caller.user.id);
  if (!res) return base::Fail(res.error());
  const std::string dir = base::Join({s_->core().settings().Home, ".dovrel", "claude-login"});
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
  req.argv = std::vector<std::string>{"/bin/sh", "-c", std::string(setupScript()), "dovrel-setup", s_->installURL_};
  req.idle = kSetupIdle;
  req.renderer = "classic";
  req.setup = true;
  // The key saves the instance's network proxy, which is the owner's to set: a member's install
  // script gets none and uses the proxy typed there for itself alone.
  if (core::workService::isOwner(caller)) req.setupKey = newSetupKey();
  base::Result<std::shared_ptr<liveSession>> live = s_->launch(ctx, req);
  if (!live) {
    return base::Fail(apiErr(502, "start_failed", "无法启动安装终端。")
                          .with(JSON{{"stderr", live.error().message()}})
                          .because(live.error()));
  }
  if (!s_->addLive(*live, *res)) {
    const base::Duration wait = s_->timings().shutdownWait;
    (*live)->stop("service_restart", wait);
    (void)(*live)->awaitSettled(std::chrono::steady_clock::now() + (*live)->stopBound(wait));
    return base::Fail(apiErr(503, "terminal_disabled", "协作服务正在重启，请稍后再试。"));
  }
  s_->log().Info("Claude Code install terminal started", {{"id", (*live)->id}, {"member", caller.short_name}});
  return live;
}

}  // namespace dovrel::dovreld::sessions
