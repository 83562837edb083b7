// The entry of the real lumbrantd program, in front of stand-in components: the route table,
// header hygiene, the loopback mark, streams and WebSockets, and the token gate of a bound
// instance.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "base/eventually.h"

#include "base/files.h"
#include "base/http/client.h"
#include "base/http/websocket.h"
#include "base/io.h"
#include "base/procinfo.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrantd/instance_testing.h"
#include "selfhost/cmd/lumbrantd/lumbrantd_testing.h"
#include "selfhost/internal/control/control.h"
#include "selfhost/internal/instance/instance.h"
#include "testkit/accountsite/accountsite.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/rawconn/rawconn.h"

namespace lumbrant::lumbrantd {
namespace {

using namespace std::chrono_literals;

using testing::kBin;

using testing::FreePort;
using testing::readFile;

// A blocking loopback connection for requests sent byte for byte (paths no client would clean).
class Raw {
 public:
  // from: the loopback address to connect from (another peer than 127.0.0.1); wait: the longest
  // wait of one read; rcvbuf: a receive buffer of that size, when not zero.
  explicit Raw(int port, const char* from = nullptr, int wait = 20, int rcvbuf = 0) {
    auto fd = testkit::rawconn::Dial("127.0.0.1:" + std::to_string(port), {.from = from != nullptr ? from : "",
                                                                           .rcvbuf = rcvbuf,
                                                                           .read_wait = std::chrono::seconds(wait)});
    EXPECT_TRUE(fd) << fd.error().message();
    if (fd) fd_ = std::move(*fd);
  }
  void Send(std::string_view s) { EXPECT_EQ(::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  std::string ReadUntil(std::string_view text) {
    char c;
    while (buf_.find(text) == std::string::npos && ::recv(fd_.get(), &c, 1, 0) == 1) buf_.push_back(c);
    return buf_;
  }
  // Reads until n bytes have come in all (or the peer closes, or a read waits too long).
  std::string ReadTo(size_t n) {
    char b[64 * 1024];
    for (ssize_t got; buf_.size() < n && (got = ::recv(fd_.get(), b, std::min(sizeof b, n - buf_.size()), 0)) > 0;) {
      buf_.append(b, static_cast<size_t>(got));
    }
    return buf_;
  }
  std::string ReadAll() {
    char b[4096];
    for (ssize_t n; (n = ::recv(fd_.get(), b, sizeof b, 0)) > 0;) buf_.append(b, static_cast<size_t>(n));
    return buf_;
  }

 private:
  base::UniqueFd fd_;
  std::string buf_;
};

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("", "entry-test-*");
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    file_.state_dir = dir_ + "/state";
    port_ = FreePort();
    entry_ = "127.0.0.1:" + std::to_string(port_);
    file_.entry.listen = {entry_};
    file_.entry.entry_key = "the-entry-key";
    file_.entry.loopback_key = "the-loopback-key";
  }
  void TearDown() override {
    if (proc_ && !proc_->TryWait().value_or(std::nullopt)) {
      (void)proc_->Signal(SIGTERM);
      auto h = base::PidHandle::Open(proc_->pid());
      if (h) h->WaitExit(60s);
      (void)proc_->Wait();
    }
    ASSERT_TRUE(base::RemoveAll(dir_));
  }

  // Adds a stand-in upstream named name on a fresh TCP port; returns its address.
  std::string upstream(const std::string& name, const std::string& probe) {
    return testing::addUpstream(file_, kBin, name, "127.0.0.1:" + std::to_string(FreePort()), probe);
  }

  // The three upstreams every entry has (stand-ins), each with handlers when not zero: enough
  // for every download of a test at once, however few CPUs the machine has.
  void upstreams(int handlers = 0) {
    file_.entry.backend = upstream("backend", "/health");
    file_.entry.frontend = upstream("frontend", "/health");
    file_.entry.dovreld = upstream("dovreld", "/dovrel/healthz");
    if (handlers == 0) return;
    for (auto& c : file_.components) c.argv.push_back("--max-handlers=" + std::to_string(handlers));
  }

  void start() {
    ASSERT_TRUE(instance::Save(dir_ + "/instance.json", file_));
    out_ = dir_ + "/lumbrantd.out";
    auto out = base::Open(out_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(out);
    base::ProcessSpec spec;
    spec.argv = {kBin + "/lumbrantd", "run", "--instance", dir_ + "/instance.json"};
    spec.inherit_env = true;
    spec.stdout_to = base::Output::Fd(out->get());
    spec.stderr_to = base::Output::Fd(out->get());
    auto p = base::Process::Start(spec);
    ASSERT_TRUE(p) << p.error().message();
    proc_.emplace(std::move(*p));
    std::string phase;
    bool ran = base::Eventually(
        [&] {
          auto s = control::GetStatus(file_.ControlPath());
          if (s) phase = s->phase;
          return phase == "running" || phase == "failed";
        },
        60s);
    ASSERT_TRUE(ran && phase == "running") << "lumbrantd never ran:\n" << log();
  }

  std::string log() {
    auto t = base::ReadFileLimited(out_, 4 << 20);
    return t ? *t : "";
  }

  // Binds the instance to an account whose owner is a new user of platform (see bindInstance).
  void bind(testkit::accountsite::Site& site, testkit::fakeplatform::Platform& platform) {
    auto owner = platform.AddUser("Owner", "owner@example.test");
    ASSERT_TRUE(testing::bindInstance(file_, dir_, entry_, site, platform, owner.id));
  }

  // Returns the threads of the running lumbrantd.
  int threads() {
    const std::string status = readFile("/proc/" + std::to_string(proc_->pid()) + "/status");
    for (std::string_view line : base::Split(status, "\n")) {
      if (line.starts_with("Threads:")) return static_cast<int>(base::Atoi(base::TrimSpace(line.substr(8))).value_or(-1));
    }
    return -1;
  }

  // Sends method target with extra header lines ("Name: value\r\n") on a new connection; returns
  // the whole answer.
  std::string ask(std::string_view method, std::string_view target, std::string_view extra = "") {
    Raw c(port_);
    c.Send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + entry_ +
           "\r\nConnection: close\r\n" + std::string(extra) + "\r\n");
    return c.ReadAll();
  }

  std::string dir_, entry_, out_;
  int port_ = 0;
  instance::File file_;
  std::optional<base::Process> proc_;
};

// What an answer must show: its status line, and texts it must and must not hold.
struct Want {
  const char* method;
  const char* target;
  std::string extra;
  int status;
  std::vector<std::string> has;
  std::vector<std::string> lacks;
};

void check(const std::string& got, const Want& w) {
  std::string line = "HTTP/1.1 " + std::to_string(w.status) + " ";
  EXPECT_TRUE(got.starts_with(line)) << w.method << " " << w.target << ":\n" << got;
  for (const auto& h : w.has) EXPECT_NE(got.find(h), std::string::npos) << w.method << " " << w.target << " lacks " << h << ":\n" << got;
  for (const auto& h : w.lacks) EXPECT_EQ(got.find(h), std::string::npos) << w.method << " " << w.target << " holds " << h << ":\n" << got;
}

TEST_F(Entry, RoutesStreamsAndMarks) {
  upstreams();
  file_.entry.gitea_socket = dir_ + "/gitea.sock";
  super::Component gitea;
  gitea.name = "gitea";
  gitea.argv = {kBin + "/fakeupstream", "--name=gitea", "--unix=" + file_.entry.gitea_socket};
  gitea.ready.unix_socket = file_.entry.gitea_socket;
  gitea.ready.unix_path = "/health";
  file_.components.push_back(gitea);
  start();

  const std::string host = "Host: " + entry_ + "\n";
  const std::string mark = "X-Lumbrant-Client: the-loopback-key\n";
  const std::string entryMark = "X-Lumbrant-Entry: the-entry-key\n";
  const std::string notFound = "\r\n\r\n404 page not found\n";
  const std::vector<Want> table = {
      // dovreld: path, query and Host as sent; forwarding fields afresh; the own user's mark.
      {"GET", "/dovrel/api/x?y=1", "X-Forwarded-For: 6.6.6.6\r\n", 200,
       {"dovreld GET /dovrel/api/x?y=1\n", host, "X-Forwarded-For: 127.0.0.1\n", "X-Forwarded-Host: " + entry_ + "\n",
        "X-Forwarded-Proto: http\n", mark},
       {"6.6.6.6", "X-Lumbrant-Entry"}},
      {"POST", "/dovrel/internals", "", 200, {"dovreld POST /dovrel/internals\n"}, {}},
      {"GET", "/dovrel/internal", "", 404, {notFound}, {"dovreld"}},
      {"GET", "/dovrel/internal/gitea-auth", "Cookie: session=owner\r\n", 404, {notFound}, {"owner@"}},
      {"GET", "/api/dovrel/internal/x", "", 404, {notFound}, {}},
      {"GET", "/dovrel%2finternal/x", "", 404, {notFound}, {}},
      // Unclean paths never reach a router that might clean them.
      {"GET", "/dovrel//internal/x", "", 400, {"bad request\n"}, {"dovreld"}},
      {"GET", "/dovrel/./internal", "", 400, {"bad request\n"}, {"dovreld"}},
      {"GET", "/dovrel/api/%2e%2e/internal/gitea-auth", "", 400, {"bad request\n"}, {"dovreld"}},
      {"GET", "/dovrel/api/x%2F..%2F..%2Finternal", "", 400, {"bad request\n"}, {"dovreld"}},
      {"GET", "//dovrel/api/x", "", 400, {"bad request\n"}, {}},
      // The platform server: its prefixes, with the entry key.
      {"GET", "/api/dovrel/x", "", 200, {"backend GET /api/dovrel/x\n", entryMark, mark}, {}},
      {"GET", "/ws", "", 200, {"backend GET /ws\n"}, {}},
      {"GET", "/ws/x", "", 200, {"backend GET /ws/x\n"}, {}},
      {"GET", "/health", "", 200, {"ok\n"}, {"frontend"}},
      {"PUT", "/uploads/a", "", 200, {"backend PUT /uploads/a\n"}, {}},
      {"GET", "/v1/m", "", 200, {"backend GET /v1/m\n"}, {}},
      {"GET", "/auth/login", "", 200, {"backend GET /auth/login\n"}, {}},
      // Header hygiene: fields only the entry sets never pass.
      {"GET", "/api/h",
       "X-WEBAUTH-USER: evil\r\nx-webauth-email: e@x\r\nX-Lumbrant-Owner: o\r\nX-Lumbrant-Entry: forged\r\n"
       "X-Lumbrant-Client: forged\r\n",
       200, {entryMark, mark}, {"evil", "e@x", "X-Lumbrant-Owner", "forged"}},
      // The front end: everything else.
      {"GET", "/", "", 200, {"frontend GET /\n", mark}, {}},
      {"GET", "/dovrel", "", 200, {"frontend GET /dovrel\n"}, {}},
      {"GET", "/wsx", "", 200, {"frontend GET /wsx\n"}, {}},
      {"GET", "/healthz", "", 200, {"frontend GET /healthz\n"}, {}},
      {"GET", "/health/", "", 200, {"frontend GET /health/\n"}, {}},
      {"GET", "/filesx", "", 200, {"frontend GET /filesx\n"}, {}},
      // Redirects.
      {"GET", "/files", "", 302, {"Location: /\r\n"}, {}},
      {"POST", "/myfiles/a/b", "", 302, {"Location: /\r\n"}, {}},
      {"GET", "/gitea", "", 308, {"Location: /gitea/\r\n"}, {}},
      // Gitea over its socket, the prefix cut; signed in as the owner once dovreld approves.
      {"GET", "/gitea/", "Cookie: session=owner\r\nX-Webauth-User: evil\r\n", 200,
       {"gitea GET /\n", "X-WEBAUTH-USER: lumbrant-owner\n", "X-WEBAUTH-EMAIL: owner@example.test\n",
        "Cookie: session=owner\n"},
       {"evil", "X-Lumbrant-Client"}},
      {"GET", "/gitea/explore?q=1", "Cookie: session=anon\r\n", 200, {"gitea GET /explore?q=1\n"}, {"X-WEBAUTH"}},
      {"GET", "/gitea/explore", "", 302, {"Location: /login?next=/gitea/explore\r\n"}, {"gitea GET"}},
      {"GET", "/gitea/o/r/info/refs?service=git-upload-pack", "Cookie: session=owner\r\n", 200,
       {"gitea GET /o/r/info/refs?service=git-upload-pack\n"}, {"Cookie", "X-WEBAUTH"}},
      {"GET", "/gitea/assets/app.css", "Cookie: session=owner\r\n", 200, {"gitea GET /assets/app.css\n"}, {"Cookie", "X-WEBAUTH"}},
      {"GET", "/gitea/api/v1/user", "Authorization: token t\r\nCookie: session=owner\r\n", 200,
       {"gitea GET /api/v1/user\n", "Authorization: token t\n"}, {"Cookie", "X-WEBAUTH"}},
      // A rebinding page: another name in Host, Origin equal to it; and a cross-site fetch.
      {"GET", "/", "Host: evil.test:" + std::to_string(port_) + "\r\nOrigin: http://evil.test:" + std::to_string(port_) + "\r\n",
       200, {"frontend GET /\n"}, {"X-Lumbrant-Client"}},
      {"GET", "/", "Origin: null\r\n", 200, {"frontend GET /\n"}, {"X-Lumbrant-Client"}},
      {"GET", "/", "Sec-Fetch-Site: cross-site\r\n", 200, {"frontend GET /\n"}, {"X-Lumbrant-Client"}},
  };
  for (const auto& w : table) {
    std::string extra = w.extra;
    std::string got;
    if (extra.starts_with("Host: ")) {
      // A request naming another host: sent whole here.
      Raw c(port_);
      c.Send(std::string(w.method) + " " + w.target + " HTTP/1.1\r\nConnection: close\r\n" + extra + "\r\n");
      got = c.ReadAll();
    } else {
      got = ask(w.method, w.target, extra);
    }
    check(got, w);
  }

  // Another operating-system user on the same machine gets no mark.
  if (::getuid() != 0) {
    GTEST_SKIP() << "a request as another user needs root to switch users with setpriv; "
                    "the rest of the table ran";
  }
  auto other = base::Run(base::Context::Background().WithTimeout(60s),
                         {.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/curl",
                                   "-sS", "http://" + entry_ + "/api/who"},
                          .stdout_to = base::Output::Capture(),
                          .stderr_to = base::Output::Capture()});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(other->stdout_text.find("backend GET /api/who\n"), std::string::npos) << other->stdout_text << other->stderr_text;
  EXPECT_NE(other->stdout_text.find(entryMark), std::string::npos);
  EXPECT_EQ(other->stdout_text.find("X-Lumbrant-Client"), std::string::npos) << other->stdout_text;
  // The same request as our own user gets it.
  auto own = base::Run(base::Context::Background().WithTimeout(60s),
                       {.argv = {"/usr/bin/curl", "-sS", "http://" + entry_ + "/api/who"}, .stdout_to = base::Output::Capture()});
  ASSERT_TRUE(own);
  EXPECT_NE(own->stdout_text.find(mark), std::string::npos) << own->stdout_text;
}

TEST_F(Entry, StreamsWebSocketsAndDownUpstreams) {
  upstreams();
  start();

  // NDJSON arrives line by line: each line is out before the next one exists.
  {
    Raw c(port_);
    c.Send("GET /dovrel/api/op/ndjson?n=3 HTTP/1.1\r\nHost: " + entry_ + "\r\n\r\n");
    std::string got = c.ReadUntil("{\"n\":1}\n");
    EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
    for (int i = 2; i <= 3; i++) {
      EXPECT_EQ(got.find("{\"n\":" + std::to_string(i) + "}"), std::string::npos);
      EXPECT_NE(ask("GET", "/dovrel/api/ndjson-next").find("next\n"), std::string::npos);
      got = c.ReadUntil("{\"n\":" + std::to_string(i) + "}\n");
      EXPECT_NE(got.find("{\"n\":" + std::to_string(i) + "}\n"), std::string::npos) << got;
    }
    EXPECT_NE(c.ReadUntil("\r\n0\r\n\r\n").find("\r\n0\r\n\r\n"), std::string::npos);
  }

  // A download with its length, every byte through.
  auto big = base::http::Client().Get(base::Context::Background().WithTimeout(60s), "http://" + entry_ + "/bytes?n=5000000");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body.size(), 5000000u);
  EXPECT_EQ(big->headers.Get("Content-Length"), "5000000");

  // WebSockets both ways, to each upstream by the route table.
  struct WS {
    const char* path;
    const char* upstream;
  };
  for (const auto& c : {WS{"/dovrel/api/terminal/ws", "dovreld"}, WS{"/ws", "backend"}, WS{"/_next/hmr", "frontend"}}) {
    auto ws = base::http::Dial(base::Context::Background().WithTimeout(20s), "ws://" + entry_ + c.path);
    ASSERT_TRUE(ws) << c.path << ": " << ws.error().message();
    for (std::string msg : {std::string("hello"), std::string(100000, 'z')}) {
      ASSERT_TRUE((*ws)->WriteText(msg));
      auto m = (*ws)->Read();
      ASSERT_TRUE(m) << c.path << ": " << m.error().message();
      EXPECT_EQ(m->data, std::string(c.upstream) + ":" + msg) << c.path;
    }
    EXPECT_TRUE((*ws)->Close(base::http::kCloseNormal, "", 10s));
  }

  // An upstream that is down: 502 in words for people, and one warning.
  file_.entry.frontend = "127.0.0.1:1";
  (void)proc_->Signal(SIGTERM);
  (void)proc_->Wait();
  proc_.reset();
  start();
  std::string got = ask("GET", "/somewhere");
  check(got, {"GET", "/somewhere", "", 502,
              {"Content-Type: text/plain; charset=utf-8\r\n", "\r\n\r\nlumbrant: 这个部分暂时没有响应，稍后刷新。\n"}, {}});
  std::string l = log();
  EXPECT_NE(l.find("msg=\"entry: upstream\" host=127.0.0.1:1 path=/somewhere err="), std::string::npos) << l;
}

TEST_F(Entry, GateLetsMachineTokensActAsTheOwner) {
  testkit::accountsite::Site site;
  site.AddKey("k1");
  ASSERT_TRUE(site.Start());
  testkit::fakeplatform::Platform platform;
  ASSERT_TRUE(platform.Start());
  bind(site, platform);
  file_.entry.backend = platform.URL().substr(std::string("http://").size());
  file_.entry.frontend = upstream("frontend", "/health");
  file_.entry.dovreld = upstream("dovreld", "/dovrel/healthz");
  start();

  const std::string t = site.MachineToken("k1", "machine-1", "account-1");
  const std::string bearer = "Authorization: Bearer " + t + "\r\n";
  check(ask("GET", "/api/lumbrant/ping"), {"GET", "/api/lumbrant/ping", "", 200, {R"({"machine_id":"machine-1","ok":true})"}, {}});
  check(ask("GET", "/dovrel/api/x", bearer + "Origin: https://app.example.test\r\n"),
        {"GET", "/dovrel/api/x", "", 200,
         {"dovreld GET /dovrel/api/x\n", "Authorization: Bearer tld_", "Origin: http://" + entry_ + "\n",
          "Access-Control-Allow-Origin: https://app.example.test\r\n"},
         {t}});
  check(ask("GET", "/dovrel/api/x", "Authorization: Bearer " + site.MachineToken("k1", "machine-2", "account-1") + "\r\n"),
        {"GET", "/dovrel/api/x", "", 401, {R"("code":"invalid_token")"}, {"dovreld"}});

  ask("GET", "/api/projects", bearer);
  auto seen = platform.Requests().back();
  ASSERT_EQ(seen.path, "/api/projects");
  EXPECT_EQ(seen.Header("X-Lumbrant-Owner"), base::HexEncode(base::HmacSha256("the-entry-key", "lumbrant-owner-v1")));
  EXPECT_FALSE(seen.headers.Has("Authorization"));
  EXPECT_EQ(platform.RequestsTo("POST /api/dovrel/internal/lumbrant/daemon-token").size(), 1u);
}

// One peer that holds stalled bodies and idle connections: requests with a refused machine token
// are answered from their head, the bodies wait without threads, the peer's idle connections
// make room for others, and everyone else is still served.
TEST_F(Entry, OnePeerCannotShutOthersOut) {
  testkit::accountsite::Site site;
  site.AddKey("k1");
  ASSERT_TRUE(site.Start());
  testkit::fakeplatform::Platform platform;
  ASSERT_TRUE(platform.Start());
  bind(site, platform);
  file_.entry.backend = platform.URL().substr(std::string("http://").size());
  file_.entry.frontend = upstream("frontend", "/health");
  file_.entry.dovreld = upstream("dovreld", "/dovrel/healthz");
  file_.entry.max_connections = 300;
  file_.entry.max_connections_per_peer = 200;
  file_.entry.held_body = 256 << 10;
  file_.entry.streams_per_peer = 4;
  start();
  const int before = threads();
  const std::string good = site.MachineToken("k1", "machine-1", "account-1");
  // Checks that other callers are served: a request without a body, a JSON POST, and the
  // owner's machine token with a body, each from another peer.
  auto othersServed = [&](const std::string& when) {
    const std::string host = "Host: " + entry_ + "\r\nConnection: close\r\n";
    const std::string json = "{\"a\":1}";
    for (const std::string& req : {
             "GET /dovrel/healthz HTTP/1.1\r\n" + host + "\r\n",
             "POST /dovrel/api/x HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
                 std::to_string(json.size()) + "\r\n\r\n" + json,
             "PUT /dovrel/api/save HTTP/1.1\r\n" + host + "Authorization: Bearer " + good +
                 "\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 's'),
         }) {
      Raw c(port_, "127.0.0.2", 2);
      c.Send(req);
      std::string got = c.ReadAll();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << when << ": " << req.substr(0, req.find('\r')) << ":\n" << got.substr(0, 300);
    }
  };

  othersServed("at first");  // the gate has the signing keys from here on

  // Refused machine tokens with stalled bodies: answered 401 from the head, at once.
  testkit::accountsite::Site impostor;
  impostor.AddKey("k1");
  const std::vector<std::string> refused = {site.MachineToken("k1", "machine-2", "account-1"),
                                            impostor.MachineToken("k1", "machine-1", "account-1")};
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 40; i++) {
    auto c = std::make_unique<Raw>(port_, nullptr, 5);
    c->Send("PUT /dovrel/api/save HTTP/1.1\r\nHost: " + entry_ + "\r\nAuthorization: Bearer " + refused[i % 2] +
            "\r\nOrigin: https://app.example.test\r\nContent-Length: 1000000\r\n\r\n" + std::string(10000, 'b'));
    // The gate's own answer, as when it refuses a request it has read whole.
    check(c->ReadAll(), {"PUT", "/dovrel/api/save", "", 401,
                         {"Access-Control-Allow-Origin: https://app.example.test\r\n", "Cache-Control: no-store\r\n",
                          R"({"error":{"code":"invalid_token","message":"机器令牌无效或已过期，请重新进入这台机器。"}})"},
                         {"dovreld"}});
    held.push_back(std::move(c));
  }

  // Stalled bodies under made-up credentials: short ones wait to be read ahead, holding no
  // thread; long ones, past what is read ahead, stream on a thread, a few per peer.
  for (int i = 0; i < 120; i++) {
    const bool longBody = i % 2 == 0;
    auto c = std::make_unique<Raw>(port_);
    c->Send("PUT /dovrel/api/save HTTP/1.1\r\nHost: " + entry_ + "\r\nAuthorization: Bearer made-up-" +
            std::to_string(i) + "\r\nContent-Length: " + (longBody ? "1000000" : "200000") + "\r\n\r\n" +
            std::string(longBody ? 300000 : 100000, 'b'));
    held.push_back(std::move(c));
  }
  othersServed("with stalled bodies");
  EXPECT_LT(threads(), before + 40) << "threads before: " << before;

  // Idle connections past the cap, kept alive after a request or silent from the start.
  for (int i = 0; i < 400; i++) {
    auto c = std::make_unique<Raw>(port_);
    if (i % 2 == 0) {
      c->Send("GET /dovrel/healthz HTTP/1.1\r\nHost: " + entry_ + "\r\n\r\n");
      c->ReadUntil("ok\n");
    }
    held.push_back(std::move(c));
  }
  othersServed("with idle connections");
  EXPECT_LT(threads(), before + 40) << "threads before: " << before;
}

// Answers nobody reads hold no entry handler and no thread: as many of them from one address as
// its share are answered (the rest 503: what an unread answer pins in the system's buffers is
// bounded so), the threads stay few, other addresses are served meanwhile, and an answer read at
// last arrives whole.
TEST_F(Entry, UnreadAnswersHoldNoHandlerNorThread) {
  upstreams(1024);
  ASSERT_NO_FATAL_FAILURE(start());
  const int before = threads();
  // An eighth of the entry's 4096 handlers for a checked caller, half of it for an address.
  constexpr int kShare = 256, kMore = 44;
  constexpr size_t kSize = 16000000;
  std::vector<std::unique_ptr<Raw>> unread;
  for (int i = 0; i < kShare + kMore; i++) {
    // A longer read wait: hundreds of answers start at once, slowly on a busy machine.
    unread.push_back(std::make_unique<Raw>(port_, "127.0.0.3", 120, 4096));
    unread.back()->Send("GET /bytes?n=" + std::to_string(kSize) + " HTTP/1.1\r\nHost: " + entry_ + "\r\n\r\n");
  }
  int answered = 0, refused = 0;
  for (auto& c : unread) {
    const std::string status = c->ReadUntil("\r\n");
    answered += status.starts_with("HTTP/1.1 200 ");
    refused += status.starts_with("HTTP/1.1 503 ");
  }
  EXPECT_EQ(answered, kShare) << log();
  EXPECT_EQ(refused, kMore);
  // Threads that took over loops while the answers' heads were on their way park as spares and
  // end once idle: with every answer still unread, none stays held by one.
  EXPECT_TRUE(base::Eventually([&] { return threads() < before + 16; }, std::chrono::seconds(40)))
      << "threads before: " << before << ", now " << threads();
  Raw other(port_, "127.0.0.2");
  other.Send("GET /dovrel/healthz HTTP/1.1\r\nHost: " + entry_ + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.ReadAll().starts_with("HTTP/1.1 200 "));
  auto first = std::find_if(unread.begin(), unread.end(), [](const auto& c) { return c->ReadUntil("\r\n").starts_with("HTTP/1.1 200 "); });
  ASSERT_NE(first, unread.end());
  const size_t head = (*first)->ReadUntil("\r\n\r\n").size();
  EXPECT_EQ((*first)->ReadTo(head + kSize).size(), head + kSize);
}

// People behind one address: a person dovreld has vouched for has a share of their own, while
// requests without a credential, with one nobody vouched for, with one only another upstream
// named, or with one dovreld refused since, share the address's pool, full here of requests
// that wait for their upstream.
TEST_F(Entry, PeopleBehindOneAddressHaveSharesOfTheirOwn) {
  upstreams(1024);
  ASSERT_NO_FATAL_FAILURE(start());
  const char* office = "127.0.0.5";
  const char* elsewhere = "127.0.0.6";
  auto bearer = [](const std::string& who) { return "Authorization: Bearer " + who + "\r\n"; };
  auto request = [&](const std::string& target, const std::string& extra) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + entry_ + "\r\nConnection: close\r\n" + extra + "\r\n";
  };
  auto ask = [&](const char* from, const std::string& target, const std::string& extra) {
    Raw c(port_, from);
    c.Send(request(target, extra));
    return c.ReadAll();
  };

  // dovreld's stand-in names alice and carol; a client's own naming goes nowhere, and dovreld's
  // never reaches the client.
  check(ask(office, "/dovrel/api/me", bearer("good-alice") + "X-Dovrel-Caller: u:mallory\r\n"),
        {"GET", "/dovrel/api/me", "", 200, {"Authorization: Bearer good-alice"}, {"X-Dovrel-Caller", "mallory"}});
  check(ask(office, "/dovrel/api/me", bearer("good-carol")), {"GET", "/dovrel/api/me", "", 200, {}, {"X-Dovrel-Caller"}});
  // dovreld refuses carol's credential now: the entry forgets it.
  check(ask(office, "/dovrel/api/revoked", bearer("good-carol")), {"GET", "/dovrel/api/revoked", "", 401, {}, {"X-Dovrel-Caller"}});
  // The front end names bob: no word of dovreld's.
  check(ask(office, "/page", bearer("good-bob")), {"GET", "/page", "", 200, {"frontend GET /page"}, {"X-Dovrel-Caller"}});

  // The office's pool of handlers (an eighth of the 4096 for a checked caller, half of that for
  // an address) is taken by requests without a credential that wait for their upstream.
  constexpr int kPool = 256;
  std::vector<std::unique_ptr<Raw>> holding;
  for (int i = 0; i < kPool; i++) {
    holding.push_back(std::make_unique<Raw>(port_, office, 60));
    holding.back()->Send(request("/dovrel/hold", ""));
  }
  ASSERT_TRUE(base::Eventually([&] { return ask(elsewhere, "/dovrel/held", "").ends_with("\n" + std::to_string(kPool) + "\n"); },
                               std::chrono::seconds(60)));

  struct Case {
    const char* name;
    const char* from;
    std::string extra;
    int status;
  };
  const Case cases[] = {
      {"a person dovreld vouched for", office, bearer("good-alice"), 200},
      {"no credential", office, "", 503},
      {"a made-up credential", office, bearer("made-up"), 503},
      {"named by the front end only", office, bearer("good-bob"), 503},
      {"refused by dovreld since", office, bearer("good-carol"), 503},
      {"another address", elsewhere, "", 200},
  };
  // Asked all at once: those left to the pool wait their turn a moment before their 503.
  std::vector<std::unique_ptr<Raw>> conns;
  for (const Case& c : cases) {
    conns.push_back(std::make_unique<Raw>(port_, c.from));
    conns.back()->Send(request("/dovrel/api/me", c.extra));
  }
  for (size_t i = 0; i < conns.size(); i++) {
    std::string got = conns[i]->ReadAll();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(cases[i].status) + " ")) << cases[i].name << ":\n" << got.substr(0, 300);
  }

  ask(elsewhere, "/dovrel/release", "");
  for (auto& c : holding) EXPECT_NE(c->ReadAll().find("held\n"), std::string::npos);
}

}  // namespace
}  // namespace lumbrant::lumbrantd
