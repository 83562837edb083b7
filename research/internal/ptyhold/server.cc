// The holder's socket server: accept loop, peer check, requests, streaming connections.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"
#include "base/strings.h"
#include "research/internal/dovrelapi/hold_frame.h"
#include "research/internal/ptyhold/holder.h"

namespace dovrel::ptyhold {
namespace {

using namespace std::chrono_literals;
using dovrelapi::EncodeRecord;
using dovrelapi::HolderEvent;
using dovrelapi::kHoldFrameData;
using dovrelapi::kHoldFrameJSON;

// Openings replay the ring in frames of this size.
constexpr size_t kOpeningChunk = 32768;
constexpr auto kAcceptRetry = 50ms;
// Refused connections are logged at most this often.
constexpr auto kRefusedLogEvery = 1s;
// The longest Claude Code session id a meta request may store.
constexpr size_t kMaxClaudeSessionID = 1024;

frame jsonFrame(const HolderEvent& ev) { return frame{kHoldFrameJSON, MakePayload(EncodeRecord(ev))}; }

std::string errorEvent(std::string_view message) {
  return EncodeRecord(HolderEvent{.type = "error", .message = std::string(message)});
}

bool validWindow(int64_t cols, int64_t rows) { return cols >= 2 && cols <= 1000 && rows >= 1 && rows <= 500; }

}  // namespace

void holder::acceptLoop(int listenFd, Event* done) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // A shut-down or closed listener ends the loop.
      if (err == EINVAL || err == EBADF) break;
      log_.Warn("accept failed", {{"err", base::ErrnoError("accept", err)}});
      std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    bool counted = false;
    std::shared_ptr<conn> c;
    try {
      c = std::make_shared<conn>(fd);
      if (serving_.load() >= t_.maxConns) {
        c->close();
        noteRefused("too many connections");
        continue;
      }
      serving_.fetch_add(1);
      counted = true;
      auto st = spawn([this, c] {
        struct release {
          std::atomic<size_t>& n;
          ~release() { n.fetch_sub(1); }
        } releaseOnReturn{serving_};
        serve(c);
      });
      if (!st) {
        serving_.fetch_sub(1);
        c->close();
        noteRefused(st.error().message());
      }
    } catch (const std::exception& e) {
      // Out of memory for one more connection: it is closed.
      if (counted) serving_.fetch_sub(1);
      if (c) {
        c->close();
      } else {
        ::close(fd);
      }
      log_.Error("connection dropped", {{"err", std::string(e.what())}});
      std::this_thread::sleep_for(kAcceptRetry);
    }
  }
  done->Set();
}

void holder::noteRefused(std::string_view why) {
  ++refusedUnlogged_;
  const auto now = Clock::now();
  if (now - refusedLogged_ < kRefusedLogEvery) return;
  log_.Warn("connection refused", {{"err", std::string(why)},
                                   {"limit", static_cast<int64_t>(t_.maxConns)},
                                   {"refused", refusedUnlogged_}});
  refusedUnlogged_ = 0;
  refusedLogged_ = now;
}

base::Result<dovrelapi::HoldFrame> holder::readNext(const std::shared_ptr<conn>& c) {
  dovrelapi::HoldFrameLimits limits;
  limits.frame = t_.frameRead;
  return readFrame(*c, limits);
}

void holder::serve(std::shared_ptr<conn> c) {
  auto uid = peerUID(*c);
  base::Status peer = uid ? checkPeer(*uid, uid_) : base::Status(base::Fail(uid.error()));
  if (!peer) {
    log_.Warn("connection refused", {{"err", peer.error()}});
    c->close();
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (closingAll_) {
      c->close();
      return;
    }
    all_.insert(c);
  }
  struct unlist {
    holder* h;
    std::shared_ptr<conn> c;
    ~unlist() {
      std::lock_guard lock(h->mu_);
      h->all_.erase(c);
    }
  } unlistOnReturn{this, c};

  // The first frame must arrive whole within the limit, however it is spread out.
  dovrelapi::HoldFrameLimits limits;
  limits.deadline = dovrelapi::HoldFrameLimits::Clock::now() + t_.frameRead;
  auto first = readFrame(*c, limits);
  if (!first) {
    c->close();
    return;
  }

  base::Result<dovrelapi::HoldRequest> req = base::Fail("not a request");
  if (first->type == kHoldFrameJSON) req = dovrelapi::DecodeHoldRequest(first->payload);
  if (!req) return reject(c, "the first frame must be a JSON request");
  if (req->proto != dovrelapi::kHolderProto) return reject(c, "unsupported protocol version");

  const std::string& op = req->op;
  if (op == "status") {
    std::string payload;
    {
      std::lock_guard lock(mu_);
      payload = EncodeRecord(statusLocked());
    }
    writeOnce(c, payload);
  } else if (op == "peek") {
    std::string payload;
    {
      std::lock_guard lock(mu_);
      payload = EncodeRecord(peekEventLocked());
    }
    writeOnce(c, payload);
  } else if (op == "meta") {
    const std::string id(base::TrimSpace(req->claude_session_id));
    if (id.empty()) return reject(c, "claude_session_id missing");
    // The id is repeated in every status answer: a few hundred bytes are plenty for any id.
    if (id.size() > kMaxClaudeSessionID) return reject(c, "claude_session_id too long");
    {
      std::lock_guard lock(mu_);
      claudeID_ = id;
    }
    writeOnce(c, EncodeRecord(HolderEvent{.type = "ok", .ok = true}));
  } else if (op == "work") {
    auto w = work();
    if (!w) return reject(c, w.error().message());
    writeOnce(c, EncodeRecord(*w));
  } else if (op == "activity") {
    if (!req->busy) return reject(c, "busy missing");
    if (auto st = reportActivity(*req->busy, req->event); !st) return reject(c, st.error().message());
    writeOnce(c, EncodeRecord(HolderEvent{.type = "ok", .ok = true}));
  } else if (op == "watch") {
    serveWatch(c);
  } else if (op == "end") {
    serveEnd(c, *req);
  } else if (op == "attach") {
    serveAttach(c, *req);
  } else {
    reject(c, "unknown op");
  }
}

void holder::writeOnce(const std::shared_ptr<conn>& c, const std::string& payload) {
  writeFrame(*c, kHoldFrameJSON, payload, t_.frameWrite);
  c->close();
}

void holder::reject(const std::shared_ptr<conn>& c, std::string_view message) {
  writeOnce(c, errorEvent(message));
}

std::shared_ptr<hconn> holder::registerConn(const std::shared_ptr<conn>& c, const std::string& kind, size_t budget,
                                            const std::function<std::vector<frame>()>& opening) {
  std::vector<frame> frames;
  std::optional<std::string> finalMsg;
  std::shared_ptr<hconn> hc;
  {
    // The opening and the registration happen in one hold of mu_, and output and events are
    // pushed under mu_, so the client gets every byte and event exactly once.
    std::lock_guard lock(mu_);
    frames = opening();
    if (finalMsg_) {
      finalMsg = finalMsg_;
    } else {
      hc = std::make_shared<hconn>(c, kind, budget, &out_);
      conns_.insert(hc);
    }
  }
  if (finalMsg) {
    // The session has finished: the opening, then the exit event, then the end.
    for (const frame& f : frames) {
      if (!writeFrame(*c, f.typ, *f.data, t_.frameWrite)) break;
    }
    writeOnce(c, *finalMsg);
    return nullptr;
  }
  out_.add(hc, std::move(frames));
  return hc;
}

void holder::drop(const std::shared_ptr<hconn>& hc) {
  std::lock_guard lock(mu_);
  dropLocked(hc);
}

void holder::dropLocked(const std::shared_ptr<hconn>& hc) {
  if (conns_.erase(hc) == 0) return;
  hc->q.close(nullptr);
  hc->c->close();
}

void holder::readUntilClosed(const std::shared_ptr<conn>& c) {
  while (readNext(c)) {
  }
}

// Drops a registered connection when its serving task ends (also by an exception) and waits for
// its writer to let go of it.
struct holder::unregister {
  holder* h;
  std::shared_ptr<hconn> hc;
  ~unregister() {
    h->drop(hc);
    hc->gone.Wait();
  }
};

void holder::serveWatch(const std::shared_ptr<conn>& c) {
  auto hc = registerConn(c, "watch", 0, [this] {
    std::vector<frame> frames{{kHoldFrameJSON, MakePayload(EncodeRecord(statusLocked()))}};
    if (started_) frames.push_back(jsonFrame(HolderEvent{.type = "started"}));
    return frames;
  });
  if (!hc) return;
  unregister dropOnReturn{this, hc};
  readUntilClosed(c);
}

void holder::serveEnd(const std::shared_ptr<conn>& c, const dovrelapi::HoldRequest& req) {
  const std::string& reason = req.reason;
  if (reason != "manual" && reason != "service_restart" && reason != "limit") {
    return reject(c, "reason must be manual, service_restart or limit");
  }
  auto hc = registerConn(c, "end", 0, [] { return std::vector<frame>{}; });
  if (!hc) return;
  unregister dropOnReturn{this, hc};
  const Duration wait = req.wait_ms >= 1 ? Duration(std::chrono::milliseconds(req.wait_ms)) : t_.endWait;
  // The end goes on when the client goes away; with no task to spare it runs here, and the
  // connection is read once the child has exited.
  spawnOrRun([this, reason, wait] { stop(reason, wait); });
  readUntilClosed(c);
}

std::vector<frame> holder::openingV1Locked() {
  std::vector<frame> frames{jsonFrame(HolderEvent{.type = "hello", .cols = cols_, .rows = rows_})};
  const std::string bytes = ring_.Bytes();
  for (size_t off = 0; off < bytes.size(); off += kOpeningChunk) {
    frames.push_back(frame{kHoldFrameData, MakePayload(bytes.substr(off, kOpeningChunk))});
  }
  frames.push_back(jsonFrame(HolderEvent{.type = "ready"}));
  return frames;
}


void holder::serveAttach(const std::shared_ptr<conn>& c, const dovrelapi::HoldRequest& req) {
  const int version = req.snapshot ? 2 : 1;
  if (version == 2 && validWindow(req.cols, req.rows)) {
    if (auto st = resize(static_cast<uint16_t>(req.cols), static_cast<uint16_t>(req.rows)); !st) {
      log_.Debug("resize failed", {{"err", st.error()}});
    }
  }
  auto hc = registerConn(c, "attach", t_.clientQueue,
                         [&] { return version == 2 ? openingV2Locked(req) : openingV1Locked(); });
  if (!hc) return;
  unregister dropOnReturn{this, hc};
  bool repaintAsked = false;
  for (;;) {
    auto f = readNext(c);
    if (!f) break;
    if (f->type == kHoldFrameData) {
      if (f->payload.empty()) continue;
      if (!input(f->payload)) {
        hc->q.push(kHoldFrameJSON, MakePayload(errorEvent("cannot write input to the terminal")), true);
      }
      continue;
    }
    auto ctl = dovrelapi::DecodeHoldRequest(f->payload);
    if (!ctl) {
      hc->q.push(kHoldFrameJSON, MakePayload(errorEvent("control message is not valid JSON")), true);
      continue;
    }
    handleControl(hc, version, *ctl, &repaintAsked);
  }
}

void holder::handleControl(const std::shared_ptr<hconn>& hc, int version, const dovrelapi::HoldRequest& req,
                           bool* repaintAsked) {
  if (req.op == "resize") {
    if (!validWindow(req.cols, req.rows)) {
      hc->q.push(kHoldFrameJSON, MakePayload(errorEvent("invalid window size")), true);
      return;
    }
    if (auto st = resize(static_cast<uint16_t>(req.cols), static_cast<uint16_t>(req.rows)); !st) {
      log_.Debug("resize failed", {{"err", st.error()}});
    }
    if (version == 1 && !*repaintAsked) {
      // The program redraws for the new client at its size, once the replay has reached it.
      *repaintAsked = true;
      auto st = spawn([this, hc] {
        hc->ready.Wait();
        if (hc->openingWritten.load()) repaint();
      });
      if (!st) log_.Warn("cannot start a task; no repaint", {{"err", st.error()}});
    }
    return;
  }
  if (version == 2) {
    if (req.op == "snapshot") {
      std::lock_guard lock(mu_);
      frame f = snapshotFrameLocked(false);
      hc->q.push(f.typ, f.data, true);
      return;
    }
    if (req.op == "peek") {
      std::lock_guard lock(mu_);
      hc->q.push(kHoldFrameJSON, MakePayload(EncodeRecord(peekEventLocked())), true);
      return;
    }
    if (req.op == "history") {
      // Built on a task of its own, one at a time per connection; the reader goes on meanwhile.
      spawnOrRun([this, hc, lines = req.lines, have = req.have] {
        std::lock_guard lock(hc->histMu);
        replyHistory(hc, lines, have);
      });
      return;
    }
  }
  hc->q.push(kHoldFrameJSON, MakePayload(errorEvent("unknown control message")), true);
}

void holder::finish() {
  std::vector<std::shared_ptr<hconn>> kept;
  {
    std::lock_guard lock(mu_);
    const dovrelapi::HolderExit e = exit_.value_or(dovrelapi::HolderExit{});
    finalMsg_ = EncodeRecord(HolderEvent{.type = "exit", .reason = e.reason, .code = e.code, .tail = e.tail});
    const Payload fin = MakePayload(*finalMsg_);
    for (const auto& hc : conns_) {
      hc->q.close(fin);
      kept.push_back(hc);
    }
    conns_.clear();
  }
  const auto until = std::chrono::steady_clock::now() + t_.finishWait;
  for (const auto& hc : kept) hc->gone.WaitUntil(until);
}

void holder::closeAll() {
  std::lock_guard lock(mu_);
  closingAll_ = true;
  for (const auto& c : all_) c->close();
}

}  // namespace dovrel::ptyhold
