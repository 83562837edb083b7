#include <array>

#include "base/http/server_internal.h"

namespace base::http {

namespace {

// Bytes a detached answer may have waiting for a slow client before the client is dropped.
constexpr size_t kStreamLimit = 1 << 20;
// How long a handler stays suspended before its client is watched for going away (the sweeper
// starts the watch, so it may come up to a sweep interval later).
constexpr std::chrono::milliseconds kWatchAfter(20);

}  // namespace

// ---- Detached answers ----

// The state of a detached answer, shared by its Stream handle and its pending write. The first
// of the end being written out and a failure hands the connection back (to its next request, or
// to be closed); both happen outside mu_, since ending the context runs callbacks.
class ConnStream : public std::enable_shared_from_this<ConnStream> {
 public:
  ConnStream(std::shared_ptr<Connection> conn, base::Context ctx, bool chunked, bool keep)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), chunked_(chunked), keep_(keep) {}

  Status Write(std::string_view data) {
    After after;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_ || ended_) return Fail("http: the stream has ended");
      if (data.empty()) return Ok();
      if (pending_.size() + inflight_.size() - inflight_pos_ + data.size() > kStreamLimit) {
        done_ = true;
        after = After::kFail;
      } else {
        if (chunked_) {
          pending_ += Hex(data.size());
          pending_ += "\r\n";
          pending_ += data;
          pending_ += "\r\n";
        } else {
          pending_ += data;
        }
        after = PumpLocked();
      }
    }
    Settle(after);
    if (after == After::kFail) return Fail("write " + conn_->remote_ + ": the client is gone or too slow");
    return Ok();
  }

  void End() {
    After after;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_ || ended_) return;
      ended_ = true;
      if (chunked_) pending_ += "0\r\n\r\n";
      after = PumpLocked();
    }
    Settle(after);
  }

  const base::Context& context() const { return ctx_; }

  size_t buffered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_.size() + inflight_.size() - inflight_pos_;
  }

 private:
  enum class After { kNothing, kFail, kComplete };

  // Sends what is pending as far as the socket takes it now, the rest asynchronously. Caller
  // holds mu_.
  After PumpLocked() {
    if (writing_ || done_) return After::kNothing;
    if (!pending_.empty()) {
      ssize_t n = conn_->SendSome(pending_);
      if (n < 0) {
        done_ = true;
        return After::kFail;
      }
      pending_.erase(0, static_cast<size_t>(n));
      if (!pending_.empty()) {
        inflight_.swap(pending_);
        writing_ = true;
        WriteSomeLocked();
        return After::kNothing;
      }
    }
    if (!ended_) return After::kNothing;
    done_ = true;
    return After::kComplete;
  }

  // Writes the rest of inflight_ asynchronously: a client that does not take it within the
  // answers' time limits is closed (the sweeper), and the write fails. The connection's count of
  // the answer's progress is the stream's while it lasts. Caller holds mu_.
  void WriteSomeLocked() {
    Connection& c = *conn_;
    if (c.write_base_ == Connection::kNoWait) c.write_base_ = c.write_sent_;
    const int64_t start = NowNs();
    c.deadline_.store(c.WriteDeadline(start), std::memory_order_relaxed);
    c.sock_.async_write_some(net::buffer(inflight_.data() + inflight_pos_, inflight_.size() - inflight_pos_),
                             [self = shared_from_this(), start](ErrorCode ec, size_t n) { self->OnWritten(ec, n, start); });
  }

  void OnWritten(ErrorCode ec, size_t n, int64_t start) {
    conn_->deadline_.store(0, std::memory_order_relaxed);
    After after = After::kNothing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn_->write_waited_ += NowNs() - start;
      conn_->write_sent_ += n;
      inflight_pos_ += n;
      if (ec) {
        writing_ = false;
        done_ = true;
        after = After::kFail;
      } else if (inflight_pos_ < inflight_.size()) {
        WriteSomeLocked();
      } else {
        writing_ = false;
        inflight_.clear();
        inflight_pos_ = 0;
        after = PumpLocked();
      }
    }
    Settle(after);
  }

  void Settle(After after) {
    if (after == After::kNothing) return;
    Connection::HandBack(conn_, ctx_, after == After::kComplete, keep_);
  }

  const std::shared_ptr<Connection> conn_;
  const base::Context ctx_;
  const bool chunked_;  // chunked framing; else the answer ends with the connection
  const bool keep_;     // the connection may carry a next request after the answer

  mutable std::mutex mu_;
  std::string pending_;   // written and not yet handed to the socket
  std::string inflight_;  // being written asynchronously
  size_t inflight_pos_ = 0;  // bytes of inflight_ written
  bool writing_ = false;  // an asynchronous write is pending
  bool ended_ = false;    // End was called
  bool done_ = false;     // the connection has been handed back, or is being closed
};

// ---- Detached bodies ----

// The rest of an answer's body, written by a relay as its client takes it (AsyncBody). Only its
// producer calls it, one call at a time (the completions it gets run on the connection's loop);
// other threads touch only the connection's guarded state.
class ConnRelay final : public AsyncBody, public std::enable_shared_from_this<ConnRelay> {
 public:
  ConnRelay(std::shared_ptr<Connection> conn, base::Context ctx, bool chunked, bool keep, int64_t left)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), chunked_(chunked), keep_(keep), left_(left) {}

  ~ConnRelay() override {
    if (!done_) Settle(false);
  }

  Sent Send(std::string_view data, std::function<void(bool)> done) override {
    if (done_) return Sent::kFailed;
    if (data.empty()) return Sent::kNow;
    if (left_ >= 0) {
      if (static_cast<uint64_t>(left_) < data.size()) {
        // Bytes past the declared length would be read as the start of the next answer.
        Settle(false);
        return Sent::kFailed;
      }
      left_ -= static_cast<int64_t>(data.size());
    }
    count_ = 0;
    if (chunked_) {
      frame_ = Hex(data.size());
      frame_ += "\r\n";
      parts_[count_++] = frame_;
      parts_[count_++] = data;
      parts_[count_++] = "\r\n";
    } else {
      parts_[count_++] = data;
    }
    return Push(std::move(done));
  }

  void End() override {
    if (done_) return;
    if (left_ > 0) {
      Settle(false);
      return;
    }
    if (!chunked_) {
      Settle(true);
      return;
    }
    count_ = 0;
    parts_[count_++] = "0\r\n\r\n";
    auto self = shared_from_this();
    if (Push([self](bool ok) {
          if (ok) self->Settle(true);
        }) == Sent::kNow) {
      Settle(true);
    }
  }

  void Fail() override {
    if (!done_) Settle(false);
  }

  const base::Context& context() const override { return ctx_; }

 private:
  // Sends parts_ as far as the socket takes them now, the rest asynchronously.
  Sent Push(std::function<void(bool)> done) {
    const ssize_t n = conn_->SendSomeParts(parts_, count_);
    if (n < 0) {
      Settle(false);
      return Sent::kFailed;
    }
    Advance(static_cast<size_t>(n));
    if (first_ == count_) return Sent::kNow;
    done_cb_ = std::move(done);
    WriteSome();
    return Sent::kLater;
  }

  // Drops n bytes sent from the front of parts_.
  void Advance(size_t n) {
    first_ = 0;
    while (first_ < count_ && n >= parts_[first_].size()) n -= parts_[first_++].size();
    if (first_ < count_) parts_[first_].remove_prefix(n);
  }

  // Writes the rest of parts_ asynchronously, within the answer's time limits (the sweeper closes
  // a client that takes none of it), as a detached stream's writes are.
  void WriteSome() {
    Connection& c = *conn_;
    if (c.write_base_ == Connection::kNoWait) c.write_base_ = c.write_sent_;
    const int64_t start = NowNs();
    c.deadline_.store(c.WriteDeadline(start), std::memory_order_relaxed);
    std::array<net::const_buffer, 3> bufs;
    size_t k = 0;
    for (size_t i = first_; i < count_; ++i) bufs[k++] = net::buffer(parts_[i].data(), parts_[i].size());
    for (; k < bufs.size(); ++k) bufs[k] = net::const_buffer();
    c.sock_.async_write_some(bufs, [self = shared_from_this(), start](ErrorCode ec, size_t n) {
      Connection& c = *self->conn_;
      c.deadline_.store(0, std::memory_order_relaxed);
      c.write_waited_ += NowNs() - start;
      c.write_sent_ += n;
      c.unsent_check_ += n;
      // Advance counts from first_: the parts before it have gone already.
      size_t left = n;
      while (self->first_ < self->count_ && left >= self->parts_[self->first_].size()) {
        left -= self->parts_[self->first_++].size();
      }
      if (self->first_ < self->count_) self->parts_[self->first_].remove_prefix(left);
      if (!ec && self->first_ < self->count_) {
        self->WriteSome();
        return;
      }
      auto done = std::exchange(self->done_cb_, nullptr);
      if (ec) self->Settle(false);
      if (done) done(!ec);
    });
  }

  // Hands the connection back: to its next request once the whole answer is out (ok), else to be
  // closed. Outside any lock of the connection's, since ending the context runs callbacks.
  void Settle(bool ok) {
    done_ = true;
    Connection::HandBack(conn_, ctx_, ok, keep_);
  }

  const std::shared_ptr<Connection> conn_;
  const base::Context ctx_;
  const bool chunked_;
  const bool keep_;
  int64_t left_;  // bytes the declared length still wants; -1: none declared
  bool done_ = false;  // the connection has been handed back, or is being closed
  // The piece being sent, framed: its parts from first_ on have not gone out yet.
  std::string frame_;
  std::string_view parts_[3];
  size_t count_ = 0;
  size_t first_ = 0;
  std::function<void(bool)> done_cb_;
};

void Connection::DetachBody(bool chunked, bool keep, int64_t left, std::function<void(std::shared_ptr<AsyncBody>)> start) {
  relay_ = std::make_shared<ConnRelay>(shared_from_this(), ctx_, chunked, keep, left);
  relay_start_ = std::move(start);
  std::lock_guard<std::mutex> lock(mu_);
  phase_ = Phase::kStream;
  if (body_done_ && !watching_) ArmWatchLocked();
}

namespace {

// What a handler gets from Detach; dropping the last copy ends the answer.
class StreamHandle final : public Stream {
 public:
  explicit StreamHandle(std::shared_ptr<ConnStream> s) : s_(std::move(s)) {}
  ~StreamHandle() override { s_->End(); }
  Status Write(std::string_view data) override { return s_->Write(data); }
  void End() override { s_->End(); }
  const base::Context& context() const override { return s_->context(); }
  size_t buffered() const override { return s_->buffered(); }

 private:
  std::shared_ptr<ConnStream> s_;
};

}  // namespace

std::shared_ptr<Stream> Connection::Detach(bool chunked, bool keep) {
  auto state = std::make_shared<ConnStream>(shared_from_this(), ctx_, chunked, keep);
  {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = Phase::kStream;
    if (body_done_ && !watching_) ArmWatchLocked();
  }
  return std::make_shared<StreamHandle>(std::move(state));
}

// ---- Suspended handlers ----

namespace {

// What a handler gets from Suspend; dropping it unresumed ends the answer as failed.
class SuspensionHandle final : public Suspension {
 public:
  SuspensionHandle(std::shared_ptr<Connection> conn, base::Context ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  ~SuspensionHandle() override {
    Resume([](Request&, ResponseWriter& w) { w.Abort(); });
  }
  void Resume(Rest rest) override {
    if (resumed_.exchange(true)) return;
    conn_->Resume(std::move(rest), false);
  }
  void ResumeHere(Rest rest) override {
    if (resumed_.exchange(true)) return;
    conn_->Resume(std::move(rest), true);
  }
  net::any_io_executor executor() override { return conn_->executor(); }
  const base::Context& context() const override { return ctx_; }

 private:
  const std::shared_ptr<Connection> conn_;
  const base::Context ctx_;
  std::atomic<bool> resumed_{false};
};

}  // namespace

std::shared_ptr<Suspension> Connection::Suspend() {
  {
    // Nobody reads from the client meanwhile: watch for it going away, once the wait has lasted
    // (the sweeper starts the watch). Most waits end sooner (a proxied answer, under load too),
    // and a watch started at once would cost each of them a read that finds nothing.
    std::lock_guard<std::mutex> lock(mu_);
    if (body_done_ && !watching_ && !shut_) {
      watch_due_ = true;
      SetDeadline(kWatchAfter);
    }
  }
  return std::make_shared<SuspensionHandle>(shared_from_this(), ctx_);
}

void Connection::Resume(Suspension::Rest rest, bool here) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!suspended_) {
      resume_ = std::move(rest);  // the handler has not returned yet: it runs the rest
      return;
    }
    suspended_ = false;
    StopWatchLocked();
  }
  if (here) {
    // The suspension that resumes holds the connection meanwhile.
    RunRest(rest);
  } else {
    net::post(sock_.get_executor(), [self = shared_from_this(), rest = std::move(rest)] { self->RunRest(rest); });
  }
}

void Connection::RunRest(const Suspension::Rest& rest) {
  writer_->Unsuspend();
  // Best effort: with no spare thread now, a rest that blocks gets its loop handed over once
  // one can be started.
  (void)ReserveTakeover();
  if (CallHandler(rest)) Process();
}

bool Connection::TakeRelay() {
  if (relay_share_) return true;
  if (handler_share_ == nullptr || handler_share_ != share_.get()) return true;  // no shares
  if (!srv_->admission.TakeRelay(*share_)) return false;
  relay_share_ = share_;
  return true;
}

void Connection::ReleaseRelay() {
  if (auto s = std::exchange(relay_share_, nullptr)) srv_->admission.ReleaseRelay(*s);
}

void Connection::HandBack(std::shared_ptr<Connection> conn, const base::Context& ctx, bool complete, bool keep) {
  conn->ReleaseRelay();
  if (complete) {
    // The whole answer is out: the connection serves its next request.
    {
      std::lock_guard<std::mutex> lock(conn->mu_);
      ++conn->gen_;
      if (conn->watching_) {
        ErrorCode ec;
        conn->sock_.cancel(ec);
        conn->watching_ = false;
      }
      conn->phase_ = Phase::kWriting;
    }
    ctx.Cancel();
    net::post(conn->sock_.get_executor(), [conn, keep] {
      if (conn->AfterAnswer(keep)) conn->Process();
    });
    return;
  }
  ctx.Cancel();
  net::post(conn->sock_.get_executor(), [conn] { conn->CloseNow(); });
}

void Connection::StopWatchLocked() {
  ++gen_;
  blocked_ = false;
  if (watch_due_) {
    watch_due_ = false;
    deadline_.store(0, std::memory_order_relaxed);
  }
  if (watching_) {
    ErrorCode ec;
    sock_.cancel(ec);
    watching_ = false;
  }
}

Result<std::shared_ptr<Suspended>> Suspend(ResponseWriter& w) {
  auto* s = w.suspendable();
  if (s == nullptr) return Fail("http: this answer cannot be suspended");
  auto got = s->Suspend();
  if (!got) return Fail(got.error());
  return std::shared_ptr<Suspended>(std::move(*got));
}

}  // namespace base::http
