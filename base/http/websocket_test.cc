#include "base/http/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/http/router.h"
#include "base/http/server.h"
#include "base/http/test_util.h"

namespace base::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A server whose /ws route upgrades and hands the connection to a per-test loop.
class WebSocketTest : public ::testing::Test {
 protected:
  void Start(std::function<void(WebSocket&)> loop, UpgradeOptions options = {}) {
    loop_ = std::move(loop);
    router_.Handle("GET /ws", [this, options](Request& r, ResponseWriter& w) {
      ++handlers_;
      w.header().Set("Cache-Control", "no-store");
      if (auto ws = Upgrade(r, w, options)) {
        loop_(**ws);
      } else {
        upgrade_error_ = ws.error().message();
      }
      --handlers_;
    });
    server_ = std::make_unique<Server>(router_.AsHandler());
    auto addr = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr);
    addr_ = *addr;
  }

  std::unique_ptr<WebSocket> DialOK(const Headers& headers = {}) {
    auto ws = Dial(base::Context::Background().WithTimeout(seconds(10)), "ws://" + addr_ + "/ws", headers);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
    return ws ? std::move(*ws) : nullptr;
  }

  // Upgraded handlers are not waited for by the server: wait here before the fixture dies.
  void TearDown() override {
    server_->Close();
    for (int i = 0; i < 500 && handlers_ > 0; ++i) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(handlers_, 0);
  }

  std::atomic<int> handlers_{0};
  Router router_;
  std::function<void(WebSocket&)> loop_;
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::string upgrade_error_;
};

// Echoes every message with its type until the peer closes; then answers with the close code.
void EchoLoop(WebSocket& ws) {
  for (;;) {
    auto m = ws.Read();
    if (!m) return;
    if (!ws.Write(m->type, m->data, seconds(10))) return;
  }
}

TEST_F(WebSocketTest, EchoesTextAndBinaryAndCloses) {
  std::atomic<int> server_saw_code{0};
  Start([&](WebSocket& ws) {
    for (;;) {
      auto m = ws.Read();
      if (!m) {
        if (auto* info = m.error().As<CloseInfo>()) server_saw_code = info->code;
        return;
      }
      (void)ws.Write(m->type, m->data, seconds(10));
    }
  });
  auto ws = DialOK();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteText("hello"));
  std::string binary("\x00\x01\xff", 3);
  ASSERT_TRUE(ws->WriteBinary(binary));
  std::string big(200000, 'z');
  ASSERT_TRUE(ws->WriteText(big));
  auto a = ws->Read();
  auto b = ws->Read();
  auto c = ws->Read();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->type, MessageType::kText);
  EXPECT_EQ(a->data, "hello");
  EXPECT_EQ(b->type, MessageType::kBinary);
  EXPECT_EQ(b->data, binary);
  EXPECT_EQ(c->data, big);
  EXPECT_TRUE(ws->Close(kCloseNormal, "bye", seconds(5)));
  ws.reset();
  for (int i = 0; i < 1000 && server_saw_code == 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(server_saw_code, kCloseNormal);
}

TEST_F(WebSocketTest, ServerCloseCodeAndReasonReachTheClient) {
  Start([](WebSocket& ws) {
    (void)ws.WriteText("last words", seconds(5));
    (void)ws.Close(kCloseNormal, "session ended", seconds(1));
  });
  auto ws = DialOK();
  ASSERT_TRUE(ws);
  auto m = ws->Read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "last words");
  auto end = ws->Read();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kWebSocketClosed));
  const CloseInfo* info = end.error().As<CloseInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, 1000);
  EXPECT_EQ(info->reason, "session ended");
  EXPECT_EQ(end.error().message(), "websocket: close 1000 (normal): session ended");
}

TEST_F(WebSocketTest, ReadLimitEndsTheConnection) {
  std::atomic<bool> limited{false};
  base::Context done = base::Context::Background();
  Start([&, done](WebSocket& ws) {
    ws.SetReadLimit(1024);
    auto ok = ws.Read();
    auto m = ws.Read();
    limited = ok && !m && m.error().Is(kReadLimit);
    done.Cancel();
  });
  auto ws = DialOK();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteText(std::string(1024, 'a')));
  ASSERT_TRUE(ws->WriteText(std::string(1025, 'a')));
  auto end = ws->Read();
  ASSERT_FALSE(end);
  const CloseInfo* info = end.error().As<CloseInfo>();
  ASSERT_NE(info, nullptr) << end.error().message();
  EXPECT_EQ(info->code, kCloseMessageTooBig);
  ASSERT_TRUE(done.WaitFor(seconds(10)));
  EXPECT_TRUE(limited);
}

TEST_F(WebSocketTest, PongsMoveTheReadDeadline) {
  // The server reads with a deadline that every pong moves, like a terminal's keepalive: the first
  // pongs push it far out, the last one pulls it in, and only then does the read give up.
  static constexpr int kPings = 4;
  std::atomic<int> pongs{0};
  std::atomic<bool> timed_out{false};
  base::Context done = base::Context::Background();
  Start([&, done](WebSocket& ws) {
    ws.SetReadDeadline(WebSocket::Clock::now() + seconds(60));
    ws.SetPongHandler([&](std::string_view payload) {
      if (payload != "p") return;
      const bool last = ++pongs == kPings;
      ws.SetReadDeadline(WebSocket::Clock::now() + (last ? milliseconds(50) : milliseconds(60000)));
    });
    std::thread pinger([&ws] {
      for (int i = 0; i < kPings; ++i) {
        if (!ws.Ping("p", seconds(10))) return;
      }
    });
    auto m = ws.Read();  // the client sends nothing: only pongs move this read's deadline
    timed_out = !m && m.error().Is(base::kDeadlineExceeded);
    pinger.join();
    done.Cancel();
  });
  auto ws = DialOK();
  ASSERT_TRUE(ws);
  // Reading answers the server's pings; the read ends when the server gives up.
  auto end = ws->Read();
  EXPECT_FALSE(end);
  ASSERT_TRUE(done.WaitFor(seconds(30)));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(pongs, kPings);
}

TEST_F(WebSocketTest, WritesFromOneThreadWhileAnotherReads) {
  Start(EchoLoop);
  auto ws = DialOK();
  ASSERT_TRUE(ws);
  constexpr int kCount = 200;
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(ws->WriteText(std::to_string(i), seconds(5)));
  });
  for (int i = 0; i < kCount; ++i) {
    auto m = ws->Read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->data, std::to_string(i));
  }
  writer.join();
}

TEST_F(WebSocketTest, RefusesBadHandshakes) {
  UpgradeOptions opts;
  opts.check_origin = [](const Request& r) { return r.Header("Origin") == "https://good.example"; };
  Start(EchoLoop, opts);
  auto refused = Dial(base::Context::Background(), "ws://" + addr_ + "/ws", {{"Origin", "https://evil.example"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kBadHandshake));
  EXPECT_NE(refused.error().message().find("status 403"), std::string::npos);
  EXPECT_TRUE(DialOK({{"Origin", "https://good.example"}}));

  // A plain GET to the WebSocket route is answered 400 by the upgrade.
  testing::RawConn c(addr_);
  c.Send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 400 Bad Request"));
  EXPECT_NE(upgrade_error_.find("'upgrade' token not found"), std::string::npos);
}

TEST_F(WebSocketTest, UpgradeAnswerCarriesHandlerHeaders) {
  Start(EchoLoop);
  testing::RawConn c(addr_);
  c.Send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-store\r\n"), std::string::npos);
}

// A browser carrying many cookies still opens its WebSocket: the request head is far larger than
// the stream's own read buffer. So does a client that sends its first frame right behind the head.
TEST_F(WebSocketTest, LargeHeadsAndEarlyFramesUpgrade) {
  Start(EchoLoop);
  auto ws = DialOK({{"Cookie", "a=" + std::string(8 << 10, 'c')}, {"User-Agent", std::string(300, 'u')}});
  ASSERT_TRUE(ws) << upgrade_error_;
  ASSERT_TRUE(ws->WriteText("big head"));
  auto m = ws->Read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "big head");

  testing::RawConn c(addr_);
  // A masked text frame "zq" (mask 0), sent with the head in one write.
  c.Send("GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nCookie: a=" +
         std::string(2000, 'c') + "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
         std::string("\x81\x82\0\0\0\0zq", 8));
  std::string got = c.ReadUntil("zq");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
  EXPECT_TRUE(got.ends_with(std::string("\x81\x02zq", 4))) << got;
}

// Receive serves WebSockets without a handler waiting on each: many open ones, idle between
// messages, hold no thread each.
TEST(WebSocketReceiveTest, EchoesWithoutHoldingAThreadEach) {
  testing::QuietMonitor quiet;
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  std::vector<std::string> end_texts;
  std::vector<std::shared_ptr<WebSocket>> open;
  Router router;
  router.Handle("GET /ws", [&](Request& r, ResponseWriter& w) {
    auto up = Upgrade(r, w);
    if (!up) return;
    std::shared_ptr<WebSocket> ws = std::move(*up);
    WebSocket* raw = ws.get();
    {
      std::lock_guard<std::mutex> lock(mu);
      open.push_back(ws);
    }
    ws->Receive([&, raw](Result<Message> m) {
      if (m) {
        (void)raw->Write(m->type, "echo " + m->data, seconds(5));
        return;
      }
      std::lock_guard<std::mutex> lock(mu);
      end_texts.push_back(m.error().message());
      ++ended;
      cv.notify_all();
    });
  });
  auto server = std::make_unique<Server>(router.AsHandler());
  auto addr = server->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const int before = testing::ThreadsNow();

  constexpr int kSockets = 32;
  auto ctx = base::Context::Background().WithTimeout(seconds(10));
  std::vector<std::unique_ptr<WebSocket>> clients;
  for (int i = 0; i < kSockets; ++i) {
    auto ws = Dial(ctx, "ws://" + *addr + "/ws");
    ASSERT_TRUE(ws) << ws.error().message();
    clients.push_back(std::move(*ws));
  }
  // All open and idle: a thread each (as a handler blocked in Read takes) would show here. Spare
  // threads from the handshakes may too: a handshake's handler thread that has not parked yet
  // when the next handshake comes makes the server start another, more of them the busier the
  // machine, but never near one a socket.
  EXPECT_LT(testing::ThreadsNow() - before, kSockets / 2);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kSockets; ++i) {
      ASSERT_TRUE(clients[i]->WriteText(std::to_string(i)));
      ASSERT_TRUE(clients[i]->WriteBinary("b" + std::to_string(round)));
    }
    for (int i = 0; i < kSockets; ++i) {
      auto t = clients[i]->Read();
      auto b = clients[i]->Read();
      ASSERT_TRUE(t && b);
      EXPECT_EQ(t->data, "echo " + std::to_string(i));
      EXPECT_EQ(b->type, MessageType::kBinary);
      EXPECT_EQ(b->data, "echo b" + std::to_string(round));
    }
  }

  EXPECT_TRUE(clients[0]->Close(kCloseNormal, "bye", seconds(5)));
  for (int i = 1; i < kSockets; ++i) EXPECT_TRUE(clients[i]->Close(kCloseGoingAway, "", seconds(5)));
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return ended == kSockets; }));
  std::sort(end_texts.begin(), end_texts.end());
  EXPECT_EQ(end_texts.front(), "websocket: close 1000 (normal): bye");
  EXPECT_EQ(end_texts.back(), "websocket: close 1001 (going away)");
  open.clear();
}

TEST_F(WebSocketTest, AsyncWritesKeepTheirOrderAndClose) {
  // The server side writes without waiting: each write's completion starts the next, a ping goes
  // beside them, and the close ends the chain.
  struct Chain : std::enable_shared_from_this<Chain> {
    WebSocket* ws = nullptr;
    int next = 0;
    testing::Event done;
    void Step() {
      if (next == 50) {
        return ws->CloseAsync(kCloseNormal, "all sent", seconds(5), [self = shared_from_this()](Status) {
          self->done.Set();
        });
      }
      const int i = next++;
      ws->WriteAsync(i % 2 ? MessageType::kBinary : MessageType::kText, std::string(i * 1000, 'a' + i % 26) + "|",
                     seconds(5), [self = shared_from_this()](Status st) {
                       if (st) self->Step();
                     });
    }
  };
  Start([](WebSocket& ws) {
    auto c = std::make_shared<Chain>();
    c->ws = &ws;
    ws.PingAsync(seconds(5), [](Status) {});
    c->Step();
    c->done.Wait();
    // The peer's close answer has come: nothing is read any more.
    EXPECT_FALSE(ws.Read());
  });
  auto ws = DialOK();
  ASSERT_NE(ws, nullptr);
  for (int i = 0; i < 50; ++i) {
    auto m = ws->Read();
    ASSERT_TRUE(m) << i << ": " << m.error().message();
    EXPECT_EQ(m->type, i % 2 ? MessageType::kBinary : MessageType::kText);
    EXPECT_EQ(m->data, std::string(i * 1000, 'a' + i % 26) + "|");
  }
  auto end = ws->Read();
  ASSERT_FALSE(end);
  auto* info = end.error().As<CloseInfo>();
  ASSERT_NE(info, nullptr) << end.error().message();
  EXPECT_EQ(info->code, kCloseNormal);
  EXPECT_EQ(info->reason, "all sent");
}
}  // namespace
}  // namespace base::http
