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
