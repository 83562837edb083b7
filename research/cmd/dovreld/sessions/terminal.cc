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
using JSON = nlohmann::json;

constexpr std::string_view kEnded = "这个会话已经结束。";
constexpr std::string_view kNoHolder = "暂时无法连接这个会话，请稍后重试。";
constexpr std::string_view kBadInput = "无法把输入写入终端。";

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

bool oneShot::set() {
  {
    std::lock_guard lock(mu_);
    if (set_) return false;
    set_ = true;
  }
  cv_.notify_all();
  return true;
}

bool oneShot::isSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool oneShot::waitUntil(Clock::time_point t) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, t, [this] { return set_; });
}

void oneShot::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return set_; });
}

int waitAny(const std::vector<const oneShot*>& signals, Clock::time_point t) {
  // Few signals and short waits: poll them in small steps rather than wiring their conditions.
  for (;;) {
    for (size_t i = 0; i < signals.size(); ++i) {
      if (signals[i]->isSet()) return static_cast<int>(i);
    }
    const auto now = Clock::now();
    if (now >= t) return -1;
    signals[0]->waitUntil(std::min(t, now + std::chrono::milliseconds(5)));
  }
}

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

std::string browserJSON(const JSON& v) {
  auto text = base::MarshalJSON(v);
  return text ? std::move(*text) : std::string("{}");
}

std::string exitMessage(std::string_view reason, int64_t code) {
  return browserJSON(JSON{{"type", "exit"}, {"reason", reason}, {"code", code}});
}

wsClient::wsClient(std::shared_ptr<WebSocket> conn, base::UniqueFd hold, size_t budget, bool ackable)
    : conn_(std::move(conn)), hold_(std::move(hold)), q_(budget), ackable_(ackable) {}

wsClient::~wsClient() = default;

void wsClient::closeHold() { ::shutdown(hold_.get(), SHUT_RDWR); }

termSession::termSession(std::string id_, std::string socket_, termTimings timings, base::Logger log)
    : id(std::move(id_)), socket(std::move(socket_)), timings_(std::move(timings)), log_(std::move(log)) {}

size_t termSession::clientCount() {
  std::lock_guard lock(mu);
  return clients.size();
}

void termSession::fail(WebSocket& conn, std::string_view code, std::string_view message) {
  (void)conn.WriteText(browserJSON(JSON{{"type", "error"}, {"code", code}, {"message", message}}), timings_.write);
  conn.CloseNow();
}

void termSession::attach(std::shared_ptr<WebSocket> conn, const attachParams& p) {
  bool runningNow;
  {
    std::lock_guard lock(mu);
    runningNow = !exited && !detached;
  }
  if (!runningNow) return fail(*conn, "session_not_running", kEnded);

  dovrelapi::HoldRequest req{.op = "attach", .proto = dovrelapi::kHolderProto};
  if (p.v2) {
    req.snapshot = true;
    req.cols = p.cols;
    req.rows = p.rows;
    req.since = p.since;
    req.epoch = p.epoch;
  }
  auto hold = base::DialUnix(socket, timings_.dial);
  base::Status sent;
  if (hold) {
    ::fcntl(hold->get(), F_SETFL, ::fcntl(hold->get(), F_GETFL) | O_NONBLOCK);
    sent = dovrelapi::WriteHoldFrame(hold->get(), dovrelapi::kHoldFrameJSON, dovrelapi::EncodeRecord(req),
                                     {.deadline = Clock::now() + timings_.dial});
  }
  if (!hold || !sent) {
    const base::Error& err = !hold ? hold.error() : sent.error();
    log_.Warn("cannot attach to session holder", {{"session", id}, {"err", err}});
    std::lock_guard lock(mu);
    runningNow = !exited && !detached;
  }
  if (!hold || !sent) {
    return runningNow ? fail(*conn, "internal_error", kNoHolder) : fail(*conn, "session_not_running", kEnded);
  }

  auto c = std::make_shared<wsClient>(conn, std::move(*hold), timings_.clientQueue, p.v2);
  {
    std::unique_lock lock(mu);
    if (exited || detached) {
      lock.unlock();
      c->closeHold();
      return fail(*conn, "session_not_running", kEnded);
    }
    clients.insert(c);
  }
  std::thread writer, pumper;
  try {
    writer = std::thread([this, c] { writeLoop(c); });
    pumper = std::thread([this, c] { pump(c); });
  } catch (const std::system_error&) {
    log_.Warn("cannot start browser terminal tasks", {{"session", id}});
  }
  if (writer.joinable() && pumper.joinable()) readLoop(c);
  drop(c);
  if (!writer.joinable()) conn->CloseNow();
  if (writer.joinable()) writer.join();
  if (pumper.joinable()) pumper.join();
}

bool termSession::registered(const std::shared_ptr<wsClient>& c) {
  std::lock_guard lock(mu);
  return clients.contains(c);
}

void termSession::removeLocked(const std::shared_ptr<wsClient>& c, std::optional<std::string> final, bool withFinal) {
  if (clients.erase(c) == 0) return;
  c->q_.close(withFinal ? std::move(final) : std::nullopt);
  c->closeHold();
  c->removed_.set();
}

void termSession::drop(const std::shared_ptr<wsClient>& c) {
  std::lock_guard lock(mu);
  dropLocked(c);
}

void termSession::dropLocked(const std::shared_ptr<wsClient>& c) { removeLocked(c, std::nullopt, false); }

void termSession::finishLocked(const std::shared_ptr<wsClient>& c, std::optional<std::string> final) {
  removeLocked(c, std::move(final), true);
}

bool termSession::push(const std::shared_ptr<wsClient>& c, wsMsg m, bool force) {
  std::lock_guard lock(mu);
  if (!clients.contains(c)) return false;
  if (c->q_.push(std::move(m), force)) return true;
  if (flow* f = c->flowState()) {
    c->q_.dropData();
    if (f->markBehind() && f->needSnapshotNow()) requestSnapshotLater(c);
    return true;
  }
  log_.Debug("session client too slow; dropped", {{"session", id}});
  dropLocked(c);
  return false;
}

void termSession::send(const std::shared_ptr<wsClient>& c, const JSON& v) {
  (void)push(c, wsMsg{.data = browserJSON(v)}, false);
}

void termSession::sendError(const std::shared_ptr<wsClient>& c, std::string_view code, std::string_view message) {
  (void)push(c, wsMsg{.data = browserJSON(JSON{{"type", "error"}, {"code", code}, {"message", message}})}, true);
}

std::vector<std::shared_ptr<const oneShot>> termSession::detachClients() {
  std::vector<std::shared_ptr<const oneShot>> gone;
  std::lock_guard lock(mu);
  if (detached) return gone;
  detached = true;
  detachCh->set();
  for (auto it = clients.begin(); it != clients.end();) {
    auto c = *it;
    it = clients.erase(it);
    c->bye = true;
    c->q_.close(std::nullopt);
    c->closeHold();
    c->removed_.set();
    gone.push_back(std::shared_ptr<const oneShot>(c, &c->gone_));
  }
  return gone;
}

void termSession::finished(std::string msg) {
  {
    std::lock_guard lock(mu);
    exited = true;
    exitMsg = std::move(msg);
  }
  done->set();
}

base::Status termSession::holderRequest(const std::shared_ptr<wsClient>& c, const dovrelapi::HoldRequest& req) {
  std::lock_guard lock(c->holdMu_);
  return dovrelapi::WriteHoldFrame(c->hold_.get(), dovrelapi::kHoldFrameJSON, dovrelapi::EncodeRecord(req),
                                   {.deadline = Clock::now() + timings_.write});
}

void termSession::input(const std::shared_ptr<wsClient>& c, std::string_view bytes, bool* failed) {
  *failed = false;
  if (bytes.empty()) return;
  std::lock_guard lock(c->holdMu_);
  auto st = dovrelapi::WriteHoldFrame(c->hold_.get(), dovrelapi::kHoldFrameData, bytes,
                                      {.deadline = Clock::now() + timings_.write});
  *failed = !st.has_value();
}

void termSession::resize(const std::shared_ptr<wsClient>& c, int64_t cols_, int64_t rows_) {
  {
    std::lock_guard lock(mu);
    cols = cols_;
    rows = rows_;
  }
  auto st = holderRequest(c, {.op = "resize", .proto = dovrelapi::kHolderProto, .cols = cols_, .rows = rows_});
  if (!st) log_.Debug("resize failed", {{"session", id}, {"err", st.error()}});
}

void termSession::requestSnapshot(const std::shared_ptr<wsClient>& c) {
  if (flow* f = c->flowState()) f->requested();
  auto st = holderRequest(c, {.op = "snapshot", .proto = dovrelapi::kHolderProto});
  if (!st) log_.Debug("cannot ask the holder for a snapshot", {{"session", id}, {"err", st.error()}});
}

void termSession::requestSnapshotLater(const std::shared_ptr<wsClient>& c) {
  if (!spawn([this, c] { requestSnapshot(c); })) {
    // No thread: the flow tick asks again within its period.
    log_.Debug("cannot ask the holder for a snapshot", {{"session", id}, {"err", "no thread"}});
  }
}

bool termSession::event(const std::shared_ptr<wsClient>& c, const dovrelapi::HolderEvent& ev, bool* ready) {
  if (ev.type == "hello") {
    JSON msg{{"type", "hello"}, {"session_id", id}, {"cols", ev.cols}, {"rows", ev.rows}};
    {
      std::lock_guard lock(mu);
      cols = ev.cols;
      rows = ev.rows;
      msg["claude_session_id"] = claudeID;
    }
    if (ev.v > 1) {
      msg["v"] = ev.v;
      msg["epoch"] = ev.nonce;
      msg["seq"] = ev.seq;
      msg["delta"] = ev.delta;
      c->holderV_ = static_cast<int>(ev.v);
      if (c->ackable_) {
        c->flowOwner_ = std::make_unique<flow>(timings_.now);
        c->flow_ = c->flowOwner_.get();
        if (c->focus_ == 2) c->flowOwner_->setFocus(false);
      }
    }
    return push(c, wsMsg{.data = browserJSON(msg)}, true);
  }
  if (ev.type == "ready") {
    if (!push(c, wsMsg{.data = R"({"type":"ready"})"}, true)) return false;
    sendState(c);
    *ready = true;
    return true;
  }
  if (ev.type == "snapshot") {
    flow* f = c->flowState();
    if (f != nullptr) f->snapshotArrived();
    JSON msg{{"type", "snapshot"}, {"seq", ev.seq}, {"cols", ev.cols}, {"rows", ev.rows},
             {"alt", ev.alt}, {"reset", ev.reset}, {"data", ev.data}};
    syncFunc sync = [msg](uint64_t sent, bool acking) {
      JSON m = msg;
      if (acking) m["sent"] = sent;
      return browserJSON(m);
    };
    return push(c, wsMsg{.sync = std::move(sync)}, true);
  }
  if (ev.type == "peek") {
    JSON lines = JSON::array();
    for (const auto& l : ev.lines) lines.push_back(l);
    return push(c, wsMsg{.data = browserJSON({{"type", "peek"}, {"cols", ev.cols}, {"rows", ev.rows}, {"lines", lines}})},
                true);
  }
  if (ev.type == "history") {
    return push(c,
                wsMsg{.data = browserJSON({{"type", "history"}, {"count", ev.count}, {"more", ev.more}, {"text", ev.text}})},
                true);
  }
  if (ev.type == "error") {
    log_.Debug("session holder error", {{"session", id}, {"err", ev.message}});
    sendError(c, "internal_error",
              ev.message.find("input") != std::string::npos ? kBadInput : std::string_view("终端没有接受这条消息。"));
    return true;
  }
  if (ev.type == "exit") return false;
  return true;
}

void termSession::pump(const std::shared_ptr<wsClient>& c) {
  bool ready = false;
  bool readFailed = false;
  bool dropped = false;
  for (;;) {
    auto f = dovrelapi::ReadHoldFrame(c->hold_.get());
    if (!f) {
      readFailed = true;
      break;
    }
    if (f->type == dovrelapi::kHoldFrameData) {
      if (flow* fl = c->flowState(); fl != nullptr && ready) {
        auto a = fl->admit(f->payload.size(), c->q_.queuedBytes());
        if (a.fellBehind) {
          c->q_.dropData();
          if (fl->needSnapshotNow()) requestSnapshot(c);
        }
        if (!a.admitted) {
          if (!a.fellBehind && fl->needSnapshotNow()) requestSnapshot(c);
          if (fl->activityNote()) send(c, JSON{{"type", "activity"}});
          continue;
        }
      }
      if (!push(c, wsMsg{.binary = true, .data = std::move(f->payload)}, !ready)) {
        dropped = true;
        break;
      }
      continue;
    }
    auto ev = dovrelapi::DecodeHolderEvent(f->payload);
    if (!ev) continue;
    if (!event(c, *ev, &ready)) {
      if (ev->type != "exit") dropped = true;
      break;
    }
  }
  if (dropped || !registered(c)) return;
  const auto until = readFailed ? Clock::now() + timings_.lostHolder : Clock::time_point::max();
  switch (waitAny({done.get(), detachCh.get(), &c->removed_}, until)) {
    case 0: {
      std::lock_guard lock(mu);
      finishLocked(c, exitMsg);
      break;
    }
    case -1:
      drop(c);
      break;
    default:
      break;
  }
}

void termSession::writeLoop(const std::shared_ptr<wsClient>& c) {
  WebSocket& conn = *c->conn_;
  auto nextPing = Clock::now() + timings_.pingEvery;
  const bool ticking = timings_.flowTick > base::Duration::zero();
  auto nextTick = ticking ? Clock::now() + timings_.flowTick : Clock::time_point::max();
  for (;;) {
    auto it = c->q_.next();
    if (it.msg) {
      wsMsg& m = *it.msg;
      flow* f = c->flowState();
      base::Status st;
      if (m.sync) {
        const uint64_t sent = f != nullptr ? f->alignAtSnapshot() : 0;
        st = conn.WriteText(m.sync(sent, f != nullptr), timings_.write);
      } else {
        if (f != nullptr && m.acct > 0) f->noteSent(m.acct);
        st = conn.Write(m.binary ? MessageType::kBinary : MessageType::kText, m.data, timings_.write);
      }
      if (!st) {
        drop(c);
        break;
      }
      continue;
    }
    if (it.closed) {
      if (it.final) {
        if (conn.WriteText(*it.final, timings_.finalWrite)) {
          (void)conn.Close(base::http::kCloseNormal, "session ended", timings_.closeWrite);
        }
      } else if (c->bye) {
        (void)conn.Close(base::http::kCloseNormal, "service restart", timings_.closeWrite);
      }
      break;
    }
    const auto now = Clock::now();
    if (now >= nextPing) {
      if (!conn.Ping({}, timings_.write)) {
        drop(c);
        break;
      }
      nextPing = now + timings_.pingEvery;
      continue;
    }
    if (now >= nextTick) {
      nextTick = now + timings_.flowTick;
      if (flow* f = c->flowState(); f != nullptr && f->needSnapshotNow()) requestSnapshotLater(c);
      continue;
    }
    c->q_.waitUntil(std::min(nextPing, nextTick));
  }
  conn.CloseNow();
  c->gone_.set();
}

void termSession::readLoop(const std::shared_ptr<wsClient>& c) {
  WebSocket& conn = *c->conn_;
  conn.SetReadLimit(kBrowserReadLimit);
  conn.SetReadDeadline(Clock::now() + timings_.pingTimeout);
  const auto timeout = timings_.pingTimeout;
  conn.SetPongHandler([&conn, timeout](std::string_view) { conn.SetReadDeadline(Clock::now() + timeout); });
  for (;;) {
    auto m = conn.Read();
    if (!m) return;
    conn.SetReadDeadline(Clock::now() + timings_.pingTimeout);
    if (m->type == MessageType::kBinary) {
      bool failed = false;
      input(c, m->data, &failed);
      if (failed) sendError(c, "internal_error", kBadInput);
      continue;
    }
    control(c, m->data);
  }
}

void termSession::control(const std::shared_ptr<wsClient>& c, std::string_view text) {
  // Absent keys are zero; a key of the wrong type makes the message undecodable.
  JSON j = JSON::parse(text, nullptr, false);
  auto field = [&](const char* key) -> const JSON* {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  };
  bool ok = j.is_object();
  std::string type;
  int64_t cols_ = 0, rows_ = 0, lines = 0, have = 0;
  uint64_t bytes = 0;
  std::optional<bool> on;
  auto num = [&](const char* key, int64_t* out) {
    if (const JSON* v = field(key)) {
      if (v->is_number_integer()) *out = v->get<int64_t>();
      else ok = false;
    }
  };
  if (ok) {
    if (const JSON* v = field("type")) {
      if (v->is_string()) type = v->get<std::string>();
      else ok = false;
    }
    num("cols", &cols_);
    num("rows", &rows_);
    num("lines", &lines);
    num("have", &have);
    if (const JSON* v = field("bytes")) {
      if (v->is_number_unsigned()) bytes = v->get<uint64_t>();
      else if (v->is_number_integer() && v->get<int64_t>() >= 0) bytes = static_cast<uint64_t>(v->get<int64_t>());
      else ok = false;
    }
    if (const JSON* v = field("on")) {
      if (v->is_boolean()) on = v->get<bool>();
      else ok = false;
    }
  }
  if (!ok) return sendError(c, "invalid_request", "控制消息不是有效的 JSON。");
  type = std::string(base::TrimSpace(type));
  if (type == "ack") {
    if (flow* f = c->flowState(); f != nullptr && f->ack(bytes)) requestSnapshot(c);
  } else if (type == "ping") {
    send(c, JSON{{"type", "pong"}});
  } else if (type == "peek") {
    if (c->holderV_ < 2) {
      send(c, JSON{{"type", "peek"}, {"cols", 0}, {"rows", 0}, {"lines", JSON::array()}});
    } else if (auto st = holderRequest(c, {.op = "peek", .proto = dovrelapi::kHolderProto}); !st) {
      log_.Debug("peek failed", {{"session", id}, {"err", st.error()}});
    }
  } else if (type == "focus") {
    if (!on) return;
    c->focus_ = *on ? 1 : 2;
    if (flow* f = c->flowState()) {
      if (!*on) c->q_.dropData();
      if (f->setFocus(*on)) requestSnapshot(c);
    }
  } else if (type == "resize") {
    if (!validSize(cols_, rows_)) return sendError(c, "invalid_request", "窗口大小无效。");
    resize(c, cols_, rows_);
  } else if (type == "history") {
    if (c->holderV_ < 2) {
      send(c, JSON{{"type", "history"}, {"count", 0}, {"more", false}, {"text", ""}});
    } else if (auto st = holderRequest(c, {.op = "history", .proto = dovrelapi::kHolderProto, .lines = lines, .have = have});
               !st) {
      log_.Debug("history failed", {{"session", id}, {"err", st.error()}});
    }
  } else {
    sendError(c, "invalid_request", "未知的控制消息类型。");
  }
}

}  // namespace dovrel::dovreld::sessions
