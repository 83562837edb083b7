/*
 * Turns system calls on descriptors into Status and Result values, and errno values into errors
 * whose text, code and Errno payload agree. The three error makers share ErrnoText and CodeFor.
 * The file readers build on each other: ReadRegularFile asks ReadFileLimited for one byte more
 * than its limit, which opens through OpenRegular and OpenRegularAt and then reads with
 * ReadAllLimited. The descriptor is held by a UniqueFd from the moment it is opened, so each error
 * return closes it.
 */
#include "base/io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

std::string ErrnoText(int err) {
  // The text does not depend on the locale, and the result is null for an unknown errno. EIO gives
  // "Input/output error", which leaves here as "input/output error".
  const char* d = strerrordesc_np(err);
  if (d == nullptr) return "errno " + std::to_string(err);
  std::string text(d);
  // The C library capitalises the first word only ("No such file or directory").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {

std::string CodeFor(int err) {
  switch (err) {
    case ENOENT:
      return std::string(kNotExist);
    case EEXIST:
    // POSIX lets a call on a directory that is not empty fail with either value, so both get one
    // code.
    case ENOTEMPTY:
      return std::string(kExist);
    case EACCES:
    case EPERM:
      return std::string(kPermission);
    default:
      return {};
  }
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(text), CodeFor(err)).WithPayload(Errno{err});
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  std::string text(op);
  text.append(" ").append(from).append(" ").append(to).append(": ").append(ErrnoText(err));
  return Error(std::move(text), CodeFor(err)).WithPayload(Errno{err});
}

Error ErrnoError(std::string_view op, int err) {
  std::string text(op);
  text.append(": ").append(ErrnoText(err));
  return Error(std::move(text), CodeFor(err)).WithPayload(Errno{err});
}

// fd must not be the descriptor already held: it would be closed and then kept.
void UniqueFd::reset(int fd) {
  // close() may report EINTR after the descriptor is already gone; never retry it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      // errno is read before any other call can change it. With n = 0 the loop is skipped and
      // nothing is read.
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (r == 0) {
      if (got == 0) return Fail("EOF", std::string(kEOF));
      return Fail("unexpected EOF", std::string(kUnexpectedEOF));
    }
    got += static_cast<size_t>(r);
  }
  return Ok();
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

Result<std::string> ReadAllLimited(int fd, size_t max) {
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    // The last read shrinks to what is left: with max 100000 the reads ask for 65536 and then at
    // most 34464 bytes.
    size_t want = std::min(sizeof buf, max - out.size());
    ssize_t r = ::read(fd, buf, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

Result<UniqueFd> Open(std::string_view path, int flags, unsigned mode) {
  std::string p(path);
  for (;;) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR) continue;
    return Fail(PathError("open", path, errno));
  }
}

Result<UniqueFd> OpenRegularAt(int dir, std::string_view name, std::string_view path, Links links) {
  // O_NONBLOCK keeps open() itself from waiting for a FIFO's writer or a device.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  const std::string n(name);
  UniqueFd fd;
  for (;;) {
    // A failed openat resets -1 to -1, which closes nothing, so errno is still openat's on the
    // next lines.
    fd.reset(::openat(dir, n.c_str(), flags));
    if (fd.valid()) break;
    if (errno != EINTR) return Fail(PathError("open", path, errno));
  }
  struct stat st;
  // Asks about the opened descriptor, not the path, so a rename in between cannot change which
  // file was checked.
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error("read " + std::string(path) + ": not a regular file", std::string(kNotRegular)));
  }
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<UniqueFd> OpenRegular(std::string_view path, Links links) {
  return OpenRegularAt(AT_FDCWD, path, path, links);
}

Result<std::string> ReadFileLimited(std::string_view path, size_t max, Links links) {
  auto fd = OpenRegular(path, links);
  if (!fd) return Fail(fd.error());
  auto data = ReadAllLimited(fd->get(), max);
  // The error is rebuilt to name the path. ReadAllLimited fails through ErrnoError alone, so the
  // payload is there; a new failure in it must carry an Errno too.
  if (!data) return Fail(PathError("read", path, data.error().As<Errno>()->value));
  return data;
}

Result<std::string> ReadRegularFile(std::string_view path, size_t max, Links links) {
  // With max 16 and a 100-byte file, 17 bytes are read and 17 > 16 fails. The largest size_t is
  // passed unchanged, since adding 1 would wrap to 0.
  auto data = ReadFileLimited(path, max == static_cast<size_t>(-1) ? max : max + 1, links);
  if (!data) return Fail(data.error());
  if (data->size() > max) {
    return Fail(Error("read " + std::string(path) + ": file larger than " + std::to_string(max) + " bytes",
                      std::string(kTooLarge)));
  }
  return data;
}

}  // namespace base
