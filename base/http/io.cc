#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/http/io_internal.h"

namespace base::http::internal {

namespace {

// A handler running this long on a loop thread is taken to be blocked (2 ms; tests that count
// threads lengthen it, so that a handler merely waiting for a CPU is not taken for blocked).
std::atomic<int64_t> blocked_after_ns{2'000'000};
// How often the monitor looks while handlers run, and for how many looks without a handler in
// sight it keeps looking before it sleeps until the next handler wakes it (quick handlers are
// rarely caught running; waking the monitor for each would cost more than looking).
constexpr auto kMonitorTick = std::chrono::milliseconds(1);
// A handler whose thread is running or waiting for a CPU (not asleep) gets this many times as
// long: on a busy machine a quick handler often just waits for a CPU, and handing its loop to
// one more thread would only add a thread wanting one; a handler that really computes this long
// is still handed off.
constexpr int64_t kRunnableFactor = 8;
constexpr int kQuietLooks = 100;
// Parked spare threads beyond this many end after kSpareIdle.
constexpr size_t kKeepSpares = 2;
constexpr auto kSpareIdle = std::chrono::seconds(10);

// True when thread tid of this process is running or waiting for a CPU, as the system reports it;
// false when it sleeps or cannot be looked at.
bool Runnable(pid_t tid) {
  if (tid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "tid (name) S ...": the name may hold anything, so the state follows its last parenthesis.
  const char* close = std::strrchr(buf, ')');
  return close != nullptr && close[1] == ' ' && close[2] == 'R';
}

// A start mark: an even, nonzero time. Bit 0 of a thread's mark says "found blocked". A handler
// starts within the event that runs it, a moment after the event's clock reading.
int64_t StartMark() { return (EventNowNs() | 2) & ~int64_t{1}; }

struct Loop {
  net::io_context ctx;
  net::executor_work_guard<net::io_context::executor_type> guard{ctx.get_executor()};
  // Kept at hand: the context's registry hands it out under a lock.
  net::detail::reactor* const reactor = &net::use_service<net::detail::reactor>(ctx);
  int drivers = 0;  // threads driving this loop (under Runtime::mu)
  int free = 0;     // of those, the ones not blocked in a handler
};

// What the monitor knows of one thread that drives a loop.
struct ThreadRec {
  Loop* loop = nullptr;  // under Runtime::mu
  // StartMark() of the handler running now, 0 when none; bit 0 set once found blocked.
  std::atomic<int64_t> since{0};
  std::atomic<pid_t> tid{0};  // the thread's id, once it runs
  std::mutex mu;                       // guards listener against the monitor's call
  BlockListener* listener = nullptr;   // of the handler running now
};

// Per-thread state of a loop thread.
struct ThreadState {
  ThreadRec* rec = nullptr;  // null on threads that drive no loop
  bool marked = false;       // counted out of its loop's free drivers; settles after the handler
};
thread_local ThreadState tls;

// Set once the runtime has been made: its loops run from then on.
std::atomic<bool> gStarted{false};

class Runtime {
 public:
  static Runtime& Get() {
    static Runtime* rt = new Runtime();  // never destroyed: its threads run until exit
    return *rt;
  }

  net::io_context& ContextFor(size_t key) { return loops_[key % loops_.size()]->ctx; }

  size_t IndexOf(const net::execution_context& ctx) const {
    for (size_t i = 0; i < loops_.size(); ++i) {
      if (&loops_[i]->ctx == &ctx) return i;
    }
    return loops_.size();
  }

  size_t Count() const { return loops_.size(); }

  // Returns the reactor of ctx when it is one of the loops, else null.
  net::detail::reactor* ReactorOf(const net::execution_context& ctx) const {
    for (const auto& l : loops_) {
      if (&l->ctx == &ctx) return l->reactor;
    }
    return nullptr;
  }

  net::io_context& NextContext() {
    size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[i]->ctx;
  }

  // Counts the calling thread's loop one free driver short and finds a thread to take over
  // when none is left. Caller holds mu_.
  void HandOffLocked(Loop* loop) {
    --loop->free;
    if (loop->free > 0) return;
    if (AddDriverLocked(loop)) return;
    // No thread: the loop waits for the blocked handler. The next request is refused by
    // ReserveTakeover, which cannot start one either.
  }

  // Hands the loop of the thread behind rec over (EnterBlocking on that thread).
  void HandOff(ThreadRec* rec) {
    std::lock_guard<std::mutex> lock(mu_);
    if (rec->loop != nullptr) HandOffLocked(rec->loop);
  }

  // After a run of the loop on a thread that was found blocked: it is free again, and leaves the
  // loop when another thread drives it by now. Returns true when it leaves.
  bool Settle(Loop* loop) {
    std::lock_guard<std::mutex> lock(mu_);
    ++loop->free;
    if (loop->free <= 1) return false;
    --loop->free;
    --loop->drivers;
    return true;
  }

  bool Reserve() {
    if (idle_spares_.load(std::memory_order_relaxed) > 0) return true;
    std::lock_guard<std::mutex> lock(mu_);
    if (!spares_.empty()) return true;
    return StartSpareLocked();
  }

  void AddPeriodic(std::chrono::milliseconds interval, std::function<bool()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    periodic_.push_back(Periodic{std::max(interval, std::chrono::milliseconds(1)),
                                 std::chrono::steady_clock::now() + interval, std::move(fn)});
    WakeMonitorLocked();
  }

  // Called when a handler starts, after its mark: a sleeping monitor must look again.
  void NoteHandler() {
    if (!monitor_idle_.load(std::memory_order_seq_cst)) return;
    std::lock_guard<std::mutex> lock(mu_);
    WakeMonitorLocked();
  }

  int ThreadCount() {
    std::lock_guard<std::mutex> lock(mu_);
    int n = static_cast<int>(spares_.size());
    for (auto& l : loops_) n += l->drivers;
    return n;
  }

  void FailStarts(bool fail) { fail_starts_.store(fail); }

 private:
  struct Spare {
    std::condition_variable cv;
    Loop* assigned = nullptr;  // set by AddDriverLocked
  };
  struct Periodic {
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point next;
    std::function<bool()> fn;
  };

  Runtime() {
    int n = UsableCpus();
    for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& l : loops_) {
      // Without its first thread a loop never runs: keep trying, this is start-up.
      while (!AddDriverLocked(l.get())) {
        mu_.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mu_.lock();
      }
    }
    std::thread([this] { Monitor(); }).detach();
    gStarted.store(true, std::memory_order_release);
  }

  bool StartThread(std::function<void()> fn) {
    if (fail_starts_.load()) return false;
    try {
      std::thread(std::move(fn)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Gives loop one more free driver: a parked spare, or a new thread.
  bool AddDriverLocked(Loop* loop) {
    if (!spares_.empty()) {
      Spare* s = spares_.back();
      spares_.pop_back();
      idle_spares_.store(spares_.size(), std::memory_order_relaxed);
      s->assigned = loop;
      ++loop->drivers;
      ++loop->free;
      s->cv.notify_one();
      return true;
    }
    auto rec = std::make_shared<ThreadRec>();
    rec->loop = loop;
    if (!StartThread([this, rec] { ThreadMain(rec, rec->loop); })) return false;
    ++loop->drivers;
    ++loop->free;
    recs_.push_back(rec);
    return true;
  }

  bool StartSpareLocked() {
    auto rec = std::make_shared<ThreadRec>();
    auto spare = std::make_shared<Spare>();
    if (!StartThread([this, rec, spare] { ThreadMain(rec, nullptr, spare); })) return false;
    recs_.push_back(rec);
    spares_.push_back(spare.get());
    idle_spares_.store(spares_.size(), std::memory_order_relaxed);
    return true;
  }

  // Body of every loop thread: drive a loop, park as a spare when surplus, end when idle long.
  void ThreadMain(std::shared_ptr<ThreadRec> rec, Loop* loop, std::shared_ptr<Spare> spare = nullptr) {
    tls.rec = rec.get();
    rec->tid.store(::gettid(), std::memory_order_relaxed);
    if (!spare) spare = std::make_shared<Spare>();
    for (;;) {
      if (loop == nullptr) {
        std::unique_lock<std::mutex> lock(mu_);
        if (std::find(spares_.begin(), spares_.end(), spare.get()) == spares_.end() && !spare->assigned) {
          spares_.push_back(spare.get());
          idle_spares_.store(spares_.size(), std::memory_order_relaxed);
        }
        while (!spare->assigned) {
          if (spare->cv.wait_for(lock, kSpareIdle) == std::cv_status::timeout && !spare->assigned &&
              spares_.size() > kKeepSpares) {
            spares_.erase(std::find(spares_.begin(), spares_.end(), spare.get()));
            idle_spares_.store(spares_.size(), std::memory_order_relaxed);
            recs_.erase(std::find(recs_.begin(), recs_.end(), rec));
            tls.rec = nullptr;
            return;
          }
        }
        loop = spare->assigned;
        spare->assigned = nullptr;
        rec->loop = loop;
      }
      Drive(loop);
      loop = nullptr;
      std::lock_guard<std::mutex> lock(mu_);
      rec->loop = nullptr;
    }
  }

  // Runs loop's work one completion at a time until this thread turns out surplus.
  void Drive(Loop* loop) {
    for (;;) {
      try {
        loop->ctx.run_one();
      } catch (...) {
        // A completion threw; the loop goes on for everybody else.
      }
      if (!tls.marked) continue;
      tls.marked = false;
      tls.rec->since.store(0, std::memory_order_relaxed);
      if (Settle(loop)) return;
    }
  }

  void WakeMonitorLocked() {
    monitor_idle_.store(false, std::memory_order_relaxed);
    monitor_cv_.notify_one();
  }

  void Monitor() {
    std::unique_lock<std::mutex> lock(mu_);
    int quiet_looks = 0;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < periodic_.size();) {
        Periodic& p = periodic_[i];
        if (p.next > now) {
          ++i;
          continue;
        }
        auto fn = p.fn;
        lock.unlock();
        bool again = fn();
        lock.lock();
        // periodic_ may have grown meanwhile; entries only ever go from here.
        if (!again) {
          periodic_.erase(periodic_.begin() + static_cast<ptrdiff_t>(i));
          continue;
        }
        periodic_[i].next = std::chrono::steady_clock::now() + periodic_[i].interval;
        ++i;
      }
      // Idle is announced before the last look: a handler that starts after that look sees it
      // and wakes the monitor (both sides are sequentially consistent).
      bool sleepy = quiet_looks >= kQuietLooks;
      if (sleepy) monitor_idle_.store(true, std::memory_order_seq_cst);
      int64_t due = 0;
      bool busy = Scan(&due);
      quiet_looks = busy ? 0 : quiet_looks + 1;
      auto until = std::chrono::steady_clock::time_point::max();
      for (const Periodic& p : periodic_) until = std::min(until, p.next);
      if (busy || !sleepy) {
        monitor_idle_.store(false, std::memory_order_relaxed);
        // No handler seen running can be taken for blocked before due: under load, when one
        // is nearly always running but each briefly, the monitor looks every blocked_after
        // rather than every tick, and takes the loop's CPU from it half as often.
        auto next = std::chrono::steady_clock::now() + kMonitorTick;
        if (busy) next = std::max(next, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
        until = std::min(until, next);
      }
      if (until == std::chrono::steady_clock::time_point::max()) {
        monitor_cv_.wait(lock);
      } else {
        monitor_cv_.wait_until(lock, until);
      }
      // A handler that woke the sleeping monitor cleared the flag: look often again.
      if (sleepy && !busy && !monitor_idle_.load(std::memory_order_relaxed)) quiet_looks = 0;
      monitor_idle_.store(false, std::memory_order_relaxed);
    }
  }

  // Marks handlers that have run too long and hands their loops over. Returns true while any
  // handler runs, and sets *due to the earliest time one of them can be taken for blocked.
  // Caller holds mu_.
  bool Scan(int64_t* due) {
    bool busy = false;
    *due = std::numeric_limits<int64_t>::max();
    // A loop left without a free thread (none could be started) gets one when possible.
    for (auto& l : loops_) {
      if (l->free <= 0) AddDriverLocked(l.get());
    }
    int64_t now = ClockNs();
    // By index: a hand-off may start a thread, which adds to recs_ (the records stay put).
    for (size_t i = 0; i < recs_.size(); ++i) {
      ThreadRec* rec = recs_[i].get();
      int64_t v = rec->since.load(std::memory_order_acquire);
      if (v == 0 || (v & 1)) continue;
      busy = true;
      const int64_t limit = blocked_after_ns.load(std::memory_order_relaxed);
      *due = std::min(*due, v + limit);
      if (now - v < limit || rec->loop == nullptr) continue;
      if (now - v < limit * kRunnableFactor && Runnable(rec->tid.load(std::memory_order_relaxed))) continue;
      if (!rec->since.compare_exchange_strong(v, v | 1, std::memory_order_acq_rel)) continue;
      HandOffLocked(rec->loop);
      std::lock_guard<std::mutex> rl(rec->mu);
      if (rec->listener != nullptr) rec->listener->OnBlocked();
    }
    return busy;
  }

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};

  std::mutex mu_;
  std::vector<std::shared_ptr<ThreadRec>> recs_;  // every loop thread, driving or parked
  std::vector<Spare*> spares_;                    // parked threads, the last one first
  std::atomic<size_t> idle_spares_{0};            // spares_.size(), read without the lock
  std::vector<Periodic> periodic_;
  std::condition_variable monitor_cv_;
  std::atomic<bool> monitor_idle_{false};
  std::atomic<bool> fail_starts_{false};
};

}  // namespace

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

net::io_context& Io() { return Runtime::Get().NextContext(); }

net::io_context& IoFor(size_t key) { return Runtime::Get().ContextFor(key); }

size_t LoopIndex(const net::execution_context& ctx) { return Runtime::Get().IndexOf(ctx); }

size_t LoopCount() { return Runtime::Get().Count(); }

bool LoopsStarted() { return gStarted.load(std::memory_order_acquire); }

net::io_context* DrivenLoop() {
  // rec->loop changes only on this very thread (or before it starts driving), so it is read here
  // without the runtime's lock.
  ThreadRec* rec = tls.rec;
  if (rec == nullptr || tls.marked || rec->loop == nullptr) return nullptr;
  return &rec->loop->ctx;
}

void EnterBlocking() {
  ForgetEventTime();  // what follows the wait is later
  ThreadRec* rec = tls.rec;
  if (rec == nullptr || tls.marked) return;
  Runtime& rt = Runtime::Get();
  int64_t v = rec->since.load(std::memory_order_acquire);
  if (v == 0) {
    // Blocking outside a handler: nobody else marks this thread now.
    rec->since.store(StartMark() | 1, std::memory_order_release);
  } else if ((v & 1) || !rec->since.compare_exchange_strong(v, v | 1, std::memory_order_acq_rel)) {
    return;  // the monitor was first
  } else {
    std::lock_guard<std::mutex> rl(rec->mu);
    if (rec->listener != nullptr) rec->listener->OnBlocked();
  }
  tls.marked = true;
  rt.HandOff(rec);
}

HandlerScope::HandlerScope(BlockListener* listener) {
  ThreadRec* rec = tls.rec;
  if (rec == nullptr || tls.marked) return;
  rec->listener = listener;
  rec->since.store(StartMark(), std::memory_order_seq_cst);
  Runtime::Get().NoteHandler();
}

HandlerScope::~HandlerScope() {
  ForgetEventTime();  // a handler may have run for a while
  ThreadRec* rec = tls.rec;
  if (rec == nullptr) return;
  if (tls.marked) {
    // Marked by EnterBlocking (or before this scope): the mark settles after the completion.
    std::lock_guard<std::mutex> rl(rec->mu);
    rec->listener = nullptr;
    return;
  }
  int64_t old = rec->since.exchange(0, std::memory_order_acq_rel);
  if (old & 1) {
    // The monitor found this handler blocked; it may be calling the listener right now.
    std::lock_guard<std::mutex> rl(rec->mu);
    rec->listener = nullptr;
    tls.marked = true;  // settled by Drive after the completion
    return;
  }
  rec->listener = nullptr;
}

bool ReserveTakeover() { return Runtime::Get().Reserve(); }

void Every(std::chrono::milliseconds interval, std::function<bool()> fn) {
  Runtime::Get().AddPeriodic(interval, std::move(fn));
}

int LoopThreads() { return Runtime::Get().ThreadCount(); }

void FailThreadStartsForTest(bool fail) { Runtime::Get().FailStarts(fail); }

std::chrono::nanoseconds SetBlockedAfterForTest(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds(blocked_after_ns.exchange(d.count()));
}

std::string FormatEndpoint(const net::generic::stream_protocol::endpoint& ep) {
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(ep.data());
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "@";
}

namespace {

// The QuietRead being started on this thread: the read the reactor tries when an operation
// starts is skipped for it.
thread_local const QuietRead* tStarting = nullptr;

// Reaches the socket's registration with its reactor, which the library keeps to itself.
struct socketAccess : Socket {
  static auto& Impl(Socket& s) { return (s.*(&socketAccess::impl_)).get_implementation(); }
};

}  // namespace

QuietRead::QuietRead() : net::detail::reactor_op(ErrorCode(), &QuietRead::Perform, &QuietRead::Complete) {}

void* QuietRead::operator new(std::size_t size) {
  return net::detail::thread_info_base::allocate(net::detail::thread_context::thread_call_stack::top(), size);
}

void QuietRead::operator delete(void* p, std::size_t size) {
  net::detail::thread_info_base::deallocate(net::detail::thread_context::thread_call_stack::top(), p, size);
}

void QuietRead::Start(Socket& s, net::mutable_buffer buf, QuietRead* op, bool look) {
  auto& impl = socketAccess::Impl(s);
  auto& context = net::query(s.get_executor(), net::execution::context);
  net::detail::reactor* known = Runtime::Get().ReactorOf(context);
  auto& reactor = known != nullptr ? *known : net::use_service<net::detail::reactor>(context);
  op->fd_ = impl.socket_;
  op->buf_ = buf;
  op->look_ = look;
  if ((impl.state_ & net::detail::socket_ops::non_blocking) == 0) {
    // As the library's own first read on a socket does: the descriptor stops blocking (the
    // library's synchronous calls on it still block, as it emulates them), so a read tried at
    // once returns with what has come.
    if (!net::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, op->ec_)) {
      reactor.post_immediate_completion(op, false);
      return;
    }
  }
  tStarting = op;
  reactor.start_op(net::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
  tStarting = nullptr;
}

net::detail::reactor_op::status QuietRead::Perform(net::detail::reactor_op* base) {
  auto* op = static_cast<QuietRead*>(base);
  // The reactor tries a starting read only while the socket may hold something (it has been
  // reported readable since a read said it was drained).
  if (op == tStarting && !op->look_) return not_done;  // known empty: wait for readiness
  for (;;) {
    const ssize_t n = ::recv(op->fd_, op->buf_.data(), op->buf_.size(), MSG_DONTWAIT);
    if (n > 0) {
      op->bytes_transferred_ = static_cast<size_t>(n);
      // Fewer bytes than there was room for: all that had come. The reactor tries no read
      // again until the socket is reported readable.
      return op->bytes_transferred_ < op->buf_.size() ? done_and_exhausted : done;
    }
    if (n == 0) {
      op->ec_ = net::error::eof;
      return done;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
    op->ec_ = ErrorCode(errno, net::error::get_system_category());
    return done;
  }
}

void QuietRead::Complete(void* owner, net::detail::scheduler_operation* base, const ErrorCode&, size_t) {
  EventTime event;
  auto* op = static_cast<QuietRead*>(base);
  op->Finish(owner != nullptr, op->ec_, op->bytes_transferred_);
}

constinit thread_local EventClock event_clock;

int64_t ClockNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

Peeked Peek(int fd) {
  char b;
  const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peeked::kBytes;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peeked::kNothing;
  return Peeked::kEnd;
}

void SetNoDelay(Socket& s) {
  ErrorCode ec;
  auto ep = s.local_endpoint(ec);
  if (ec) return;
  int family = ep.protocol().family();
  if (family != AF_INET && family != AF_INET6) return;
  int one = 1;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace base::http::internal
