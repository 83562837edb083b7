// evloop: the holder's one event loop: descriptors waited on with epoll, timers kept in one
// ordered table, and functions posted from other threads.
//
// Every handler and timer function runs on the loop's thread, one at a time, with no lock of the
// loop held. Descriptors are added, changed and removed on the loop's thread (or before it
// starts); post, after and cancel may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace dovrel::ptyhold {

// Makes an epoll descriptor (*ep) holding a non-blocking eventfd (*wake) whose readiness it
// reports with key. Descriptors made before a failure are set, for the caller to close.
base::Status openWakeableEpoll(int* ep, int* wake, uint64_t key);

class evloop {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with the epoll events that came for a descriptor.
  using handler = std::function<void(uint32_t events)>;

  evloop() = default;
  ~evloop();
  evloop(const evloop&) = delete;
  evloop& operator=(const evloop&) = delete;

  // Makes the epoll and wake-up descriptors; fails when the system refuses them.
  base::Status open();
  // Starts the loop's thread; fails when the system refuses it.
  base::Status start();
  // Stops the loop and waits for its thread; functions and timers still pending are dropped.
  void stop();
  // Returns true on the loop's thread.
  bool inLoop() const { return std::this_thread::get_id() == id_; }

  // Waits for events on fd and hands them to h. Loop thread only.
  base::Status add(int fd, uint32_t events, handler h);
  // Changes the events waited for on fd. Loop thread only.
  void modify(int fd, uint32_t events);
  // Stops waiting on fd (before it is closed). Loop thread only.
  void remove(int fd);

  // Runs fn on the loop's thread soon.
  void post(std::function<void()> fn);
  // Runs fn on the loop's thread once d has passed; returns an id for cancel (never 0).
  uint64_t after(Clock::duration d, std::function<void()> fn);
  // Drops a timer that has not fired; unknown ids are ignored.
  void cancel(uint64_t id);

  // Sets the function run after every turn's events and timers; it returns the longest wait in
  // milliseconds it allows before the next turn (-1: none).
  void setTurn(std::function<int()> fn) { turn_ = std::move(fn); }

 private:
  void run();
  void wake();
  int waitMillis();
  void runDue();

  int ep_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::thread::id id_;
  std::function<int()> turn_;

  // Loop thread only: the handler of each descriptor and its generation (stale events of a
  // descriptor number reused in the same batch are told apart by it).
  struct entry {
    uint32_t gen;
    handler h;
  };
  std::map<int, entry> fds_;
  uint32_t gen_ = 0;

  std::mutex mu_;
  bool quit_ = false;
  bool sleeping_ = false;  // the loop waits in epoll; a post or earlier timer must wake it
  std::vector<std::function<void()>> posted_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timers_;
  std::map<uint64_t, Clock::time_point> due_;  // id -> its key in timers_
  uint64_t nextID_ = 1;
};

// Timer: runs a function on a loop once after a delay, until stopped; re-armed by Reset (also
// from inside the function). All methods may be called from any thread; the function runs with no
// lock of the timer held.
class Timer {
 public:
  Timer(evloop* loop, std::function<void()> fn) : loop_(loop), fn_(std::move(fn)) {}
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire after d (replacing an earlier arming).
  void Reset(evloop::Clock::duration d);
  // Disarms the timer; returns true iff it was armed.
  bool Stop();

 private:
  evloop* const loop_;
  const std::function<void()> fn_;
  std::mutex mu_;
  uint64_t id_ = 0;  // the armed timer, or 0
};

}  // namespace dovrel::ptyhold
