// The network proxy setting, the proxy part of a session's environment and the settings routes.
#include "research/cmd/dovreld/sessions/network.h"

#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/io.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/sessions/holder_client.h"
#include "research/cmd/dovreld/sessions/sessions.h"

namespace dovrel::dovreld::sessions {
namespace {

// Counted in bytes, on the trimmed input before it is parsed.
constexpr size_t kMaxProxy = 512;
constexpr size_t kMaxPassword = 256;

// Saved proxies are given under all these names: programs read one spelling or the other.
constexpr const char* kProxyVars[] = {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"};
// The no_proxy names are listed too, but proxyEnv skips them in its first pass and writes them
// once at the end.
constexpr const char* kInheritedVars[] = {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"};
// In order of preference: body shows the first of these that is not blank.
constexpr const char* kEnvProxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};

// validateProxy gives this one answer for each kind of refusal, so the text has to cover them all.
apiError errBadProxy() {
  return apiErr(422, "invalid_request", "代理地址要写成 http://主机:端口（也可以是 https://）。Claude Code 不支持 SOCKS 代理。");
}

// Returns true iff s holds white space or a control character (C0, DEL, C1). s is valid UTF-8.
bool hasBlankOrControl(std::string_view s) {
  // Steps by rune, not by byte: the C1 range also occurs as UTF-8 continuation bytes. The
  // character 一 is E4 B8 80, and a byte test would take its last byte for a control character.
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    i += n;
    if (r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f) || base::IsSpace(r)) return true;
  }
  return false;
}

// Unlike hasBlankOrControl this lets spaces through, since a password may contain them. s must be
// valid UTF-8 here too.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    i += n;
    if (r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f)) return true;
  }
  return false;
}

// Lets people leave out the scheme. A value that names another one, such as socks5, keeps it and
// is then refused by validateProxy.
std::string withScheme(std::string_view v) {
  return v.find("://") == std::string_view::npos ? "http://" + std::string(v) : std::string(v);
}

}  // namespace

// Returns the normal form that is saved and compared: host:8080/ gains the http scheme and loses
// its slash. Empty or blank input succeeds with an empty string, which means no proxy.
base::Result<std::string> validateProxy(std::string_view raw) {
  const std::string_view v = base::TrimSpace(raw);
  if (v.empty()) return std::string();
  // The order counts: hasBlankOrControl relies on valid UTF-8, so that check comes before it.
  if (v.size() > kMaxProxy || !base::ValidUTF8(v) || hasBlankOrControl(v)) return base::Fail(errBadProxy());
  base::Result<base::URL> u = base::URL::Parse(withScheme(v));
  if (!u) return base::Fail(errBadProxy());
  // Only scheme, user, host and port may be given. A lone slash is tolerated and dropped below;
  // force_query catches a bare question mark at the end.
  if ((u->scheme != "http" && u->scheme != "https") || !u->opaque.empty() || u->Hostname().empty() ||
      (!u->path.empty() && u->path != "/") || !u->raw_query.empty() || u->force_query || !u->fragment.empty()) {
    return base::Fail(errBadProxy());
  }
  if (const std::string port = u->Port(); !port.empty()) {
    // Digits only and at most five of them, so a sign is refused and the number cannot overflow.
    // The range check then refuses 0 and 70000.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return base::Fail(errBadProxy());
    const int64_t n = base::Atoi(port).value_or(0);
    if (n < 1 || n > 65535) return base::Fail(errBadProxy());
  }
  u->path.clear();
  u->raw_path.clear();
  return u->String();
}

// Gives the proxy as it may be shown, and whether a password was taken out. The user name stays;
// if it is empty the whole user part goes, so no bare @ is left. A value without a user part comes
// back unchanged.
std::pair<std::string, bool> withoutPassword(const std::string& proxy) {
  base::Result<base::URL> u = base::URL::Parse(proxy);
  if (!u || !u->user) return {proxy, false};
  const bool had = u->user->has_password;
  if (u->user->username.empty()) {
    u->user.reset();
  } else {
    u->user = base::Userinfo{.username = u->user->username};
  }
  return {u->String(), had};
}

// For values from the environment, which have not been through validateProxy and may lack a
// scheme. Unlike withoutPassword it leaves a visible mark where the password was.
std::string maskProxy(const std::string& value) {
  base::Result<base::URL> u = base::URL::Parse(withScheme(value));
  if (!u || !u->user) return value;
  if (!u->user->has_password) return u->String();
  // Put together by hand from scheme, user and host, so the bullets stay literal and a path or
  // query is left out.
  return u->scheme + "://" + base::Userinfo{.username = u->user->username}.String() + ":•••@" + u->host;
}

std::string mergeNoProxy(const std::vector<std::string>& values) {
  std::vector<std::string> items;
  for (const std::string& v : values) {
    for (std::string_view part : base::Split(v, ",")) items.emplace_back(part);
  }
  // A session reaches the daemon over loopback, so these hosts must bypass the proxy whatever the
  // lists say.
  items.insert(items.end(), {"localhost", "127.0.0.1", "::1"});
  std::vector<std::string> seen, out;
  for (const std::string& raw : items) {
    const std::string item(base::TrimSpace(raw));
    if (item.empty()) continue;
    const std::string key = base::ToLower(item);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back(item);
  }
  return base::Join(out, ",");
}

// A saved proxy replaces the inherited ones entirely. Without one, inherited variables pass
// through even when empty, but only a value that is not empty counts as a proxy in force.
std::vector<std::string> proxyEnv(const std::string& saved, const Lookup& env) {
  std::vector<std::string> out;
  bool inForce = false;
  if (!saved.empty()) {
    for (const char* name : kProxyVars) out.push_back(std::string(name) + "=" + saved);
    inForce = true;
  } else {
    for (const char* name : kInheritedVars) {
      // Handled below; passing them on here as well would set the same name twice.
      if (base::ToLower(name).ends_with("no_proxy")) continue;
      if (std::optional<std::string> v = env(name)) {
        out.push_back(std::string(name) + "=" + *v);
        if (!v->empty()) inForce = true;
      }
    }
  }
  // Only a proxy in force needs the loopback entries. Otherwise the inherited lists go through
  // unchanged, each under its own name.
  if (inForce) {
    const std::string list = mergeNoProxy({env("NO_PROXY").value_or(""), env("no_proxy").value_or("")});
    out.push_back("NO_PROXY=" + list);
    out.push_back("no_proxy=" + list);
  } else {
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      if (std::optional<std::string> v = env(name)) out.push_back(std::string(name) + "=" + *v);
    }
  }
  return out;
}

// No failure here stops the service: a file that cannot be read or used leaves proxy_ empty,
// meaning no proxy. An empty path keeps the setting in memory only.
netSettings::netSettings(std::string path, base::Logger log) : path_(std::move(path)), log_(std::move(log)) {
  if (path_.empty()) return;
  base::Result<std::string> data = base::ReadFileLimited(path_, 1 << 20);
  if (!data) {
    // A file that does not exist is the normal state before the first save, so it is not logged.
    if (!data.error().Is(base::kNotExist)) {
      log_.Warn("cannot read the network settings; using none", {{"path", path_}, {"err", data.error()}});
    }
    return;
  }
  base::Result<nlohmann::json> doc = base::ParseJSON(*data);
  std::string proxy;
  if (!doc || !doc->is_object() || !base::GetString(*doc, "proxy", &proxy)) {
    log_.Warn("the network settings are not valid JSON; using none", {{"path", path_}});
    return;
  }
  // The file may have been changed by hand, so it passes the same check as new input. The warning
  // names the path and not the value, which may hold a password.
  base::Result<std::string> p = validateProxy(proxy);
  if (!p) {
    log_.Warn("the saved network proxy is not valid; using none", {{"path", path_}});
    return;
  }
  proxy_ = std::move(*p);
}

// Returns a copy, so the caller needs no lock while using it.
std::string netSettings::Proxy() const {
  std::shared_lock lock(mu_);
  return proxy_;
}

// Replaces the whole setting. A saved password is not carried over as in Update, so raw has to
// include any that is needed.
base::Status netSettings::SetProxy(std::string_view raw) {
  base::Result<std::string> p = validateProxy(raw);
  if (!p) return base::Fail(p.error());
  std::unique_lock lock(mu_);
  return saveLocked(*p);
}

// The password field wins over one written in the proxy, and that one wins over the saved one. An
// empty proxy clears everything, the password included.
base::Status netSettings::Update(std::string_view proxy, std::string_view password) {
  base::Result<std::string> p = validateProxy(proxy);
  if (!p) return base::Fail(p.error());
  if (password.size() > kMaxPassword || !base::ValidUTF8(password) || hasControl(password)) {
    return base::Fail(apiErr(422, "invalid_request", "代理密码不能带控制字符，最长 256 个字符。"));
  }
  // Held from reading proxy_ to the save, so no other update can come between. Proxy() must not be
  // called in here, because it would lock mu_ again.
  std::unique_lock lock(mu_);
  if (p->empty()) return saveLocked("");
  base::Result<base::URL> u = base::URL::Parse(*p);
  if (!u) return base::Fail(errBadProxy());  // the normal form always parses
  const std::string user = u->user ? u->user->username : "";
  if (!password.empty()) {
    u->user = base::Userinfo{.username = user, .password = std::string(password), .has_password = true};
  } else if (!(u->user && u->user->has_password)) {
    // The page never sees the saved password: the same host and user keep it.
    if (base::Result<base::URL> old = base::URL::Parse(proxy_);
        old && old->user && old->user->has_password && base::EqualFold(old->Hostname(), u->Hostname()) &&
        old->user->username == user) {
      // The host is compared without case and the user exactly. A change of port or scheme alone
      // keeps the password.
      u->user = base::Userinfo{.username = user, .password = old->user->password, .has_password = true};
    }
  }
  return saveLocked(u->String());
}

// The caller holds mu_ exclusively. The file is written first and proxy_ changes only after that
// succeeded, so a failed save leaves the old proxy in use.
base::Status netSettings::saveLocked(const std::string& p) {
  if (!path_.empty()) {
    base::Status st = base::MkdirAll(base::Dir(path_), 0700);
    if (st) {
      base::Result<std::string> text = base::MarshalJSON(JSON{{"proxy", p}}, {.final_newline = true});
      if (text) {
        st = writePrivateFile(path_, *text);
      } else {
        st = base::Fail(text.error());
      }
    }
    if (!st) return base::Fail(apiErr(500, "internal_error", "无法保存网络代理设置。").because(st.error()));
  }
  proxy_ = p;
  return base::Ok();
}

// The password itself stays out: has_password only says that there is one. env_proxy is added when
// the environment names a proxy, even if a saved one takes precedence.
JSON netSettings::body(const Lookup& env) const {
  auto [proxy, hasPassword] = withoutPassword(Proxy());
  JSON out = JSON{{"proxy", proxy}, {"has_password", hasPassword}};
  for (const char* name : kEnvProxyVars) {
    const std::string v(base::TrimSpace(env(name).value_or("")));
    if (v.empty()) continue;
    out["env_proxy"] = maskProxy(v);
    break;
  }
  return out;
}

// The routes.

std::vector<std::string> sessionService::proxyEnv() const { return sessions::proxyEnv(net_->Proxy(), core_->env()); }

base::Result<core::reply> networkRoutes::handleNetSettings(const base::Context&, const caller&, const noInput&) {
  return core::reply{200, s_->net().body(s_->core().env())};
}

base::Result<core::reply> networkRoutes::handlePutNetSettings(const base::Context&, const caller& c, const netIn& in) {
  // The proxy carries every session's model traffic, the owner's included: only the owner sets it.
  if (!core::workService::isOwner(c.Caller)) {
    return base::Fail(apiErr(403, "not_owner", "只有工作区所有者（{}）可以设置网络代理。", s_->core().settings().Owner));
  }
  netSettings& net = s_->net();
  if (base::Status st = net.Update(in.proxy, in.password); !st) return base::Fail(st.error());
  // Logs only whether a proxy is set, since the value can contain a password.
  s_->log().Info("network proxy set", {{"set", !net.Proxy().empty()}});
  return core::reply{200, net.body(s_->core().env())};
}

// Here the setup key stands in for the owner check. The key is given up only after the save
// succeeded, so a mistyped proxy can be corrected with the same key.
Answer networkRoutes::handleSetupProxy(Request& r) {
  std::shared_ptr<liveSession> live = s_->setupByKey(r.Header("X-Dovrel-Setup-Key"));
  if (!live) return base::Fail(apiErr(403, "forbidden", "只有安装终端可以这样保存代理。"));
  std::string proxy;
  if (base::Status st = decodeBody(r, [&](const nlohmann::json& v) { return base::GetString(v, "proxy", &proxy); });
      !st) {
    return base::Fail(st.error());
  }
  netSettings& net = s_->net();
  if (base::Status st = net.SetProxy(proxy); !st) return base::Fail(st.error());
  s_->forgetSetupKey(live->id);  // one successful save per key
  s_->log().Info("network proxy set from the install terminal", {{"set", !net.Proxy().empty()}});
  return Reply{200, net.body(s_->core().env())};
}

}  // namespace dovrel::dovreld::sessions
