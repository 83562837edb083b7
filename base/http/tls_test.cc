// Tests of the TLS listener: preface, handshake, and the plain connection behind them.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/http/server.h"
#include "base/http/test_util.h"
#include "base/io.h"
#include "testkit/tlstest/tlstest.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testkit::tlstest::ClientOptions;

// A preface of one length byte and that many bytes of text: the client's address.
Preface lengthPrefixed(std::string_view head, const std::string&, const std::string&) {
  if (head.empty()) return {.need = 1};
  const size_t len = static_cast<unsigned char>(head[0]);
  if (len == 0) return {.refuse = true};
  if (head.size() < 1 + len) return {.need = 1 + len};
  return {.remote = std::string(head.substr(1))};
}

std::string preface(std::string_view addr) { return std::string(1, static_cast<char>(addr.size())) + std::string(addr); }

class TLSListen : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *MakeTempDir("", "tls-test-*");
    auto ca = testkit::tlstest::CA::Make(dir_);
    ASSERT_TRUE(ca) << ca.error().message();
    auto issued = (*ca)->Issue({"machine.test"}, Now() + 24h);
    ASSERT_TRUE(issued);
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/chain.pem", issued->chain, 0600));
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/key.pem", issued->key, 0600));
    ctx_ = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, (dir_ + "/chain.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, (dir_ + "/key.pem").c_str(), SSL_FILETYPE_PEM), 1);
  }
  void TearDown() override {
    server_.reset();
    SSL_CTX_free(ctx_);
    (void)RemoveAll(dir_);
  }

  // Starts a server whose handler answers the client's and its own address, then the body.
  std::string start(TLSOptions opts = {}) {
    server_ = std::make_unique<Server>([](Request& r, ResponseWriter& w) {
      auto body = r.ReadBody(64 << 20);
      if (r.path() == "/close") w.header().Set("Connection", "close");
      (void)w.Write(r.remote_addr() + " " + r.local_addr() + "\n" + (body ? *body : ""));
    });
    opts.context = ctx_;
    if (!opts.preface) opts.preface = lengthPrefixed;
    auto addr = server_->ListenTLS("127.0.0.1:0", std::move(opts));
    EXPECT_TRUE(addr) << addr.error().message();
    return addr ? *addr : "";
  }

  std::string dir_;
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<Server> server_;
};

TEST_F(TLSListen, RequestsReportThePrefaceAddressAndCarryBodiesBothWays) {
  const std::string addr = start();
  auto c = testkit::tlstest::Client::Dial(addr, {.preface = preface("203.0.113.7:4711")});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->ALPN(), "");  // the test's context names no protocol
  const std::string big(3 << 20, 'x');
  for (const std::string& body : {std::string("small"), big}) {
    auto r = (*c)->Do("POST", "/echo", {}, body);  // the same connection, kept alive
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "203.0.113.7:4711 " + addr + "\n" + body);
  }
  // A server that closes ends the TLS session properly, so the client can tell it from a cut.
  auto r = (*c)->Do("GET", "/close");
  ASSERT_TRUE(r);
  std::string rest;
  auto clean = (*c)->ReadToClose(&rest);
  ASSERT_TRUE(clean);
  EXPECT_TRUE(*clean);
}

TEST_F(TLSListen, AnEmptyRemoteKeepsThePeerAddress) {
  const std::string addr = start({.preface = [](std::string_view, const std::string&, const std::string&) {
    return Preface{};
  }});
  auto c = testkit::tlstest::Client::Dial(addr);
  ASSERT_TRUE(c) << c.error().message();
  auto r = (*c)->Do("GET", "/");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.starts_with("127.0.0.1:")) << r->body;
}

TEST_F(TLSListen, RefusedOrStalledConnectionsAreClosedWithoutHoldingUpOthers) {
  const std::string addr = start({.preface = lengthPrefixed, .preface_timeout = 3s, .handshake_timeout = 3s});
  // A refused preface: closed at once, nothing sent.
  {
    RawConn raw(addr);
    raw.Send(std::string(1, '\0'));
    EXPECT_EQ(raw.ReadAll(), "");
  }
  // One that never finishes its preface, and one that never starts its handshake.
  RawConn stalled(addr);
  stalled.Send(std::string(1, '\x20'));
  RawConn silent(addr);
  silent.Send(preface("198.51.100.1:1"));
  // Meanwhile others are served: the stalled ones are still open after them.
  for (int i = 0; i < 3; i++) {
    auto c = testkit::tlstest::Client::Dial(addr, {.preface = preface("198.51.100.2:2")});
    ASSERT_TRUE(c) << c.error().message();
    auto r = (*c)->Do("GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_FALSE(stalled.Readable());
  EXPECT_FALSE(silent.Readable());
  // Both stalled ones are closed by their limits.
  EXPECT_EQ(stalled.ReadAll(), "");
  EXPECT_EQ(silent.ReadAll(), "");
}

TEST_F(TLSListen, ShutdownClosesIdleConnectionsAndStopsAccepting) {
  const std::string addr = start();
  auto c = testkit::tlstest::Client::Dial(addr, {.preface = preface("192.0.2.1:9")});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Do("GET", "/"));
  ASSERT_TRUE(server_->Shutdown(Context::Background().WithTimeout(5s)));
  std::string rest;
  auto clean = (*c)->ReadToClose(&rest);
  ASSERT_TRUE(clean);
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(testkit::tlstest::Refused(addr, {.preface = preface("192.0.2.1:9")}));
}

TEST_F(TLSListen, AHandlerCanTakeTheConnectionOver) {
  server_ = std::make_unique<Server>([](Request&, ResponseWriter& w) {
    auto conn = w.Hijack();
    if (!conn) return;
    (void)(*conn)->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    char buf[64];
    auto n = (*conn)->Read(buf, sizeof buf);
    if (n && *n > 0) (void)(*conn)->Write("echo:" + std::string(buf, *n));
  });
  auto addr = server_->ListenTLS("127.0.0.1:0", {.context = ctx_});
  ASSERT_TRUE(addr);
  auto c = testkit::tlstest::Client::Dial(*addr);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\nping"));
  std::string got;
  (void)(*c)->ReadToClose(&got);
  EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\n\r\necho:ping");
}

}  // namespace
}  // namespace base::http
