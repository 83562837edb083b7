#include "research/cmd/dovreld/core/stream.h"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/event.h"
#include "base/eventually.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/strings.h"

namespace dovrel::dovreld::core {
namespace {

using namespace std::chrono_literals;
using dovrelapi::RemoteFrame;

// An answer that keeps its lines, counts its writes and can be made to fail (a client gone).
class lineWriter : public base::http::ResponseWriter {
 public:
  base::http::Headers& header() override { return headers_; }
  void WriteHeader(int status) override { status_ = status; }
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    ++writes_;
    if (fail_) return base::Fail("write: broken pipe");
    body_ += data;
    return base::Ok();
  }
  base::Status Flush() override { return base::Ok(); }
  base::Result<std::unique_ptr<base::http::Conn>> Hijack() override { return base::Fail("no"); }
  int status() const override { return status_; }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::string_view l : base::Split(body_, "\n")) {
      if (!l.empty()) out.emplace_back(l);
    }
    return out;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void breakIt() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }

 private:
  mutable std::mutex mu_;
  base::http::Headers headers_;
  int status_ = 0;
  std::string body_;
  int writes_ = 0;
  bool fail_ = false;
};

TEST(Stream, FramesAreWholeLines) {
  base::ManualClock clock(base::Now());
  lineWriter w;
  beginStream(w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(w.header().Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(w.header().Get("Cache-Control"), "no-store");
  stream s(w, clock);
  s.phase("sync", "");
  s.phase("run", "运行 {} 于 {}", "train.py", "kq-a");
  outputWriter out = s.output();
  EXPECT_EQ(out.Write(""), 0u);  // no frame for an empty write
  EXPECT_EQ(out.Write(std::string("\xff\x00ok", 4)), 4u);
  s.send(RemoteFrame{.type = "instance", .name = "kq-a", .reused = true});
  s.send(RemoteFrame{.type = "exit", .status = 0});
  EXPECT_EQ(w.lines(), (std::vector<std::string>{
                           R"({"type":"phase","phase":"sync"})",
                           R"({"type":"phase","phase":"run","message":"运行 train.py 于 kq-a"})",
                           R"({"type":"output","data":"/wBvaw=="})",
                           R"({"type":"instance","name":"kq-a","reused":true})",
                           R"({"type":"exit","status":0})",
                       }));
  EXPECT_EQ(s.outBytes(), 4);
}

TEST(Stream, AfterTheFirstFailedWriteNothingTouchesTheAnswer) {
  base::ManualClock clock(base::Now());
  lineWriter w;
  stream s(w, clock);
  s.phase("ssh", "连接");
  w.breakIt();
  s.phase("sync", "x");  // fails: the stream is broken from here on
  int writes = w.writes();
  s.output().Write("more output");
  s.send(RemoteFrame{.type = "exit", .status = 1});
  EXPECT_EQ(w.writes(), writes);
  EXPECT_EQ(s.outBytes(), 11);  // still counted for the caller's log line
  EXPECT_EQ(w.lines().size(), 1u);

  lineWriter w2;
  stream d(w2, clock);
  d.detach();
  d.send(RemoteFrame{.type = "run"});
  EXPECT_EQ(w2.writes(), 0);
}

// With no frame for the interval a ping follows within a fifth of it; frames at least that
// often keep pings away.
// A manual clock that counts the waits begun, so a test moves it only once the pinger sleeps
// anew (a woken sleeper still counts as waiting until it runs).
class countingClock final : public base::Clock {
 public:
  base::Time Now() const override { return m.Now(); }
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    ++sleeps;
    return m.Sleep(ctx, d);
  }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) const override {
    return m.AfterFunc(d, std::move(fn));
  }
  base::ManualClock m{base::Now()};
  mutable std::atomic<int> sleeps{0};
};

TEST(Stream, PingsOnlyWhenQuiet) {
  countingClock clock;
  lineWriter w;
  stream s(w, clock);
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread pinger([&] { s.pinger(ctx, 15s); });
  int ticks = 0;
  auto await = [&] {
    ASSERT_TRUE(base::Eventually([&] { return clock.sleeps.load() == ticks + 1 && clock.m.Waiters() == 1; }));
  };
  auto tick = [&] {
    await();
    ++ticks;
    clock.m.Advance(3s);
  };
  for (int i = 0; i < 4; ++i) tick();  // 12 s quiet
  s.phase("env", "");                  // at 12 s
  for (int i = 0; i < 5; ++i) tick();  // 27 s: 15 s since the phase
  await();
  EXPECT_EQ(w.lines().back(), R"({"type":"ping"})");
  EXPECT_EQ(w.lines().size(), 2u);
  for (int i = 0; i < 4; ++i) tick();  // 12 s after the ping: no second one yet
  await();
  EXPECT_EQ(w.lines().size(), 2u);
  ctx.Cancel();
  pinger.join();
}

// Three senders (the operation, the output copier, the pinger's kind) and a reader that holds
// back: every line arrives whole, each sender's frames in their order.
TEST(Stream, SlowReaderGetsWholeLinesInOrder) {
  constexpr int kSenders = 3, kFrames = 300;
  std::atomic<int> started{0};
  base::http::Server server([&](base::http::Request&, base::http::ResponseWriter& w) {
    beginStream(w);
    stream s(w, base::SystemClock());
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        std::string payload(8192, static_cast<char>('a' + t));
        ++started;
        for (int i = 0; i < kFrames; ++i) {
          s.send(RemoteFrame{.type = "phase", .phase = std::to_string(t), .message = std::to_string(i)});
          s.output().Write(payload);
        }
      });
    }
    for (std::thread& t : senders) t.join();
    s.send(RemoteFrame{.type = "exit", .status = 0});
  });
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  std::string got;
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + *addr + "/dovrel/api/remote";
  req.on_body = [&](std::string_view piece) {
    // Hold the first piece until every sender has begun, so they contend for a full pipe.
    if (got.empty()) {
      while (started.load() < kSenders) std::this_thread::yield();
    }
    got += piece;
    return true;
  };
  auto resp = base::http::Client().Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  std::map<std::string, int> next;
  int lines = 0;
  for (std::string_view l : base::Split(got, "\n")) {
    if (l.empty()) continue;
    ++lines;
    nlohmann::json f = nlohmann::json::parse(l);  // throws on a torn line
    if (f["type"] == "phase") {
      EXPECT_EQ(std::stoi(f["message"].get<std::string>()), next[f["phase"]]++);
    }
  }
  EXPECT_EQ(lines, kSenders * kFrames * 2 + 1);
  EXPECT_TRUE(got.ends_with("{\"type\":\"exit\",\"status\":0}\n"));
}

// A client that leaves: the operation goes on, its frames are dropped, its output still counted.
TEST(Stream, ClientThatLeavesBreaksTheStreamQuietly) {
  base::Event done;
  int64_t counted = 0;
  base::http::Server server([&](base::http::Request& r, base::http::ResponseWriter& w) {
    beginStream(w);
    stream s(w, base::SystemClock());
    s.phase("run", "start");
    (void)r.context().Wait();  // the client is gone
    for (int i = 0; i < 2000; ++i) s.output().Write(std::string(1024, 'x'));
    s.send(RemoteFrame{.type = "exit", .status = 0});
    counted = s.outBytes();
    done.Set();
  });
  auto addr = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  base::http::ClientRequest req;
  req.url = "http://" + *addr + "/stream";
  req.on_body = [](std::string_view) { return false; };  // leave after the first line
  EXPECT_FALSE(base::http::Client().Do(base::Context::Background(), req));
  done.Wait();
  EXPECT_EQ(counted, 2000 * 1024);
}

}  // namespace
}  // namespace dovrel::dovreld::core
