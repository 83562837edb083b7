// The life of a live session: its watch task, its end, a requested end, detaching, activity and
// the live part of its answer.
#include <cerrno>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/unix_socket.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/internal/dovrelapi/hold_frame.h"
#include "research/internal/dovrelapi/redact.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kEndDial = 2s;
constexpr auto kLiveStatus = 1s;

int64_t unixNanos(base::Time t) { return t.time_since_epoch().count(); }
base::Time fromUnixNanos(int64_t ns) { return base::Time(std::chrono::nanoseconds(ns)); }

std::string utc(base::Time t) { return base::FormatRFC3339Nano(t, base::Zone::kUTC); }

// Returns true iff err was caused by errno value e.
bool causedBy(const base::Error& err, int e) {
  const base::Errno* n = err.As<base::Errno>();
  return n != nullptr && n->value == e;
}

}  // namespace

JSON stateInfo::toJSON() const {
  JSON j;
  j["state"] = state;
  if (!kind.empty()) j["kind"] = kind;
  if (progress) j["progress"] = *progress;
  if (!title.empty()) j["title"] = title;
  if (!msg.empty()) j["msg"] = msg;
  if (!tool.empty()) j["tool"] = tool;
  j["since"] = utc(since);
  return j;
}

JSON liveInfo::toJSON() const {
  JSON j;
  j["running"] = running;
  j["attached"] = attached;
  j["cols"] = cols;
  j["rows"] = rows;
  j["started_at"] = utc(startedAt);
  j["idle_since"] = utc(idleSince);
  j["idle_limit_seconds"] = idleLimitSeconds;
  if (resumed) j["resumed"] = *resumed;
  if (!claudeSessionID.empty()) j["claude_session_id"] = claudeSessionID;
  j["renderer"] = renderer;
  if (state) j["state"] = state->toJSON();
  return j;
}

liveSession::liveSession(sessionService* s, base::Time now) : ss(s) { lastTouch.store(unixNanos(now)); }

void liveSession::watchLoop(std::shared_ptr<holderConn> conn) {
  std::optional<dovrelapi::HolderEvent> end;
  for (;;) {
    base::Result<dovrelapi::HoldFrame> f = dovrelapi::ReadHoldFrame(conn->fd());
    if (!f) break;
    if (f->type != dovrelapi::kHoldFrameJSON) continue;
    base::Result<dovrelapi::HolderEvent> ev = dovrelapi::DecodeHolderEvent(f->payload);
    if (!ev) continue;
    if (ev->type == "started") {
      markStarted();
    } else if (ev->type == "active") {
      activity(ev->at.value_or(ss->now()));
    } else if (ev->type == "state") {
      setState(ev->state);
    } else if (ev->type == "exit") {
      end = std::move(*ev);
      break;
    }
  }
  conn->shutdown();

  std::string asked;
  {
    std::lock_guard lock(mu);
    if (detached) return;  // the holder keeps running; the next dovreld adopts it
    asked = requested;
  }

  auto [file, valid] = readExitFile(exitFile, id);
  std::string why;
  int64_t code = -1;
  std::string last;
  if (end) {
    why = end->reason;
    code = end->code.value_or(-1);
    last = end->tail;
  } else if (valid) {
    why = file.reason;
    code = file.code;
    last = file.tail;
  } else {
    why = asked.empty() ? "exit" : asked;
    ss->log().Warn("session holder gone without an exit event or exit file",
                   {{"session", id}, {"unit", unit}, {"reason", why}});
    ss->spawn([s = ss, u = unit] { s->stopUnit(u); });
  }
  if (!knownEndReason(why)) why = "exit";
  finish(std::move(why), code, std::move(last));
}

void liveSession::finish(std::string why, int64_t code, std::string last) {
  {
    std::lock_guard lock(mu);
    exited = true;
    reason = why;
    exitCode = code;
    tail = last;
    changed.notify_all();
  }
  exitedCh.Set();

  std::optional<dovrelapi::Session> row;
  if (setup) {
    (void)base::Remove(exitFile);
  } else {
    dovrelapi::SessionPatch patch{.status = "ended", .ended_reason = why, .touch = true};
    base::Context ctx = ss->background().WithTimeout(ss->timings().patchLimit);
    base::Result<dovrelapi::Session> r = ss->work().api().PatchSession(ctx, id, patch);
    ctx.Cancel();
    if (!r) {
      ss->log().Warn("session end: cannot patch row", {{"session", id}, {"reason", why}, {"err", r.error()}});
      // The exit file stays until the end is recorded, so nothing is lost if dovreld stops first.
      ss->recordEndLater(id, why, exitFile);
    } else {
      row = std::move(*r);
      if (base::Status st = base::Remove(exitFile); !st && !st.error().Is(base::kNotExist)) {
        ss->log().Warn("session end: cannot remove exit file", {{"session", id}, {"err", st.error()}});
      }
    }
  }
  ss->log().Info("session ended", {{"session", id}, {"member", member}, {"reason", why}, {"code", code}});
  ss->removeSocketDir(socket);
  {
    std::lock_guard lock(mu);
    final = std::move(row);
    exitMsg = exitMessage(code, why);
  }
  ss->removeLive(shared_from_this());
  done.Set();
}

void liveSession::markStarted() {
  std::lock_guard lock(mu);
  if (started) return;
  started = true;
  startedCh.Set();
  changed.notify_all();
}

startOutcome liveSession::awaitStart(const base::Context& ctx) {
  // Declared before the lock, so it is dropped after the lock is released (its callback takes mu).
  base::Context::Registration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu);
    changed.notify_all();
  });
  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return started || exited || detached || ctx.Done(); });
  if (exited) return startOutcome::exited;
  if (started) return startOutcome::started;
  if (detached) return startOutcome::detached;
  return startOutcome::cancelled;
}

void liveSession::activity(base::Time at) {
  lastActive.store(unixNanos(at));
  if (setup) return;
  const int64_t now = unixNanos(ss->now());
  int64_t last = lastTouch.load();
  if (now - last < std::chrono::nanoseconds(ss->timings().touchEvery).count()) return;
  if (!lastTouch.compare_exchange_strong(last, now)) return;
  ss->spawn([s = ss, sid = id] { s->touch(sid); });
}

base::Duration liveSession::stopBound(base::Duration wait) const {
  return 3 * (wait + ss->timings().groupWait) + 15s;
}

void liveSession::stop(const std::string& why, base::Duration wait) {
  {
    std::lock_guard lock(mu);
    if (exited) return;
    if (requested.empty()) requested = why;
  }
  base::Result<base::UniqueFd> fd = base::DialUnix(socket, kEndDial);
  base::Status sent = base::Ok();
  if (!fd) {
    sent = base::Fail(fd.error());
  } else {
    dovrelapi::HoldRequest req{.op = "end",
                               .reason = why,
                               .wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()};
    sent = holdRequest(fd->get(), req);
  }
  if (sent) {
    const Clock::time_point deadline = Clock::now() + stopBound(wait);
    for (;;) {
      base::Result<dovrelapi::HoldFrame> f = dovrelapi::ReadHoldFrame(fd->get(), {.deadline = deadline});
      if (!f) break;
      if (f->type != dovrelapi::kHoldFrameJSON) continue;
      base::Result<dovrelapi::HolderEvent> ev = dovrelapi::DecodeHolderEvent(f->payload);
      if (!ev) continue;
      if (ev->type == "exit") break;
      if (ev->type == "error") {
        ss->log().Warn("session holder refused the end", {{"session", id}, {"err", ev->message}});
        break;
      }
    }
    return;
  }
  const base::Error& err = sent.error();
  if ((causedBy(err, ENOENT) || causedBy(err, ECONNREFUSED)) && exitedCh.IsSet()) return;
  ss->log().Warn("cannot reach session holder; stopping its unit", {{"session", id}, {"unit", unit}, {"err", err}});
  ss->stopUnit(unit);
}

std::vector<std::shared_ptr<base::Event>> liveSession::detach() {
  std::vector<std::shared_ptr<base::Event>> gone;
  {
    std::lock_guard lock(mu);
    if (detached) return gone;
    detached = true;
    detachCh.Set();
    changed.notify_all();
    for (const std::shared_ptr<sessionClient>& c : clients) {
      if (std::shared_ptr<base::Event> g = c->detachLocked()) gone.push_back(std::move(g));
    }
    clients.clear();
  }
  if (watch) watch->shutdown();
  return gone;
}

liveInfo liveSession::live() {
  if (running()) {
    if (base::Result<dovrelapi::HolderStatus> st = holderStatus(socket, kLiveStatus)) {
      {
        std::lock_guard lock(mu);
        cols = st->cols;
        rows = st->rows;
      }
      if (!base::IsZero(st->last_active)) lastActive.store(unixNanos(st->last_active));
    }
  }
  std::lock_guard lock(mu);
  liveInfo info;
  info.running = !exited;
  info.attached = static_cast<int64_t>(clients.size());
  info.cols = cols;
  info.rows = rows;
  info.startedAt = startedAt;
  info.idleSince = fromUnixNanos(lastActive.load());
  info.idleLimitSeconds = std::chrono::duration_cast<std::chrono::seconds>(idleLimit).count();
  info.claudeSessionID = claudeID;
  info.renderer = renderer;
  info.state = displayStateLocked();
  return info;
}

std::string liveSession::currentClaudeID() const {
  std::lock_guard lock(mu);
  return claudeID;
}

std::string liveSession::switchClaudeID(const std::string& next) {
  std::lock_guard lock(mu);
  return std::exchange(claudeID, next);
}

bool liveSession::running() const {
  std::lock_guard lock(mu);
  return !exited;
}

void liveSession::setState(std::optional<dovrelapi::SessionState> s) {
  std::lock_guard lock(mu);
  state = std::move(s);
}

std::optional<stateInfo> liveSession::displayStateLocked() const {
  if (!state) return std::nullopt;
  stateInfo info{.state = state->state,
                 .kind = state->kind,
                 .progress = state->progress,
                 .title = dovrelapi::DisplayLine(state->title),
                 .msg = dovrelapi::DisplayLine(state->msg),
                 .since = state->since};
  return info;
}

}  // namespace dovrel::dovreld::sessions
