// The sign-in gate in front of every preview host: one-time tickets, the signed gate cookie, the
// entry's sign-in check on the main host and the gate's own path on the preview host.
#include <chrono>

#include "base/http/response.h"
#include "base/random.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/previews/previews.h"

namespace dovrel::dovreld::previews {

namespace {

// The login path must stay under this prefix, since serve looks for it only after the prefix has
// matched.
constexpr std::string_view kGatePrefix = "/__dovrel_preview/";
constexpr std::string_view kGateLogin = "/__dovrel_preview/login";
constexpr auto kCookieLife = std::chrono::hours(12);
// A ticket in a redirect is followed by the browser at once, so a minute is enough. A link from
// loginURL has to last until somebody opens it.
constexpr auto kBrowserTicketLife = std::chrono::seconds(60);
constexpr auto kLinkTicketLife = std::chrono::minutes(10);

// Fractions of a second are cut off, so cookie expiries are signed and compared in whole seconds.
int64_t unixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whether a request loads a page in the browser: a GET or HEAD (as the entry forwarded it) that
// navigates, or, from a browser that does not say, one that accepts HTML.
bool isPageLoad(const Request& r) {
  // The forwarded method wins over the request's own, so a POST that arrives as a GET is no page
  // load. Sec-Fetch-Mode, when present, decides alone: "cors" with an Accept of text/html is still
  // refused.
  std::string method = r.headers().Has("X-Forwarded-Method") ? r.Header("X-Forwarded-Method") : r.method();
  if (method != "GET" && method != "HEAD") return false;
  if (r.headers().Has("Sec-Fetch-Mode")) return r.Header("Sec-Fetch-Mode") == "navigate";
  return r.Header("Accept").find("text/html") != std::string::npos;
}

std::string who(const dovrelapi::Caller& c) { return c.short_name.empty() ? c.user.id : c.short_name; }

}  // namespace

// The id is 24 random bytes, 32 characters in base64url, and is all that the URL carries; the
// name, user and expiry stay in memory, so a restart voids open tickets.
std::string ticketStore::mint(std::string name, std::string who, base::Time exp, base::Time now) {
  std::string id = base::Base64URLRawEncode(base::RandomBytes(24));
  std::lock_guard lock(mu_);
  // Tickets nobody used are cleared whenever a new one is minted, which keeps the map from growing
  // for good. One that expires exactly now is kept, since take still accepts it.
  std::erase_if(m_, [now](const auto& kv) { return kv.second.exp < now; });
  m_[id] = ticket{std::move(name), std::move(who), exp};
  return id;
}

// Lookup and removal happen under one lock, so of two requests with the same id only one gets the
// ticket. With an expiry of 60, second 60 still works and 61 does not.
std::optional<ticket> ticketStore::take(std::string_view id, std::string_view name, base::Time now) {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  ticket t = std::move(it->second);
  m_.erase(it);  // one use, valid or not
  if (now > t.exp || t.name != name) return std::nullopt;
  return t;
}

// The form is base64url(payload).base64url(HMAC), with a payload such as "3000|zhang|1800000000".
// The payload is signed but not hidden. The dot is not in the base64url alphabet, so it separates
// the halves without doubt.
std::string signCookie(std::string_view key, std::string_view name, std::string_view who, int64_t exp) {
  std::string payload = std::string(name) + "|" + std::string(who) + "|" + std::to_string(exp);
  return base::Base64URLRawEncode(payload) + "." + base::Base64URLRawEncode(base::HmacSha256(key, payload));
}

std::optional<std::string> verifyCookie(std::string_view key, std::string_view value, std::string_view name,
                                        int64_t now) {
  auto [p, s, found] = base::Cut(value, ".");
  if (!found) return std::nullopt;
  auto payload = base::Base64URLRawDecode(p);
  auto sig = base::Base64URLRawDecode(s);
  if (!payload || !sig) return std::nullopt;
  // The signature is checked before any field is read, and in constant time, so the time taken
  // does not tell how much of it matched.
  if (!base::ConstantTimeEqual(*sig, base::HmacSha256(key, *payload))) return std::nullopt;
  // A fourth field is accepted and ignored. The fields are views into the payload, so the user is
  // copied out on return.
  std::vector<std::string_view> fields = base::Split(*payload, "|");
  if (fields.size() != 3 && fields.size() != 4) return std::nullopt;
  if (fields[0] != name) return std::nullopt;
  auto exp = base::ParseInt(fields[2], 10, 64);
  // The expiry second itself is already too late, unlike a ticket's, which is still good at its
  // exact expiry.
  if (!exp || now >= *exp) return std::nullopt;
  return std::string(fields[1]);
}

// Returns the target unchanged if it stays on the same host, else "/". Two leading slashes are
// refused because browsers read what follows them as a host.
std::string safeNext(std::string_view next) {
  if (next.empty() || !next.starts_with("/") || next.starts_with("//")) return "/";
  // Browsers treat a backslash like a slash, so "/\host" would act as "//host", and a line break
  // has no place in a Location header. The unsigned type matters: as negative chars, UTF-8 bytes
  // would compare below 0x20.
  for (unsigned char ch : next) {
    if (ch < 0x20 || ch == 0x7f || ch == '\\') return "/";
  }
  auto u = base::URL::Parse(next);
  if (!u || !u->scheme.empty() || !u->host.empty()) return "/";
  return std::string(next);
}

// Browsers accept the __Host- prefix only on a cookie that is Secure, has Path=/ and names no
// Domain, so plain HTTP needs the other name. serveLogin must keep to those attributes.
std::string previewService::cookieName() const { return cfg_->Secure() ? "__Host-dovrel_preview" : "dovrel_preview"; }

std::optional<std::string> previewService::checkCookie(const Request& r, std::string_view name) const {
  const std::string want = cookieName();
  int64_t now = unixSeconds(clock_->Now());
  // The loop goes on after a cookie that fails, so a stale one of the same name does not hide a
  // valid one behind it.
  for (const base::http::Cookie& c : r.Cookies()) {
    if (c.name != want) continue;
    if (auto who = verifyCookie(cfg_->CookieKey, c.value, name, now)) return who;
  }
  return std::nullopt;
}

// The link signs its opener in as the caller. It carries no next, so the gate lands on "/".
std::string previewService::loginURL(std::string_view name, const dovrelapi::Caller& caller) {
  base::Time now = clock_->Now();
  std::string id = tickets_.mint(std::string(name), who(caller), now + kLinkTicketLife, now);
  return cfg_->Scheme + "://" + cfg_->Host(name) + std::string(kGateLogin) + "?ticket=" + base::QueryEscape(id);
}

void previewService::serve(std::string_view name, ResponseWriter& w, Request& r) {
  // The gate's paths come before any cookie: a previewed program never gets them.
  if (r.path().size() >= kGatePrefix.size() && r.path().starts_with(kGatePrefix)) {
    if (r.path() == kGateLogin) return serveLogin(name, w, r);
    return base::http::PlainError(w, "404 page not found", 404);
  }
  if (!checkCookie(r, name)) return denyPreview(name, w, r);
  proxyPreview(name, w, r);
}

void previewService::serveLogin(std::string_view name, ResponseWriter& w, Request& r) {
  w.header().Set("Cache-Control", "no-store");
  base::Time now = clock_->Now();
  // The ticket is spent here even if it was minted for another preview; the user has to start
  // again for a new one.
  std::optional<ticket> t = tickets_.take(r.Query("ticket"), name, now);
  if (!t) {
    return previewPage(w, 403, "登录链接已失效",
                       "这个一次性登录链接已经用过或过期了。<a href=\"/\">重新打开预览</a>"
                       "（会自动经 Talvora 确认登录），agent 请重新运行 lab preview。");
  }
  base::Time exp = now + kCookieLife;
  // The expiry is also inside the signed value, so the 12 hours hold even if a browser keeps the
  // cookie longer. Lax still sends it when a link on another site opens the preview.
  base::http::Cookie c{.name = cookieName(),
                       .value = signCookie(cfg_->CookieKey, name, t->who, unixSeconds(exp)),
                       .path = "/",
                       .expires = unixSeconds(exp),
                       .max_age = std::chrono::duration_cast<std::chrono::seconds>(kCookieLife).count(),
                       .secure = cfg_->Secure(),
                       .http_only = true,
                       .same_site = base::http::Cookie::SameSite::kLax};
  w.header().Add("Set-Cookie", c.String());
  // The next value is checked again because it comes from the URL, which may not be the one
  // handlePreviewAuth built.
  base::http::Redirect(w, r.method(), safeNext(r.Query("next")), 302);
}

void previewService::denyPreview(std::string_view name, ResponseWriter& w, Request& r) {
  w.header().Set("Cache-Control", "no-store");
  // A script or image could do nothing with a sign-in page, so it gets a plain 401 instead of a
  // redirect.
  if (!isPageLoad(r)) {
    return base::http::PlainError(w, "Talvora login required (open this preview in the browser first)", 401);
  }
  base::Values q;
  q.Set("name", std::string(name));
  q.Set("next", safeNext(r.target()));
  base::http::Redirect(w, r.method(), cfg_->PublicURL + "/dovrel/preview/auth?" + q.Encode(), 302);
}

void previewService::handlePreviewAuth(Request& r, ResponseWriter& w) {
  w.header().Set("Cache-Control", "no-store");
  std::string name = r.Query("name");
  // The name becomes part of the host name in the final redirect, so it must be valid before
  // anything else uses it.
  if (!validPreviewName(name)) return previewPage(w, 400, "预览地址不对", "地址里的预览名无效。");
  std::string next = safeNext(r.Query("next"));
  // Only the browser's own sign-in may open a preview, never a token sent along.
  r.headers().Del("Authorization");
  auto caller = core_->authenticate(r);
  if (!caller) {
    const apiError* e = caller.error().As<apiError>();
    if (e != nullptr && e->Code == "not_logged_in") {
      base::Values back;
      back.Set("name", name);
      back.Set("next", next);
      // The return address is escaped twice: Encode escapes its values, and QueryEscape the whole,
      // so that its own "&" does not end the outer next.
      return base::http::Redirect(
          w, r.method(), loginPath_ + "?next=" + base::QueryEscape("/dovrel/preview/auth?" + back.Encode()), 302);
    }
    if (e != nullptr && e->Status == 403) {
      return previewPage(w, 403, "打不开预览", "只有这个工作区的成员能打开预览。");
    }
    // What is left is neither a missing sign-in nor a refusal, so it is logged and answered as a
    // passing failure, not as a denial.
    log_.Warn("preview auth: cannot identify the browser", {{"err", caller.error()}});
    return previewPage(w, 502, "暂时打不开预览", "现在无法确认你的 Talvora 登录，请稍后再试。");
  }
  base::Time now = clock_->Now();
  base::Values q;
  q.Set("next", next);
  q.Set("ticket", tickets_.mint(name, who(caller->Caller), now + kBrowserTicketLife, now));
  base::http::Redirect(w, r.method(), cfg_->Scheme + "://" + cfg_->Host(name) + std::string(kGateLogin) + "?" + q.Encode(),
                       302);
}

}  // namespace dovrel::dovreld::previews
