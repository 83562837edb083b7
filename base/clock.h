// Clock: the one source of time of a service, so that tests can drive it.
//
// Code that reads the present, waits a while or runs something later asks a Clock instead of the
// system: Now() for the wall time, Sleep/SleepUntil for a wait that the caller's context may cut
// short, and AfterFunc for a timer. SystemClock() is the real one; a ManualClock stands still
// until the test moves it, waking the sleepers and timers whose time has come, so a test of a
// retry or a sweep needs no wall-clock wait at all.
//
// Waits on something else than time (a task that ends, a signal) belong to an Event or a
// condition variable, not to a clock: a clock only ever answers "the time has come".
//
// Every method may be called from several threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/duration.h"
#include "base/timefmt.h"

namespace base {

// A pending call made by Clock::AfterFunc. Destroying it stops it.
class Timer {
 public:
  virtual ~Timer() = default;
  // Stops the timer; returns true iff its function had not started. When the function is running
  // on another thread, waits for it to return, so it never outlives the timer's owner.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Returns the present.
  virtual Time Now() const = 0;
  // Waits until d has passed or ctx has ended; returns true iff ctx ended (as Context::WaitFor).
  virtual bool Sleep(const Context& ctx, Duration d) const = 0;
  // Waits until t or until ctx has ended; returns true iff ctx ended.
  bool SleepUntil(const Context& ctx, Time t) const { return Sleep(ctx, t - Now()); }
  // Runs fn once, on a thread of the clock's own, after d. fn must not block for long.
  [[nodiscard]] virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const = 0;
};

// Returns the system's clock: the wall time for Now, the monotonic time for waits and timers.
const Clock& SystemClock();

// A clock that moves only when told. Sleepers and timers wake in Advance and Set, in the order
// of their times; a context that ends wakes its sleeper at once.
class ManualClock final : public Clock {
 public:
  // Starts at now.
  explicit ManualClock(Time now);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Time Now() const override;
  bool Sleep(const Context& ctx, Duration d) const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const override;

  // Moves the clock forward by d (nothing when d is not positive) and runs what came due, timers
  // on the calling thread.
  void Advance(Duration d);
  // Moves the clock to t when t is later than the present.
  void Set(Time t);
  // Blocks until at least n sleepers or timers wait for a later time, so a test moves the clock
  // only once the code under test has begun its wait. Returns false when ctx ends first.
  bool AwaitWaiters(const Context& ctx, size_t n) const;
  // Returns how many sleepers and timers wait now.
  size_t Waiters() const;

 private:
  struct timerState;
  class manualTimer;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // notified on every move, sleep, timer and stop
  Time now_;                                 // guarded by mu_
  mutable size_t sleepers_ = 0;              // guarded by mu_
  // Pending timers by due time; guarded by mu_.
  mutable std::multimap<Time, std::shared_ptr<timerState>> timers_;
};

}  // namespace base
