/*
 * Runs the platform client against a fake platform that records each request and can be told to
 * answer with a fault. Most tests set up the fake or the client, make a call, and then check the
 * recorded request through Last() or the returned result. The failure tests keep two groups apart:
 * an answer with a failing status yields an APIError that FindAPIError can find, while transport,
 * decoding and deadline failures yield an error for which it returns null. The credential test at
 * the end needs no platform.
 */
#include "research/internal/dovrelapi/client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "research/internal/dovrelapi/platform_testing.h"

namespace dovrel::dovrelapi {
namespace {

using testkit::fakeplatform::Fault;

// Whoami stands for calls made with a caller's credential and ListWorkCopies for service calls.
// The workspace slug goes only with the first kind and the service key only with the second, so no
// request carries both.
TEST_F(PlatformTest, CallerAndServiceCallsCarryTheirOwnHeaders) {
  struct Case {
    const char* name;
    std::optional<Credential> cred;  // none: a service call
    std::string authorization;
    std::optional<std::string> cookie;
    std::string csrf;
  };
  // An empty Credential is not the same as none: the "empty credential" row is still a caller call
  // and sends the workspace slug, while the "service" row sends the service key instead.
  const Case cases[] = {
      {"bearer", Bearer(seed.member_token), "Bearer " + seed.member_token, std::nullopt, ""},
      {"cookie with CSRF", OwnerCookie(true), "", seed.owner_login.cookie, seed.owner_login.csrf},
      {"cookie alone", OwnerCookie(false), "", seed.owner_login.cookie, ""},
      {"empty credential", Credential{}, "", std::nullopt, ""},
      {"service", std::nullopt, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what earlier rows recorded, so Last() below can only show this row's request.
    fake.ClearRequests();
    if (c.cred) {
      (void)client.Whoami(ctx, *c.cred);
    } else {
      (void)client.ListWorkCopies(ctx, false);
    }
    auto r = Last();
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_FALSE(r.headers.Has("Content-Type"));  // a GET has no body
    EXPECT_EQ(r.Header("Authorization"), c.authorization);
    EXPECT_EQ(r.Cookie("talvora_auth"), c.cookie);
    // Header() compares equal to "" for a missing header too, so the Has checks are what prove
    // that an unused Cookie or X-CSRF-Token is left out rather than sent empty.
    EXPECT_EQ(r.headers.Has("Cookie"), c.cookie.has_value());
    EXPECT_EQ(r.Header("X-CSRF-Token"), c.csrf);
    EXPECT_EQ(r.headers.Has("X-CSRF-Token"), !c.csrf.empty());
    EXPECT_EQ(r.headers.Has("X-Workspace-Slug"), c.cred.has_value());
    EXPECT_EQ(r.headers.Has("X-Dovrel-Service-Key"), !c.cred.has_value());
    if (c.cred) {
      EXPECT_EQ(r.Header("X-Workspace-Slug"), "dev");
    } else {
      EXPECT_EQ(r.Header("X-Dovrel-Service-Key"), fake.service_key());
    }
  }
}

// Unlike the cookie and CSRF headers, which are dropped when empty, the slug and the service key
// go out even with an empty value. The test therefore checks presence, not content.
TEST_F(PlatformTest, EmptyHeaderValuesAreStillSent) {
  client.WorkspaceSlug = "";
  client.ServiceKey = "";
  (void)client.Whoami(ctx, Credential{});
  EXPECT_TRUE(Last().headers.Has("X-Workspace-Slug"));
  (void)client.ListWorkCopies(ctx, true);
  EXPECT_TRUE(Last().headers.Has("X-Dovrel-Service-Key"));
}

TEST_F(PlatformTest, BodyIsJSONWithItsContentType) {
  ASSERT_TRUE(client.SetMemberName(ctx, Bearer(seed.owner_token), seed.owner.id, "olga", "olga-g"));
  auto r = Last();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Compares the exact text, so it also pins the member order, name before gitea_user, and the
  // lack of spaces.
  EXPECT_EQ(r.body, R"({"name":"olga","gitea_user":"olga-g"})");
}

TEST_F(PlatformTest, IdsAreEscapedAsOneSegmentAndErrorsNameThemDecoded) {
  auto got = client.GetWorkCopy(ctx, "a/b c;d,e?f");
  ASSERT_FALSE(got);
  // Each reserved character in the id is escaped: "/" becomes %2F and "?" becomes %3F. Unescaped,
  // the slash would split the id into two segments and the question mark would start a query,
  // which the empty raw_query rules out.
  EXPECT_EQ(Last().raw_path, "/api/dovrel/internal/work-copies/a%2Fb%20c%3Bd%2Ce%3Ff");
  EXPECT_EQ(Last().raw_query, "");
  const APIError* e = FindAPIError(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 404);
  EXPECT_EQ(e->Code, "not_found");
  EXPECT_EQ(e->Path, "/api/dovrel/internal/work-copies/a/b c;d,e?f");
  EXPECT_EQ(got.error().message(),
            "talvora GET /api/dovrel/internal/work-copies/a/b c;d,e?f: 404 work copy not found");
}

// The call is expected to fail under the added prefix, which lets one test check both the path
// that was requested and the path that the error reports.
TEST_F(PlatformTest, BasePathPrefixesEveryCall) {
  Client prefixed = ClientFor(fake.URL() + "/platform", std::chrono::seconds(10));
  auto got = prefixed.Whoami(ctx, Bearer(seed.owner_token));
  ASSERT_FALSE(got);
  EXPECT_EQ(Last().path, "/platform/api/dovrel/whoami");
  // The error names the call's own path, not the base's.
  EXPECT_EQ(FindAPIError(got.error())->Path, "/api/dovrel/whoami");
}

TEST_F(PlatformTest, FailedAnswersBecomeAPIErrors) {
  const std::string longBody(1000, 'x');
  // "a" and three-byte euro signs: a cut at byte 300 would split one, so 298 bytes remain.
  std::string multibyte = "a";
  // The body is 1 + 3 * 200 = 601 bytes. The first 99 signs end at byte 298, and the next takes
  // bytes 299 to 301, so a limit of 300 has to drop it whole.
  for (int i = 0; i < 200; ++i) multibyte += "\u20ac";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
    std::string code;
  };
  // A non-empty text in "error" becomes the message, and "code" is taken along with it. Otherwise
  // the message is the body itself, without its trailing newline and at most 300 bytes long, and
  // the code stays empty even if the body has one.
  const Case cases[] = {
      {"error body", 404, R"({"error":"no such copy","code":"not_found"})", "no such copy", "not_found"},
      // null leaves a member as it was: the message is still the error member.
      {"null code", 400, R"({"error":"x","code":null})", "x", ""},
      {"null error", 400, R"({"error":null,"code":"c"})", R"({"error":null,"code":"c"})", ""},
      {"plain text", 500, "upstream broke\n", "upstream broke", ""},
      {"empty error member", 409, R"({"error":"","code":"conflict"})",
       R"({"error":"","code":"conflict"})", ""},
      {"error member not text", 400, R"({"error":{"code":"x"}})", R"({"error":{"code":"x"}})", ""},
      {"long body", 502, longBody, std::string(300, 'x'), ""},
      {"long multibyte body", 503, multibyte, multibyte.substr(0, 298), ""},
      {"redirect", 302, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row sends a Location header, but it matters for the 302 row, where a client that
    // follows redirects would make a second request.
    fake.SetFault("GET /api/dovrel/whoami", Fault{.status = c.status, .body = c.body,
                                                   .headers = {{"Location", "/elsewhere"}}});
    fake.ClearRequests();
    auto got = client.Whoami(ctx, Bearer(seed.owner_token));
    ASSERT_FALSE(got);
    const APIError* e = FindAPIError(got.error());
    ASSERT_NE(e, nullptr) << got.error().message();
    EXPECT_EQ(e->Method, "GET");
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_TRUE(base::ValidUTF8(e->Message));
    EXPECT_EQ(got.error().message(), e->Error());
    EXPECT_EQ(fake.Requests().size(), 1u);  // no redirect followed, no retry
  }
}

TEST_F(PlatformTest, SuccessfulAnswersDecodeOrFail) {
  // An empty 2xx answer leaves the record at its zero value.
  fake.SetFault("GET /api/dovrel/whoami", Fault{.status = 200, .body = ""});
  auto empty = client.Whoami(ctx, Bearer(seed.owner_token));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, Caller{});

  // Three ways to fail under status 200: text that is not JSON, a number where role needs text,
  // and JSON that stops before its closing braces.
  for (const std::string body : {"<html>busy</html>", R"({"role":7})", R"({"user":{"id":"x")"}) {
    SCOPED_TRACE(body);
    fake.SetFault("GET /api/dovrel/whoami", Fault{.status = 200, .body = body});
    auto got = client.Whoami(ctx, Bearer(seed.owner_token));
    ASSERT_FALSE(got);
    EXPECT_EQ(FindAPIError(got.error()), nullptr);
    EXPECT_TRUE(got.error().message().starts_with("talvora GET /api/dovrel/whoami: decode: "))
        << got.error().message();
  }
}

// Registering the same copy twice is not an error. The second answer carries the existing row's
// id, and only the flag in the pair changes from true to false.
TEST_F(PlatformTest, RegistrationTellsCreatedFromExisting) {
  RegisterRequest req;
  req.workspace_id = seed.workspace.id;
  req.issue_id = seed.issues[0].id;
  req.project = "demo";
  req.owner_user_id = seed.owner.id;
  req.owner_name = "olga";
  req.dir_name = "dev-1";
  req.path = "/team/projects/demo/code/olga/dev-1";
  req.branch = "exp/dev-1";
  auto first = client.RegisterWorkCopy(ctx, req);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->second);
  auto again = client.RegisterWorkCopy(ctx, req);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first.id, first->first.id);
}

TEST_F(PlatformTest, TransportFailuresAreNotAPIErrors) {
  fake.SetFault("GET /api/dovrel/whoami", Fault{.unreachable = true});
  auto dropped = client.Whoami(ctx, Bearer(seed.owner_token));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(FindAPIError(dropped.error()), nullptr);
  EXPECT_TRUE(dropped.error().message().starts_with("talvora GET /api/dovrel/whoami: "));

  // The URL is read while the fake is still running, and the new client then calls it after
  // Stop(), when nothing answers there.
  std::string url = fake.URL();
  fake.Stop();
  auto refused = ClientFor(url, std::chrono::seconds(10)).ListWorkCopies(ctx, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindAPIError(refused.error()), nullptr);
  EXPECT_TRUE(refused.error().message().starts_with(
      "talvora GET /api/dovrel/internal/work-copies: "));
}

// Here the limit is the client's own: 200 ms against an answer delayed by 30 s.
TEST_F(PlatformTest, SlowPlatformHitsTheUpstreamTimeLimit) {
  fake.SetFault("GET /api/dovrel/whoami", Fault{.delay = std::chrono::seconds(30)});
  Client hasty = ClientFor(fake.URL(), std::chrono::milliseconds(200));
  auto got = hasty.Whoami(ctx, Bearer(seed.owner_token));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kDeadlineExceeded)) << got.error().message();
  EXPECT_EQ(FindAPIError(got.error()), nullptr);
}

// Here the limit comes from the context passed to the call, 100 ms. It ends in the same error kind
// as the client's own limit, so the kind alone does not tell which one ran out.
TEST_F(PlatformTest, CancelledContextEndsTheCall) {
  fake.SetFault("GET /api/dovrel/whoami", Fault{.delay = std::chrono::seconds(30)});
  auto c = ctx.WithTimeout(std::chrono::milliseconds(100));
  auto got = client.Whoami(c, Bearer(seed.owner_token));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kDeadlineExceeded)) << got.error().message();
}

// The fields are token, cookie and CSRF value, in that order. A token is enough by itself, while a
// cookie and a CSRF value count only together.
TEST(CredentialTest, CanWriteNeedsBearerOrCookieWithCSRF) {
  EXPECT_TRUE((Credential{"t", "", ""}).canWrite());
  EXPECT_TRUE((Credential{"", "c", "x"}).canWrite());
  EXPECT_FALSE((Credential{"", "c", ""}).canWrite());
  EXPECT_FALSE((Credential{"", "", "x"}).canWrite());
  EXPECT_FALSE(Credential{}.canWrite());
}

}  // namespace
}  // namespace dovrel::dovrelapi
