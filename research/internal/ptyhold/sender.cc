/*
 * Writes queued frames to many non-blocking sockets from a single thread, either its own loop or
 * its owner's turns, both built on step. Other threads only append to added_ and dirty_ under mu_;
 * step moves these into live_ and a work list, collects epoll events and expired deadlines, then
 * pumps each connection that has work. pump pulls frames through nextFrame and writes until
 * nothing is queued, its share is used up or the socket is full, when arm hands the connection to
 * epoll. Endings go through finish, and failures pass through fail first. open must succeed before
 * either mode runs.
 */
#include "research/internal/ptyhold/sender.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/io.h"
#include "research/internal/dovrelapi/hold_frame.h"

namespace dovrel::ptyhold {
namespace {

// Frames written for one connection in one turn before the others get theirs.
constexpr int kFramesPerTurn = 4;
// Events taken from epoll at once.
constexpr int kEvents = 64;

}  // namespace

hconn::hconn(std::shared_ptr<conn> c, std::string kind, size_t budget, sender* s)
    : c(std::move(c)),
      kind(std::move(kind)),
      q(budget, s == nullptr ? std::function<void()>() : std::function<void()>([s, this] { s->wake(this); })) {}

sender::sender(Duration writeLimit, dropFn drop, base::Logger log)
    : writeLimit_(writeLimit), drop_(std::move(drop)), log_(std::move(log)) {}

sender::~sender() {
  // The task must have ended before the descriptors close, because it waits on ep_ and reads
  // wake_.
  stop();
  if (ep_ >= 0) ::close(ep_);
  if (wake_ >= 0) ::close(wake_);
}

base::Status sender::open() {
  // The wake-up descriptor is reported with a null connection.
  if (auto st = openWakeableEpoll(&ep_, &wake_, 0); !st) return st;
  // Until a turn has run, a wake-up must go through the descriptor.
  sleeping_ = true;
  return base::Ok();
}

base::Status sender::start() {
  if (auto st = open(); !st) return st;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    return base::Fail(base::ErrnoError("start writer", e.code().value()));
  }
  return base::Ok();
}

void sender::stop() {
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit stop, returns here without waiting
    // or closing anything.
    if (quit_) return;
    quit_ = true;
  }
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  std::vector<std::shared_ptr<hconn>> left;
  // Copied first because finish erases from live_, which would invalidate this iteration.
  // Connections added but not yet picked up by a step are closed too.
  for (auto& [p, hc] : live_) left.push_back(hc);
  {
    std::lock_guard lock(mu_);
    left.insert(left.end(), added_.begin(), added_.end());
    added_.clear();
  }
  for (const auto& hc : left) finish(hc);
}

void sender::add(const std::shared_ptr<hconn>& hc, std::vector<frame> opening) {
  hc->w_.opening = std::move(opening);
  {
    std::lock_guard lock(mu_);
    added_.push_back(hc);
  }
  // A push made before add may already have been discarded by step as an unknown connection, so
  // this wake is what gets earlier queue content and the opening written.
  wake(hc.get());
}

void sender::wake(hconn* hc) {
  bool signal = false;
  {
    std::lock_guard lock(mu_);
    dirty_.push_back(hc);
    // The first waker clears the flag and signals; later ones only append, so one sleep costs one
    // write to the descriptor.
    signal = sleeping_;
    sleeping_ = false;
  }
  if (signal && std::this_thread::get_id() != owner_.load(std::memory_order_relaxed)) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

int sender::waitMillis() {
  std::optional<Clock::time_point> first;
  for (const auto& [p, hc] : live_) {
    if (hc->w_.armed && (!first || hc->w_.deadline < *first)) first = hc->w_.deadline;
  }
  if (!first) return -1;
  // Rounded up so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout until the
  // deadline. A deadline already past gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

void sender::loop() {
  while (step(true)) {
  }
}

int sender::turn() {
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  if (!step(false)) return -1;
  std::lock_guard lock(mu_);
  // Checked under the same lock that sets sleeping_, so a push lands either before the check,
  // giving 0, or after it, signalling the descriptor.
  if (!dirty_.empty() || !added_.empty()) return 0;
  // Pushes from now on wake the owner's loop through the descriptor.
  sleeping_ = true;
  return waitMillis();
}

bool sender::step(bool block) {
  struct epoll_event evs[kEvents];
  std::vector<hconn*> work;
  {
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      if (quit_) return false;
      // Registered in the same locked section that takes dirty_, so a wake from add finds its
      // connection in live_ below.
      for (auto& hc : added_) live_.emplace(hc.get(), std::move(hc));
      added_.clear();
      work.swap(dirty_);
      dirty_.clear();
      idle = work.empty();
      sleeping_ = idle && block;
    }
    // A busy sender looks at epoll only while some connection waits there.
    if (idle || armed_ > 0) {
      // With work in hand the timeout is 0, a mere poll. On an error n is -1, so no events are
      // handled but the deadlines are still checked.
      const int n = ::epoll_wait(ep_, evs, kEvents, idle && block ? waitMillis() : 0);
      if (idle) {
        std::lock_guard lock(mu_);
        sleeping_ = false;
      }
      for (int i = 0; i < n; ++i) {
        auto* hc = static_cast<hconn*>(evs[i].data.ptr);
        if (hc == nullptr) {
          uint64_t v;
          (void)!::read(wake_, &v, sizeof v);
          continue;
        }
        auto it = live_.find(hc);
        if (it == live_.end()) continue;
        it->second->w_.armed = false;  // one-shot: epoll disarmed it
        work.push_back(hc);
      }
      // Frames that have waited for room past their limit end their connection.
      const auto now = Clock::now();
      std::vector<std::shared_ptr<hconn>> late;
      for (const auto& [p, hc] : live_) {
        // Events were handled first and cleared armed, so a connection that has just got room is
        // not dropped here even if its deadline has passed.
        if (hc->w_.armed && hc->w_.deadline <= now) late.push_back(hc);
      }
      for (const auto& hc : late) {
        log_.Debug("write to a client took too long; dropped", {{"kind", hc->kind}});
        fail(hc);
      }
    }
    for (hconn* p : work) {
      auto it = live_.find(p);
      // Entries can repeat or outlive their connection, so the pointer is only a lookup key until
      // found. An armed connection is left to its epoll event; its new frames stay in the queue.
      if (it == live_.end() || it->second->w_.armed) continue;
      // This copy keeps the connection alive through pump, since finish erases the one in live_.
      const std::shared_ptr<hconn> hc = it->second;
      try {
        pump(hc);
      } catch (const std::exception& e) {
        log_.Error("writing to a client failed", {{"err", std::string(e.what())}});
        fail(hc);
      }
    }
    armed_ = 0;
    for (const auto& [p, hc] : live_) armed_ += hc->w_.armed ? 1 : 0;
  }
  return true;
}

sender::next sender::nextFrame(const std::shared_ptr<hconn>& hc) {
  auto& w = hc->w_;
  frame f;
  if (w.nextOpening < w.opening.size()) {
    f = std::move(w.opening[w.nextOpening++]);
  } else {
    if (!w.openingDone) {
      w.openingDone = true;
      w.opening.clear();
      hc->openingWritten.store(true);
      hc->ready.Set();
    }
    outQueue::Item item = hc->q.next();
    if (item.msg) {
      f = std::move(*item.msg);
    } else if (!item.closed) {
      return next::none;  // idle until the queue notifies
    } else if (item.final && !w.finalTaken) {
      // Makes the next call return finished once the final frame is out, and tells fail that drop_
      // is no longer needed.
      w.finalTaken = true;
      f = frame{dovrelapi::kHoldFrameJSON, item.final};
    } else {
      return next::finished;
    }
  }
  const size_t n = f.data ? f.data->size() : 0;
  // Never sent: a frame over the limit counts as a failed write.
  if (n > dovrelapi::kMaxHoldFramePayload) return next::tooLarge;
  w.header = dovrelapi::HoldFrameHeader(f.typ, n);
  w.data = std::move(f.data);
  w.off = 0;
  // Set once per frame, so a client that takes a few bytes at a time does not extend it.
  w.deadline = Clock::now() + writeLimit_;
  return next::frame;
}

void sender::pump(const std::shared_ptr<hconn>& hc) {
  auto& w = hc->w_;
  for (int frames = 0; frames < kFramesPerTurn;) {
    // A non-empty header means an earlier call stopped in mid-frame; writing resumes at off
    // without taking a new frame.
    if (w.header.empty()) {
      switch (nextFrame(hc)) {
        case next::frame:
          break;
        case next::none:
          return;
        case next::finished:
          finish(hc);
          return;
        case next::tooLarge:
          log_.Warn("frame for a client too large; dropped", {{"kind", hc->kind}});
          fail(hc);
          return;
      }
    }
    const size_t hlen = w.header.size();
    const size_t total = hlen + (w.data ? w.data->size() : 0);
    while (w.off < total) {
      struct iovec iov[2];
      int n = 0;
      if (w.off < hlen) iov[n++] = {w.header.data() + w.off, hlen - w.off};
      // With a 5-byte header and 100 bytes of payload, off 3 sends 2 header bytes and the whole
      // payload, while off 25 gives poff 20 and sends the last 80 bytes.
      const size_t poff = w.off > hlen ? w.off - hlen : 0;
      if (w.data && poff < w.data->size()) {
        iov[n++] = {const_cast<char*>(w.data->data()) + poff, w.data->size() - poff};
      }
      const ssize_t r = ::writev(hc->c->fd(), iov, n);
      if (r > 0) {
        w.off += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Clock::now() >= w.deadline) {
          log_.Debug("write to a client took too long; dropped", {{"kind", hc->kind}});
          fail(hc);
        } else {
          arm(hc.get());
        }
        return;
      }
      // The client went away; a failed final message ends the connection all the same.
      if (w.finalTaken) {
        finish(hc);
      } else {
        fail(hc);
      }
      return;
    }
    w.header.clear();
    w.data = nullptr;
    ++frames;
  }
  // More may be queued: come back after the others had their turn.
  std::lock_guard lock(mu_);
  // No signal is needed: the non-empty dirty_ keeps the next step from sleeping and makes turn
  // return 0.
  dirty_.push_back(hc.get());
}

void sender::arm(hconn* hc) {
  struct epoll_event ev {};
  ev.events = EPOLLOUT | EPOLLONESHOT;
  ev.data.ptr = hc;
  // A one-shot event disables the registration but does not remove it, so waiting again must
  // modify it; a second add would fail.
  const int op = hc->w_.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(ep_, op, hc->c->fd(), &ev) != 0) {
    log_.Warn("cannot wait for a client", {{"err", base::ErrnoError("epoll_ctl", errno)}});
    // Caught in step, which then fails this connection alone.
    throw std::runtime_error("epoll_ctl failed");
  }
  hc->w_.inEpoll = true;
  hc->w_.armed = true;
}

void sender::fail(const std::shared_ptr<hconn>& hc) {
  if (!hc->w_.finalTaken) drop_(hc);
  finish(hc);
}

void sender::finish(const std::shared_ptr<hconn>& hc) {
  auto& w = hc->w_;
  if (w.inEpoll) {
    (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, hc->c->fd(), nullptr);
    w.inEpoll = false;
  }
  w.armed = false;
  w.header.clear();
  w.data = nullptr;
  w.opening.clear();
  // Releases waiters even when the opening was never written; openingWritten tells the two cases
  // apart.
  hc->ready.Set();
  hc->c->close();
  hc->gone.Set();
  // Comes last, and callers must hold their own shared_ptr: a reference to the one stored in live_
  // would dangle here.
  live_.erase(hc.get());
}

}  // namespace dovrel::ptyhold
