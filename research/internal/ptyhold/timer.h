// Timer: runs a function once after a delay, on a thread of its own, until stopped.
//
// Reset() re-arms it (also from inside the function); Stop() disarms it. The function runs with
// no lock of the timer held. The destructor stops the timer and waits for a running function, so
// it must not be called from that function. All methods may be called from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace dovrel::ptyhold {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Timer(std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire after d (replacing an earlier arming).
  void Reset(Clock::duration d);
  // Disarms the timer; returns true iff it was armed.
  bool Stop();

 private:
  void loop();

  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> when_;  // armed deadline, or none
  bool quit_ = false;
  std::thread thread_;  // started last
};

}  // namespace dovrel::ptyhold
