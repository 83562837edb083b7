// Internal to base/http: the event loops, the threads that drive them, and the bridge that lets a
// blocking caller wait for an asynchronous operation. Included only by this package's .cc files
// (it pulls in Boost.Asio).
//
// Threading model. There is one event loop per CPU the process may use; each has one thread that
// drives it. A request's handler runs inline on its connection's loop thread, so a quick handler
// costs no hand-off between threads. A handler that blocks would stall the other connections of
// its loop, so the loop is handed to another thread as soon as the handler starts waiting in one
// of this package's blocking calls (EnterBlocking), or when it has run for a few milliseconds
// (a monitor thread watches). When the handler returns, its thread goes back to the loop or, if
// another thread drives it by then, parks as a spare. Threads therefore number one per loop plus
// one per blocked handler, plus a few spares: the handler cap of a server bounds them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/blocking_internal.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace boost::beast {}

namespace base::http::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
using ErrorCode = boost::system::error_code;
// One socket type for TCP and Unix-socket connections.
using Socket = net::generic::stream_protocol::socket;
using Strand = net::strand<net::io_context::executor_type>;

// Returns the number of CPUs this process may run on (its affinity mask), at least 1.
int UsableCpus();

// Returns the io_context of the next event loop in turn; the loops start on first use and run
// until exit. Connections, WebSockets and timers are spread over the loops this way.
net::io_context& Io();
// Returns the io_context of the loop that key falls to: the same loop for the same key.
net::io_context& IoFor(size_t key);
// Returns the position of ctx among the event loops, LoopCount() when it is none of them.
size_t LoopIndex(const net::execution_context& ctx);
// Returns the number of event loops.
size_t LoopCount();

// Returns io's one T (made as T(io) on first use), kept for the life of the process as the loops
// are. A loop thread asks for its own loop's with every request: each thread keeps its last answer.
template <typename T>
T& PerLoop(net::io_context& io) {
  thread_local std::pair<net::io_context*, T*> last{nullptr, nullptr};
  if (last.first == &io) return *last.second;
  static std::mutex mu;
  static auto* all = new std::unordered_map<net::io_context*, T*>();
  std::lock_guard<std::mutex> lock(mu);
  T*& one = (*all)[&io];
  if (one == nullptr) one = new T(io);
  last = {&io, one};
  return *one;
}

// Returns the loop the calling thread drives now, or null: on a thread of no loop, and on one whose
// handler blocked (its loop has gone on with another thread).
net::io_context* DrivenLoop();

// Returns true once the loops have started in this process (a server, a started request, a timer),
// from any thread.
bool LoopsStarted();

// Told when the handler running on a loop thread is found blocked (from another thread, or from
// EnterBlocking on its own): the connection starts watching for its client going away.
class BlockListener {
 public:
  virtual ~BlockListener() = default;
  // Called at most once per HandlerScope; must not block.
  virtual void OnBlocked() = 0;
};

// Brackets a request handler that runs on the calling thread. On a loop thread it lets the
// monitor hand the loop over when the handler runs longer than a few milliseconds. listener may
// be null; it must outlive the scope.
class HandlerScope {
 public:
  explicit HandlerScope(BlockListener* listener);
  ~HandlerScope();
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
};

// The time of the event a loop thread is handling. A proxied request wants the time for nine
// deadlines and time stamps, each reading a few tens of nanoseconds under a hypervisor: within
// one event they share a reading, taken at the first that asks. It is read afresh after every
// handler and whenever a handler blocks, so that it is never older than the work of one event.
struct EventClock {
  int depth = 0;     // EventTime scopes open on this thread
  int64_t now = 0;   // the reading, 0 until asked for
};
extern constinit thread_local EventClock event_clock;

// Returns a monotonic clock reading in nanoseconds (CLOCK_MONOTONIC, as steady_clock).
int64_t ClockNs();

// Returns the time of the event this thread handles (ClockNs() outside one): for deadlines and
// time stamps, never for measuring how long something took.
inline int64_t EventNowNs() {
  EventClock& c = event_clock;
  if (c.depth == 0) return ClockNs();
  if (c.now == 0) c.now = ClockNs();
  return c.now;
}

// Makes the next EventNowNs() of this event read the clock again.
inline void ForgetEventTime() { event_clock.now = 0; }

// Brackets the handling of one event on a loop thread.
class EventTime {
 public:
  EventTime() { ++event_clock.depth; }
  ~EventTime() {
    if (--event_clock.depth == 0) event_clock.now = 0;
  }
  EventTime(const EventTime&) = delete;
  EventTime& operator=(const EventTime&) = delete;
};

// Makes sure that a thread is ready to take over a loop whose handler blocks. Returns false when
// none could be started (a process or memory limit); the request should then be refused.
bool ReserveTakeover();

// Calls fn on the housekeeping thread about every interval, until fn returns false.
void Every(std::chrono::milliseconds interval, std::function<bool()> fn);

// Returns the number of threads the loops use now (drivers and parked spares), for tests.
int LoopThreads();

// Makes every later thread start fail while set, as under a process limit (tests only).
void FailThreadStartsForTest(bool fail);

// Sets how long a handler must run before the monitor takes it for blocked (2 ms), for tests
// that count threads; returns the previous value.
std::chrono::nanoseconds SetBlockedAfterForTest(std::chrono::nanoseconds d);

// Lets a thread wait for an asynchronous operation. Waiting on a loop thread hands the loop over
// first (EnterBlocking), so the operation can complete.
class Waiter {
 public:
  // Records the outcome and wakes the waiting thread.
  void Done(ErrorCode ec = {}, size_t n = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    ec_ = ec;
    n_ = n;
    done_ = true;
    cv_.notify_one();  // under the lock: the waiter may destroy *this as soon as it wakes
  }
  // Blocks until Done has been called; returns its arguments.
  std::pair<ErrorCode, size_t> Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!done_) {
      lock.unlock();
      EnterBlocking();
      lock.lock();
    }
    cv_.wait(lock, [&] { return done_; });
    return {ec_, n_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  ErrorCode ec_;
  size_t n_ = 0;
};

// Formats a peer address as "ip:port", "[ip6]:port", or "@" for a Unix socket.
std::string FormatEndpoint(const net::generic::stream_protocol::endpoint& ep);

// Turns off Nagle's algorithm on TCP sockets; a no-op on Unix sockets.
void SetNoDelay(Socket& s);

// What a socket holds, looked at without taking any of it: nothing yet, bytes, or its peer's end
// (or a failure).
enum class Peeked { kNothing, kBytes, kEnd };
Peeked Peek(int fd);

// A read of a socket that holds nothing now and can get bytes only through something its caller
// does next (a request written to an upstream, which then answers): it waits for the socket to
// report bytes, with no read tried first. The library's own read tries at once, which on a socket
// known to be empty is a system call that finds nothing, and its plain wait costs one to re-arm
// the socket; at one answer per request either is a good part of a small request's cost.
// Readiness reported before the read started is not seen again, so it must start before what
// makes the bytes come. Completes on the socket's loop as a read does (eof at the end of stream;
// operation_aborted when the socket is cancelled or let go), one read at a time per socket.
//
// Started with look, it reads at once when the socket may hold something: unless its last read
// of this kind took all there was (fewer bytes than it had room for) and the loop has not seen
// the socket readable since. The library's own reads of the socket skip their first try then
// too. The loops watch sockets edge-triggered, so bytes or an end that come after such a read
// are always reported; what is missed is an end of stream that had come with that read's bytes
// before the loop looked (one report for both): a caller that must see it reads or peeks itself.
class QuietRead : public net::detail::reactor_op {
 public:
  // Starts op, which reads into buf; it deletes itself once complete.
  static void Start(Socket& s, net::mutable_buffer buf, QuietRead* op, bool look);

  // From the loop thread's small cache of operation memory, as the library's own operations are:
  // a read per request costs no allocation.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size);

 protected:
  QuietRead();
  virtual ~QuietRead() = default;
  // Called once, on the loop, with what the read got; run is false when the loop is being
  // destroyed and nothing may run.
  virtual void Finish(bool run, ErrorCode ec, size_t n) = 0;

 private:
  static status Perform(net::detail::reactor_op* base);
  static void Complete(void* owner, net::detail::scheduler_operation* base, const ErrorCode&, size_t);

  int fd_ = -1;
  bool look_ = false;
  net::mutable_buffer buf_;
};

namespace quiet_internal {
template <typename Done>
class op final : public QuietRead {
 public:
  explicit op(Done d) : done_(std::move(d)) {}

 private:
  void Finish(bool run, ErrorCode ec, size_t n) override {
    Done d = std::move(done_);
    delete this;
    if (run) d(ec, n);
  }
  Done done_;
};
}  // namespace quiet_internal

// Starts a QuietRead of s into buf that calls done(ec, n).
template <typename Done>
void ReadWhenReady(Socket& s, net::mutable_buffer buf, Done done) {
  QuietRead::Start(s, buf, new quiet_internal::op<Done>(std::move(done)), false);
}

// Starts a QuietRead of s into buf that looks first unless s is known drained (see QuietRead),
// and calls done(ec, n): async_read_some without the read that finds nothing after a socket's
// bytes were all taken.
template <typename Done>
void ReadAvailable(Socket& s, net::mutable_buffer buf, Done done) {
  QuietRead::Start(s, buf, new quiet_internal::op<Done>(std::move(done)), true);
}

// Implemented by the server's response writer: hands the connection's socket to the WebSocket
// code. pending holds bytes read past the request's header.
struct TakenSocket {
  Socket socket;
  std::string pending;
  std::string remote_addr;
};
class SocketTaker {
 public:
  virtual ~SocketTaker() = default;
  // Takes the socket; fails when the answer has started or the connection is gone.
  virtual Result<TakenSocket> TakeSocket() = 0;
};

// A handler suspended while it waits for something that completes on a loop (an upstream's
// answer): no thread waits meanwhile. Its connection stays in the handler's hands, counted
// against the handler cap, and the request's context ends when the client goes away.
class Suspension : public Suspended {
 public:
  // Ends the answer as failed (the connection is dropped) unless Resume was called.
  ~Suspension() override = default;
  // Returns the executor of the connection's loop: the wait whose completion resumes runs there.
  virtual net::any_io_executor executor() = 0;
  // Returns the request's context.
  virtual const base::Context& context() const = 0;
  // As Resume, from a completion that runs on the connection's own loop and holds no lock: the
  // rest runs at once, on this thread, rather than on the loop's next pass.
  virtual void ResumeHere(Rest rest) = 0;
};

// Implemented by the server's response writer.
class Suspendable {
 public:
  virtual ~Suspendable() = default;
  // Suspends the handler from the moment it returns until the returned Suspension is resumed.
  // Fails once anything of the answer has gone out, after Hijack or Detach, and while the
  // request body has not been read to its end.
  virtual Result<std::shared_ptr<Suspension>> Suspend() = 0;
  // Returns the executor of the connection's loop.
  virtual net::any_io_executor executor() = 0;
};

}  // namespace base::http::internal
