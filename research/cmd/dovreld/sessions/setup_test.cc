// The Claude Code set-up terminal: one per member, the install script's proxy prompt, and the
// typed proxy password kept out of everything the holder keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/http/recorder.h"
#include "base/http/request.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/json.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/sessions/sessions_testing.h"
#include "testkit/holdclient/holdclient.h"

namespace dovrel::dovreld::sessions {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing;
namespace hc = testkit::holdclient;

class Setup : public Sessions {
 protected:
  void SetUp() override {
    Sessions::SetUp();
    ownerToken = fake.AddToken(owner.id);
    // Nothing listens there: every download fails at once.
    env["DOVREL_CLAUDE_INSTALL_URL"] = "https://127.0.0.1:1/install.sh";
    build();
  }

  std::pair<int, nlohmann::json> call(const std::string& route) {
    base::http::Request r = routeRequest(route);
    r.headers().Set("Authorization", "Bearer " + ownerToken);
    return answered(Route(r));
  }

  // Reads output of c into *seen until it holds want after from.
  static bool readUntil(hc::Client& c, std::string* seen, std::string_view want, size_t from = 0) {
    return Eventually([&] {
      auto f = c.Read(100ms);
      if (f && f->type == 'D') *seen += f->payload;
      return seen->find(want, std::min(from, seen->size())) != std::string::npos;
    });
  }

  std::string ownerToken;
};

// The set-up terminal is a shell of the service's account, and its key saves the instance's
// network proxy, which is the owner's to set: a member gets no such terminal.
TEST_F(Setup, AMemberGetsNoSetUpTerminal) {
  fp::User mira = fake.AddUser("Mira Member", "mira@example.test");
  fake.AddMember(ws.id, mira.id, "member", "mira", "mira");
  base::http::Request r = routeRequest("POST /dovrel/api/setup/claude/terminal");
  r.headers().Set("Authorization", "Bearer " + fake.AddToken(mira.id));
  auto [status, got] = answered(Route(r));
  EXPECT_EQ(status, 403) << got;
  EXPECT_EQ(got["code"], "not_owner") << got;
  auto [s, state] = call("GET /dovrel/api/setup/claude");
  EXPECT_TRUE(state["terminal"].is_null() || state["terminal"] == "") << state;
}

TEST_F(Setup, OnePerMemberAndTheTypedPasswordIsKeptNowhere) {
  auto [status, got] = call("POST /dovrel/api/setup/claude/terminal");
  ASSERT_EQ(status, 200) << got;
  const std::string id = got["id"];
  EXPECT_EQ(got["ws"], "/dovrel/api/setup/terminal/" + id + "/ws");
  auto [again, same] = call("POST /dovrel/api/setup/claude/terminal");
  EXPECT_EQ(same, got) << "a second terminal was started";
  auto [s, state] = call("GET /dovrel/api/setup/claude");
  EXPECT_EQ(state["terminal"], id);
  EXPECT_EQ(state["installed"], true);

  std::shared_ptr<liveSession> live = svc->get(id);
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(live->setup);
  EXPECT_EQ(svc->setupKeyOf(live->id).size(), 32u);
  EXPECT_EQ(fake.Rows("sessions").size(), 0u) << "a set-up terminal has no platform row";

  auto c = hc::Client::Dial(live->socket);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->Send({.op = "attach", .proto = 1}));
  std::string out;
  ASSERT_TRUE(readUntil(*c, &out, "\n> ")) << out;

  const std::string secret = "Pa55-w0rd";
  ASSERT_TRUE(c->SendInput("http://me:" + secret + "@127.0.0.1:3128\r"));
  size_t from = out.size();
  ASSERT_TRUE(readUntil(*c, &out, "Proxy set: http://•••@127.0.0.1:3128", from)) << out;
  ASSERT_TRUE(readUntil(*c, &out, "\n> ", from)) << out;
  from = out.size();
  ASSERT_TRUE(c->SendInput("SOCKS5://p:1080\r"));
  ASSERT_TRUE(readUntil(*c, &out, "does not support SOCKS", from)) << out;

  // What a browser attaching now gets: the screen and the output kept.
  auto late = hc::Client::Dial(live->socket);
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->Send({.op = "attach", .proto = 1, .snapshot = true}));
  std::string kept;
  for (;;) {
    auto f = late->Read();
    ASSERT_TRUE(f) << f.error().message();
    kept += f->payload;
    if (f->type == 'J' && f->payload.find("\"ready\"") != std::string::npos) break;
  }
  late->CloseWrite();
  EXPECT_THAT(kept, HasSubstr("127.0.0.1:3128"));
  EXPECT_THAT(kept, Not(HasSubstr(secret)));
  auto catchUp = hc::Client::Dial(live->socket);
  ASSERT_TRUE(catchUp);
  ASSERT_TRUE(catchUp->Send({.op = "attach", .proto = 1}));
  std::string ring;
  ASSERT_TRUE(readUntil(*catchUp, &ring, "does not support SOCKS")) << ring;
  EXPECT_THAT(ring, Not(HasSubstr(secret)));
  catchUp->CloseWrite();

  // q gives up: the script ends with status 3 and the terminal ends, leaving no exit file.
  ASSERT_TRUE(c->SendInput("q\r"));
  ASSERT_TRUE(live->awaitSettled(std::chrono::steady_clock::now() + 30s));
  for (auto f = c->Read(1s); f; f = c->Read(1s)) out += f->payload;
  EXPECT_THAT(out, Not(HasSubstr(secret)));
  {
    std::optional<endRecord> end = live->ended();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 3);
    EXPECT_THAT(end->tail, Not(HasSubstr(secret)));
  }
  EXPECT_FALSE(exists(live->exitFile));
  EXPECT_THAT(base::Join(log.lines(), "\n"), Not(HasSubstr(secret)));

  auto [after, none] = call("GET /dovrel/api/setup/claude");
  EXPECT_FALSE(none.contains("terminal")) << none;
  auto [next, fresh] = call("POST /dovrel/api/setup/claude/terminal");
  ASSERT_EQ(next, 200) << fresh;
  EXPECT_NE(fresh["id"], id);
}

// The whole road: the first download fails, the member types a proxy, the download through it
// installs the stand-in Claude Code, the script saves the proxy with its key and hands over.
TEST_F(Setup, InstallsThroughATypedProxyAndSavesIt) {
  // dovreld's proxy route on a loopback server; the service is built again with its address.
  std::atomic<networkRoutes*> current{nullptr};
  base::http::Server server([&](base::http::Request& r, base::http::ResponseWriter& w) {
    if (r.method() != "PUT" || r.path() != "/dovrel/api/setup/claude/proxy") {
      w.WriteHeader(404);
      return;
    }
    Answer a = current.load()->handleSetupProxy(r);
    if (a) {
      writeJSON(w, a->Status, a->Value);
    } else {
      writeError(log.log(), w, r, a.error());
    }
  });
  auto listening = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(listening) << listening.error().message();
  addr = *listening;
  env["DOVREL_CLAUDE_INSTALL_URL"] = "https://installer.example/install.sh";
  build();
  current = &feature->network;

  // The network as the session sees it: a curl on the session's PATH (the team's opt/bin) that
  // reaches the installer only through a proxy, and passes the proxy save to the real curl.
  const std::string installer = dir + "/installer.sh";
  ASSERT_TRUE(base::WriteFileAtomic(
      installer, "mkdir -p \"$HOME/.local/bin\" && cp '" + kBin + "/fakeagent' \"$HOME/.local/bin/claude\"\n", 0644));
  ASSERT_TRUE(base::MkdirAll(root + "/opt/bin", 0755));
  script(root + "/opt/bin/curl",
         "case \" $* \" in *\" -K - \"*) exec /usr/bin/curl \"$@\" ;; esac\n"
         "printf '%s\\n' \"$*\" >> '" + dir + "/curl-calls'\n"
         "if [ -z \"$https_proxy\" ]; then echo 'curl: (7) Failed to connect' >&2; exit 7; fi\n"
         "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
         "cp '" + installer + "' \"$out\"\n");

  auto [status, got] = call("POST /dovrel/api/setup/claude/terminal");
  ASSERT_EQ(status, 200) << got;
  std::shared_ptr<liveSession> live = svc->get(got["id"].get<std::string>());
  ASSERT_NE(live, nullptr);
  const std::string key = svc->setupKeyOf(live->id);
  auto c = hc::Client::Dial(live->socket);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send({.op = "attach", .proto = 1}));
  std::string out;
  ASSERT_TRUE(readUntil(*c, &out, "\n> ")) << out;
  ASSERT_TRUE(c->SendInput("127.0.0.1:3128\r"));
  ASSERT_TRUE(readUntil(*c, &out, "later sessions use it")) << out;
  ASSERT_TRUE(readUntil(*c, &out, "answer yes")) << out;

  EXPECT_EQ(base::ReadFileLimited(root + "/var/network.json", 4096).value(), "{\"proxy\":\"http://127.0.0.1:3128\"}\n");
  const std::string calls = base::ReadFileLimited(dir + "/curl-calls", 4096).value();
  EXPECT_THAT(calls, HasSubstr("--proto =https --tlsv1.2 -fsSL --connect-timeout 15 -o "));
  EXPECT_THAT(calls, HasSubstr(" https://installer.example/install.sh\n"));
  EXPECT_TRUE(exists(home + "/.local/bin/claude"));

  // The key served one save.
  base::http::Request again("PUT", "/dovrel/api/setup/claude/proxy");
  again.headers().Set("X-Dovrel-Setup-Key", key);
  again.SetBody(R"({"proxy":"127.0.0.1:3129"})");
  Answer refused = feature->network.handleSetupProxy(again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<apiError>()->Status, 403);
  live->stop("manual", 100ms);
  ASSERT_TRUE(live->awaitSettled(std::chrono::steady_clock::now() + 30s));
}

// A live session in the table that no holder serves: an ordinary one, or an ended set-up terminal.
std::shared_ptr<liveSession> tableEntry(sessionService& svc, liveSessions& table, const std::string& owner,
                                        bool setup, const std::string& socket) {
  dovrelapi::HolderStatus st{.session_id = newUUID(), .nonce = "00000000", .owner_id = owner};
  std::shared_ptr<liveSession> l = svc.newLive(st, socket, "/nonexistent/exit.json", 1h, setup, nullptr);
  if (setup) l->markExited();
  auto res = table.reserve(owner);
  EXPECT_TRUE(res);
  if (res) {
    EXPECT_TRUE(table.addLive(l, *res));
  }
  return l;
}

// The set-up terminal's WebSocket checks its caller before the upgrade, with ordinary JSON answers:
// only the caller's own running set-up terminal is served.
TEST_F(Setup, BrowserTerminalCallersAreCheckedBeforeTheUpgrade) {
  auto [status, got] = call("POST /dovrel/api/setup/claude/terminal");
  ASSERT_EQ(status, 200) << got;
  const std::string running = got["id"];
  const std::string ended = tableEntry(*svc, *table, owner.id, true, dir + "/s/e/sock")->id;
  std::shared_ptr<liveSession> ordinary = tableEntry(*svc, *table, owner.id, false, dir + "/s/o/sock");
  fp::User other = fake.AddUser("Mira Member", "mira@example.test");
  fake.AddMember(ws.id, other.id, "member", "mira");
  const std::string otherToken = fake.AddToken(other.id);
  const std::string agentToken = fake.AddTaskToken(fake.AddAgent(ws.id, owner.id, "helper").id, newUUID());
  const std::string cookie = std::string(kLoginCookie) + "=" + fake.AddLogin(owner.id).cookie;
  const std::string entry = "https://lab.example.test";

  struct Case {
    std::string name;
    std::string token, cookie, origin;
    std::string id;
    int status;
    std::string code, message;
  };
  const std::string notFound = "找不到这个安装终端。";
  const Case cases[] = {
      {"nobody", "", "", "", running, 401, "not_logged_in", ""},
      {"cookie without Origin", "", cookie, "", running, 403, "bad_origin", ""},
      {"cookie from another site", "", cookie, "https://evil.example", running, 403, "bad_origin", ""},
      {"agent token", agentToken, "", "", running, 403, "agent_not_supported", ""},
      {"another member's terminal", otherToken, "", "", running, 404, "not_found", notFound},
      {"an ordinary session", ownerToken, "", "", ordinary->id, 404, "not_found", notFound},
      {"unknown id", ownerToken, "", entry, newUUID(), 404, "not_found", notFound},
      {"own ended terminal", "", cookie, entry, base::ToUpper(ended), 409, "session_not_running", "安装终端已经结束。"},
  };
  for (const Case& c : cases) {
    base::http::Request r("GET", "/dovrel/api/setup/terminal/" + c.id + "/ws");
    askUpgrade(r, c.token, c.cookie, c.origin);
    r.SetPathValue("id", c.id);
    base::http::ResponseRecorder w;
    feature->relay.handleSetupWS(r, w);
    EXPECT_EQ(w.status(), c.status) << c.name << " " << w.body();
    nlohmann::json body = base::ParseJSON(w.body()).value_or(nullptr);
    EXPECT_EQ(body["error"]["code"], c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(body["error"]["message"], c.message) << c.name;
    }
  }
  ordinary->markExited();  // nothing serves it: the fixture must not try to stop it

  // Without a session service the route answers the terminal gate's refusal.
  routeKit kit(log.log(), core::gateSet{.term = errTerminalDisabled()}, nullptr);
  for (const core::route& rt : routes(kit, nullptr)) {
    if (rt.pattern != "GET /dovrel/api/setup/terminal/{id}/ws") continue;
    base::http::Request r("GET", "/dovrel/api/setup/terminal/" + running + "/ws");
    base::http::ResponseRecorder w;
    rt.handler(r, w);
    EXPECT_EQ(w.status(), 503);
    nlohmann::json body = base::ParseJSON(w.body()).value_or(nullptr);
    EXPECT_EQ(body["error"]["code"], "terminal_disabled");
    EXPECT_EQ(body["error"]["message"], "协作服务没有配置网页终端。");
  }
}

// A browser attaches to the member's running set-up terminal with the login cookie, sees the
// install script's prompt, answers it and is told of the end.
TEST_F(Setup, BrowserTerminalRelaysTheInstallScript) {
  auto [status, got] = call("POST /dovrel/api/setup/claude/terminal");
  ASSERT_EQ(status, 200) << got;
  const std::string path = got["ws"];
  std::shared_ptr<liveSession> live = svc->get(got["id"].get<std::string>());
  ASSERT_NE(live, nullptr);
  const std::string prefix = "/dovrel/api/setup/terminal/";
  base::http::Server server([&](base::http::Request& r, base::http::ResponseWriter& w) {
    std::string_view p = r.path();
    if (p.starts_with(prefix) && p.ends_with("/ws")) {
      r.SetPathValue("id", std::string(p.substr(prefix.size(), p.size() - prefix.size() - 3)));
    }
    feature->relay.handleSetupWS(r, w);
  });
  auto listening = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(listening) << listening.error().message();
  base::http::Headers h;
  h.Set("Cookie", std::string(kLoginCookie) + "=" + fake.AddLogin(owner.id).cookie);
  h.Set("Origin", "https://lab.example.test");
  auto ws = base::http::Dial(base::Context::Background().WithTimeout(10s),
                             "ws://" + *listening + path + "?v=2&cols=80&rows=24", h);
  ASSERT_TRUE(ws) << ws.error().message();
  page b{.ws = std::move(*ws)};

  // The prompt: the cursor stands after "> " at the start of its row.
  auto prompting = [&] {
    if (!b.ready || !b.term) return false;
    const std::vector<std::string> rows = screenOf(*b.term);
    const vt::Cursor c = b.term->GetCursor();
    return c.x == 2 && rows[static_cast<size_t>(c.y)] == ">";
  };
  ASSERT_TRUE(b.until(prompting)) << (b.term ? base::Join(screenOf(*b.term), "\n") : "no screen");
  EXPECT_TRUE(shows(b.term.get(), "The install failed"));
  ASSERT_TRUE(b.ws->WriteBinary("q\r", 10s));
  auto exit = until(b, "exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["code"], 3) << *exit;
  EXPECT_EQ(closed(b), std::make_pair(1000, std::string("session ended")));
  ASSERT_TRUE(live->awaitSettled(std::chrono::steady_clock::now() + 30s));
}

TEST_F(Setup, MemberWithoutHomeIsRefused) {
  ASSERT_TRUE(base::RemoveAll(home));
  auto [status, got] = call("POST /dovrel/api/setup/claude/terminal");
  EXPECT_EQ(status, 422) << got;
  EXPECT_EQ(got["code"], "home_missing");
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
