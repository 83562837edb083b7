#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

#include "base/http/io_internal.h"

namespace base::http::internal {

net::io_context& Io() {
  struct State {
    net::io_context ctx;
    net::executor_work_guard<net::io_context::executor_type> guard{ctx.get_executor()};
  };
  // Never destroyed: handlers and sockets may outlive any one owner, up to process exit.
  static State* state = [] {
    auto* s = new State();
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      std::thread([s] {
        for (;;) {
          try {
            s->ctx.run();
            return;
          } catch (...) {
            // A handler threw; the loop goes on for everybody else.
          }
        }
      }).detach();
    }
    return s;
  }();
  return state->ctx;
}

namespace {

class WorkerPool {
 public:
  static WorkerPool& Get() {
    static WorkerPool* pool = new WorkerPool();  // never destroyed, like its threads
    return *pool;
  }

  void Run(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
    // Every queued task needs an idle worker of its own, or a task could wait behind one that
    // blocks.
    if (queue_.size() > idle_) {
      ++idle_;
      std::thread([this] { Loop(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr size_t kKeep = 8;  // idle workers kept without a time limit

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        if (cv_.wait_for(lock, std::chrono::seconds(30)) == std::cv_status::timeout &&
            queue_.empty() && idle_ > kKeep) {
          --idle_;
          return;
        }
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // workers not running a task (waiting, or started and not yet waiting)
};

}  // namespace

void RunTask(std::function<void()> task) { WorkerPool::Get().Run(std::move(task)); }

std::string FormatEndpoint(const net::generic::stream_protocol::endpoint& ep) {
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(ep.data());
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "@";
}

void SetNoDelay(Socket& s) {
  ErrorCode ec;
  auto ep = s.local_endpoint(ec);
  if (ec) return;
  int family = ep.protocol().family();
  if (family != AF_INET && family != AF_INET6) return;
  int one = 1;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace base::http::internal
