// The life of a live session: its watch task, its end, a requested end, detaching, activity and
// the live part of its answer.
#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/unix_socket.h"
#include "base/http/loop.h"
#include "research/cmd/dovreld/sessions/hold_stream.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/internal/dovrelapi/hold_frame.h"
#include "research/internal/dovrelapi/redact.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds the connection attempt in stop(), so an unresponsive holder soon leads to its unit being
// stopped.
constexpr auto kEndDial = 2s;
// Bounds the status query in live(), which a caller waits for.
constexpr auto kLiveStatus = 1s;

// Times are kept as a plain nanosecond count so that they fit into atomics and can be read without
// mu_.
int64_t unixNanos(base::Time t) { return t.time_since_epoch().count(); }
base::Time fromUnixNanos(int64_t ns) { return base::Time(std::chrono::nanoseconds(ns)); }

std::string utc(base::Time t) { return base::FormatRFC3339Nano(t, base::Zone::kUTC); }

// Returns true iff err was caused by errno value e.
bool causedBy(const base::Error& err, int e) {
  const base::Errno* n = err.As<base::Errno>();
  return n != nullptr && n->value == e;
}

}  // namespace

// state and since are always written. The other keys are left out when empty, so a reader must
// treat a missing key as "not known".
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

liveSession::liveSession(sessionService* s, const holderRun& run, std::shared_ptr<holderConn> watch, base::Time now)
    : ss(s),
      id(run.id),
      nonce(run.nonce),
      unit(run.unit),
      socket(run.socket),
      exitFile(run.exitFile),
      ownerID(run.ownerID),
      member(run.member),
      workspaceID(run.workspaceID),
      renderer(run.renderer),
      startedAt(run.startedAt),
      idleLimit(run.idleLimit),
      setup(run.setup),
      watch_(std::move(watch)) {
  // The session counts as touched now, so the first touch of its row comes no sooner than
  // touchEvery after this. Last activity falls back to the start time when the holder reported
  // none.
  lastTouch_.store(unixNanos(now));
  lastActive_.store(unixNanos(base::IsZero(run.lastActive) ? run.startedAt : run.lastActive));
}

namespace {

// The watch connection read on the event loops: one read at a time, each one's callback starts the
// next, until the exit event or the connection's end.
struct holderWatch : std::enable_shared_from_this<holderWatch> {
  // Keeps the session alive for as long as it is being watched.
  std::shared_ptr<liveSession> live;
  std::unique_ptr<base::http::LoopReader> reader;
  holdStream frames;
  std::function<void(std::optional<dovrelapi::HolderEvent>)> ended;

  void read() {
    // The pending read owns this object through self. Once no further read is started, the object
    // goes away together with its reader.
    reader->Read([self = shared_from_this()](base::Result<std::string_view> got) { self->arrived(got); });
  }

  // One read may bring part of a frame or several frames, so the bytes are fed to frames and every
  // complete frame is handled before the next read. A failed read or a broken stream ends the
  // watch without an event; other frame types and events that cannot be decoded are skipped.
  void arrived(base::Result<std::string_view> got) {
    if (!got) return ended(std::nullopt);
    frames.feed(*got);
    for (;;) {
      auto f = frames.next();
      if (!f) return ended(std::nullopt);
      if (!*f) break;
      if ((*f)->type != dovrelapi::kHoldFrameJSON) continue;
      base::Result<dovrelapi::HolderEvent> ev = dovrelapi::DecodeHolderEvent((*f)->payload);
      if (!ev) continue;
      if (ev->type == "started") {
        live->markStarted();
      } else if (ev->type == "active") {
        // An event without a time counts as happening now.
        live->activity(ev->at.value_or(live->ss->now()));
      } else if (ev->type == "state") {
        live->setState(ev->state);
      } else if (ev->type == "exit") {
        // Returns without starting another read, so ended is called once for a watch.
        return ended(std::move(*ev));
      }
    }
    read();
  }
};

}  // namespace

void liveSession::startWatch() {
  auto self = shared_from_this();
  // Recording the end calls the platform: on a task of its own, not on a loop. The watch counts
  // as a task of the service from here, so the service waits for it as for a thread of its own.
  auto ended = [self, task = ss->holdTask()](std::optional<dovrelapi::HolderEvent> end) {
    // task travels into the spawned function, so the service's count of tasks never drops to zero
    // between the end of the watch and the recording of it.
    self->ss->spawn([self, end = std::move(end), task] { self->watchEnded(end); });
  };
  auto reader = base::http::LoopReader::Make(watch_->fd(), 4096);
  if (!reader) {
    ss->log().Warn("cannot watch session holder", {{"session", id}, {"err", reader.error()}});
    // A watch that cannot be set up is handled like a lost connection: watchEnded() then looks for
    // the exit file.
    return ended(std::nullopt);
  }
  auto w = std::make_shared<holderWatch>();
  w->live = self;
  w->reader = std::move(*reader);
  w->ended = [ended](std::optional<dovrelapi::HolderEvent> end) { ended(std::move(end)); };
  w->read();
}

// Settles why the holder ended, from the best source there is: its exit event, else its exit file,
// else the reason that stop() was given, or "exit" if there was none. In the last case the code
// stays -1 and the unit is stopped too, because nothing proves that the holder is gone.
void liveSession::watchEnded(std::optional<dovrelapi::HolderEvent> end) {
  std::shared_ptr<holderConn> conn = watch_;
  conn->shutdown();

  std::string asked;
  {
    std::lock_guard lock(mu_);
    if (detached_) return;  // the holder keeps running; the next dovreld adopts it
    asked = requested_;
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
  // The reason goes into the session's row, so one that is not known is replaced with the general
  // "exit".
  if (!knownEndReason(why)) why = "exit";
  finish(std::move(why), code, std::move(last));
}

// Set before the end is recorded. In between, the session no longer runs and takes no new clients,
// but awaitSettled() still waits.
void liveSession::markExited() {
  std::lock_guard lock(mu_);
  exited_ = true;
  changed_.notify_all();
}

// Records the end in a fixed order: mark as exited, patch the row, remove the socket folder, leave
// the table, publish end_, then run the waiting callbacks. It may block on the platform for up to
// patchLimit, so it runs on a task and not on an event loop.
void liveSession::finish(std::string why, int64_t code, std::string last) {
  markExited();
  if (ss == nullptr) {
    // A session relayed without a service (a test harness of the browser terminal): its end is
    // only its browsers' to see.
    {
      std::lock_guard lock(mu_);
      end_ = endRecord{.started = started_, .reason = why, .requested = requested_, .code = code,
                       .tail = std::move(last), .exitMsg = exitMessage(code, why)};
      changed_.notify_all();
    }
    runSettled();
    return;
  }

  std::optional<dovrelapi::Session> row;
  // Another object under the same id means that a newer holder has taken over, and patching the
  // row would mark a running session as ended.
  std::shared_ptr<liveSession> current = ss->get(id);
  if (current && current.get() != this) {
    // A newer holder of this session runs on (two were found at start): its row stays running.
    ss->log().Info("older holder of a session ended; the row stays with the newer one", {{"session", id}, {"unit", unit}});
  } else if (setup) {
    (void)base::Remove(exitFile);
  } else {
    dovrelapi::SessionPatch patch{.status = "ended", .ended_reason = why, .touch = true};
    base::Context ctx = ss->background().WithTimeout(ss->timings().patchLimit);
    base::Result<dovrelapi::Session> r = ss->core().api().PatchSession(ctx, id, patch);
    ctx.Cancel();
    if (!r) {
      ss->log().Warn("session end: cannot patch row", {{"session", id}, {"reason", why}, {"err", r.error()}});
      // The exit file stays until the end is recorded, so nothing is lost if dovreld stops first.
      ss->recordEndLater(id, why, exitFile);
    } else {
      // The row as the platform returned it goes into the end record; it stays empty when the
      // patch failed or was not made.
      row = std::move(*r);
      if (base::Status st = base::Remove(exitFile); !st && !st.error().Is(base::kNotExist)) {
        ss->log().Warn("session end: cannot remove exit file", {{"session", id}, {"err", st.error()}});
      }
    }
  }
  ss->log().Info("session ended", {{"session", id}, {"member", member}, {"reason", why}, {"code", code}});
  ss->removeSocketDir(socket);
  // Taken out of the table before the end counts as recorded, so a waiter that sees it can start
  // the session anew.
  ss->table().removeLive(shared_from_this());
  {
    std::lock_guard lock(mu_);
    end_ = endRecord{.started = started_,
                     .reason = why,
                     .requested = requested_,
                     .code = code,
                     .tail = std::move(last),
                     .row = std::move(row),
                     .exitMsg = exitMessage(code, why)};
    changed_.notify_all();
  }
  // Called without mu_, so the callbacks may use the session's own methods.
  runSettled();
}

void liveSession::markStarted() {
  std::lock_guard lock(mu_);
  // A repeated event changes nothing and wakes nobody.
  if (started_) return;
  started_ = true;
  changed_.notify_all();
}

// Waits until the session has started, exited or been detached, or until ctx is done. Exit is
// checked first: a session that started and ended before the waiter woke is reported as exited.
startOutcome liveSession::awaitStart(const base::Context& ctx) {
  // Declared before the lock, so it is dropped after the lock is released (its callback takes mu_).
  base::Context::Registration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return started_ || exited_ || detached_ || ctx.Done(); });
  if (exited_) return startOutcome::exited;
  if (started_) return startOutcome::started;
  if (detached_) return startOutcome::detached;
  return startOutcome::cancelled;
}

// Returns false when the deadline passes first. True may also mean detached, in which case ended()
// is still empty.
bool liveSession::awaitSettled(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [&] { return end_.has_value() || detached_; });
}

std::optional<endRecord> liveSession::ended() const {
  std::lock_guard lock(mu_);
  return end_;
}

bool liveSession::hasStarted() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::string liveSession::requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

// Notes the activity and touches the row at most once per touchEvery. With 60 s and a last touch
// at 0, activity at 30 s changes lastActive_ alone, and activity at 61 s also sends a touch. The
// interval is measured with the service's clock, not with the time in the event.
void liveSession::activity(base::Time at) {
  lastActive_.store(unixNanos(at));
  if (setup) return;
  const int64_t now = unixNanos(ss->now());
  int64_t last = lastTouch_.load();
  if (now - last < std::chrono::nanoseconds(ss->timings().touchEvery).count()) return;
  // When several threads get here at once, one wins the exchange and sends the touch; the others
  // return.
  if (!lastTouch_.compare_exchange_strong(last, now)) return;
  ss->spawn([s = ss, sid = id] { s->touch(sid); });
}

base::Time liveSession::lastActivity() const { return fromUnixNanos(lastActive_.load()); }

base::Time liveSession::lastTouched() const { return fromUnixNanos(lastTouch_.load()); }

// True for the first caller and false for those after it, even when they call at the same moment.
bool liveSession::firstUnsupportedActivity() {
  bool first = false;
  return activityUnsupported_.compare_exchange_strong(first, true);
}

// The longest that stop() waits for the exit event: a wait of 5 s and a groupWait of 2 s give 3 *
// 7 + 15 = 36 s.
base::Duration liveSession::stopBound(base::Duration wait) const {
  return 3 * (wait + ss->timings().groupWait) + 15s;
}

// Asks the holder to end and waits for its exit event, an error, the end of the connection or the
// deadline. It does not record the end itself; that is the watch's work. If the request cannot be
// delivered, the unit is stopped instead.
void liveSession::stop(const std::string& why, base::Duration wait) {
  {
    std::lock_guard lock(mu_);
    if (exited_) return;
    // The first reason given stays, so a second stop() does not change why the session is said to
    // have ended.
    if (requested_.empty()) requested_ = why;
  }
  // Made after mu_ was released, so the dial and the long wait do not block the session's other
  // methods.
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
  // A missing socket or a refused connection is expected once the holder has exited, which may
  // have happened since the check above.
  if ((causedBy(err, ENOENT) || causedBy(err, ECONNREFUSED)) && !running()) return;
  ss->log().Warn("cannot reach session holder; stopping its unit", {{"session", id}, {"unit", unit}, {"err", err}});
  ss->stopUnit(unit);
}

// Lets go of the session while its holder keeps running. The returned events come from the clients
// that were attached; a second call returns none.
std::vector<std::shared_ptr<base::Event>> liveSession::detach() {
  std::vector<std::shared_ptr<base::Event>> gone;
  {
    std::lock_guard lock(mu_);
    if (detached_) return gone;
    detached_ = true;
    changed_.notify_all();
    for (const std::shared_ptr<sessionClient>& c : clients_) {
      if (std::shared_ptr<base::Event> g = c->detachLocked()) gone.push_back(std::move(g));
    }
    clients_.clear();
  }
  // Makes the watch end, and watchEnded() then returns early because detached_ is already set.
  // Sessions whose holder had finished at launch have no watch.
  if (watch_) watch_->shutdown();
  runSettled();
  return gone;
}

liveInfo liveSession::live() {
  // The holder is asked before mu_ is taken, since the query may last up to kLiveStatus and
  // setSize() takes mu_ itself. If it does not answer, the last known size and activity are
  // reported.
  if (running()) {
    if (base::Result<dovrelapi::HolderStatus> st = holderStatus(socket, kLiveStatus)) {
      setSize(st->cols, st->rows);
      if (!base::IsZero(st->last_active)) lastActive_.store(unixNanos(st->last_active));
    }
  }
  std::lock_guard lock(mu_);
  liveInfo info;
  info.running = !exited_;
  info.attached = static_cast<int64_t>(clients_.size());
  info.cols = cols_;
  info.rows = rows_;
  info.startedAt = startedAt;
  info.idleSince = fromUnixNanos(lastActive_.load());
  info.idleLimitSeconds = std::chrono::duration_cast<std::chrono::seconds>(idleLimit).count();
  info.claudeSessionID = claudeID_;
  info.renderer = renderer;
  info.state = displayStateLocked();
  return info;
}

std::string liveSession::currentClaudeID() const {
  std::lock_guard lock(mu_);
  return claudeID_;
}

// Returns the id that was replaced, exchanged in one step so that no other switch can slip in
// between.
std::string liveSession::switchClaudeID(const std::string& next) {
  std::lock_guard lock(mu_);
  return std::exchange(claudeID_, next);
}

void liveSession::setSize(int64_t cols, int64_t rows) {
  std::lock_guard lock(mu_);
  cols_ = cols;
  rows_ = rows;
}

std::pair<int64_t, int64_t> liveSession::windowSize() const {
  std::lock_guard lock(mu_);
  return {cols_, rows_};
}

bool liveSession::running() const {
  std::lock_guard lock(mu_);
  return !exited_;
}

bool liveSession::attachable() const {
  std::lock_guard lock(mu_);
  return !exited_ && !detached_;
}

bool liveSession::isDetached() const {
  std::lock_guard lock(mu_);
  return detached_;
}

// The check and the insertion share one lock, so no client can join after detach() has emptied the
// set. On false the caller still has the client to deal with.
bool liveSession::addClient(const std::shared_ptr<sessionClient>& c) {
  std::lock_guard lock(mu_);
  if (exited_ || detached_) return false;
  clients_.insert(c);
  return true;
}

namespace {

// Finds a client by its address.
template <typename Set>
auto findClient(Set& clients, const sessionClient* c) {
  return std::find_if(clients.begin(), clients.end(), [c](const auto& p) { return p.get() == c; });
}

}  // namespace

// f runs with mu_ held, so the client cannot be removed meanwhile. For the same reason f must not
// call methods of this session that take mu_.
bool liveSession::withClient(const sessionClient* c, const std::function<void()>& f) {
  std::lock_guard lock(mu_);
  if (findClient(clients_, c) == clients_.end()) return false;
  f();
  return true;
}

// The caller must hold mu_. Returns false for a client that is already gone, so erasing twice does
// no harm.
bool liveSession::eraseClientLocked(const sessionClient* c) {
  auto it = findClient(clients_, c);
  if (it == clients_.end()) return false;
  clients_.erase(it);
  changed_.notify_all();
  return true;
}

bool liveSession::hasClient(const sessionClient* c) const {
  std::lock_guard lock(mu_);
  return findClient(clients_, c) != clients_.end();
}

int64_t liveSession::attached() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(clients_.size());
}

// Runs fn once the session has ended or been detached, or at once on the calling thread if that is
// already so. The check and the storing share one lock, so a callback cannot be stored after
// runSettled() has taken the list.
void liveSession::whenSettled(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!end_ && !detached_) {
      settled_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void liveSession::runSettled() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock, so each callback runs once even when detach() and finish() both
    // get here.
    fns.swap(settled_);
  }
  for (auto& fn : fns) fn();
}

void liveSession::finishClient(const sessionClient* c) {
  std::lock_guard lock(mu_);
  auto it = findClient(clients_, c);
  // Does nothing until the end is recorded, because the exit message comes from that record.
  if (it == clients_.end() || !end_) return;
  (*it)->finishLocked(end_->exitMsg);
}

}  // namespace dovrel::dovreld::sessions
