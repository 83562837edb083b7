// holdStream: the frames of a holder connection read on an event loop, as they arrive in pieces.
//
// A relay that reads a holder's socket without a thread of its own gets its bytes in arbitrary
// pieces; feed takes each piece and next hands out the whole frames. The rules are those of a
// blocking frame read: an unknown type or an oversized length ends the stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "research/internal/dovrelapi/hold_frame.h"

namespace dovrel::dovreld::sessions {

class holdStream {
 public:
  // Appends bytes that arrived.
  void feed(std::string_view bytes) { buf_.append(bytes.data(), bytes.size()); }
  // Takes the next whole frame: none while it has not fully arrived, an error when the stream is
  // out of step (every later call answers it again).
  base::Result<std::optional<dovrelapi::HoldFrame>> next();
  // Returns true iff bytes of an unfinished frame are waiting.
  bool partial() const { return start_ < buf_.size(); }

 private:
  std::string buf_;
  size_t start_ = 0;  // the first byte not yet handed out
};

}  // namespace dovrel::dovreld::sessions
