// The holder's socket server on its event loop: accepting, the peer check, frames read as they
// arrive, requests, streaming connections.
#include <fcntl.h>
#include <sys/epoll.h>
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
// Connections accepted in one turn of the loop.
constexpr int kAcceptBatch = 16;
// Bytes read from a connection at once.
constexpr size_t kClientRead = 16384;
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

void holder::startAccept(int listenFd) {
  ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  loop_.post([this, listenFd] {
    if (auto st = loop_.add(listenFd, EPOLLIN, [this, listenFd](uint32_t) { onAccept(listenFd); }); !st) {
      log_.Error("cannot accept connections", {{"err", st.error()}});
      return;
    }
    accepting_ = true;
  });
}

void holder::stopAccept(int listenFd) {
  Event done;
  loop_.post([this, listenFd, &done] {
    if (accepting_) loop_.remove(listenFd);
    accepting_ = false;
    done.Set();
  });
  done.Wait();
}

void holder::onAccept(int listenFd) {
  // A few at a time: the connections already here are served between batches, so a storm does
  // not fill the connection limit before any of them was read.
  for (int n = 0; n < kAcceptBatch; ++n) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) log_.Warn("accept failed", {{"err", base::ErrnoError("accept", err)}});
      return;
    }
    try {
      auto c = std::make_shared<conn>(fd);
      if (clients_.size() >= t_.maxConns) {
        c->close();
        noteRefused("too many connections");
        continue;
      }
      auto uid = peerUID(*c);
      base::Status peer = uid ? checkPeer(*uid, uid_) : base::Status(base::Fail(uid.error()));
      if (!peer) {
        log_.Warn("connection refused", {{"err", peer.error()}});
        c->close();
        continue;
      }
      {
        std::lock_guard lock(mu_);
        if (closingAll_) {
          c->close();
          continue;
        }
        all_.insert(c);
      }
      auto cl = std::make_unique<client>();
      cl->id = nextClient_++;
      cl->c = c;
      const uint64_t id = cl->id;
      if (auto st = loop_.add(fd, EPOLLIN | EPOLLRDHUP, [this, id](uint32_t ev) { onClient(id, ev); }); !st) {
        std::lock_guard lock(mu_);
        all_.erase(c);
        c->close();
        noteRefused(st.error().message());
        continue;
      }
      client& ref = *cl;
      clients_.emplace(id, std::move(cl));
      // The first frame must arrive whole within the limit, however it is spread out.
      armFrameLimit(ref, t_.frameRead);
      // A request usually comes with the connection: answered now, it never waits for a turn.
      readClient(ref);
    } catch (const std::exception& e) {
      // Out of memory for one more connection: it is closed (with its descriptor, by conn).
      log_.Error("connection dropped", {{"err", std::string(e.what())}});
    }
  }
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

void holder::armFrameLimit(client& cl, Duration d) {
  if (cl.limit != 0) loop_.cancel(cl.limit);
  const uint64_t id = cl.id;
  cl.limit = loop_.after(d, [this, id] {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    it->second->limit = 0;
    // A frame that did not arrive whole in time ends the connection.
    endClient(id);
  });
}

void holder::onClient(uint64_t id, uint32_t) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  client& cl = *it->second;
  if (cl.paused) return;
  readClient(cl);
}

void holder::readClient(client& cl) {
  const uint64_t id = cl.id;
  bool ended = false;
  char buf[kClientRead];
  for (;;) {
    // What arrived grows the buffer, never an announced length.
    const ssize_t r = ::read(cl.c->fd(), buf, sizeof buf);
    if (r > 0) {
      cl.in.append(buf, static_cast<size_t>(r));
      if (static_cast<size_t>(r) < sizeof buf) break;
      // A long frame arriving: take what is whole before reading on.
      if (!takeFrames(cl)) return;
      if (cl.paused) return;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;
    break;
  }
  if (!takeFrames(cl)) return;
  if (ended) endClient(id);
}

void holder::pauseClient(client& cl) {
  // Out of the loop altogether: a client that hangs up meanwhile would otherwise be reported
  // again and again.
  cl.paused = true;
  loop_.remove(cl.c->fd());
}

bool holder::takeFrames(client& cl) {
  const uint64_t id = cl.id;
  size_t off = 0;
  bool ok = true;
  while (!cl.paused) {
    const size_t left = cl.in.size() - off;
    if (left < dovrelapi::kHoldFrameHeader) break;
    const auto* h = reinterpret_cast<const unsigned char*>(cl.in.data() + off);
    if (h[0] != kHoldFrameJSON && h[0] != kHoldFrameData) {
      ok = false;
      break;
    }
    const uint32_t n = (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
    if (n > dovrelapi::kMaxHoldFramePayload) {
      ok = false;
      break;
    }
    if (left < dovrelapi::kHoldFrameHeader + n) break;
    dovrelapi::HoldFrame f{static_cast<char>(h[0]), cl.in.substr(off + dovrelapi::kHoldFrameHeader, n)};
    off += dovrelapi::kHoldFrameHeader + n;
    const bool first = cl.m == client::mode::request;
    if (cl.limit != 0) {
      loop_.cancel(cl.limit);
      cl.limit = 0;
    }
    if (!dispatch(cl, std::move(f))) {
      // The connection was answered or ended; it is not read any more.
      endClient(id);
      return false;
    }
    if (first && cl.m == client::mode::request) break;
  }
  if (!ok) {
    endClient(id);
    return false;
  }
  cl.in.erase(0, off);
  // A later frame must follow within the limit once its first byte is here.
  if (!cl.in.empty() && cl.limit == 0 && cl.m != client::mode::request) armFrameLimit(cl, t_.frameRead);
  if (cl.in.empty() && cl.in.capacity() > kClientRead) std::string().swap(cl.in);
  return true;
}

void holder::endClient(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  std::unique_ptr<client> cl = std::move(it->second);
  clients_.erase(it);
  if (cl->limit != 0) loop_.cancel(cl->limit);
  loop_.remove(cl->c->fd());
  if (cl->hc) {
    drop(cl->hc);
  }
  std::lock_guard lock(mu_);
  all_.erase(cl->c);
}

bool holder::dispatch(client& cl, dovrelapi::HoldFrame f) {
  switch (cl.m) {
    case client::mode::request: {
      base::Result<dovrelapi::HoldRequest> req = base::Fail("not a request");
      if (f.type == kHoldFrameJSON) req = dovrelapi::DecodeHoldRequest(f.payload);
      if (!req) {
        reject(cl.c, "the first frame must be a JSON request");
        return false;
      }
      if (req->proto != dovrelapi::kHolderProto) {
        reject(cl.c, "unsupported protocol version");
        return false;
      }
      return serveRequest(cl, *req);
    }
    case client::mode::watch:
    case client::mode::end:
      return true;  // read until the client goes away
    case client::mode::attach:
      return attachFrame(cl, f);
  }
  return false;
}

bool holder::serveRequest(client& cl, const dovrelapi::HoldRequest& req) {
  const std::shared_ptr<conn>& c = cl.c;
  const std::string& op = req.op;
  if (op == "status") {
    std::string payload;
    {
      std::lock_guard lock(mu_);
      payload = EncodeRecord(statusLocked());
    }
    answer(c, {}, payload);
    return false;
  }
  if (op == "peek") {
    std::string payload;
    {
      std::lock_guard lock(mu_);
      payload = EncodeRecord(peekEventLocked());
    }
    answer(c, {}, payload);
    return false;
  }
  if (op == "meta") {
    const std::string id(base::TrimSpace(req.claude_session_id));
    if (id.empty()) {
      reject(c, "claude_session_id missing");
    } else if (id.size() > kMaxClaudeSessionID) {
      // The id is repeated in every status answer: a few hundred bytes are plenty for any id.
      reject(c, "claude_session_id too long");
    } else {
      {
        std::lock_guard lock(mu_);
        claudeID_ = id;
      }
      answer(c, {}, EncodeRecord(HolderEvent{.type = "ok", .ok = true}));
    }
    return false;
  }
  if (op == "work") {
    // Listing the session's processes reads /proc: on the worker, not in the loop.
    spawnOrRun([this, c] {
      auto w = work();
      if (!w) return reject(c, w.error().message());
      answer(c, {}, EncodeRecord(*w));
    });
    return false;
  }
  if (op == "activity") {
    if (!req.busy) {
      reject(c, "busy missing");
      return false;
    }
    spawnOrRun([this, c, busy = *req.busy, event = req.event] {
      if (auto st = reportActivity(busy, event); !st) return reject(c, st.error().message());
      answer(c, {}, EncodeRecord(HolderEvent{.type = "ok", .ok = true}));
    });
    return false;
  }
  if (op == "watch") {
    cl.hc = registerConn(c, "watch", 0, [this] {
      std::vector<frame> frames{{kHoldFrameJSON, MakePayload(EncodeRecord(statusLocked()))}};
      if (started_) frames.push_back(jsonFrame(HolderEvent{.type = "started"}));
      return frames;
    });
    cl.m = client::mode::watch;
    return cl.hc != nullptr;
  }
  if (op == "end") {
    const std::string& reason = req.reason;
    if (reason != "manual" && reason != "service_restart" && reason != "limit") {
      reject(c, "reason must be manual, service_restart or limit");
      return false;
    }
    cl.hc = registerConn(c, "end", 0, [] { return std::vector<frame>{}; });
    if (!cl.hc) return false;
    cl.m = client::mode::end;
    // The end goes on when the client goes away.
    const Duration wait = req.wait_ms >= 1 ? Duration(std::chrono::milliseconds(req.wait_ms)) : t_.endWait;
    stop(reason, wait);
    return true;
  }
  if (op == "attach") {
    cl.version = req.snapshot ? 2 : 1;
    if (cl.version == 2 && validWindow(req.cols, req.rows)) {
      if (auto st = resize(static_cast<uint16_t>(req.cols), static_cast<uint16_t>(req.rows)); !st) {
        log_.Debug("resize failed", {{"err", st.error()}});
      }
    }
    const int version = cl.version;
    cl.hc = registerConn(c, "attach", t_.clientQueue,
                         [&] { return version == 2 ? openingV2Locked(req) : openingV1Locked(); });
    cl.m = client::mode::attach;
    return cl.hc != nullptr;
  }
  reject(c, "unknown op");
  return false;
}

void holder::answer(const std::shared_ptr<conn>& c, std::vector<frame> frames, const std::string& payload) {
  // A short answer goes through the writer like a stream: its frames, the payload as the final
  // message, then the close; a client that does not read is dropped by the write limit.
  auto hc = std::make_shared<hconn>(c, "answer", 0, &out_);
  hc->q.close(MakePayload(payload));
  out_.add(hc, std::move(frames));
}

void holder::reject(const std::shared_ptr<conn>& c, std::string_view message) { answer(c, {}, errorEvent(message)); }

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
    answer(c, std::move(frames), *finalMsg);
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

std::vector<frame> holder::openingV1Locked() {
  std::vector<frame> frames{jsonFrame(HolderEvent{.type = "hello", .cols = cols_, .rows = rows_})};
  const std::string bytes = ring_.Bytes();
  for (size_t off = 0; off < bytes.size(); off += kOpeningChunk) {
    frames.push_back(frame{kHoldFrameData, MakePayload(bytes.substr(off, kOpeningChunk))});
  }
  frames.push_back(jsonFrame(HolderEvent{.type = "ready"}));
  return frames;
}


bool holder::attachFrame(client& cl, dovrelapi::HoldFrame& f) {
  const std::shared_ptr<hconn>& hc = cl.hc;
  if (f.type == kHoldFrameData) {
    if (f.payload.empty()) return true;
    if (!input(f.payload)) {
      hc->q.push(kHoldFrameJSON, MakePayload(errorEvent("cannot write input to the terminal")), true);
    } else if (!toTerminal_.empty()) {
      // The program is not reading: this client's next frames wait until it has taken this one.
      pauseClient(cl);
    }
    return true;
  }
  auto ctl = dovrelapi::DecodeHoldRequest(f.payload);
  if (!ctl) {
    hc->q.push(kHoldFrameJSON, MakePayload(errorEvent("control message is not valid JSON")), true);
    return true;
  }
  handleControl(cl, *ctl);
  return true;
}

void holder::resumeClients() {
  std::vector<uint64_t> ids;
  for (const auto& [id, cl] : clients_) {
    if (cl->paused) ids.push_back(id);
  }
  for (uint64_t id : ids) {
    auto it = clients_.find(id);
    if (it == clients_.end()) continue;
    client& cl = *it->second;
    cl.paused = false;
    if (auto st = loop_.add(cl.c->fd(), EPOLLIN | EPOLLRDHUP, [this, id](uint32_t ev) { onClient(id, ev); }); !st) {
      endClient(id);
      continue;
    }
    // Frames that arrived meanwhile are taken now; what is still in the socket comes as an event.
    if (!takeFrames(cl)) continue;
    if (!toTerminal_.empty()) break;
  }
}

void holder::afterTurn() {
  // Version-1 clients get their repaint once the writer has sent them the replay.
  if (repaintAfterOpening_.empty()) return;
  std::vector<std::weak_ptr<hconn>> waiting;
  for (auto& w : repaintAfterOpening_) {
    auto hc = w.lock();
    if (!hc) continue;
    if (!hc->ready.IsSet()) {
      waiting.push_back(w);
    } else if (hc->openingWritten.load()) {
      repaint();
    }
  }
  repaintAfterOpening_.swap(waiting);
}

void holder::handleControl(client& cl, const dovrelapi::HoldRequest& req) {
  const std::shared_ptr<hconn>& hc = cl.hc;
  if (req.op == "resize") {
    if (!validWindow(req.cols, req.rows)) {
      hc->q.push(kHoldFrameJSON, MakePayload(errorEvent("invalid window size")), true);
      return;
    }
    if (auto st = resize(static_cast<uint16_t>(req.cols), static_cast<uint16_t>(req.rows)); !st) {
      log_.Debug("resize failed", {{"err", st.error()}});
    }
    if (cl.version == 1 && !cl.repaintAsked) {
      // The program redraws for the new client at its size, once the replay has reached it.
      cl.repaintAsked = true;
      repaintAfterOpening_.push_back(hc);
    }
    return;
  }
  if (cl.version == 2) {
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
      // Built on the worker, one at a time; the loop goes on meanwhile.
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
