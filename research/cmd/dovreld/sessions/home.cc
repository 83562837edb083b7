/*
 * Turns the credentials of a request into a home that a session can start in. prepareHome makes
 * the directory and its files and then has ensureTalvoraConfig bring the platform configuration up
 * to date, which calls mint only when the stored token cannot be kept. loginFrom supplies what
 * mint may use, and mintFailed turns the platform client's error codes into answers for the
 * caller. The objects themselves keep no state between calls; what lasts is the configuration on
 * disk, which the next call reads and checks again.
 */
#include "research/cmd/dovreld/sessions/home.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "research/cmd/dovreld/core/home.h"

namespace dovrel::dovreld::sessions {

namespace {

constexpr std::string_view kTalvoraConfig = ".talvora/config.json";
constexpr std::string_view kOpenOnce = "请从 Talvora 网页打开一次会话。";

// Looks at the prefix only. Whether a stored token still works, and whose it is, is settled by
// tokenUser.
bool isPersonalToken(std::string_view token) {
  return token.size() >= kPersonalTokenPrefix.size() && token.starts_with(kPersonalTokenPrefix);
}

// Returns the API error of a failed mint.
base::Error mintFailed(const base::Error& err) {
  // The same answer as for a caller without a cookie or CSRF value: in both cases no usable CSRF
  // value was at hand.
  if (err.Is(errCSRFFailed.code())) return apiErr(422, "token_unavailable", "{}", kOpenOnce).because(err);
  if (err.Is(errUserRefused.code())) {
    return apiErr(422, "token_unavailable", "Talvora 拒绝用这个账号的令牌生成会话用的令牌，请重新登录后再试。")
        .because(err);
  }
  if (err.Is(errNotLoggedIn.code())) {
    return apiErr(401, "not_logged_in", "Talvora 登录已失效，请重新登录。").because(err);
  }
  // Any other error code ends here as a 502, with the cause attached.
  return apiErr(502, "server_unavailable", "暂时无法连接 Talvora 服务端，请稍后再试。").because(err);
}

}  // namespace

loginMaterial loginFrom(const core::caller& c) {
  loginMaterial m;
  const dovrelapi::Credential& cred = c.Credential;
  if (!cred.Bearer.empty()) {
    // A bearer decides alone: if it is not a personal token the material stays empty, even when a
    // cookie came along. That matters only when a token has to be minted, where empty material
    // ends in 422 token_unavailable.
    if (isPersonalToken(cred.Bearer)) m.token = cred.Bearer;
    return m;
  }
  if (cred.Cookie.empty()) return m;
  m.cookie = cred.Cookie;
  m.csrf = c.CSRF;
  return m;
}

// Only the addresses of core and talvora are kept, so both must outlive this object.
homePrep::homePrep(core::workService& core, const talvoraClient& talvora, base::Logger log)
    : core_(&core), talvora_(&talvora), log_(std::move(log)) {}

base::Result<std::string> homePrep::prepareHome(const base::Context& ctx, const dovrelapi::Caller& caller,
                                                const std::vector<std::string>& trusted,
                                                const loginMaterial& login) const {
  const std::string& service = core_->settings().Home;
  // Checked before makePersonHome, so that nothing is made for the person when the service's own
  // home does not exist.
  if (!core::isDir(service)) return base::Fail(apiErr(422, "home_missing", "HOME 目录 {} 不存在。", service));
  base::Result<std::string> made = core_->makePersonHome(caller.user.id);
  if (!made) return base::Fail(made.error());
  const std::string& home = *made;
  const fsperm::Applier applier;
  auto files = core_->prepareHomeFiles(home, applier, trusted);
  if (!files) return std::unexpected(files.error());
  // Comes last, so a failure in the steps before it does not leave a freshly minted token behind.
  auto config = ensureTalvoraConfig(ctx, caller, home, applier, login);
  if (!config) return std::unexpected(config.error());
  for (const auto* list : {&*files, &*config}) {
    for (const std::string& what : *list) {
      log_.Info("home prepared", {{"member", caller.short_name}, {"what", what}, {"user", caller.user.id}});
    }
  }
  return home;
}

base::Result<std::vector<std::string>> homePrep::ensureTalvoraConfig(const base::Context& ctx,
                                                                     const dovrelapi::Caller& caller,
                                                                     const std::string& home,
                                                                     const fsperm::Applier& applier,
                                                                     const loginMaterial& login) const {
  const std::string path = base::Join(home, kTalvoraConfig);
  // A missing file is treated like an empty object: it gets a token and all three settings, which
  // makes four changes.
  nlohmann::json obj = nlohmann::json::object();
  auto data = base::ReadRegularFile(path);
  // Only a missing file may be passed over. Going on after another read error would replace a
  // configuration whose contents were never seen.
  if (!data && !data.error().Is(base::kNotExist)) {
    return base::Fail(apiErr(500, "internal_error", "读不了 {}。", path).because(data.error()));
  }
  if (data) {
    auto decoded = core::decodeObject(*data);
    if (decoded) {
      obj = std::move(*decoded);
    } else {
      // The undecodable file is moved away rather than overwritten, and obj stays empty, so
      // everything is filled in anew.
      auto moved = core::moveAside(path, core_->now());
      if (!moved) return base::Fail(apiErr(500, "internal_error", "无法处理 {}。", path).because(moved.error()));
      log_.Warn("talvora config is not valid JSON; replaced", {{"path", path}, {"moved_to", *moved}});
    }
  }

  std::vector<std::string> changes;
  // Stays false when the token is absent, is not a string, lacks the prefix, belongs to someone
  // else or is refused by the platform; each of these leads to a mint.
  bool keep = false;
  if (auto t = obj.find("token"); t != obj.end() && t->is_string() && isPersonalToken(t->get<std::string>())) {
    auto user = talvora_->tokenUser(ctx, t->get<std::string>());
    if (user) {
      keep = base::EqualFold(*user, caller.user.id);
      if (!keep) {
        log_.Warn("talvora token in a person's home belongs to another user; replacing it",
                  {{"member", caller.short_name}, {"user", caller.user.id}});
      }
    } else if (!user.error().Is(errNotLoggedIn.code()) && !user.error().Is(errUserRefused.code())) {
      // An error other than a refusal says nothing about the token itself. Keeping it lets the
      // session go ahead while the platform cannot be asked, when a mint would need that same
      // platform.
      keep = true;
      log_.Warn("cannot verify talvora token; keeping it", {{"member", caller.short_name}, {"err", user.error()}});
    }
  }
  if (!keep) {
    auto token = mint(ctx, caller, login);
    if (!token) return std::unexpected(token.error());
    // Replaces this one key; other keys found in the file are written back with it.
    obj["token"] = *token;
    changes.push_back("mint talvora token");
  }

  const std::pair<const char*, const std::string*> wanted[] = {{"server_url", &core_->settings().EntryURL},
                                                               {"app_url", &core_->settings().PublicURL},
                                                               {"workspace_id", &caller.workspace.id}};
  for (const auto& [key, value] : wanted) {
    auto v = obj.find(key);
    // The type is tested first because get<std::string>() throws on a value that is not a string;
    // such a value counts as different and is overwritten.
    if (v != obj.end() && v->is_string() && v->get<std::string>() == *value) continue;
    obj[key] = *value;
    changes.push_back(fmt::format("set {} in .talvora/config.json", key));
  }

  if (!changes.empty()) {
    auto text = core::encodeObject(obj);
    if (!text) return base::Fail(apiErr(500, "internal_error", "无法写入 {}。", path).because(text.error()));
    if (auto w = applier.WriteFile(path, *text, fsperm::Kind::AdminOnly); !w) {
      return base::Fail(apiErr(500, "internal_error", "无法写入 {}。", path).because(w.error()));
    }
    return changes;
  }
  // The contents are already right here, so a mode that cannot be set is only logged and does not
  // stop the session. A file that has vanished since it was read is passed over silently.
  if (auto f = applier.FixFile(path, fsperm::Kind::AdminOnly); !f && !f.error().Is(base::kNotExist)) {
    log_.Warn("cannot tighten the mode of the talvora config", {{"path", path}, {"err", f.error()}});
  }
  return changes;
}

base::Result<std::string> homePrep::mint(const base::Context& ctx, const dovrelapi::Caller& caller,
                                         const loginMaterial& login) const {
  const base::CivilTime day = base::ToCivil(base::In(core_->now(), base::Zone::kLocal));
  // The date is the local day, padded with zeros: short name "m1" on 5 March 2025 gives
  // "dovrel-session-m1-20250305". Mints for one person on the same day share a name.
  const std::string name =
      fmt::format("dovrel-session-{}-{:04d}{:02d}{:02d}", caller.short_name, day.year, day.month, day.day);
  if (!login.token.empty()) {
    auto token = talvora_->mintTokenAs(ctx, login.token, name);
    if (!token) return base::Fail(mintFailed(token.error()));
    return token;
  }
  // A cookie is of no use without a CSRF value to send with it, so this fails before the platform
  // is asked.
  if (login.cookie.empty() || login.csrf.empty()) return base::Fail(apiErr(422, "token_unavailable", "{}", kOpenOnce));
  // Only a starting value: the list is not empty here, so the first pass replaces it.
  base::Result<std::string> token = std::unexpected(errCSRFFailed);
  for (const std::string& csrf : login.csrf) {
    token = talvora_->mintToken(ctx, login.cookie, csrf, name);
    // Only a CSRF refusal moves on to the next value. With two values, the first refused and the
    // second accepted, the second's token is returned; an expired login stops at the first. When
    // all are refused, the last refusal goes to mintFailed.
    if (token || !token.error().Is(errCSRFFailed.code())) break;
  }
  if (!token) return base::Fail(mintFailed(token.error()));
  return token;
}

}  // namespace dovrel::dovreld::sessions
