#include "research/internal/ptyhold/ring.h"

#include <algorithm>
#include <cstring>

namespace dovrel::ptyhold {

ring::ring(size_t size) : buf_(size) {}

void ring::Write(std::string_view b) {
  const size_t cap = buf_.size();
  if (b.size() >= cap) {
    std::memcpy(buf_.data(), b.data() + (b.size() - cap), cap);
    pos_ = 0;
    full_ = true;
    return;
  }
  const size_t first = std::min(b.size(), cap - pos_);
  std::memcpy(buf_.data() + pos_, b.data(), first);
  if (first < b.size()) {
    std::memcpy(buf_.data(), b.data() + first, b.size() - first);
    full_ = true;
  }
  pos_ = (pos_ + b.size()) % cap;
  if (pos_ == 0 && !b.empty()) full_ = true;
}

std::string ring::Bytes() const {
  if (!full_) return std::string(buf_.data(), pos_);
  std::string out;
  out.reserve(buf_.size());
  out.append(buf_.data() + pos_, buf_.size() - pos_);
  out.append(buf_.data(), pos_);
  return out;
}

std::string ring::Tail(size_t n) const {
  if (n >= Len()) return Bytes();
  if (n <= pos_) return std::string(buf_.data() + pos_ - n, n);
  // Wrapped: the part before pos_ comes from the end of the buffer.
  const size_t fromEnd = n - pos_;
  std::string out;
  out.reserve(n);
  out.append(buf_.data() + buf_.size() - fromEnd, fromEnd);
  out.append(buf_.data(), pos_);
  return out;
}

}  // namespace dovrel::ptyhold
