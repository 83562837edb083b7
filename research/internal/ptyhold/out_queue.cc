#include "research/internal/ptyhold/out_queue.h"

#include "research/internal/dovrelapi/hold_frame.h"

namespace dovrel::ptyhold {

bool OutQueue::Push(char type, Payload payload, bool force) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return true;
    const size_t n = payload ? payload->size() : 0;
    if (!force && bytes_ + n > budget_) return false;
    msgs_.push_back(Frame{type, std::move(payload)});
    bytes_ += n;
    wake_ = true;
  }
  wakeCv_.notify_one();
  return true;
}

void OutQueue::Close(Payload final) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    final_ = std::move(final);
    if (!final_) {
      msgs_.clear();
      bytes_ = 0;
    }
    wake_ = true;
  }
  wakeCv_.notify_one();
}

OutQueue::Item OutQueue::Next() {
  std::lock_guard lock(mu_);
  Item item;
  if (msgs_.empty()) {
    item.closed = closed_;
    item.final = final_;
    return item;
  }
  Frame first = std::move(msgs_.front());
  msgs_.pop_front();
  size_t total = first.data ? first.data->size() : 0;
  bytes_ -= total;
  if (first.type == dovrelapi::kHoldFrameData) {
    // Join following output frames while they fit; an oversized first frame goes alone.
    size_t count = 0;
    size_t joined = total;
    for (const Frame& f : msgs_) {
      if (f.type != dovrelapi::kHoldFrameData) break;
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
  item.frame = std::move(first);
  return item;
}

void OutQueue::Wait() {
  std::unique_lock lock(mu_);
  wakeCv_.wait(lock, [this] { return wake_; });
  wake_ = false;
}

size_t OutQueue::QueuedBytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace dovrel::ptyhold
