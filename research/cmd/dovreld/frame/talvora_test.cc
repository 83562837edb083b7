/*
 * Checks the account client against a fake platform reached over HTTP, so that both the request
 * sent and the reading of the answer are covered. The fixture tests call the client with a seeded
 * or made-up cookie or token, then look at the result or at what the fake recorded. Answers the
 * fake would not give by itself are injected as faults, keyed by method and route. The
 * session-shape test calls a pure function and needs no fake.
 */
#include "research/cmd/dovreld/frame/talvora.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testkit/fakeplatform/fakeplatform.h"

namespace dovrel::dovreld {
namespace {

using testkit::fakeplatform::Fault;

TEST(LooksLikeSessionJWTTest, Shapes) {
  struct Case {
    std::string text;
    bool want;
  };
  // Hyphen and underscore belong to base64url, so tlx_a.b.c passes: only the three known prefixes
  // are turned away. Padding, plus, slash, space and non-ASCII bytes lie outside that alphabet,
  // and one of them spoils an otherwise good three-part text.
  const Case cases[] = {
      {"eyJh.eyJz.c2ln", true},
      {"a-b_c.D9.x", true},
      {"a.b", false},
      {"a.b.c.d", false},
      {"a..c", false},
      {".b.c", false},
      {"a.b.c=", false},
      {"a.b+.c", false},
      {"a/.b.c", false},
      {"a.b .c", false},
      {"a.b.\xc3\xa9", false},
      {"", false},
      // The platform's own tokens never count, whatever follows their prefix.
      {"tlp_a.b.c", false},
      {"tla_a.b.c", false},
      {"tld_a.b.c", false},
      {"tlx_a.b.c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeSessionJWT(c.text), c.want) << c.text;
}

// GoogleTest builds a new fixture for each test, so faults, refused accounts and recorded requests
// do not carry over from one test to the next.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a fake
    // that did not start.
    ASSERT_TRUE(fake.Start());
    seed = testkit::fakeplatform::SeedLocal(fake, "dev", "DEV");
    http = std::make_shared<base::http::Client>(
        base::http::ClientOptions{.timeout = std::chrono::seconds(10)});
  }
  // A client holds no mutable state, so building one per call behaves like keeping one; the HTTP
  // client underneath is shared.
  talvoraClient Client() const { return talvoraClient(*base::URL::Parse(fake.URL()), http); }

  base::Context ctx = base::Context::Background();
  testkit::fakeplatform::Platform fake;
  testkit::fakeplatform::Seeded seed;
  std::shared_ptr<base::http::Client> http;
};

TEST_F(AccountTest, CurrentUserByCookie) {
  auto u = Client().currentUser(ctx, seed.owner_login.cookie);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->id, seed.owner.id);
  EXPECT_EQ(u->name, seed.owner.name);
  EXPECT_EQ(u->email, seed.owner.email);
  // The last recorded request belongs to the call just made, so it must be read before the next
  // call adds another.
  auto r = fake.Requests().back();
  EXPECT_EQ(r.path, "/api/me");
  EXPECT_EQ(r.Cookie("talvora_auth"), seed.owner_login.cookie);
  EXPECT_EQ(r.Header("Accept"), "application/json");
  // A member's cookie has to travel alone: a bearer token or the service's own headers beside it
  // could make the platform answer for somebody else.
  EXPECT_FALSE(r.headers.Has("Authorization"));
  EXPECT_FALSE(r.headers.Has("X-Workspace-Slug"));
  EXPECT_FALSE(r.headers.Has("X-Dovrel-Service-Key"));

  // Outer spaces and the tab are cut from the e-mail, while an empty name is passed on as it is.
  auto spaced = fake.AddUser("", "  s@example.test \t");
  auto trimmed = Client().currentUser(ctx, fake.AddLogin(spaced.id).cookie);
  ASSERT_TRUE(trimmed) << trimmed.error().message();
  EXPECT_EQ(trimmed->email, "s@example.test");
  EXPECT_EQ(trimmed->name, "");

  // Three spaces trim to an empty e-mail, which must come back as an error and not as a user
  // without an address.
  auto blank = fake.AddUser("Blank", "   ");
  auto none = Client().currentUser(ctx, fake.AddLogin(blank.id).cookie);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "talvora: /api/me returned no user id or email");
}

TEST_F(AccountTest, StatusesOfMe) {
  fake.SetRefused(seed.member.id, true);
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::string token;
    std::string code;     // the sentinel's code, or "" for none
    std::string message;  // the whole text, when no sentinel
  };
  // The first two cases set no fault, so the fake decides from the token itself. The 201 case
  // shows that 200 is required: another 2xx status is still an error.
  const Case cases[] = {
      {"unknown token", std::nullopt, "tlp_nobody", std::string(errNotLoggedIn.code()), ""},
      {"refused account", std::nullopt, seed.member_token, std::string(errUserRefused.code()), ""},
      {"404", Fault{.status = 404, .body = "{}"}, seed.owner_token, "", "talvora: GET /api/me: status 404"},
      {"500", Fault{.status = 500, .body = "oops"}, seed.owner_token, "", "talvora: GET /api/me: status 500"},
      {"201 is no answer", Fault{.status = 201, .body = "{}"}, seed.owner_token, "",
       "talvora: GET /api/me: status 201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault stays set until cleared, so without this an earlier case's status would answer for a
    // later case that sets none.
    fake.ClearFaults();
    if (c.fault) fake.SetFault("GET /api/me", *c.fault);
    auto got = Client().tokenUser(ctx, c.token);
    ASSERT_FALSE(got);
    // With an empty code no sentinel may match; otherwise the named one must match and the other
    // two must not.
    for (const auto* sentinel : {&errNotLoggedIn, &errUserRefused, &errCSRFFailed}) {
      EXPECT_EQ(got.error().Is(sentinel->code()), sentinel->code() == c.code);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST_F(AccountTest, TokenUserAndItsFailures) {
  auto id = Client().tokenUser(ctx, seed.member_token);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, seed.member.id);
  EXPECT_EQ(fake.Requests().back().Header("Authorization"), "Bearer " + seed.member_token);

  // Only the start of the message is compared, because the rest is the decoder's or the
  // transport's own text.
  fake.SetFault("GET /api/me", Fault{.status = 200, .body = "not json"});
  auto undecodable = Client().tokenUser(ctx, seed.member_token);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().message().starts_with("talvora: decode /api/me: "));

  fake.SetFault("GET /api/me", Fault{.unreachable = true});
  auto dropped = Client().tokenUser(ctx, seed.member_token);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().message().starts_with("talvora: GET /api/me: "));
  // A dropped connection must stay distinct from a 401, or an outage would look like a logout to
  // callers that test the sentinel.
  EXPECT_FALSE(dropped.error().Is(errNotLoggedIn.code()));
}

TEST_F(AccountTest, MintingWithCookieAndCSRF) {
  auto token = Client().mintToken(ctx, seed.owner_login.cookie, seed.owner_login.csrf, "terminal");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_TRUE(token->starts_with(kPersonalTokenPrefix));
  auto r = fake.Requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"name":"terminal"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-CSRF-Token"), seed.owner_login.csrf);
  // The new token is the owner's.
  EXPECT_EQ(Client().tokenUser(ctx, *token).value_or(""), seed.owner.id);

  // A wrong and an empty value both end in the CSRF sentinel, which lets a caller go on to its
  // next candidate.
  for (const std::string csrf : {"wrong", ""}) {
    auto refused = Client().mintToken(ctx, seed.owner_login.cookie, csrf, "terminal");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(errCSRFFailed.code())) << refused.error().message();
    EXPECT_TRUE(fake.Requests().back().headers.Has("X-CSRF-Token"));  // sent even when empty
  }
}

TEST_F(AccountTest, MintingWithBearer) {
  auto token = Client().mintTokenAs(ctx, seed.member_token, "lab");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_TRUE(token->starts_with(kPersonalTokenPrefix));

  // The same 403 that means a failed CSRF check for a cookie caller means a refused user here,
  // since a bearer caller sends no CSRF value.
  auto agent = Client().mintTokenAs(ctx, seed.agent_token, "lab");
  ASSERT_FALSE(agent);
  EXPECT_TRUE(agent.error().Is(errUserRefused.code()));

  auto stranger = Client().mintTokenAs(ctx, "tlp_nobody", "lab");
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().Is(errNotLoggedIn.code()));

  // Status 200 is not enough: the token must also carry the personal prefix, so tla_other is
  // rejected.
  fake.SetFault("POST /api/tokens", Fault{.status = 200, .body = R"({"token":"tla_other"})"});
  auto otherKind = Client().mintTokenAs(ctx, seed.member_token, "lab");
  ASSERT_FALSE(otherKind);
  EXPECT_EQ(otherKind.error().message(), "talvora: /api/tokens returned no personal token");

  fake.SetFault("POST /api/tokens", Fault{.status = 502, .body = ""});
  auto broken = Client().mintTokenAs(ctx, seed.member_token, "lab");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "talvora: POST /api/tokens: status 502");
}

TEST_F(AccountTest, BasePathIsKept) {
  // Both results are dropped on purpose, as only the recorded paths matter here.
  talvoraClient prefixed(*base::URL::Parse(fake.URL() + "/platform"), http);
  (void)prefixed.tokenUser(ctx, seed.member_token);
  (void)prefixed.mintTokenAs(ctx, seed.member_token, "x");
  auto all = fake.Requests();
  // Stops before the indexing below if a request is absent, and also shows that each call sent
  // exactly one.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/platform/api/me");
  EXPECT_EQ(all[1].path, "/platform/api/tokens");
}

}  // namespace
}  // namespace dovrel::dovreld
