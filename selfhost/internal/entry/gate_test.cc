// The entry with its token gate, in front of in-process upstreams: the platform stand-in as the
// backend (it mints the owner's tokens), echoing stand-ins for dovreld, the front end and Gitea,
// and the account-site stand-in that signs machine tokens.
#include "selfhost/internal/entry/gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/random.h"
#include "base/strconv.h"
#include "selfhost/internal/entry/entry.h"
#include "testkit/accountsite/accountsite.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace lumbrant::entry {
namespace {

using namespace std::chrono_literals;
namespace http = base::http;

constexpr char kMachine[] = "machine-1";
constexpr char kSubject[] = "account-1";
constexpr char kAllowed[] = "https://app.example.test";
constexpr char kEntryKey[] = "the-entry-key";
constexpr char kMint[] = "POST /api/dovrel/internal/lumbrant/daemon-token";

// An upstream that shows what reached it: "NAME METHOD TARGET", the header fields one a line, and
// the body. ?status=N answers N instead (an upgrade too); ?cors=1 adds CORS headers of its own. A
// WebSocket upgrade first sends what it saw of Authorization and Sec-WebSocket-Protocol, then
// echoes.
class Upstream {
 public:
  // The handler keeps its own copy of the name, which starts every echoed body and so tells a test
  // which upstream answered.
  explicit Upstream(std::string name)
      : server_([name](http::Request& r, http::ResponseWriter& w) { serve(name, r, w); },
                {.max_handlers = 1024}) {}
  // Port 0 lets the system pick a free port, and the address returned is what the entry's Config
  // needs. Each call opens a further address on the same server.
  std::string Listen() { return *server_.Listen("127.0.0.1:0"); }
  void ListenUnix(const std::string& path) { ASSERT_TRUE(server_.ListenUnix(path)); }

 private:
  static void serve(const std::string& name, http::Request& r, http::ResponseWriter& w) {
    // Checked before the upgrade branch, so that "/socket?status=403" refuses a WebSocket with a
    // plain answer. A value that is not a number gives 500.
    if (!r.Query("status").empty()) {
      w.WriteHeader(static_cast<int>(base::Atoi(r.Query("status")).value_or(500)));
      (void)w.Write(name + " status\n");
      return;
    }
    // As dovreld's Gitea sign-in question: the login cookie names the e-mail it approves.
    if (r.path() == "/dovrel/internal/gitea-auth") {
      // Without the cookie the answer is still 200 but names no e-mail, which is the case of the
      // ungated Gitea page in the table below.
      if (auto login = r.Cookie("login")) w.header().Set("X-Dovrel-Gitea-Email", *login);
      w.WriteHeader(200);
      return;
    }
    if (http::IsWebSocketUpgrade(r)) {
      // Missing fields show as empty text, so a request with neither gives "auth= protocol=", and
      // a test can check for absence by how the message ends.
      std::string seen = "auth=" + r.Header("Authorization") + " protocol=" + r.Header("Sec-WebSocket-Protocol");
      auto ws = http::Upgrade(r, w, {.check_origin = [](const http::Request&) { return true; }});
      if (!ws || !(*ws)->WriteText(seen)) return;
      // Runs until a read or write fails, which is how the peer's close ends the handler.
      for (;;) {
        auto m = (*ws)->Read();
        if (!m || !(*ws)->Write(m->type, name + ":" + m->data)) return;
      }
    }
    if (r.Query("cors") == "1") {
      // The gate sets Max-Age on preflights only, so a 5 that is gone from a normal answer proves
      // the upstream's field was deleted and not just overwritten.
      w.header().Set("Access-Control-Allow-Origin", "*");
      w.header().Set("Access-Control-Max-Age", "5");
    }
    std::string out = name + " " + r.method() + " " + r.target() + "\n";
    for (const auto& [k, v] : r.headers()) out += k + ": " + v + "\n";
    (void)w.Write(out);
  }

  http::Server server_;
};

// A clock for the verifier that the test moves by hand.
struct Clock {
  std::atomic<int64_t> ns{base::Now().time_since_epoch().count()};
  base::Time Now() const { return base::Time(std::chrono::nanoseconds(ns.load())); }
};

class GateEntry : public ::testing::Test {
 protected:
  // The order matters: the site and the platform must be running before their URLs go into the
  // gate's settings, and the key file and Gitea's socket must have the directory first.
  void SetUp() override {
    site_.AddKey("k1");
    ASSERT_TRUE(site_.Start());
    ASSERT_TRUE(platform_.Start());
    owner_ = platform_.AddUser("Owner", "owner@example.test");
    platform_.SetInstanceOwner(owner_.id);
    dir_ = *base::MakeTempDir("", "gate-entry-*");
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/service-key", platform_.service_key() + "\n", 0600));
    gitea_.ListenUnix(dir_ + "/gitea.sock");

    backend_ = platform_.URL().substr(std::string("http://").size());
    gate_ = std::make_shared<Gate>(
        gate::VerifierConfig{.issuer = site_.URL(),
                             .audience = kMachine,
                             .subject = kSubject,
                             .now = [this] { return clock_.Now(); }},
        gate::OwnerConfig{.backend = backend_, .service_key_file = dir_ + "/service-key"},
        std::vector<std::string>{kAllowed}, "http://127.0.0.1:8080", log());
    handler_ = std::make_unique<Handler>(Config{.backend = backend_,
                                                .frontend = frontend_.Listen(),
                                                .dovreld = dovreld_.Listen(),
                                                .gitea_socket = dir_ + "/gitea.sock",
                                                .entry_key = kEntryKey,
                                                .gate = gate_,
                                                .log = log()});
    // The handler limit leaves ample room for the 100 requests that one test sends at the same
    // time.
    server_ = std::make_unique<http::Server>(
        [this](http::Request& r, http::ResponseWriter& w) { handler_->ServeHTTP(r, w); }, http::ServerOptions{.max_handlers = 1024});
    entry_ = *server_->Listen("127.0.0.1:0");
  }
  void TearDown() override {
    // Stopped by hand because its handler logs through logMu_ and log_. They are declared after
    // server_, so they would otherwise be destroyed while it could still use them.
    server_.reset();
    ASSERT_TRUE(base::RemoveAll(dir_));
  }

  base::Logger log() {
    // Debug level is needed, since the gate logs a refused token at that level and a test looks
    // for the line. Server threads write here while the test reads, hence the lock.
    return base::Logger(base::Logger::Options{.level = base::Level::kDebug, .sink = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    }});
  }
  std::string logged() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  // A negative ttl gives a token that has already run out: token(-200s) expired 200 seconds ago.
  std::string token(std::chrono::seconds ttl = 1h) { return site_.MachineToken("k1", kMachine, kSubject, ttl); }

  // A transport failure is recorded as a test failure and yields an empty response, so the
  // caller's later checks still run without a crash.
  http::ClientResponse ask(const std::string& method, const std::string& target, http::Headers headers = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + entry_ + target;
    req.headers = std::move(headers);
    auto resp = client_.Do(base::Context::Background().WithTimeout(30s), req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : http::ClientResponse{};
  }
  // Counts the requests for an owner token so far, which shows whether the gate reused the one it
  // had.
  size_t mints() const { return platform_.RequestsTo(kMint).size(); }

  testkit::accountsite::Site site_;
  testkit::fakeplatform::Platform platform_;
  testkit::fakeplatform::User owner_;
  Upstream dovreld_{"dovreld"}, frontend_{"frontend"}, gitea_{"gitea"};
  Clock clock_;
  std::string dir_, backend_, entry_;
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<http::Server> server_;
  http::Client client_;
  std::mutex logMu_;
  std::string log_;
};

// What an answer must show.
struct Want {
  const char* name;
  const char* method;
  std::string target;
  http::Headers headers;
  int status;
  std::vector<std::pair<std::string, std::string>> fields;  // answer fields; "" value: absent
  std::vector<std::string> has;                              // texts of the body
  std::vector<std::string> lacks;
};

TEST_F(GateEntry, DecidesByRequestAndOrigin) {
  const std::string t = token();
  const std::string expired = token(-200s);
  // The exact bytes writeJSONError sends, with code before message and the closing newline, so a
  // change of field order fails the test.
  const std::string refused = std::string(R"({"error":{"code":"invalid_token","message":")") +
                              std::string(kRefusedToken) + "\"}}\n";
  // Sent as Origin in the first row, whose expected answer names the origin without the slash: the
  // gate compares and answers with the trimmed form.
  const std::string slash = std::string(kAllowed) + "/";
  // The rows run in order against one entry, so the mint count after the loop covers them all. A
  // token that is no machine token, such as "tlp_0123", must arrive unchanged, and a preflight
  // from an origin that is not allowed must reach the front end like any other request.
  const std::vector<Want> table = {
      {"preflight", "OPTIONS", "/dovrel/api/x",
       {{"Origin", slash}, {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "authorization, content-type"},
        {"Access-Control-Request-Private-Network", "true"}},
       204,
       {{"Access-Control-Allow-Origin", kAllowed}, {"Access-Control-Max-Age", "600"}, {"Vary", "Origin"},
        {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers", "authorization, content-type"},
        {"Access-Control-Allow-Private-Network", "true"}, {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", "Content-Disposition, Content-Length, ETag, Retry-After, X-Request-ID"}},
       {},
       {"dovreld"}},
      {"preflight, private network not asked", "OPTIONS", "/x",
       {{"Origin", kAllowed}, {"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Private-Network", "yes"}},
       204, {{"Access-Control-Allow-Private-Network", ""}, {"Access-Control-Allow-Headers", ""}}, {}, {}},
      {"preflight of another origin", "OPTIONS", "/x",
       {{"Origin", "https://evil.example.test"}, {"Access-Control-Request-Method", "GET"}}, 200,
       {{"Access-Control-Allow-Origin", ""}}, {"frontend OPTIONS /x\n"}, {}},
      {"ping", "GET", "/api/lumbrant/ping", {}, 200,
       {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", ""}},
       {R"({"machine_id":"machine-1","ok":true})"}, {}},
      {"ping from the allowed origin", "GET", "/api/lumbrant/ping", {{"Origin", kAllowed}}, 200,
       {{"Access-Control-Allow-Origin", kAllowed}}, {"machine-1"}, {}},
      {"ping posted", "POST", "/api/lumbrant/ping", {}, 404, {}, {"no such route"}, {}},
      {"token with a lower-case scheme", "GET", "/dovrel/api/x", {{"Authorization", "bearer " + t}}, 200, {},
       {"dovreld GET /dovrel/api/x\n", "Authorization: Bearer tld_"}, {t}},
      {"platform token", "GET", "/dovrel/api/x", {{"Authorization", "Bearer tlp_0123"}}, 200, {},
       {"Authorization: Bearer tlp_0123\n"}, {}},
      {"subprotocol without an upgrade", "GET", "/dovrel/api/x", {{"Sec-WebSocket-Protocol", "bearer." + t}}, 200, {},
       {"Sec-WebSocket-Protocol: bearer."}, {"Authorization"}},
      {"expired token, allowed origin", "GET", "/", {{"Authorization", "Bearer " + expired}, {"Origin", kAllowed}}, 401,
       {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"},
        {"Access-Control-Allow-Origin", kAllowed}},
       {refused}, {"frontend"}},
      {"expired token, no origin", "GET", "/", {{"Authorization", "Bearer " + expired}}, 401,
       {{"Access-Control-Allow-Origin", ""}}, {refused}, {}},
      {"upstream CORS replaced", "GET", "/?cors=1", {{"Origin", kAllowed}}, 200,
       {{"Access-Control-Allow-Origin", kAllowed}, {"Access-Control-Max-Age", ""}}, {"Origin: " + std::string(kAllowed)}, {}},
      {"upstream CORS kept for others", "GET", "/?cors=1", {{"Origin", "https://evil.example.test"}}, 200,
       {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Max-Age", "5"}}, {}, {}},
      {"gated origin becomes the local one", "GET", "/", {{"Origin", kAllowed}, {"Authorization", "Bearer " + t}}, 200,
       {{"Access-Control-Allow-Origin", kAllowed}}, {"Origin: http://127.0.0.1:8080\n"}, {"Authorization"}},
      {"gated Gitea page", "GET", "/gitea/explore", {{"Authorization", "Bearer " + t}, {"Cookie", "g=1"}}, 200, {},
       {"gitea GET /explore\n", "X-WEBAUTH-USER: lumbrant-owner\n", "X-WEBAUTH-EMAIL: owner@example.test\n", "Cookie: g=1\n"},
       {"Authorization"}},
      {"ungated Gitea page", "GET", "/gitea/explore", {{"Cookie", "g=1"}}, 200, {}, {"gitea GET /explore\n"}, {"X-WEBAUTH"}},
      {"Gitea page, the owner's login", "GET", "/gitea/explore", {{"Cookie", "login=Owner@example.test"}}, 200, {},
       {"X-WEBAUTH-USER: lumbrant-owner\n", "X-WEBAUTH-EMAIL: Owner@example.test\n"}, {}},
      {"Gitea page, a member's login", "GET", "/gitea/explore", {{"Cookie", "login=member@example.test"}}, 403, {},
       {"your Talvora account may not use Gitea right now\n"}, {"gitea GET", "X-WEBAUTH"}},
  };
  // Each row is asked and checked in full even when an earlier one failed, and the trace names the
  // row in the failure text.
  for (const auto& w : table) {
    SCOPED_TRACE(w.name);
    auto got = ask(w.method, w.target, w.headers);
    EXPECT_EQ(got.status, w.status) << got.body;
    for (const auto& [k, v] : w.fields) {
      // An empty expected value asks for the field to be absent, which Get alone could not tell
      // from a field that is present but empty.
      if (v.empty()) {
        EXPECT_FALSE(got.headers.Has(k)) << k << ": " << got.headers.Get(k);
      } else {
        EXPECT_EQ(got.headers.Get(k), v) << k;
      }
    }
    for (const auto& s : w.has) EXPECT_NE(got.body.find(s), std::string::npos) << "lacks " << s << ":\n" << got.body;
    for (const auto& s : w.lacks) EXPECT_EQ(got.body.find(s), std::string::npos) << "holds " << s << ":\n" << got.body;
  }

  // A gated request reaches the platform server as the owner: the mark, no credential.
  EXPECT_EQ(ask("GET", "/api/whoami", {{"Authorization", "Bearer " + t}}).status, 404);
  auto seen = platform_.Requests().back();
  ASSERT_EQ(seen.path, "/api/whoami");
  // The label is spelled out here instead of calling OwnerMark, so a change of the label in the
  // gate fails the test rather than changing both sides together.
  EXPECT_EQ(seen.Header("X-Lumbrant-Owner"), base::HexEncode(base::HmacSha256(kEntryKey, "lumbrant-owner-v1")));
  EXPECT_EQ(seen.Header("X-Lumbrant-Entry"), kEntryKey);
  EXPECT_FALSE(seen.headers.Has("Authorization"));
  // Ungated, no mark.
  ask("GET", "/api/whoami", {{"X-Lumbrant-Owner", "forged"}});
  // A mark sent by the client must be removed and not merely fail to match, so the field has to be
  // absent.
  EXPECT_FALSE(platform_.Requests().back().headers.Has("X-Lumbrant-Owner"));

  EXPECT_EQ(mints(), 1u);  // every gated request above shared one owner token
  // The answer tells the client only that the token is invalid or expired; the exact reason
  // appears in the log alone.
  EXPECT_NE(logged().find(R"(msg="entry: gate refused a token" err="invalid_token: token expired")"), std::string::npos)
      << logged();
}

// Sends an upgrade by hand and returns the answer's head.
std::string upgradeHead(const std::string& entry, const std::string& target, const std::string& protocols) {
  // A plain socket shows the answer's head byte for byte, also when the upgrade is refused and no
  // WebSocket connection comes about.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A receive limit of 20 seconds: a silent server ends the loop with a partial head, so the
  // caller's check fails instead of hanging.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(entry.substr(entry.find(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The key can be the same each time, since no caller checks the accept value computed from it.
  // No Origin is sent, so these upgrades act like those of a program and not of a page.
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + entry +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: " +
                    protocols + "\r\n\r\n";
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string head;
  // Reading one byte at a time stops exactly at the blank line, so frames that follow a 101 never
  // end up in the head. A close or a timeout ends the loop too.
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  ::close(fd);
  return head;
}

TEST_F(GateEntry, TokenAsWebSocketSubprotocol) {
  const std::string t = token();
  // The switch answers "lumbrant" in the token's place, with the CORS fields of the origin.
  std::string head = upgradeHead(entry_, "/dovrel/api/terminal", "chat, bearer." + t);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  // "chat" was offered first, yet the answer names the gate's protocol: the gate removed the whole
  // offer before the upstream could choose from it.
  EXPECT_NE(head.find("Sec-WebSocket-Protocol: lumbrant\r\n"), std::string::npos) << head;

  // The upstream sees the owner's token and no subprotocol.
  auto ws = http::Dial(base::Context::Background().WithTimeout(20s), "ws://" + entry_ + "/dovrel/api/terminal",
                       {{"Sec-WebSocket-Protocol", "lumbrant, bearer." + t}, {"Origin", kAllowed}});
  ASSERT_TRUE(ws) << ws.error().message();
  auto seen = (*ws)->Read();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->data.starts_with("auth=Bearer tld_")) << seen->data;
  EXPECT_TRUE(seen->data.ends_with(" protocol=")) << seen->data;
  ASSERT_TRUE((*ws)->WriteText("hi"));
  auto echo = (*ws)->Read();
  ASSERT_TRUE(echo);
  // An echo after the switch shows that the connection is handed through the gate's writer and
  // carries frames both ways.
  EXPECT_EQ(echo->data, "dovreld:hi");
  EXPECT_TRUE((*ws)->Close(http::kCloseNormal, "", 10s));

  // An upgrade that the upstream refuses carries no protocol answer.
  head = upgradeHead(entry_, "/socket?status=403", "bearer." + t);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 403 ")) << head;
  // The gate put the field on the answer when it accepted the token, so its absence shows that the
  // 403 made GateWriter take it off again.
  EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos) << head;
  // A refused token is refused on an upgrade too.
  head = upgradeHead(entry_, "/dovrel/api/terminal", "bearer." + token(-200s));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 401 ")) << head;
}

TEST_F(GateEntry, OneMintForManyWaitingRequests) {
  // Only the first mint is slow, so the remaining requests find it in progress; a second mint
  // would not be delayed and would show up in the count.
  platform_.SetFault(kMint, {.delay = 300ms, .times = 1});  // the others arrive while it mints
  const std::string t = token();
  std::vector<std::thread> threads;
  std::mutex mu;
  // A set folds equal values, so a size of one means that all 100 requests saw the same text.
  // Failed requests add their error message instead, which makes the size two or more if only some
  // fail.
  std::set<std::string> bearers;
  for (int i = 0; i < 100; i++) {
    threads.emplace_back([&] {
      // Each thread has its own client, so the requests do not queue behind one another on a
      // shared one.
      http::Client c;
      http::ClientRequest req;
      req.url = "http://" + entry_ + "/dovrel/api/x";
      req.headers.Set("Authorization", "Bearer " + t);
      auto resp = c.Do(base::Context::Background().WithTimeout(60s), req);
      std::string got = resp ? resp->body : resp.error().message();
      // Cuts out the single echoed line from "Authorization: " up to its newline, since the rest
      // of the body is not compared.
      auto at = got.find("Authorization: ");
      std::lock_guard lock(mu);
      bearers.insert(at == std::string::npos ? got : got.substr(at, got.find('\n', at) - at));
    });
  }
  for (auto& th : threads) th.join();
  // A failure that all requests share would also leave one entry, which is why the next check
  // looks at the text itself.
  ASSERT_EQ(bearers.size(), 1u) << *bearers.begin();
  EXPECT_TRUE(bearers.begin()->starts_with("Authorization: Bearer tld_")) << *bearers.begin();
  EXPECT_EQ(mints(), 1u);
  // The lookup that goes with the mint is shared as well, and not repeated for each waiting
  // request.
  EXPECT_EQ(platform_.RequestsTo("GET /api/me").size(), 1u);
}

TEST_F(GateEntry, RefusedOwnerTokenIsMintedAgain) {
  const std::string t = token();
  auto first = ask("GET", "/dovrel/api/x", {{"Authorization", "Bearer " + t}});
  // Skips the 7 characters of "Bearer " and takes the 44 that follow as the token; the assertion
  // below checks that the cut starts at its prefix.
  const std::string ownerToken = first.body.substr(first.body.find("Bearer tld_") + 7, 44);
  ASSERT_TRUE(ownerToken.starts_with("tld_")) << first.body;

  // A 401 for a request that did not pass the gate changes nothing, even with the owner's token.
  EXPECT_EQ(ask("GET", "/dovrel/api/x?status=401", {{"Authorization", "Bearer " + ownerToken}}).status, 401);
  ask("GET", "/dovrel/api/x", {{"Authorization", "Bearer " + t}});
  // Still one mint after a further gated request, so the held token was used again.
  EXPECT_EQ(mints(), 1u);

  // dovreld refusing the owner's token on a gated request: the client sees the 401, the next
  // gated request gets a fresh token.
  auto refused = ask("GET", "/dovrel/api/x?status=401", {{"Authorization", "Bearer " + t}});
  EXPECT_EQ(refused.status, 401);
  // The upstream's own body comes through, so the entry neither repeats the request nor replaces
  // the answer when it gives up the token.
  EXPECT_EQ(refused.body, "dovreld status\n");
  auto next = ask("GET", "/dovrel/api/x", {{"Authorization", "Bearer " + t}});
  EXPECT_EQ(mints(), 2u);
  // The count alone would not show which token was sent; the old one must also be gone from what
  // dovreld received.
  EXPECT_EQ(next.body.find(ownerToken), std::string::npos) << next.body;
}

TEST_F(GateEntry, OwnerOrKeysUnavailable) {
  const std::string t = token();
  // Compared as whole text, so the code, the message and the newline must all match what
  // ownerUnavailable sends.
  const std::string noOwner =
      R"({"error":{"code":"owner_not_ready","message":"实例还没有人登录过，先打开一次实例的页面。"}})"
      "\n";
  platform_.SetInstanceOwner("");
  // Both routes need the owner's credential, one for a bearer token and the other for the Gitea
  // sign-in. The machine token is good, so the answer is 503 and not 401.
  for (const char* path : {"/dovrel/api/x", "/gitea/explore"}) {
    auto got = ask("GET", path, {{"Authorization", "Bearer " + t}, {"Origin", kAllowed}});
    EXPECT_EQ(got.status, 503) << path;
    EXPECT_EQ(got.body, noOwner) << path;
    // Without this field a browser would keep the error from the page, which could then not tell
    // the user what to do.
    EXPECT_EQ(got.headers.Get("Access-Control-Allow-Origin"), kAllowed) << path;
  }
  // ownerUnavailable returns before its warning when there is no owner.
  EXPECT_EQ(logged().find("the owner's credential"), std::string::npos);

  platform_.SetInstanceOwner(owner_.id);
  // Now an owner exists but the mint fails, which takes the other branch of ownerUnavailable: a
  // different code, and a warning with the cause.
  platform_.SetFault(kMint, {.status = 502, .body = "{}"});
  auto got = ask("GET", "/dovrel/api/x", {{"Authorization", "Bearer " + t}});
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, R"({"error":{"code":"gate_unavailable","message":"暂时无法确认身份，请稍后重试。"}})"
                      "\n");
  EXPECT_NE(logged().find(R"(msg="entry: the owner's credential" err="POST /api/dovrel/internal/lumbrant/daemon-token: HTTP 502")"),
            std::string::npos)
      << logged();

  // Keys that cannot be fetched: 503 with the refusal's message.
  site_.AddKey("k2");
  // Requests so far used k1, so a token signed with k2 needs a new fetch of the keys, and that
  // fetch now fails.
  site_.SetFault("GET /jwks", {.status = 500});
  clock_.ns += std::chrono::nanoseconds(31s).count();
  got = ask("GET", "/", {{"Authorization", "Bearer " + site_.MachineToken("k2", kMachine, kSubject)}});
  EXPECT_EQ(got.status, 503);
  EXPECT_NE(got.body.find(R"("code":"gate_unavailable")"), std::string::npos) << got.body;
  // This 503 comes from refuse, not from ownerUnavailable: the two share the code gate_unavailable
  // but differ in the message.
  EXPECT_NE(got.body.find(std::string(kRefusedToken)), std::string::npos) << got.body;

  // Revoked: every token is refused from now on.
  gate_->verifier().Disable();
  // t passed before and has used up 31 seconds of its hour, so the refusal comes from Disable. The
  // status is 401, as a disabled verifier is not treated as missing keys.
  EXPECT_EQ(ask("GET", "/", {{"Authorization", "Bearer " + t}}).status, 401);
}

TEST_F(GateEntry, WithoutAGateSectionEveryRequestPassesUngated) {
  Handler plain(Config{.backend = backend_, .frontend = frontend_.Listen(), .dovreld = dovreld_.Listen(), .log = log()});
  http::Server server([&](http::Request& r, http::ResponseWriter& w) { plain.ServeHTTP(r, w); });
  // ask builds its URLs from entry_, so from here on it talks to this server and not to the
  // fixture's.
  entry_ = *server.Listen("127.0.0.1:0");
  const std::string t = token();
  EXPECT_EQ(ask("GET", "/api/lumbrant/ping").status, 404);  // the platform server's
  auto preflight = ask("OPTIONS", "/x", {{"Origin", kAllowed}, {"Access-Control-Request-Method", "GET"}});
  // The front end's echo answers, as for any OPTIONS request, and no CORS field is added even
  // though the origin is the one the fixture's gate allows.
  EXPECT_EQ(preflight.status, 200);
  EXPECT_FALSE(preflight.headers.Has("Access-Control-Allow-Origin"));
  auto passed = ask("GET", "/dovrel/api/x", {{"Authorization", "Bearer " + t}});
  // The machine token reaches dovreld unchanged, because nothing recognises it or takes it off the
  // request.
  EXPECT_NE(passed.body.find("Authorization: Bearer " + t + "\n"), std::string::npos) << passed.body;
  EXPECT_EQ(mints(), 0u);
}

}  // namespace
}  // namespace lumbrant::entry
