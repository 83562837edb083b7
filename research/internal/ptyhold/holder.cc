#include "research/internal/ptyhold/holder.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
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
constexpr size_t kReadChunk = 32768;

int64_t unixNanos(base::Time t) { return t.time_since_epoch().count(); }

base::Time fromUnixNanos(int64_t ns) { return base::Time(std::chrono::nanoseconds(ns)); }

std::string eventPayload(const HolderEvent& ev) { return EncodeRecord(ev); }

}  // namespace

std::vector<std::string> envList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  // Sorted as whole "name=value" texts, which differs from key order when a name holds a byte below '='.
  std::sort(out.begin(), out.end());
  return out;
}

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
      idleTimer_([this] { checkIdle(); }),
      startTimer_([this] { markStarted(); }),
      repaintTimer_([this] {
        std::lock_guard lock(mu_);
        if (exited_) return;
        nudgeUntil_ = Clock::now() + t_.nudgeWindow;
        (void)SetWindowSize(ptmx_, cols_, rows_);
      }),
      tree_("/proc", "/sys/fs/cgroup", spec_.unit, log_),
      out_(t.frameWrite, [this](const std::shared_ptr<hconn>& hc) { drop(hc); }, log_) {
  observers_.push_back(&statusObs_);
}

holder::~holder() {
  stopReplies();
  joinTasks();
  if (readerWake_ >= 0) ::close(readerWake_);
  if (ptmx_ >= 0 && !ptmxClosed_) ::close(ptmx_);
}

// ---------------------------------------------------------------------------------------------
// Child process

int holder::runProcess(const base::Context& ctx, const std::function<void()>& startAccept) {
  {
    std::lock_guard lock(mu_);
    startedAt_ = base::Now();
  }
  const int64_t now = unixNanos(base::Now());
  lastActive_.store(now);
  lastEvent_.store(now);

  // The reader's thread is made before the child, so a system out of threads refuses the session
  // before it begins rather than leave a child nobody reads.
  Event readerGo, readerDone;
  std::thread reader;
  try {
    reader = std::thread([this, &readerGo, &readerDone] {
      readerGo.Wait();
      if (ptmx_ >= 0) readLoop();
      readerDone.Set();
    });
  } catch (const std::system_error& e) {
    const base::Error err = base::Error::Wrap(base::ErrnoError("thread", e.code().value()), "start terminal reader");
    log_.Warn("cannot start Claude Code", {{"argv0", spec_.argv[0]}, {"err", err}});
    {
      std::lock_guard lock(mu_);
      exited_ = true;
      exit_ = dovrelapi::HolderExit{"start_failed", -1, err.message()};
    }
    exitedCh_.Set();
    stopReplies();
    startAccept();
    return -1;
  }
  struct joinReader {
    Event& go;
    std::thread& t;
    ~joinReader() {
      go.Set();
      if (t.joinable()) t.join();
    }
  } joinOnReturn{readerGo, reader};

  auto child = StartOnPty(PtyCommand{.argv = spec_.argv, .dir = spec_.dir, .env = envList(spec_.env),
                                     .cols = 80, .rows = 24});
  if (!child) {
    log_.Warn("cannot start Claude Code", {{"argv0", spec_.argv[0]}, {"err", child.error()}});
    {
      std::lock_guard lock(mu_);
      exited_ = true;
      exit_ = dovrelapi::HolderExit{"start_failed", -1, child.error().message()};
    }
    exitedCh_.Set();
    stopReplies();
    startAccept();
    return -1;
  }
  cmd_.emplace(std::move(child->process));
  pid_ = cmd_->pid();
  ptmx_ = child->ptmx.release();
  readerWake_ = ::eventfd(0, EFD_CLOEXEC);
  // The reader and input writers wait in poll, so they can be told to stop.
  ::fcntl(ptmx_, F_SETFL, ::fcntl(ptmx_, F_GETFL) | O_NONBLOCK);
  log_.Info("session started", {{"pid", pid_}});
  {
    std::lock_guard lock(mu_);
    idleTimer_.Reset(t_.idle);
  }
  startTimer_.Reset(t_.startGrace);
  readerGo.Set();
  startAccept();
  // The cancellation watcher: the first cancellation ends the session as a service restart.
  auto watch = ctx.OnDone([this] {
    if (exitedCh_.IsSet()) return;
    spawnOrRun([this] {
      log_.Info("holder stopping; ending the session");
      stop("service_restart", t_.shutdownWait);
    });
  });

  int code = -1;
  if (auto st = cmd_->Wait(); st) code = st->code;

  startTimer_.Stop();
  {
    std::lock_guard lock(mu_);
    idleTimer_.Stop();
    exited_ = true;
    if (reason_.empty()) reason_ = ctx.Done() ? "service_restart" : started_ ? "exit" : "start_failed";
  }
  exitedCh_.Set();
  {
    // Answers still queued are not written once the child has gone.
    std::lock_guard lock(repliesMu_);
    repliesClosed_ = true;
  }
  repliesCv_.notify_all();

  reapGroup();

  readerDone.WaitFor(t_.drainWait);
  stopReader_.store(true);
  const uint64_t one = 1;
  (void)!::write(readerWake_, &one, sizeof one);
  reader.join();
  stopReplies();
  {
    std::lock_guard lock(writeMu_);
    ::close(ptmx_);
    ptmxClosed_ = true;
  }

  std::lock_guard lock(mu_);
  exit_ = dovrelapi::HolderExit{reason_, code, tailOf(ring_.Bytes())};
  return code;
}

void holder::readLoop() {
  std::string buf(kReadChunk, '\0');
  for (;;) {
    // Gather what the terminal holds now, up to one chunk: the terminal hands out a few KiB per
    // read, and one chunk per wake-up keeps the per-chunk work (copy, lock, queues) rare.
    size_t n = 0;
    bool ended = false;
    while (n < buf.size() && !stopReader_.load(std::memory_order_relaxed)) {
      const ssize_t r = ::read(ptmx_, buf.data() + n, buf.size() - n);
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
        if (output(std::string_view(buf.data(), n))) activity();
      } catch (const std::exception& e) {
        // Out of memory for one chunk: it is lost to clients, the session goes on.
        log_.Error("terminal output lost", {{"bytes", static_cast<int64_t>(n)}, {"err", std::string(e.what())}});
      }
    }
    if (ended || stopReader_.load()) return;
    if (n == buf.size()) continue;
    struct pollfd fds[2] = {{ptmx_, POLLIN, 0}, {readerWake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
  }
}

bool holder::output(std::string_view chunk) {
  // One copy per chunk, shared by the queues of every attached client.
  Payload p = MakePayload(std::string(chunk));
  std::lock_guard lock(mu_);
  ring_.Write(*p);
  seq_ += p->size();
  for (outputObserver* o : observers_) o->output(*p, seq_);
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
  if (exited_) return;
  started_ = true;
  pushWatchersLocked(eventPayload(HolderEvent{.type = "started"}));
}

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

void holder::checkIdle() {
  const auto e = std::chrono::nanoseconds(unixNanos(base::Now()) - lastActive_.load());
  if (e >= t_.idle) {
    const auto secs = std::chrono::seconds(std::llround(std::chrono::duration<double>(e).count()));
    log_.Info("session idle; ending it", {{"idle", secs}});
    spawnOrRun([this] { stop("idle", t_.endWait); });
    return;
  }
  std::lock_guard lock(mu_);
  if (!exited_) idleTimer_.Reset(t_.idle - e);
}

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
  if (pid_ > 0) {
    for (int sig : {SIGHUP, SIGTERM, SIGKILL}) {
      if (exitedCh_.IsSet()) return;
      if (auto st = base::SignalGroup(pid_, sig); !st) {
        log_.Warn("cannot signal session", {{"signal", base::SignalName(sig)}, {"err", st.error()}});
      }
      if (exitedCh_.WaitFor(wait)) return;
    }
  }
  exitedCh_.Wait();
}

void holder::reapGroup() {
  auto gone = [this] { return ::kill(-pid_, 0) != 0 && errno == ESRCH; };
  for (int sig : {SIGHUP, SIGTERM, SIGKILL}) {
    if (gone()) return;
    if (sig != SIGHUP) log_.Info("process group outlived Claude Code", {{"signal", base::SignalName(sig)}});
    if (::kill(-pid_, sig) != 0 && errno != ESRCH) {
      log_.Warn("cannot signal session process group",
                {{"signal", base::SignalName(sig)}, {"err", base::ErrnoError("kill", errno)}});
      return;
    }
    const auto until = Clock::now() + t_.groupWait;
    while (!gone() && Clock::now() < until) std::this_thread::sleep_for(kReapPoll);
  }
}

// ---------------------------------------------------------------------------------------------
// Operations

base::Status holder::input(std::string_view bytes) {
  if (bytes.empty()) return base::Ok();
  activity();
  return writeTerminal(bytes);
}

base::Status holder::writeTerminal(std::string_view bytes) {
  std::lock_guard lock(writeMu_);
  if (ptmxClosed_ || ptmx_ < 0) return base::Fail("write /dev/ptmx: file already closed");
  while (!bytes.empty()) {
    const ssize_t w = ::write(ptmx_, bytes.data(), bytes.size());
    if (w >= 0) {
      bytes.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Fail(base::ErrnoError("write /dev/ptmx", errno));
    // The program is not reading; wait for room, or for the end of the session.
    struct pollfd fds[2] = {{ptmx_, POLLOUT, 0}, {readerWake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Fail(base::ErrnoError("poll", errno));
    if (fds[1].revents != 0) return base::Fail("write /dev/ptmx: file already closed");
  }
  return base::Ok();
}

base::Status holder::resize(uint16_t cols, uint16_t rows) {
  std::lock_guard lock(mu_);
  if (cols != cols_ || rows != rows_) {
    resizeSeq_ = seq_;
    scr_.resize(cols, rows, ring_, seq_);
    hist_.reset();
    for (outputObserver* o : observers_) o->resized(cols, rows, ring_, seq_);
  }
  cols_ = cols;
  rows_ = rows;
  if (exited_) return base::Ok();
  return SetWindowSize(ptmx_, cols, rows);
}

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
      if (!baseline_) {
        baseline_ = std::move(*set);
        baselineAt_ = base::Now();
        log_.Debug("idle baseline taken", {{"processes", n}});
      }
    }
  }
  return base::Ok();
}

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
  if (a.changed) pushWatchersLocked(eventPayload(HolderEvent{.type = "state", .state = std::move(a.state)}));
}

void holder::answerQueryLocked(std::string_view term) {
  {
    std::lock_guard lock(repliesMu_);
    // A full queue drops the answer: the program sees none.
    if (repliesClosed_ || replies_.size() >= kReplies) return;
    replies_.push_back("\x1b]7501;?" + std::string(term));
  }
  repliesCv_.notify_one();
}

base::Status holder::startReplies() {
  try {
    replyThread_ = std::thread([this] { replyLoop(); });
  } catch (const std::system_error& e) {
    return base::Fail(base::Error::Wrap(base::ErrnoError("thread", e.code().value()), "start reply task"));
  }
  return base::Ok();
}

void holder::replyLoop() {
  for (;;) {
    std::string answer;
    {
      std::unique_lock lock(repliesMu_);
      repliesCv_.wait(lock, [this] { return repliesClosed_ || !replies_.empty(); });
      if (repliesClosed_) return;
      answer = std::move(replies_.front());
      replies_.pop_front();
    }
    // Through writeMu_, so an answer never lands inside a client's input.
    if (auto st = writeTerminal(answer); !st) log_.Debug("status answer not written", {{"err", st.error()}});
  }
}

void holder::stopReplies() {
  {
    std::lock_guard lock(repliesMu_);
    repliesClosed_ = true;
  }
  repliesCv_.notify_all();
  if (replyThread_.joinable()) replyThread_.join();
}

dovrelapi::HolderStatus holder::statusLocked() {
  dovrelapi::HolderStatus s;
  s.proto = dovrelapi::kHolderProto;
  s.session_id = spec_.session_id;
  s.nonce = spec_.nonce;
  s.unit = spec_.unit;
  s.pid = pid_;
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
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  // Reap finished tasks so a long-lived holder does not collect threads.
  std::erase_if(tasks_, [](task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  tasks_.reserve(tasks_.size() + 1);
  try {
    tasks_.push_back(task{std::thread([this, fn = std::move(fn), done] {
                            try {
                              fn();
                            } catch (const std::exception& e) {
                              log_.Error("task failed", {{"err", std::string(e.what())}});
                            }
                            done->store(true);
                          }),
                          done});
  } catch (const std::system_error& e) {
    return base::Fail(base::Error::Wrap(base::ErrnoError("thread", e.code().value()), "start task"));
  }
  return base::Ok();
}

void holder::spawnOrRun(const std::function<void()>& fn) {
  if (auto st = spawn(fn); !st) {
    log_.Warn("cannot start a task; running it in place", {{"err", st.error()}});
    fn();
  }
}

void holder::joinTasks() {
  for (;;) {
    std::vector<task> batch;
    {
      std::lock_guard lock(tasksMu_);
      if (tasks_.empty()) return;
      batch.swap(tasks_);
    }
    for (auto& t : batch) t.thread.join();
  }
}

// ---------------------------------------------------------------------------------------------
// The end

base::Status writeExitFile(const std::string& path, const dovrelapi::HolderExitFile& f) {
  const std::string content = dovrelapi::EncodeRecordFile(f);
  if (auto st = base::MkdirAll(base::Dir(path), 0700); !st) return st;
  return base::WriteFileAtomic(path, content, 0600);
}

namespace {

base::Result<int> listenUnix(const std::string& path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string where = "listen unix " + path;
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
    const int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::Error::Wrap(base::ErrnoError("listen", err), where));
  }
  return fd.release();
}

}  // namespace

base::Status runWith(const base::Context& ctx, const base::Logger& logger, const dovrelapi::HolderSpec& spec) {
  if (auto st = validate(spec); !st) return st;
  const timing t = timingOf(spec);
  const uid_t uid = ::getuid();
  base::Logger log = logger.With({{"session", spec.session_id}, {"nonce", spec.nonce}});
  // The holder's threads start here, before the socket exists; a system that refuses them ends
  // the holder before anything is started.
  std::optional<holder> hh;
  try {
    hh.emplace(spec, t, log, uid);
  } catch (const std::system_error& e) {
    return base::Fail(base::Error::Wrap(base::ErrnoError("thread", e.code().value()), "start holder"));
  }
  holder& h = *hh;
  if (auto st = h.startWriter(); !st) return base::Fail(base::Error::Wrap(st.error(), "start holder"));
  if (auto st = h.startReplies(); !st) return base::Fail(base::Error::Wrap(st.error(), "start holder"));

  if (::unlink(spec.socket.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::Wrap(base::PathError("remove", spec.socket, errno), "remove old socket"));
  }
  auto lfd = listenUnix(spec.socket);
  if (!lfd) return base::Fail(base::Error::Wrap(lfd.error(), "listen"));
  base::UniqueFd listener(*lfd);
  if (::chmod(spec.socket.c_str(), 0600) != 0) {
    const int err = errno;
    listener.reset();
    ::unlink(spec.socket.c_str());
    return base::Fail(base::Error::Wrap(base::PathError("chmod", spec.socket, err), "chmod socket"));
  }

  // The accept loop's thread waits for the child's start (connections wait in the backlog).
  Event acceptGo, acceptDone;
  std::thread acceptor;
  try {
    acceptor = std::thread([&] {
      acceptGo.Wait();
      h.acceptLoop(listener.get(), &acceptDone);
    });
  } catch (const std::system_error& e) {
    listener.reset();
    ::unlink(spec.socket.c_str());
    return base::Fail(base::Error::Wrap(base::ErrnoError("thread", e.code().value()), "start accept loop"));
  }
  h.runProcess(ctx, [&] { acceptGo.Set(); });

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
  base::Status written = writeExitFile(spec.exit_file, ef);
  if (!written) log.Error("cannot write exit file", {{"path", spec.exit_file}, {"err", written.error()}});
  log.Info("session ended", {{"reason", ef.reason}, {"code", ef.code}});
  h.finish();

  acceptGo.Set();
  ::shutdown(listener.get(), SHUT_RDWR);
  acceptor.join();
  listener.reset();
  if (::unlink(spec.socket.c_str()) != 0 && errno != ENOENT) {
    log.Warn("cannot remove socket", {{"err", base::PathError("remove", spec.socket, errno)}});
  }
  h.closeAll();
  h.joinTasks();
  h.stopWriter();
  if (!written) return base::Fail(base::Error::Wrap(written.error(), "write exit file"));
  return base::Ok();
}

base::Status Run(const base::Context& ctx, const dovrelapi::HolderSpec& spec) {
  return runWith(ctx, base::Logger(base::Level::kInfo), spec);
}

}  // namespace dovrel::ptyhold
