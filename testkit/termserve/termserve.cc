/*
 * Starts a holder process, follows it on a watch connection and serves its session to browsers
 * over HTTP and WebSocket. Start brings the parts up in order: holder, session, watcher thread,
 * then server. The watcher reports progress through flags guarded by mu_ and signalled on cv_, and
 * the request handlers keep their count under the same lock. The destructor relies on both to take
 * the parts down while nothing still uses them.
 */
#include "testkit/termserve/termserve.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "base/files.h"
#include "base/http/websocket.h"
#include "base/io.h"
#include "research/internal/dovrelapi/holder.h"
#include "testkit/holdclient/holdclient.h"

namespace testkit::termserve {

namespace dovrelapi = dovrel::dovrelapi;
using namespace std::chrono_literals;

// An early return destroys h, so the destructor must cope with a harness that has no holder,
// watcher or server yet.
base::Result<std::unique_ptr<Harness>> Harness::Start(Options o) {
  std::unique_ptr<Harness> h(new Harness());
  h->opts_ = std::move(o);
  auto dir = base::MakeTempDir("", "termserve-*");
  if (!dir) return base::Fail(dir.error());
  h->dir_ = *dir;
  h->socket_ = h->dir_ + "/sock";

  dovrelapi::HolderSpec spec;
  spec.proto = 1;
  spec.session_id = "5e55a0b1-0000-4000-8000-00000000001f";
  spec.nonce = "5e55a0b1";
  spec.unit = "dovrel-session-term.service";
  spec.socket = h->socket_;
  spec.exit_file = h->dir_ + "/exit.json";
  // The prefix comes first: with {"/usr/bin/taskset", "-c", "2"} the holder runs taskset, which
  // then runs fakeagent with its own arguments.
  spec.argv = h->opts_.agentPrefix;
  spec.argv.push_back(h->opts_.binDir + "/fakeagent");
  spec.argv.insert(spec.argv.end(), h->opts_.agentArgs.begin(), h->opts_.agentArgs.end());
  spec.dir = h->dir_;
  spec.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
  spec.member = "ada";
  spec.renderer = "classic";
  spec.client_queue = h->opts_.holderQueue;
  spec.start_grace_ms = 50;
  const std::string specPath = h->dir_ + "/holder.json";
  if (auto st = base::WriteFileAtomic(specPath, dovrelapi::EncodeRecordFile(spec), 0600); !st) {
    return base::Fail(st.error());
  }
  auto logFd = base::Open(h->dir_ + "/holder.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!logFd) return base::Fail(logFd.error());
  h->logFd_ = std::move(*logFd);
  base::ProcessSpec ps;
  ps.argv = {h->opts_.binDir + "/lab", "session-hold", "--spec", specPath};
  ps.env = {"PATH=/usr/bin:/bin"};
  ps.stderr_to = base::Output::Fd(h->logFd_.get());
  auto p = base::Process::Start(ps);
  if (!p) return base::Fail(p.error());
  h->holder_.emplace(std::move(*p));
  // The socket's file appears when the holder binds it, a moment before it listens: a dial in
  // between is refused. Dial until one is taken, as the session service does.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The first connection that succeeds is kept and handed to the watcher thread, not closed as a
  // mere probe.
  std::optional<holdclient::Client> watch;
  for (;;) {
    auto c = holdclient::Client::Dial(h->socket_);
    if (c) {
      watch.emplace(std::move(*c));
      break;
    }
    // An error from TryWait counts as still running; a known exit status ends the wait at once,
    // with the holder's log in the message.
    if (h->holder_->TryWait().value_or(std::nullopt)) {
      return base::Fail(base::Error("holder ended before it listened: " + h->holderLog()));
    }
    if (std::chrono::steady_clock::now() > until) {
      return base::Fail(base::Error("holder did not listen within 10 s: " + c.error().message() + ": " + h->holderLog()));
    }
    std::this_thread::sleep_for(5ms);
  }

  // Must exist before the watcher thread starts, because watch() finishes the session through this
  // pointer.
  h->session_ = std::make_shared<sessions::liveSession>(
      nullptr,
      sessions::holderRun{.id = spec.session_id,
                          .nonce = spec.nonce,
                          .socket = h->socket_,
                          .member = spec.member,
                          .renderer = spec.renderer},
      nullptr, base::Now());
  // The thread borrows the harness by raw pointer. That holds after h is returned, since the
  // object stays in place on the heap and its destructor joins the thread.
  h->watcher_ = std::thread([hp = h.get(), c = std::move(*watch)]() mutable { hp->watch(std::move(c)); });
  {
    // As the session routes do, answer only once the agent counts as started.
    std::unique_lock lock(h->mu_);
    // Waking on ended_ too makes an agent that dies early fail at once instead of after 10 s. If
    // both flags are set, the start counts as successful.
    if (!h->cv_.wait_for(lock, 10s, [&] { return h->started_ || h->ended_; }) || !h->started_) {
      // Chosen while the lock is held, since ended_ is guarded; the log is then read without
      // holding up the watcher.
      const std::string why = h->ended_ ? "the session ended before the agent started: " : "no start within 10 s: ";
      lock.unlock();
      return base::Fail(base::Error(why + h->holderLog()));
    }
  }
  h->server_ = std::make_unique<base::http::Server>(
      [hp = h.get()](base::http::Request& r, base::http::ResponseWriter& w) { hp->serve(r, w); });
  auto addr = h->server_->Listen(h->opts_.addr);
  if (!addr) return base::Fail(addr.error());
  h->addr_ = *addr;
  return h;
}

void Harness::watch(holdclient::Client c) {
  // The watch connection of a live session: its exit event ends the session for the browsers.
  std::string reason = "exit";
  // With the reason "exit", this code is what browsers get when the connection breaks or times out
  // before an exit event arrives.
  int64_t code = -1;
  if (c.Send({.op = "watch", .proto = 1})) {
    for (;;) {
      auto ev = c.ReadEvent(24h);
      if (!ev) break;
      if (ev->type == "status" || ev->type == "started") {
        std::lock_guard lock(mu_);
        // Once set, the flag stays set: a "status" event after "started" must not clear it.
        started_ = started_ || ev->type == "started";
        cv_.notify_all();
      }
      if (ev->type == "exit") {
        reason = ev->reason;
        code = ev->code.value_or(-1);
        break;
      }
    }
  }
  // What the session's finish records for the browsers.
  session_->finish(reason, code, "");
  {
    // Set after finish(), so a caller that sees ended() return true knows the session has been
    // finished.
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool Harness::ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

// Adds handlers still inside the /ws branch to relays whose event is not yet set. With one handler
// and three relays, two of them through, the result is 2.
int Harness::serving() {
  std::lock_guard lock(mu_);
  int n = serving_;
  for (const auto& g : relays_) n += g->IsSet() ? 0 : 1;
  return n;
}

// An unreadable log gives empty text, so failure messages can still be built.
std::string Harness::holderLog() { return base::ReadFileLimited(dir_ + "/holder.log", 1 << 20).value_or(""); }

void Harness::serve(base::http::Request& r, base::http::ResponseWriter& w) {
  const std::string path = r.path();
  if (path == "/ws") {
    {
      // Counted before the upgrade, so the destructor also waits for a handler that is still
      // attaching.
      std::lock_guard lock(mu_);
      ++serving_;
    }
    static const base::http::UpgradeOptions options{
        .check_origin = [](const base::http::Request&) { return true; },
        .write_buffer_size = 32768,
    };
    w.header().Set("Cache-Control", "no-store");
    std::shared_ptr<base::Event> gone;
    if (auto conn = base::http::Upgrade(r, w, options)) {
      gone = sessions::attach(session_, std::shared_ptr<base::http::WebSocket>(std::move(*conn)),
                              sessions::parseAttachParams(r), opts_.timings, opts_.log);
    }
    {
      // The relay goes on without this handler: it counts as serving until its client is through.
      std::lock_guard lock(mu_);
      // Both changes happen under one lock: the connection passes from the count to the list
      // without being missed or counted twice. A failed upgrade leaves gone null and adds no
      // relay.
      --serving_;
      if (gone) relays_.push_back(std::move(gone));
    }
    cv_.notify_all();
    return;
  }
  if (opts_.files.empty() || path.find("..") != std::string::npos || path.empty() || path[0] != '/') {
    w.WriteHeader(404);
    return;
  }
  auto body = base::ReadRegularFile(opts_.files + (path == "/" ? "/index.html" : path));
  if (!body) {
    w.WriteHeader(404);
    return;
  }
  std::string type = "application/octet-stream";
  // The bare "/" is tested by itself because it serves index.html but has no extension to go by.
  if (path == "/" || path.ends_with(".html")) type = "text/html; charset=utf-8";
  if (path.ends_with(".js")) type = "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) type = "text/css; charset=utf-8";
  w.header().Set("Content-Type", type);
  w.WriteHeader(200);
  (void)w.Write(*body);
}

// The order matters: the holder ends first, which closes the watch connection and lets the watcher
// thread be joined. Handlers and relays are awaited next, while the session and server still
// exist. The folder goes last, as it holds the socket and the log.
Harness::~Harness() {
  if (holder_ && !holder_->TryWait().value_or(std::nullopt)) {
    (void)holdclient::Request(socket_, {.op = "end", .proto = 1, .reason = "manual", .wait_ms = 200}, 10s);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!holder_->TryWait().value_or(std::nullopt)) {
      if (std::chrono::steady_clock::now() > until) {
        (void)holder_->Signal(SIGKILL);
        (void)holder_->Wait();
        // Wait has already collected the killed process, so there is nothing left to poll for.
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  if (watcher_.joinable()) watcher_.join();
  {
    // Upgraded connections are not waited for by the server; their handlers use the session.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [this] { return serving_ == 0; });
  }
  for (const auto& g : relays_) (void)g->WaitFor(30s);
  server_.reset();
  (void)base::RemoveAll(dir_);
}

}  // namespace testkit::termserve
