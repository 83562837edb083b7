/*
 * Runs a callback on a dedicated thread that sleeps until the deadline in when_ and rechecks it
 * after each wake-up, so Reset, Stop and the destructor need only change shared state and notify.
 */
#include "research/internal/ptyhold/timer.h"

namespace dovrel::ptyhold {

Timer::Timer(std::function<void()> fn) : fn_(std::move(fn)), thread_([this] { loop(); }) {}

Timer::~Timer() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Timer::Reset(Clock::duration d) {
  {
    std::lock_guard lock(mu_);
    when_ = Clock::now() + d;
  }
  cv_.notify_all();
}

bool Timer::Stop() {
  std::lock_guard lock(mu_);
  const bool armed = when_.has_value();
  when_.reset();
  cv_.notify_all();
  return armed;
}

void Timer::loop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!when_) {
      cv_.wait(lock);
      continue;
    }
    if (Clock::now() < *when_) {
      cv_.wait_until(lock, *when_);
      continue;
    }
    // Disarmed before the call, so a Reset made inside fn_ survives.
    when_.reset();
    lock.unlock();
    fn_();
    lock.lock();
  }
}

}  // namespace dovrel::ptyhold
