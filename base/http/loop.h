// Waiting on the HTTP layer's event loops without a thread of one's own: timers and readable
// descriptors whose callbacks run on a loop thread. For code that relays between a WebSocket and
// another descriptor, so that an idle relay holds no thread.
//
// Callbacks run on a loop thread and should be short; one that blocks stalls the other
// connections of its loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace base::http {

// Runs fn soon on a loop thread.
void Post(std::function<void()> fn);

// A timer on one of the loops. Arming it again replaces the pending call.
class LoopTimer {
 public:
  LoopTimer();
  // Cancels the pending call.
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Calls fn on a loop thread after d, unless Cancel or another Arm comes first. A call that is
  // already on its way when Cancel comes may still run: fn checks its own state.
  void Arm(std::chrono::steady_clock::duration d, std::function<void()> fn);
  // Drops the pending call.
  void Cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Reads a descriptor on one of the loops. It reads a duplicate of the descriptor, so the owner may
// close its own at any time; shutting the socket down ends a pending read.
class LoopReader {
 public:
  // Reads a duplicate of fd, in pieces of at most buffer bytes (an idle reader keeps 4 KiB);
  // fails when the descriptor cannot be duplicated or watched.
  static Result<std::unique_ptr<LoopReader>> Make(int fd, size_t buffer = 64 << 10);
  // Stops reading; a pending read ends with an error.
  ~LoopReader();
  LoopReader(const LoopReader&) = delete;
  LoopReader& operator=(const LoopReader&) = delete;

  // Calls fn on a loop thread with the next bytes to arrive (valid during the call until the next
  // Read), or with the error that ends reading: kEOF at the end of the stream, kCanceled after
  // Stop. One read at a time.
  void Read(std::function<void(Result<std::string_view>)> fn);
  // Stops reading: a pending read and every later one end with kCanceled.
  void Stop();

  struct State;
  explicit LoopReader(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base::http
