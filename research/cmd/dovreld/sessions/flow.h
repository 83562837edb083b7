// flow: the flow state of one browser terminal that acknowledges what it receives.
//
// A terminal can print far faster than a browser draws. For a browser that acknowledges the bytes
// it has processed, the relay asks this state, frame by frame, whether live output is still worth
// sending. A browser that falls behind (its acknowledgements lag the fastest it ever answered by
// more than 100 ms, or more than 1 MiB is out and unacknowledged) or whose view is hidden gets no
// output; once it can take output again it gets a fresh screen snapshot from the holder, which
// replaces everything it missed. This class holds no connection and does no I/O: the relay calls
// it and acts on the answers.
//
// Every method takes the state's own mutex for its whole run, so any task may call any method.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/duration.h"
#include "base/timefmt.h"

namespace dovrel::dovreld::sessions {

class flow {
 public:
  enum class state { live = 0, behind = 1, awaitSnapshot = 2, hidden = 3 };

  // How many acknowledgement latencies are kept.
  static constexpr size_t kLatencies = 20;
  // The shortest latency assumed while none is measured.
  static constexpr base::Duration kFirstLatency = std::chrono::milliseconds(50);
  // How much later than the fastest measured answer an acknowledgement may come.
  static constexpr base::Duration kSlack = std::chrono::milliseconds(100);
  // The most bytes sent and queued but not acknowledged.
  static constexpr uint64_t kInFlight = 1 << 20;
  // How long a behind client waits for a snapshot before one is asked (again) without its help.
  static constexpr base::Duration kSnapshotWait = std::chrono::seconds(5);
  // The least time between two activity notes to a hidden view.
  static constexpr base::Duration kNoteEvery = std::chrono::seconds(1);

  // Makes a live state with every counter zero, on clock.
  explicit flow(const base::Clock& clock);

  // The writer took an output message of n bytes and is about to write it.
  void noteSent(uint64_t n);
  // The browser has received bytes in all. Returns true when a behind client has caught up (a
  // snapshot should be asked now).
  bool ack(uint64_t bytes);
  // What admit decided about one output frame.
  struct admission {
    bool admitted = false;
    bool fellBehind = false;  // the client just fell behind: its queued output goes
  };
  // Decides whether an output frame goes to the browser, given the bytes already queued for it.
  admission admit(size_t frameLen, uint64_t queued);
  // The client's queue refused output. Returns true when that made a live client behind.
  bool markBehind();
  // Returns true when the relay should ask the holder for a snapshot now.
  bool needSnapshotNow();
  // The relay is sending a snapshot request to the holder.
  void requested();
  // A snapshot came from the holder: a behind client is live again.
  void snapshotArrived();
  // The writer is about to write a snapshot: everything sent counts as acknowledged. Returns the
  // bytes sent so far (the snapshot's "sent").
  uint64_t alignAtSnapshot();
  // The browser's view became visible (on) or hidden. Returns true when a hidden view became
  // visible (a snapshot should be asked).
  bool setFocus(bool on);
  // Returns true when a hidden view should be told that output happened (at most once a second,
  // and only after output was discarded).
  bool activityNote();

  // Test access.
  state current();
  uint64_t sent();
  uint64_t acked();

 private:
  struct mark {
    uint64_t total = 0;  // sent after one write
    base::Time at;       // when that write was taken
  };

  // The shortest stored latency, or kFirstLatency when none is stored.
  base::Duration fastestLocked() const;

  const base::Clock* const clock_;
  std::mutex mu_;
  state state_ = state::live;
  uint64_t sent_ = 0;
  uint64_t acked_ = 0;
  std::deque<mark> marks_;  // oldest first, one per write not yet acknowledged
  std::array<base::Duration, kLatencies> lat_{};
  uint64_t nlat_ = 0;  // latencies ever recorded
  bool noted_ = false;  // an activity note was given (at lastNote_)
  base::Time lastNote_{};
  bool unseen_ = false;  // output was discarded while hidden since the last note
  base::Time behindSince_{};
  base::Time requestedAt_{};
};

}  // namespace dovrel::dovreld::sessions
