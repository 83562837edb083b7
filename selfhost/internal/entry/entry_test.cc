/*
 * Checks the entry's pure request predicates directly, then its loopback mark through real
 * sockets. A raw client or curl talks to an entry server, whose Handler passes the request to an
 * upstream that echoes the X-Lumbrant-Client header it received, so each expectation is about what
 * an upstream sees rather than what the client sent. The LoopbackMark tests steer the peer lookup
 * through fields of the fixture, which have to be set before the request they are meant for. The
 * last test leaves the lookups at their defaults and needs curl, bwrap and unshare on the machine.
 */
#include "selfhost/internal/entry/entry.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/context.h"
#include "base/http/server.h"
#include "base/http/test_util.h"
#include "base/process.h"

namespace lumbrant::entry {
namespace {

namespace http = base::http;

TEST(EntryTest, PreviewHostsOriginsAndPaths) {
  struct HostCase {
    const char* host;
    const char* domain;
    bool want;
  };
  // What stands before the domain has to be one non-empty label: "a.b.preview.test" leaves "a.b"
  // and ".preview.test" leaves nothing, so both fail. Dots around the configured domain and the
  // case of the host make no difference.
  for (const auto& c : std::initializer_list<HostCase>{
           {"3000.preview.test", "preview.test", true},
           {"3000.Preview.Test:8080", ".preview.test.", true},
           {"a.b.preview.test", "preview.test", false},
           {"preview.test", "preview.test", false},
           {".preview.test", "preview.test", false},
           {"3000.preview.testx", "preview.test", false},
       }) {
    EXPECT_EQ(IsPreviewHost(c.host, c.domain), c.want) << c.host << " under " << c.domain;
  }

  struct OriginCase {
    const char* origin;  // nullptr: no Origin
    bool want;
  };
  for (const auto& c : std::initializer_list<OriginCase>{
           {nullptr, false},
           {"http://127.0.0.1:8080", false},
           {"http://LOCALHOST:8080", true},  // another name than Host
           {"http://127.0.0.1:9090", true},
           {"null", true},
           {"http://[bad", true},
       }) {
    http::Request r("GET", "/");
    r.set_host("127.0.0.1:8080");
    if (c.origin != nullptr) r.headers().Set("Origin", c.origin);
    EXPECT_EQ(CrossOrigin(r), c.want) << (c.origin ? c.origin : "no origin");
  }

  // Dots only matter when they make up the whole segment, so "a.b", "..c" and ".d" pass. In the
  // refused list, "x" and "" show that a path must also begin with a slash.
  for (const char* p : {"/", "/dovrel/api/x", "/gitea/", "/a/b/", "/a.b/..c/.d"}) EXPECT_FALSE(UncleanPath(p)) << p;
  for (const char* p : {"//dovrel/api", "/dovrel//internal/x", "/dovrel/./internal", "/a/..", "/.", "/a/../b", "x", ""}) {
    EXPECT_TRUE(UncleanPath(p)) << p;
  }
}

// The entry in front of one echoing front end, with the peer lookup replaced.
class LoopbackMark : public ::testing::Test {
 protected:
  void SetUp() override {
    // The closing ";" lets a reader tell an empty mark ("mark=;") from an answer that is missing
    // or cut short.
    upstream_ = std::make_unique<http::Server>([](http::Request& r, http::ResponseWriter& w) {
      (void)w.Write("mark=" + r.Header("X-Lumbrant-Client") + ";");
    });
    auto up = upstream_->Listen("127.0.0.1:0");
    ASSERT_TRUE(up);
    // The three upstreams share one address, so the echo answers whichever of them the path is
    // routed to. The fixed uid of 1000 keeps the outcome independent of the account that runs the
    // test.
    handler_ = std::make_unique<Handler>(Config{
        .backend = *up,
        .frontend = *up,
        .dovreld = *up,
        .loopback_key = "K",
        .peer_uid = [this](const peer::Endpoint&, const peer::Endpoint&) -> base::Result<int> {
          // Counted before the failure branch, so failed lookups show up in lookups_ too.
          lookups_++;
          if (peer_uid_ < 0) return base::Fail("peer: socket not found");
          return peer_uid_;
        },
        .peer_own_ns = [this](const peer::Endpoint&, const peer::Endpoint&) -> base::Result<bool> { return own_ns_; },
        .uid = 1000,
    });
    // The lambda reads handler_ at each request, which lets a test swap in another Handler behind
    // the listener that is already running.
    entry_ = std::make_unique<http::Server>([this](http::Request& r, http::ResponseWriter& w) { handler_->ServeHTTP(r, w); });
    auto addr = entry_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr);
    addr_ = *addr;
    port_ = addr_.substr(addr_.rfind(':') + 1);
  }

  // Asks path with extra header lines through the entry; returns the mark the upstream saw.
  std::string Mark(const std::string& host, const std::string& extra) {
    // "Connection: close" ends the answer with the connection, which is what ReadAll waits for.
    // Each line in extra must bring its own CRLF, as the blank line that ends the head follows
    // directly.
    http::testing::RawConn c(addr_);
    c.Send("GET /page HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra + "\r\n");
    std::string got = c.ReadAll();
    size_t at = got.find("mark=");
    // Skips the five characters of "mark=" and stops before the ";": with at = 100 and the ";" at
    // 106, the length is 106 - 100 - 5 = 1, giving "K".
    return at == std::string::npos ? "<no answer>" : got.substr(at + 5, got.find(';', at) - at - 5);
  }

  std::unique_ptr<http::Server> upstream_, entry_;
  std::unique_ptr<Handler> handler_;
  std::string addr_, port_;
  // A negative value makes the replaced lookup fail.
  int peer_uid_ = 1000;
  bool own_ns_ = true;
  std::atomic<int> lookups_{0};
};

TEST_F(LoopbackMark, OnlyOwnUserNamingTheEntryItself) {
  struct Case {
    const char* name;
    std::string host;
    std::string extra;
    // Two values are special: -1 makes the lookup fail, and -2 stands for uid 1000 with its
    // processes in another pid namespace.
    int peer_uid;
    const char* want;
  };
  const std::string own = "127.0.0.1:" + port_;
  // An empty want means that the request still reaches the upstream, only without a mark; a
  // request that got no answer would yield "<no answer>" and fail the case.
  const Case cases[] = {
      {"own user, own address", own, "", 1000, "K"},
      {"own user, localhost", "localhost:" + port_, "", 1000, "K"},
      {"own user, a name in capitals", "LOCALHOST:" + port_, "", 1000, "K"},
      {"own user, IPv6 loopback name", "[::1]:" + port_, "", 1000, "K"},
      {"the port with a leading zero", "127.0.0.1:0" + port_, "", 1000, ""},
      {"no port", "localhost", "", 1000, ""},
      {"same-origin fetch", own, "Origin: http://" + own + "\r\nSec-Fetch-Site: same-origin\r\n", 1000, "K"},
      {"typed in the address bar", own, "Sec-Fetch-Site: none\r\n", 1000, "K"},
      {"a forged mark is replaced", own, "X-Lumbrant-Client: forged\r\n", 1000, "K"},
      {"another user", own, "", 1001, ""},
      {"lookup fails", own, "", -1, ""},
      {"a forged mark of another user is dropped", own, "x-lumbrant-client: forged\r\n", 1001, ""},
      {"own user in another pid namespace", own, "", -2, ""},
      {"rebinding: another name, Origin equal to it", "evil.test:" + port_, "Origin: http://evil.test:" + port_ + "\r\n", 1000, ""},
      {"another port in Host", "127.0.0.1:1", "", 1000, ""},
      {"Origin null", own, "Origin: null\r\n", 1000, ""},
      {"cross-origin", own, "Origin: http://evil.test\r\n", 1000, ""},
      {"cross-site navigation", own, "Sec-Fetch-Site: cross-site\r\n", 1000, ""},
  };
  for (const auto& c : cases) {
    // Both fields are set anew for each case, so no case inherits the state of the one before.
    peer_uid_ = c.peer_uid == -2 ? 1000 : c.peer_uid;
    own_ns_ = c.peer_uid != -2;
    EXPECT_EQ(Mark(c.host, c.extra), c.want) << c.name;
  }
}

// The peer's owner is asked once per connection: every request of a kept-alive connection
// gets the mark, a new connection is asked again, and a failed lookup is not remembered.
TEST_F(LoopbackMark, AskedOncePerConnection) {
  // Without a "Connection: close" line, HTTP/1.1 keeps the connection open for further requests.
  const std::string ask = "GET /page HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\n\r\n";
  http::testing::RawConn kept(addr_);
  for (int i = 0; i < 3; ++i) {
    kept.Send(ask);
    EXPECT_TRUE(kept.ReadUntil("mark=K;").ends_with("mark=K;")) << i;
  }
  EXPECT_EQ(lookups_.load(), 1);
  // From here the lookup names another user, so an empty mark on the new connection shows that the
  // first connection's result was not carried over.
  peer_uid_ = 1001;
  http::testing::RawConn other(addr_);
  other.Send(ask);
  EXPECT_TRUE(other.ReadUntil("mark=;").ends_with("mark=;"));
  EXPECT_EQ(lookups_.load(), 2);

  peer_uid_ = -1;
  http::testing::RawConn failing(addr_);
  failing.Send(ask);
  EXPECT_TRUE(failing.ReadUntil("mark=;").ends_with("mark=;"));
  // The same connection now succeeds, which it could not if the failure had been stored for it.
  peer_uid_ = 1000;
  failing.Send(ask);
  EXPECT_TRUE(failing.ReadUntil("mark=K;").ends_with("mark=K;"));
  // One lookup for kept, one for other and two for failing: 1 + 1 + 2 = 4.
  EXPECT_EQ(lookups_.load(), 4);
}

TEST_F(LoopbackMark, NoKeyNoMarkAndNoLookup) {
  // Takes the place of the fixture's handler, this time without a loopback_key.
  handler_ = std::make_unique<Handler>(Config{.frontend = upstream_->addrs()[0],
                                              .peer_uid = [this](const peer::Endpoint&, const peer::Endpoint&) -> base::Result<int> {
                                                lookups_++;
                                                return 1000;
                                              },
                                              .uid = 1000});
  // The host and user would earn a mark if a key were set, so the missing key alone decides here;
  // the client's own header is still removed.
  EXPECT_EQ(Mark("127.0.0.1:" + port_, "X-Lumbrant-Client: forged\r\n"), "");
  EXPECT_EQ(lookups_.load(), 0);
}

// The real lookups: a client of this account gets the mark, the same client in a sandbox with a
// pid namespace of its own (as sessions and runs are) does not. Unprivileged, bwrap makes a user
// namespace for it; as root it needs none.
TEST(EntryLoopback, NoMarkForAProgramInAnotherPidNamespace) {
  http::Server upstream([](http::Request& r, http::ResponseWriter& w) {
    (void)w.Write("mark=" + r.Header("X-Lumbrant-Client") + ";");
  });
  auto up = upstream.Listen("127.0.0.1:0");
  ASSERT_TRUE(up);
  // With peer_uid, peer_own_ns and uid unset, the handler uses the system lookups and this
  // process's user id.
  Handler handler(Config{.backend = *up, .frontend = *up, .dovreld = *up, .loopback_key = "K"});
  http::Server entry([&](http::Request& r, http::ResponseWriter& w) { handler.ServeHTTP(r, w); });
  auto addr = entry.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const std::string url = "http://" + *addr + "/page";
  // Puts the given wrapper command in front of curl. A command that cannot be run returns its
  // error in angle brackets, and a curl that gets no answer returns empty text; neither can pass
  // for "mark=;".
  auto fetch = [&](std::vector<std::string> argv) {
    argv.insert(argv.end(), {"curl", "-sS", url});
    auto got = base::Run(base::Context::Background(), {.argv = argv,
                                              .inherit_env = true,
                                              .stdout_to = base::Output::Capture(),
                                              .stderr_to = base::Output::Capture()});
    if (!got) return "<" + got.error().message() + ">";
    return got->stdout_text;
  };
  EXPECT_EQ(fetch({}), "mark=K;");
  EXPECT_EQ(fetch({"bwrap", "--unshare-pid", "--dev-bind", "/", "/", "--"}), "mark=;");
  // unshare needs --fork because a new pid namespace holds only the children of the process that
  // asked for it, not that process itself.
  EXPECT_EQ(fetch({"unshare", "--pid", "--fork", "--map-root-user", "--"}), "mark=;");
}

}  // namespace
}  // namespace lumbrant::entry
