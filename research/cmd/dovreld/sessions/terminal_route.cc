// The routes of the browser terminal: the caller check before the upgrade, then the relay. The
// set-up terminal has its own check and the same relay.
#include "base/http/websocket.h"
#include "base/strings.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/cmd/dovreld/sessions/terminal.h"

namespace dovrel::dovreld::sessions {

base::Result<dovrelapi::Caller> terminalRoutes::terminalCaller(Request& r) {
  core::workService& core = s_->core();
  auto cred = core.credential(r);
  if (!cred) return base::Fail(cred.error());
  // The browser's cookie goes with every page's request, so only pages of allowed origins may
  // open a terminal with it; a bearer token is never sent by a page on its own.
  if (!cred->IsBearer() && !core.originAllowed(r.Header("Origin"))) {
    return base::Fail(apiErr(403, "bad_origin", "请求来源不被允许，请从 Talvora 页面操作。"));
  }
  base::Result<caller> c = core::terminalMember(core, r);
  if (!c) return base::Fail(c.error());
  return std::move(c->Caller);
}

base::Result<std::shared_ptr<liveSession>> terminalRoutes::authorizeAttach(Request& r) {
  auto caller = terminalCaller(r);
  if (!caller) return base::Fail(caller.error());
  auto row = s_->loadSession(r.context(), *caller, r.PathValue("id"));
  if (!row) return base::Fail(row.error());
  if (auto st = sessionService::requireSessionOwner(*caller, *row); !st) return base::Fail(st.error());
  std::shared_ptr<liveSession> live = s_->get(row->id);
  if (!live || !live->running()) {
    return base::Fail(apiErr(409, "session_not_running", "这个会话没有在运行，请先继续会话。"));
  }
  return live;
}

base::Result<std::shared_ptr<liveSession>> terminalRoutes::authorizeSetupAttach(Request& r) {
  auto caller = terminalCaller(r);
  if (!caller) return base::Fail(caller.error());
  // Ordinary sessions and other members' set-up terminals look alike to the caller: not found.
  std::shared_ptr<liveSession> live = s_->get(r.PathValue("id"));
  if (!live || !live->setup || !base::EqualFold(live->ownerID, caller->user.id)) {
    return base::Fail(apiErr(404, "not_found", "找不到这个安装终端。"));
  }
  if (!live->running()) return base::Fail(apiErr(409, "session_not_running", "安装终端已经结束。"));
  return live;
}

void terminalRoutes::relay(const std::shared_ptr<liveSession>& live, std::string_view key, Request& r,
                           ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-store");
  // Any origin may upgrade here: a cookie caller's origin was checked before.
  static const base::http::UpgradeOptions options{
      .check_origin = [](const base::http::Request&) { return true; },
      .write_buffer_size = 32768,
  };
  auto conn = base::http::Upgrade(r, w, options);
  if (!conn) {
    s_->log().Debug("websocket upgrade failed", {{key, live->id}, {"err", conn.error()}});
    return;
  }
  const sessionTimings& st = s_->timings();
  termTimings t;
  t.pingEvery = st.pingEvery;
  t.pingTimeout = st.pingTimeout;
  t.flowTick = st.flowTick;
  t.clientQueue = static_cast<size_t>(s_->settings().ClientQueue);
  t.clock = &s_->core().clock();
  attach(live, std::shared_ptr<base::http::WebSocket>(std::move(*conn)), parseAttachParams(r), t, s_->log());
}

void terminalRoutes::handleSessionWS(Request& r, ResponseWriter& w) {
  auto live = authorizeAttach(r);
  if (!live) return writeError(s_->log(), w, r, live.error());
  relay(*live, "session", r, w);
}

void terminalRoutes::handleSetupWS(Request& r, ResponseWriter& w) {
  auto live = authorizeSetupAttach(r);
  if (!live) return writeError(s_->log(), w, r, live.error());
  relay(*live, "setup", r, w);
}

}  // namespace dovrel::dovreld::sessions
