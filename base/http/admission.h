// Internal to base/http: admission, what a server lets each caller hold at once.
//
// A server admits work in shares: each caller (a person the application has checked, or the pool
// of one peer address's unchecked callers) may run so many handlers, queue so many requests for
// more, and have so many connections waiting for body bytes holding so many bytes; the bodies
// read ahead hold at most so much memory together. Connections without a request in progress
// (kept alive and idle, or not done sending a head) are listed oldest first, so that a full
// server closes the quietest one rather than refuse a newcomer.
//
// Admission knows nothing of sockets or parsers: what it queues and lists is an Admitted (a
// connection), which it calls back when a queued request's turn comes. The counts are atomics;
// the queues, the table of shares and the stripes of quiet lists each have a lock of their own.
// Every method may be called from several threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace base::http::internal {

class Admitted;

// What one caller holds of its shares: the connections that wait for their body's bytes, the
// bytes those hold, its handlers running and its requests that wait for a handler. Counted with
// atomics; only the queue has a lock.
struct CallerShare {
  CallerShare(std::string n, bool p, size_t h, size_t q, size_t w, size_t b, size_t hb)
      : name(std::move(n)), pool(p), max_handlers(h), max_queued(q), max_waits(w), max_bytes(b), max_head_bytes(hb) {}
  const std::string name;
  const bool pool;  // the unchecked callers of one peer address
  const size_t max_handlers;  // 0: no handler share
  const size_t max_queued;
  const size_t max_waits;
  const size_t max_bytes;
  const size_t max_head_bytes;  // of a pool: what its address's unfinished heads may hold
  // What every request of the caller changes, from every loop's thread, on a line of its own:
  // the limits above stay in each loop's cache, and a request's changes move one line.
  alignas(64) std::atomic<size_t> handlers{0};
  std::atomic<size_t> relays{0};  // answers relayed to its clients without a handler
  std::atomic<size_t> queued{0};  // the queue's length, looked at without the lock
  alignas(64) std::atomic<size_t> waits{0};
  std::atomic<size_t> bytes{0};
  std::atomic<size_t> head_bytes{0};  // of a pool: bytes of its address's heads past their free part
  std::atomic<size_t> checks{0};  // of a pool: its address's credentials being checked
  std::mutex queue_mu;
  // Oldest first; the queue keeps them: nothing else does while they wait.
  std::deque<std::shared_ptr<Admitted>> queue;
};

// Links of a connection in the lists of quiet connections (see Admission's quiet lists).
struct QuietLinks {
  Admitted* prev = nullptr;
  Admitted* next = nullptr;
};
// A list of quiet connections, in the order they became quiet; on a cache line of its own, since
// another loop's thread changes the next stripe's list of the same peer.
struct alignas(64) QuietList {
  Admitted* head = nullptr;
  Admitted* tail = nullptr;
};
// One stripe of the quiet connections: those of the loops that fall to it. Each on a cache line
// of its own, as the loops' threads take their stripes' locks with every request.
struct alignas(64) QuietStripe {
  std::mutex mu;
  QuietList all;
};
// The connections of one peer address, when they are bounded (max_connections_per_peer).
struct PeerCount {
  size_t open = 0;  // in the server's table and not lingering (guarded by the server's lock)
  // Its quiet connections, per stripe (guarded by that stripe's mu).
  std::vector<QuietList> quiet;
};

// What admission queues and lists: one connection.
class Admitted {
 public:
  virtual ~Admitted() = default;
  // Any thread: a handler of the caller's share has been taken for the queued request.
  virtual void Granted() = 0;
  // Returns a reference that keeps it alive, or null when it is on its way out.
  virtual std::shared_ptr<Admitted> Hold() = 0;
  // NowNs() since when the connection has had no request in progress; 0 while it has one.
  int64_t quiet_since() const { return quiet_since_.load(std::memory_order_relaxed); }

  // The count of the connection's peer, when connections per peer are bounded (set before the
  // connection starts, then fixed); peer_counted: counted in its open ones (guarded by the
  // server's lock).
  std::shared_ptr<PeerCount> peer_count;
  bool peer_counted = false;
  // The links and stripe of the quiet lists (guarded by the stripe's mu).
  size_t quiet_stripe = 0;
  QuietLinks quiet_all;
  QuietLinks quiet_peer;
  bool quiet_listed = false;

 protected:
  std::atomic<int64_t> quiet_since_{0};
};

// The bounds admission keeps, fixed before the server serves.
struct AdmissionLimits {
  // Handlers the server runs at once, every caller together.
  size_t max_handlers = 64;
  // Handlers one caller may run at once; an address's pool of unchecked callers half as many.
  // Zero: no share.
  size_t max_handlers_per_caller = 0;
  // Requests one caller may queue for a handler (a pool half as many). Zero: eight times the
  // caller's handler share.
  size_t max_queued_per_caller = 0;
  // Connections of one caller waiting for body bytes (a pool half as many).
  size_t max_body_waits = 16;
  // Bytes of bodies read ahead, all callers together.
  size_t max_body_memory = size_t{256} << 20;
  // Bytes of request heads held past each connection's free part (heads not complete yet, and
  // complete ones that wait for a handler), all addresses together; one address may hold an
  // eighth of it.
  size_t max_head_memory = size_t{64} << 20;
  // Credentials of one address being checked at once, before their requests take a handler.
  size_t max_checks_per_peer = 64;
  // Stripes of the quiet lists (one per event loop, at most kMaxQuietStripes).
  size_t quiet_stripes = 1;
};

// The shares, queues, memory bounds and quiet lists of one server.
class Admission {
 public:
  static constexpr size_t kMaxQuietStripes = 64;
  // Unchecked callers are named by their peer address with this prefix; their pool is smaller.
  static constexpr std::string_view kPool = "p:";

  // Sets the bounds; called once, before any other method. running, when set, counts the
  // handlers running now (the server's own count, which the fairness between callers looks at).
  void Configure(const AdmissionLimits& limits, const std::atomic<int>* running = nullptr);
  const AdmissionLimits& limits() const { return limits_; }

  // Returns the share of the caller named name (kPool and a peer address, or "k:" and a checked
  // caller), made on first use. A connection finds its caller's share once and keeps it while
  // its requests bring the same caller, so the counting itself takes no lock.
  std::shared_ptr<CallerShare> ShareFor(const std::string& name);
  // Forgets the shares nobody holds any more.
  void ForgetUnusedShares();

  // Counts one more handler of s; false (nothing taken) when it runs its share already, when
  // others of it wait their turn, or when it would take what is kept for other callers (see
  // TakeSlot).
  bool TakeHandler(CallerShare& s);
  // Gives back a handler of s: to the first request of s that waits for one, if any.
  void ReleaseHandler(CallerShare& s);
  // Queues c to wait for a handler of s; false when the queue is full. c then gets the handler
  // (Admitted::Granted) or, once its wait is over, is taken out again (Dequeue).
  bool Enqueue(CallerShare& s, const std::shared_ptr<Admitted>& c);
  // Takes c out of s's queue; false when it is no longer there (a handler went to it).
  bool Dequeue(CallerShare& s, const Admitted* c);

  // Counts one more connection of s waiting for its body, holding held bytes; false (nothing
  // taken) when the caller has its share of waits or of bytes already.
  bool TakeBodyWait(CallerShare& s, size_t held);
  // Gives back one wait of s and the bytes it held.
  void ReleaseBodyWait(CallerShare& s, size_t held) {
    ReleaseCallerBytes(s, held);
    s.waits.fetch_sub(1);
  }
  // Counts n more bytes for a waiting connection of s; false (nothing taken) past its share, or
  // past the half of the memory that unchecked callers' waiting bodies may hold together.
  bool TakeCallerBytes(CallerShare& s, size_t n);
  void ReleaseCallerBytes(CallerShare& s, size_t n) {
    s.bytes.fetch_sub(n);
    if (s.pool) unchecked_memory_.fetch_sub(n);
  }
  // Takes n more bytes of the read-ahead memory; false (nothing taken) when they do not fit.
  bool TakeBodyMemory(size_t n) { return TakeUpTo(body_memory_, n, limits_.max_body_memory); }
  void ReleaseBodyMemory(size_t n) { body_memory_.fetch_sub(n, std::memory_order_relaxed); }
  // Returns the bytes of bodies read ahead held now.
  size_t body_memory() const { return body_memory_.load(std::memory_order_relaxed); }

  // Counts n more bytes of request heads for the address whose pool is s; false (nothing taken)
  // past the address's share or past the server's bound.
  bool TakeHeadBytes(CallerShare& s, size_t n);
  void ReleaseHeadBytes(CallerShare& s, size_t n) {
    s.head_bytes.fetch_sub(n);
    head_memory_.fetch_sub(n);
  }
  // Returns the bytes of request heads counted now.
  size_t head_memory() const { return head_memory_.load(std::memory_order_relaxed); }

  // Counts one more check of a credential for the address whose pool is s; false (nothing
  // taken) when the address has its share of checks in progress.
  // Counts one more answer of s that is relayed to its client without a handler (a detached
  // body); false (nothing taken) when s has as many as its handler share, or when the server's
  // relays past their callers' first few are at their bound: half as many as its handlers, the
  // last eighth of them only for callers with few. A caller's first few (a 256th of the
  // handlers) are always taken: many callers that hold all they may leave the others theirs.
  // What such a relay pins (its buffers, and the kernel's for its sockets while the client does
  // not read) is bounded so, as handlers bound what waits on a thread.
  bool TakeRelay(CallerShare& s);
  void ReleaseRelay(CallerShare& s);
  // Returns the relays counted now, of every caller (a look over them all, for tests).
  size_t relays();
  bool TakeCheck(CallerShare& s) { return TakeUpTo(s.checks, 1, limits_.max_checks_per_peer); }
  void ReleaseCheck(CallerShare& s) { s.checks.fetch_sub(1); }

  // Puts c at the end of the quiet lists of its stripe (and of its peer); c is quiet.
  void ListQuiet(Admitted* c);
  // Takes c out of the quiet lists, if it is in them.
  void UnlistQuiet(Admitted* c);
  // Returns the connection without a request in progress that has been so the longest, of peer
  // when not null; null when there is none.
  std::shared_ptr<Admitted> OldestQuiet(PeerCount* peer);
  // Returns how many connections are on the quiet lists.
  size_t QuietCount();
  size_t quiet_stripes() const { return limits_.quiet_stripes; }

  // Adds n to a count unless it would pass max; false (nothing added) then.
  static bool TakeUpTo(std::atomic<size_t>& count, size_t n, size_t max) {
    size_t held = count.load(std::memory_order_relaxed);
    do {
      if (held + n > max) return false;
    } while (!count.compare_exchange_weak(held, held + n));
    return true;
  }

 private:
  // Hands the free handlers of s to the requests that wait for them, oldest first.
  void Dispatch(CallerShare& s);
  // Takes one more handler of s within its share and what is kept for the others. However many
  // callers are heavy at once, handlers stay for the rest: a caller's handlers past its first
  // few (free_handlers_) count against one bound for every caller together (the excess, half of
  // the handlers), and a caller running more than a handful (light_handlers_) gets none of the
  // last eighth of the server's handlers, which stay for callers that run few.
  bool TakeSlot(CallerShare& s);
  // Gives back one handler of s.
  void ReleaseSlot(CallerShare& s);

  AdmissionLimits limits_;
  const std::atomic<int>* running_ = nullptr;
  size_t free_handlers_ = 0;   // a caller's handlers that count against no common bound
  size_t light_handlers_ = 0;  // a caller running at most these may take the last handlers
  size_t max_excess_ = 0;      // handlers past the free ones, every caller together
  size_t reserve_ = 0;         // the last handlers, kept for light callers
  size_t free_relays_ = 0;     // a caller's relays that count against no common bound
  // Handlers past their callers' free ones, every caller together.
  alignas(64) std::atomic<size_t> excess_{0};
  // Relays past their callers' free ones (free_relays_), all callers.
  alignas(64) std::atomic<size_t> excess_relays_{0};
  std::mutex shares_mu_;
  std::unordered_map<std::string, std::weak_ptr<CallerShare>> shares_;
  size_t shares_swept_ = 0;  // shares_' size after it was last rid of the shares nobody holds
  // Bytes held by bodies read ahead, all of every one; and those that unchecked callers' bodies
  // hold while they wait for more. Every request that reads ahead changes them.
  alignas(64) std::atomic<size_t> body_memory_{0};
  std::atomic<size_t> unchecked_memory_{0};
  // Bytes of request heads past their free parts (only large heads touch it).
  alignas(64) std::atomic<size_t> head_memory_{0};
  // The connections without a request in progress, oldest first, in stripes by event loop: a
  // connection becomes quiet and busy again with each request, and so takes only its loop's
  // lock and touches only its loop's connections, which no other loop's thread wants; the oldest
  // of all is the oldest of the stripes' first ones. Only eviction looks at them.
  QuietStripe quiet_[kMaxQuietStripes];
};

}  // namespace base::http::internal
