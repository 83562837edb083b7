// outQueue: the messages waiting to be written to one browser terminal.
//
// The relay pushes terminal output (binary messages) against a byte budget and text messages
// (JSON) forced or not; the client's writer takes them with next() and writes them with no lock
// held. Consecutive binary messages are joined into one of at most kMaxJoin bytes. After close()
// the queue takes nothing more; a final text message, when given, is written after the queued ones.
//
// All methods may be called from several threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace dovrel::dovreld::sessions {

// Builds a snapshot message at the moment it is written, from the bytes sent to the client so far
// and whether the client acknowledges what it receives.
using syncFunc = std::function<std::string(uint64_t sent, bool acking)>;

// One queued message.
struct wsMsg {
  bool binary = false;  // terminal bytes; else a JSON text
  std::string data;
  uint64_t acct = 0;  // bytes that count for flow control when written
  syncFunc sync;      // set only on snapshots: builds the text instead of data
};

class outQueue {
 public:
  // Joined output messages are at most this long (a longer single one goes alone).
  static constexpr size_t kMaxJoin = 262144;

  // Makes a queue whose unforced messages may bring it to budget bytes.
  explicit outQueue(size_t budget) : budget_(budget) {}

  // Queues one message. Returns false only when an unforced message would bring the queue above
  // its budget (nothing is queued then). A closed queue discards the message and answers true.
  bool push(wsMsg m, bool force);
  // Stops taking messages. With a final message the queued ones are kept and it follows them;
  // without one they are discarded. Only the first call counts.
  void close(std::optional<std::string> final);
  // Removes every queued binary message; the text messages stay in their order.
  void dropData();
  // Returns the payload bytes queued.
  size_t queuedBytes();

  // What next() found: a message, or none and the queue's end state.
  struct item {
    std::optional<wsMsg> msg;
    bool closed = false;
    std::optional<std::string> final;
  };
  // Takes the next message (binary ones joined, acct set to the joined length).
  item next();
  // Blocks until a push or close since the last wait, or until the time t.
  void waitUntil(std::chrono::steady_clock::time_point t);

 private:
  void wakeLocked();

  const size_t budget_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<wsMsg> msgs_;  // oldest first
  size_t bytes_ = 0;        // sum of payload sizes in msgs_
  bool closed_ = false;
  std::optional<std::string> final_;
  bool wake_ = false;  // one pending wake-up
};

}  // namespace dovrel::dovreld::sessions
