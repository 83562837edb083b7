/*
 * Cuts a byte stream into frames: it checks the header at start_, waits until the payload is
 * complete, then copies it out and moves start_ on. The buffer is compacted when no whole frame is
 * left.
 */
#include "research/cmd/dovreld/sessions/hold_stream.h"

#include "base/strings.h"

namespace dovrel::dovreld::sessions {

base::Result<std::optional<dovrelapi::HoldFrame>> holdStream::next() {
  const size_t have = buf_.size() - start_;
  if (have < dovrelapi::kHoldFrameHeader) {
    if (start_ > 0) {
      // Nothing handed out waits any more: keep only the unfinished rest.
      buf_.erase(0, start_);
      start_ = 0;
    }
    return std::optional<dovrelapi::HoldFrame>();
  }
  const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  // Failing leaves start_ in place, so later calls meet the same header and fail again.
  if (h[0] != dovrelapi::kHoldFrameJSON && h[0] != dovrelapi::kHoldFrameData) {
    return base::Fail("holder frame: unknown type " + base::QuoteRune(h[0]));
  }
  // The length is big-endian: bytes 0, 1, 17, 112 give 65536 + 4352 + 112 = 70000.
  const size_t n = (size_t{h[1]} << 24) | (size_t{h[2]} << 16) | (size_t{h[3]} << 8) | h[4];
  if (n > dovrelapi::kMaxHoldFramePayload) return base::Fail(dovrelapi::ErrHoldFrameTooLarge());
  if (have < dovrelapi::kHoldFrameHeader + n) {
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    return std::optional<dovrelapi::HoldFrame>();
  }
  dovrelapi::HoldFrame f;
  f.type = static_cast<char>(h[0]);
  f.payload.assign(buf_, start_ + dovrelapi::kHoldFrameHeader, n);
  start_ += dovrelapi::kHoldFrameHeader + n;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return std::optional<dovrelapi::HoldFrame>(std::move(f));
}

}  // namespace dovrel::dovreld::sessions
