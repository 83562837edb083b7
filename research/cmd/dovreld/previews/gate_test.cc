/*
 * Checks the preview gate from its parts up to the whole flow. The first tests call the ticket
 * store, the cookie functions and the redirect filter directly, with times passed in, so expiry is
 * tested to the second without waiting. The Gate fixture then builds the real server against a
 * fake platform and sends requests straight to its root handler, where the host of each request
 * selects the main site or a preview. The sign-in test depends on its order: the main host issues
 * a ticket, the preview host trades it for a cookie, and the cookie opens that preview.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/recorder.h"
#include "base/random.h"
#include "base/url.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/previews/previews.h"
#include "research/cmd/dovreld/server.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld::previews {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fixed moment, so the outcomes at the expiry limits do not depend on the real clock.
const base::Time kT0 = base::Time(std::chrono::seconds(1'800'000'000));

TEST(Tickets, OneUseForOneNameUntilTheyExpire) {
  ticketStore s;
  std::string a = s.mint("3000", "zhang", kT0 + std::chrono::seconds(60), kT0);
  // 24 random bytes make 32 base64url characters without padding.
  EXPECT_EQ(a.size(), 32u);
  // Taken at exactly its expiry, which is still in time; the case with 61 seconds below is the
  // first that is too late.
  auto t = s.take(a, "3000", kT0 + std::chrono::seconds(60));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->who, "zhang");
  // The time is back at the start, so only the earlier use can be the reason for this refusal.
  EXPECT_FALSE(s.take(a, "3000", kT0));  // taken already

  std::string b = s.mint("3000", "zhang", kT0 + std::chrono::seconds(60), kT0);
  EXPECT_FALSE(s.take(b, "3001", kT0));  // another preview's gate uses it up all the same
  // Right name and right time, yet refused: the try under the wrong name before it has already
  // removed the ticket.
  EXPECT_FALSE(s.take(b, "3000", kT0));

  std::string c = s.mint("3000", "zhang", kT0 + std::chrono::seconds(60), kT0);
  EXPECT_FALSE(s.take(c, "3000", kT0 + std::chrono::seconds(61)));
  EXPECT_FALSE(s.take("", "3000", kT0));
}

TEST(GateCookie, SignedForOnePreviewUntilItsExpiry) {
  const std::string key(32, 'k');
  const int64_t exp = 1'800'000'000;
  std::string v = signCookie(key, "3000", "zhang", exp);
  EXPECT_EQ(verifyCookie(key, v, "3000", exp - 1), "zhang");
  EXPECT_EQ(verifyCookie(key, v, "3000", exp), std::nullopt);  // the expiry's own second is too late
  EXPECT_EQ(verifyCookie(key, v, "3001", exp - 1), std::nullopt);
  // Another key of the same length, so the signature alone makes the difference.
  EXPECT_EQ(verifyCookie(std::string(32, 'o'), v, "3000", exp - 1), std::nullopt);

  // Signs any payload with the right key. The malformed payloads below thus pass the signature
  // check and reach the checks of the fields, which they would not do with a made-up signature.
  auto forged = [&](std::string payload) {
    return base::Base64URLRawEncode(payload) + "." + base::Base64URLRawEncode(base::HmacSha256(key, payload));
  };
  // A cookie with an additional signed field is still accepted, and the field is ignored.
  EXPECT_EQ(verifyCookie(key, forged("3000|zhang|1800000000|later"), "3000", exp - 1), "zhang");
  // Each value fails at another step: too few fields, an expiry that is no number, too many
  // fields, no separator, padding that the raw decoder refuses, and a payload that is not
  // base64url in front of a genuine signature.
  const std::vector<std::string> bad = {forged("3000|zhang"), forged("3000|zhang|soon"),
                                       forged("3000|a|1800000000|b|c"), "nodot", v + "=",
                                       "*." + v.substr(v.find('.') + 1)};
  for (const std::string& b : bad) {
    EXPECT_EQ(verifyCookie(key, b, "3000", exp - 1), std::nullopt) << b;
  }
}

TEST(SafeNext, OnlyPathsOfTheSameHost) {
  // Accepted targets must come back byte for byte, with their query, escapes and fragment.
  for (std::string ok : {"/", "/a/b?c=1&d=%20", "/x#frag"}) EXPECT_EQ(safeNext(ok), ok);
  // The cases cover the filter's rules in turn: empty, relative, a host after two slashes, a full
  // URL, a backslash, control characters, and an escape that the URL parser rejects.
  for (const std::string& bad : std::vector<std::string>{"", "a/b", "//evil.example.com/x", "https://evil.example.com/",
                                                        "/a\\b", "/a\nb", "/a\x7f", "/%zz"}) {
    EXPECT_EQ(safeNext(bad), "/") << bad;
  }
}

// The whole flow through the server: the entry's sign-in check on the main host, the gate on the
// preview host, and what a request without the cookie gets.
class Gate : public ::testing::Test {
 protected:
  // The platform has to run before the configuration is built, because its URL and service key go
  // into it. ASSERT leaves SetUp at the first failure, and the test body is then not run.
  void SetUp() override {
    ASSERT_TRUE(platform_.Start());
    seed_ = testkit::fakeplatform::SeedLocal(platform_, "lab", "LAB");
    std::string root = tmp_.path() + "/root", home = tmp_.path() + "/home";
    ASSERT_TRUE(testkit::teamroot::Make(root));
    ASSERT_TRUE(base::MkdirAll(home, 0755));
    // A made-up environment stands in for the process's own. The https entry URL and the preview
    // domain return in the redirects and cookie attributes that the tests expect.
    dovreld::testing::Env env = {{"DOVRELD_ADDR", "127.0.0.1:8090"},
                        {"TALVORA_BACKEND", platform_.URL()},
                        {"LUMBRANT_ROOT", root},
                        {"DOVREL_SERVICE_KEY", platform_.service_key()},
                        {"DOVREL_WORKSPACE_SLUG", "lab"},
                        {"DOVREL_OWNER", "zhang"},
                        {"HOME", home},
                        {"DOVREL_ENTRY_URL", "https://lab.example.com"},
                        {"DOVREL_PREVIEW_DOMAIN", "p.example.com"},
                        {"PATH", tmp_.path()}};
    auto cfg = loadConfig(dovreld::testing::MapLookup(env));
    ASSERT_TRUE(cfg) << cfg.error().message();
    server_ = newServer(log_.log(), std::move(*cfg));
    ASSERT_NE(server_->preview, nullptr);
    root_ = server_->routes();
  }

  struct answer {
    int status = 0;
    std::string location, cookie, body, cache;
  };

  // Calls the root handler directly, without a socket. The target is a path with its query, and
  // the host is set separately because that is what tells a preview from the main site.
  answer get(const std::string& host, const std::string& target, const base::http::Headers& headers = {}) {
    base::http::Request r("GET", target);
    r.set_host(host);
    for (const auto& [name, value] : headers) r.headers().Add(name, value);
    base::http::ResponseRecorder w;
    root_(r, w);
    return {w.status(), w.headers().Get("Location"), w.headers().Get("Set-Cookie"), w.body(),
            w.headers().Get("Cache-Control")};
  }

  // The platform's own sign-in cookie, which the entry's check reads on the main host. It is not
  // the gate's cookie.
  base::http::Headers login() const {
    base::http::Headers h;
    h.Set("Cookie", "talvora_auth=" + seed_.owner_login.cookie);
    return h;
  }

  // Members are destroyed in reverse order: the handler goes before the server, and the server
  // before the log, the folder and the platform it was set up with.
  testkit::fakeplatform::Platform platform_;
  testkit::fakeplatform::Seeded seed_;
  dovreld::testing::TempDir tmp_;
  dovreld::testing::CapturedLog log_;
  std::unique_ptr<server> server_;
  base::http::Handler root_;
};

TEST_F(Gate, SignInThroughTheEntryThenTheTicketThenTheCookie) {
  // The entry's check: a signed-in browser gets a ticket on the preview host.
  answer auth = get("lab.example.com", "/dovrel/preview/auth?name=41000&next=%2Fapp%3Fx%3D1", login());
  ASSERT_EQ(auth.status, 302) << auth.body;
  EXPECT_EQ(auth.cache, "no-store");
  ASSERT_THAT(auth.location, StartsWith("https://41000.p.example.com/__dovrel_preview/login?next=%2Fapp%3Fx%3D1&ticket="));
  base::URL u = *base::URL::Parse(auth.location);
  // Only the path and query are kept, as a browser would send them; the host goes to get()
  // separately.
  std::string gate = u.RequestURI();

  // The gate takes the ticket once, sets the cookie and sends the browser on.
  answer in = get("41000.p.example.com", gate);
  ASSERT_EQ(in.status, 302) << in.body;
  // The next value has made the round trip through two redirects and comes out decoded.
  EXPECT_EQ(in.location, "/app?x=1");
  EXPECT_THAT(in.cookie, StartsWith("__Host-dovrel_preview="));
  // 43200 seconds are the cookie's 12 hours.
  for (std::string attr : {"Path=/", "Max-Age=43200", "HttpOnly", "Secure", "SameSite=Lax"}) {
    EXPECT_THAT(in.cookie, HasSubstr(attr));
  }
  // A Domain attribute would make browsers refuse a cookie with the __Host- prefix.
  EXPECT_THAT(in.cookie, ::testing::Not(HasSubstr("Domain")));
  // The same URL a second time: the ticket is spent, so the gate shows its page instead of setting
  // a cookie.
  answer again = get("41000.p.example.com", gate);
  EXPECT_EQ(again.status, 403);
  EXPECT_THAT(again.body, HasSubstr("这个一次性登录链接已经用过或过期了。"));
  // Another preview's gate refuses the same kind of ticket.
  answer other = get("lab.example.com", "/dovrel/preview/auth?name=41000", login());
  // This ticket is fresh, so the 403 comes from the preview name alone.
  EXPECT_EQ(get("41001.p.example.com", base::URL::Parse(other.location)->RequestURI()).status, 403);

  // With the cookie the request passes the gate (to the registry, which holds no such preview);
  // the gate's other paths are never the program's.
  std::string cookie = in.cookie.substr(0, in.cookie.find(';'));
  base::http::Headers withCookie;
  withCookie.Set("Cookie", cookie);
  answer passed = get("41000.p.example.com", "/app", withCookie);
  // A 404 from the registry proves that the gate let the request through; a refusal would have
  // been 401 or a redirect.
  EXPECT_EQ(passed.status, 404);
  EXPECT_THAT(passed.body, HasSubstr("还没有人登记预览 41000"));
  answer hidden = get("41000.p.example.com", "/__dovrel_preview/other", withCookie);
  EXPECT_EQ(hidden.status, 404);
  // The plain text differs from the registry's page, which shows that the gate answered and the
  // request went no further even with a valid cookie.
  EXPECT_EQ(hidden.body, "404 page not found\n");
  // The cookie is good for its own preview only, and only under the scheme's name.
  EXPECT_EQ(get("41001.p.example.com", "/app", withCookie).status, 401);
  // The value is genuine, but under https only the prefixed name is looked at, so this counts as
  // no cookie.
  base::http::Headers plainName;
  plainName.Set("Cookie", "dovrel_preview=" + cookie.substr(cookie.find('=') + 1));
  EXPECT_EQ(get("41000.p.example.com", "/app", plainName).status, 401);
}

TEST_F(Gate, RequestsWithoutTheCookie) {
  base::http::Headers page;
  page.Set("Accept", "text/html,application/xhtml+xml");
  // No Sec-Fetch-Mode is sent, so the Accept header alone makes this a page load.
  answer load = get("41000.p.example.com", "/app?x=1", page);
  EXPECT_EQ(load.status, 302);
  EXPECT_EQ(load.location, "https://lab.example.com/dovrel/preview/auth?name=41000&next=%2Fapp%3Fx%3D1");
  EXPECT_EQ(load.cache, "no-store");

  // Scripts, images and other sub-requests of a page never get a redirect.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // In order: no hint of a page, a navigation without Accept, a fetch that accepts HTML but says
  // it is no navigation, and a forwarded POST, which overrules both the GET it arrives as and its
  // Accept.
  const Case cases[] = {
      {{}, 401},
      {{{"Sec-Fetch-Mode", "navigate"}}, 302},
      {{{"Sec-Fetch-Mode", "cors"}, {"Accept", "text/html"}}, 401},
      {{{"X-Forwarded-Method", "POST"}, {"Accept", "text/html"}}, 401},
  };
  for (const Case& c : cases) {
    base::http::Headers h;
    for (const auto& [k, v] : c.headers) h.Set(k, v);
    answer a = get("41000.p.example.com", "/api/data", h);
    // The first header's name is printed on failure to tell the cases apart.
    EXPECT_EQ(a.status, c.status) << (c.headers.empty() ? "" : c.headers[0].first);
    if (a.status == 401) {
      EXPECT_EQ(a.body, "Talvora login required (open this preview in the browser first)\n");
    }
  }
}

TEST_F(Gate, TheEntrysCheckRefusals) {
  // Not signed in, or only a token: off to the platform's sign-in page, and back afterwards.
  base::http::Headers bearer;
  bearer.Set("Authorization", "Bearer " + seed_.owner_token);
  // Both must end the same way: the token is valid for the owner, but the handler drops the
  // Authorization header, so it counts as not signed in.
  for (const base::http::Headers& h : {base::http::Headers{}, bearer}) {
    answer a = get("lab.example.com", "/dovrel/preview/auth?name=41000&next=/x", h);
    EXPECT_EQ(a.status, 302);
    // The inner address is escaped as a whole, so its next=%2Fx appears escaped twice in the
    // Location.
    EXPECT_EQ(a.location, "/login?next=" + base::QueryEscape("/dovrel/preview/auth?name=41000&next=%2Fx"));
  }
  // The browser is signed in, so the bad name alone leads to the 400.
  answer bad = get("lab.example.com", "/dovrel/preview/auth?name=80", login());
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("地址里的预览名无效。"));

  // With a valid sign-in, a failing platform must give 502 and not send the user to sign in again.
  platform_.SetFault("GET /api/dovrel/whoami", testkit::fakeplatform::Fault{.status = 500});
  answer down = get("lab.example.com", "/dovrel/preview/auth?name=41000", login());
  EXPECT_EQ(down.status, 502);
  EXPECT_THAT(down.body, HasSubstr("现在无法确认你的 Talvora 登录，请稍后再试。"));
  // The same call now refuses with 403, which the gate passes on as a refusal with its own page,
  // not as an outage.
  platform_.SetFault("GET /api/dovrel/whoami", testkit::fakeplatform::Fault{.status = 403});
  answer refused = get("lab.example.com", "/dovrel/preview/auth?name=41000", login());
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(refused.body, HasSubstr("只有这个工作区的成员能打开预览。"));
}

}  // namespace
}  // namespace dovrel::dovreld::previews
