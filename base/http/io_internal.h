// Internal to base/http: the shared I/O threads, the worker pool and the bridge between them.
// Included only by this package's .cc files (it pulls in Boost.Asio).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "base/error.h"

namespace base::http::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
using ErrorCode = boost::system::error_code;
// One socket type for TCP and Unix-socket connections.
using Socket = net::generic::stream_protocol::socket;
using Strand = net::strand<net::io_context::executor_type>;

// Returns the process-wide I/O context; its threads start on first use and run until exit.
net::io_context& Io();

// Runs task on a worker thread. Workers are added whenever all are busy, so a task may block
// without delaying others; idle workers beyond a few end after a while.
void RunTask(std::function<void()> task);

// Lets a worker thread wait for an asynchronous operation. Never wait on an I/O thread.
class Waiter {
 public:
  // Records the outcome and wakes the waiting thread.
  void Done(ErrorCode ec = {}, size_t n = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    ec_ = ec;
    n_ = n;
    done_ = true;
    cv_.notify_one();  // under the lock: the waiter may destroy *this as soon as it wakes
  }
  // Blocks until Done has been called; returns its arguments.
  std::pair<ErrorCode, size_t> Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return {ec_, n_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  ErrorCode ec_;
  size_t n_ = 0;
};

// Formats a peer address as "ip:port", "[ip6]:port", or "@" for a Unix socket.
std::string FormatEndpoint(const net::generic::stream_protocol::endpoint& ep);

// Turns off Nagle's algorithm on TCP sockets; a no-op on Unix sockets.
void SetNoDelay(Socket& s);

// Implemented by the server's response writer: hands the connection's socket to the WebSocket
// code. pending holds bytes read past the request's header.
struct TakenSocket {
  Socket socket;
  std::string pending;
  std::string remote_addr;
};
class SocketTaker {
 public:
  virtual ~SocketTaker() = default;
  // Takes the socket; fails when the answer has started or the connection is gone.
  virtual Result<TakenSocket> TakeSocket() = 0;
};

}  // namespace base::http::internal
