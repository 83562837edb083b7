// File descriptors and system-call errors.
//
// UniqueFd owns one descriptor and closes it once. ReadFull/WriteAll loop over short reads and
// writes and EINTR; ReadFull tells a clean end of input (kEOF, nothing read) from input cut short
// (kUnexpectedEOF). System-call failures become Errors whose text reads "open /x: no such file or
// directory": the operation, the path when there is one, and the lower-case system text. ENOENT
// carries the code kNotExist, EEXIST kExist, EACCES/EPERM kPermission, and every such error carries
// the errno as an Errno payload (err.As<base::Errno>()).
//
// UniqueFd is not synchronized; the free functions are safe to call from several threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// Code of errors caused by EACCES or EPERM.
inline constexpr std::string_view kPermission = "permission";

// Payload of errors made from an errno value.
struct Errno {
  int value = 0;
};

// Returns the system's text for an errno value in lower case ("no such file or directory").
std::string ErrnoText(int err);

// Returns an error "op path: text" for a failed call on a path, with the code that fits err.
Error PathError(std::string_view op, std::string_view path, int err);

// Returns an error "op from to: text" for a failed call on two paths (rename, link).
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err);

// Returns an error "op: text" for a failed call without a path, with the code that fits err.
Error ErrnoError(std::string_view op, int err);

// Owns a file descriptor; closes it on destruction. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // Returns the descriptor (-1 when none) and keeps owning it.
  int get() const { return fd_; }
  // Returns true iff a descriptor is held.
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership and returns the descriptor.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;  // owned descriptor, or -1
};

// Reads exactly n bytes into buf. Fails with kEOF when the input ends before the first byte and
// with kUnexpectedEOF when it ends after some but not all of them.
Status ReadFull(int fd, void* buf, size_t n);

// Writes all of data, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data);

// Reads from fd until end of input, keeping at most max bytes (the rest stays unread).
Result<std::string> ReadAllLimited(int fd, size_t max);

// Largest file ReadRegularFile takes when its caller names no limit of its own. Files that
// agents and training programs write are read through these functions, and a few such files
// must never cost the service more memory than this each.
inline constexpr size_t kMaxFileRead = size_t{64} << 20;

// Code of ReadRegularFile's error for a file larger than the limit.
inline constexpr std::string_view kTooLarge = "too_large";

// Code of OpenRegular's error for a path that is there but is no regular file.
inline constexpr std::string_view kNotRegular = "not_regular";

// Whether a final symbolic link of the path is followed.
enum class Links {
  kFollow,  // the link's target is opened (and must itself be a regular file)
  kRefuse,  // a link fails as open(2) with O_NOFOLLOW does (ELOOP)
};

// Opens path for reading (blocking reads) when it is a regular file. Anything else (a FIFO, a
// device, a directory, a socket) is refused ("read <path>: not a regular file") without waiting
// for a FIFO's writer or touching the device: the open itself does not block. That error carries
// the code kNotRegular.
Result<UniqueFd> OpenRegular(std::string_view path, Links links = Links::kFollow);

// As OpenRegular for the entry name of the open directory dir (AT_FDCWD: the working directory);
// errors name path, the entry's full path as the caller shows it.
Result<UniqueFd> OpenRegularAt(int dir, std::string_view name, std::string_view path,
                               Links links = Links::kFollow);

// Returns the first max bytes of the regular file at path (all of it when shorter), opened as
// OpenRegular does. Ask for max+1 to tell "exactly max" from "longer".
Result<std::string> ReadFileLimited(std::string_view path, size_t max, Links links = Links::kFollow);

// Returns the whole regular file at path, opened as OpenRegular does. A file holding more than
// max bytes fails with kTooLarge ("read <path>: file larger than <max> bytes"); no more than
// max+1 bytes are read to find that out.
Result<std::string> ReadRegularFile(std::string_view path, size_t max = kMaxFileRead,
                                    Links links = Links::kFollow);

// Opens path with open(2) flags | O_CLOEXEC.
Result<UniqueFd> Open(std::string_view path, int flags, unsigned mode = 0);

}  // namespace base
