// ring: the last bytes a terminal printed, for clients that attach later.
//
// A fixed buffer allocated once; writing never allocates. The ring does not count the bytes ever
// written: the holder keeps that count and the ring always holds the last Len() bytes before it.
// Not synchronized: the holder reads and writes it under its own lock.
#pragma once

#include <cstddef>
#include <string>
#include <memory>
#include <string_view>

namespace dovrel::ptyhold {

class ring {
 public:
  // Makes a ring that holds up to size bytes (size > 0).
  explicit ring(size_t size);

  // Appends bytes, overwriting the oldest when full.
  void Write(std::string_view bytes);
  // Returns the number of bytes held.
  size_t Len() const { return full_ ? size_ : pos_; }
  // Returns the capacity.
  size_t Cap() const { return size_; }
  // Returns a copy of every byte held, oldest first.
  std::string Bytes() const;
  // Returns a copy of the last n bytes written (all of them when n >= Len()).
  std::string Tail(size_t n) const;

 private:
  // Left uninitialised: the pages of a large ring cost memory only once output reaches them.
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t pos_ = 0;     // where the next byte goes; 0 <= pos_ < size_
  bool full_ = false;  // the ring has wrapped: held bytes are buf_[pos_:] then buf_[:pos_]
};

}  // namespace dovrel::ptyhold
