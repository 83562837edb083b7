// Tests of the PROXY protocol header, the tunnel's log and the relay client's configuration.
#include <openssl/ssl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/http/test_util.h"
#include "base/io.h"
#include "base/timefmt.h"
#include "selfhost/internal/remote/frpc.h"
#include "selfhost/internal/remote/proxy.h"
#include "selfhost/internal/remote/tunnel_state.h"
#include "testkit/tlstest/tlstest.h"

namespace lumbrant::remote {
namespace {

using testkit::tlstest::ProxyV2;
using testkit::tlstest::ProxyV2Raw;

// Feeds a header to the preface reader as the listener does; returns the client it reports, or
// "refused".
std::string readHeader(const base::http::PrefaceReader& read, const std::string& bytes) {
  // Starts with nothing read, then hands over exactly as many bytes as the reader asked for,
  // always from the beginning of the header. A valid header therefore takes three calls: empty, 16
  // bytes, and the whole header.
  std::string head;
  for (;;) {
    base::http::Preface p = read(head, "127.0.0.1:40000", "127.0.0.1:18085");
    if (p.refuse) return "refused";
    if (p.need == 0) return p.remote.empty() ? "127.0.0.1:40000" : p.remote;
    if (p.need > bytes.size()) return "refused";  // the connection would time out
    head = bytes.substr(0, p.need);
  }
}

// Each case goes through the full sequence of reads, so ProxyV2Length and ProxyV2Source are tested
// together. A header that is valid but names no usable source must keep the peer, while a
// malformed one must be refused.
TEST(ProxyHeaderTest, ReportsTheSourceOrKeepsThePeer) {
  const auto read = ProxyV2Preface();
  const std::string ext(500, '\x01');
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {ProxyV2("203.0.113.9:5555", "10.0.0.1:443"), "203.0.113.9:5555"},
      {ProxyV2("[2001:db8::7]:4444", "[2001:db8::1]:443"), "[2001:db8::7]:4444"},
      {ProxyV2("203.0.113.9:5555", "10.0.0.1:443", 1, ext), "203.0.113.9:5555"},           // extensions ignored
      {ProxyV2("203.0.113.9:5555", "10.0.0.1:443", 0), "127.0.0.1:40000"},                 // LOCAL
      {ProxyV2Raw(1, 1, std::string(11, '\x01')), "127.0.0.1:40000"},                       // IPv4 block too short
      {ProxyV2Raw(1, 2, std::string(35, '\x01')), "127.0.0.1:40000"},                       // IPv6 block too short
      {ProxyV2Raw(1, 3, std::string(216, 'u')), "127.0.0.1:40000"},                         // AF_UNIX
      {ProxyV2Raw(1, 1, std::string(12, '\x01') + std::string(500, 'x')), "1.1.1.1:257"},    // 512 after the fixed part
      {ProxyV2Raw(1, 1, std::string(513, '\x01')), "refused"},                              // too long
      {"PROXY TCP4 203.0.113.9 10.0.0.1 5555 443\r\n", "refused"},                          // version 1
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + std::string(40, 'r'), "refused"},  // a ClientHello
  };
  for (const auto& c : cases) EXPECT_EQ(readHeader(read, c.bytes), c.want) << c.want;

  std::string v1 = ProxyV2("203.0.113.9:5555", "10.0.0.1:443");
  // The signature stays intact, so only the version test can refuse this header: 0x11 shifted
  // right by four is 1, not 2.
  v1[12] = 0x11;  // version 1 in the binary form
  EXPECT_EQ(readHeader(read, v1), "refused");
  EXPECT_EQ(ProxyV2Length(v1).error().message(), "proxy: no PROXY v2 header");
  EXPECT_EQ(ProxyV2Length(ProxyV2Raw(1, 1, std::string(513, 'x'))).error().message(), "proxy: header too long");
}

TEST(TunnelListenerTest, OnlyLoopbackPeersOfOurOwnUser) {
  // Records the port of every look-up, which lets the test tell a peer refused after a look-up
  // from one refused before it.
  std::vector<std::string> looked;
  const auto admit = OwnLocalPeer(
      [&](const peer::Endpoint& p, const peer::Endpoint&) -> base::Result<int> {
        looked.push_back(std::to_string(p.port));
        // The peer's port picks the outcome: 1 is owned by the admitted user, 2 by another user,
        // and any other port fails the look-up.
        if (p.port == 1) return 1000;
        if (p.port == 2) return 1001;
        return base::Fail("peer: socket not found");
      },
      1000);
  struct Case {
    std::string peer;
    bool admitted;
  } cases[] = {
      {"127.0.0.1:1", true},   // our user
      {"127.0.0.1:2", false},  // another user of the machine
      {"127.0.0.1:3", false},  // not found
      {"[::1]:1", true},
      {"192.0.2.1:1", false},  // not a local peer: not even looked up
      {"nonsense", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admit(c.peer, "127.0.0.1:18085"), c.admitted) << c.peer;
  // Six peers but four look-ups: the non-loopback address and the unparsable one must be turned
  // away before the look-up is reached. The last "1" comes from the IPv6 loopback peer.
  EXPECT_EQ(looked, (std::vector<std::string>{"1", "2", "3", "1"}));
}

// A peer look-up that hangs holds up no other connection: while it hangs for more connections
// than the listener has event loops, a relay's connection is still admitted and served.
TEST(TunnelListenerTest, AHangingLookupHoldsUpNoOtherConnection) {
  const std::string dir = *base::MakeTempDir("", "tunnel-listener-*");
  auto ca = testkit::tlstest::CA::Make(dir);
  ASSERT_TRUE(ca);
  auto issued = (*ca)->Issue({"m1.relay.test"}, base::Now() + std::chrono::hours(24));
  ASSERT_TRUE(issued);
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/chain.pem", issued->chain, 0600));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/key.pem", issued->key, 0600));
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, (dir + "/chain.pem").c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM), 1);

  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. With 8
  // hardware threads this gives 18 hanging look-ups.
  const int hanging = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 2;
  // The look-ups' state is shared with them: a worker may still be leaving one after the test.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    // calls counts every look-up entered and decides which ones hang; waiting counts those that
    // have reached the wait, and is what the test watches. All fields are guarded by mu.
    int calls = 0, waiting = 0;
    bool release = false;
  };
  auto st = std::make_shared<State>();
  auto lookup = [st, hanging](const peer::Endpoint&, const peer::Endpoint&) -> base::Result<int> {
    std::unique_lock lock(st->mu);
    // The count is compared before it is raised, so with 18 hanging look-ups calls 0 to 17 block
    // and the next one returns at once.
    if (st->calls++ < hanging) {
      ++st->waiting;
      st->cv.notify_all();
      // The wait gives up the mutex while blocked, so other look-ups can still enter and be
      // counted. The predicate also covers a release that was set before the wait began.
      st->cv.wait(lock, [&] { return st->release; });
    }
    return static_cast<int>(::getuid());
  };
  // Echoes the remote address the server holds for the request, so the response body shows whether
  // the source from the PROXY header reached the handler.
  auto server = std::make_unique<base::http::Server>(
      [](base::http::Request& r, base::http::ResponseWriter& w) { (void)w.Write(r.remote_addr()); });
  base::http::TLSOptions opts = TunnelListener(ctx, OwnLocalPeer(lookup, static_cast<int>(::getuid())));
  // One worker more than there are hanging look-ups, which leaves one free for the relay's
  // connection. With only as many workers as hanging look-ups, that connection would wait for a
  // release that comes after it.
  opts.admit_workers = hanging + 1;
  auto addr = server->ListenTLS("127.0.0.1:0", std::move(opts));
  ASSERT_TRUE(addr) << addr.error().message();
  // Whatever happens, the hanging look-ups end before the test does.
  auto unblock = [st] {
    std::lock_guard lock(st->mu);
    st->release = true;
    st->cv.notify_all();
  };
  // A failed ASSERT returns from the test at once, skipping the unblock call further down. Being
  // declared after server, this object is destroyed before it, so the look-ups are released before
  // the server is torn down.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{unblock};

  // Holds the connections open for the rest of the test; each one occupies a worker with its
  // look-up.
  std::vector<std::unique_ptr<base::http::testing::RawConn>> stuck;
  for (int i = 0; i < hanging; i++) stuck.push_back(std::make_unique<base::http::testing::RawConn>(*addr));
  {
    // A safety net only: the look-ups start as soon as their connections are accepted.
    std::unique_lock lock(st->mu);
    // All the hanging look-ups must be in place before the relay's connection is dialled.
    // Otherwise its own look-up could be among the first ones and block too.
    ASSERT_TRUE(st->cv.wait_for(lock, std::chrono::seconds(30), [&] { return st->waiting == hanging; }))
        << st->waiting << " of " << hanging << " look-ups started";
  }
  auto c = testkit::tlstest::Client::Dial(*addr, {.preface = ProxyV2("203.0.113.9:5555", "10.0.0.1:443")});
  ASSERT_TRUE(c) << c.error().message();
  auto r = (*c)->Do("GET", "/");
  ASSERT_TRUE(r) << r.error().message();
  // The client really connects from loopback, so this address can only have come from the header.
  EXPECT_EQ(r->body, "203.0.113.9:5555");

  // Release first, then destroy the server, then free the context it was given. The guard calls
  // unblock once more at the end of the scope, which merely sets release again.
  unblock();
  server.reset();
  SSL_CTX_free(ctx);
  (void)base::RemoveAll(dir);
}

// Covers both the choice of line and the text of the reason. A later noise line leaves an earlier
// result standing, trailing blanks are trimmed from the reason, and a phrase without its colon
// still gives "error" but with no reason.
TEST(TunnelStateTest, TheLastRecognisedLineDecides) {
  std::string dir = *base::MakeTempDir("", "tunnel-state-*");
  const std::string log = dir + "/frpc.log";
  struct Case {
    std::string text;
    TunnelReading want;
  } cases[] = {
      {"", {}},
      {"noise\n", {}},
      {"a start frpc service for config file x\n", {"starting", "", true}},
      {"start frpc service for config file x\n[lumbrant] start proxy success\n", {"on", "", true}},
      {"start proxy success\nstart frpc service for config file x\n", {"starting", "", true}},
      {"start proxy success\nlogin to the server failed: token invalid  \t\nnoise\n",
       {"error", "token invalid", true}},
      {"connect to server error: dial tcp: refused\n", {"error", "dial tcp: refused", true}},
      {"start error without the colon\n", {"error", "", true}},
      {"[x] start error: proxy [lumbrant] subdomain taken", {"error", "proxy [lumbrant] subdomain taken", true}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(log, c.text, 0600));
    TunnelReading got = TunnelState(log);
    EXPECT_EQ(got.state, c.want.state) << c.text;
    EXPECT_EQ(got.reason, c.want.reason) << c.text;
    EXPECT_EQ(got.found, c.want.found) << c.text;
  }
  // A missing file and an empty path give the same reading as a log with nothing recognised.
  EXPECT_FALSE(TunnelState(dir + "/none.log").found);
  EXPECT_FALSE(TunnelState("").found);

  // Only the log's end is read: a line before the last 32 KiB is gone, a cut first line counts.
  std::string text = "start proxy success\n" + std::string(kTunnelLogTail, '.') + "\n";
  // The dots and the final newline come to 32769 bytes, one more than the tail, so the success
  // line lies wholly before the part that is read.
  ASSERT_TRUE(base::WriteFileAtomic(log, text, 0600));
  EXPECT_FALSE(TunnelState(log).found);
  // The first line is 39 bytes with its newline and the dots are 36 short of the tail, so the text
  // is 3 bytes too long. Reading starts at the fourth x, and the phrase after it is still whole.
  text = "xxxxxxlogin to the server failed: late\n" + std::string(kTunnelLogTail - 36, '.');
  ASSERT_TRUE(base::WriteFileAtomic(log, text, 0600));
  EXPECT_EQ(TunnelState(log).reason, "late");
  (void)base::RemoveAll(dir);
}

TEST(FrpcConfigTest, OneRelaysConfiguration) {
  account::Relay r{.name = "hk",
                   .server = "hk.relay.example",
                   .port = 7000,
                   .token = "to\"k\\en\x01",
                   .user = "m1",
                   .subdomain = "m-1",
                   .url = "https://m-1.hk.relay.example",
                   .tls = true};
  // The token holds a quote, a backslash and a control character, so the expected text also checks
  // that values are escaped before they are written.
  EXPECT_EQ(FrpcConfig(18085, "/d/.system/log/frpc-hk.log", r),
            "# Written by lumbrant from GET /api/machines/me/tunnel; rewritten on every start.\n"
            "serverAddr = \"hk.relay.example\"\n"
            "serverPort = 7000\n"
            "user = \"m1\"\n"
            "loginFailExit = false\n"
            "transport.tls.enable = true\n"
            "transport.tcpMux = false\n"
            "transport.poolCount = 5\n"
            "metadatas.token = \"to\\\"k\\\\en\\u0001\"\n"
            "log.to = \"/d/.system/log/frpc-hk.log\"\n"
            "log.level = \"info\"\n"
            "log.maxDays = 7\n"
            "\n"
            "[[proxies]]\n"
            "name = \"lumbrant\"\n"
            "type = \"https\"\n"
            "localIP = \"127.0.0.1\"\n"
            "localPort = 18085\n"
            "subdomain = \"m-1\"\n"
            "transport.proxyProtocolVersion = \"v2\"\n");
  // With multiplexing on, the connection pool line must disappear altogether, not just change its
  // value.
  r.tcp_mux = true;
  const std::string muxed = FrpcConfig(1, "l", r);
  EXPECT_NE(muxed.find("transport.tcpMux = true\n"), std::string::npos);
  EXPECT_EQ(muxed.find("poolCount"), std::string::npos);

  EXPECT_EQ(TOMLString("\b\t\n\f\r\x1f\x7f é\xff"), "\"\\b\\t\\n\\f\\r\\u001F\\u007F é\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace lumbrant::remote
