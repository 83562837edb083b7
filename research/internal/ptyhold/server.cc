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

// The first frame of a connection must arrive within this.
constexpr auto kFirstFrameTimeout = 10s;
// How long the final broadcast waits for the writers to deliver the exit event.
constexpr auto kFinishWait = 2s;
// Openings replay the ring in frames of this size.
constexpr size_t kOpeningChunk = 32768;
constexpr auto kAcceptRetry = 50ms;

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
    auto c = std::make_shared<conn>(fd);
    spawn([this, c] { serve(c); });
  }
  done->Set();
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

  (void)c->setWriteTimeout(kWriteTimeout);
  (void)c->setReadTimeout(kFirstFrameTimeout);
  auto first = dovrelapi::ReadHoldFrame(c->fd());
  if (!first) {
    c->close();
    return;
  }
  (void)c->setReadTimeout(0ms);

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
  writeFrame(*c, kHoldFrameJSON, payload);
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
      hc = std::make_shared<hconn>(c, kind, budget);
      conns_.insert(hc);
    }
  }
  if (finalMsg) {
    // The session has finished: the opening, then the exit event, then the end.
    for (const frame& f : frames) {
      if (!writeFrame(*c, f.typ, *f.data)) break;
    }
    writeOnce(c, *finalMsg);
    return nullptr;
  }
  spawn([this, hc, frames = std::move(frames)]() mutable { writeLoop(hc, std::move(frames)); });
  return hc;
}

void holder::writeLoop(const std::shared_ptr<hconn>& hc, std::vector<frame> opening) {
  bool ok = true;
  for (const frame& f : opening) {
    if (!writeFrame(*hc->c, f.typ, *f.data)) {
      ok = false;
      break;
    }
  }
  if (ok) {
    hc->openingWritten.store(true);
    hc->ready.Set();
    for (;;) {
      auto item = hc->q.next();
      if (item.msg) {
        if (!writeFrame(*hc->c, item.msg->typ, *item.msg->data)) {
          ok = false;
          break;
        }
        continue;
      }
      if (item.closed) {
        if (item.final) writeFrame(*hc->c, kHoldFrameJSON, *item.final);
        break;
      }
      hc->q.wait();
    }
  }
  if (!ok) drop(hc);
  hc->ready.Set();
  hc->c->close();
  hc->gone.Set();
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
  while (dovrelapi::ReadHoldFrame(c->fd())) {
  }
}

void holder::serveWatch(const std::shared_ptr<conn>& c) {
  auto hc = registerConn(c, "watch", 0, [this] {
    std::vector<frame> frames{{kHoldFrameJSON, MakePayload(EncodeRecord(statusLocked()))}};
    if (started_) frames.push_back(jsonFrame(HolderEvent{.type = "started"}));
    return frames;
  });
  if (!hc) return;
  readUntilClosed(c);
  drop(hc);
  hc->gone.Wait();
}

void holder::serveEnd(const std::shared_ptr<conn>& c, const dovrelapi::HoldRequest& req) {
  const std::string& reason = req.reason;
  if (reason != "manual" && reason != "service_restart" && reason != "limit") {
    return reject(c, "reason must be manual, service_restart or limit");
  }
  auto hc = registerConn(c, "end", 0, [] { return std::vector<frame>{}; });
  if (!hc) return;
  const Duration wait = req.wait_ms >= 1 ? Duration(std::chrono::milliseconds(req.wait_ms)) : t_.endWait;
  // The end goes on when the client goes away.
  spawn([this, reason, wait] { stop(reason, wait); });
  readUntilClosed(c);
  drop(hc);
  hc->gone.Wait();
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
  bool repaintAsked = false;
  for (;;) {
    auto f = dovrelapi::ReadHoldFrame(c->fd());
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
  drop(hc);
  hc->gone.Wait();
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
      spawn([this, hc] {
        hc->ready.Wait();
        if (hc->openingWritten.load()) repaint();
      });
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
      spawn([this, hc, lines = req.lines, have = req.have] {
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
  const auto until = std::chrono::steady_clock::now() + kFinishWait;
  for (const auto& hc : kept) hc->gone.WaitUntil(until);
}

void holder::closeAll() {
  std::lock_guard lock(mu_);
  closingAll_ = true;
  for (const auto& c : all_) c->close();
}

}  // namespace dovrel::ptyhold
