// Event: a one-shot signal that tasks wait on (set once, never reset).
//
// All methods may be called from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class Event {
 public:
  // Sets the event and wakes every waiter; later calls do nothing. Returns true on the first call.
  bool Set() {
    // Notified under the lock: a waiter that returns may destroy the event at once, so nothing of
    // it may be touched once the lock is let go.
    std::lock_guard lock(mu_);
    if (set_) return false;
    set_ = true;
    cv_.notify_all();
    return true;
  }
  // Returns true once the event is set.
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // Blocks until the event is set.
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return set_; });
  }
  // Blocks until the event is set or d has passed; returns true iff it is set.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return set_; });
  }
  // Blocks until the event is set or t has come; returns true iff it is set.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> t) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, t, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace base
