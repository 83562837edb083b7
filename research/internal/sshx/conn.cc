// The connection's loop: the one thread that talks to the SSH library after login (loop.h).
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "base/duration.h"
#include "research/internal/sshx/loop.h"

namespace dovrel::sshx {

using Clock = std::chrono::steady_clock;

// State of one channel, held jointly by the loop thread and the caller's side. step is where the
// loop stands with the library; phase is what waiters see, going from kOpening to kFailed, or to
// kOpen and then kEnded. The library holds raw pointers into this object, so the callbacks must
// come off before the last shared_ptr goes.
struct Conn::Loop::ChannelState {
  ChannelSpec spec;

  // Loop thread only.
  ssh_channel ch = nullptr;
  enum class Step { kOpen, kPty, kRequest, kRunning } step = Step::kOpen;
  ssh_channel_callbacks_struct callbacks{};
  std::string input;                // queued for the channel's input
  std::vector<std::string> signals;  // queued signal requests
  bool close_wanted = false;
  bool close_sent = false;
  bool peer_closed = false;
  std::optional<int> exit_status;
  std::optional<std::string> exit_signal;

  // Shared, under m.
  std::mutex m;
  std::condition_variable cv;
  enum class Phase { kOpening, kOpen, kFailed, kEnded } phase = Phase::kOpening;
  std::optional<base::Error> open_error;
  ChannelEnd end;

  void setPhase(Phase p) {
    {
      std::lock_guard lock(m);
      phase = p;
    }
    cv.notify_all();
  }
};

namespace {

// The unnamed int marks error output; it is ignored, so both streams reach on_data. This runs on
// the loop thread, where a slow on_data holds up all channels. Returning len tells the library
// that the bytes were consumed.
int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  auto* c = static_cast<Conn::Loop::ChannelState*>(user);
  if (c->spec.on_data) c->spec.on_data(std::string_view(static_cast<const char*>(data), len));
  return static_cast<int>(len);
}

// Sets a flag and no more: step reports the end and frees the channel later, outside the library's
// callback.
void onClose(ssh_session, ssh_channel, void* user) {
  static_cast<Conn::Loop::ChannelState*>(user)->peer_closed = true;
}

void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<Conn::Loop::ChannelState*>(user)->exit_status = status;
}

void onExitSignal(ssh_session, ssh_channel, const char* sig, int, const char*, const char*,
                  void* user) {
  static_cast<Conn::Loop::ChannelState*>(user)->exit_signal = sig ? sig : "";
}

int onWake(socket_t fd, int, void*) {
  uint64_t n;
  // The first read resets the eventfd's counter to zero and the next fails, as the descriptor is
  // non-blocking. Left undrained, it would make later polls return at once.
  while (::read(fd, &n, sizeof n) > 0) {
  }
  return 0;
}

std::string libraryError(ssh_session session, std::string_view fallback) {
  const char* e = ssh_get_error(session);
  if (e == nullptr || *e == '\0') return std::string(fallback);
  return e;
}

}  // namespace

// The caller must not hold mu. The context's callback locks it, so that its notification cannot
// slip in between the check of ctx.Done() and the sleep. Since pred is tested once more at the
// end, a result that arrives together with the context's end still counts.
bool WaitWithContext(const base::Context& ctx, std::mutex& mu, std::condition_variable& cv,
                     const std::function<bool()>& pred) {
  auto reg = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return pred() || ctx.Done(); });
  return pred();
}

// ---- Loop ----

Conn::Loop::Loop(ssh_session_struct* session, std::string addr, base::Duration keepalive)
    : session_(session), addr_(std::move(addr)), keepalive_(keepalive) {}

// Takes ownership of session on success and leaves it with the caller on failure. The thread
// starts last, once the descriptor, counter and event it uses are in place.
base::Result<std::unique_ptr<Conn::Loop>> Conn::Loop::Start(ssh_session_struct* session,
                                                           std::string addr,
                                                           base::Duration keepalive) {
  std::unique_ptr<Loop> loop(new Loop(session, std::move(addr), keepalive));
  auto fail = [&](std::string what) {
    if (loop->event_ != nullptr) {
      (void)ssh_event_remove_fd(loop->event_, loop->wake_fd_);
      (void)ssh_event_remove_session(loop->event_, session);
      ssh_event_free(loop->event_);
      loop->event_ = nullptr;
    }
    // The counter belongs to the loop, which is destroyed on return, while the session lives on.
    ssh_set_counters(session, nullptr, nullptr);
    loop->session_ = nullptr;  // the caller still owns it
    return base::Fail(std::move(what));
  };
  loop->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop->wake_fd_ < 0) return fail("eventfd failed");
  ssh_set_blocking(session, 0);
  // Every byte the library reads from the socket counts here: an answered keep-alive shows up
  // as bytes, and so does any other sign of life.
  loop->counter_ = std::make_unique<ssh_counter_struct>();
  ssh_set_counters(session, loop->counter_.get(), nullptr);
  loop->event_ = ssh_event_new();
  if (loop->event_ == nullptr || ssh_event_add_session(loop->event_, session) != SSH_OK ||
      ssh_event_add_fd(loop->event_, loop->wake_fd_, POLLIN, onWake, nullptr) != SSH_OK) {
    return fail("cannot set up the connection's event loop");
  }
  try {
    loop->thread_ = std::thread([l = loop.get()] { l->run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the connection's thread: ") + e.what());
  }
  return loop;
}

Conn::Loop::~Loop() {
  // Joining first means nothing below races with the library calls in run. The thread ends through
  // finish, for this reason or an earlier one. A Loop must not be destroyed on its own thread,
  // which cannot join itself.
  if (thread_.joinable()) {
    Close(base::Error("connection closed"));
    thread_.join();
  }
  if (event_ != nullptr) {
    (void)ssh_event_remove_fd(event_, wake_fd_);
    if (session_ != nullptr) (void)ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  if (session_ != nullptr) ssh_free(session_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Queues fn for the loop thread, in posting order. finish sets closed_ and takes the remaining
// tasks under one lock, so a task accepted here does run, and a refused one does not. The write
// ends a poll in progress.
bool Conn::Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    tasks_.push_back(std::move(fn));
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  return true;
}

void Conn::Loop::Close(base::Error reason) {
  {
    std::lock_guard lock(mu_);
    // The first reason wins. run goes to finish right after the tasks of that pass without
    // stepping the channels again, so input those tasks queued is not sent.
    if (closed_ || close_request_) return;
    close_request_ = std::move(reason);
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

bool Conn::Loop::Closed() const {
  std::lock_guard lock(mu_);
  return closed_.has_value();
}

bool Conn::Loop::WaitClosed(base::Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return closed_.has_value(); });
}

std::optional<base::Error> Conn::Loop::CloseReason() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

using Phase = Conn::Loop::ChannelState::Phase;

void failOpen(Conn::Loop::ChannelState& c, base::Error err, OpenStage stage) {
  {
    std::lock_guard lock(c.m);
    c.open_error = err.WithPayload(stage);
    c.phase = Phase::kFailed;
  }
  c.cv.notify_all();
}

void endChannel(Conn::Loop::ChannelState& c, ChannelEnd end) {
  {
    std::lock_guard lock(c.m);
    c.end = std::move(end);
    c.phase = Phase::kEnded;
  }
  c.cv.notify_all();
  // Called on the loop thread with m released, so on_end may query the channel, but it must not
  // wait for work posted to the loop.
  if (c.spec.on_end) c.spec.on_end();
}

}  // namespace

base::Result<std::shared_ptr<Channel>> Conn::Loop::Open(const base::Context& ctx,
                                                          ChannelSpec spec) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto st = std::make_shared<ChannelState>();
  st->spec = std::move(spec);
  bool posted = Post([this, st] {
    // finish runs leftover tasks after setting ended_; an open among them must fail here instead
    // of using the session.
    if (ended_) return failOpen(*st, *ended_, OpenStage::kSession);
    st->ch = ssh_channel_new(session_);
    if (st->ch == nullptr) {
      return failOpen(*st, base::Error(libraryError(session_, "cannot make a channel")),
                      OpenStage::kSession);
    }
    ssh_callbacks_init(&st->callbacks);
    st->callbacks.userdata = st.get();
    st->callbacks.channel_data_function = onData;
    st->callbacks.channel_close_function = onClose;
    st->callbacks.channel_exit_status_function = onExitStatus;
    st->callbacks.channel_exit_signal_function = onExitSignal;
    ssh_set_channel_callbacks(st->ch, &st->callbacks);
    // Listed before the first step, so run keeps stepping it when the open has to wait. If that
    // step fails, drop clears ch and the sweep removes the entry. Adding in a task keeps the list
    // from growing while run iterates over it.
    channels_.push_back(st);
    step(*st);
  });
  if (!posted) {
    return base::Fail(
        CloseReason().value_or(base::Error("connection closed")).WithPayload(OpenStage::kSession));
  }
  bool settled =
      WaitWithContext(ctx, st->m, st->cv, [&] { return st->phase != Phase::kOpening; });
  if (!settled) {
    // The loop may still be opening the channel or may have just finished. Both are covered: step
    // carries on to kRunning and then sends the close.
    Post([st] { st->close_wanted = true; });
    return base::Fail(*ctx.Err());
  }
  std::lock_guard lock(st->m);
  if (st->phase == Phase::kFailed) return base::Fail(*st->open_error);
  return std::make_shared<Channel>(this, st);
}

// Advances one channel as far as it goes without waiting. Returns with the channel either still
// in the list (more to do later) or freed and marked done.
void Conn::Loop::step(ChannelState& c) {
  if (c.ch == nullptr) return;
  int rc = SSH_OK;
  // A finished step goes straight on to the next, so one call may get from kOpen to kRunning.
  // SSH_AGAIN leaves c.step alone and the same request is repeated on the next pass. An exec
  // without a pty goes kOpen, kRequest, kRunning.
  switch (c.step) {
    case ChannelState::Step::kOpen:
      rc = ssh_channel_open_session(c.ch);
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) {
        failOpen(c, base::Error(libraryError(session_, "channel open failed")), OpenStage::kSession);
        return drop(c);
      }
      c.step = c.spec.pty ? ChannelState::Step::kPty : ChannelState::Step::kRequest;
      return step(c);
    case ChannelState::Step::kPty:
      // The library of this generation sends its own default terminal modes; no input is ever
      // written to a command's terminal here, so their echo setting shows nowhere.
      rc = ssh_channel_request_pty_size(c.ch, "xterm-256color", c.spec.cols, c.spec.rows);
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) {
        failOpen(c, base::Error(libraryError(session_, "pty request refused")), OpenStage::kPty);
        return drop(c);
      }
      c.step = ChannelState::Step::kRequest;
      return step(c);
    case ChannelState::Step::kRequest:
      rc = c.spec.kind == ChannelSpec::Kind::kExec
               ? ssh_channel_request_exec(c.ch, c.spec.command.c_str())
               : ssh_channel_request_subsystem(c.ch, c.spec.command.c_str());
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) {
        failOpen(c, base::Error(libraryError(session_, "request refused")), OpenStage::kStart);
        return drop(c);
      }
      c.step = ChannelState::Step::kRunning;
      c.setPhase(Phase::kOpen);
      break;
    case ChannelState::Step::kRunning:
      break;
  }

  for (const std::string& sig : c.signals) (void)ssh_channel_request_send_signal(c.ch, sig.c_str());
  c.signals.clear();
  // With 100000 bytes queued and a window of 40000, writes of 32768 and 7232 go out, the window is
  // 0 and 60000 bytes stay queued. The machine's next window adjustment wakes the poll, and step
  // continues from there.
  while (!c.input.empty() && !c.close_sent) {
    uint32_t window = ssh_channel_window_size(c.ch);
    if (window == 0) break;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>({c.input.size(), window, 32768}));
    int wrote = ssh_channel_write(c.ch, c.input.data(), n);
    if (wrote <= 0) break;
    c.input.erase(0, static_cast<size_t>(wrote));
  }
  // Placed after the input loop, so what the window lets through goes ahead of the close; the rest
  // is not sent. The channel stays listed until the machine closes its side too.
  if (c.close_wanted && !c.close_sent && !c.peer_closed) {
    (void)ssh_channel_close(c.ch);
    c.close_sent = true;
  }
  if (c.peer_closed) {
    endChannel(c, ChannelEnd{c.exit_status, c.exit_signal, std::nullopt});
    drop(c);
  }
}

// Frees the channel (closing our side when it is still open); the list entry goes at the next
// sweep.
void Conn::Loop::drop(ChannelState& c) {
  if (c.ch == nullptr) return;
  // The callbacks point into c, which may be gone before the library is done with the channel. The
  // list entry stays, because run may be iterating over channels_.
  ssh_remove_channel_callbacks(c.ch, &c.callbacks);
  if (!c.close_sent && c.step == ChannelState::Step::kRunning) (void)ssh_channel_close(c.ch);
  ssh_channel_free(c.ch);
  c.ch = nullptr;
}

std::optional<base::Error> Conn::Loop::sessionEnded() {
  int status = ssh_get_status(session_);
  if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(session_)) {
    return base::Error(libraryError(session_, "connection closed by the machine"));
  }
  return std::nullopt;
}

void Conn::Loop::run() {
  // A write to a connection the machine has reset must fail, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  next_tick_ = Clock::now() + keepalive_;
  for (;;) {
    int timeout_ms = 0;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty() && !close_request_) {
        // Rounded up, because a remainder of 0.4 ms cut to 0 would make the loop spin until the
        // tick. An overdue tick gives 0, and the cap splits a 90 s wait into polls of 60 s and 30
        // s. A task posted after this lock is released has written to wake_fd_, so the poll
        // notices it.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_tick_ - Clock::now());
        timeout_ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60000));
      }
    }
    (void)ssh_event_dopoll(event_, timeout_ms);
    // Must come before the call to keepalive below, which takes a set awaiting_ for a dead
    // connection.
    if (awaiting_ && counter_->in_bytes > awaiting_from_) awaiting_ = false;

    std::vector<std::function<void()>> tasks;
    std::optional<base::Error> close;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
      close = close_request_;
    }
    for (auto& t : tasks) t();
    if (close) return finish(*close);
    if (auto ended = sessionEnded()) return finish(*ended);
    for (auto& c : channels_) step(*c);
    std::erase_if(channels_, [](const auto& c) { return c->ch == nullptr; });
    if (auto dead = keepalive(Clock::now())) return finish(*dead);
  }
}

// Sends a keep-alive request on each tick, and gives up when the previous one is unanswered.
// The library keeps one global request outstanding and only clears its record of the answer
// when asked to send again, without sending that time; so each tick asks twice, and exactly one
// request goes out whether or not the previous answer was collected. The answer is seen as bytes
// arriving after the request went out.
std::optional<base::Error> Conn::Loop::keepalive(Clock::time_point now) {
  // Ticks missed during a long pass are skipped: with next_tick_ at 30 s, an interval of 30 s and
  // now at 95 s, the next tick becomes 120 s. The interval must be above zero or the loop below
  // would not end; Dialer::dial sees to that.
  if (now < next_tick_) return std::nullopt;
  while (next_tick_ <= now) next_tick_ += keepalive_;
  if (awaiting_) {
    return base::Error("no answer to a keep-alive request within " +
                       base::FormatDuration(keepalive_));
  }
  awaiting_ = true;
  awaiting_from_ = counter_->in_bytes;
  (void)ssh_send_keepalive(session_);
  (void)ssh_send_keepalive(session_);
  if (auto ended = sessionEnded()) return ended;
  return std::nullopt;
}

// Runs once, as the loop thread's last act. closed_ is for other threads, under mu_; ended_ is the
// loop thread's own copy and must be set before the leftover tasks run.
void Conn::Loop::finish(base::Error reason) {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = reason;
    tasks.swap(tasks_);
  }
  ended_ = reason;
  for (auto& t : tasks) t();  // each sees ended_ and gives up
  for (auto& c : channels_) {
    if (c->ch == nullptr) continue;
    // A running channel ends with the reason and any exit status that had come in. One still
    // opening may have a caller waiting in Open, which gets the error instead.
    if (c->step == ChannelState::Step::kRunning) {
      endChannel(*c, ChannelEnd{c->exit_status, c->exit_signal, reason});
    } else {
      failOpen(*c, reason, OpenStage::kSession);
    }
    ssh_remove_channel_callbacks(c->ch, &c->callbacks);
    ssh_channel_free(c->ch);
    c->ch = nullptr;
  }
  channels_.clear();
  if (ssh_is_connected(session_)) ssh_disconnect(session_);
  cv_.notify_all();
}

// ---- Channel ----

void Channel::Write(std::string data) {
  auto st = state_;
  // The task holds the state, not this Channel, so the Channel may go first. On a closed loop Post
  // returns false and the data is dropped.
  loop_->Post([st, data = std::move(data)] { st->input += data; });
}

void Channel::Signal(std::string sig) {
  auto st = state_;
  loop_->Post([st, sig = std::move(sig)] { st->signals.push_back(sig); });
}

void Channel::Close() {
  auto st = state_;
  loop_->Post([st] { st->close_wanted = true; });
}

std::optional<ChannelEnd> Channel::Wait(const base::Context& ctx) {
  auto& st = *state_;
  // An empty result means ctx ended first; the channel goes on. The lock can be taken again below
  // because nothing moves the phase out of kEnded.
  if (!WaitWithContext(ctx, st.m, st.cv, [&] { return st.phase == Phase::kEnded; })) {
    return std::nullopt;
  }
  std::lock_guard lock(st.m);
  return st.end;
}

std::optional<ChannelEnd> Channel::WaitFor(base::Duration d) {
  auto& st = *state_;
  std::unique_lock lock(st.m);
  if (!st.cv.wait_for(lock, d, [&] { return st.phase == Phase::kEnded; })) return std::nullopt;
  return st.end;
}

}  // namespace dovrel::sshx
