// Gitea's forward authentication. The entry asks before it signs a browser in to Gitea; the
// answer comes from the browser's Talvora login cookie alone, checked live with the platform.
// Refusals are plain text because the entry hands them to the browser as they are.
#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::workcopies {

namespace {

void plainText(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// Returns true iff uri may be sent back to as a return target: a path on this host, without a
// second leading slash (another host), a backslash, or any control character: browsers drop tabs
// and line breaks from a Location, so "/\t/evil.test" would arrive as "//evil.test".
bool localTarget(std::string_view uri) {
  if (uri.empty() || !uri.starts_with("/") || uri.starts_with("//")) return false;
  for (unsigned char ch : uri) {
    if (ch < 0x20 || ch == 0x7f || ch == '\\') return false;
  }
  return true;
}

}  // namespace

giteaAuth::giteaAuth(const talvoraClient& talvora, std::optional<dovrelapi::Client> workspace, std::string loginPath,
                     base::Logger log)
    : talvora_(&talvora), workspace_(std::move(workspace)), loginPath_(std::move(loginPath)), log_(std::move(log)) {}

std::string forwardedURI(const Request& r) {
  std::string uri = r.Header("X-Forwarded-Uri");
  return uri.empty() ? r.target() : uri;
}


void giteaAuth::denyNotLoggedIn(const Request& r, ResponseWriter& w, std::string_view reason,
                                std::string_view fallback) {
  std::string uri = forwardedURI(r);
  if (core::isPageLoad(r)) {
    std::string target = localTarget(uri) ? uri : std::string(fallback);
    w.header().Set("Location", loginPath_ + "?next=" + base::QueryEscape(target));
    w.WriteHeader(302);
    log_.Debug("gitea auth: redirect to login", {{"reason", reason}, {"uri", uri}});
    return;
  }
  plainText(w, 401, "Talvora login required");
  log_.Debug("gitea auth: 401", {{"reason", reason}, {"uri", uri}});
}

void giteaAuth::handleGiteaAuth(Request& r, ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-store");
  constexpr std::string_view kFallback = "/gitea/";
  std::optional<std::string> cookie = r.Cookie(kLoginCookie);
  if (!cookie || cookie->empty()) return denyNotLoggedIn(r, w, "no talvora session cookie", kFallback);
  // A personal or agent token put into the cookie must not open Gitea in a browser.
  if (!looksLikeSessionJWT(*cookie)) {
    log_.Warn("gitea auth: refused non-session credential in cookie", {{"uri", forwardedURI(r)}});
    return plainText(w, 403, "this credential cannot be used to open Gitea in a browser");
  }
  base::Result<talvoraUser> user = talvora_->currentUser(r.context(), *cookie);
  if (!user) {
    if (user.error().Is(errNotLoggedIn.code())) {
      return denyNotLoggedIn(r, w, "talvora session not valid", kFallback);
    }
    if (user.error().Is(errUserRefused.code())) {
      return plainText(w, 403, "your Talvora account may not use Gitea right now");
    }
    log_.Error("gitea auth: cannot reach talvora", {{"err", user.error()}});
    return plainText(w, 502, "cannot verify your Talvora login right now");
  }
  // The entry signs an approved browser in as the instance's Gitea administrator: only the
  // workspace's owner may be approved, whatever else the login is.
  constexpr std::string_view kRefused = "your Talvora account may not use Gitea right now";
  if (!workspace_) {
    log_.Warn("gitea auth: refused, the workspace is unknown", {{"user", user->id}});
    return plainText(w, 403, kRefused);
  }
  base::Result<dovrelapi::Caller> who = workspace_->Whoami(r.context(), dovrelapi::Credential{.Cookie = *cookie});
  if (!who) {
    const dovrelapi::APIError* e = dovrelapi::FindAPIError(who.error());
    if (e != nullptr && e->Status == 401) return denyNotLoggedIn(r, w, "talvora session not valid", kFallback);
    if (e == nullptr || e->Status >= 500) {
      log_.Error("gitea auth: cannot reach talvora", {{"err", who.error()}});
      return plainText(w, 502, "cannot verify your Talvora login right now");
    }
    // 403 or 404: the login is no member of this workspace.
    log_.Warn("gitea auth: refused, not the workspace owner", {{"user", user->id}});
    return plainText(w, 403, kRefused);
  }
  if (who->role != "owner" || who->IsAgent() || !base::EqualFold(who->user.id, user->id)) {
    log_.Warn("gitea auth: refused, not the workspace owner", {{"user", user->id}, {"role", who->role}});
    return plainText(w, 403, kRefused);
  }
  w.header().Set("X-Dovrel-Gitea-Email", base::TrimSpace(user->email));
  w.WriteHeader(200);
  log_.Debug("gitea auth: ok", {{"user", user->id}, {"uri", forwardedURI(r)}});
}

}  // namespace dovrel::dovreld::workcopies
