// conn: one accepted connection on the holder's socket, and the frame I/O on it.
//
// Several tasks use one connection (its reader and its writer), so closing it only shuts it down
// (which wakes a blocked read or write); the descriptor is released when the last user drops the
// object, so it can never be reused under a task still holding it. All methods may be called from
// several threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string_view>

#include "base/error.h"

namespace dovrel::ptyhold {

// How long one frame write may stall before the connection counts as gone.
inline constexpr std::chrono::seconds kWriteTimeout{10};

class conn {
 public:
  // Takes ownership of a connected socket.
  explicit conn(int fd) : fd_(fd) {}
  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  int fd() const { return fd_; }
  // Shuts the connection down in both directions; later calls do nothing.
  void close();
  // Returns true once close() was called.
  bool closed() const { return closed_.load(); }

  // Makes each later read fail when no byte arrives for d; zero clears the limit.
  base::Status setReadTimeout(std::chrono::milliseconds d);
  // Makes each later write fail when it cannot go on for d; zero clears the limit.
  base::Status setWriteTimeout(std::chrono::milliseconds d);

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

// Writes one frame; returns true when it was written whole. A payload over the frame limit counts
// as a failed write.
bool writeFrame(conn& c, char type, std::string_view payload);

// Returns the user id of the process that connected (from the socket's peer credentials).
base::Result<uid_t> peerUID(const conn& c);

// Succeeds when uid is want, else "peer uid <uid> is not the holder's uid <want>".
base::Status checkPeer(uid_t uid, uid_t want);

}  // namespace dovrel::ptyhold
