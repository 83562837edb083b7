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

// Idle workers wait on their own condition variable, newest first, so that a task wakes one
// warm thread and nobody else; the pool lock is held only to pick the worker.
class WorkerPool {
 public:
  static WorkerPool& Get() {
    static WorkerPool* pool = new WorkerPool();  // never destroyed, like its threads
    return *pool;
  }

  void Run(std::function<void()> task) {
    Worker* w = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        w = idle_.back();
        idle_.pop_back();
      }
    }
    if (w == nullptr) {
      // Every worker is busy (perhaps blocked): a new one takes the task.
      std::thread([this, t = std::move(task)]() mutable { Loop(std::move(t)); }).detach();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->task = std::move(task);
    }
    w->cv.notify_one();
  }

 private:
  static constexpr size_t kKeep = 8;  // idle workers kept without a time limit

  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> task;  // handed over by Run; empty while waiting
  };

  void Loop(std::function<void()> task) {
    Worker self;  // lives as long as this thread; in idle_ only while waiting
    for (;;) {
      task();
      task = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu_);
        idle_.push_back(&self);
      }
      std::unique_lock<std::mutex> lock(self.mu);
      while (!self.task) {
        if (self.cv.wait_for(lock, std::chrono::seconds(30)) != std::cv_status::timeout || self.task) continue;
        lock.unlock();
        {
          // Retire unless Run has just picked this worker (then it is no longer listed).
          std::lock_guard<std::mutex> pool_lock(mu_);
          auto it = std::find(idle_.begin(), idle_.end(), &self);
          if (it != idle_.end() && idle_.size() > kKeep) {
            idle_.erase(it);
            return;
          }
        }
        lock.lock();
      }
      task = std::move(self.task);
      self.task = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;  // waiting workers, the most recently idle last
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
