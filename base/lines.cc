/*
 * Next looks for a newline in the unread bytes and calls fill when there is none, until a line is
 * complete or input ends. fill may move or reallocate the buffer, so a returned view lasts only
 * until the next call. Offsets count from where the descriptor stood at construction.
 */
#include "base/lines.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "base/io.h"

namespace base {

// At least one byte, since doubling zero in fill would never make room.
LineReader::LineReader(int fd, size_t buffer, size_t max_line)
    : fd_(fd), max_line_(max_line), buf_(buffer > 0 ? buffer : 1, '\0') {}

Result<bool> LineReader::fill() {
  if (start_ > 0) {
    // Move the unfinished line to the front before reading behind it.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // With no room left, read would be asked for zero bytes and its 0 taken for the end of input.
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }
}

Result<bool> LineReader::Next(std::string_view* line, bool* terminated) {
  for (;;) {
    const char* begin = buf_.data() + start_;
    size_t pending = end_ - start_;
    const void* nl = std::memchr(begin + scanned_, '\n', pending - scanned_);
    if (nl != nullptr) {
      size_t len = static_cast<const char*>(nl) - begin;
      if (max_line_ > 0 && len > max_line_) return Fail("line too long", std::string(kLineTooLong));
      *line = std::string_view(begin, len);
      if (terminated != nullptr) *terminated = true;
      line_offset_ = consumed_;
      start_ += len + 1;
      consumed_ += len + 1;
      scanned_ = 0;
      return true;
    }
    scanned_ = pending;
    // Checked before the newline arrives, so an endless line cannot grow the buffer without bound.
    if (max_line_ > 0 && pending > max_line_) return Fail("line too long", std::string(kLineTooLong));
    if (eof_) {
      if (pending == 0) return false;
      *line = std::string_view(begin, pending);
      if (terminated != nullptr) *terminated = false;
      line_offset_ = consumed_;
      start_ = end_;
      consumed_ += pending;
      scanned_ = 0;
      return true;
    }
    auto more = fill();
    if (!more) return Fail(more.error());
  }
}

}  // namespace base
