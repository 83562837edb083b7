#include "research/cmd/dovreld/frame/credential.h"

#include "base/strings.h"
#include "research/cmd/dovreld/frame/talvora.h"
#include "research/cmd/dovreld/frame/work_config.h"
#include "research/internal/dovrelapi/client.h"

namespace dovrel::dovreld {

credentialReader::credentialReader(std::vector<std::string> allowedOrigins) : allowed_(std::move(allowedOrigins)) {}

base::Result<dovrelapi::Credential> credentialReader::credential(const base::http::Request& r) const {
  if (std::string auth = r.Header("Authorization"); !auth.empty()) {
    // Split at the first space only: a tab between scheme and token is no Bearer header.
    auto [scheme, rest, found] = base::Cut(base::TrimSpace(auth), " ");
    std::string_view token = base::TrimSpace(rest);
    if (found && base::EqualFold(scheme, "Bearer") && !token.empty()) {
      return dovrelapi::Credential{.Bearer = std::string(token)};
    }
    // A request that brings an Authorization header is never judged by its cookie.
    return base::Fail(apiErr(401, "not_logged_in", "Authorization 头必须是 Bearer 令牌。"));
  }
  auto cookie = r.Cookie(kLoginCookie);
  if (!cookie || cookie->empty()) {
    return base::Fail(apiErr(401, "not_logged_in", "请先登录 Talvora。"));
  }
  if (!looksLikeSessionJWT(*cookie)) {
    return base::Fail(apiErr(403, "forbidden", "浏览器登录凭证无效。"));
  }
  if (r.method() != "GET" && r.method() != "HEAD" && !originAllowed(r.Header("Origin"))) {
    return base::Fail(apiErr(403, "bad_origin", "请求来源不被允许，请从 Talvora 页面操作。"));
  }
  return dovrelapi::Credential{.Cookie = *cookie};
}

bool credentialReader::originAllowed(std::string_view origin) const {
  if (origin.empty() || origin == "null") return false;
  std::string want = normalizeOrigin(origin);
  for (const auto& allowed : allowed_) {
    if (allowed == want) return true;
  }
  return false;
}

namespace {

// The key of a credential among the checked ones: its kind and its value.
std::string checkedKey(const dovrelapi::Credential& cred) {
  if (cred.IsBearer()) return "b:" + cred.Bearer;
  if (!cred.Cookie.empty()) return "c:" + cred.Cookie;
  return {};
}

// One thread's last answers about credentials: checkedCaller runs for nearly every request, on
// every event loop at once, and the table's lock would have them all queue on it.
struct memoEntry {
  const void* owner = nullptr;  // the credentialReader asked
  uint64_t gen = 0;             // its table's generation at the time
  std::string key;
  std::string caller;
  std::chrono::steady_clock::time_point looked;   // when the table was asked
  std::chrono::steady_clock::time_point learned;  // when this thread last wrote it good
};
constexpr size_t kMemoSize = 8;
thread_local memoEntry memo[kMemoSize];
thread_local size_t memoNext = 0;

memoEntry* findMemo(const void* owner, const std::string& key) {
  for (memoEntry& m : memo) {
    if (m.owner == owner && m.key == key) return &m;
  }
  return nullptr;
}

// The first value of a header field, as Request::Header reads it, without a copy.
std::string_view firstValue(const base::http::Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (base::http::EqualFold(k, name)) return v;
  }
  return {};
}

memoEntry& newMemo(const void* owner, const std::string& key) {
  memoEntry& m = memo[memoNext++ % kMemoSize];
  m = memoEntry{.owner = owner, .key = key};
  return m;
}

}  // namespace

void credentialReader::learn(const dovrelapi::Credential& cred, std::string_view person) const {
  std::string key = checkedKey(cred);
  if (key.empty()) return;
  // Every credential of one person is one caller; a credential answered for nobody in
  // particular is a caller of its own.
  std::string caller = person.empty() ? key : "u:" + base::ToLower(person);
  const auto now = std::chrono::steady_clock::now();
  memoEntry* m = findMemo(this, key);
  // Written good by this thread a moment ago and unchanged since: nothing new to note.
  if (m != nullptr && m->gen == gen_.load() && m->caller == caller && now - m->learned < kCheckedFor / 10) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string owner = person.empty() ? std::string() : caller;
    auto it = checked_.find(key);
    if (it != checked_.end() && it->second.person != owner) {
      dropLocked(it);
      it = checked_.end();
    }
    std::list<std::string>& keys = byPerson_[owner];
    if (it == checked_.end()) {
      // The person's oldest goes to make room; nobody else's.
      if (keys.size() >= kMaxCheckedPerPerson) dropLocked(checked_.find(keys.front()));
      keys.push_back(key);
      checked_.emplace(key, checked{.at = now, .caller = caller, .person = owner, .pos = std::prev(keys.end())});
      ++gen_;
    } else {
      keys.splice(keys.end(), keys, it->second.pos);
      it->second.at = now;
    }
  }
  if (m == nullptr) m = &newMemo(this, key);
  m->gen = gen_.load();
  m->caller = std::move(caller);
  m->looked = m->learned = now;
}

void credentialReader::forget(const dovrelapi::Credential& cred) const {
  std::string key = checkedKey(cred);
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = checked_.find(key); it != checked_.end()) dropLocked(it);
}

void credentialReader::dropLocked(std::unordered_map<std::string, checked>::iterator it) const {
  if (it == checked_.end()) return;
  auto list = byPerson_.find(it->second.person);
  if (list != byPerson_.end()) {
    list->second.erase(it->second.pos);
    if (list->second.empty()) byPerson_.erase(list);
  }
  checked_.erase(it);
  ++gen_;
}

std::string credentialReader::lookup(const std::string& key, std::chrono::steady_clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = checked_.find(key);
  if (it == checked_.end() || now - it->second.at > kCheckedFor) return {};
  return it->second.caller;
}

std::string credentialReader::checkedCaller(const base::http::Request& r) const {
  // The same reading as credential(), without its refusals: only a remembered key counts. Nearly
  // every request comes here: the key is made in this thread's own buffer, and nothing else is
  // copied on the way to a remembered answer.
  thread_local std::string key;
  if (std::string_view auth = firstValue(r.headers(), "Authorization"); !auth.empty()) {
    auto [scheme, rest, found] = base::Cut(base::TrimSpace(auth), " ");
    std::string_view token = base::TrimSpace(rest);
    if (!found || !base::EqualFold(scheme, "Bearer") || token.empty()) return {};
    key.assign("b:").append(token);
  } else if (auto cookie = r.Cookie(kLoginCookie); cookie && !cookie->empty()) {
    key.assign("c:").append(*cookie);
  } else {
    return {};
  }
  const auto now = std::chrono::steady_clock::now();
  const uint64_t gen = gen_.load();
  memoEntry* m = findMemo(this, key);
  if (m != nullptr && m->gen == gen && now - m->looked < kMemoFor) return m->caller;
  std::string caller = lookup(key, now);
  if (m == nullptr) m = &newMemo(this, key);
  m->gen = gen;
  m->caller = caller;
  m->looked = now;
  return caller;
}

apiError serverError(const base::Error& err, std::string_view notFound) {
  const dovrelapi::APIError* e = dovrelapi::FindAPIError(err);
  int status = e == nullptr ? 0 : e->Status;
  apiError out;
  switch (status) {
    case 401:
      out = apiErr(401, "not_logged_in", "Talvora 登录已失效或令牌无效，请重新登录。");
      break;
    case 403:
      out = apiErr(403, "forbidden", "你没有权限访问这个工作区。");
      break;
    case 404:
      out = notFound.empty() ? apiErr(403, "forbidden", "你不是这个工作区的成员。")
                             : apiError{.Status = 404, .Code = "not_found", .Message = std::string(notFound)};
      break;
    case 400:
      out = apiErr(400, "invalid_request", "请求无效。");
      break;
    default:
      out = apiErr(502, "server_unavailable", "暂时无法连接 Talvora 服务端，请稍后再试。");
  }
  return std::move(out).because(err);
}

base::Error asAPIError(const base::Error& err, std::string_view notFound) {
  if (const apiError* own = err.As<apiError>()) return *own;
  return serverError(err, notFound);
}

}  // namespace dovrel::dovreld
