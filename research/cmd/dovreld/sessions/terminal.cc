#include "research/cmd/dovreld/sessions/terminal.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <system_error>
#include <thread>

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

// Starts fn on a thread of its own; false when no thread could be started.
bool spawn(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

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
  if (auto e = first("epoch"); e && e->size() <= 32) {
    bool ok = true;
    for (char ch : *e) ok = ok && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
    if (ok) p.epoch = *e;
  }
  return p;
}

std::string browserJSON(const json& v) {
  auto text = base::MarshalJSON(v);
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

void wsClient::closeHold() { ::shutdown(hold_.get(), SHUT_RDWR); }

namespace {

// Writes one error message and closes the connection without a close frame.
void fail(WebSocket& conn, const termTimings& t, std::string_view code, std::string_view message) {
  (void)conn.WriteText(browserJSON(json{{"type", "error"}, {"code", code}, {"message", message}}), t.write);
  conn.CloseNow();
}

}  // namespace

void attach(const std::shared_ptr<liveSession>& live, std::shared_ptr<WebSocket> conn, const attachParams& p,
            const termTimings& timings, const base::Logger& log) {
  if (!live->attachable()) return fail(*conn, timings, "session_not_running", kEnded);

  dovrelapi::HoldRequest req{.op = "attach", .proto = dovrelapi::kHolderProto};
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
  if (!hold || !sent) {
    log.Warn("cannot attach to session holder", {{"session", live->id}, {"err", !hold ? hold.error() : sent.error()}});
    return live->attachable() ? fail(*conn, timings, "internal_error", kNoHolder)
                              : fail(*conn, timings, "session_not_running", kEnded);
  }

  auto c = std::make_shared<wsClient>(live, conn, std::move(*hold), p.v2, timings, log);
  if (!live->addClient(c)) {
    c->closeHold();
    return fail(*conn, timings, "session_not_running", kEnded);
  }
  std::thread writer, pumper;
  try {
    writer = std::thread([c] { c->writeLoop(); });
    pumper = std::thread([c] { c->pump(); });
  } catch (const std::system_error&) {
    log.Warn("cannot start browser terminal tasks", {{"session", live->id}});
  }
  if (writer.joinable() && pumper.joinable()) c->readLoop();
  c->drop();
  if (!writer.joinable()) conn->CloseNow();
  if (writer.joinable()) writer.join();
  if (pumper.joinable()) pumper.join();
}

bool wsClient::registered() { return live_->hasClient(this); }

void wsClient::removeLocked(std::optional<std::string> final) {
  if (!live_->eraseClientLocked(this)) return;
  q_.close(std::move(final));
  closeHold();
}

void wsClient::drop() { (void)live_->withClient(this, [this] { dropLocked(); }); }

void wsClient::dropLocked() { removeLocked(std::nullopt); }

void wsClient::finishLocked(std::optional<std::string> final) { removeLocked(std::move(final)); }

std::shared_ptr<base::Event> wsClient::detachLocked() {
  // The session has already taken the client out of its set.
  bye_ = true;
  q_.close(std::nullopt);
  closeHold();
  return gone_;
}

bool wsClient::push(wsMsg m, bool force) {
  bool kept = false;
  const bool member = live_->withClient(this, [&] {
    if (q_.push(std::move(m), force)) {
      kept = true;
      return;
    }
    if (flow* f = flowState()) {
      q_.dropData();
      if (f->markBehind() && f->needSnapshotNow()) requestSnapshotLater();
      kept = true;
      return;
    }
    log_.Debug("session client too slow; dropped", {{"session", live_->id}});
    dropLocked();
  });
  return member && kept;
}

void wsClient::send(const json& v) { (void)push(wsMsg{.data = browserJSON(v)}, false); }

void wsClient::sendError(std::string_view code, std::string_view message) {
  (void)push(wsMsg{.data = browserJSON(json{{"type", "error"}, {"code", code}, {"message", message}})}, true);
}

void wsClient::sendState() { live_->sendState(shared_from_this()); }

void wsClient::pushState(const std::string& message) { (void)push(wsMsg{.data = message}, true); }

base::Status wsClient::holderRequest(const dovrelapi::HoldRequest& req) {
  std::lock_guard lock(holdMu_);
  return dovrelapi::WriteHoldFrame(hold_.get(), dovrelapi::kHoldFrameJSON, dovrelapi::EncodeRecord(req),
                                   {.deadline = Clock::now() + timings_.write});
}

bool wsClient::input(std::string_view bytes) {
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
  if (flow* f = flowState()) f->requested();
  auto st = holderRequest({.op = "snapshot", .proto = dovrelapi::kHolderProto});
  if (!st) log_.Debug("cannot ask the holder for a snapshot", {{"session", live_->id}, {"err", st.error()}});
}

void wsClient::requestSnapshotLater() {
  // Never under the session's mu: holdMu_ may wait for a write.
  if (!spawn([c = shared_from_this()] { c->requestSnapshot(); })) {
    // No thread now: the flow tick asks again within its period.
    log_.Debug("cannot ask the holder for a snapshot", {{"session", live_->id}, {"err", "no thread"}});
  }
}

bool wsClient::event(const dovrelapi::HolderEvent& ev, bool* ready) {
  if (ev.type == "hello") {
    json msg{{"type", "hello"}, {"session_id", live_->id}, {"cols", ev.cols}, {"rows", ev.rows}};
    live_->setSize(ev.cols, ev.rows);
    msg["claude_session_id"] = live_->currentClaudeID();
    if (ev.v > 1) {
      msg["v"] = ev.v;
      msg["epoch"] = ev.nonce;
      msg["seq"] = ev.seq;
      msg["delta"] = ev.delta;
      holderV_ = static_cast<int>(ev.v);
      if (ackable_) {
        flowOwner_ = std::make_unique<flow>(*timings_.clock);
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
    sendState();
    *ready = true;
    return true;
  }
  if (ev.type == "snapshot") {
    if (flow* f = flowState()) f->snapshotArrived();
    json msg{{"type", "snapshot"}, {"seq", ev.seq},     {"cols", ev.cols}, {"rows", ev.rows},
             {"alt", ev.alt},      {"reset", ev.reset}, {"data", ev.data}};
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
    sendError("internal_error", ev.message.find("input") != std::string::npos ? kBadInput : kRefused);
    return true;
  }
  return ev.type != "exit";
}

void wsClient::pump() {
  bool ready = false;
  bool readFailed = false;
  bool gone = false;  // the client was removed while pumping
  for (;;) {
    auto f = dovrelapi::ReadHoldFrame(hold_.get());
    if (!f) {
      readFailed = true;
      break;
    }
    if (f->type == dovrelapi::kHoldFrameData) {
      if (flow* fl = flowState(); fl != nullptr && ready) {
        auto a = fl->admit(f->payload.size(), q_.queuedBytes());
        if (a.fellBehind) {
          q_.dropData();
          if (fl->needSnapshotNow()) requestSnapshot();
        }
        if (!a.admitted) {
          if (!a.fellBehind && fl->needSnapshotNow()) requestSnapshot();
          if (fl->activityNote()) send(json{{"type", "activity"}});
          continue;
        }
      }
      if (!push(wsMsg{.binary = true, .data = std::move(f->payload)}, !ready)) {
        gone = true;
        break;
      }
      continue;
    }
    auto ev = dovrelapi::DecodeHolderEvent(f->payload);
    if (!ev) continue;
    if (!event(*ev, &ready)) {
      gone = ev->type != "exit";
      break;
    }
  }
  if (gone || !registered()) return;
  // The holder's exit (or a lost attach connection): wait for the session's end, its detach, the
  // client's removal, or (only for a lost connection) the time limit.
  const auto until = readFailed ? Clock::now() + timings_.lostHolder : Clock::time_point::max();
  switch (live_->awaitEnd(this, until)) {
    case endSeen::finished:
      live_->finishClient(this);
      return;
    case endSeen::timedOut:
      drop();
      return;
    case endSeen::detached:
    case endSeen::left:
      return;
  }
}

void wsClient::writeLoop() {
  WebSocket& conn = *conn_;
  auto nextPing = Clock::now() + timings_.pingEvery;
  const bool ticking = timings_.flowTick > base::Duration::zero();
  auto nextTick = ticking ? Clock::now() + timings_.flowTick : nextPing;
  for (;;) {
    auto it = q_.next();
    if (it.msg) {
      wsMsg& m = *it.msg;
      flow* f = flowState();
      base::Status st;
      if (m.sync) {
        const uint64_t sent = f != nullptr ? f->alignAtSnapshot() : 0;
        st = conn.WriteText(m.sync(sent, f != nullptr), timings_.write);
      } else {
        if (f != nullptr && m.acct > 0) f->noteSent(m.acct);
        st = conn.Write(m.binary ? MessageType::kBinary : MessageType::kText, m.data, timings_.write);
      }
      if (!st) {
        drop();
        break;
      }
      continue;
    }
    if (it.closed) {
      if (it.final) {
        if (conn.WriteText(*it.final, timings_.finalWrite)) {
          (void)conn.Close(base::http::kCloseNormal, "session ended", timings_.closeWrite);
        }
      } else if (bye_) {
        (void)conn.Close(base::http::kCloseNormal, "service restart", timings_.closeWrite);
      }
      break;
    }
    const auto now = Clock::now();
    if (now >= nextPing) {
      if (!conn.Ping({}, timings_.write)) {
        drop();
        break;
      }
      nextPing = now + timings_.pingEvery;
      continue;
    }
    if (ticking && now >= nextTick) {
      nextTick = now + timings_.flowTick;
      if (flow* f = flowState(); f != nullptr && f->needSnapshotNow()) requestSnapshotLater();
      continue;
    }
    q_.waitUntil(ticking ? std::min(nextPing, nextTick) : nextPing);
  }
  conn.CloseNow();
  gone_->Set();
}

void wsClient::readLoop() {
  WebSocket& conn = *conn_;
  conn.SetReadLimit(kBrowserReadLimit);
  conn.SetReadDeadline(Clock::now() + timings_.pingTimeout);
  const auto timeout = timings_.pingTimeout;
  conn.SetPongHandler([&conn, timeout](std::string_view) { conn.SetReadDeadline(Clock::now() + timeout); });
  for (;;) {
    auto m = conn.Read();
    if (!m) return;
    conn.SetReadDeadline(Clock::now() + timings_.pingTimeout);
    if (m->type == MessageType::kBinary) {
      if (!input(m->data)) sendError("internal_error", kBadInput);
      continue;
    }
    control(m->data);
  }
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
    if (flow* f = flowState(); f != nullptr && f->ack(bytes)) requestSnapshot();
  } else if (type == "ping") {
    send(json{{"type", "pong"}});
  } else if (type == "peek") {
    if (holderV_ < 2) {
      send(json{{"type", "peek"}, {"cols", 0}, {"rows", 0}, {"lines", json::array()}});
    } else if (auto st = holderRequest({.op = "peek", .proto = dovrelapi::kHolderProto}); !st) {
      log_.Debug("peek failed", {{"session", live_->id}, {"err", st.error()}});
    }
  } else if (type == "focus") {
    if (!on) return;
    focus_ = *on ? 1 : 2;
    if (flow* f = flowState()) {
      if (!*on) q_.dropData();
      if (f->setFocus(*on)) requestSnapshot();
    }
  } else if (type == "resize") {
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
