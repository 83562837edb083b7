// The shares that keep one caller from holding what everyone's requests need, and the locks of
// uploads in progress.
#include <sched.h>

#include <algorithm>

#include "research/cmd/dovreld/teamfiles/internal.h"
#include "research/cmd/dovreld/teamfiles/teamfiles.h"

namespace dovrel::dovreld::teamfiles {

// Gives 16 places for each processor this process may run on, so a process bound to 4 gets 64. If
// the kernel does not answer, one processor is assumed.
size_t defaultUploadShare() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(1, CPU_COUNT(&cpus)) : 1;
  return static_cast<size_t>(16 * n);
}

base::Error overShare(ResponseWriter& w, std::string_view what) {
  w.header().Set("Retry-After", std::to_string(kRetryAfter));
  return apiErr(429, "too_many_requests", "{}太多，请稍后再试。", what);
}

// Keys at zero are erased, so the map holds just the callers with a running request. All waiters
// are woken because they wait for different keys, and a single wake-up could go to one whose share
// is still full.
callerShare::ticket::~ticket() {
  if (share_ == nullptr) return;
  {
    std::lock_guard lock(share_->mu_);
    auto it = share_->held_.find(key_);
    if (it != share_->held_.end() && --it->second == 0) share_->held_.erase(it);
  }
  share_->freed_.notify_all();
}

std::optional<callerShare::ticket> callerShare::take(const std::string& key) {
  std::lock_guard lock(mu_);
  size_t& n = held_[key];
  if (n >= limit_) return std::nullopt;
  ++n;
  return ticket(this, key);
}

// The mutex is held from the check to the increment, so two woken waiters cannot take the same
// place.
base::Result<callerShare::ticket> callerShare::wait(const base::Context& ctx, const std::string& key) {
  std::unique_lock lock(mu_);
  auto room = [&] {
    auto it = held_.find(key);
    return it == held_.end() || it->second < limit_;
  };
  if (!freed_.wait(lock, ctx.token(), room)) return base::Fail(ctx.Err().value_or(base::Error("context ended")));
  ++held_[key];
  return ticket(this, key);
}

uploadLocks::held::~held() {
  if (locks_ == nullptr) return;
  {
    std::lock_guard lock(locks_->mu_);
    locks_->busy_.erase(id_);
  }
  locks_->freed_.notify_all();
}

// Holds one id for one request at a time; the next request for that id waits until the held value
// is destroyed or its own context ends.
base::Result<uploadLocks::held> uploadLocks::lock(const base::Context& ctx, const std::string& id) {
  std::unique_lock lock(mu_);
  if (!freed_.wait(lock, ctx.token(), [&] { return !busy_.contains(id); })) {
    return base::Fail(ctx.Err().value_or(base::Error("context ended")));
  }
  busy_.insert(id);
  return held(this, id);
}

}  // namespace dovrel::dovreld::teamfiles
