/*
 * Holds frames between the threads that push them and the writer that takes them, with mu_
 * guarding all changing state. push() and close() change the queue under the lock, then signal
 * after releasing it; next() hands out one frame, merging neighbouring output. A notified writer
 * should call next() until it gets no frame, because only an empty result or wait() re-arms the
 * notifier.
 */
#include "research/internal/ptyhold/out_queue.h"

#include "research/internal/dovrelapi/hold_frame.h"

namespace dovrel::ptyhold {

bool outQueue::wakeLocked() {
  const bool first = !wake_;
  wake_ = true;
  return first;
}

void outQueue::wakeUp(bool first) {
  wakeCv_.notify_one();
  if (first && notify_) notify_();
}

bool outQueue::push(char type, Payload payload, bool force) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    const size_t n = payload ? payload->size() : 0;
    // Forced bytes count here too, so a large forced frame makes output refused until next() has
    // drained enough.
    if (!force && bytes_ + n > budget_) return false;
    msgs_.push_back(frame{type, std::move(payload)});
    bytes_ += n;
    first = wakeLocked();
  }
  wakeUp(first);
  return true;
}

void outQueue::close(Payload final) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    final_ = std::move(final);
    if (!final_) {
      msgs_.clear();
      bytes_ = 0;
    }
    first = wakeLocked();
  }
  wakeUp(first);
}

outQueue::Item outQueue::next() {
  std::lock_guard lock(mu_);
  Item item;
  if (msgs_.empty()) {
    // Cleared under the lock that found the queue empty, so a push right after this sees no
    // pending wake-up and notifies.
    wake_ = false;
    item.closed = closed_;
    item.final = final_;
    return item;
  }
  frame first = std::move(msgs_.front());
  msgs_.pop_front();
  size_t total = first.data ? first.data->size() : 0;
  bytes_ -= total;
  if (first.typ == dovrelapi::kHoldFrameData) {
    // Join following output frames while they fit; an oversized first frame goes alone.
    size_t count = 0;
    size_t joined = total;
    // Measures first and copies later, so the buffer is allocated once and a lone frame keeps its
    // shared payload uncopied. Stopping at the first other frame type preserves the order.
    for (const frame& f : msgs_) {
      if (f.typ != dovrelapi::kHoldFrameData) break;
      const size_t n = f.data ? f.data->size() : 0;
      if (joined + n > kMaxJoin) break;
      joined += n;
      ++count;
    }
    if (count > 0) {
      std::string buf;
      buf.reserve(joined);
      if (first.data) buf.append(*first.data);
      for (size_t i = 0; i < count; ++i) {
        if (msgs_.front().data) buf.append(*msgs_.front().data);
        bytes_ -= msgs_.front().data ? msgs_.front().data->size() : 0;
        msgs_.pop_front();
      }
      first.data = MakePayload(std::move(buf));
    }
  }
  item.msg = std::move(first);
  return item;
}

void outQueue::wait() {
  std::unique_lock lock(mu_);
  wakeCv_.wait(lock, [this] { return wake_; });
  wake_ = false;
}

size_t outQueue::queuedBytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace dovrel::ptyhold
