// conn: one accepted connection on the holder's socket, and the frame I/O on it.
//
// Several tasks use one connection (its reader and the holder's writer), so closing it only shuts
// it down (which wakes a waiting read or write); the descriptor is released when the last user
// drops the object, so it can never be reused under a task still holding it. The socket is
// non-blocking: reads and writes wait in poll within their frame's time limit. All methods may be
// called from several threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string_view>

#include "base/error.h"
#include "research/internal/dovrelapi/hold_frame.h"

namespace dovrel::ptyhold {

class conn {
 public:
  // Takes ownership of a connected socket and makes it non-blocking.
  explicit conn(int fd);
  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  int fd() const { return fd_; }
  // Shuts the connection down in both directions; later calls do nothing.
  void close();
  // Returns true once close() was called.
  bool closed() const { return closed_.load(); }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

// Writes one frame, which must be through within limit; returns true when it was written whole. A
// payload over the frame limit counts as a failed write.
bool writeFrame(conn& c, char type, std::string_view payload, std::chrono::nanoseconds limit);

// Reads one frame within limits (see dovrelapi::HoldFrameLimits).
base::Result<dovrelapi::HoldFrame> readFrame(conn& c, const dovrelapi::HoldFrameLimits& limits);

// Returns the user id of the process that connected (from the socket's peer credentials).
base::Result<uid_t> peerUID(const conn& c);

// Succeeds when uid is want, else "peer uid <uid> is not the holder's uid <want>".
base::Status checkPeer(uid_t uid, uid_t want);

}  // namespace dovrel::ptyhold
