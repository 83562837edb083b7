/*
 * Implements the real clock and the hand-moved one. The system clock builds on Context: a timer is
 * a context with a timeout, and an atomic phase settles whether its callback or Stop came first.
 * The manual clock keeps its time, a count of sleepers and a map of pending timers under one
 * mutex, and sleepers, AwaitWaiters and Stop wait on changed_ for news of them. Set takes due
 * timers out under the lock, then runs their functions without it.
 */
#include "base/clock.h"

#include <atomic>

namespace base {

// Named, not unnamed: ManualClock::timerState, a member of a class other files see, holds one.
namespace clock_internal {
enum class timerPhase { pending, running, done, stopped };
}  // namespace clock_internal

namespace {

using clock_internal::timerPhase;

// A timer of the system clock: a context with a deadline whose end runs the function on the
// contexts' timer thread.
class systemTimer final : public Timer {
 public:
  systemTimer(Context ctx, std::shared_ptr<std::atomic<timerPhase>> phase)
      : ctx_(std::move(ctx)), phase_(std::move(phase)) {}
  ~systemTimer() override { (void)Stop(); }

  void hold(Context::Registration reg) { reg_ = std::move(reg); }

  bool Stop() override {
    // Stop and the callback both try to move the phase on from pending, and just one succeeds:
    // either the function runs or this returns true. A repeated Stop, as from the destructor,
    // returns false.
    timerPhase expected = timerPhase::pending;
    const bool stopped = phase_->compare_exchange_strong(expected, timerPhase::stopped);
    reg_ = Context::Registration();  // waits for a function that is running
    ctx_.Cancel();
    return stopped;
  }

 private:
  Context ctx_;
  std::shared_ptr<std::atomic<timerPhase>> phase_;
  Context::Registration reg_;
};

class systemClock final : public Clock {
 public:
  Time Now() const override { return base::Now(); }

  bool Sleep(const Context& ctx, Duration d) const override {
    if (d <= Duration::zero()) return ctx.Done();
    return ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const override {
    auto phase = std::make_shared<std::atomic<timerPhase>>(timerPhase::pending);
    Context ctx = Context::Background().WithTimeout(
        std::chrono::duration_cast<Context::Clock::duration>(std::max(d, Duration::zero())));
    auto timer = std::make_unique<systemTimer>(ctx, phase);
    timer->hold(ctx.OnDone([phase, fn = std::move(fn)] {
      timerPhase expected = timerPhase::pending;
      if (!phase->compare_exchange_strong(expected, timerPhase::running)) return;
      fn();
      phase->store(timerPhase::done);
    }));
    return timer;
  }
};

}  // namespace

const Clock& SystemClock() {
  static const systemClock clock;
  return clock;
}

// One timer of a manual clock.
struct ManualClock::timerState {
  Time due;
  std::function<void()> fn;
  timerPhase phase = timerPhase::pending;  // guarded by the clock's mu_
};

class ManualClock::manualTimer final : public Timer {
 public:
  manualTimer(const ManualClock* clock, std::shared_ptr<timerState> state)
      : clock_(clock), state_(std::move(state)) {}
  ~manualTimer() override { (void)Stop(); }

  bool Stop() override {
    std::unique_lock lock(clock_->mu_);
    if (state_->phase == timerPhase::pending) {
      // Several timers may share a due time, so the entry is found by its state, not its key.
      for (auto it = clock_->timers_.begin(); it != clock_->timers_.end(); ++it) {
        if (it->second == state_) {
          clock_->timers_.erase(it);
          break;
        }
      }
      state_->phase = timerPhase::stopped;
      clock_->changed_.notify_all();
      return true;
    }
    // The wait gives up mu_, which Set needs to mark the function done.
    clock_->changed_.wait(lock, [&] { return state_->phase != timerPhase::running; });
    return false;
  }

 private:
  // Not owned: even the destructor locks the clock's mutex, so the clock must outlive its timers.
  const ManualClock* clock_;
  std::shared_ptr<timerState> state_;
};

ManualClock::ManualClock(Time now) : now_(now) {}

ManualClock::~ManualClock() = default;

Time ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::Sleep(const Context& ctx, Duration d) const {
  if (d <= Duration::zero()) return ctx.Done();
  // Registered before the lock is taken: for an ended context the callback runs right here.
  Context::Registration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  // Declared after wake, so released before it: dropping wake may wait for its callback, which
  // takes mu_.
  std::unique_lock lock(mu_);
  const Time deadline = now_ + d;
  // Counted under the same lock that fixed the deadline, so a move made after AwaitWaiters sees
  // this sleeper counts towards its wait.
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline || ctx.Done(); });
  --sleepers_;
  changed_.notify_all();
  // Reached time wins over an ended context: for 5s slept from 0s, a clock at 5s gives 5 < 5, so
  // false.
  return now_ < deadline;
}

std::unique_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) const {
  auto state = std::make_shared<timerState>();
  state->fn = std::move(fn);
  {
    std::lock_guard lock(mu_);
    // A zero or negative d is due now, yet waits in timers_ until the clock next moves.
    state->due = now_ + std::max(d, Duration::zero());
    timers_.emplace(state->due, state);
    changed_.notify_all();
  }
  return std::make_unique<manualTimer>(this, state);
}

void ManualClock::Advance(Duration d) {
  if (d <= Duration::zero()) return;
  Time to;
  {
    std::lock_guard lock(mu_);
    to = now_ + d;
  }
  Set(to);
}

void ManualClock::Set(Time t) {
  std::vector<std::shared_ptr<timerState>> due;
  {
    std::lock_guard lock(mu_);
    if (t <= now_) return;
    now_ = t;
    // The map is ordered by due time: with timers at 1s, 2s and 12s, a move to 10s takes the first
    // two.
    while (!timers_.empty() && timers_.begin()->first <= now_) {
      due.push_back(timers_.begin()->second);
      due.back()->phase = timerPhase::running;
      timers_.erase(timers_.begin());
    }
    changed_.notify_all();
  }
  // Runs without mu_, so a function may read the clock or add a timer; one added here waits for a
  // later move.
  for (const std::shared_ptr<timerState>& t : due) {
    t->fn();
    std::lock_guard lock(mu_);
    t->phase = timerPhase::done;
    changed_.notify_all();
  }
}

bool ManualClock::AwaitWaiters(const Context& ctx, size_t n) const {
  Context::Registration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return sleepers_ + timers_.size() >= n || ctx.Done(); });
  // Counted again, so enough waiters give true even when ctx has ended.
  return sleepers_ + timers_.size() >= n;
}

size_t ManualClock::Waiters() const {
  std::lock_guard lock(mu_);
  return sleepers_ + timers_.size();
}

}  // namespace base
