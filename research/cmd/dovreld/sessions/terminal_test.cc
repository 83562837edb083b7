// The browser terminal against a real session holder running the agent stand-in, through real
// WebSockets on loopback.
#include "research/cmd/dovreld/sessions/terminal.h"

#include <gtest/gtest.h>

#include "base/eventually.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/http/websocket.h"
#include "base/strings.h"
#include "testkit/termserve/termserve.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace std::chrono_literals;
using base::http::Message;
using base::http::MessageType;
using base::http::WebSocket;
using JSON = nlohmann::json;

// Reads a WebSocket in the background, so a test can wait for messages with a time limit. An
// acking reader acknowledges every terminal byte at once, as a browser does.
class reader {
 public:
  explicit reader(std::unique_ptr<WebSocket> ws, bool paused = false, bool acking = false)
      : ws_(std::move(ws)), acking_(acking) {
    if (!paused) start();
  }
  // Starts reading (a paused reader reads nothing until then).
  void start() {
    thread_ = std::thread([this] {
      for (;;) {
        auto m = ws_->Read();
        std::lock_guard lock(mu_);
        if (!m) {
          end_ = m.error();
          cv_.notify_all();
          return;
        }
        if (acking_) ack(*m);
        msgs_.push_back(std::move(*m));
        cv_.notify_all();
      }
    });
  }
  ~reader() {
    ws_->CloseNow();
    if (thread_.joinable()) thread_.join();
  }
  // Returns the next message, or none when the connection ended or timeout passed.
  std::optional<Message> next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return !msgs_.empty() || end_; });
    if (msgs_.empty()) return std::nullopt;
    Message m = std::move(msgs_.front());
    msgs_.pop_front();
    return m;
  }
  // Returns the next text message as JSON (failing the test on anything else).
  JSON text(std::chrono::milliseconds timeout = 10s) {
    auto m = next(timeout);
    EXPECT_TRUE(m && m->type == MessageType::kText) << (m ? "binary message" : "no message");
    return m && m->type == MessageType::kText ? JSON::parse(m->data, nullptr, false) : JSON();
  }
  // Reads until a text message of type comes; counts the terminal bytes on the way and keeps
  // the text. Returns it, or null after timeout.
  JSON until(std::string_view type, std::string* out = nullptr, std::chrono::milliseconds timeout = 10s) {
    const auto stop = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - std::chrono::steady_clock::now());
      auto m = next(std::max(left, 0ms));
      if (!m) return nullptr;
      if (m->type == MessageType::kBinary) {
        if (out) *out += m->data;
        continue;
      }
      JSON j = JSON::parse(m->data, nullptr, false);
      if (j.value("type", "") == type) return j;
      if (out) texts.push_back(m->data);
    }
  }
  // Reads terminal output until it holds needle; returns false after timeout.
  bool see(std::string_view needle, std::string* out = nullptr, std::chrono::milliseconds timeout = 10s) {
    std::string local;
    std::string& got = out ? *out : local;
    const auto stop = std::chrono::steady_clock::now() + timeout;
    while (got.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop - std::chrono::steady_clock::now());
      auto m = next(std::max(left, 0ms));
      if (!m) return false;
      if (m->type == MessageType::kBinary) got += m->data;
      else texts.push_back(m->data);
    }
    return true;
  }
  // Waits for the end of the connection and returns its error.
  base::Error end(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return end_.has_value(); });
    return end_.value_or(base::Error("still open"));
  }
  void sendText(const std::string& s) { ASSERT_TRUE(ws_->WriteText(s, 10s)); }
  void sendInput(const std::string& s) { ASSERT_TRUE(ws_->WriteBinary(s, 10s)); }

  std::vector<std::string> texts;  // text messages passed over by until and see

 private:
  void ack(const Message& m) {
    if (m.type == MessageType::kBinary) {
      received_ += m.data.size();
    } else {
      JSON j = JSON::parse(m.data, nullptr, false);
      if (j.is_object() && j.value("type", "") == "snapshot") received_ = j.value("sent", uint64_t{0});
      return;
    }
    (void)ws_->WriteText(R"({"type":"ack","bytes":)" + std::to_string(received_) + "}", 10s);
  }

  std::unique_ptr<WebSocket> ws_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> msgs_;
  std::optional<base::Error> end_;
  const bool acking_;
  uint64_t received_ = 0;  // terminal bytes, counted on from each snapshot's "sent"
};

class TerminalRelay : public ::testing::Test {
 protected:
  void start(std::vector<std::string> agentArgs, termTimings t = {}) {
    testkit::termserve::Options o;
    o.binDir = DOVREL_BIN_DIR;
    o.agentArgs = std::move(agentArgs);
    o.timings = std::move(t);
    auto h = testkit::termserve::Harness::Start(std::move(o));
    ASSERT_TRUE(h) << h.error().message();
    h_ = std::move(*h);
  }

  std::unique_ptr<reader> dial(const std::string& query, bool paused = false, bool acking = false) {
    auto ws = base::http::Dial(base::Context::Background().WithTimeout(10s), "ws://" + h_->addr() + "/ws" + query);
    EXPECT_TRUE(ws) << ws.error().message();
    return ws ? std::make_unique<reader>(std::move(*ws), paused, acking) : nullptr;
  }

  // Returns true iff the connection ended without a close frame of the server.
  static bool endedWithoutClose(const base::Error& end) {
    auto* info = end.As<base::http::CloseInfo>();
    return info != nullptr && info->code == 1006;
  }

  // Dials a version-2 client and reads its opening up to ready; it acknowledges unless told not to.
  std::unique_ptr<reader> dialV2(const std::string& size = "&cols=80&rows=24", bool acking = true) {
    auto r = dial("?v=2" + size, false, acking);
    EXPECT_EQ(r->text()["type"], "hello");
    EXPECT_EQ(r->text()["type"], "snapshot");
    EXPECT_EQ(r->text()["type"], "ready");
    return r;
  }

  // The live session's figures, read under its lock.
  size_t clientCount() { return static_cast<size_t>(h_->live().attached()); }
  std::pair<int64_t, int64_t> size() { return h_->live().windowSize(); }

  // The flow clock: it stands still, so a test machine's pauses never make a client behind.
  base::ManualClock still{base::Time{} + std::chrono::hours(500000)};

  std::unique_ptr<testkit::termserve::Harness> h_;
};

TEST(AttachParams, QueryValues) {
  struct Case {
    std::string query;
    bool v2;
    int64_t cols, rows;
    std::optional<uint64_t> since;
    std::string epoch;
  };
  const Case cases[] = {
      {"v=2&cols=120&rows=40&since=77&epoch=0a1b2c3d", true, 120, 40, 77, "0a1b2c3d"},
      {"v=2&cols=1&rows=40", true, 0, 0, std::nullopt, ""},  // cols below 2: no size at all
      {"v=02&cols=1000&rows=500", false, 1000, 500, std::nullopt, ""},
      {"v=2&v=1&cols=1001&rows=5&since=-1", true, 0, 0, std::nullopt, ""},
      {"cols=80&rows=0&since=18446744073709551615", false, 0, 0, 18446744073709551615ull, ""},
      {"epoch=0A1B2C3D", false, 0, 0, std::nullopt, ""},                      // upper case
      {"epoch=" + std::string(33, 'a'), false, 0, 0, std::nullopt, ""},      // too long
      {"epoch=" + std::string(32, 'f') + "&since=0", false, 0, 0, 0, std::string(32, 'f')},
  };
  for (const Case& c : cases) {
    base::http::Request r("GET", "/ws?" + c.query);
    attachParams p = parseAttachParams(r);
    EXPECT_EQ(p.v2, c.v2) << c.query;
    EXPECT_EQ(p.cols, c.cols) << c.query;
    EXPECT_EQ(p.rows, c.rows) << c.query;
    EXPECT_EQ(p.since, c.since) << c.query;
    EXPECT_EQ(p.epoch, c.epoch) << c.query;
  }
}

TEST(ControlMessages, DecodeOrRefuse) {
  struct Case {
    const char* text;
    bool ok;
    std::string type;
    uint64_t bytes;
    std::optional<bool> on;
    int64_t cols, rows;
  };
  const Case cases[] = {
      {R"({"type":"ack","bytes":18446744073709551615})", true, "ack", 18446744073709551615ull, std::nullopt, 0, 0},
      {R"({"Type":"resize","COLS":80,"rows":24,"extra":[1]})", true, "resize", 0, std::nullopt, 80, 24},
      {R"({"type":"focus","on":false,"cols":null})", true, "focus", 0, false, 0, 0},
      {R"({"type":null})", true, "", 0, std::nullopt, 0, 0},
      {R"({"type":"ack","bytes":-1})", false},
      {R"({"type":"resize","cols":"80"})", false},
      {R"({"type":"resize","cols":80.5})", false},
      {R"({"type":"focus","on":1})", false},
      {R"({"type":7})", false},
      {R"(["ping"])", false},
      {"null", false},
      {"{", false},
  };
  for (const Case& c : cases) {
    base::Result<controlMessage> m = parseControl(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(m->type, c.type) << c.text;
    EXPECT_EQ(m->bytes, c.bytes) << c.text;
    EXPECT_EQ(m->on, c.on) << c.text;
    EXPECT_EQ(m->cols, c.cols) << c.text;
    EXPECT_EQ(m->rows, c.rows) << c.text;
  }
}

TEST_F(TerminalRelay, OpeningInputResizeAndControlMessages) {
  // The flow clock stands still: a test machine's pauses never make this client behind.
  termTimings t;
  t.clock = &still;
  ASSERT_NO_FATAL_FAILURE(start({"--commands", "--winch"}, t));
  (void)h_->live().switchClaudeID("c0ffee00-0000-4000-8000-000000000001");
  h_->live().setState(dovrelapi::SessionState{
      .state = "blocked", .kind = "permission", .msg = "Bash: ls", .since = base::Time{} + std::chrono::seconds(1)});
  auto r = dial("?v=2&cols=100&rows=30", false, true);
  JSON hello = r->text();
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["v"], 2);
  EXPECT_EQ(hello["epoch"], "5e55a0b1");
  EXPECT_EQ(hello["session_id"], h_->live().id);
  EXPECT_EQ(hello["claude_session_id"], "c0ffee00-0000-4000-8000-000000000001");
  EXPECT_EQ(hello["cols"], 100);  // the holder took the browser's size first
  EXPECT_EQ(hello["rows"], 30);
  EXPECT_EQ(hello["delta"], false);
  EXPECT_TRUE(hello["seq"].is_number_unsigned());
  JSON snap = r->text();
  EXPECT_EQ(snap["type"], "snapshot");
  EXPECT_EQ(snap["reset"], true);
  EXPECT_EQ(snap["sent"], 0);
  EXPECT_EQ(snap["cols"], 100);
  EXPECT_EQ(snap["seq"], hello["seq"]);
  EXPECT_EQ(r->text(), JSON::parse(R"({"type":"ready"})"));
  // The display state follows at once, every key present.
  auto state = r->next();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->data,
            R"({"kind":"permission","msg":"Bash: ls","progress":null,"since":"1970-01-01T00:00:01Z",)"
            R"("state":"blocked","title":"","tool":"","type":"state"})");

  // Keystrokes reach the agent, whose answer comes back as terminal output.
  r->sendInput("say typed line\r");
  EXPECT_TRUE(r->see("typed line\r\n"));

  // Window sizes out of bounds are refused; a valid one reaches the agent's terminal.
  for (const char* bad : {R"({"type":"resize","cols":1,"rows":10})", R"({"type":"resize","cols":1001,"rows":10})",
                          R"({"type":"resize","cols":80,"rows":0})", R"({"type":"resize","cols":80,"rows":501})",
                          R"({"type":"resize"})"}) {
    r->sendText(bad);
    EXPECT_EQ(r->until("error"),
              JSON::parse(R"({"code":"invalid_request","message":"窗口大小无效。","type":"error"})"))
        << bad;
  }
  r->sendText(R"({"type":"resize","cols":90,"rows":20})");
  EXPECT_TRUE(r->see("size 90x20"));
  EXPECT_EQ(size(), std::make_pair(int64_t{90}, int64_t{20}));

  struct Case {
    const char* send;
    const char* answer;
  };
  for (const Case& c : {
           Case{"not json", R"({"code":"invalid_request","message":"控制消息不是有效的 JSON。","type":"error"})"},
           Case{R"({"type":"ack","bytes":"many"})",
                R"({"code":"invalid_request","message":"控制消息不是有效的 JSON。","type":"error"})"},
           Case{R"({"type":"paste"})", R"({"code":"invalid_request","message":"未知的控制消息类型。","type":"error"})"},
           Case{R"({"type":" ping "})", R"({"type":"pong"})"},
       }) {
    r->sendText(c.send);
    JSON want = JSON::parse(c.answer);
    EXPECT_EQ(r->until(want["type"].get<std::string>()), want) << c.send;
  }
  r->sendText(R"({"type":"peek"})");
  JSON peek = r->until("peek");
  EXPECT_EQ(peek["cols"], 90);
  EXPECT_NE(peek["lines"].dump().find("typed line"), std::string::npos) << peek;
  r->sendText(R"({"type":"history","lines":100,"have":0})");
  EXPECT_EQ(r->until("history")["type"], "history");
}

TEST_F(TerminalRelay, VersionOneClientsGetTheRecentOutputAndEmptyAnswers) {
  ASSERT_NO_FATAL_FAILURE(start({"--commands", "--banner=agent banner"}));
  auto r = dial("");
  JSON hello = r->text();
  EXPECT_EQ(hello["type"], "hello");
  EXPECT_FALSE(hello.contains("v"));
  std::string out;
  EXPECT_TRUE(r->until("ready", &out).is_object());
  EXPECT_TRUE(r->see("agent banner", &out));  // replayed, or live when it came after the attach
  r->sendText(R"({"type":"peek"})");
  EXPECT_EQ(r->until("peek"), JSON::parse(R"({"cols":0,"lines":[],"rows":0,"type":"peek"})"));
  r->sendText(R"({"type":"history","lines":5})");
  EXPECT_EQ(r->until("history"), JSON::parse(R"({"count":0,"more":false,"text":"","type":"history"})"));
  r->sendText(R"({"type":"ack","bytes":5})");  // no flow state: ignored
  r->sendInput("say v1 input\r");
  EXPECT_TRUE(r->see("v1 input"));
}

TEST_F(TerminalRelay, ClientThatStopsAckingDuringAFloodGetsASnapshot) {
  // With the flow clock standing still and no tick, only the bytes out of step count: a client
  // that stops acknowledging falls behind after 1 MiB, and gets a snapshot only once it catches up.
  termTimings t;
  t.clock = &still;
  t.flowTick = base::Duration::zero();
  ASSERT_NO_FATAL_FAILURE(start({"--commands"}, t));
  auto r = dialV2("&cols=80&rows=24", false);
  auto watcher = dialV2("&cols=80&rows=24", true);
  r->sendInput("flood 8000000\r");
  // The watcher keeps up (by output or by snapshots) and sees the end of the flood.
  std::string seen;
  while (seen.find("flood done") == std::string::npos) {
    auto m = watcher->next(30s);
    ASSERT_TRUE(m) << "the watcher never saw the end of the flood";
    if (m->type == MessageType::kBinary) {
      seen = seen.substr(seen.size() > 64 ? seen.size() - 64 : 0) + m->data;
    } else if (JSON j = JSON::parse(m->data); j["type"] == "snapshot") {
      seen = j["data"];
    }
  }
  // The peek answer follows all output the holder had read: everything of the flood.
  r->sendText(R"({"type":"peek"})");
  uint64_t got = 0;
  for (;;) {
    auto m = r->next(30s);
    ASSERT_TRUE(m);
    if (m->type == MessageType::kBinary) {
      got += m->data.size();
      continue;
    }
    JSON j = JSON::parse(m->data);
    ASSERT_EQ(j["type"], "peek") << m->data;
    break;
  }
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 2u << 20);  // the rest was discarded
  // Acknowledging everything received asks for a snapshot at once; its "sent" continues the count.
  r->sendText(R"({"type":"ack","bytes":)" + std::to_string(got) + "}");
  JSON snap = r->until("snapshot", nullptr, 30s);
  ASSERT_TRUE(snap.is_object());
  EXPECT_EQ(snap["sent"], got);
  EXPECT_EQ(snap["reset"], false);
  EXPECT_NE(snap["data"].get<std::string>().find("flood done"), std::string::npos);
  // Live again.
  r->sendInput("say back live\r");
  EXPECT_TRUE(r->see("back live"));
}

TEST_F(TerminalRelay, HiddenViewGetsAtMostOneActivityASecond) {
  base::ManualClock clock(base::Time{} + std::chrono::nanoseconds(1'800'000'000'000'000'000));
  termTimings t;
  t.clock = &clock;
  ASSERT_NO_FATAL_FAILURE(start({"--commands"}, t));
  auto hidden = dialV2();
  auto watcher = dial("");
  ASSERT_TRUE(watcher->until("ready").is_object());
  hidden->sendText(R"({"type":"focus"})");  // no "on": nothing changes
  hidden->sendText(R"({"type":"focus","on":false})");

  // A peek answer comes behind all output the holder had read before it: once the other client
  // has seen the output, the hidden one's peek answer follows everything it was given.
  auto burst = [&](const std::string& tag) -> int {
    for (int i = 0; i < 5; ++i) hidden->sendInput("say " + tag + std::to_string(i) + "\r");
    EXPECT_TRUE(watcher->see(tag + "4"));
    hidden->sendText(R"({"type":"peek"})");
    std::string out;
    hidden->texts.clear();
    EXPECT_TRUE(hidden->until("peek", &out).is_object());
    EXPECT_EQ(out, "") << "output reached a hidden view";
    int notes = 0;
    for (const auto& t : hidden->texts) notes += JSON::parse(t)["type"] == "activity";
    return notes;
  };
  EXPECT_EQ(burst("a"), 1);
  EXPECT_EQ(burst("b"), 0);  // within the same second
  clock.Advance(1s);
  EXPECT_EQ(burst("c"), 1);
  clock.Advance(5s);
  hidden->sendText(R"({"type":"peek"})");  // no output: no note
  hidden->texts.clear();
  EXPECT_TRUE(hidden->until("peek").is_object());
  EXPECT_TRUE(hidden->texts.empty());
  // Visible again: a snapshot brings the view up to date.
  hidden->sendText(R"({"type":"focus","on":true})");
  JSON snap = hidden->until("snapshot");
  EXPECT_NE(snap["data"].get<std::string>().find("c4"), std::string::npos) << snap;
}

TEST_F(TerminalRelay, VersionOneClientThatStopsReadingIsDropped) {
  termTimings t;
  t.clientQueue = 256 << 10;
  ASSERT_NO_FATAL_FAILURE(start({"--commands"}, t));
  auto stuck = dial("", true);  // reads nothing until it was dropped
  auto acking = dialV2("&cols=80&rows=24", false);  // acknowledges by hand below
  ASSERT_TRUE(base::Eventually([&] { return clientCount() == 2; }));
  acking->sendInput("flood 8000000\r");
  // The acking client keeps up by acknowledging; it may be given a snapshot instead of output.
  uint64_t received = 0;
  bool done = false;
  std::string tail;
  // Only a guard against a hang: 8 MB take a fraction of a second, and minutes under ThreadSanitizer.
  const auto stop = std::chrono::steady_clock::now() + 600s;
  while (!done && std::chrono::steady_clock::now() < stop) {
    auto m = acking->next(5s);
    if (!m) continue;
    if (m->type == MessageType::kBinary) {
      received += m->data.size();
      tail = (tail + m->data).substr(std::max<size_t>(tail.size() + m->data.size(), 64) - 64);
      acking->sendText(R"({"type":"ack","bytes":)" + std::to_string(received) + "}");
    } else {
      JSON j = JSON::parse(m->data);
      if (j["type"] == "snapshot") {
        received = j["sent"];
        tail = j["data"];
      }
    }
    done = tail.find("flood done") != std::string::npos;
  }
  ASSERT_TRUE(done);
  ASSERT_TRUE(base::Eventually([&] { return clientCount() == 1; }));
  // The dropped client gets what was written before, then the connection ends without a close.
  stuck->start();
  uint64_t stuckBytes = 0;
  while (auto m = stuck->next(2s)) stuckBytes += m->data.size();
  EXPECT_LT(stuckBytes, 8000000u);
  EXPECT_TRUE(endedWithoutClose(stuck->end())) << stuck->end().message();
  // The other client goes on.
  acking->sendInput("say still here\r");
  EXPECT_TRUE(acking->see("still here"));
}

TEST_F(TerminalRelay, AgentExitDeliversAllOutputThenExitAndClose) {
  // The banner comes once the agent has put its terminal in raw mode: input sent before that
  // would be echoed by the terminal itself.
  ASSERT_NO_FATAL_FAILURE(start({"--commands", "--banner=agent ready"}));
  auto a = dial("");
  auto b = dialV2();
  std::string opening;
  ASSERT_TRUE(a->until("ready", &opening).is_object());
  ASSERT_TRUE(a->see("agent ready\r\n", &opening));  // replayed, or live when it came after the attach
  a->sendInput("flood 300000\rexit 3\r");
  for (auto* r : {a.get(), b.get()}) {
    std::string out;
    JSON exit = r->until("exit", &out, 20s);
    EXPECT_EQ(exit, JSON::parse(R"({"code":3,"reason":"exit","type":"exit"})"));
    if (r == a.get()) {
      // Every byte, in order, before the exit message.
      std::string want;
      for (int i = 0; i < 300000; ++i) want += static_cast<char>('a' + i % 65536 % 26);
      EXPECT_TRUE(out == want + "\r\nflood done\r\n")
          << out.size() << " bytes: " << base::Quote(out.substr(0, 40)) << " ... " << base::Quote(out.substr(out.size() - 40));
    }
    base::Error end = r->end();
    ASSERT_TRUE(end.Is(base::http::kWebSocketClosed)) << end.message();
    auto* info = end.As<base::http::CloseInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->code, 1000);
    EXPECT_EQ(info->reason, "session ended");
  }
  ASSERT_TRUE(base::Eventually([&] { return h_->serving() == 0; }));
  // A browser that comes after the end is told so.
  auto late = dial("?v=2");
  EXPECT_EQ(late->text(), JSON::parse(R"({"code":"session_not_running","message":"这个会话已经结束。","type":"error"})"));
  EXPECT_TRUE(endedWithoutClose(late->end())) << late->end().message();
}

TEST_F(TerminalRelay, DetachClosesWithServiceRestart) {
  ASSERT_NO_FATAL_FAILURE(start({"--commands"}));
  auto a = dialV2();
  auto b = dial("");
  ASSERT_TRUE(b->until("ready").is_object());
  auto gone = h_->live().detach();
  EXPECT_EQ(gone.size(), 2u);
  for (auto* r : {a.get(), b.get()}) {
    base::Error end = r->end();
    ASSERT_TRUE(end.Is(base::http::kWebSocketClosed)) << end.message();
    EXPECT_EQ(end.As<base::http::CloseInfo>()->reason, "service restart");
  }
  for (const auto& g : gone) EXPECT_TRUE(g->WaitFor(10s));
  EXPECT_TRUE(h_->live().detach().empty());
}

TEST_F(TerminalRelay, IdleTabsHoldNoThreadOfTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(start({"--commands"}));
  auto first = dialV2();  // the loops and their spare threads are up from here
  auto threads = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  };
  const int before = threads();
  constexpr int kTabs = 24;
  std::vector<std::unique_ptr<reader>> tabs;
  for (int i = 0; i < kTabs; ++i) tabs.push_back(dialV2());
  ASSERT_TRUE(base::Eventually([&] { return clientCount() == kTabs + 1; }));
  // Each test reader has a thread of its own; the relay adds none per tab (a spare or two from
  // the handshakes aside).
  EXPECT_LT(threads() - before - kTabs, kTabs / 3);
  // Every tab is served: input through one reaches them all.
  tabs.back()->sendInput("say all here\r");
  for (auto& t : tabs) EXPECT_TRUE(t->see("all here"));
  EXPECT_TRUE(first->see("all here"));
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
