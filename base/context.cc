#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace base {

namespace {
Error CanceledError();
}  // namespace

struct Context::Node {
  ~Node();

  std::mutex mu;
  std::condition_variable cv;
  // Set once, when the node ends; err stays empty when it was cancelled. Every request's
  // context is cancelled as the request ends: a copy of the one cancellation error each time
  // would have every event loop's thread count references on one shared counter.
  // Written under mu; read without it by Done, which every proxied request asks more than once.
  std::atomic<bool> ended{false};
  int waiting = 0;  // threads in Wait and WaitFor: only they need waking as it ends
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::stop_source stop{std::nostopstate};  // made by the first token() asked for
  // Pending OnDone callbacks in the order they came (ids grow). Most contexts have one or two
  // (a request's, while its upstream is asked): kept in place, with no allocation of their own.
  boost::container::small_vector<std::pair<uint64_t, std::function<void()>>, 2> callbacks;
  uint64_t next_id = 1;
  uint64_t running = 0;           // id of the callback being run by End, or 0
  std::thread::id running_on;     // the thread that runs it
  std::shared_ptr<Node> parent;   // keeps the ancestry alive for Deadline()
  Registration parent_link;       // our callback in the parent
  uint64_t timer_key = 0;         // the deadline timer's entry for this node while it waits, or 0

  // Ends the node for why, or as cancelled when why is null.
  void End(const Error* why);
  // Why the node ended; it has. Caller holds mu, or knows the node ended.
  Error Why() const { return err ? *err : CanceledError(); }
};

namespace {

// One shared value: every request's context is cancelled once it ends, and an Error is
// immutable (a payload is added to a copy of its text). It is never destroyed: threads that
// outlive main (event loops ending a taken-over connection, the deadline timer) may still cancel
// a context while the process runs its exit handlers.
Error CanceledError() {
  static const Error* canceled = new Error("context canceled", std::string(kCanceled));
  return *canceled;
}
Error DeadlineError() { return Error("context deadline exceeded", std::string(kDeadlineExceeded)); }

// One thread fires every deadline so that callbacks run without polling. A node that ends or goes
// away first takes its entry out: an entry keeps the node's memory (its control block and the node
// itself, allocated together), and contexts with long deadlines made by the thousand (one per Git
// call, one per index update) would otherwise hold it for as long as their deadline runs.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: the thread lives on
    return *timer;
  }

  // Ends node with the deadline error at when; returns the entry's key for Remove.
  uint64_t Add(Context::Clock::time_point when, std::weak_ptr<Context::Node> node) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t key = next_key_++;
    auto it = entries_.emplace(Key{when, key}, std::move(node)).first;
    if (it == entries_.begin()) cv_.notify_one();  // sooner than what the thread waits for
    return key;
  }

  // Takes out the entry Add made, unless it has fired.
  void Remove(Context::Clock::time_point when, uint64_t key) {
    std::weak_ptr<Context::Node> gone;  // let go of after the lock
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(Key{when, key});
    if (it == entries_.end()) return;
    gone = std::move(it->second);
    entries_.erase(it);
  }

 private:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  DeadlineTimer() { std::thread([this] { Loop(); }).detach(); }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      const auto when = first->first.first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context::Node> weak = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (auto node = weak.lock()) {
        const Error why = DeadlineError();
        node->End(&why);
      }
      weak.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::Node>> entries_;  // guarded by mu_
  uint64_t next_key_ = 1;                                 // guarded by mu_
};

}  // namespace

Context::Node::~Node() {
  if (timer_key != 0) DeadlineTimer::Get().Remove(*deadline, timer_key);
}

void Context::Node::End(const Error* why) {
  uint64_t key = 0;
  bool waited_on;
  bool stoppable;
  bool woken;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (ended.load(std::memory_order_relaxed)) return;
    if (why != nullptr) err = *why;
    ended.store(true, std::memory_order_release);
    key = std::exchange(timer_key, 0);
    // No callback can be added once it has ended: without one now there is none to run.
    waited_on = !callbacks.empty();
    // A token asked for from now on comes stopped (token()); one asked for before is stopped
    // below, out of the lock, since its callbacks run there and may look at the context.
    stoppable = stop.stop_possible();
    woken = waiting > 0;
  }
  if (key != 0) DeadlineTimer::Get().Remove(*deadline, key);
  if (stoppable) stop.request_stop();
  if (woken) cv.notify_all();
  if (!waited_on) return;
  // One callback at a time, so that a Registration going away can tell whether its callback
  // is running and wait for it.
  std::unique_lock<std::mutex> lock(mu);
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    running = it->first;
    running_on = std::this_thread::get_id();
    callbacks.erase(it);
    lock.unlock();
    fn();
    fn = nullptr;  // what it holds goes before a waiting Registration returns
    lock.lock();
    running = 0;
    cv.notify_all();
  }
}

Context Context::Background() { return Context(std::make_shared<Node>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<Node>();
  child->parent = node_;
  std::weak_ptr<Node> weak = child;
  child->parent_link = OnDone([weak, parent = std::weak_ptr<Node>(node_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c) c->End(p && p->err ? &*p->err : nullptr);
  });
  return Context(child);
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Context Context::WithDeadline(Clock::time_point t) const {
  Context child = WithCancel();
  {
    std::lock_guard<std::mutex> lock(child.node_->mu);
    child.node_->deadline = t;
  }
  if (Clock::now() >= t) {
    const Error deadline = DeadlineError();
    child.node_->End(&deadline);
    return child;
  }
  const uint64_t key = DeadlineTimer::Get().Add(t, child.node_);
  bool ended;
  {
    std::lock_guard<std::mutex> lock(child.node_->mu);
    ended = child.node_->ended;  // its parent ended it meanwhile
    if (!ended) child.node_->timer_key = key;
  }
  if (ended) DeadlineTimer::Get().Remove(t, key);
  return child;
}

Context Context::Detached() const { return Background(); }

void Context::Cancel() const { node_->End(nullptr); }

bool Context::Done() const { return node_->ended.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> lock(node_->mu);
  if (!node_->ended) return std::nullopt;
  return node_->Why();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    std::lock_guard<std::mutex> lock(n->mu);
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

Error Context::Wait() const {
  std::unique_lock<std::mutex> lock(node_->mu);
  ++node_->waiting;
  node_->cv.wait(lock, [&] { return node_->ended.load(); });
  --node_->waiting;
  return node_->Why();
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock<std::mutex> lock(node_->mu);
  ++node_->waiting;
  const bool ended = node_->cv.wait_for(lock, d, [&] { return node_->ended.load(); });
  --node_->waiting;
  return ended;
}

std::stop_token Context::token() const {
  std::lock_guard<std::mutex> lock(node_->mu);
  if (!node_->stop.stop_possible()) {
    node_->stop = std::stop_source();
    if (node_->ended) node_->stop.request_stop();
  }
  return node_->stop.get_token();
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard<std::mutex> lock(node_->mu);
    if (!node_->ended) {
      r.node_ = node_;
      r.id_ = node_->next_id++;
      node_->callbacks.emplace_back(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Unregisters what this held. (Running the destructor on this and then assigning to its
    // members would release the old node a second time.)
    { Registration old(std::move(*this)); }
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (id_ == 0) return;
  if (auto n = node_.lock()) {
    std::unique_lock<std::mutex> lock(n->mu);
    auto& cbs = n->callbacks;
    if (auto it = std::find_if(cbs.begin(), cbs.end(), [this](const auto& c) { return c.first == id_; }); it != cbs.end()) {
      cbs.erase(it);
    }
    // A callback running on another thread may still use what it captured: wait for it. On its
    // own thread (a callback dropping its own registration) there is nothing to wait for.
    if (n->running == id_ && n->running_on != std::this_thread::get_id()) {
      n->cv.wait(lock, [&] { return n->running != id_; });
    }
  }
  id_ = 0;
}

}  // namespace base
