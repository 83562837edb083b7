/*
 * Relays a session's terminal between a browser's WebSocket and the session's holder on a Unix
 * socket. attach() dials the holder, registers a wsClient with the session and starts it. Holder
 * frames pass through holdBytes, holdFrame and event into the queue q_, which kick() empties one
 * write at a time; browser messages go through browserMessage to the holder as input or requests.
 * A client with a flow that falls behind loses queued output and catches up by a snapshot, while
 * one without a flow is dropped. Removing a client closes its queue and its holder connection, and
 * gone_ is set when both readers and the writer have ended.
 */
#include "research/cmd/dovreld/sessions/terminal.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/unix_socket.h"
#include "research/internal/dovrelapi/hold_frame.h"

namespace dovrel::dovreld::sessions {

namespace {

using base::http::MessageType;
using base::http::WebSocket;
using Clock = std::chrono::steady_clock;
// Browser messages are written with their keys in byte order.
using json = nlohmann::json;

constexpr std::string_view kEnded = "这个会话已经结束。";
constexpr std::string_view kNoHolder = "暂时无法连接这个会话，请稍后重试。";
constexpr std::string_view kBadInput = "无法把输入写入终端。";
constexpr std::string_view kRefused = "终端没有接受这条消息。";

}  // namespace

// Bad values are ignored rather than refused, so the browser still attaches with the defaults. The
// size is taken only when both numbers parse and validSize accepts them; cols without rows counts
// for nothing.
attachParams parseAttachParams(const base::http::Request& r) {
  attachParams p;
  auto first = [&](std::string_view key) -> std::optional<std::string> {
    auto vals = r.QueryValues(key);
    if (vals.empty()) return std::nullopt;
    return vals.front();
  };
  p.v2 = first("v") == std::optional<std::string>("2");
  auto c = first("cols"), rw = first("rows");
  if (c && rw) {
    auto ci = base::Atoi(*c), ri = base::Atoi(*rw);
    if (ci && ri && validSize(*ci, *ri)) {
      p.cols = *ci;
      p.rows = *ri;
    }
  }
  if (auto s = first("since")) {
    if (auto v = base::ParseUint(*s, 10, 64)) p.since = *v;
  }
  // The epoch is at most 32 lower-case hex digits. One other character discards the whole value:
  // "0123abcd" is taken, "0123ABCD" is not.
  if (auto e = first("epoch"); e && e->size() <= 32) {
    bool ok = true;
    for (char ch : *e) ok = ok && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
    if (ok) p.epoch = *e;
  }
  return p;
}

std::string browserJSON(const json& v) {
  auto text = base::MarshalJSON(v);
  // A value that cannot be encoded becomes an empty object, so callers need no error path.
  return text ? std::move(*text) : std::string("{}");
}

std::string stateMessage(const std::optional<stateInfo>& s) {
  if (!s) return browserJSON(json{{"state", ""}, {"type", "state"}});
  return browserJSON(json{{"kind", s->kind},
                          {"msg", s->msg},
                          {"progress", s->progress ? json(*s->progress) : json(nullptr)},
                          {"since", base::FormatRFC3339Nano(s->since, base::Zone::kUTC)},
                          {"state", s->state},
                          {"title", s->title},
                          {"tool", s->tool},
                          {"type", "state"}});
}

wsClient::wsClient(std::shared_ptr<liveSession> live, std::shared_ptr<WebSocket> conn, base::UniqueFd hold,
                   bool ackable, const termTimings& timings, base::Logger log)
    : live_(std::move(live)),
      conn_(std::move(conn)),
      hold_(std::move(hold)),
      q_(timings.clientQueue),
      ackable_(ackable),
      timings_(timings),
      log_(std::move(log)) {}

wsClient::~wsClient() = default;

// Shuts the socket down without closing the descriptor, which the reader or a request may still be
// using. A pending read then sees the end of the stream; hold_ keeps ownership of the descriptor.
void wsClient::closeHold() { ::shutdown(hold_.get(), SHUT_RDWR); }

namespace {

// Writes one error message and closes the connection without a close frame.
void fail(WebSocket& conn, const termTimings& t, std::string_view code, std::string_view message) {
  (void)conn.WriteText(browserJSON(json{{"type", "error"}, {"code", code}, {"message", message}}), t.write);
  conn.CloseNow();
}

}  // namespace

// The returned event is set when the connection is finished. Every refusal returns one that is
// already set, so the caller can wait on it in the same way.
std::shared_ptr<base::Event> attach(const std::shared_ptr<liveSession>& live, std::shared_ptr<WebSocket> conn,
                                    const attachParams& p, const termTimings& timings, const base::Logger& log) {
  auto over = [] {
    auto e = std::make_shared<base::Event>();
    e->Set();
    return e;
  };
  if (!live->attachable()) {
    fail(*conn, timings, "session_not_running", kEnded);
    return over();
  }

  dovrelapi::HoldRequest req{.op = "attach", .proto = dovrelapi::kHolderProto};
  // Other browsers leave these fields at their defaults and so do not ask for a snapshot.
  if (p.v2) {
    req.snapshot = true;
    req.cols = p.cols;
    req.rows = p.rows;
    req.since = p.since;
    req.epoch = p.epoch;
  }
  auto hold = base::DialUnix(live->socket, timings.dial);
  base::Status sent;
  if (hold) {
    ::fcntl(hold->get(), F_SETFL, ::fcntl(hold->get(), F_GETFL) | O_NONBLOCK);
    sent = dovrelapi::WriteHoldFrame(hold->get(), dovrelapi::kHoldFrameJSON, dovrelapi::EncodeRecord(req),
                                     {.deadline = Clock::now() + timings.dial});
  }
  base::Result<std::unique_ptr<base::http::LoopReader>> reader = base::Fail("no attach connection");
  if (hold && sent) {
    reader = base::http::LoopReader::Make(hold->get());
    // A reader that cannot be made is folded into sent, so one branch below handles every failure
    // to reach the holder.
    if (!reader) sent = base::Fail(reader.error());
  }
  if (!hold || !sent) {
    log.Warn("cannot attach to session holder", {{"session", live->id}, {"err", !hold ? hold.error() : sent.error()}});
    // Asked again because the session may have ended during the dial; the browser is then told
    // that, not that the holder is out of reach.
    if (live->attachable()) {
      fail(*conn, timings, "internal_error", kNoHolder);
    } else {
      fail(*conn, timings, "session_not_running", kEnded);
    }
    return over();
  }

  auto c = std::make_shared<wsClient>(live, conn, std::move(*hold), p.v2, timings, log);
  // The client must be registered before it starts, since push() queues nothing for one the
  // session does not know. The session can also refuse here if it ended meanwhile, and then the
  // holder connection is shut down at once.
  if (!live->addClient(c)) {
    c->closeHold();
    fail(*conn, timings, "session_not_running", kEnded);
    return over();
  }
  c->start(std::move(*reader));
  return c->gone_;
}

void wsClient::start(std::unique_ptr<base::http::LoopReader> reader) {
  holdReader_ = std::move(reader);
  conn_->SetReadLimit(kBrowserReadLimit);
  // A browser that stays silent for pingTimeout fails the read and is dropped. Pongs and ordinary
  // messages both move the deadline forward.
  conn_->SetReadDeadline(Clock::now() + timings_.pingTimeout);
  const auto timeout = timings_.pingTimeout;
  // The handler is stored in the connection, so a strong pointer would make the connection keep
  // itself alive.
  conn_->SetPongHandler([weak = std::weak_ptr<WebSocket>(conn_), timeout](std::string_view) {
    if (auto conn = weak.lock()) conn->SetReadDeadline(Clock::now() + timeout);
  });
  // The receive callback holds the client, which keeps it alive as long as the browser connection
  // is being read.
  auto self = shared_from_this();
  conn_->Receive([self](base::Result<base::http::Message> m) { self->browserMessage(std::move(m)); });
  readHold();
  const auto now = Clock::now();
  nextPing_ = now + timings_.pingEvery;
  const bool ticking = timings_.flowTick > base::Duration::zero();
  // With the flow tick turned off this equals nextPing_, so the minimum below is simply the next
  // ping.
  nextTick_ = ticking ? now + timings_.flowTick : nextPing_;
  // The timer holds a weak pointer and so does not prolong the client's life.
  timer_.Arm(std::min(nextPing_, nextTick_) - now, [weak = weak_from_this()] {
    if (auto c = weak.lock()) c->tick();
  });
  kick();
}

void wsClient::chainEnded() {
  // fetch_sub returns the count before the subtraction, so the caller that sees 1 is the last
  // chain to end and sets the event.
  if (chains_.fetch_sub(1) == 1) gone_->Set();
}

bool wsClient::registered() { return live_->hasClient(this); }

// Runs under the session's lock. A client already taken out returns at once, so a second removal
// cannot replace the final message of the first. Closing the queue comes before kick(), which then
// finds the end and writes the final message.
void wsClient::removeLocked(std::optional<std::string> final) {
  if (!live_->eraseClientLocked(this)) return;
  q_.close(std::move(final));
  closeHold();
  kick();
}

void wsClient::drop() { (void)live_->withClient(this, [this] { dropLocked(); }); }

void wsClient::dropLocked() { removeLocked(std::nullopt); }

void wsClient::finishLocked(std::optional<std::string> final) { removeLocked(std::move(final)); }

std::shared_ptr<base::Event> wsClient::detachLocked() {
  // The session has already taken the client out of its set.
  bye_ = true;
  q_.close(std::nullopt);
  closeHold();
  kick();
  return gone_;
}

// Returns whether the client is still attached and being served, not whether m was queued. With a
// flow, a full queue drops its data and m with it, and the result is still true because a snapshot
// is to bring the browser up to date. Without one the client is dropped and the result is false,
// which makes the holder's reader stop.
bool wsClient::push(wsMsg m, bool force) {
  bool kept = false;
  const bool member = live_->withClient(this, [&] {
    if (q_.push(std::move(m), force)) {
      kept = true;
      return;
    }
    if (flow* f = flowState()) {
      q_.dropData();
      if (f->markBehind()) {
        wakeTick();
        // Deferred because the session's lock is held here and the request may wait for holdMu_.
        if (f->needSnapshotNow()) requestSnapshotLater();
      }
      kept = true;
      return;
    }
    log_.Debug("session client too slow; dropped", {{"session", live_->id}});
    dropLocked();
  });
  // Runs after the session's lock is released; the path that drops the client has already kicked
  // the writer.
  if (kept) kick();
  return member && kept;
}

void wsClient::send(const json& v) { (void)push(wsMsg{.data = browserJSON(v)}, false); }

void wsClient::sendError(std::string_view code, std::string_view message) {
  (void)push(wsMsg{.data = browserJSON(json{{"type", "error"}, {"code", code}, {"message", message}})}, true);
}

void wsClient::sendState() { live_->sendState(shared_from_this()); }

void wsClient::pushState(const std::string& message) { (void)push(wsMsg{.data = message}, true); }

base::Status wsClient::holderRequest(const dovrelapi::HoldRequest& req) {
  // Input and requests share the holder's socket, so one frame must be written whole before the
  // next begins.
  std::lock_guard lock(holdMu_);
  return dovrelapi::WriteHoldFrame(hold_.get(), dovrelapi::kHoldFrameJSON, dovrelapi::EncodeRecord(req),
                                   {.deadline = Clock::now() + timings_.write});
}

bool wsClient::input(std::string_view bytes) {
  // Empty input is a success and sends no frame.
  if (bytes.empty()) return true;
  std::lock_guard lock(holdMu_);
  return dovrelapi::WriteHoldFrame(hold_.get(), dovrelapi::kHoldFrameData, bytes,
                                   {.deadline = Clock::now() + timings_.write})
      .has_value();
}

void wsClient::resize(int64_t cols, int64_t rows) {
  live_->setSize(cols, rows);
  auto st = holderRequest({.op = "resize", .proto = dovrelapi::kHolderProto, .cols = cols, .rows = rows});
  if (!st) log_.Debug("resize failed", {{"session", live_->id}, {"err", st.error()}});
}

void wsClient::requestSnapshot() {
  // The flow is told before the request is written, so the answer cannot arrive ahead of the note
  // that it was asked for.
  if (flow* f = flowState()) f->requested();
  auto st = holderRequest({.op = "snapshot", .proto = dovrelapi::kHolderProto});
  if (!st) log_.Debug("cannot ask the holder for a snapshot", {{"session", live_->id}, {"err", st.error()}});
}

void wsClient::requestSnapshotLater() {
  // Never under the session's mu: holdMu_ may wait for a write.
  base::http::Post([c = shared_from_this()] { c->requestSnapshot(); });
}

// A false result stops the reading of holder frames, either because of "exit" or because a push
// failed; holdFrame tells the two apart by the type. Unknown event types are skipped.
bool wsClient::event(const dovrelapi::HolderEvent& ev, bool* ready) {
  if (ev.type == "hello") {
    json msg{{"type", "hello"}, {"session_id", live_->id}, {"cols", ev.cols}, {"rows", ev.rows}};
    live_->setSize(ev.cols, ev.rows);
    msg["claude_session_id"] = live_->currentClaudeID();
    // The fields for resuming and holderV_ are set just for holders above version 1. The flow also
    // needs a browser that acknowledges output, which attach() takes from p.v2.
    if (ev.v > 1) {
      msg["v"] = ev.v;
      msg["epoch"] = ev.nonce;
      msg["seq"] = ev.seq;
      msg["delta"] = ev.delta;
      holderV_ = static_cast<int>(ev.v);
      if (ackable_) {
        flowOwner_ = std::make_unique<flow>(*timings_.clock);
        // Published last, once the object is complete, because the browser's reader and the writer
        // look at it through flowState().
        flow_ = flowOwner_.get();
        // A focus message read before the state existed; checked after publishing it, so one that
        // races with this is applied by the reader or here (twice does no harm).
        if (focus_ == 2) flowOwner_->setFocus(false);
      }
    }
    return push(wsMsg{.data = browserJSON(msg)}, true);
  }
  if (ev.type == "ready") {
    if (!push(wsMsg{.data = R"({"type":"ready"})"}, true)) return false;
    // Follows "ready", so a browser that has just attached learns the current state without
    // waiting for a change.
    sendState();
    *ready = true;
    return true;
  }
  if (ev.type == "snapshot") {
    if (flow* f = flowState()) f->snapshotArrived();
    json msg{{"type", "snapshot"}, {"seq", ev.seq},     {"cols", ev.cols}, {"rows", ev.rows},
             {"alt", ev.alt},      {"reset", ev.reset}, {"data", ev.data}};
    // The text is built when the writer reaches it, because the count in "sent" is known only
    // then. Without a flow the key is left out.
    syncFunc sync = [msg = std::move(msg)](uint64_t sent, bool acking) {
      if (!acking) return browserJSON(msg);
      json m = msg;
      m["sent"] = sent;
      return browserJSON(m);
    };
    return push(wsMsg{.sync = std::move(sync)}, true);
  }
  if (ev.type == "peek") {
    json lines = json::array();
    for (const auto& l : ev.lines) lines.push_back(l);
    return push(wsMsg{.data = browserJSON(json{{"type", "peek"}, {"cols", ev.cols}, {"rows", ev.rows}, {"lines", lines}})},
                true);
  }
  if (ev.type == "history") {
    return push(
        wsMsg{.data = browserJSON(json{{"type", "history"}, {"count", ev.count}, {"more", ev.more}, {"text", ev.text}})},
        true);
  }
  if (ev.type == "error") {
    log_.Debug("session holder error", {{"session", live_->id}, {"err", ev.message}});
    // The holder's own text goes to the log; the browser gets one of two fixed messages, chosen by
    // whether that text mentions "input".
    sendError("internal_error", ev.message.find("input") != std::string::npos ? kBadInput : kRefused);
    return true;
  }
  return ev.type != "exit";
}

void wsClient::readHold() {
  holdReader_->Read([self = shared_from_this()](base::Result<std::string_view> got) { self->holdBytes(got); });
}

void wsClient::holdBytes(base::Result<std::string_view> got) {
  if (!got) return pumpEnded(true, false);
  frames_.feed(*got);
  for (;;) {
    // An error here is treated like a lost connection. An empty result means that no whole frame
    // is left, and the loop ends until more bytes are read.
    auto f = frames_.next();
    if (!f) return pumpEnded(true, false);
    if (!*f) break;
    bool gone = false;
    if (!holdFrame(**f, &gone)) return pumpEnded(false, gone);
  }
  // The next read starts after every complete frame has been handled, so frames are processed in
  // order and one at a time.
  readHold();
}

bool wsClient::holdFrame(dovrelapi::HoldFrame& f, bool* gone) {
  if (f.type == dovrelapi::kHoldFrameData) {
    // Flow control begins after "ready"; output before that is pushed with force and bypasses
    // admit().
    if (flow* fl = flowState(); fl != nullptr && ready_) {
      auto a = fl->admit(f.payload.size(), q_.queuedBytes());
      if (a.fellBehind) {
        q_.dropData();
        wakeTick();
        if (fl->needSnapshotNow()) requestSnapshot();
      }
      // Output that is not admitted is discarded, since a snapshot will replace it. The browser
      // may get an activity note instead, and the connection carries on. The fellBehind test
      // avoids asking for a snapshot twice for one frame.
      if (!a.admitted) {
        if (!a.fellBehind && fl->needSnapshotNow()) requestSnapshot();
        if (fl->activityNote()) send(json{{"type", "activity"}});
        return true;
      }
    }
    if (!push(wsMsg{.binary = true, .data = std::move(f.payload)}, !ready_)) {
      *gone = true;
      return false;
    }
    return true;
  }
  auto ev = dovrelapi::DecodeHolderEvent(f.payload);
  // An event that cannot be decoded is skipped without ending the connection.
  if (!ev) return true;
  if (!event(*ev, &ready_)) {
    *gone = ev->type != "exit";
    // After "exit" the client is not marked gone, so pumpEnded still waits for the session's end
    // and its exit message. Any other failure means the push did not succeed.
    return false;
  }
  return true;
}

void wsClient::pumpEnded(bool readFailed, bool gone) {
  holdReader_->Stop();
  // A client that has been removed has nothing left to wait for.
  if (gone || !registered()) return chainEnded();
  // The holder's exit (or a lost attach connection): wait for the session's end, its detach, the
  // client's removal, or (only for a lost connection) the time limit.
  auto self = shared_from_this();
  if (readFailed) {
    // Limits the wait after a lost connection, where the session may go on living. The timer does
    // nothing if the session has ended or been detached by then.
    lost_.Arm(timings_.lostHolder, [self] {
      if (!self->live_->ended() && !self->live_->isDetached()) self->drop();
    });
  }
  live_->whenSettled([self] {
    self->lost_.Cancel();
    // Only a client still attached gets the exit message: a detached one has been let go.
    if (self->live_->ended()) self->live_->finishClient(self.get());
  });
  // The holder's reader counts as ended already; the callback above keeps the client alive until
  // the session settles.
  chainEnded();
}

void wsClient::kick() {
  std::unique_lock lock(wmu_);
  // One write is in flight at a time. A kick during a write returns here, and written() kicks
  // again when that write is done, so the queued message is not forgotten.
  if (writing_ || writerDone_) return;
  auto it = q_.next();
  auto self = shared_from_this();
  if (it.msg) {
    writing_ = true;
    wsMsg& m = *it.msg;
    flow* f = flowState();
    MessageType type = MessageType::kText;
    std::string data;
    if (m.sync) {
      // Done at the moment of writing, so the count matches what went out before this snapshot.
      const uint64_t sent = f != nullptr ? f->alignAtSnapshot() : 0;
      data = m.sync(sent, f != nullptr);
    } else {
      // Counts the bytes as sent so that later acks can be set against them.
      if (f != nullptr && m.acct > 0) f->noteSent(m.acct);
      type = m.binary ? MessageType::kBinary : MessageType::kText;
      data = std::move(m.data);
    }
    // Released before the write starts, because the completion callback takes wmu_ again.
    lock.unlock();
    conn_->WriteAsync(type, std::move(data), timings_.write, [self](base::Status st) { self->written(st); });
    return;
  }
  // An empty queue that is still open leaves the writer idle until the next kick.
  if (!it.closed) return;
  // The end: the final message and the close frame, and nothing after them.
  writing_ = true;
  lock.unlock();
  if (it.final) {
    conn_->WriteAsync(MessageType::kText, std::move(*it.final), timings_.finalWrite, [self](base::Status st) {
      // If the final message cannot be written, the close frame is skipped too.
      if (!st) return self->writerEnded();
      self->conn_->CloseAsync(base::http::kCloseNormal, "session ended", self->timings_.closeWrite,
                              [self](base::Status) { self->writerEnded(); });
    });
  } else if (bye_) {
    conn_->CloseAsync(base::http::kCloseNormal, "service restart", timings_.closeWrite,
                      [self](base::Status) { self->writerEnded(); });
  } else {
    // A dropped client gets no close frame; writerEnded cuts the connection.
    writerEnded();
  }
}

void wsClient::written(const base::Status& st) {
  if (!st) {
    // A failed write ends the client: it leaves the session, which also shuts the holder
    // connection down.
    drop();
    return writerEnded();
  }
  {
    std::lock_guard lock(wmu_);
    writing_ = false;
  }
  kick();
}

void wsClient::writerEnded() {
  {
    std::lock_guard lock(wmu_);
    // A failed write and a failed ping can both arrive here, and the writer's chain must be
    // counted down once. Leaving writing_ set keeps kick() from starting anything further.
    if (writerDone_) return;
    writerDone_ = true;
    writing_ = true;
  }
  timer_.Cancel();
  // Also makes the pending browser read fail, which ends that chain.
  conn_->CloseNow();
  chainEnded();
}

void wsClient::tick() {
  {
    std::lock_guard lock(wmu_);
    if (writerDone_) return;
  }
  const auto now = Clock::now();
  if (now >= nextPing_) {
    nextPing_ = now + timings_.pingEvery;
    // Skips this ping while the previous one is still being written.
    if (!pinging_.exchange(true)) {
      conn_->PingAsync(timings_.write, [self = shared_from_this()](base::Status st) {
        self->pinging_ = false;
        if (!st) {
          self->drop();
          self->writerEnded();
        }
      });
    }
  }
  const bool ticking = timings_.flowTick > base::Duration::zero();
  if (ticking && now >= nextTick_) {
    nextTick_ = now + timings_.flowTick;
    // Asks again for a snapshot that the flow still needs, for example when an earlier request got
    // no answer.
    if (flow* f = flowState(); f != nullptr && f->needSnapshotNow()) requestSnapshot();
  }
  const bool waits = ticking && flowWaits();
  // The timer runs at the flow's pace only while the flow waits for a snapshot, and otherwise
  // sleeps until the next ping.
  timer_.Arm((waits ? std::min(nextPing_, nextTick_) : nextPing_) - now, [weak = weak_from_this()] {
    if (auto c = weak.lock()) c->tick();
  });
  // A flow that began to wait after the look above armed its own tick before ours replaced it.
  if (ticking && !waits && flowWaits()) wakeTick();
}

bool wsClient::flowWaits() const {
  flow* f = flowState();
  if (f == nullptr) return false;
  const flow::state st = f->current();
  return st == flow::state::behind || st == flow::state::awaitSnapshot;
}

// Replaces whatever the timer was set to. No ping is lost by that, because tick() compares the
// time with nextPing_ and arms the timer anew.
void wsClient::wakeTick() {
  if (timings_.flowTick <= base::Duration::zero()) return;
  timer_.Arm(timings_.flowTick, [weak = weak_from_this()] {
    if (auto c = weak.lock()) c->tick();
  });
}

void wsClient::browserMessage(base::Result<base::http::Message> m) {
  if (!m) {
    // A read error covers a closed browser as well as the missed deadline. Dropping the client
    // closes its queue and lets the other chains end.
    drop();
    return chainEnded();
  }
  conn_->SetReadDeadline(Clock::now() + timings_.pingTimeout);
  if (m->type == MessageType::kBinary) {
    // Failed input is reported to the browser, but does not detach it here.
    if (!input(m->data)) sendError("internal_error", kBadInput);
    return;
  }
  control(m->data);
}

const base::Record& recordOf(const controlMessage*) {
  static const base::Record r("control message", {
      {"type", &controlMessage::type},
      {"bytes", &controlMessage::bytes},
      {"on", &controlMessage::on},
      {"cols", &controlMessage::cols},
      {"rows", &controlMessage::rows},
      {"lines", &controlMessage::lines},
      {"have", &controlMessage::have},
  });
  return r;
}

base::Result<controlMessage> parseControl(std::string_view text) {
  base::Result<nlohmann::json> v = base::ParseJSON(text);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail("a control message is a JSON object");
  return base::ReadRecord<controlMessage>(*v);
}

void wsClient::control(std::string_view text) {
  base::Result<controlMessage> m = parseControl(text);
  if (!m) return sendError("invalid_request", "控制消息不是有效的 JSON。");
  const std::string type(base::TrimSpace(m->type));
  const int64_t cols = m->cols, rows = m->rows, lines = m->lines, have = m->have;
  const uint64_t bytes = m->bytes;
  const std::optional<bool> on = m->on;
  if (type == "ack") {
    // An ack can show that the browser has caught up enough for a snapshot; ack() returning true
    // is the signal to ask for one.
    if (flow* f = flowState(); f != nullptr && f->ack(bytes)) requestSnapshot();
  } else if (type == "ping") {
    send(json{{"type", "pong"}});
  } else if (type == "peek") {
    // An older holder is not asked. The browser gets an empty answer of the same shape, so it is
    // not left waiting.
    if (holderV_ < 2) {
      send(json{{"type", "peek"}, {"cols", 0}, {"rows", 0}, {"lines", json::array()}});
    } else if (auto st = holderRequest({.op = "peek", .proto = dovrelapi::kHolderProto}); !st) {
      log_.Debug("peek failed", {{"session", live_->id}, {"err", st.error()}});
    }
  } else if (type == "focus") {
    if (!on) return;
    // Stored before the flow is looked up: 1 is focused and 2 is not. If the flow does not exist
    // yet, event() reads this value after creating it.
    focus_ = *on ? 1 : 2;
    if (flow* f = flowState()) {
      // Output queued for an unfocused terminal is thrown away; when setFocus reports the need, a
      // snapshot is requested to redraw it.
      if (!*on) q_.dropData();
      if (f->setFocus(*on)) {
        wakeTick();
        requestSnapshot();
      }
    }
  } else if (type == "resize") {
    // Checked before resize() records the size for the session, so an invalid one reaches neither
    // the session nor the holder.
    if (!validSize(cols, rows)) return sendError("invalid_request", "窗口大小无效。");
    resize(cols, rows);
  } else if (type == "history") {
    if (holderV_ < 2) {
      send(json{{"type", "history"}, {"count", 0}, {"more", false}, {"text", ""}});
    } else if (auto st = holderRequest({.op = "history", .proto = dovrelapi::kHolderProto, .lines = lines, .have = have});
               !st) {
      log_.Debug("history failed", {{"session", live_->id}, {"err", st.error()}});
    }
  } else {
    sendError("invalid_request", "未知的控制消息类型。");
  }
}

}  // namespace dovrel::dovreld::sessions
