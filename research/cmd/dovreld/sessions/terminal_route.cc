// The route of the browser terminal: the caller check before the upgrade, then the relay.
#include "base/http/websocket.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/cmd/dovreld/sessions/terminal.h"

namespace dovrel::dovreld::sessions {

base::Result<std::shared_ptr<termSession>> sessionService::authorizeAttach(Request& r) {
  auto cred = work_->credential(r);
  if (!cred) return base::Fail(cred.error());
  // The browser's cookie goes with every page's request, so only pages of allowed origins may
  // open a terminal with it; a bearer token is never sent by a page on its own.
  if (!cred->IsBearer() && !credentialReader(work_->settings().AllowedOrigins).originAllowed(r.Header("Origin"))) {
    return base::Fail(apiErr(403, "bad_origin", "请求来源不被允许，请从 Talvora 页面操作。"));
  }
  auto caller = authenticate(r);
  if (!caller) return base::Fail(caller.error());
  return liveTerminal(r, *caller);
}

void sessionService::handleSessionWS(Request& r, ResponseWriter& w) {
  auto s = authorizeAttach(r);
  if (!s) return writeError(log_, w, r, s.error());
  w.header().Set("Cache-Control", "no-store");
  // Any origin may upgrade here: the cookie caller's origin was checked above.
  static const base::http::UpgradeOptions options{
      .check_origin = [](const base::http::Request&) { return true; },
      .write_buffer_size = 32768,
  };
  auto conn = base::http::Upgrade(r, w, options);
  if (!conn) {
    log_.Debug("websocket upgrade failed", {{"session", (*s)->id}, {"err", conn.error()}});
    return;
  }
  (*s)->attach(std::shared_ptr<base::http::WebSocket>(std::move(*conn)), parseAttachParams(r));
}

}  // namespace dovrel::dovreld::sessions
