#include "research/cmd/dovreld/sessions/out_queue.h"

namespace dovrel::dovreld::sessions {

void outQueue::wakeLocked() {
  wake_ = true;
  cv_.notify_one();
}

bool outQueue::push(wsMsg m, bool force) {
  std::lock_guard lock(mu_);
  if (closed_) return true;
  if (!force && bytes_ + m.data.size() > budget_) return false;
  bytes_ += m.data.size();
  msgs_.push_back(std::move(m));
  wakeLocked();
  return true;
}

void outQueue::close(std::optional<std::string> final) {
  std::lock_guard lock(mu_);
  if (!closed_) {
    closed_ = true;
    final_ = std::move(final);
    if (!final_) {
      msgs_.clear();
      bytes_ = 0;
    }
  }
  wakeLocked();
}

void outQueue::dropData() {
  std::lock_guard lock(mu_);
  std::erase_if(msgs_, [&](const wsMsg& m) {
    if (!m.binary) return false;
    bytes_ -= m.data.size();
    return true;
  });
}

size_t outQueue::queuedBytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

outQueue::item outQueue::next() {
  std::lock_guard lock(mu_);
  item it;
  if (msgs_.empty()) {
    it.closed = closed_;
    it.final = final_;
    return it;
  }
  wsMsg m = std::move(msgs_.front());
  msgs_.pop_front();
  bytes_ -= m.data.size();
  if (m.binary) {
    while (!msgs_.empty() && msgs_.front().binary && m.data.size() + msgs_.front().data.size() <= kMaxJoin) {
      m.data += msgs_.front().data;
      bytes_ -= msgs_.front().data.size();
      msgs_.pop_front();
    }
    m.acct = m.data.size();
  }
  it.msg = std::move(m);
  return it;
}

void outQueue::waitUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, t, [this] { return wake_; });
  wake_ = false;
}

}  // namespace dovrel::dovreld::sessions
