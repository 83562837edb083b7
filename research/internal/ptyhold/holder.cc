/*
 * Runs one child program on a pseudo-terminal, shares it with clients over a Unix socket and
 * records how it ended. The loop reads the terminal and passes each chunk to output(), which feeds
 * the ring, the observers and the queues of attached clients; input goes the other way through
 * writeTerminal, which keeps what the terminal will not take yet. mu_ guards the session state,
 * while toTerminal_ and the epoll flags are used without a lock and belong to the loop. runWith
 * sets the order: loop, socket, child, exit file, then the teardown.
 */
#include "research/internal/ptyhold/holder.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "research/internal/dovrelapi/hold_frame.h"
#include "research/internal/ptyhold/pty.h"

namespace dovrel::ptyhold {
namespace {

using namespace std::chrono_literals;
using dovrelapi::EncodeRecord;
using dovrelapi::HolderEvent;

// How often a leftover process group is checked while it is given time to end.
constexpr auto kReapPoll = 20ms;
// Must not be below kTerminalRead, or the loop in readTerminal would never read at all.
constexpr size_t kReadChunk = 32768;
// A terminal hands out at most this much per read; each read after the first waits for the kernel
// to move the next piece, so a read with less room than this costs as much for fewer bytes.
constexpr size_t kTerminalRead = 4096;

// A plain integer fits an atomic, so lastActive_ and lastEvent_ can be used without mu_.
int64_t unixNanos(base::Time t) { return t.time_since_epoch().count(); }

base::Time fromUnixNanos(int64_t ns) { return base::Time(std::chrono::nanoseconds(ns)); }

std::string eventPayload(const HolderEvent& ev) { return EncodeRecord(ev); }

}  // namespace

// With A and A1 set, the map yields A first, but the result starts with "A1=", because '1' sorts
// below '='.
std::vector<std::string> envList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  // Sorted as whole "name=value" texts, which differs from key order when a name holds a byte below '='.
  std::sort(out.begin(), out.end());
  return out;
}

// Cuts by bytes: of 5000 bytes it takes those from 3000 on, which may begin inside a UTF-8
// character. Broken bytes are removed and the ends trimmed afterwards, so the result can be
// shorter than the limit.
std::string tailOf(std::string_view bytes) {
  constexpr size_t kTail = 2000;
  if (bytes.size() > kTail) bytes = bytes.substr(bytes.size() - kTail);
  std::string valid = base::ToValidUTF8(bytes, "");
  return std::string(base::TrimSpace(valid));
}

holder::holder(dovrelapi::HolderSpec spec, timing t, base::Logger log, uid_t uid)
    : spec_(std::move(spec)),
      t_(t),
      log_(std::move(log)),
      uid_(uid),
      ring_(t.buffer),
      claudeID_(spec_.claude_session_id),
      idleTimer_(&loop_, [this] { checkIdle(); }),
      startTimer_(&loop_, [this] { markStarted(); }),
      repaintTimer_(&loop_, [this] {
        // Second half of repaint(): restores the real width. This size change provokes output of
        // its own, so the nudge window starts again.
        std::lock_guard lock(mu_);
        if (exited_) return;
        nudgeUntil_ = Clock::now() + t_.nudgeWindow;
        (void)SetWindowSize(ptmx_, cols_, rows_);
      }),
      tree_("/proc", "/sys/fs/cgroup", spec_.unit, log_),
      out_(t.frameWrite, [this](const std::shared_ptr<hconn>& hc) { drop(hc); }, log_) {
  observers_.push_back(&statusObs_);
}

// Also serves the early returns of runWith, where the threads run but no child exists. After a
// full run closeTerminal has set ptmxClosed_, so the descriptor is not closed twice.
holder::~holder() {
  joinTasks();
  stopLoop();
  if (ptmx_ >= 0 && !ptmxClosed_) ::close(ptmx_);
}

// ---------------------------------------------------------------------------------------------
// Child process

int holder::runProcess(const base::Context& ctx, const std::function<void()>& startAccept) {
  {
    std::lock_guard lock(mu_);
    startedAt_ = base::Now();
  }
  // Idle time and the spacing of "active" events count from here, before there is any output.
  const int64_t now = unixNanos(base::Now());
  lastActive_.store(now);
  lastEvent_.store(now);

  auto child = StartOnPty(PtyCommand{.argv = spec_.argv, .dir = spec_.dir, .env = envList(spec_.env),
                                     .cols = 80, .rows = 24});
  if (!child) {
    log_.Warn("cannot start Claude Code", {{"argv0", spec_.argv[0]}, {"err", child.error()}});
    {
      std::lock_guard lock(mu_);
      exited_ = true;
      repliesClosed_ = true;
      exit_ = dovrelapi::HolderExit{"start_failed", -1, child.error().message()};
    }
    // Nothing ran, but both events are set so that no waiter hangs, and accepting still starts so
    // that clients in the backlog reach a holder that has an exit to report.
    exitedCh_.Set();
    readerDone_.Set();
    startAccept();
    return -1;
  }
  cmd_.emplace(std::move(child->process));
  pid_ = cmd_->pid();
  ptmx_ = child->ptmx.release();
  // The loop reads and writes the terminal without ever waiting on it.
  ::fcntl(ptmx_, F_SETFL, ::fcntl(ptmx_, F_GETFL) | O_NONBLOCK);
  log_.Info("session started", {{"pid", pid_}});
  {
    std::lock_guard lock(mu_);
    idleTimer_.Reset(t_.idle);
  }
  // A child that lives past this grace counts as started; see how the reason is chosen after the
  // wait.
  startTimer_.Reset(t_.startGrace);
  loop_.post([this] {
    if (auto st = loop_.add(ptmx_, EPOLLIN, [this](uint32_t ev) { onTerminal(ev); }); !st) {
      // Not expected for a fresh descriptor; the session runs on without its output.
      log_.Error("cannot read the terminal", {{"err", st.error()}});
      // Without a reader nobody else would report the end of output before the terminal is closed,
      // and the drain below would use up its full wait.
      readerDone_.Set();
      return;
    }
    ptmxInLoop_ = true;
    ptmxEvents_ = EPOLLIN;
    reading_ = true;
  });
  startAccept();
  // The cancellation watcher: the first cancellation ends the session as a service restart.
  auto watch = ctx.OnDone([this] {
    // watch lives until this function returns, so a cancellation can arrive after the child has
    // ended, when there is nothing left to signal.
    if (exitedCh_.IsSet()) return;
    log_.Info("holder stopping; ending the session");
    stop("service_restart", t_.shutdownWait);
  });

  int code = -1;
  if (auto st = cmd_->Wait(); st) code = st->code;

  startTimer_.Stop();
  {
    std::lock_guard lock(mu_);
    // Stopped under mu_ together with exited_: checkIdle sets the timer again only under this lock
    // and while exited_ is false, so it cannot come back.
    idleTimer_.Stop();
    exited_ = true;
    // A reason recorded by stop() wins, then cancellation. A child that ends by itself before the
    // start grace is over is "start_failed", even with code 0.
    if (reason_.empty()) reason_ = ctx.Done() ? "service_restart" : started_ ? "exit" : "start_failed";
    // Answers still queued are not written once the child has gone.
    repliesClosed_ = true;
    replies_.clear();
  }
  // From here escalate() sends nothing more; what is left of the process group is ended by
  // reapGroup.
  exitedCh_.Set();

  reapGroup();

  // The wait is bounded because a process that left the group can keep the terminal open and hold
  // back the end of output.
  readerDone_.WaitFor(t_.drainWait);
  // The posted task refers to this local event, so the function must not go on before the task has
  // run. Closing on the loop keeps the descriptor from vanishing under a read or write there.
  Event closed;
  loop_.post([this, &closed] {
    closeTerminal();
    closed.Set();
  });
  closed.Wait();

  // Set last, once output has drained or the wait has run out, so that the tail includes the
  // child's final words.
  std::lock_guard lock(mu_);
  exit_ = dovrelapi::HolderExit{reason_, code, tailOf(ring_.Bytes())};
  return code;
}

void holder::onTerminal(uint32_t events) {
  if ((events & EPOLLOUT) != 0) flushTerminal();
  // A hang-up goes to the reader too: output may still be waiting, and the failing read after it
  // marks the end.
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && reading_) readTerminal();
}

void holder::readTerminal() {
  if (readBuf_.empty()) readBuf_.resize(kReadChunk);
  // Gather what the terminal holds now, up to one chunk: the terminal hands out a few KiB per
  // read, and one chunk per wake-up keeps the per-chunk work (copy, lock, queues) rare.
  size_t n = 0;
  bool ended = false;
  // Goes on while a full terminal read still fits: with 28672 bytes gathered 4096 are free and one
  // more read follows, while at 32760 only 8 are free and it stops. The rest waits for the next
  // wake-up.
  while (readBuf_.size() - n >= kTerminalRead) {
    const ssize_t r = ::read(ptmx_, readBuf_.data() + n, readBuf_.size() - n);
    if (r > 0) {
      n += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && errno == EAGAIN) {
      break;
    } else {
      ended = true;  // EIO once the child's side is closed
      break;
    }
  }
  if (n > 0) {
    try {
      // output() returns false for a redraw that a nudge caused, so a repaint does not keep an
      // idle session alive.
      if (output(std::string_view(readBuf_.data(), n))) activity();
    } catch (const std::exception& e) {
      // Out of memory for one chunk: it is lost to clients, the session goes on.
      log_.Error("terminal output lost", {{"bytes", static_cast<int64_t>(n)}, {"err", std::string(e.what())}});
    }
    flushTerminal();  // answers to status queries in that output
  }
  if (ended) {
    reading_ = false;
    // What waits for the terminal will never be taken; clients waiting behind it go on.
    toTerminal_.clear();
    updateTerminalEvents();
    resumeClients();
    readerDone_.Set();
  }
}

// Returns true when the bytes were written or kept for later, so true does not mean that the
// program has read them; false means the terminal is closed or failed. If 4000 of 10000 bytes are
// taken, the other 6000 wait in toTerminal_.
bool holder::writeTerminal(std::string_view bytes) {
  if (ptmxClosed_ || ptmx_ < 0) return false;
  // Earlier bytes are still waiting; writing now would put these ahead of them.
  if (!toTerminal_.empty()) {
    toTerminal_.append(bytes);
    return true;
  }
  while (!bytes.empty()) {
    const ssize_t w = ::write(ptmx_, bytes.data(), bytes.size());
    if (w >= 0) {
      bytes.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      log_.Debug("terminal write failed", {{"err", base::ErrnoError("write /dev/ptmx", errno)}});
      return false;
    }
    // The program is not reading: the rest waits for room, in order.
    toTerminal_.assign(bytes);
    updateTerminalEvents();
    return true;
  }
  return true;
}

// Sends waiting bytes first, then queued answers one at a time, then lets waiting clients go on.
// An answer therefore cannot land in the middle of input that was partly written.
void holder::flushTerminal() {
  if (ptmxClosed_) return;
  for (;;) {
    while (!toTerminal_.empty()) {
      const ssize_t w = ::write(ptmx_, toTerminal_.data(), toTerminal_.size());
      if (w >= 0) {
        toTerminal_.erase(0, static_cast<size_t>(w));
        continue;
      }
      if (errno == EINTR) continue;
      // On a real error the waiting bytes are dropped, since trying them again would not end.
      if (errno != EAGAIN) toTerminal_.clear();
      break;
    }
    if (!toTerminal_.empty()) break;
    // Room again: the next answer, then the clients that waited.
    std::string answer;
    {
      // mu_ is held only to take the answer out, not during the write.
      std::lock_guard lock(mu_);
      if (replies_.empty()) break;
      answer = std::move(replies_.front());
      replies_.pop_front();
    }
    if (!writeTerminal(answer)) break;
  }
  updateTerminalEvents();
  if (toTerminal_.empty()) resumeClients();
}

void holder::updateTerminalEvents() {
  if (!ptmxInLoop_) return;
  if (!reading_ && toTerminal_.empty()) {
    // An ended terminal keeps reporting its hang-up: it is not waited on any more.
    loop_.remove(ptmx_);
    ptmxInLoop_ = false;
    return;
  }
  // EPOLLOUT is asked for only while bytes wait; a terminal with room is always writable and would
  // wake the loop without pause.
  const uint32_t events = (reading_ ? uint32_t{EPOLLIN} : 0u) | (toTerminal_.empty() ? 0u : uint32_t{EPOLLOUT});
  // Called after every chunk of output: the system call only when the set changes.
  if (events == ptmxEvents_) return;
  ptmxEvents_ = events;
  loop_.modify(ptmx_, events);
}

// Posted to the loop by runProcess. The descriptor leaves epoll before it is closed, because its
// number may be reused at once. ptmxClosed_ then makes writeTerminal refuse, and readerDone_ is
// set here for the case that the drain wait ran out first.
void holder::closeTerminal() {
  reading_ = false;
  toTerminal_.clear();
  if (ptmxInLoop_) {
    loop_.remove(ptmx_);
    ptmxInLoop_ = false;
  }
  if (ptmx_ >= 0 && !ptmxClosed_) ::close(ptmx_);
  ptmxClosed_ = true;
  resumeClients();
  readerDone_.Set();
}

// Returns whether the chunk counts as activity.
bool holder::output(std::string_view chunk) {
  // One copy per chunk, shared by the queues of every attached client.
  Payload p = MakePayload(std::string(chunk));
  std::lock_guard lock(mu_);
  ring_.Write(*p);
  // Counts the bytes of output since the start, so a chunk of 100 at 500 gives 600. Ring and count
  // move together before the observers run, so the ring ends exactly at the seq_ they are given.
  seq_ += p->size();
  for (outputObserver* o : observers_) o->output(*p, seq_);
  // Gathered first and dropped after the loop, so that nothing dropLocked does to conns_ can upset
  // the walk. A client whose queue refuses a chunk is dropped, because a gap in the byte stream
  // would garble its screen.
  std::vector<std::shared_ptr<hconn>> slow;
  for (const auto& hc : conns_) {
    if (hc->kind == "attach" && !hc->q.push(dovrelapi::kHoldFrameData, p, false)) slow.push_back(hc);
  }
  for (const auto& hc : slow) {
    log_.Debug("attach connection too slow; dropped");
    dropLocked(hc);
  }
  // Output a repaint nudge provoked is not activity.
  return Clock::now() >= nudgeUntil_;
}

void holder::pushWatchersLocked(const std::string& payload) {
  Payload p = MakePayload(payload);
  for (const auto& hc : conns_) {
    if (hc->kind == "watch") hc->q.push(dovrelapi::kHoldFrameJSON, p, true);
  }
}

void holder::markStarted() {
  std::lock_guard lock(mu_);
  // The timer may fire just as the child ends; a reason already chosen as "start_failed" must not
  // be followed by "started".
  if (exited_) return;
  started_ = true;
  pushWatchersLocked(eventPayload(HolderEvent{.type = "started"}));
}

// Moves lastActive_ on each call but sends an event at most once per activeEvery: if that were 1
// s, output 0.3 s after the last event would only move the time. It takes mu_ itself, so it is
// called after output() has let go of it.
void holder::activity() {
  const base::Time now = base::Now();
  const int64_t ns = unixNanos(now);
  lastActive_.store(ns);
  int64_t last = lastEvent_.load();
  if (ns - last < std::chrono::nanoseconds(t_.activeEvery).count()) return;
  // Only one of the tasks that see the same moment sends the event.
  if (!lastEvent_.compare_exchange_strong(last, ns)) return;
  const std::string payload = eventPayload(HolderEvent{.type = "active", .at = now});
  std::lock_guard lock(mu_);
  pushWatchersLocked(payload);
}

// Activity does not touch the timer; when it fires, the time still missing is worked out. With a
// limit of 60 minutes and the last activity 45 minutes ago, it is set again for 15.
void holder::checkIdle() {
  const auto e = std::chrono::nanoseconds(unixNanos(base::Now()) - lastActive_.load());
  if (e >= t_.idle) {
    const auto secs = std::chrono::seconds(std::llround(std::chrono::duration<double>(e).count()));
    log_.Info("session idle; ending it", {{"idle", secs}});
    stop("idle", t_.endWait);
    return;
  }
  std::lock_guard lock(mu_);
  if (!exited_) idleTimer_.Reset(t_.idle - e);
}

// The first reason is kept. A later call changes nothing in the record but still starts signalling
// with its own wait.
void holder::stop(const std::string& reason, Duration wait) {
  bool recorded = false;
  {
    std::lock_guard lock(mu_);
    if (reason_.empty() && !exited_) {
      reason_ = reason;
      recorded = true;
    }
  }
  if (recorded) log_.Info("ending the session", {{"reason", reason}});
  // Without a child there is nobody to signal, and to kill() group 0 would mean the holder's own
  // group.
  if (pid_ > 0) escalate(0, wait);
}

// Sends SIGHUP at once, SIGTERM after wait and SIGKILL after twice that, through loop timers, so
// no thread is blocked. A signal that fails is logged and the next step still follows; the child's
// end stops the chain.
void holder::escalate(size_t step, Duration wait) {
  static constexpr int kSignals[] = {SIGHUP, SIGTERM, SIGKILL};
  if (step >= std::size(kSignals) || exitedCh_.IsSet()) return;
  const int sig = kSignals[step];
  if (auto st = base::SignalGroup(pid_, sig); !st) {
    log_.Warn("cannot signal session", {{"signal", base::SignalName(sig)}, {"err", st.error()}});
  }
  if (step + 1 < std::size(kSignals)) loop_.after(wait, [this, step, wait] { escalate(step + 1, wait); });
}

void holder::reapGroup() {
  // Signal 0 only tests for existence. ESRCH means the group has no process left; another error,
  // such as a missing permission, counts as still there.
  auto gone = [this] { return ::kill(-pid_, 0) != 0 && errno == ESRCH; };
  for (int sig : {SIGHUP, SIGTERM, SIGKILL}) {
    if (gone()) return;
    if (sig != SIGHUP) log_.Info("process group outlived Claude Code", {{"signal", base::SignalName(sig)}});
    if (::kill(-pid_, sig) != 0 && errno != ESRCH) {
      log_.Warn("cannot signal session process group",
                {{"signal", base::SignalName(sig)}, {"err", base::ErrnoError("kill", errno)}});
      return;
    }
    // Unlike escalate() this blocks the caller, for up to groupWait after each of the three
    // signals.
    const auto until = Clock::now() + t_.groupWait;
    while (!gone() && Clock::now() < until) std::this_thread::sleep_for(kReapPoll);
  }
}

// ---------------------------------------------------------------------------------------------
// Operations

bool holder::input(std::string_view bytes) {
  // Empty input is neither activity nor an error, even once the terminal is closed.
  if (bytes.empty()) return true;
  activity();
  return writeTerminal(bytes);
}

base::Status holder::resize(uint16_t cols, uint16_t rows) {
  std::lock_guard lock(mu_);
  if (cols != cols_ || rows != rows_) {
    // A reconnecting client whose position lies before this point gets a snapshot, since
    // deltaFromLocked refuses older positions: those bytes were drawn for another size.
    resizeSeq_ = seq_;
    scr_.resize(cols, rows, ring_, seq_);
    // The cached history was laid out for the old size.
    hist_.reset();
    for (outputObserver* o : observers_) o->resized(cols, rows, ring_, seq_);
  }
  cols_ = cols;
  rows_ = rows;
  // After the child's end the size is still recorded, but the terminal may already be closed and
  // is left alone.
  if (exited_) return base::Ok();
  return SetWindowSize(ptmx_, cols, rows);
}

// Makes the program redraw by changing the width and back, say 80 to 79 and, after repaintDelay,
// to 80 again. Below two columns there is no smaller width to go to. The nudge window opens before
// the first change so that the redraw falls inside it.
void holder::repaint() {
  std::lock_guard lock(mu_);
  if (exited_ || cols_ < 2) return;
  nudgeUntil_ = Clock::now() + t_.nudgeWindow;
  (void)SetWindowSize(ptmx_, static_cast<uint16_t>(cols_ - 1), rows_);
  repaintTimer_.Reset(t_.repaintDelay);
}

base::Status holder::reportActivity(bool busy, std::string_view event) {
  bool needBaseline = false;
  {
    std::lock_guard lock(mu_);
    if (exited_) return base::Fail("session finished");
    const base::Time now = base::Now();
    // Only the step from idle to busy sets the start; further busy reports leave it alone.
    if (busy && !busy_) busySince_ = now;
    busy_ = busy;
    lastHookAt_ = now;
    needBaseline = busy && !baseline_;
  }
  // The event name is only logged; a client's long text is cut for the line.
  log_.Debug("hook report", {{"busy", busy}, {"event", std::string(base::CutBytes(event, 256))}});
  if (needBaseline) {
    // The processes that exist when the agent first works are not its background work.
    auto set = tree_.baseline(pid_);
    if (!set) {
      log_.Warn("cannot take the idle baseline", {{"err", set.error()}});
    } else {
      const auto n = static_cast<int64_t>(set->size());
      std::lock_guard lock(mu_);
      // The processes were listed without mu_, so another report may have stored a baseline
      // meanwhile, and the first one stays. If listing failed, the next busy report tries again.
      if (!baseline_) {
        baseline_ = std::move(*set);
        baselineAt_ = base::Now();
        log_.Debug("idle baseline taken", {{"processes", n}});
      }
    }
  }
  return base::Ok();
}

// Copies the state under mu_ and lists the processes after releasing it, so a slow listing does
// not hold up output. When the listing fails, the answer still carries the busy state, without
// processes.
base::Result<dovrelapi::HolderWork> holder::work() {
  dovrelapi::HolderWork w;
  std::optional<procSet> baseline;
  {
    std::lock_guard lock(mu_);
    if (exited_) return base::Fail("session finished");
    w.busy = busy_;
    if (busy_) w.busy_since = busySince_;
    w.last_hook_at = lastHookAt_;
    w.baseline_at = baselineAt_;
    baseline = baseline_;
  }
  auto procs = tree_.work(pid_, baseline, {pid_, static_cast<int64_t>(::getpid())});
  if (!procs) {
    log_.Warn("cannot list the session's processes", {{"err", procs.error()}});
  } else {
    w.processes = std::move(*procs);
  }
  return w;
}

// ---------------------------------------------------------------------------------------------
// Status escapes

void holder::statusObserver::output(std::string_view chunk, uint64_t) {
  // Runs inside holder::output with mu_ held, which the two Locked calls below rely on.
  found_.clear();
  h_->scan_.feed(chunk, &found_);
  for (const statusEscape& e : found_) {
    if (e.query) {
      h_->answerQueryLocked(e.text);
    } else {
      h_->reportStatusLocked(e.text);
    }
  }
}

void holder::reportStatusLocked(std::string_view text) {
  auto r = parseReport(text);
  if (!r) return;
  statusTracker::applied a = status_.apply(base::Now(), *r);
  // A report that leaves the state as it was sends nothing to the watchers.
  if (a.changed) pushWatchersLocked(eventPayload(HolderEvent{.type = "state", .state = std::move(a.state)}));
}

void holder::answerQueryLocked(std::string_view term) {
  // A full queue drops the answer: the program sees none. The loop writes it after the output
  // that asked (flushTerminal), never inside a client's input.
  if (repliesClosed_ || replies_.size() >= kReplies) return;
  replies_.push_back("\x1b]7501;?" + std::string(term));
}

dovrelapi::HolderStatus holder::statusLocked() {
  dovrelapi::HolderStatus s;
  s.proto = dovrelapi::kHolderProto;
  s.session_id = spec_.session_id;
  s.nonce = spec_.nonce;
  s.unit = spec_.unit;
  s.pid = pid_;
  // Turns false as soon as the child has ended, while exit_ follows only after the group is reaped
  // and the output drained; in between, a client sees neither a running session nor an exit.
  s.running = !exited_;
  s.started = started_;
  s.exit = exit_;
  s.started_at = startedAt_;
  s.last_active = fromUnixNanos(lastActive_.load());
  s.cols = cols_;
  s.rows = rows_;
  s.renderer = spec_.renderer;
  s.member = spec_.member;
  s.owner_id = spec_.owner_id;
  s.workspace_id = spec_.workspace_id;
  s.claude_session_id = claudeID_;
  s.v = kAttachVersion;
  s.state = status_.current();
  return s;
}

std::pair<dovrelapi::HolderExit, bool> holder::exitSnapshot() {
  std::lock_guard lock(mu_);
  return {exit_.value_or(dovrelapi::HolderExit{}), started_};
}

// ---------------------------------------------------------------------------------------------
// Tasks

base::Status holder::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(workMu_);
    // Refused before startLoop has made the worker and once joinTasks has begun.
    if (workQuit_ || !worker_.joinable()) return base::Fail("the worker has stopped");
    work_.push_back(std::move(fn));
  }
  workCv_.notify_one();
  return base::Ok();
}

// Runs the task on the caller's own thread when the worker does not take it, so the work is not
// lost; the caller must be able to bear the wait.
void holder::spawnOrRun(const std::function<void()>& fn) {
  if (auto st = spawn(fn); !st) fn();
}

void holder::workLoop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(workMu_);
      workCv_.wait(lock, [this] { return workQuit_ || !work_.empty(); });
      // Reached with an empty queue only when quitting, so tasks queued before joinTasks still
      // run, in order.
      if (work_.empty()) return;
      fn = std::move(work_.front());
      work_.pop_front();
    }
    // An exception leaving the thread function would end the whole process.
    try {
      fn();
    } catch (const std::exception& e) {
      log_.Error("task failed", {{"err", std::string(e.what())}});
    }
  }
}

// Waits until the queued tasks have run. It can be called again, because the thread is then no
// longer joinable, but not from a task, which would be waiting for itself.
void holder::joinTasks() {
  {
    std::lock_guard lock(workMu_);
    workQuit_ = true;
  }
  workCv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

base::Status holder::startLoop(const base::Context& ctx, int signalFd) {
  if (auto st = loop_.open(); !st) return st;
  if (auto st = out_.open(); !st) return st;
  // The loop waits on the writer's descriptor and gives it a turn after every round.
  if (auto st = loop_.add(out_.fd(), EPOLLIN, [](uint32_t) {}); !st) return st;
  loop_.setTurn([this] {
    const int wait = out_.turn();
    afterTurn();
    return wait;
  });
  // A negative descriptor means there is none. The handler reads until a read fails, so the
  // descriptor has to be non-blocking, or the second read would hold the loop.
  if (signalFd >= 0) {
    cancelCtx_ = ctx;
    signalFd_ = signalFd;
    auto st = loop_.add(signalFd, EPOLLIN, [this](uint32_t) {
      struct signalfd_siginfo si;
      while (::read(signalFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) cancelCtx_->Cancel();
    });
    if (!st) return st;
  }
  try {
    worker_ = std::thread([this] { workLoop(); });
  } catch (const std::system_error& e) {
    return base::Fail(base::ErrnoError("thread", e.code().value()));
  }
  // Started last, once the descriptors, the turn and the worker are in place.
  return loop_.start();
}

void holder::stopLoop() {
  loop_.stop();
  out_.stop();
  // Cleared only after the loop and the writer have stopped.
  clients_.clear();
}

// ---------------------------------------------------------------------------------------------
// The end

base::Status writeExitFile(const std::string& path, const dovrelapi::HolderExitFile& f) {
  const std::string content = dovrelapi::EncodeRecordFile(f);
  if (auto st = base::MkdirAll(base::Dir(path), 0700); !st) return st;
  // Replaced in one step, so a reader finds the whole file or none of it.
  return base::WriteFileAtomic(path, content, 0600);
}

namespace {

base::Result<int> listenUnix(const std::string& path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string where = "listen unix " + path;
  // The path needs room for its closing zero byte: where sun_path has 108 bytes, 107 is the
  // longest path. The copy below takes size + 1 bytes for the same reason.
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail(where + ": bind: invalid argument");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Error::Wrap(base::ErrnoError("socket", errno), where));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Error::Wrap(base::ErrnoError("bind", errno), where));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    // Saved first because unlink may change errno. bind has already created the file, so it is
    // removed here.
    const int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::Error::Wrap(base::ErrnoError("listen", err), where));
  }
  return fd.release();
}

}  // namespace

base::Status runWith(const base::Context& ctx, const base::Logger& logger, const dovrelapi::HolderSpec& spec,
                     int signalFd) {
  if (auto st = validate(spec); !st) return st;
  const timing t = timingOf(spec);
  const uid_t uid = ::getuid();
  base::Logger log = logger.With({{"session", spec.session_id}, {"nonce", spec.nonce}});
  holder h(spec, t, log, uid);
  // The holder's threads start here, before the socket exists; a system that refuses them ends
  // the holder before anything is started.
  if (auto st = h.startLoop(ctx, signalFd); !st) return base::Fail(base::Error::Wrap(st.error(), "start holder"));

  // bind fails when the path exists, so a socket left by an earlier holder is removed; a missing
  // one is fine.
  if (::unlink(spec.socket.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::Wrap(base::PathError("remove", spec.socket, errno), "remove old socket"));
  }
  auto lfd = listenUnix(spec.socket);
  if (!lfd) return base::Fail(base::Error::Wrap(lfd.error(), "listen"));
  base::UniqueFd listener(*lfd);
  // On Linux, connecting needs write permission on the socket file, so this limits it to the
  // owner.
  if (::chmod(spec.socket.c_str(), 0600) != 0) {
    const int err = errno;
    listener.reset();
    ::unlink(spec.socket.c_str());
    return base::Fail(base::Error::Wrap(base::PathError("chmod", spec.socket, err), "chmod socket"));
  }

  // Connections wait in the backlog until the child has started.
  h.runProcess(ctx, [&] { h.startAccept(listener.get()); });

  // runProcess has set the exit; nothing changes it any more.
  const auto [exit, started] = h.exitSnapshot();
  const dovrelapi::HolderExitFile ef{.proto = dovrelapi::kHolderProto,
                                     .session_id = spec.session_id,
                                     .nonce = spec.nonce,
                                     .reason = exit.reason,
                                     .code = exit.code,
                                     .started = started,
                                     .tail = exit.tail,
                                     .ended_at = base::Now()};
  // Written while the socket still exists, so whoever sees the socket disappear finds the file in
  // place if the write worked. A failure is kept and returned only at the end, so that the
  // teardown runs either way.
  base::Status written = writeExitFile(spec.exit_file, ef);
  if (!written) log.Error("cannot write exit file", {{"path", spec.exit_file}, {"err", written.error()}});
  log.Info("session ended", {{"reason", ef.reason}, {"code", ef.code}});
  h.finish();

  // Accepting ends while the descriptor is still valid; the worker is joined before the loop
  // stops, so its last tasks still have a running loop.
  h.stopAccept(listener.get());
  listener.reset();
  if (::unlink(spec.socket.c_str()) != 0 && errno != ENOENT) {
    log.Warn("cannot remove socket", {{"err", base::PathError("remove", spec.socket, errno)}});
  }
  h.closeAll();
  h.joinTasks();
  h.stopLoop();
  if (!written) return base::Fail(base::Error::Wrap(written.error(), "write exit file"));
  return base::Ok();
}

base::Status Run(const base::Context& ctx, const dovrelapi::HolderSpec& spec, int signalFd) {
  return runWith(ctx, base::Logger(base::Level::kInfo), spec, signalFd);
}

}  // namespace dovrel::ptyhold
