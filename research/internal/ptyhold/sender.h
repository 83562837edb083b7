// sender: the one writer of all of a holder's streaming connections.
//
// The sender runs either on a task of its own (start) or in turns on its owner's event loop
// (open, fd, turn). Every registered connection (watch, end, attach, and short answers) is
// written by the sender alone: its opening
// first, then what its queue holds, then the final message. Sockets are non-blocking, so a client
// that reads slowly never holds up the others: its connection waits in epoll for room while the
// rest go on. Each frame must be through within the write limit, counted from the frame's start,
// or its connection is dropped. A push into a connection's queue wakes the sender through the
// queue's notifier; a connection is written in turns of a few frames, so one busy stream cannot
// starve the others.
//
// Locks: the sender's own mu_ is taken inside the holder's mu (by queue notifiers) and never held
// while calling out; the drop callback is called with no lock of the sender held.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "research/internal/ptyhold/conn.h"
#include "research/internal/ptyhold/event.h"
#include "research/internal/ptyhold/loop.h"
#include "research/internal/ptyhold/out_queue.h"

namespace dovrel::ptyhold {

class sender;

// One registered streaming connection (watch, end or attach).
struct hconn {
  std::shared_ptr<conn> c;
  std::string kind;
  outQueue q;
  Event ready;                         // the opening was written, or the writer ended without it
  Event gone;                          // the writer ended and the connection is closed
  std::atomic<bool> openingWritten{false};
  std::mutex histMu;                   // one history answer of this connection at a time

  // Makes a connection whose queue wakes s (null: a queue woken only through wait()).
  hconn(std::shared_ptr<conn> c, std::string kind, size_t budget, sender* s = nullptr);

 private:
  friend class sender;
  // The frame being written and the writer's progress; touched by the sender's task only.
  struct writeState {
    std::vector<frame> opening;
    size_t nextOpening = 0;
    bool openingDone = false;
    bool finalTaken = false;
    std::string header;  // header bytes of the current frame; empty: no frame under way
    Payload data;        // its payload
    size_t off = 0;      // bytes of header and payload written
    std::chrono::steady_clock::time_point deadline;
    bool armed = false;  // waiting in epoll for room
    bool inEpoll = false;
  } w_;
};

class sender {
 public:
  using Duration = std::chrono::nanoseconds;
  // Called on the sender's task when a connection's write failed or passed its limit: the holder
  // unregisters it (its queue is then closed without a final message).
  using dropFn = std::function<void(const std::shared_ptr<hconn>&)>;

  sender(Duration writeLimit, dropFn drop, base::Logger log);
  ~sender();
  sender(const sender&) = delete;
  sender& operator=(const sender&) = delete;

  // Makes the epoll descriptors; fails when the system refuses them.
  base::Status open();
  // Opens and starts the task; fails when the system refuses a thread or the epoll descriptors.
  base::Status start();
  // Stops the task and waits for it (when there is one); connections still held are closed and
  // their gone set.
  void stop();

  // Without a task of its own: the descriptor that becomes readable when the sender has work or
  // a waiting connection has room; the owner's loop waits on it and then calls turn.
  int fd() const { return ep_; }
  // Writes what can be written now without waiting; returns the longest time in milliseconds the
  // owner may wait before the next turn (0: work is left; -1: no limit).
  int turn();

  // Takes over writing hc: the opening frames, then its queue, until the queue is closed and
  // drained (the final message last) or a write fails. hc's queue must notify this sender.
  void add(const std::shared_ptr<hconn>& hc, std::vector<frame> opening);

  // Marks hc as having work (the queue notifier).
  void wake(hconn* hc);

 private:
  using Clock = std::chrono::steady_clock;

  void loop();
  // One round of the writer; block: wait in epoll when nothing is to be done. Returns false once
  // stopped.
  bool step(bool block);
  void pump(const std::shared_ptr<hconn>& hc);
  // What nextFrame found.
  enum class next { frame, none, finished, tooLarge };
  // Takes the next frame to write into hc's write state.
  next nextFrame(const std::shared_ptr<hconn>& hc);
  void arm(hconn* hc);
  void fail(const std::shared_ptr<hconn>& hc);
  void finish(const std::shared_ptr<hconn>& hc);
  int waitMillis();

  const Duration writeLimit_;
  const dropFn drop_;
  const base::Logger log_;
  int ep_ = -1;    // epoll descriptor
  int wake_ = -1;  // eventfd that wakes a sleeping sender

  std::mutex mu_;
  std::vector<hconn*> dirty_;  // connections with work, possibly repeated or gone
  bool sleeping_ = false;      // the task waits in epoll with nothing dirty
  bool quit_ = false;
  size_t armed_ = 0;           // connections waiting in epoll (writer only)
  // The thread that runs turns: its own pushes need no wake-up, the next turn comes anyway.
  std::atomic<std::thread::id> owner_{};

  // Touched by the task only (and by stop() after the task ended).
  std::map<hconn*, std::shared_ptr<hconn>> live_;
  std::vector<std::shared_ptr<hconn>> added_;  // guarded by mu_: handed over by add()
  std::thread thread_;
};

}  // namespace dovrel::ptyhold
