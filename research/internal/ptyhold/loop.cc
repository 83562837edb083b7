/*
 * Runs one thread that alternates between due functions and epoll events. Each pass of run()
 * drains posted functions and expired timers through runDue(), asks turn_ for a wait limit, sleeps
 * in epoll_wait and then calls the handlers of ready descriptors. Other threads reach it through
 * tables guarded by mu_; sleeping_ tells them whether a write to the eventfd is needed to end the
 * sleep. open() must succeed before start(), and stop() joins the thread before the destructor
 * closes the descriptors. Timer builds a re-armable timer on after() and cancel().
 */
#include "research/internal/ptyhold/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/io.h"

namespace dovrel::ptyhold {
namespace {

constexpr int kLoopEvents = 64;

}  // namespace

evloop::~evloop() {
  stop();
  if (ep_ >= 0) ::close(ep_);
  if (wake_ >= 0) ::close(wake_);
}

base::Status openWakeableEpoll(int* ep, int* wake, uint64_t key) {
  *ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (*ep < 0) return base::Fail(base::ErrnoError("epoll_create1", errno));
  *wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (*wake < 0) return base::Fail(base::ErrnoError("eventfd", errno));
  struct epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.u64 = key;
  if (::epoll_ctl(*ep, EPOLL_CTL_ADD, *wake, &ev) != 0) return base::Fail(base::ErrnoError("epoll_ctl", errno));
  return base::Ok();
}

// The all-ones key cannot collide with a key from add(): its low half would have to be descriptor
// -1.
base::Status evloop::open() { return openWakeableEpoll(&ep_, &wake_, ~uint64_t{0}); }

base::Status evloop::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return base::Fail(base::ErrnoError("thread", e.code().value()));
  }
  id_ = thread_.get_id();
  return base::Ok();
}

// Must not run on the loop's thread, which would then join itself. A second call, or one without a
// successful start(), finds nothing joinable and returns.
void evloop::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  std::lock_guard lock(mu_);
  posted_.clear();
  timers_.clear();
  due_.clear();
}

base::Status evloop::add(int fd, uint32_t events, handler h) {
  const uint32_t gen = ++gen_;
  struct epoll_event ev {};
  ev.events = events;
  // The generation fills the upper half and the descriptor the lower: generation 3 on descriptor 7
  // gives 0x0000000300000007.
  ev.data.u64 = (uint64_t{gen} << 32) | static_cast<uint32_t>(fd);
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return base::Fail(base::ErrnoError("epoll_ctl", errno));
  fds_[fd] = entry{gen, std::move(h)};
  return base::Ok();
}

void evloop::modify(int fd, uint32_t events) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return;
  struct epoll_event ev {};
  ev.events = events;
  ev.data.u64 = (uint64_t{it->second.gen} << 32) | static_cast<uint32_t>(fd);
  (void)::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
}

void evloop::remove(int fd) {
  if (fds_.erase(fd) == 0) return;
  (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
}

void evloop::wake() {
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void evloop::post(std::function<void()> fn) {
  bool signal = false;
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
    signal = sleeping_;
    // Clearing the flag here lets one writer signal per sleep; later posts see false and skip the
    // system call.
    sleeping_ = false;
  }
  if (signal) wake();
}

uint64_t evloop::after(Clock::duration d, std::function<void()> fn) {
  const auto when = Clock::now() + d;
  bool signal = false;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextID_++;
    // A sleeping loop waits for the earliest timer it knew of; an earlier one must wake it.
    signal = sleeping_ && (timers_.empty() || when < timers_.begin()->first.first);
    if (signal) sleeping_ = false;
    // The id in the key keeps timers with equal deadlines apart and fires them in the order they
    // were made.
    timers_.emplace(std::pair{when, id}, std::move(fn));
    due_.emplace(id, when);
  }
  if (signal) wake();
  return id;
}

void evloop::cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = due_.find(id);
  if (it == due_.end()) return;
  timers_.erase(std::pair{it->second, id});
  due_.erase(it);
}

int evloop::waitMillis() {
  // mu_ held.
  if (!posted_.empty()) return 0;
  if (timers_.empty()) return -1;
  // Rounds up: 0.4 ms left becomes 1, where rounding down would give 0 and spin until the
  // deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

void evloop::runDue() {
  // Repeats until a pass finds nothing, so work posted by these functions runs before the loop
  // sleeps. Each batch is taken under the lock but run without it, which lets the functions call
  // post, after and cancel. Once a timer is in a batch, cancel() no longer finds it.
  for (;;) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      fns.swap(posted_);
      const auto now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto node = timers_.extract(timers_.begin());
        due_.erase(node.key().second);
        fns.push_back(std::move(node.mapped()));
      }
    }
    if (fns.empty()) return;
    for (auto& fn : fns) fn();
  }
}

void evloop::run() {
  struct epoll_event evs[kLoopEvents];
  for (;;) {
    runDue();
    int wait = turn_ ? turn_() : -1;
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      const int own = waitMillis();
      // The shorter limit wins and -1 means no limit: 50 from turn_ and 20 here give 20, while 50
      // and -1 keep 50.
      if (own >= 0 && (wait < 0 || own < wait)) wait = own;
      // Set under the same lock as the check for pending work. A post landing before epoll_wait
      // begins still writes the eventfd, so the wait returns at once.
      sleeping_ = wait != 0;
    }
    const int n = ::epoll_wait(ep_, evs, kLoopEvents, wait);
    {
      std::lock_guard lock(mu_);
      sleeping_ = false;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t key = evs[i].data.u64;
      if (key == ~uint64_t{0}) {
        // One read resets the counter however many wakes were written; left unread, it would end
        // every later wait immediately.
        uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
        continue;
      }
      const int fd = static_cast<int>(static_cast<uint32_t>(key));
      auto it = fds_.find(fd);
      if (it == fds_.end() || it->second.gen != static_cast<uint32_t>(key >> 32)) continue;
      // The handler may remove its own entry: run a copy.
      handler h = it->second.h;
      h(evs[i].events);
    }
  }
}

void Timer::Reset(evloop::Clock::duration d) {
  std::lock_guard lock(mu_);
  if (id_ != 0) loop_->cancel(id_);
  // The id is compared when the timer fires, so a firing that raced with a later Reset or Stop is
  // dropped rather than run twice or after Stop.
  auto idp = std::make_shared<uint64_t>(0);
  // mu_ stays held until *idp is filled in, so a firing that starts at once blocks on its own lock
  // instead of comparing with the initial 0.
  id_ = loop_->after(d, [this, idp] {
    {
      std::lock_guard lock(mu_);
      if (id_ != *idp) return;
      id_ = 0;
    }
    fn_();
  });
  *idp = id_;
}

bool Timer::Stop() {
  std::lock_guard lock(mu_);
  if (id_ == 0) return false;
  loop_->cancel(id_);
  id_ = 0;
  return true;
}

}  // namespace dovrel::ptyhold
