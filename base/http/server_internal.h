// Internal to base/http: the pieces of the server (server.h) and how they hold together.
//
//   server.cc      Server, its listeners and its table of connections (Impl)
//   connection.cc  one connection: reading and parsing requests, running handlers, the body and
//                  the raw writes of the handler's side, closing and time limits
//   writer.cc      ServerWriter, the handler's ResponseWriter: framing and buffering an answer
//   stream.cc      answers detached from their handler (Stream) and suspended handlers
//   wire.cc        the Beast-free rules of the wire format (wire_internal.h)
//   admission.cc   what each caller may hold: shares, queues, memory bounds, quiet connections
//                  (admission.h, free of Asio)
//
// Included only by those files; it pulls in Boost.Asio (Beast's parser stays in connection.cc).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

#include "base/http/admission.h"
#include "base/http/io_internal.h"
#include "base/http/server.h"
#include "base/http/wire_internal.h"

namespace base::http {

namespace internal {

// Returns a monotonic clock reading in nanoseconds.
inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns d in nanoseconds.
inline int64_t Ns(std::chrono::milliseconds d) { return static_cast<int64_t>(d.count()) * 1'000'000; }

// Numbers connections across every server of the process, from 1.
uint64_t NextSerial();

// Returns a peer's address without its port ("10.0.0.7", "[::1]"; a Unix socket's "@" as is).
inline std::string PeerAddress(std::string_view remote) {
  if (size_t colon = remote.rfind(':'); colon != std::string_view::npos && remote != "@") {
    remote = remote.substr(0, colon);
  }
  return std::string(remote);
}

}  // namespace internal

using namespace internal;

class Connection;
class ConnStream;
class ConnRelay;
class ServerWriter;

// Accepts the connections of one listening socket (server.cc).
class Listener;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;
  size_t max_connections = 0;  // opts' value or its default
  int max_handlers = 0;        // likewise

  size_t max_per_peer = 0;     // opts' value (0: none)
  size_t head_free = 8 * 1024;  // opts.head_bytes_free or its default

  // The shares of callers, the bounds on body memory and the lists of quiet connections.
  Admission admission;

  // Buffers of large bodies read ahead, kept a moment for the next ones: a body then lands in
  // pages that are resident already, as a streamed one does in its handler's buffer, instead of
  // faulting in fresh zeroed pages. Bounded, and let go after a second unused (Sweep).
  static constexpr size_t kPoolMin = 128 * 1024;      // smaller buffers are not kept
  static constexpr size_t kPoolBytes = size_t{32} << 20;
  static constexpr int64_t kPoolKeepNs = 1'000'000'000;
  std::mutex pool_mu;
  std::vector<std::pair<std::string, int64_t>> pool;  // with when each was given back
  size_t pooled = 0;
  // Returns a kept buffer of at least n bytes' capacity (empty), or an empty string without one.
  std::string TakeBuffer(size_t n) {
    std::lock_guard<std::mutex> lock(pool_mu);
    size_t best = pool.size();
    for (size_t i = 0; i < pool.size(); ++i) {
      const size_t cap = pool[i].first.capacity();
      if (cap >= n && (best == pool.size() || cap < pool[best].first.capacity())) best = i;
    }
    if (best == pool.size()) return {};
    std::string out = std::move(pool[best].first);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(best));
    pooled -= out.capacity();
    out.clear();
    return out;
  }
  // Keeps b for a later body when it is large and there is room; else it is freed.
  void GiveBuffer(std::string&& b) {
    const size_t cap = b.capacity();
    if (cap < kPoolMin || cap > kPoolBytes) return;
    std::lock_guard<std::mutex> lock(pool_mu);
    if (pooled + cap > kPoolBytes) return;
    pooled += cap;
    pool.emplace_back(std::move(b), NowNs());
  }
  // Lets go of buffers unused for a while.
  void DropIdleBuffers(int64_t now) {
    std::vector<std::string> drop;
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      for (size_t i = 0; i < pool.size();) {
        if (now - pool[i].second < kPoolKeepNs) {
          ++i;
          continue;
        }
        pooled -= pool[i].first.capacity();
        drop.push_back(std::move(pool[i].first));
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  std::mutex mu;
  // Wakes the waits of Shutdown and the destructor; notified only once shutting_down is set, so
  // that serving costs no wake-ups.
  std::condition_variable cv;
  std::condition_variable closed_cv;  // wakes Serve
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<std::string> addrs;
  // Connections neither closed nor taken over; each removes itself before it goes away, so the
  // pointers are valid while mu is held. Shutdown waits until only lingering ones are left.
  std::unordered_map<uint64_t, Connection*> conns;
  std::unordered_set<uint64_t> lingering;  // of conns: closing after their answer, or evicted
  // Connections of each peer address, when max_per_peer is set.
  std::unordered_map<std::string, std::shared_ptr<PeerCount>> per_peer;
  uint64_t next_id = 0;
  // Handlers running now, taken-over connections included: the handler cap counts these. Every
  // request changes it, from every loop's thread: on a cache line of its own, so that what they
  // only read (shutting_down, the options) stays in their caches.
  alignas(64) std::atomic<int> running{0};
  // Of those, the ones whose connection was taken over: the destructor does not wait for them.
  std::atomic<int> taken_running{0};
  alignas(64) bool closed = false;  // Serve returns once set
  bool shutdown_failed = false;     // a Shutdown ran out of time: the destructor waits no more
  std::atomic<bool> shutting_down{false};
  std::atomic<int64_t> shutdown_start{0};  // NowNs() when Shutdown began
  int wake_fd = -1;  // eventfd, readable once Shutdown begins: wakes handlers waiting for clients

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Log(std::string_view text) {
    if (opts.error_log) opts.error_log(text);
  }
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = conns.find(id);
    if (it != conns.end() && lingering.erase(id) == 0) UncountPeerLocked(it->second);
    if (it != conns.end()) conns.erase(it);
    if (shutting_down.load()) cv.notify_all();
  }
  void SetLingering(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = conns.find(id);
    if (it != conns.end() && lingering.insert(id).second) UncountPeerLocked(it->second);
    if (shutting_down.load()) cv.notify_all();
  }
  // The connection no longer counts against its peer's bound. Caller holds mu.
  void UncountPeerLocked(Connection* c);
  // Adds a new connection to the table (and to its peer's count).
  void Add(uint64_t id, const std::shared_ptr<Connection>& c);
  // Makes room for the new connection fresh when a connection cap is reached, by closing the
  // oldest connections that have no request in progress; false when there is none to close.
  bool MakeRoom(const Connection& fresh);
  // Caller holds mu.
  bool QuietLocked() const { return conns.size() == lingering.size(); }
  // A handler has returned (taken: after its connection was taken over).
  void HandlerDone(bool taken) {
    if (taken) --taken_running;
    --running;
    Wake();
  }
  // Wakes the waits of Shutdown and the destructor, once they may be waiting.
  void Wake() {
    if (!shutting_down.load()) return;
    std::lock_guard<std::mutex> lock(mu);
    cv.notify_all();
  }
  // Caller holds mu.
  bool HandlersDoneLocked() const { return running.load() == taken_running.load(); }
  std::vector<std::shared_ptr<Connection>> Snapshot();
  // Stops every listener and wakes Serve.
  void StopListening();
  void BeginShutdown() {
    if (shutting_down.exchange(true)) return;
    shutdown_start.store(NowNs());
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
  // Closes connections whose time limit has passed; returns false once the server is gone.
  void Sweep();
  // The shortest time limit in use decides how often Sweep runs.
  std::chrono::milliseconds SweepInterval() const {
    std::chrono::milliseconds shortest(2500);
    for (auto d : {opts.read_header_timeout, opts.read_body_timeout, opts.idle_timeout, opts.shutdown_stall_timeout,
                   opts.write_timeout, opts.handler_queue_wait}) {
      if (d.count() > 0) shortest = std::min(shortest, d);
    }
    return std::clamp(shortest / 10, std::chrono::milliseconds(2), std::chrono::milliseconds(250));
  }
};

// One accepted connection.
//
// Outside a handler, one asynchronous operation at a time drives it (a read, or the write of an
// answer's end); its completion runs on the connection's loop and starts the next. A handler runs
// inline in that completion and then owns the connection: it reads the body and writes the answer
// with plain system calls on the non-blocking socket, and waits in poll(2) only when the client
// is slow. Other threads (Shutdown, the sweeper, the monitor) touch only what mu_ guards, and stop
// a connection by shutting its socket down, which ends whatever operation is pending.
class Connection : public std::enable_shared_from_this<Connection>, public BlockListener, public Admitted {
 public:
  Connection(std::shared_ptr<Server::Impl> srv, Socket sock, uint64_t id, std::string remote, std::string local);
  ~Connection() override;

  // Starts serving: the first request's header is due within the header limit from now.
  void Start();

  // Handler side.
  Result<size_t> ReadBody(char* buf, size_t n);
  // Hands over the body read ahead when it is the whole body, at most limit bytes, none of it
  // read yet; nullopt otherwise.
  std::optional<std::string> TakeWholeBody(size_t limit);
  // As TakeWholeBody, but the body stays in the connection's buffer (until the handler is done).
  std::optional<std::string_view> HeldWholeBody(size_t limit);
  // Drops what has arrived of an unread body, without waiting; true when the body is complete.
  bool DrainBody();
  Status Send(std::string_view data);
  // Sends the parts in order as one stream of bytes, from where they lie (gathered writes).
  Status SendParts(std::initializer_list<std::string_view> parts);
  Result<TakenSocket> Take();
  // Writes the end of the answer (without waiting for a slow client), then goes on with the next
  // request (keep) or closes.
  void Finish(std::string data, bool keep);
  // Returns the buffer of the connection's last answer, empty, with its room, for Finish's data.
  // Only between a handler's start and its Finish: the loop does not touch it then.
  // A buffer grown past kSpareOut by one large answer is let go instead.
  std::string SpareOut() {
    if (out_.capacity() > kSpareOut) return {};
    out_.clear();
    return std::move(out_);
  }
  static constexpr size_t kSpareOut = 16 * 1024;

  // Other threads.
  std::atomic<int64_t>& deadline() { return deadline_; }
  // Closes the connection unless a handler runs on it (Shutdown); an answer being written gets
  // the shutdown's stall limit.
  void CloseIfIdle();
  // Ends the handler's context and shuts the socket down (the shutdown deadline, Close).
  void ForceClose();
  // Shuts the socket down if its time limit has passed (the sweeper).
  void Expire();
  // On the loop: closes a connection waiting for its next request whose client has ended its
  // side.
  void LookIdle();

  // BlockListener: the handler blocks, so watch for the client going away.
  void OnBlocked() override;
  // Answers 503 at once: the server has all the connections it takes.
  void RefuseFull() { Refuse(503, "too many open connections"); }
  // Any thread: a handler of the caller's share has been taken for the queued request; it runs on
  // the connection's loop.
  void Granted() override;
  // Admitted: keeps the connection alive unless it is on its way out.
  std::shared_ptr<Admitted> Hold() override { return weak_from_this().lock(); }
  // Closes the connection when it has no request in progress (it waits for its next request, or
  // has not sent a whole head yet); true when it did.
  bool Evict();
  uint64_t id() const { return id_; }
  // The peer's address without the port: what the per-peer bound counts.
  const std::string& peer() const { return peer_; }
  // Handler side: hands the answer, whose header has gone out, to a stream that outlives the
  // handler.
  std::shared_ptr<Stream> Detach(bool chunked, bool keep);
  // Handler side: hands the rest of the answer's body, whose header has gone out, to an
  // AsyncBody given to start once the handler has returned. left: the bytes the declared length
  // still wants (-1: none declared).
  void DetachBody(bool chunked, bool keep, int64_t left, std::function<void(std::shared_ptr<AsyncBody>)> start);
  // Handler thread: takes a place for a detached answer among those its caller may have
  // (Admission::TakeRelay); false when there is none. Held until the answer ends.
  bool TakeRelay();
  // Gives back the place TakeRelay took, if any.
  void ReleaseRelay();
  // Handler side: the handler returns without its answer; Resume runs the rest.
  std::shared_ptr<Suspension> Suspend();
  // Returns true once the running request's body has arrived whole (read by the handler or not).
  bool BodyArrived() {
    std::lock_guard<std::mutex> lock(mu_);
    return body_done_;
  }
  // Any thread: runs rest as the rest of the suspended handler, on the connection's loop, once
  // the handler has returned.
  void Resume(Suspension::Rest rest, bool here);
  // Runs a suspended handler's rest on this thread (the connection's loop).
  void RunRest(const Suspension::Rest& rest);
  net::any_io_executor executor() { return sock_.get_executor(); }

 private:
  enum class Phase { kHeader, kBody, kChecking, kQueued, kHandler, kStream, kWriting, kLinger, kClosed, kTaken };

  void SetDeadline(std::chrono::milliseconds d) {
    deadline_.store(d.count() > 0 ? EventNowNs() + Ns(d) : 0, std::memory_order_relaxed);
  }
  void ReadMore();
  void OnRead(ErrorCode ec, size_t n);
  // While lingering: waits for what the client still sends, and drops it unread.
  void Drain();
  // Serves requests as long as bytes are at hand; returns when a read or write is pending.
  void Process();
  // Parses the header; false when more bytes are needed (a read is pending) or it was refused.
  bool ParseHeader();
  // Reads what has arrived of the body's part read ahead of the handler; false while more must
  // come (a read is pending) or it was refused.
  bool Prefetch();
  // Makes room for the body read ahead up to n bytes, within the server's memory for them.
  bool GrowBody(size_t n);
  // Makes room for n bytes of body read ahead, without counting them (they have not come yet).
  void BodyRoom(size_t n);
  // Notes n more bytes of body read ahead, in place.
  void BodyArrivedAhead(size_t n);
  // Handler side: reads a body of known length from what has arrived, then from the socket.
  Result<size_t> ReadLengthBody(char* out, size_t n);
  // After a recv of the body that gave r <= 0: Ok when the read should be tried again (it was
  // interrupted, or the client became readable within the body's time), else why the body failed.
  Status AwaitBody(ssize_t r);
  // True once the request's body has arrived whole (none: at once).
  bool BodyComplete() const;
  // Most bytes the read buffer holds unparsed: a whole head, or a chunk's framing, and a read.
  size_t MaxBuffered() const { return srv_->opts.max_header_bytes + 64 * 1024; }
  // Counts the bytes of the unfinished head that the read buffer may hold after a read of want
  // more, past the connection's free part; false when they do not fit (the head is refused).
  bool HoldHead(size_t want);
  // Gives back what the connection counts of the server's head memory; shrink: lets a large read
  // buffer go too (no read may be pending).
  void ReleaseHead(bool shrink);
  // Gives back what the connection counts of the server's body waits and memory.
  void ReleaseBodyWait();
  void ReleaseBodyMemory();
  // NowNs() after which the body's client is too slow (see ServerOptions), for a wait for its
  // bytes that began at start after waited nanoseconds of earlier waits; 0: never. A late byte
  // buys only its share of the least pace, not a fresh wait.
  int64_t BodyDeadline(int64_t start, int64_t waited) const;
  // Returns the share of the request's caller (see ServerOptions::body_caller), found once per
  // request and kept while the connection's requests bring the same caller.
  CallerShare& Share();
  // NowNs() after which the client that has not taken the answer's next bytes is too slow, for
  // a wait that begins at start (see ServerOptions::write_timeout); 0: never.
  int64_t WriteDeadline(int64_t start) const;
  // Writes the rest of out_ (from out_pos_) asynchronously, within the answer's time limits, then
  // calls done on the loop with whether all of it went out.
  void WriteRest(std::function<void(bool)> done);
  // True when the answers sent so far wait unsent beyond a small bound: the next request is not
  // read until the client has taken them (checked every few KiB sent, TCP only).
  bool MustDrain();
  // Waits until the client has taken the unsent answers, then goes on as AfterAnswer.
  void WaitDrain(int64_t quiet_from);
  // Waits its turn for a handler of s (ServerOptions::handler_queue_wait); false when its queue
  // is full.
  bool Queue(CallerShare& s);
  // Runs the queued request now that a handler of its caller's share is its own.
  void RunGranted();
  // Has the request's credential checked (ServerOptions::vouch) before it takes a handler; true
  // when the request waits for the check (or was refused), false when it goes on at once.
  bool Vouch();
  // Goes on with the request whose check is over, on the loop.
  void Vouched();
  // The connection has a request in progress from now on, or none since since (NowNs()).
  void MarkBusy();
  void MarkQuiet(int64_t since);
  // The connection is on its way out: off the open count, then off the quiet lists.
  void Uncount();
  // Runs the handler of the parsed request; false when the connection waits for a write or
  // closes (or for the Resume of a suspended handler).
  bool RunRequest();
  // Runs fn as the handler (or the rest of a suspended one) and ends the answer; like RunRequest.
  bool CallHandler(const Suspension::Rest& fn);
  // Counts the running handler done, in its caller's share too.
  void EndHandler(bool taken);
  // Returns whether the client's end of stream (or a reset) waits on the socket, looked at
  // without waiting and without taking a byte; bytes waiting say no.
  bool ClientLeft() const;
  // Ends a pending watch for the client going away: the handler runs again. Caller holds mu_.
  void StopWatchLocked();
  // Sends the end of the answer, which was complete at answered (NowNs); true when the next
  // request may be read at once.
  bool Deliver(int64_t answered);
  // After an answer: keeps the connection for the next request (true), quiet since quiet_from
  // (0: now), or closes it.
  bool AfterAnswer(bool keep, int64_t quiet_from = 0);
  // Takes the connection back from a detached answer whose request context is ctx: to its next
  // request once the whole answer is out (complete), else to be closed. Outside mu_, since ending
  // the context runs callbacks.
  static void HandBack(std::shared_ptr<Connection> conn, const base::Context& ctx, bool complete, bool keep);
  void Refuse(int status, std::string_view text);
  // Answers 503 for a request over its caller's share, with when to come back (Retry-After).
  void RefuseBusy(const CallerShare& s);
  // Sends a whole answer given before any handler, then closes.
  void SendRefusal(std::string answer);
  // Returns the wire form of the screen's answer to the parsed request.
  std::string ScreenAnswer(const HeadAnswer& a);
  void GracefulClose();
  void CloseNow();
  // Moves to phase p unless another thread has shut the socket down (or the server stops and p
  // is the wait for a next request); then it closes and returns false.
  bool SetPhaseUnlessShut(Phase p);
  void ArmWatchLocked();
  void MarkBodyDone();
  // Sends data, or what the socket takes of it now; returns the bytes sent or -1 (broken).
  ssize_t SendSome(std::string_view data);
  // As SendSome, for parts sent in order as one stream of bytes (gathered writes, at most 4).
  ssize_t SendSomeParts(const std::string_view* parts, size_t n);
  // Sends all of data, waiting for a slow client.
  Status SendRaw(std::string_view data);
  // Waits (handler side) until the client takes more of the answer, within the write limits.
  Status AwaitWrite();
  // Waits (handler side) until the socket is ready for events; errors when the client has made no
  // progress by until (NowNs(); zero: no limit) or stalls during a shutdown.
  Status WaitClient(short events, int64_t until);

  std::shared_ptr<Server::Impl> srv_;
  Socket sock_;
  const int fd_;
  const uint64_t id_;
  const uint64_t serial_ = NextSerial();  // the connection's number within the process
  const std::string remote_;
  const std::string local_;
  const std::string peer_;
  std::atomic<int64_t> deadline_{0};  // NowNs() after which the sweeper closes; 0: none
  // While it equals deadline_ (not 0), that deadline is not a limit but the time to look at a
  // connection waiting for its next request (for an end of stream that came unseen with the last
  // one); the idle limit follows it.
  std::atomic<int64_t> look_at_{0};

  // Guarded by mu_ (other threads look at these). The owner reads phase_ without the lock.
  std::mutex mu_;
  Phase phase_ = Phase::kHeader;
  bool shut_ = false;       // another thread shut the socket down
  bool drain_ = true;       // after the answer, what the client still sends is read and dropped
  bool fd_closed_ = false;
  bool blocked_ = false;    // the running handler was found blocked
  bool body_done_ = false;  // the running handler's request body has been read to its end
  bool watching_ = false;   // a watch for the client going away is pending
  bool watch_due_ = false;  // the suspended handler's watch starts once deadline_ passes
  uint64_t gen_ = 0;        // changes when a handler ends: stale watches see another value
  base::Context ctx_ = base::Context::Background();  // the running request's context
  bool suspended_ = false;  // the handler returned suspended and waits for Resume
  std::optional<Suspension::Rest> resume_;  // a Resume that came before the handler returned

  // Owned by whoever drives the connection (a completion, or the handler).
  // The read buffer and the request parser (connection.cc: they pull in Beast's HTTP code).
  struct Wire;
  const std::unique_ptr<Wire> wire_;
  bool idle_ = false;         // waiting for a next request; its header limit starts with its bytes
  bool length_ = false;       // the body has a known length and is read without the parser
  uint64_t body_left_ = 0;    // of such a body, the bytes not received yet
  bool direct_ = false;       // the pending read goes straight into body_
  // The body read before the handler (up to body_want_ bytes). Its room is reserved once for all
  // of it, so its pages become resident only as bytes land in them.
  std::string body_;
  size_t body_want_ = 0;      // bytes of body to read before the handler
  size_t body_got_ = 0;       // bytes of body_ filled
  size_t body_pos_ = 0;       // bytes of body_ handed to the handler
  size_t body_held_ = 0;      // bytes of the server's body memory that body_ holds
  uint64_t body_seen_ = 0;    // body bytes received so far, read ahead or by the handler
  int64_t body_start_ = 0;    // NowNs() at the end of the request's header
  int64_t body_last_ = 0;     // NowNs() when body bytes last came (while read ahead)
  int64_t body_waited_ = 0;   // nanoseconds the handler's reads have waited for body bytes, and
                              // the read-ahead before them
  // The share of the connection's caller, kept for its next requests while they bring the same
  // one (they usually do); share_ok_: found for the current request.
  std::shared_ptr<CallerShare> share_;
  bool share_ok_ = false;
  CallerShare* wait_share_ = nullptr;     // whose body waits count this one, when body_waiting_
  CallerShare* handler_share_ = nullptr;  // whose share the running handler counts in
  CallerShare* queued_share_ = nullptr;   // whose queue the request waits in (guarded by mu_)
  CallerShare* granted_ = nullptr;        // whose handler was taken for the queued request
  bool vouch_tried_ = false;              // the request's credential was looked at (vouch)
  std::shared_ptr<CallerShare> check_share_;  // the pool whose check the request waits for
  size_t body_caller_held_ = 0;  // bytes of body_ counted in wait_share_'s share
  // The pool of the connection's address, whose share counts head_held_ bytes of its head.
  std::shared_ptr<CallerShare> head_share_;
  size_t head_held_ = 0;
  size_t head_parsed_ = 0;  // bytes of the head the parser has taken so far
  bool body_waiting_ = false;
  // The answer's progress against the write limits: bytes the client took, and nanoseconds spent
  // waiting for it to take more.
  uint64_t write_sent_ = 0;
  int64_t write_waited_ = 0;
  static constexpr uint64_t kNoWait = UINT64_MAX;
  uint64_t write_base_ = kNoWait;  // write_sent_ when the answer first waited for its client
  size_t unsent_check_ = 0;  // bytes sent since the unsent answers were last looked at
  bool unsent_unknown_ = false;  // the socket tells no unsent bytes (not TCP)
  size_t out_pos_ = 0;       // bytes of out_ written
  std::shared_ptr<Request> req_;
  std::shared_ptr<ServerWriter> writer_;  // the running request's, until its handler has ended
  bool keep_alive_ = false;       // the request allows a next one
  bool expect_continue_ = false;  // the client waits for "100 Continue" before the body
  bool continue_sent_ = false;
  bool answer_started_ = false;   // bytes of the answer have gone out
  bool gone_ = false;             // the socket went with a failed take-over
  std::string out_;               // the end of an answer, until written
  bool keep_ = false;             // the connection carries a next request after out_
  bool again_ = false;            // a screen's answer went out whole: the next request may be read
  char peek_ = 0;
  // A detached body and the producer it goes to once the handler has returned (DetachBody).
  std::shared_ptr<AsyncBody> relay_;
  std::shared_ptr<CallerShare> relay_share_;  // whose relays count this answer's (TakeRelay)
  std::function<void(std::shared_ptr<AsyncBody>)> relay_start_;

  friend class ServerWriter;
  friend class ConnStream;
  friend class ConnRelay;
};

// Reads the request body through the connection; remembers what the writer needs to know.
class ConnBody : public BodySource {
 public:
  explicit ConnBody(Connection* conn) : conn_(conn) {}
  Result<size_t> Read(char* buf, size_t n) override {
    touched_ = true;
    if (eof_) return size_t{0};
    auto r = conn_->ReadBody(buf, n);
    if (r && *r == 0) eof_ = true;
    return r;
  }
  std::optional<std::string> TakeWhole(size_t limit) override {
    if (touched_) return std::nullopt;
    std::optional<std::string> whole = conn_->TakeWholeBody(limit);
    if (whole) touched_ = eof_ = true;
    return whole;
  }
  std::optional<std::string_view> HeldWhole(size_t limit) override {
    if (touched_) return std::nullopt;
    std::optional<std::string_view> whole = conn_->HeldWholeBody(limit);
    if (whole) touched_ = eof_ = true;
    return whole;
  }
  bool eof() const { return eof_; }
  bool touched() const { return touched_; }
  void set_eof() { eof_ = true; }

 private:
  Connection* conn_;  // outlives the handler
  bool eof_ = false;
  bool touched_ = false;
};

// The handler's side of an answer: buffers, frames and hands bytes to the connection.
class ServerWriter final : public ResponseWriter, public SocketTaker, public Suspendable {
 public:
  ServerWriter(Connection* conn, Request& req, std::shared_ptr<ConnBody> body, bool keep_alive,
               bool expect_continue);

  Headers& header() override { return headers_; }
  Suspendable* suspendable() override { return this; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Status WriteFlush(std::string_view data) override;
  Result<std::shared_ptr<Stream>> Detach() override;
  Status DetachBody(std::function<void(std::shared_ptr<AsyncBody>)> start) override;
  bool ReserveDetachedBody() override;
  Result<std::shared_ptr<Suspension>> Suspend() override;
  net::any_io_executor executor() override;
  Result<std::unique_ptr<Conn>> Hijack() override;
  Result<TakenSocket> TakeSocket() override;
  int status() const override { return status_; }
  // Drops the connection after a handler failed mid-answer.
  void Abort() override;

  bool taken() const { return taken_; }
  bool detached() const { return detached_; }
  bool suspended() const { return suspended_; }
  // The suspended handler's rest is about to run.
  void Unsuspend() { suspended_ = false; }
  // Ends the answer after the handler has returned.
  void Finish();

 private:
  // Buffers body bytes, sending what passes the buffer's size.
  Status Append(std::string_view data);
  // Sends the header (the first time), what is buffered and then more; final ends the answer.
  Status SendPart(bool final, std::string_view more = {});
  // Decides framing and connection reuse, and appends the status line and header fields to out.
  void HeaderBlock(bool final, std::string& out);

  Connection* conn_;  // outlives the writer
  Request& req_;
  std::shared_ptr<ConnBody> body_;  // null when the request has no body
  const bool head_;
  const bool http11_;
  bool close_;  // no further request on this connection
  const bool expect_continue_;

  Headers headers_;
  int status_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool taken_ = false;
  bool detached_ = false;  // a Stream writes the rest of the answer
  bool suspended_ = false;  // the handler returns suspended
  int64_t declared_ = -1;  // the body length announced in the header, when known
  size_t written_ = 0;     // body bytes the handler wrote (also for HEAD)
  std::string buf_;        // body bytes not yet handed to the connection
  std::optional<Error> failed_;  // set once a write failed: the client is gone
};

}  // namespace base::http
