// outQueue: the frames waiting for one streaming connection's writer.
//
// The holder pushes under its own lock and never waits; the holder's writer takes frames with
// next() and writes them with no lock held. The queue tells its writer of new work either by a
// notifier (called when a wake-up becomes pending) or through wait(). Terminal output is pushed against a byte budget
// and refused when it would pass it; events and answers are forced and never refused. Consecutive
// output frames are joined into writes of at most kMaxJoin bytes. After close() the queue takes no
// more frames; a final payload, when given, is written after the frames already queued.
//
// All methods may be called from several threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dovrel::ptyhold {

// A payload shared, unchanged, by the ring's copy and every queue it was pushed into.
using Payload = std::shared_ptr<const std::string>;

// Returns a payload holding bytes.
inline Payload MakePayload(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

// One frame to write: its type byte and payload.
struct frame {
  char typ = 0;
  Payload data;
};

class outQueue {
 public:
  // Joined output frames are at most this long (a longer single frame goes alone).
  static constexpr size_t kMaxJoin = 262144;

  // Makes a queue whose unforced frames may hold up to budget bytes. notify, when given, is called
  // (with no lock of the queue held) each time a push or close makes a wake-up pending; it must
  // not block.
  explicit outQueue(size_t budget, std::function<void()> notify = nullptr)
      : budget_(budget), notify_(std::move(notify)) {}

  // Queues one frame. Returns false only when an unforced frame would pass the budget (nothing is
  // queued then). A closed queue discards the frame and answers true.
  bool push(char type, Payload payload, bool force);

  // Stops taking frames. With a final payload the queued frames are kept and the payload follows
  // them; without one they are discarded. Only the first call counts.
  void close(Payload final);

  // What next() found: a frame, or nothing and the queue's end state.
  struct Item {
    std::optional<frame> msg;
    bool closed = false;
    Payload final;
  };
  // Takes the next frame (output frames joined); when none is queued, reports closed and final and
  // clears the pending wake-up, so the next push or close notifies again.
  Item next();

  // Blocks until a push or close happened since the last wait (at most one wake-up is pending).
  void wait();

  // Returns the bytes currently queued.
  size_t queuedBytes();

 private:

  // Marks a wake-up pending (mu_ held); returns true when none was.
  bool wakeLocked();
  // Wakes the writer after wakeLocked answered first (mu_ not held).
  void wakeUp(bool first);

  const size_t budget_;
  const std::function<void()> notify_;
  std::mutex mu_;
  std::deque<frame> msgs_;  // oldest first
  size_t bytes_ = 0;        // sum of payload sizes in msgs_
  bool closed_ = false;
  Payload final_;           // the last message after Close, or null
  std::condition_variable wakeCv_;
  bool wake_ = false;  // one pending wake-up; guarded by mu_
};

}  // namespace dovrel::ptyhold
