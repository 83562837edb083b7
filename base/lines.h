// Reading text one line at a time.
//
// LineReader reads a descriptor through a buffer and hands out its lines without their "\n". A
// line may be longer than the buffer (the buffer grows to hold it) unless a limit is set, and the
// reader remembers where each line began, so a caller can come back to it later with pread. The
// last line of the input is handed out even without a "\n" after it; the caller is told which.
//
// A LineReader is not synchronized; it does not own its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Code of the error for a line longer than the reader's limit.
inline constexpr std::string_view kLineTooLong = "line_too_long";

class LineReader {
 public:
  // Reads fd, first through a buffer of `buffer` bytes. A line longer than max_line bytes (0: no
  // limit) fails with kLineTooLong.
  explicit LineReader(int fd, size_t buffer = 64 << 10, size_t max_line = 0);

  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the next line into *line (valid until the next call) and sets *terminated to whether a
  // "\n" ended it. Returns false at the end of input. A read error is returned as "read: <text>".
  Result<bool> Next(std::string_view* line, bool* terminated = nullptr);

  // Returns the byte offset at which the last line handed out begins.
  uint64_t offset() const { return line_offset_; }

 private:
  // Reads more input behind the buffered bytes; returns false at the end of input.
  Result<bool> fill();

  int fd_;
  size_t max_line_;
  std::string buf_;          // buf_[start_, end_) holds bytes read but not yet handed out
  size_t start_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;       // bytes after start_ already known to hold no "\n"
  bool eof_ = false;         // the descriptor reported the end of input
  uint64_t consumed_ = 0;    // offset of buf_[start_] in the input
  uint64_t line_offset_ = 0;
};

}  // namespace base
