#include "research/cmd/dovreld/frame/credential.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/http/recorder.h"
#include "base/http/request.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/frame/work_config.h"
#include "research/internal/dovrelapi/client.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace dovrel::dovreld {
namespace {

constexpr char kSession[] = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJl";

class CredentialTest : public ::testing::Test {
 protected:
  CredentialTest() {
    work.AllowedOrigins = {"https://talvora.example", "http://127.0.0.1:8080"};
    service = std::make_unique<credentialReader>(work.AllowedOrigins);
  }

  workConfig work;
  std::unique_ptr<credentialReader> service;
};

TEST_F(CredentialTest, CredentialTable) {
  const std::string bearerText = "Authorization 头必须是 Bearer 令牌。";
  struct Case {
    const char* name;
    std::string method = "GET";
    std::optional<std::string> authorization;
    std::optional<std::string> cookie;
    std::optional<std::string> origin;
    // Either the credential's bearer or cookie, or the refusal's status, code and message.
    std::string bearer;
    std::string cookieOut;
    int status = 0;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {.name = "bearer", .authorization = "Bearer abc", .bearer = "abc"},
      {.name = "lower-case scheme", .authorization = "bearer abc", .bearer = "abc"},
      {.name = "spaces around", .authorization = "  Bearer   abc  ", .bearer = "abc"},
      {.name = "bearer wins over a cookie", .authorization = "Bearer abc", .cookie = kSession,
       .bearer = "abc"},
      {.name = "scheme alone", .authorization = "Bearer", .status = 401, .code = "not_logged_in",
       .message = bearerText},
      {.name = "scheme and spaces", .authorization = "Bearer    ", .status = 401,
       .code = "not_logged_in", .message = bearerText},
      {.name = "tab after scheme", .authorization = "Bearer\tabc", .status = 401,
       .code = "not_logged_in", .message = bearerText},
      {.name = "Basic with a good cookie", .authorization = "Basic dTpw", .cookie = kSession,
       .status = 401, .code = "not_logged_in", .message = bearerText},
      {.name = "nothing", .status = 401, .code = "not_logged_in", .message = "请先登录 Talvora。"},
      {.name = "empty cookie", .cookie = "", .status = 401, .code = "not_logged_in",
       .message = "请先登录 Talvora。"},
      {.name = "personal token as cookie", .cookie = "tlp_a.b.c", .status = 403, .code = "forbidden",
       .message = "浏览器登录凭证无效。"},
      {.name = "cookie of another shape", .cookie = "abc", .status = 403, .code = "forbidden",
       .message = "浏览器登录凭证无效。"},
      {.name = "cookie GET without origin", .cookie = kSession, .cookieOut = kSession},
      {.name = "cookie HEAD without origin", .method = "HEAD", .cookie = kSession,
       .cookieOut = kSession},
      {.name = "cookie POST without origin", .method = "POST", .cookie = kSession, .status = 403,
       .code = "bad_origin", .message = "请求来源不被允许，请从 Talvora 页面操作。"},
      {.name = "cookie POST with null origin", .method = "POST", .cookie = kSession,
       .origin = "null", .status = 403, .code = "bad_origin",
       .message = "请求来源不被允许，请从 Talvora 页面操作。"},
      {.name = "cookie DELETE from elsewhere", .method = "DELETE", .cookie = kSession,
       .origin = "https://evil.example", .status = 403, .code = "bad_origin",
       .message = "请求来源不被允许，请从 Talvora 页面操作。"},
      {.name = "cookie lower-case get is not GET", .method = "get", .cookie = kSession,
       .status = 403, .code = "bad_origin", .message = "请求来源不被允许，请从 Talvora 页面操作。"},
      {.name = "cookie POST from an allowed origin", .method = "POST", .cookie = kSession,
       .origin = " HTTPS://Talvora.Example// ", .cookieOut = kSession},
      {.name = "cookie PATCH from the entry", .method = "PATCH", .cookie = kSession,
       .origin = "http://127.0.0.1:8080", .cookieOut = kSession},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::http::Request r(c.method, "/dovrel/api/work-copies");
    if (c.authorization) r.headers().Set("Authorization", *c.authorization);
    if (c.cookie) r.headers().Set("Cookie", "theme=dark; talvora_auth=" + *c.cookie);
    if (c.origin) r.headers().Set("Origin", *c.origin);
    auto got = service->credential(r);
    if (c.status == 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Bearer, c.bearer);
      EXPECT_EQ(got->Cookie, c.cookieOut);
      EXPECT_EQ(got->CSRF, "");  // never filled: cookie callers cannot write the issue route
      continue;
    }
    ASSERT_FALSE(got);
    const apiError* e = got.error().As<apiError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_FALSE(e->Cause.has_value());
    EXPECT_TRUE(e->Details.is_null());
  }
}

TEST_F(CredentialTest, OriginsAreNormalisedButNeverNull) {
  EXPECT_TRUE(service->originAllowed("https://talvora.example"));
  EXPECT_TRUE(service->originAllowed("\thttps://TALVORA.example/"));
  EXPECT_FALSE(service->originAllowed("https://talvora.example:443"));
  EXPECT_FALSE(service->originAllowed("http://talvora.example"));
  EXPECT_FALSE(service->originAllowed(""));
  EXPECT_FALSE(service->originAllowed("null"));
}

// Platform failures as the platform client really reports them, mapped.
TEST_F(CredentialTest, OnlyCredentialsWhoamiVouchedForAreCheckedCallers) {
  auto request = [](std::optional<std::string> auth, std::optional<std::string> cookie) {
    auto r = std::make_unique<base::http::Request>("PUT", "/dovrel/api/fs/file");
    if (auth) r->headers().Set("Authorization", *auth);
    if (cookie) r->headers().Set("Cookie", "talvora_auth=" + *cookie);
    return r;
  };
  const dovrelapi::Credential token{.Bearer = "tok-1"};
  const dovrelapi::Credential cookie{.Cookie = kSession};
  const dovrelapi::Credential other{.Bearer = "tok-3"};
  // Unknown at first, whatever they bring (and a thread's own answers do not outlive a change).
  EXPECT_EQ(service->checkedCaller(*request("Bearer tok-1", std::nullopt)), "");
  EXPECT_EQ(service->checkedCaller(*request(std::nullopt, kSession)), "");
  service->learn(token, "User-1");
  service->learn(cookie, "user-1");
  service->learn(other, "user-2");
  // One person's token and login are one caller; another person's is another.
  const std::string byToken = service->checkedCaller(*request("Bearer  tok-1 ", std::nullopt));
  EXPECT_EQ(byToken, "u:user-1");
  EXPECT_EQ(service->checkedCaller(*request(std::nullopt, kSession)), byToken);
  EXPECT_EQ(service->checkedCaller(*request("Bearer tok-3", std::nullopt)), "u:user-2");
  // Another token, another scheme, or a header that hides the cookie: no checked caller.
  EXPECT_EQ(service->checkedCaller(*request("Bearer tok-2", std::nullopt)), "");
  EXPECT_EQ(service->checkedCaller(*request("Basic tok-1", std::nullopt)), "");
  EXPECT_EQ(service->checkedCaller(*request("Bearer tok-2", kSession)), "");
  // A refused credential is forgotten at once; one that changes hands follows its new person.
  service->forget(token);
  EXPECT_EQ(service->checkedCaller(*request("Bearer tok-1", std::nullopt)), "");
  service->learn(other, "user-1");
  EXPECT_EQ(service->checkedCaller(*request("Bearer tok-3", std::nullopt)), "u:user-1");
}

// One person's many credentials push out that person's oldest, never another person's: whoever
// mints tokens by the thousand cannot empty the table for the rest.
TEST_F(CredentialTest, APersonsManyCredentialsPushOutOnlyThatPersonsOldest) {
  auto caller = [&](const std::string& token) {
    base::http::Request r("GET", "/dovrel/api/whoami");
    r.headers().Set("Authorization", "Bearer " + token);
    return service->checkedCaller(r);
  };
  service->learn(dovrelapi::Credential{.Bearer = "owner"}, "owner-1");
  service->learn(dovrelapi::Credential{.Bearer = "used"}, "member-1");
  for (size_t i = 0; i < 4400; ++i) {
    service->learn(dovrelapi::Credential{.Bearer = "flood-" + std::to_string(i)}, "member-1");
  }
  EXPECT_EQ(caller("owner"), "u:owner-1");
  EXPECT_EQ(caller("flood-4399"), "u:member-1");
  EXPECT_EQ(caller("flood-" + std::to_string(4400 - credentialReader::kMaxCheckedPerPerson)), "u:member-1");
  EXPECT_EQ(caller("flood-" + std::to_string(4399 - credentialReader::kMaxCheckedPerPerson)), "");
  EXPECT_EQ(caller("used"), "") << "the member's own oldest went";
  // Credentials answered for nobody in particular are one such person.
  for (size_t i = 0; i <= credentialReader::kMaxCheckedPerPerson; ++i) {
    service->learn(dovrelapi::Credential{.Bearer = "anon-" + std::to_string(i)}, "");
  }
  EXPECT_EQ(caller("anon-0"), "");
  EXPECT_EQ(caller("anon-1"), "b:anon-1");
  EXPECT_EQ(caller("owner"), "u:owner-1");
}

TEST(ServerErrorTest, PlatformStatusesMapToTheServicesErrors) {
  testkit::fakeplatform::Platform fake;
  ASSERT_TRUE(fake.Start());
  auto seed = testkit::fakeplatform::SeedLocal(fake, "dev", "DEV");
  dovrelapi::Client client{
      .Base = *base::URL::Parse(fake.URL()),
      .HTTP = std::make_shared<base::http::Client>(
          base::http::ClientOptions{.timeout = std::chrono::seconds(10)}),
      .ServiceKey = fake.service_key(),
      .WorkspaceSlug = "dev"};
  struct Case {
    testkit::fakeplatform::Fault fault;
    std::string notFound;
    int status;
    std::string code;
    std::string message;
  };
  const std::string unavailable = "暂时无法连接 Talvora 服务端，请稍后再试。";
  const Case cases[] = {
      {{.status = 401}, "", 401, "not_logged_in", "Talvora 登录已失效或令牌无效，请重新登录。"},
      {{.status = 403}, "", 403, "forbidden", "你没有权限访问这个工作区。"},
      {{.status = 404}, "没有这个议题：%s", 404, "not_found", "没有这个议题：%s"},
      {{.status = 404}, "", 403, "forbidden", "你不是这个工作区的成员。"},
      {{.status = 400}, "", 400, "invalid_request", "请求无效。"},
      {{.status = 409}, "x", 502, "server_unavailable", unavailable},
      {{.status = 500}, "", 502, "server_unavailable", unavailable},
      {{.status = 200, .body = "not json"}, "", 502, "server_unavailable", unavailable},
      {{.unreachable = true}, "", 502, "server_unavailable", unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.status);
    fake.SetFault("GET /api/dovrel/whoami", c.fault);
    auto got = client.Whoami(base::Context::Background(), dovrelapi::Credential{.Bearer = seed.owner_token});
    ASSERT_FALSE(got);
    apiError e = serverError(got.error(), c.notFound);
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Message, c.message);
    ASSERT_TRUE(e.Cause.has_value());
    EXPECT_EQ(e.Cause->message(), got.error().message());
  }

  // A caller that went away: the call ends without an answer.
  fake.SetFault("GET /api/dovrel/whoami", {.delay = std::chrono::seconds(30)});
  auto gone = base::Context::Background().WithCancel();
  gone.Cancel();
  auto got = client.Whoami(gone, dovrelapi::Credential{.Bearer = seed.owner_token});
  ASSERT_FALSE(got);
  EXPECT_EQ(serverError(got.error()).Code, "server_unavailable");
}

TEST(ServerErrorTest, OnlyThePlatformClientsErrorCarriesAStatus) {
  // Another client's error with a status of its own is no platform answer.
  struct otherAPIError {
    int Status;
  };
  base::Error other = base::Error("talvora GET /x: 401").WithPayload(otherAPIError{401});
  EXPECT_EQ(serverError(other).Status, 502);
  // The platform client's error is found through wrapping.
  base::Error wrapped = base::Error::Wrap(dovrelapi::APIError{"GET", "/x", 401, "no", ""}.AsError(), "whoami");
  EXPECT_EQ(serverError(wrapped).Code, "not_logged_in");
}

TEST(AsAPIErrorTest, KeepsTheServicesOwnErrorElseMaps) {
  base::Error own = apiErr(409, "exists", "已经存在。").with(JSON{{"path", "/p"}});
  base::Error wrapped = base::Error::Wrap(own, "create");
  base::Error got = asAPIError(wrapped, "x");
  EXPECT_EQ(got.message(), own.message());
  const apiError* e = got.As<apiError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "exists");
  EXPECT_EQ(e->Details["path"], "/p");

  base::Error platform = dovrelapi::APIError{"GET", "/api/issues/x", 404, "gone", "not_found"}.AsError();
  base::Error mappedErr = asAPIError(platform, "没有这个议题。");
  const apiError* mapped = mappedErr.As<apiError>();
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->Code, "not_found");
  EXPECT_EQ(mapped->Message, "没有这个议题。");
}

TEST(ServerErrorTest, MappedFailuresAreLoggedAsFailures) {
  testing::CapturedLog log;
  base::http::Request r("GET", "/dovrel/api/whoami");
  base::http::ResponseRecorder w;
  base::Error platform = dovrelapi::APIError{"GET", "/api/dovrel/whoami", 403, "no", ""}.AsError();
  writeError(log.log(), w, r, serverError(platform));
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "{\"error\":{\"code\":\"forbidden\",\"message\":\"你没有权限访问这个工作区。\"}}\n");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("level=WARN msg=\"api error\"")) << log.lines()[0];
}

}  // namespace
}  // namespace dovrel::dovreld
