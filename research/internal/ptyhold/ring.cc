/*
 * Keeps the newest bytes in a fixed circular buffer, with pos_ and full_ together telling where
 * the oldest byte lies.
 */
#include "research/internal/ptyhold/ring.h"

#include <algorithm>
#include <cstring>

namespace dovrel::ptyhold {

ring::ring(size_t size) : buf_(new char[size]), size_(size) {}

void ring::Write(std::string_view b) {
  const size_t cap = size_;
  if (b.size() >= cap) {
    std::memcpy(buf_.get(), b.data() + (b.size() - cap), cap);
    pos_ = 0;
    full_ = true;
    return;
  }
  // With size 8 and pos_ 5, writing 5 bytes puts 3 at the end and 2 at the start, leaving pos_ at
  // 2.
  const size_t first = std::min(b.size(), cap - pos_);
  std::memcpy(buf_.get() + pos_, b.data(), first);
  if (first < b.size()) {
    std::memcpy(buf_.get(), b.data() + first, b.size() - first);
    full_ = true;
  }
  pos_ = (pos_ + b.size()) % cap;
  // A write ending exactly at the end copies nothing to the start, yet fills the ring; without
  // this Len() would be 0.
  if (pos_ == 0 && !b.empty()) full_ = true;
}

std::string ring::Bytes() const {
  if (!full_) return std::string(buf_.get(), pos_);
  std::string out;
  out.reserve(size_);
  out.append(buf_.get() + pos_, size_ - pos_);
  out.append(buf_.get(), pos_);
  return out;
}

std::string ring::Tail(size_t n) const {
  if (n >= Len()) return Bytes();
  if (n <= pos_) return std::string(buf_.get() + pos_ - n, n);
  // Wrapped: the part before pos_ comes from the end of the buffer.
  const size_t fromEnd = n - pos_;
  std::string out;
  out.reserve(n);
  out.append(buf_.get() + size_ - fromEnd, fromEnd);
  out.append(buf_.get(), pos_);
  return out;
}

}  // namespace dovrel::ptyhold
