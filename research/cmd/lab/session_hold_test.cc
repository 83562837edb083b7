// Runs the real `lab session-hold` against the fakeagent stand-in and talks to it over its socket.
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/random.h"
#include "research/internal/dovrelapi/hold_frame.h"
#include "research/internal/dovrelapi/holder.h"
#include "testkit/holdclient/holdclient.h"

// Whether a sanitizer is built in (its memory use then says nothing about the holder's).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DOVREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DOVREL_SANITIZED 1
#endif
#endif
#ifndef DOVREL_SANITIZED
#define DOVREL_SANITIZED 0
#endif
// ThreadSanitizer runs a background thread of its own in every process it is built into.
#if defined(__SANITIZE_THREAD__)
#define DOVREL_TOOL_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DOVREL_TOOL_THREADS 1
#endif
#endif
#ifndef DOVREL_TOOL_THREADS
#define DOVREL_TOOL_THREADS 0
#endif

namespace dovrel::lab {
namespace {

using namespace std::chrono_literals;
using dovrelapi::HoldFrame;
using dovrelapi::HolderEvent;
using dovrelapi::HoldRequest;
using testkit::holdclient::Client;

const std::string kHoldBin = DOVREL_BIN_DIR;
const std::string kAgent = kHoldBin + "/fakeagent";

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

HolderEvent event(const HoldFrame& f) {
  EXPECT_EQ(f.type, 'J');
  auto ev = dovrelapi::DecodeHolderEvent(f.payload);
  EXPECT_TRUE(ev) << f.payload;
  return ev.value_or(HolderEvent{});
}

// One holder run in a temporary directory: the spec, the process, its log and exit file.
class HolderRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("", "lab-hold-*");
    spec_.proto = 1;
    spec_.session_id = "4f1c2b8a-0000-4000-8000-00000000000a";
    spec_.nonce = "0a1b2c3d";
    spec_.unit = "dovrel-session-test.service";
    spec_.socket = dir_ + "/sock";
    spec_.exit_file = dir_ + "/exit/exit.json";
    spec_.env = {{"PATH", "/usr/bin:/bin"}};
    spec_.member = "ada";
    spec_.renderer = "classic";
  }

  void TearDown() override {
    // A holder this test did not start itself still ends with the test.
    if (::access(spec_.socket.c_str(), F_OK) == 0) {
      (void)testkit::holdclient::Request(spec_.socket,
                                         HoldRequest{.op = "end", .proto = 1, .reason = "limit", .wait_ms = 100});
    }
    if (proc_) {
      if (!proc_->TryWait().value_or(std::nullopt)) {
        (void)proc_->Signal(SIGKILL);
        (void)proc_->Wait();
      }
    }
    (void)base::RemoveAll(dir_);
  }

  // Starts the holder with the given agent arguments and waits for its socket.
  // The agent writes its pid file once its signal settings are in place, so a test that signals
  // it waits for that file.
  void start(std::vector<std::string> agentArgs) {
    spec_.argv = {kAgent};
    spec_.argv.insert(spec_.argv.end(), agentArgs.begin(), agentArgs.end());
    std::string pidfile = dir_ + "/agent.pid";
    for (const auto& a : agentArgs) {
      if (a.starts_with("--pidfile=")) pidfile = a.substr(10);
    }
    if (pidfile == dir_ + "/agent.pid") spec_.argv.push_back("--pidfile=" + pidfile);
    startSpec(dovrelapi::EncodeRecordFile(spec_));
    ASSERT_TRUE(waitFor([&] { return ::access(spec_.socket.c_str(), F_OK) == 0; }, 5s)) << log();
    ASSERT_TRUE(waitFor([&] { return !readFile(pidfile).empty(); }, 5s)) << log();
  }

  // Starts `lab session-hold` on spec text (or with args as given when args is set).
  void startSpec(const std::string& specText, std::optional<std::vector<std::string>> args = std::nullopt) {
    const std::string path = dir_ + "/holder.json";
    ASSERT_TRUE(base::WriteFileAtomic(path, specText, 0600));
    base::ProcessSpec ps;
    ps.argv = wrap_;
    ps.argv.insert(ps.argv.end(), {kHoldBin + "/lab", "session-hold"});
    if (args) {
      ps.argv.insert(ps.argv.end(), args->begin(), args->end());
    } else {
      ps.argv.insert(ps.argv.end(), {"--spec", path});
    }
    ps.env = {"PATH=/usr/bin:/bin"};
    logFd_ = *base::Open(dir_ + "/lab.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ps.stderr_to = base::Output::Fd(logFd_.get());
    auto p = base::Process::Start(ps);
    ASSERT_TRUE(p) << p.error().message();
    proc_.emplace(std::move(*p));
  }

  // Waits for the holder to exit; returns its exit code (or -100 after the limit, killing it).
  int wait(std::chrono::milliseconds limit = 20s) {
    std::optional<base::ExitStatus> st;
    waitFor([&] {
      st = proc_->TryWait().value_or(std::nullopt);
      return st.has_value();
    }, limit);
    if (!st) {
      (void)proc_->Signal(SIGKILL);
      return -100;
    }
    return st->code;
  }

  std::string log() { return readFile(dir_ + "/lab.log"); }

  dovrelapi::HolderExitFile exitFile() {
    auto f = dovrelapi::DecodeHolderExitFile(readFile(spec_.exit_file));
    EXPECT_TRUE(f) << readFile(spec_.exit_file);
    return f.value_or(dovrelapi::HolderExitFile{});
  }

  Client dial() {
    auto c = Client::Dial(spec_.socket);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  // Sends one first frame and returns the single answer.
  HolderEvent ask(const HoldRequest& req) {
    auto f = testkit::holdclient::Request(spec_.socket, req);
    EXPECT_TRUE(f) << (f ? "" : f.error().message());
    return f ? event(*f) : HolderEvent{};
  }

  dovrelapi::HolderStatus status() {
    auto f = testkit::holdclient::Request(spec_.socket, HoldRequest{.op = "status", .proto = 1});
    EXPECT_TRUE(f);
    auto s = dovrelapi::DecodeHolderStatus(f ? f->payload : "");
    EXPECT_TRUE(s);
    return s.value_or(dovrelapi::HolderStatus{});
  }

  // A field of the holder's /proc/<pid>/status ("VmRSS", "Threads"), as its first number.
  int64_t procStatus(std::string_view field) {
    std::istringstream in(readFile("/proc/" + std::to_string(proc_->pid()) + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(std::string(field) + ":")) return std::atoll(line.c_str() + field.size() + 1);
    }
    return -1;
  }

  std::string dir_;
  dovrelapi::HolderSpec spec_;
  base::UniqueFd logFd_;
  std::optional<base::Process> proc_;
  std::vector<std::string> wrap_;  // words before `lab session-hold` (a program that execs the rest)
};

TEST_F(HolderRun, WatchSeesStatusStartedAndExitOnce) {
  // The early watch must come within the start grace; the agent exits only when told, after both
  // watches saw the start.
  spec_.start_grace_ms = 2000;
  start({"--banner=hello from agent", "--commands"});
  Client early = dial();
  ASSERT_TRUE(early.Send(HoldRequest{.op = "watch", .proto = 1}));
  auto first = early.Read();
  ASSERT_TRUE(first);
  auto st = dovrelapi::DecodeHolderStatus(first->payload);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->type, "status");
  EXPECT_TRUE(st->running);
  EXPECT_FALSE(st->started);
  EXPECT_FALSE(st->exit.has_value());
  EXPECT_GT(st->pid, 0);
  EXPECT_EQ(st->cols, 80);
  EXPECT_EQ(st->rows, 24);
  EXPECT_EQ(st->session_id, spec_.session_id);
  EXPECT_EQ(st->member, "ada");
  EXPECT_NE(first->payload.find(R"("exit":null)"), std::string::npos);
  EXPECT_EQ(event(*early.Read()).type, "started");

  // A watch opened after the start grace gets "started" in its opening, and only there.
  Client late = dial();
  ASSERT_TRUE(late.Send(HoldRequest{.op = "watch", .proto = 1}));
  auto lateStatus = dovrelapi::DecodeHolderStatus(late.Read()->payload);
  ASSERT_TRUE(lateStatus);
  EXPECT_TRUE(lateStatus->started);
  EXPECT_EQ(event(*late.Read()).type, "started");

  Client input = dial();
  ASSERT_TRUE(input.Send(HoldRequest{.op = "attach", .proto = 1}));
  ASSERT_TRUE(input.SendInput("exit 3\r"));
  for (Client* c : {&early, &late}) {
    auto rest = c->ReadAll(10s);
    ASSERT_EQ(rest.size(), 1u);
    HolderEvent ex = event(rest[0]);
    EXPECT_EQ(ex.type, "exit");
    EXPECT_EQ(ex.reason, "exit");
    EXPECT_EQ(ex.code, 3);
    EXPECT_EQ(ex.tail, "hello from agent");
  }
  EXPECT_EQ(wait(), 0);
  auto ef = exitFile();
  EXPECT_EQ(ef.proto, 1);
  EXPECT_EQ(ef.session_id, spec_.session_id);
  EXPECT_EQ(ef.nonce, spec_.nonce);
  EXPECT_EQ(ef.reason, "exit");
  EXPECT_EQ(ef.code, 3);
  EXPECT_TRUE(ef.started);
  EXPECT_EQ(ef.tail, "hello from agent");
  struct stat sb {};
  ASSERT_EQ(::stat(spec_.exit_file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_NE(::access(spec_.socket.c_str(), F_OK), 0) << "socket left behind";
}

TEST_F(HolderRun, HolderMapsNoHTTPStack) {
  // A holder never sends a request: libcurl and the TLS and Kerberos libraries it brings would
  // only cost each session's holder their relocated data.
  start({});
  EXPECT_TRUE(status().running);
  const std::string maps = readFile("/proc/" + std::to_string(proc_->pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"libcurl", "libgnutls", "libkrb5", "libp11-kit", "libssh"}) {
    EXPECT_EQ(maps.find(std::string("/") + lib), std::string::npos) << lib << " mapped";
  }
}

TEST_F(HolderRun, OutlivesTheProcessThatStartedIt) {
  spec_.argv = {kAgent, "--pidfile=" + dir_ + "/agent.pid"};
  const std::string path = dir_ + "/holder.json";
  ASSERT_TRUE(base::WriteFileAtomic(path, dovrelapi::EncodeRecordFile(spec_), 0600));
  base::ProcessSpec ps;
  ps.argv = {"/bin/sh", "-c", "\"$0\" session-hold --spec \"$1\" </dev/null >/dev/null 2>&1 & exit 0",
             kHoldBin + "/lab", path};
  ps.new_session = true;
  auto r = base::Run(base::Context::Background().WithTimeout(10s), ps);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(waitFor([&] { return !readFile(dir_ + "/agent.pid").empty(); }, 5s));
  EXPECT_TRUE(status().running);
  EXPECT_EQ(ask(HoldRequest{.op = "end", .proto = 1, .reason = "manual"}).reason, "manual");
  EXPECT_TRUE(waitFor([&] { return ::access(spec_.socket.c_str(), F_OK) != 0; }, 5s));
  EXPECT_EQ(exitFile().reason, "manual");
}

TEST_F(HolderRun, HowTheChildEndsDecidesReasonAndCode) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string reason;
    int64_t code;
    bool started;
    std::string tailHas;
    int64_t graceMs;  // wide where the child must end within it, narrow where it must outlive it
  };
  const std::vector<Case> cases = {
      {"exit within the start grace", {kAgent, "--exit=0"}, "start_failed", 0, false, "", 30000},
      {"killed by a signal", {"/bin/sh", "-c", "sleep 0.8; kill -9 $$"}, "exit", -1, true, "", 100},
      {"program missing", {dir_ + "/no-such-agent"}, "start_failed", -1, false, "no such file or directory", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spec_.argv = c.argv;
    spec_.start_grace_ms = c.graceMs;
    (void)base::RemoveAll(spec_.exit_file);
    startSpec(dovrelapi::EncodeRecordFile(spec_));
    ASSERT_EQ(wait(), 0) << log();
    auto ef = exitFile();
    EXPECT_EQ(ef.reason, c.reason);
    EXPECT_EQ(ef.code, c.code);
    EXPECT_EQ(ef.started, c.started);
    EXPECT_NE(ef.tail.find(c.tailHas), std::string::npos) << ef.tail;
  }
}

TEST_F(HolderRun, AttachReplaysTheRingInChunksThenStreamsAndTakesInput) {
  start({"--bytes=100000", "--echo"});
  // Attach once the whole output is in the ring.
  std::vector<size_t> chunks;
  std::optional<Client> c;
  ASSERT_TRUE(waitFor([&] {
    c.emplace(dial());
    EXPECT_TRUE(c->Send(HoldRequest{.op = "attach", .proto = 1}));
    auto hello = c->Read();
    if (!hello) return false;
    EXPECT_EQ(hello->payload, R"({"type":"hello","cols":80,"rows":24})");
    chunks.clear();
    for (;;) {
      auto f = c->Read();
      if (!f) return false;
      if (f->type == 'J') {
        EXPECT_EQ(f->payload, R"({"type":"ready"})");
        break;
      }
      chunks.push_back(f->payload.size());
    }
    size_t total = 0;
    for (size_t n : chunks) total += n;
    return total == 100000;
  }, 5s));
  EXPECT_EQ(chunks, (std::vector<size_t>{32768, 32768, 32768, 1696}));

  ASSERT_TRUE(c->SendInput("typed-input"));
  std::string echoed;
  ASSERT_TRUE(waitFor([&] {
    auto f = c->Read(100ms);
    if (f && f->type == 'D') echoed += f->payload;
    return echoed.find("typed-input") != std::string::npos;
  }, 5s));

  // Controls: answers come on the same connection, in stream order.
  ASSERT_TRUE(c->SendJSON(R"({"op":"resize","cols":1,"rows":24})"));
  EXPECT_EQ(event(*c->Read()).message, "invalid window size");
  ASSERT_TRUE(c->SendJSON(R"({"op":"history","lines":10})"));
  EXPECT_EQ(event(*c->Read()).message, "unknown control message");
  ASSERT_TRUE(c->SendJSON("{not json"));
  EXPECT_EQ(event(*c->Read()).message, "control message is not valid JSON");
  ASSERT_TRUE(c->SendJSON(R"({"op":"resize","cols":100,"rows":30})"));
  ASSERT_TRUE(waitFor([&] { return status().cols == 100; }, 2s));
  EXPECT_EQ(status().rows, 30);

  auto end = dial();
  ASSERT_TRUE(end.Send(HoldRequest{.op = "end", .proto = 1, .reason = "manual"}));
  auto rest = c->ReadAll(10s);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(event(rest.back()).type, "exit");
  EXPECT_EQ(event(rest.back()).reason, "manual");
  EXPECT_EQ(wait(), 0);
}

TEST_F(HolderRun, FirstResizeOfAClientNudgesARepaintThatIsNotActivity) {
  start({"--winch"});
  Client c = dial();
  ASSERT_TRUE(c.Send(HoldRequest{.op = "attach", .proto = 1}));
  std::string out;
  for (;;) {
    auto f = c.Read();
    ASSERT_TRUE(f);
    if (f->type == 'D') out += f->payload;
    if (f->type == 'J' && event(*f).type == "ready") break;
  }
  out.clear();
  const base::Time before = status().last_active;
  // The same size as now: the terminal does not change, only the nudge shows.
  ASSERT_TRUE(c.SendJSON(R"({"op":"resize","cols":80,"rows":24})"));
  // The program sees one column less for a moment, then its size again.
  ASSERT_TRUE(waitFor([&] {
    auto f = c.Read(100ms);
    if (f && f->type == 'D') out += f->payload;
    const size_t narrow = out.find("size 79x24");
    return narrow != std::string::npos && out.find("size 80x24", narrow) != std::string::npos;
  }, 5s)) << out;
  EXPECT_EQ(status().last_active, before) << "output during the nudge counted as activity";
  ASSERT_TRUE(c.SendInput("x"));
  ASSERT_TRUE(waitFor([&] { return status().last_active > before; }, 2s));
}

// A version-2 attach: its hello, then the catch-up output or one snapshot, then ready.
struct openingV2 {
  HolderEvent hello;
  std::string output;                  // D frames of a catch-up
  std::optional<HolderEvent> snapshot;
};

openingV2 attachV2(Client& c, HoldRequest req) {
  req.op = "attach";
  req.proto = 1;
  req.snapshot = true;
  EXPECT_TRUE(c.Send(req));
  openingV2 o;
  o.hello = event(*c.Read());
  for (;;) {
    auto f = c.Read();
    if (!f) {
      ADD_FAILURE() << "opening cut short";
      return o;
    }
    if (f->type == 'D') {
      o.output += f->payload;
      continue;
    }
    HolderEvent ev = event(*f);
    if (ev.type == "ready") return o;
    EXPECT_EQ(ev.type, "snapshot");
    o.snapshot = ev;
  }
}

// Reads output frames until their text holds want.
bool readOutputUntil(Client& c, std::string_view want, std::string* got = nullptr) {
  std::string seen;
  bool ok = waitFor([&] {
    auto f = c.Read(100ms);
    if (f && f->type == 'D') seen += f->payload;
    return seen.find(want) != std::string::npos;
  }, 5s);
  if (got) *got = seen;
  return ok;
}

// Reads frames, output included, until an event of the given type.
bool readEventUntil(Client& c, std::string_view type, HolderEvent* got = nullptr) {
  HolderEvent ev;
  bool ok = waitFor([&] {
    auto f = c.Read(100ms);
    if (f && f->type == 'J') ev = event(*f);
    return ev.type == type;
  }, 5s);
  if (got) *got = ev;
  return ok;
}

TEST_F(HolderRun, AttachV2SnapshotOrByteExactCatchUp) {
  start({"--banner=hi", "--echo"});
  ASSERT_TRUE(waitFor([&] { return !ask(HoldRequest{.op = "peek", .proto = 1}).lines.empty(); }, 5s));
  EXPECT_EQ(status().v, 2);

  Client c = dial();
  openingV2 o = attachV2(c, HoldRequest{.cols = 80, .rows = 24});
  EXPECT_EQ(o.hello.v, 2);
  EXPECT_EQ(o.hello.nonce, spec_.nonce);
  EXPECT_EQ(o.hello.seq, 4u);  // "hi" CR LF
  EXPECT_FALSE(o.hello.delta);
  ASSERT_TRUE(o.snapshot);
  EXPECT_TRUE(o.snapshot->reset);
  EXPECT_EQ(o.snapshot->seq, 4u);
  EXPECT_EQ(o.snapshot->cols, 80);
  EXPECT_NE(o.snapshot->data.find("\x1b[Hhi\x1b[2;1H"), std::string::npos) << o.snapshot->data;

  ASSERT_TRUE(c.SendInput("abc"));
  ASSERT_TRUE(readOutputUntil(c, "abc"));
  ASSERT_TRUE(c.SendJSON(R"({"op":"peek"})"));
  HolderEvent peek = event(*c.Read());
  EXPECT_EQ(peek.lines, (std::vector<std::string>{"hi", "abc"}));
  c.CloseWrite();
  const uint64_t pos = 7;

  struct Case {
    const char* name;
    HoldRequest req;
    bool delta;
    std::string output;
  } cases[] = {
      {"at the end", {.cols = 80, .rows = 24, .since = pos, .epoch = spec_.nonce}, true, ""},
      {"three bytes behind", {.cols = 80, .rows = 24, .since = pos - 3, .epoch = spec_.nonce}, true, "abc"},
      {"ahead of the output", {.cols = 80, .rows = 24, .since = pos + 1, .epoch = spec_.nonce}, false, ""},
      {"another epoch", {.cols = 80, .rows = 24, .since = pos, .epoch = "ffffffff"}, false, ""},
      {"no epoch", {.cols = 80, .rows = 24, .since = pos}, false, ""},
      {"no position", {.cols = 80, .rows = 24, .epoch = spec_.nonce}, false, ""},
      // A new size: the holder resizes first, so only the current count still catches up.
      {"new size, behind", {.cols = 100, .rows = 30, .since = pos - 3, .epoch = spec_.nonce}, false, ""},
      {"new size, at the end", {.cols = 100, .rows = 30, .since = pos, .epoch = spec_.nonce}, true, ""},
      {"before the resize", {.cols = 100, .rows = 30, .since = pos - 1, .epoch = spec_.nonce}, false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client r = dial();
    openingV2 got = attachV2(r, tc.req);
    EXPECT_EQ(got.hello.delta, tc.delta);
    EXPECT_EQ(got.snapshot.has_value(), !tc.delta);
    EXPECT_EQ(got.output, tc.output);
    EXPECT_EQ(got.hello.seq, tc.delta ? *tc.req.since : pos);
    if (got.snapshot) {
      EXPECT_EQ(got.snapshot->cols, tc.req.cols);
      EXPECT_EQ(got.snapshot->seq, pos);
    }
  }
}

TEST_F(HolderRun, HistoryControlAnswersThenRepaints) {
  start({"--echo"});
  Client c = dial();
  attachV2(c, HoldRequest{.cols = 20, .rows = 5});
  std::string typed;
  for (int i = 0; i < 30; i++) typed += "l" + std::to_string(i) + "\r\n";
  ASSERT_TRUE(c.SendInput(typed));
  ASSERT_TRUE(readOutputUntil(c, "l29\r\n"));

  // The screen shows l26-l29 and an empty row; l0-l25 have scrolled off.
  ASSERT_TRUE(c.SendJSON(R"({"op":"history","lines":10})"));
  HolderEvent h = event(*c.Read());
  EXPECT_EQ(h.type, "history");
  EXPECT_EQ(h.count, 10);
  EXPECT_TRUE(h.more);
  EXPECT_EQ(h.text, "l16\r\nl17\r\nl18\r\nl19\r\nl20\r\nl21\r\nl22\r\nl23\r\nl24\r\nl25");
  HolderEvent snap = event(*c.Read());
  EXPECT_EQ(snap.type, "snapshot");
  EXPECT_TRUE(snap.reset);

  ASSERT_TRUE(c.SendJSON(R"({"op":"history","lines":0})"));  // up to 5000: all, from the cache
  h = event(*c.Read());
  EXPECT_EQ(h.count, 26);
  EXPECT_FALSE(h.more);
  EXPECT_EQ(h.text.substr(0, 9), "l0\r\nl1\r\nl");
  EXPECT_EQ(event(*c.Read()).type, "snapshot");

  // A client that holds them all gets an empty answer and no repaint.
  ASSERT_TRUE(c.SendJSON(R"({"op":"history","lines":10,"have":10})"));
  EXPECT_EQ(c.Read()->payload, R"({"type":"history"})");
  ASSERT_TRUE(c.SendJSON(R"({"op":"peek"})"));
  EXPECT_EQ(event(*c.Read()).type, "peek");
}

TEST_F(HolderRun, ResizeRebuildKeepsModesAfterTheRingOverflowed) {
  spec_.buffer = 4096;
  start({"--echo"});
  Client c = dial();
  attachV2(c, HoldRequest{.cols = 80, .rows = 24});
  ASSERT_TRUE(c.SendInput("\x1b[?2004h\x1b[?1049h"));
  ASSERT_TRUE(readOutputUntil(c, "\x1b[?1049h"));
  // The model sees the modes (a snapshot catches it up), then more output pushes them out of the ring.
  ASSERT_TRUE(c.SendJSON(R"({"op":"snapshot"})"));
  ASSERT_TRUE(readEventUntil(c, "snapshot"));
  std::string filler;
  for (int i = 0; i < 200; i++) filler += "\x1b[Hfiller line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(c.SendInput(filler));
  ASSERT_TRUE(readOutputUntil(c, "filler line 199\r\n"));
  ASSERT_TRUE(c.SendJSON(R"({"op":"resize","cols":100,"rows":30})"));
  ASSERT_TRUE(c.SendJSON(R"({"op":"snapshot"})"));
  HolderEvent snap;
  ASSERT_TRUE(readEventUntil(c, "snapshot", &snap));
  EXPECT_EQ(snap.cols, 100);
  EXPECT_FALSE(snap.reset);
  EXPECT_TRUE(snap.alt);
  EXPECT_NE(snap.data.find("\x1b[?2004h"), std::string::npos);
  EXPECT_NE(snap.data.find("filler line 199"), std::string::npos);
}

TEST_F(HolderRun, OversizedSnapshotGoesPlainThenPaintsFewerRows) {
  start({"--echo"});
  Client c = dial();
  attachV2(c, HoldRequest{.cols = 1000, .rows = 200});
  // Every cell a red "<", six bytes in JSON: too long in colour and plain, so the bottom rows
  // are painted, three quarters of 200 at a time.
  std::string fill = "\x1b[31m" + std::string(1000 * 200 - 1, '<');
  ASSERT_TRUE(c.SendInput(fill));
  size_t echoed = 0;
  ASSERT_TRUE(waitFor([&] {
    auto f = c.Read(100ms);
    if (f && f->type == 'D') echoed += f->payload.size();
    return echoed == fill.size();
  }, 10s));
  ASSERT_TRUE(c.SendJSON(R"({"op":"snapshot"})"));
  HolderEvent snap;
  ASSERT_TRUE(readEventUntil(c, "snapshot", &snap));
  EXPECT_EQ(snap.rows, 200);
  EXPECT_EQ(snap.data.find("\x1b[31m"), std::string::npos);
  EXPECT_EQ(snap.data.find("\x1b[50;1H"), std::string::npos);
  EXPECT_NE(snap.data.find("\x1b[51;1H<<<"), std::string::npos);
}

TEST_F(HolderRun, EndWaitsThenEscalatesAndTheFirstReasonWins) {
  start({"--ignore=HUP,TERM"});
  EXPECT_EQ(ask(HoldRequest{.op = "end", .proto = 1, .reason = "Manual"}).message,
            "reason must be manual, service_restart or limit");
  EXPECT_TRUE(status().running);

  const auto t0 = std::chrono::steady_clock::now();
  Client first = dial();
  ASSERT_TRUE(first.Send(HoldRequest{.op = "end", .proto = 1, .reason = "manual", .wait_ms = 700}));
  // The second request comes once the first has recorded its reason.
  ASSERT_TRUE(waitFor([&] { return log().find(R"(msg="ending the session")") != std::string::npos; }, 5s));
  EXPECT_NE(log().find("reason=manual"), std::string::npos) << log();
  Client second = dial();
  ASSERT_TRUE(second.Send(HoldRequest{.op = "end", .proto = 1, .reason = "limit", .wait_ms = 700}));
  for (Client* c : {&first, &second}) {
    auto frames = c->ReadAll(15s);
    ASSERT_EQ(frames.size(), 1u);
    HolderEvent ex = event(frames[0]);
    EXPECT_EQ(ex.type, "exit");
    EXPECT_EQ(ex.reason, "manual");
    EXPECT_EQ(ex.code, -1);
  }
  // SIGHUP and SIGTERM are ignored, so only SIGKILL after two waits ends the agent.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1300ms);
  EXPECT_EQ(wait(), 0);
  EXPECT_EQ(exitFile().reason, "manual");

}

TEST_F(HolderRun, EndWithoutAWaitUsesTheEndWaitAndSendsTerm) {
  spec_.end_wait_ms = 300;
  spec_.shutdown_wait_ms = 60000;
  const std::string signals = dir_ + "/signals";
  start({"--ignore=HUP", "--signals=" + signals});
  const auto t0 = std::chrono::steady_clock::now();
  Client c = dial();
  ASSERT_TRUE(c.Send(HoldRequest{.op = "end", .proto = 1, .reason = "manual"}));
  auto frames = c.ReadAll(15s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(event(frames[0]).reason, "manual");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  // SIGTERM ended it, not SIGKILL after a second wait.
  EXPECT_EQ(readFile(signals), "HUP\nTERM\n");
  EXPECT_EQ(wait(), 0);
}

TEST_F(HolderRun, SigtermToTheHolderIsAServiceRestart) {
  // The end would take a minute with the end wait; the shutdown wait is the one that counts.
  spec_.shutdown_wait_ms = 1000;
  spec_.end_wait_ms = 60000;
  const std::string signals = dir_ + "/signals";
  start({"--ignore=HUP", "--signals=" + signals});
  Client watch = dial();
  ASSERT_TRUE(watch.Send(HoldRequest{.op = "watch", .proto = 1}));
  ASSERT_TRUE(watch.Read());  // status
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  // A second SIGTERM while the session ends is absorbed (the holder is our child: until it is
  // waited for, the signal reaches it or its remains).
  ASSERT_TRUE(waitFor([&] { return log().find("holder stopping; ending the session") != std::string::npos; }, 10s));
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  HolderEvent ex;
  for (const auto& f : watch.ReadAll(15s)) ex = event(f);
  EXPECT_EQ(ex.type, "exit");
  EXPECT_EQ(ex.reason, "service_restart");
  // SIGHUP is ignored; SIGTERM follows after the shutdown wait and ends it.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
  EXPECT_EQ(readFile(signals), "HUP\nTERM\n");
  EXPECT_EQ(wait(), 0) << log();
  EXPECT_EQ(exitFile().reason, "service_restart");
  EXPECT_NE(log().find("holder stopping; ending the session"), std::string::npos);
}

TEST_F(HolderRun, IdleEndsTheSessionAndHookReportsDoNotCount) {
  spec_.idle_s = 3;
  start({});
  auto w = testkit::holdclient::Request(spec_.socket, HoldRequest{.op = "work", .proto = 1});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->payload,
            R"({"type":"work","busy":false,"busy_since":null,"last_hook_at":null,"baseline_at":null,"processes":[]})");
  EXPECT_TRUE(ask(HoldRequest{.op = "activity", .proto = 1, .busy = true, .event = "UserPromptSubmit"}).ok);
  auto reported = testkit::holdclient::Request(spec_.socket, HoldRequest{.op = "work", .proto = 1});
  ASSERT_TRUE(reported);
  auto work = dovrelapi::DecodeHolderWork(reported->payload);
  ASSERT_TRUE(work);
  EXPECT_TRUE(work->busy);
  EXPECT_TRUE(work->busy_since.has_value());
  EXPECT_TRUE(work->last_hook_at.has_value());
  // Reports keep coming far more often than the limit until the session ends: had they counted
  // as activity, it would never end.
  std::optional<base::ExitStatus> st;
  waitFor([&] {
    (void)testkit::holdclient::Request(spec_.socket, HoldRequest{.op = "activity", .proto = 1, .busy = true,
                                                                  .event = "PostToolUse"});
    st = proc_->TryWait().value_or(std::nullopt);
    return st.has_value();
  }, 30s);
  ASSERT_TRUE(st) << log();
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(exitFile().reason, "idle");
  EXPECT_NE(log().find("session idle; ending it"), std::string::npos);
}

TEST_F(HolderRun, RefusedRequests) {
  start({});
  struct Case {
    const char* name;
    char type;
    std::string payload;
    std::string message;  // empty: an ok answer
  };
  const Case cases[] = {
      {"D first", 'D', "ls\n", "the first frame must be a JSON request"},
      {"not an object", 'J', "[1]", "the first frame must be a JSON request"},
      {"no proto", 'J', R"({"op":"status"})", "unsupported protocol version"},
      {"proto 2", 'J', R"({"op":"status","proto":2})", "unsupported protocol version"},
      {"upper-case op", 'J', R"({"op":"STATUS","proto":1})", "unknown op"},
      {"control as first frame", 'J', R"({"op":"resize","proto":1,"cols":80,"rows":24})", "unknown op"},
      {"blank conversation id", 'J', R"({"op":"meta","proto":1,"claude_session_id":"  "})",
       "claude_session_id missing"},
      {"activity without busy", 'J', R"({"op":"activity","proto":1,"event":"Stop"})", "busy missing"},
      {"activity idle", 'J', R"({"op":"activity","proto":1,"busy":false})", ""},
      {"conversation id too long", 'J',
       R"({"op":"meta","proto":1,"claude_session_id":")" + std::string(1025, 'a') + R"("})",
       "claude_session_id too long"},
      {"meta", 'J', R"({"op":"meta","proto":1,"claude_session_id":" c0ffee \t"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl = dial();
    ASSERT_TRUE(dovrelapi::WriteHoldFrame(cl.fd(), c.type, c.payload));
    auto frames = cl.ReadAll(5s);
    ASSERT_EQ(frames.size(), 1u);
    if (c.message.empty()) {
      EXPECT_EQ(frames[0].payload, R"({"type":"ok","ok":true})");
    } else {
      EXPECT_EQ(frames[0].payload, R"({"type":"error","message":")" + c.message + R"("})");
    }
  }
  EXPECT_EQ(status().claude_session_id, "c0ffee");
  EXPECT_TRUE(status().running);
}

// Sends bytes without raising SIGPIPE; false once the holder has closed the connection.
bool sendRaw(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True when the holder has closed the connection: the stream ends (after whatever it had sent).
bool closedByHolder(int fd) {
  struct pollfd p {fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    if (n < 0) return false;
  }
}

TEST_F(HolderRun, FramesMustArriveWholeWithinTheFrameLimit) {
  spec_.frame_read_ms = 300;
  start({"--echo"});
  const std::string header100 = dovrelapi::HoldFrameHeader('J', 100);
  struct Case {
    const char* name;
    bool attachFirst;
    std::string opening;  // sent at once
    bool dribble;         // then one more byte every 50 ms, far slower than the limit allows
  };
  const Case cases[] = {
      {"silent first frame", false, "", false},
      {"first frame stops after its header", false, header100, false},
      {"first frame one byte at a time", false, "", true},
      {"attached, a 1 MiB frame stops after 10 bytes",
       true, dovrelapi::HoldFrameHeader('D', 1 << 20) + std::string(10, 'x'), false},
      {"attached, a frame one byte at a time", true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl = dial();
    if (c.attachFirst) {
      ASSERT_TRUE(cl.Send(HoldRequest{.op = "attach", .proto = 1}));
      ASSERT_EQ(event(*cl.Read()).type, "hello");
      ASSERT_EQ(event(*cl.Read()).type, "ready");
    }
    ASSERT_TRUE(sendRaw(cl.fd(), c.opening));
    bool closed = false;
    const std::string frame = header100 + std::string(100, ' ');
    for (size_t i = 0; !closed && i < 200; ++i) {
      if (c.dribble && (i >= frame.size() || !sendRaw(cl.fd(), frame.substr(i, 1)))) break;
      std::this_thread::sleep_for(50ms);
      closed = closedByHolder(cl.fd());
    }
    EXPECT_TRUE(closed || waitFor([&] { return closedByHolder(cl.fd()); }, 5s)) << "still open";
  }
  EXPECT_TRUE(status().running);
}

TEST_F(HolderRun, ClientsAnnouncingLargeFramesCostNoMemory) {
  // A sanitizer's shadow memory and per-thread state dwarf what the holder itself holds, and it
  // makes 500 threads slow to start.
  if (DOVREL_SANITIZED) GTEST_SKIP() << "memory figures mean nothing under a sanitizer";
  // Room for every client, and time enough that none is closed before the count.
  spec_.max_conns = 600;
  spec_.frame_read_ms = 60000;
  start({});
  const int64_t threadsBefore = procStatus("Threads");
  std::vector<Client> clients;
  for (int i = 0; i < 500; ++i) {
    clients.push_back(dial());
    int fd = clients.back().fd();
    if (i % 2 == 0) {
      // A first frame that announces 1 MiB and brings 100 bytes.
      ASSERT_TRUE(sendRaw(fd, dovrelapi::HoldFrameHeader('J', 1 << 20) + std::string(100, '{')));
    } else {
      // An attached client whose next frame does the same.
      ASSERT_TRUE(clients.back().Send(HoldRequest{.op = "attach", .proto = 1}));
      ASSERT_TRUE(sendRaw(fd, dovrelapi::HoldFrameHeader('D', 1 << 20) + std::string(100, 'x')));
    }
  }
  // Every client's bytes have been taken by the holder (nothing left in its send queue), and
  // serving them all took no thread.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& c : clients) {
      int queued = 0;
      if (::ioctl(c.fd(), SIOCOUTQ, &queued) != 0 || queued != 0) return false;
    }
    return true;
  }, 20s));
  EXPECT_EQ(procStatus("Threads"), threadsBefore);
  EXPECT_LE(procStatus("Threads"), 3 + DOVREL_TOOL_THREADS);
  int64_t rss = 0;
  for (int i = 0; i < 10; ++i) {
    rss = std::max(rss, procStatus("VmRSS"));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(rss, 64 * 1024) << "kB";
  clients.clear();
  EXPECT_TRUE(waitFor([&] { return testkit::holdclient::Request(spec_.socket, HoldRequest{.op = "status", .proto = 1})
                                 .has_value(); },
                      10s));
}

TEST_F(HolderRun, ConnectionsPastTheCapAreClosedAtOnce) {
  spec_.max_conns = 8;
  spec_.frame_read_ms = 60000;
  start({"--echo"});
  Client attached = dial();
  ASSERT_TRUE(attached.Send(HoldRequest{.op = "attach", .proto = 1}));
  ASSERT_EQ(event(*attached.Read()).type, "hello");
  ASSERT_EQ(event(*attached.Read()).type, "ready");
  // Seven more connections fill the cap; the other 13 are closed unanswered.
  std::vector<Client> storm;
  for (int i = 0; i < 20; ++i) storm.push_back(dial());
  std::vector<bool> closed(storm.size());
  auto countClosed = [&] {
    for (size_t i = 0; i < storm.size(); ++i) closed[i] = closed[i] || closedByHolder(storm[i].fd());
    return std::count(closed.begin(), closed.end(), true);
  };
  ASSERT_TRUE(waitFor([&] { return countClosed() == 13; }, 10s)) << countClosed();
  // The first seven hold their places, waiting for a first frame.
  EXPECT_EQ(std::count(closed.begin(), closed.begin() + 7, true), 0);
  EXPECT_TRUE(waitFor([&] { return log().find("too many connections") != std::string::npos; }, 2s)) << log();

  // The attached client is served all along.
  ASSERT_TRUE(attached.SendInput("still here"));
  EXPECT_TRUE(readOutputUntil(attached, "still here"));
  storm.clear();
  EXPECT_TRUE(waitFor([&] { return testkit::holdclient::Request(spec_.socket, HoldRequest{.op = "status", .proto = 1})
                                 .has_value(); },
                      10s));
}

TEST_F(HolderRun, SlowReaderIsDroppedByTheFrameWriteLimit) {
  spec_.frame_write_ms = 300;
  start({"--sleep=300", "--bytes=1000000", "--echo"});
  Client slow = dial();
  ASSERT_TRUE(slow.Send(HoldRequest{.op = "attach", .proto = 1}));
  // 1 KiB every 20 ms: a frame of the joined output takes seconds to get through.
  size_t got = 0;
  bool ended = false;
  char buf[1024];
  for (int i = 0; i < 2000 && !ended; ++i) {
    struct pollfd p {slow.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(slow.fd(), buf, sizeof buf);
    ended = n <= 0;
    if (n > 0) got += static_cast<size_t>(n);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended) << "the holder kept writing to a client that took seconds per frame";
  EXPECT_LT(got, 1000000u);
  EXPECT_TRUE(status().running);
}

// Reads a watch connection until its next state event (other events pass).
std::optional<HolderEvent> nextState(Client& watch, std::string* payload = nullptr) {
  for (;;) {
    auto f = watch.Read(10s);
    if (!f) return std::nullopt;
    HolderEvent ev = event(*f);
    if (ev.type != "state") continue;
    if (payload) *payload = f->payload;
    return ev;
  }
}

// Attaches (version 1) and reads the opening.
Client attachV1(Client c) {
  EXPECT_TRUE(c.Send(HoldRequest{.op = "attach", .proto = 1}));
  for (;;) {
    auto f = c.Read();
    if (!f || (f->type == 'J' && event(*f).type == "ready")) return c;
  }
}

TEST_F(HolderRun, StatusEscapesBecomeTheSessionState) {
  start({"--commands"});
  Client watch = dial();
  ASSERT_TRUE(watch.Send(HoldRequest{.op = "watch", .proto = 1}));
  auto first = watch.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.find(R"("state")"), std::string::npos) << "no state before any report";
  Client agent = attachV1(dial());

  ASSERT_TRUE(agent.SendInput("status state=working:id=a:progress=40\r"));
  auto ev = nextState(watch);
  ASSERT_TRUE(ev && ev->state);
  EXPECT_EQ(ev->state->state, "working");
  EXPECT_EQ(ev->state->progress, 40);
  const base::Time workingSince = ev->state->since;
  // The escape stays in the output.
  EXPECT_TRUE(readOutputUntil(agent, "\x1b]7501;state=working:id=a:progress=40\a"));

  ASSERT_TRUE(agent.SendInput("status-st id=b:state=blocked:kind=question\r"));
  ev = nextState(watch);
  ASSERT_TRUE(ev && ev->state);
  EXPECT_EQ(ev->state->state, "blocked");
  EXPECT_EQ(ev->state->kind, "question");
  ASSERT_TRUE(status().state);
  EXPECT_EQ(status().state->kind, "question");

  ASSERT_TRUE(agent.SendInput("status id=b:state=clear\r"));
  ev = nextState(watch);
  ASSERT_TRUE(ev && ev->state);
  EXPECT_EQ(ev->state->state, "working");
  EXPECT_GE(ev->state->since, workingSince);

  // An escape cut across two writes of the program, from the default reporter, wins.
  ASSERT_TRUE(agent.SendInput("split state=done:title=" + base::Base64Encode("all tests pass") + "\r"));
  ev = nextState(watch);
  ASSERT_TRUE(ev && ev->state);
  EXPECT_EQ(ev->state->state, "done");
  EXPECT_EQ(ev->state->title, "all tests pass");

  ASSERT_TRUE(agent.SendInput("status state=clear\rstatus id=a:state=clear\r"));
  std::string payload;
  ev = nextState(watch, &payload);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->state->state, "working");
  ev = nextState(watch, &payload);
  ASSERT_TRUE(ev);
  EXPECT_EQ(payload, R"({"type":"state"})");
  EXPECT_FALSE(status().state);
}

TEST_F(HolderRun, StatusQueriesAreAnsweredIntoTheTerminal) {
  start({"--commands"});
  Client agent = attachV1(dial());
  ASSERT_TRUE(agent.SendInput("status ?\r"));
  EXPECT_TRUE(readOutputUntil(agent, "answer \\x1b]7501;?\\x07\r\n"));
  ASSERT_TRUE(agent.SendInput("status-st ?v1\r"));
  EXPECT_TRUE(readOutputUntil(agent, "answer \\x1b]7501;?\\x1b\\\r\n"));
  // Not a query: no answer, and the program goes on.
  ASSERT_TRUE(agent.SendInput("status \rsay next\r"));
  std::string seen;
  EXPECT_TRUE(readOutputUntil(agent, "next\r\n", &seen));
  EXPECT_EQ(seen.find("answer"), std::string::npos) << seen;
}

TEST_F(HolderRun, WorkListsWhatTheAgentLeftRunningSinceItFirstWorked) {
  start({"--commands", "--child=60"});
  Client agent = attachV1(dial());
  auto work = [&] {
    auto f = testkit::holdclient::Request(spec_.socket, HoldRequest{.op = "work", .proto = 1});
    EXPECT_TRUE(f);
    auto w = dovrelapi::DecodeHolderWork(f ? f->payload : "");
    EXPECT_TRUE(w) << (f ? f->payload : "");
    return w.value_or(dovrelapi::HolderWork{});
  };
  EXPECT_TRUE(work().processes.empty()) << "no baseline yet";
  EXPECT_FALSE(work().baseline_at);

  // The first busy report takes the baseline: the leftover child of --child is in it.
  EXPECT_TRUE(ask(HoldRequest{.op = "activity", .proto = 1, .busy = true, .event = "UserPromptSubmit"}).ok);
  EXPECT_TRUE(work().baseline_at);
  EXPECT_TRUE(work().processes.empty());

  ASSERT_TRUE(agent.SendInput("spawn sleep 600\rzombie\r"));
  std::string out;
  ASSERT_TRUE(waitFor([&] {
    auto f = agent.Read(100ms);
    if (f && f->type == 'D') out += f->payload;
    const size_t z = out.find("zombie ");
    return z != std::string::npos && out.find("\r\n", z) != std::string::npos;
  }, 5s)) << out;
  const pid_t zombie = std::atoi(out.c_str() + out.find("zombie ") + 7);
  ASSERT_TRUE(waitFor([&] { return readFile("/proc/" + std::to_string(zombie) + "/stat").find(") Z") !=
                                   std::string::npos; }, 5s));

  // The command the agent gave, once, not its shell wrapper and not the zombie. Between the
  // agent's fork and its exec the child still shows the agent's own command line, so the list is
  // awaited until it names the command.
  std::vector<dovrelapi::HolderProcess> procs;
  ASSERT_TRUE(waitFor([&] {
    procs = work().processes;
    return procs.size() == 1 && procs[0].command == "sleep 600";
  }, 5s)) << dovrelapi::EncodeRecord(work());
  EXPECT_GT(procs[0].started_at, base::Now() - std::chrono::minutes(5));
  EXPECT_TRUE(work().busy);
}

// A control group with a limit on tasks (threads and processes), for the test that runs a holder
// short of threads: a cgroup v2 with the pids controller, or else a v1 pids hierarchy.
class pidsGroup {
 public:
  // Makes one; answers none with the reason when this machine does not let the test.
  static std::optional<pidsGroup> make(std::string* why) {
    const std::string name = "dovrel-test-" + std::to_string(::getpid());
    for (const std::string root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      const std::string controllers = readFile(root + "/cgroup.controllers");
      if (controllers.find("pids") == std::string::npos) continue;
      // The controller must reach the new group's level (possible only where the root holds no processes).
      std::ofstream(root + "/cgroup.subtree_control") << "+pids";
      if (::mkdir((root + "/" + name).c_str(), 0755) != 0) continue;
      pidsGroup g(root + "/" + name);
      if (::access((g.dir_ + "/pids.max").c_str(), F_OK) == 0) return g;
    }
    if (::access("/sys/fs/cgroup/pids/cgroup.procs", F_OK) == 0 &&
        ::mkdir(("/sys/fs/cgroup/pids/" + name).c_str(), 0755) == 0) {
      return pidsGroup("/sys/fs/cgroup/pids/" + name);
    }
    *why = "no pids control group can be made here (needs root and the pids controller)";
    return std::nullopt;
  }
  pidsGroup(pidsGroup&& o) noexcept : dir_(std::exchange(o.dir_, "")) {}
  ~pidsGroup() {
    if (dir_.empty()) return;
    // The group goes once its last process has left it.
    waitFor([&] { return ::rmdir(dir_.c_str()) == 0 || errno != EBUSY; }, 10s);
  }

  const std::string& dir() const { return dir_; }
  int64_t current() const { return std::atoll(readFile(dir_ + "/pids.current").c_str()); }
  bool setMax(int64_t n) const {
    std::ofstream f(dir_ + "/pids.max");
    f << n;
    f.close();
    return f.good();
  }

 private:
  explicit pidsGroup(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

TEST_F(HolderRun, SessionOutlivesAConnectionStormWithNoThreadToSpare) {
  std::string why;
  auto group = pidsGroup::make(&why);
  if (!group) GTEST_SKIP() << why;
  // The holder (and so its agent) runs in the group from its first instruction. Under the address
  // sanitizer its leak check at exit needs a thread of its own, which the group denies by then.
  wrap_ = {"/bin/sh", "-c",
           R"(echo $$ > "$0/cgroup.procs" && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" exec "$@")",
           group->dir()};
  start({"--echo"});
  ASSERT_TRUE(waitFor([&] { return status().started; }, 5s));
  Client attached = dial();
  ASSERT_TRUE(attached.Send(HoldRequest{.op = "attach", .proto = 1}));
  ASSERT_EQ(event(*attached.Read()).type, "hello");
  ASSERT_EQ(event(*attached.Read()).type, "ready");
  Client watch = dial();
  ASSERT_TRUE(watch.Send(HoldRequest{.op = "watch", .proto = 1}));
  ASSERT_TRUE(watch.Read());  // status
  ASSERT_TRUE(watch.Read());  // started
  // The whole holder: its main task, its loop and its worker, however many clients it serves.
  EXPECT_LE(procStatus("Threads"), 3 + DOVREL_TOOL_THREADS);

  // Not one task more than the session has now: a storm of connections, half of them asking
  // for the status, must be served without one.
  ASSERT_TRUE(group->setMax(group->current()));
  std::vector<Client> storm;
  for (int i = 0; i < 100; ++i) {
    storm.push_back(dial());
    if (i % 2 == 0) {
      ASSERT_TRUE(storm.back().Send(HoldRequest{.op = "status", .proto = 1}));
    }
  }
  for (int i = 0; i < 100; i += 2) {
    auto f = storm[i].Read();
    ASSERT_TRUE(f) << i << log();
    EXPECT_TRUE(dovrelapi::DecodeHolderStatus(f->payload)) << f->payload;
  }
  ASSERT_TRUE(attached.SendInput("during the storm"));
  EXPECT_TRUE(readOutputUntil(attached, "during the storm"));
  EXPECT_LE(procStatus("Threads"), 3 + DOVREL_TOOL_THREADS);

  // Told to stop in the middle of the storm, it ends the session through its usual end.
  ASSERT_TRUE(proc_->Signal(SIGTERM));
  EXPECT_EQ(wait(), 0) << log();
  EXPECT_EQ(exitFile().reason, "service_restart");
  EXPECT_TRUE(exitFile().started);
  HolderEvent last;
  for (const auto& f : watch.ReadAll(10s)) last = event(f);
  EXPECT_EQ(last.type, "exit");
  EXPECT_NE(::access(spec_.socket.c_str(), F_OK), 0) << "socket left behind";
  EXPECT_EQ(log().find("terminate called"), std::string::npos) << log();
}

TEST_F(HolderRun, SlowAttachClientIsDroppedOthersGoOn) {
  spec_.client_queue = 65536;
  start({"--sleep=500", "--bytes=8000000", "--echo"});
  Client slow = dial();
  ASSERT_TRUE(slow.Send(HoldRequest{.op = "attach", .proto = 1}));
  Client watch = dial();
  ASSERT_TRUE(watch.Send(HoldRequest{.op = "watch", .proto = 1}));
  ASSERT_TRUE(watch.Read());  // status
  // The slow client reads nothing while the output passes its budget; then the holder closes it.
  ASSERT_TRUE(waitFor([&] {
    struct pollfd p {slow.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }, 30s));
  bool sawExit = false;
  for (const auto& f : slow.ReadAll(5s)) sawExit |= f.type == 'J' && event(f).type == "exit";
  EXPECT_FALSE(sawExit);
  EXPECT_TRUE(status().running);
  ASSERT_TRUE(testkit::holdclient::Request(spec_.socket, HoldRequest{.op = "end", .proto = 1, .reason = "limit"}));
  HolderEvent last;
  for (const auto& f : watch.ReadAll(10s)) last = event(f);
  EXPECT_EQ(last.type, "exit");
  EXPECT_EQ(last.reason, "limit");
  EXPECT_EQ(wait(), 0);
}

TEST_F(HolderRun, InputToAProgramThatDoesNotReadDoesNotHoldTheEnd) {
  start({});
  Client c = dial();
  ASSERT_TRUE(c.Send(HoldRequest{.op = "attach", .proto = 1}));
  // Far more than the terminal and the socket buffer: the serving task ends up waiting to write
  // input, and so does this sender until the holder closes the connection.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread sender([&] {
    const std::string chunk(65536, 'k');
    for (int i = 0; i < 64; ++i) {
      if (!c.SendInput(chunk)) break;
    }
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(testkit::holdclient::Request(spec_.socket, HoldRequest{.op = "end", .proto = 1, .reason = "manual"}));
  EXPECT_EQ(wait(10s), 0) << log();
  EXPECT_EQ(exitFile().reason, "manual");
  sender.join();
}

TEST_F(HolderRun, WatchAfterTheEndGetsStatusStartedAndExit) {
  spec_.client_queue = 64 << 20;
  spec_.start_grace_ms = 100;
  start({"--bytes=4000000", "--commands"});
  // An attached client that never reads keeps the final broadcast waiting for up to 2 s. It tells
  // the agent to exit once the start has counted.
  Client stuck = dial();
  ASSERT_TRUE(stuck.Send(HoldRequest{.op = "attach", .proto = 1}));
  ASSERT_TRUE(waitFor([&] { return status().started; }, 10s));
  ASSERT_TRUE(stuck.SendInput("exit 5\r"));
  ASSERT_TRUE(waitFor([&] { return status().exit.has_value(); }, 10s));
  Client late = dial();
  ASSERT_TRUE(late.Send(HoldRequest{.op = "watch", .proto = 1}));
  auto frames = late.ReadAll(10s);
  ASSERT_EQ(frames.size(), 3u);
  auto st = dovrelapi::DecodeHolderStatus(frames[0].payload);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->running);
  EXPECT_TRUE(st->started);
  ASSERT_TRUE(st->exit.has_value());
  EXPECT_EQ(st->exit->reason, "exit");
  EXPECT_EQ(st->exit->code, 5);
  EXPECT_EQ(event(frames[1]).type, "started");
  EXPECT_EQ(event(frames[2]).type, "exit");
  EXPECT_EQ(event(frames[2]).code, 5);
  // Work and hook reports are refused once the child has exited; the end starts nothing.
  EXPECT_EQ(ask(HoldRequest{.op = "work", .proto = 1}).message, "session finished");
  EXPECT_EQ(ask(HoldRequest{.op = "activity", .proto = 1, .busy = true}).message, "session finished");
  EXPECT_EQ(ask(HoldRequest{.op = "end", .proto = 1, .reason = "manual"}).type, "exit");
  EXPECT_EQ(wait(), 0);
}

TEST_F(HolderRun, LeftoverProcessesOfTheGroupAreEnded) {
  spec_.group_wait_ms = 300;
  const std::string pids = dir_ + "/pids";
  start({"--child=60", "--child-ignore=HUP", "--pidfile=" + pids, "--exit=0", "--after=700"});
  EXPECT_EQ(wait(), 0);
  EXPECT_NE(log().find(R"(msg="process group outlived Claude Code")"), std::string::npos) << log();
  EXPECT_NE(log().find("signal=terminated"), std::string::npos) << log();
  std::istringstream in(readFile(pids));
  pid_t agent = 0, child = 0;
  in >> agent >> child;
  ASSERT_GT(child, 0);
  // Gone, or a zombie waiting for an init that may not reap.
  std::string stat = readFile("/proc/" + std::to_string(child) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

TEST_F(HolderRun, PeerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client under another user id";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv missing";
  start({});
  // Let the other user reach the socket, so the holder's own check is what refuses it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(spec_.socket.c_str(), 0666), 0);
  // The holder may close the connection before or after the client's request went out; either
  // way the client is closed unanswered.
  for (const char* order : {"0", "1"}) {
    SCOPED_TRACE(std::string("request sent after the close: ") + order);
    base::ProcessSpec ps;
    ps.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kHoldBin + "/holdclient",
               spec_.socket, R"({"op":"status","proto":1})"};
    ps.env = {std::string("HOLDCLIENT_SEND_AFTER_CLOSE=") + order};
    ps.stdout_to = base::Output::Capture();
    ps.stderr_to = base::Output::Capture();
    auto r = base::Run(base::Context::Background().WithTimeout(20s), ps);
    ASSERT_FALSE(r);  // exit status 3: closed without an answer
    const auto* res = r.error().As<base::ProcessResult>();
    ASSERT_NE(res, nullptr) << r.error().message();
    EXPECT_EQ(res->exit.code, 3) << res->stdout_text << res->stderr_text;
    EXPECT_EQ(res->stdout_text, "closed\n");
  }
  EXPECT_TRUE(waitFor([&] { return log().find("peer uid 65534 is not the holder's uid 0") != std::string::npos; }, 2s))
      << log();
  EXPECT_NE(log().find(R"(msg="connection refused")"), std::string::npos);
  EXPECT_TRUE(status().running);  // the session goes on
}

TEST_F(HolderRun, FailuresAroundTheSession) {
  // The socket cannot be made: no child, no exit file, status 1.
  spec_.argv = {kAgent};
  spec_.socket = dir_ + "/missing/sock";
  startSpec(dovrelapi::EncodeRecordFile(spec_));
  EXPECT_EQ(wait(), 1);
  EXPECT_NE(log().find("lab session-hold: listen: listen unix " + spec_.socket + ": bind: no such file or directory\n"),
            std::string::npos)
      << log();
  EXPECT_NE(::access(spec_.exit_file.c_str(), F_OK), 0);

  // The exit file cannot be written: clients still hear the end, the socket goes, status 1.
  spec_.socket = dir_ + "/sock";
  spec_.exit_file = "/dev/null/exit.json";
  start({"--commands"});
  Client watch = dial();
  ASSERT_TRUE(watch.Send(HoldRequest{.op = "watch", .proto = 1}));
  ASSERT_TRUE(watch.Read());  // status
  Client input = dial();
  ASSERT_TRUE(input.Send(HoldRequest{.op = "attach", .proto = 1}));
  ASSERT_TRUE(input.SendInput("exit 4\r"));
  HolderEvent last;
  for (const auto& f : watch.ReadAll(10s)) last = event(f);
  EXPECT_EQ(last.type, "exit");
  EXPECT_EQ(last.code, 4);
  EXPECT_EQ(wait(), 1);
  EXPECT_NE(log().find(R"(msg="cannot write exit file")"), std::string::npos) << log();
  EXPECT_NE(log().find("lab session-hold: write exit file: "), std::string::npos) << log();
  EXPECT_NE(::access(spec_.socket.c_str(), F_OK), 0);
}

TEST_F(HolderRun, BadCommandLinesAndSpecs) {
  const std::string usage = "用法：lab session-hold --spec <绝对路径>（平台内部使用）\n";
  spec_.argv = {kAgent};
  auto withSpec = [&](auto edit) {
    dovrelapi::HolderSpec s = spec_;
    edit(s);
    return dovrelapi::EncodeRecordFile(s);
  };
  struct Case {
    const char* name;
    std::string specText;
    std::optional<std::vector<std::string>> args;
    std::string stderrHas;
  };
  const std::string path = dir_ + "/holder.json";
  const std::vector<Case> cases = {
      {"proto 2", withSpec([](auto& s) { s.proto = 2; }), std::nullopt,
       "lab session-hold: spec: proto 2, want 1\n"},
      {"negative idle", withSpec([](auto& s) { s.idle_s = -1; }), std::nullopt,
       "lab session-hold: spec: negative limit\n"},
      {"relative socket", withSpec([](auto& s) { s.socket = "run/sock"; }), std::nullopt,
       "lab session-hold: spec: socket must be an absolute path\n"},
      {"no argv", withSpec([](auto& s) { s.argv = {""}; }), std::nullopt, "lab session-hold: spec: argv missing\n"},
      {"not JSON", "{", std::nullopt, "lab session-hold: spec " + path + ": "},
      {"wrong type", R"({"proto":"1"})", std::nullopt, "lab session-hold: spec " + path + ": "},
      {"missing file", "{}", std::vector<std::string>{"--spec", dir_ + "/nope.json"},
       "lab session-hold: open " + dir_ + "/nope.json: no such file or directory\n"},
      {"relative path", "{}", std::vector<std::string>{"--spec", "holder.json"}, usage},
      {"extra argument", "{}", std::vector<std::string>{"--spec", path, "more"}, usage},
      {"no flag", "{}", std::vector<std::string>{}, usage},
      {"unknown flag", "{}", std::vector<std::string>{"--spek", path}, "flag provided but not defined: -spek"},
      {"help", "{}", std::vector<std::string>{"-h"}, "会话的 holder.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startSpec(c.specText, c.args);
    EXPECT_EQ(wait(), 2);
    const std::string err = log();
    EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
    EXPECT_NE(::access(spec_.exit_file.c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace dovrel::lab
