/*
 * Sends requests through the preview gate and the reverse proxy to real echo programs on loopback
 * ports, and checks what each side gets to see. signIn registers a port over the API and trades
 * the returned login link for a gate cookie, which later requests carry under the preview's host
 * name. Behind the gate the service looks up the row, then the port's owner, and only then dials,
 * so the failure cases each break a different stage. The cookie filter is also tested alone, and
 * the last test drives Chromium along the whole path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/websocket.h"
#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/dovreld/previews/previews_testing.h"

namespace dovrel::dovreld::previews {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(StripGateCookies, DropsTheGatesAndThePlatformsCookies) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  };
  // In the second case the pieces of both lines are trimmed and the empty one between ";;" is
  // dropped; "c = 3" keeps its inner spaces. The third case holds near misses: "talvora" lacks the
  // underscore of the guarded prefix, "xtalvora_auth" has it in the wrong place, and
  // "dovrel_preview_x" is longer than a name that must match exactly.
  const Case cases[] = {
      {{"a=1; dovrel_preview=x; b=2"}, "a=1; b=2"},
      {{"__Host-dovrel_preview=x", " talvora_auth=t ;; c = 3 ;talvora_csrf=y"}, "c = 3"},
      {{"talvora=1; xtalvora_auth=2; dovrel_preview_x=3"}, "talvora=1; xtalvora_auth=2; dovrel_preview_x=3"},
      {{"dovrel_preview=x; talvora_auth=y"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stripGateCookies(c.lines), c.want) << c.want;
}

// The preview host's way into a member's program, with a gate cookie got through a login link.
class Proxy : public testing::Service {
 protected:
  // Registers the echo server's port and signs in with the link; returns the gate cookie.
  std::string signIn(int port) {
    auto made = call("POST", "/dovrel/api/previews", seed_.owner_token, "{\"port\":" + std::to_string(port) + "}");
    EXPECT_EQ(made.status, 200) << made.body;
    // The link names a host under p.test, which goes out only as the Host header; the connection
    // itself is to the loopback address.
    base::URL link = *base::URL::Parse(parse(made)["login_url"].get<std::string>());
    auto in = onHost(link.host, link.RequestURI());
    EXPECT_EQ(in.status, 302) << in.body;
    EXPECT_EQ(in.headers.Get("Location"), "/");
    std::string set = in.headers.Get("Set-Cookie");
    EXPECT_THAT(set, StartsWith("dovrel_preview="));
    // The public URL is plain http, where a browser would not accept a Secure cookie.
    EXPECT_THAT(set, ::testing::Not(HasSubstr("Secure")));
    // A Cookie header carries no attributes, so everything from the first semicolon on is cut:
    // "dovrel_preview=v; Path=/" becomes "dovrel_preview=v".
    return set.substr(0, set.find(';'));
  }
  static std::string host(int port) { return std::to_string(port) + ".p.test"; }
};

TEST_F(Proxy, ThroughTheGateToTheProgram) {
  auto server = echo();
  ASSERT_TRUE(server);
  const int port = server->port();
  const std::string gate = signIn(port);

  base::http::Headers h;
  // The program's own cookies are spread over two header lines among guarded ones.
  // stripGateCookies takes app=1 from the first and other=2 from the second and joins them into
  // one line.
  h.Add("Cookie", "app=1; " + gate + "; talvora_auth=" + seed_.owner_login.cookie);
  h.Add("Cookie", "talvora_csrf=x; other=2");
  // Of these four headers only X-Forwarded-For gets through unchanged. X-Forwarded-Proto is
  // overwritten with the configured scheme, and the other two are removed.
  h.Set("X-Forwarded-For", "203.0.113.9");
  h.Set("X-Forwarded-Proto", "https");
  h.Set("Forwarded", "for=198.51.100.1");
  h.Set("X-Lumbrant-Client", "entry-key");
  auto echoed = onHost(host(port), "/echo?q=1", h);
  ASSERT_EQ(echoed.status, 200) << echoed.body;
  nlohmann::json e = parse(echoed);
  EXPECT_EQ(e["target"], "/echo?q=1");
  // The program sees itself addressed as localhost with its own port; the host the browser asked
  // for arrives in X-Forwarded-Host instead.
  EXPECT_EQ(e["host"], "localhost:" + std::to_string(port));
  EXPECT_EQ(e["cookie"], "app=1; other=2");
  EXPECT_EQ(e["x_forwarded_for"], "203.0.113.9");
  EXPECT_EQ(e["x_forwarded_host"], host(port));
  EXPECT_EQ(e["x_forwarded_proto"], "http");
  for (const auto& header : e["headers"]) {
    std::string n = base::ToLower(header.get<std::string>());
    EXPECT_NE(n, "forwarded");
    EXPECT_NE(n, "x-lumbrant-client");  // the entry's key stays with the entry
  }

  // Without an X-Forwarded-For of the entry, the program gets none; without other cookies, no
  // Cookie header at all.
  base::http::Headers only;
  only.Set("Cookie", gate);
  e = parse(onHost(host(port), "/echo", only));
  EXPECT_EQ(e["x_forwarded_for"], "");
  EXPECT_EQ(e["cookie"], "");

  // Only the program's host-only cookies of its own reach the browser.
  auto cookies = onHost(host(port), "/cookies", only);
  EXPECT_EQ(cookies.status, 200);
  // The match is on the full list, so a cookie with a Domain or a guarded name that slipped
  // through would fail here as an extra element.
  EXPECT_THAT(cookies.headers.Values("Set-Cookie"), ElementsAre("app=1; Path=/; HttpOnly"));
  EXPECT_THAT(cookies.headers.Values("X-Dovrel-Caller"), IsEmpty()) << "a program names nobody";

  // Answers stream: the first piece arrives while the program still holds the rest back.
  base::http::ClientRequest stream;
  stream.url = "http://" + addr_ + "/stream";
  stream.headers = only;
  stream.headers.Set("Host", host(port));
  std::string got, firstPiece;
  stream.on_body = [&](std::string_view piece) {
    // Runs for the first piece only. The release goes straight to the program's port, past the
    // proxy, and lets it send the rest. If the proxy held the answer back until it was complete,
    // this callback would not run while the program is still waiting.
    if (firstPiece.empty()) {
      firstPiece = std::string(piece);
      base::http::ClientRequest release;
      release.url = "http://127.0.0.1:" + std::to_string(port) + "/release";
      base::http::Client other(base::http::ClientOptions{.env_proxy = false, .keep_alive = false});
      auto r = other.Do(base::Context::Background().WithTimeout(std::chrono::seconds(5)), release);
      EXPECT_TRUE(r) << r.error().message();
    }
    got += piece;
    return true;
  };
  auto streamed = client_.Do(base::Context::Background().WithTimeout(std::chrono::seconds(30)), stream);
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(firstPiece, "first\n");
  EXPECT_EQ(got, "first\nsecond\n");
}

TEST_F(Proxy, WebSocketsPassThrough) {
  auto server = echo();
  ASSERT_TRUE(server);
  const int port = server->port();
  const std::string gate = signIn(port);
  base::http::Headers h;
  h.Set("Host", host(port));
  h.Set("Cookie", gate);
  h.Set("Origin", "http://" + host(port));
  auto ws = base::http::Dial(base::Context::Background().WithTimeout(std::chrono::seconds(30)), "ws://" + addr_ + "/ws", h);
  ASSERT_TRUE(ws) << ws.error().message();
  auto hello = (*ws)->Read();
  ASSERT_TRUE(hello) << hello.error().message();
  // The Host rewrite applies to upgrades too. The proxy sets "Connection: close" only on requests
  // without an Upgrade header, since it would break this handshake.
  EXPECT_EQ(hello->data, "host localhost:" + std::to_string(port));
  // The second message is too long for the 16-bit length field of a WebSocket frame (at most 65535
  // bytes), so the large case is covered as well.
  for (const std::string& msg : {std::string("ping"), std::string(100000, 'x')}) {
    ASSERT_TRUE((*ws)->Write(base::http::MessageType::kText, msg));
    auto back = (*ws)->Read();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->data, msg);
  }
  (void)(*ws)->Close(1000, "", std::chrono::seconds(5));

  // Without the cookie the upgrade never reaches the program.
  base::http::Headers bare;
  bare.Set("Host", host(port));
  auto refused = base::http::Dial(base::Context::Background().WithTimeout(std::chrono::seconds(30)), "ws://" + addr_ + "/ws", bare);
  ASSERT_FALSE(refused);
  // The handshake is answered with a plain 401, whereas a page load without the cookie is
  // redirected to sign in.
  EXPECT_THAT(refused.error().message(), HasSubstr("401"));
}

TEST_F(Proxy, PagesInsteadOfTheProgram) {
  auto server = echo();
  ASSERT_TRUE(server);
  const int port = server->port();
  const std::string gate = signIn(port);
  base::http::Headers withGate;
  withGate.Set("Cookie", gate);
  withGate.Set("Accept", "text/html");

  // Registering does not read the registry; the first request behind the gate does.
  platform_.SetFault("GET /api/dovrel/internal/previews", testkit::fakeplatform::Fault{.status = 500});
  // signIn stored the row through put, which does not mark the registry as loaded, so this lookup
  // has to list the rows first and runs into the fault.
  auto unread = onHost(host(port), "/", withGate);
  EXPECT_EQ(unread.status, 503);
  EXPECT_THAT(unread.body, HasSubstr("协作服务暂时读不到预览登记，请稍后刷新。"));
  EXPECT_THAT(lines_.With("preview: registry unavailable"), ::testing::SizeIs(1));
  platform_.ClearFaults();
  // After a failed load, row refuses to try again for five seconds. The clock is manual, so
  // without this step the next request would still get the 503. Exactly five seconds is enough,
  // because the check is for less than that.
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(onHost(host(port), "/echo", withGate).status, 200);

  // A page load without the cookie goes to the entry's sign-in check.
  base::http::Headers page;
  page.Set("Accept", "text/html");
  auto load = onHost(host(port), "/app?x=1", page);
  EXPECT_EQ(load.status, 302);
  // The path and query travel percent-encoded in next, so the "?" and "=" of "/app?x=1" are not
  // taken for part of the entry's own query.
  EXPECT_EQ(load.headers.Get("Location"),
            "http://lab.test/dovrel/preview/auth?name=" + std::to_string(port) + "&next=%2Fapp%3Fx%3D1");

  // The program closes without an answer.
  auto hung = onHost(host(port), "/hangup", withGate);
  // The program still holds its port, so the owner check passes and the failure shows up in the
  // proxy's on_error hook. That page names the dialled address, unlike the one for a port without
  // an owner.
  EXPECT_EQ(hung.status, 502);
  EXPECT_THAT(hung.body, HasSubstr("预览的服务没有回应（127.0.0.1:" + std::to_string(port) + "）。服务起来后刷新即可。"));
  EXPECT_THAT(lines_.With("preview: target failed"), ::testing::SizeIs(1));

  // The program stops: the port-owner check refuses before the proxy tries.
  server->End();
  auto stopped = onHost(host(port), "/", withGate);
  // The row is still registered, so this is a 502 and not a 404. End waited for the process to
  // exit, so the port is surely free by now.
  EXPECT_EQ(stopped.status, 502);
  EXPECT_EQ(stopped.headers.Get("Cache-Control"), "no-store");
  // The member's name comes from the row, as there is no owner left to ask.
  EXPECT_THAT(stopped.body, HasSubstr("端口 " + std::to_string(port) + " 上现在没有 zhang 的会话或 agent 任务里的程序在监听。"));

  // A preview nobody registered (a cookie for it comes from a login link all the same).
  auto other = echo();
  ASSERT_TRUE(other);
  // The link has to be made while the row exists. It is redeemed after the delete and still yields
  // a cookie, so the request below passes the gate and fails at the row lookup.
  auto link = call("POST", "/dovrel/api/previews/" + std::to_string(port) + "/login", seed_.owner_token);
  ASSERT_EQ(call("DELETE", "/dovrel/api/previews/" + std::to_string(port), seed_.owner_token).status, 200);
  base::URL u = *base::URL::Parse(parse(link)["login_url"].get<std::string>());
  std::string set = onHost(u.host, u.RequestURI()).headers.Get("Set-Cookie");
  base::http::Headers again;
  again.Set("Cookie", set.substr(0, set.find(';')));
  auto missing = onHost(host(port), "/", again);
  // Nothing listens on this port any more either, but the row is checked before the owner, so the
  // answer is 404 and not 502.
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.body, HasSubstr("还没有人登记预览 " + std::to_string(port) + "，或者它已被删除。在会话里运行 <code>lab preview " +
                                      std::to_string(port) + "</code> 可以登记。"));
}

// A real browser signs in through the gate and loads the program's page, whose script then
// fetches and opens a WebSocket through the proxy.
TEST_F(Proxy, ABrowserSignsInAndLoadsThePage) {
  const std::string kit = std::string(DOVREL_SOURCE_DIR) + "/testkit/previewbrowser";
  ASSERT_TRUE(base::Stat(kit + "/node_modules/puppeteer-core/package.json").has_value())
      << "the browser driver is missing: run scripts/install-deps.sh";
  auto server = echo();
  ASSERT_TRUE(server);
  const std::string name = std::to_string(server->port());
  ASSERT_EQ(call("POST", "/dovrel/api/previews", seed_.owner_token, "{\"port\":" + name + "}").status, 200);

  base::ProcessSpec spec;
  // The MAP rule sends every host under .test to this server, so lab.test and the preview host
  // both work in the browser without DNS.
  spec.argv = {"node", kit + "/signin.js", "/usr/bin/chromium", "MAP *.test " + addr_, seed_.owner_login.cookie,
               "http://" + name + ".p.test/"};
  spec.dir = kit;
  spec.inherit_env = true;
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  auto run = base::Run(base::Context::Background().WithTimeout(std::chrono::minutes(3)), spec);
  ASSERT_TRUE(run) << run.error().message();
  nlohmann::json page = nlohmann::json::parse(run->stdout_text, nullptr, false);
  // Output that is not JSON parses to a discarded value instead of throwing, so a failed script
  // ends up here with both of its outputs printed.
  ASSERT_TRUE(page.is_object()) << run->stdout_text << run->stderr_text;

  std::vector<std::string> redirects = page["redirects"];
  // The hops are the preview host without a cookie, the entry's sign-in check, and the preview
  // host's login address with a ticket. The count is asserted because the lines below index into
  // the list.
  ASSERT_EQ(redirects.size(), 3u) << page.dump();
  EXPECT_EQ(redirects[0], "http://" + name + ".p.test/");
  EXPECT_EQ(redirects[1], "http://lab.test/dovrel/preview/auth?name=" + name + "&next=%2F");
  EXPECT_THAT(redirects[2], StartsWith("http://" + name + ".p.test/__dovrel_preview/login?next=%2F&ticket="));
  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["url"], "http://" + name + ".p.test/");
  EXPECT_EQ(page["title"], "echo page");
  EXPECT_EQ(page["greeting"], "hello from the previewed program");
  EXPECT_EQ(page["fetch"], "host localhost:" + name);
  EXPECT_EQ(page["ws"], "host localhost:" + name + " | ping");
  // The owner's platform login cookie must not turn up on the preview host.
  EXPECT_EQ(page["previewCookies"], nlohmann::json::array({"dovrel_preview"}));
}

}  // namespace
}  // namespace dovrel::dovreld::previews
