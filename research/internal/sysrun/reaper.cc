// The one thread that reaps every supervisor this process started.
//
// A supervisor runs as long as its unit, so a thread blocked on each one would cost a service
// with many sessions a thread per session. Instead every supervisor's pidfd sits in one epoll
// set; the thread sleeps until one of them ends, reaps it and tells its starter.
#include <sys/epoll.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "research/internal/sysrun/sysrun.h"

namespace dovrel::sysrun {
namespace {

class reaper {
 public:
  reaper() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_) std::thread([this] { loop(); }).detach();
  }

  void follow(base::Process proc, std::function<void()> ended) {
    if (epoll_) {
      const int fd = proc.pidfd();
      std::lock_guard lock(mu_);
      struct epoll_event ev = {};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0) {
        followed_.emplace(fd, entry{std::move(proc), std::move(ended)});
        return;
      }
    }
    // Without the shared thread the old way still works: one waiting thread for this child.
    std::thread([p = std::move(proc), ended = std::move(ended)]() mutable {
      (void)p.Wait();
      ended();
    }).detach();
  }

 private:
  struct entry {
    base::Process proc;
    std::function<void()> ended;
  };

  void loop() {
    struct epoll_event events[16];
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events, 16, -1);
      for (int i = 0; i < n; ++i) {
        std::optional<entry> e;
        {
          std::lock_guard lock(mu_);
          auto it = followed_.find(events[i].data.fd);
          if (it == followed_.end()) continue;
          ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->first, nullptr);
          e.emplace(std::move(it->second));
          followed_.erase(it);
        }
        (void)e->proc.Wait();  // it has ended: this does not block
        e->ended();
      }
    }
  }

  base::UniqueFd epoll_;
  std::mutex mu_;
  std::map<int, entry> followed_;  // by pidfd; guarded by mu_
};

}  // namespace

void reapInBackground(base::Process proc, std::function<void()> ended) {
  static reaper* r = new reaper();  // lives as long as the process, like its thread
  r->follow(std::move(proc), std::move(ended));
}

}  // namespace dovrel::sysrun
