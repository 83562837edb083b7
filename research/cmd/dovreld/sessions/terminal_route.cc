// The route of the browser terminal: the caller check before the upgrade, then the relay.
#include "base/http/websocket.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/cmd/dovreld/sessions/terminal.h"

namespace dovrel::dovreld::sessions {

base::Result<std::shared_ptr<liveSession>> sessionService::authorizeAttach(Request& r) {
  auto cred = work_->credential(r);
  if (!cred) return base::Fail(cred.error());
  // The browser's cookie goes with every page's request, so only pages of allowed origins may
  // open a terminal with it; a bearer token is never sent by a page on its own.
  if (!cred->IsBearer() && !credentialReader(work_->settings().AllowedOrigins).originAllowed(r.Header("Origin"))) {
    return base::Fail(apiErr(403, "bad_origin", "请求来源不被允许，请从 Talvora 页面操作。"));
  }
  auto caller = authenticate(r);
  if (!caller) return base::Fail(caller.error());
  auto row = loadSession(r.context(), *caller, r.PathValue("id"));
  if (!row) return base::Fail(row.error());
  if (auto st = requireSessionOwner(*caller, *row); !st) return base::Fail(st.error());
  std::shared_ptr<liveSession> live = get(row->id);
  if (!live || !live->running()) {
    return base::Fail(apiErr(409, "session_not_running", "这个会话没有在运行，请先继续会话。"));
  }
  return live;
}

void sessionService::handleSessionWS(Request& r, ResponseWriter& w) {
  auto live = authorizeAttach(r);
  if (!live) return writeError(log_, w, r, live.error());
  w.header().Set("Cache-Control", "no-store");
  // Any origin may upgrade here: a cookie caller's origin was checked above.
  static const base::http::UpgradeOptions options{
      .check_origin = [](const base::http::Request&) { return true; },
      .write_buffer_size = 32768,
  };
  auto conn = base::http::Upgrade(r, w, options);
  if (!conn) {
    log_.Debug("websocket upgrade failed", {{"session", (*live)->id}, {"err", conn.error()}});
    return;
  }
  termTimings t;
  t.pingEvery = timings_.pingEvery;
  t.pingTimeout = timings_.pingTimeout;
  t.flowTick = timings_.flowTick;
  t.clientQueue = static_cast<size_t>(cfg_->ClientQueue);
  t.now = now_;
  attach(*live, std::shared_ptr<base::http::WebSocket>(std::move(*conn)), parseAttachParams(r), t, log_);
}

}  // namespace dovrel::dovreld::sessions
