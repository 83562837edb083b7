// Gitea's forward authentication: every answer the entry can get, and the page-load test.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/http/recorder.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace dovrel::dovreld::workcopies {
namespace {

namespace fp = testkit::fakeplatform;
using Headers = std::map<std::string, std::string>;

// Builds a request in memory, so the tests call the code directly instead of through a server. The
// target matters as well as the headers: forwardedURI falls back to it when X-Forwarded-Uri is
// absent.
std::unique_ptr<base::http::Request> request(const std::string& method, const std::string& target, const Headers& h) {
  auto r = std::make_unique<base::http::Request>(method, target);
  for (const auto& [k, v] : h) r->headers().Set(k, v);
  return r;
}

TEST(IsPageLoadTest, MethodFetchModeAndAccept) {
  // The rows fix an order of precedence: X-Forwarded-Method outranks the request's own method, and
  // Sec-Fetch-Mode, when present, outranks Accept. Values are matched by exact case, so
  // "Navigate", "get" and "TEXT/HTML" all expect false, as does a GET with no headers.
  struct Case {
    std::string method;
    Headers headers;
    bool want;
  } cases[] = {
      {"GET", {{"Sec-Fetch-Mode", "navigate"}}, true},
      {"HEAD", {{"Accept", "text/html,application/xhtml+xml"}}, true},
      {"GET", {{"Accept", "application/json"}}, false},
      {"GET", {}, false},
      // A script's fetch never is, even when it accepts HTML.
      {"GET", {{"Sec-Fetch-Mode", "cors"}, {"Accept", "text/html"}}, false},
      {"GET", {{"Sec-Fetch-Mode", "Navigate"}}, false},
      // The browser's own method counts, as the entry forwards it.
      {"GET", {{"X-Forwarded-Method", "POST"}, {"Sec-Fetch-Mode", "navigate"}}, false},
      {"GET", {{"X-Forwarded-Method", "get"}, {"Accept", "text/html"}}, false},
      {"POST", {{"X-Forwarded-Method", "GET"}, {"Accept", "text/html"}}, true},
      {"GET", {{"Accept", "TEXT/HTML"}}, false},
  };
  for (const Case& c : cases) {
    std::string label = c.method;
    // The rows have no name, so the method and headers are joined to tell which one failed.
    for (const auto& [k, v] : c.headers) label += " " + k + "=" + v;
    EXPECT_EQ(core::isPageLoad(*request(c.method, "/", c.headers)), c.want) << label;
  }
}

// Runs the real handler and the real platform clients against a fake platform on a local URL. The
// giteaAuth keeps a pointer to the talvoraClient it is given, so auth is declared after talvora
// and is destroyed before it.
class GiteaAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake must be running first, because both clients below are built from its URL. A failed
    // assertion here also keeps the test body from running.
    ASSERT_TRUE(fake.Start().has_value());
    seed = fp::SeedLocal(fake, "dev", "DEV");
    http = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = std::chrono::seconds(10)});
    talvora = std::make_unique<talvoraClient>(*base::URL::Parse(fake.URL()), http);
    // This second client answers the ownership question through Whoami, while talvora only tells
    // whose login the cookie is. Its slug must match the workspace seeded above as "dev".
    workspace = dovrelapi::Client{.Base = *base::URL::Parse(fake.URL()), .HTTP = http, .WorkspaceSlug = "dev"};
    auth = std::make_unique<giteaAuth>(*talvora, workspace, "/login", log.log());
  }

  // Sends one request through the handler and returns what was recorded. The fixed target shows up
  // in results: a page load without X-Forwarded-Uri is sent to login with this path as its next
  // value.
  base::http::ResponseRecorder Ask(const Headers& h, const std::string& method = "GET") {
    auto r = request(method, "/dovrel/internal/gitea-auth", h);
    base::http::ResponseRecorder w;
    auth->handleGiteaAuth(*r, w);
    return w;
  }

  fp::Platform fake;
  fp::Seeded seed;
  std::shared_ptr<base::http::Client> http;
  std::unique_ptr<talvoraClient> talvora;
  dovrelapi::Client workspace;
  dovreld::testing::CapturedLog log;
  std::unique_ptr<giteaAuth> auth;
};

TEST_F(GiteaAuthTest, EveryAnswer) {
  const std::string cookie = "talvora_auth=" + seed.owner_login.cookie;
  fp::User blocked = fake.AddUser("Blocked", "b@example.test");
  // The account has a genuine login but is refused by the platform, which separates "may not use"
  // (403) from "not logged in" (302 or 401).
  fake.SetRefused(blocked.id, true);
  const std::string blockedCookie = "talvora_auth=" + fake.AddLogin(blocked.id).cookie;
  // The URI carries a query on purpose: escaping turns "/", "?" and "=" into %2F, %3F and %3D, so
  // "?tab=1" stays inside the next value instead of becoming a parameter of the login page.
  const Headers page = {{"Sec-Fetch-Mode", "navigate"}, {"X-Forwarded-Uri", "/gitea/org/repo?tab=1"}};
  // An empty location or body is still compared and means there must be none; an empty log means
  // the log is not checked for that row.
  struct Case {
    const char* name;
    Headers headers;
    int status;
    std::string location, body, log;
  } cases[] = {
      {"page load without the cookie", page, 302, "/login?next=%2Fgitea%2Forg%2Frepo%3Ftab%3D1", "",
       "level=DEBUG msg=\"gitea auth: redirect to login\" reason=\"no talvora session cookie\" uri=\"/gitea/org/repo?tab=1\""},
      {"page load with an empty cookie", {{"Cookie", "talvora_auth="}, {"Accept", "text/html"}}, 302,
       "/login?next=%2Fdovrel%2Finternal%2Fgitea-auth", "", ""},
      {"script fetch without the cookie",
       {{"Sec-Fetch-Mode", "cors"}, {"Accept", "text/html"}, {"X-Forwarded-Uri", "/gitea/api"}}, 401, "",
       "Talvora login required\n", "level=DEBUG msg=\"gitea auth: 401\" reason=\"no talvora session cookie\" uri=/gitea/api"},
      {"personal token in the cookie", {{"Cookie", "talvora_auth=" + seed.owner_token}, {"Sec-Fetch-Mode", "navigate"}},
       403, "", "this credential cannot be used to open Gitea in a browser\n",
       "level=WARN msg=\"gitea auth: refused non-session credential in cookie\""},
      {"expired login on a page load", {{"Cookie", "talvora_auth=aaa.bbb.ccc"}, {"Sec-Fetch-Mode", "navigate"},
                                         {"X-Forwarded-Uri", "/gitea/"}},
       302, "/login?next=%2Fgitea%2F", "", "reason=\"talvora session not valid\""},
      {"refused account", {{"Cookie", blockedCookie}}, 403, "", "your Talvora account may not use Gitea right now\n", ""},
      {"valid login", {{"Cookie", cookie}, {"X-Forwarded-Uri", "/gitea/x"}}, 200, "", "",
       "level=DEBUG msg=\"gitea auth: ok\" user=" + seed.owner.id + " uri=/gitea/x"},
  };
  for (const Case& c : cases) {
    // The captured log grows across rows, so the count taken before the request shows that this
    // request added exactly one line.
    size_t before = log.lines().size();
    base::http::ResponseRecorder w = Ask(c.headers);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(w.headers().Get("Location"), c.location) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    // Only refusals written by plainText have a body; the redirect and the approval send none and
    // set neither header.
    if (!c.body.empty()) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff") << c.name;
    }
    // Checked on every row, because a refusal must not carry the address that identifies an
    // approved user.
    EXPECT_EQ(w.headers().Get("X-Dovrel-Gitea-Email"), c.status == 200 ? seed.owner.email : "") << c.name;
    if (!c.log.empty()) {
      ASSERT_EQ(log.lines().size(), before + 1) << c.name;
      EXPECT_NE(log.lines().back().find(c.log), std::string::npos) << c.name << ": " << log.lines().back();
    }
  }
  // Nothing is remembered: the platform was asked for every cookie that looked like a login.
  EXPECT_EQ(fake.RequestsTo("GET /api/me").size(), 3u);
}

// The entry signs every approved browser in as Gitea's administrator: a valid login of anyone
// but the workspace's owner is refused, and so is every login when the workspace is unknown.
TEST_F(GiteaAuthTest, OnlyTheWorkspaceOwnerIsApproved) {
  // The outsider has an account but no membership, so Whoami itself is expected to fail. The
  // administrator and the seeded member do belong to the workspace and are stopped by the role
  // check instead.
  fp::User outsider = fake.AddUser("Outsider", "o@example.test");
  fp::User admin = fake.AddUser("Admin", "a@example.test");
  fake.AddMember(seed.workspace.id, admin.id, "admin");
  const std::string refused = "your Talvora account may not use Gitea right now\n";
  struct Case {
    const char* name;
    std::string userID;
    bool knownWorkspace;
    int status;
    std::string body;
  } cases[] = {
      {"the owner", seed.owner.id, true, 200, ""},
      {"a member", seed.member.id, true, 403, refused},
      {"an administrator", admin.id, true, 403, refused},
      {"a user outside the workspace", outsider.id, true, 403, refused},
      {"the owner while the workspace is unknown", seed.owner.id, false, 403, refused},
  };
  for (const Case& c : cases) {
    // The workspace is fixed at construction, so each row needs its own giteaAuth. With nullopt
    // the handler refuses after identifying the user and before asking Whoami, so even the owner
    // gets 403.
    giteaAuth a(*talvora, c.knownWorkspace ? std::optional(workspace) : std::nullopt, "/login", log.log());
    // A fresh login for each user, sent as a page load: if the handler took it for a missing or
    // expired login the answer would be 302, so a 403 proves the user was recognised and refused.
    auto r = request("GET", "/dovrel/internal/gitea-auth",
                     {{"Cookie", "talvora_auth=" + fake.AddLogin(c.userID).cookie}, {"Sec-Fetch-Mode", "navigate"}});
    base::http::ResponseRecorder w;
    a.handleGiteaAuth(*r, w);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_EQ(w.headers().Get("X-Dovrel-Gitea-Email"), c.status == 200 ? seed.owner.email : "") << c.name;
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store") << c.name;
  }
}

// The URIs cover each condition of localTarget: no leading slash, a second slash, a backslash,
// codes below 0x20, and 0x7f, which needs its own check. The last literal is split because "\x1fb"
// would be read as one hex escape.
TEST_F(GiteaAuthTest, UnsafeReturnTargetsFallBackToGitea) {
  // Browsers drop tabs and other control characters from a Location, so "/\t/evil.test" would
  // become "//evil.test": every control character is refused, not only line breaks.
  for (std::string uri : {"//evil.test/x", "/gitea/a\\b", "/gitea/a\r\nSet-Cookie: x", "https://evil.test/",
                          "gitea/x", "/\t/evil.test/x", "/\x01/evil.test", "/gitea/\x7f", "/gitea/a\x1f" "b"}) {
    // No cookie is sent, so every request reaches the redirect, and only the choice between the
    // forwarded URI and the fallback varies.
    base::http::ResponseRecorder w = Ask({{"Accept", "text/html"}, {"X-Forwarded-Uri", uri}});
    EXPECT_EQ(w.status(), 302) << uri;
    EXPECT_EQ(w.headers().Get("Location"), "/login?next=%2Fgitea%2F") << uri;
  }
  // A forwarded POST is no page load, whatever else it says.
  base::http::ResponseRecorder post =
      Ask({{"X-Forwarded-Method", "POST"}, {"Sec-Fetch-Mode", "navigate"}, {"Accept", "text/html"}});
  // Without a cookie this is 401 and not 302, because only page loads are redirected to the login
  // page.
  EXPECT_EQ(post.status(), 401);
}

TEST_F(GiteaAuthTest, PlatformFailuresAre502) {
  // The login is valid and the request is a page load, so a failure must not turn into a login
  // redirect: an outage is not a logout.
  const Headers h = {{"Cookie", "talvora_auth=" + seed.owner_login.cookie}, {"Sec-Fetch-Mode", "navigate"}};
  fake.SetFault("GET /api/me", {.unreachable = true});
  base::http::ResponseRecorder down = Ask(h);
  EXPECT_EQ(down.status(), 502);
  EXPECT_EQ(down.body(), "cannot verify your Talvora login right now\n");
  EXPECT_EQ(down.headers().Get("Cache-Control"), "no-store");
  // Must stop the test when it fails, since back() on an empty list is undefined.
  ASSERT_FALSE(log.lines().empty());
  EXPECT_NE(log.lines().back().find("level=ERROR msg=\"gitea auth: cannot reach talvora\" err="), std::string::npos)
      << log.lines().back();

  // An HTTP 500 gets the same answer as an unreachable platform.
  fake.SetFault("GET /api/me", {.status = 500, .body = "{}"});
  EXPECT_EQ(Ask(h).status(), 502);
  // An answer without an e-mail cannot sign anyone in.
  fake.SetFault("GET /api/me", {.status = 200, .body = R"({"id":"u-1","email":" "})"});
  // The blank address has to surface as an error that is neither "not logged in" nor "refused",
  // because only such errors reach the 502 branch.
  EXPECT_EQ(Ask(h).status(), 502);
}

}  // namespace
}  // namespace dovrel::dovreld::workcopies
