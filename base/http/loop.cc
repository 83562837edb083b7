#include "base/http/loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/http/io_internal.h"

namespace base::http {

using namespace internal;

void Post(std::function<void()> fn) { net::post(Io(), std::move(fn)); }

struct LoopTimer::State {
  explicit State(net::io_context& io) : timer(io) {}
  std::mutex mu;  // the timer object is not safe across threads
  net::steady_timer timer;
  uint64_t gen = 0;  // guarded by mu: the arming that may still call
};

LoopTimer::LoopTimer() : state_(std::make_shared<State>(Io())) {}

LoopTimer::~LoopTimer() { Cancel(); }

void LoopTimer::Arm(std::chrono::steady_clock::duration d, std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  const uint64_t gen = ++state_->gen;
  state_->timer.expires_after(d);
  state_->timer.async_wait([weak = std::weak_ptr<State>(state_), gen, fn = std::move(fn)](ErrorCode ec) {
    if (ec) return;
    auto st = weak.lock();
    if (!st) return;
    {
      std::lock_guard lock(st->mu);
      if (st->gen != gen) return;
    }
    fn();
  });
}

void LoopTimer::Cancel() {
  std::lock_guard lock(state_->mu);
  ++state_->gen;
  state_->timer.cancel();
}

struct LoopReader::State {
  State(net::posix::stream_descriptor d, size_t n) : desc(std::move(d)), max(n), buf(std::min(n, kSmall)) {}
  // An idle reader keeps a small buffer; a read that fills it lets the next one take four times
  // as much (up to max), and a small read brings it back.
  static constexpr size_t kSmall = 4096;
  void Fit(size_t n) {
    if (n == 0) return;
    size_t want = buf.size();
    if (n == buf.size()) want = std::min(max, buf.size() * 4);
    if (n < kSmall / 2 && buf.size() > kSmall) want = kSmall;
    if (want != buf.size()) {
      buf.resize(want);
      buf.shrink_to_fit();
    }
  }
  std::mutex mu;  // the descriptor object is not safe across threads
  net::posix::stream_descriptor desc;
  const size_t max;
  std::vector<char> buf;  // one read at a time fills it
  size_t last = 0;        // the size of the last read, to fit the buffer before the next
  bool stopped = false;   // guarded by mu
};

LoopReader::LoopReader(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<LoopReader>> LoopReader::Make(int fd, size_t buffer) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail("read descriptor: " + std::string(std::strerror(errno)));
  ErrorCode ec;
  net::posix::stream_descriptor d(Io());
  d.assign(dup, ec);
  if (ec) {
    ::close(dup);
    return Fail("read descriptor: " + ec.message());
  }
  return std::make_unique<LoopReader>(std::make_shared<State>(std::move(d), std::max<size_t>(buffer, 1)));
}

LoopReader::~LoopReader() { Stop(); }

void LoopReader::Read(std::function<void(Result<std::string_view>)> fn) {
  std::unique_lock lock(state_->mu);
  if (state_->stopped) {
    lock.unlock();
    Post([fn = std::move(fn)] { fn(Fail("read descriptor: stopped", std::string(kCanceled))); });
    return;
  }
  state_->Fit(std::exchange(state_->last, 0));
  // A read, not a readiness wait: the loops watch descriptors edge-triggered, and a read is tried
  // at once, so input that came before the call is never missed.
  state_->desc.async_read_some(
      net::buffer(state_->buf), [st = state_, fn = std::move(fn)](ErrorCode ec, size_t n) {
        bool stopped;
        {
          std::lock_guard lock(st->mu);
          stopped = st->stopped;
        }
        if (stopped || ec == net::error::operation_aborted) {
          return fn(Fail("read descriptor: stopped", std::string(kCanceled)));
        }
        if (ec == net::error::eof) return fn(Fail("EOF", std::string(kEOF)));
        if (ec) return fn(Fail("read descriptor: " + ec.message()));
        st->last = n;
        fn(std::string_view(st->buf.data(), n));
      });
}

void LoopReader::Stop() {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  ErrorCode ec;
  state_->desc.cancel(ec);
}

}  // namespace base::http
