#include "research/internal/dovrelapi/hold_frame.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace dovrel::dovrelapi {
namespace {

// TODO(holder): switch to base/io.h's ReadFull/WriteAll once it lands.
base::Error errnoError(std::string_view op, int err) {
  return base::Error(std::string(op) + ": " + std::strerror(err));
}

// Reads exactly n bytes. Returns how many bytes were read before the stream ended (n on success).
base::Result<size_t> readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      return base::Fail(errnoError("read", errno));
    }
  }
  return got;
}

base::Status writeAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(errnoError("write", errno));
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

std::string quoteByte(unsigned char c) {
  // A byte in a message is shown as a character literal, as the peers print it.
  static const char* hex = "0123456789abcdef";
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
    case '\'': return "'\\''";
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  if (c < 0x20 || c == 0x7f) return std::string("'\\x") + hex[c >> 4] + hex[c & 15] + "'";
  if (c < 0xa0 || c == 0xad) return std::string("'\\u00") + hex[c >> 4] + hex[c & 15] + "'";
  // Latin-1 printable: the rune itself, UTF-8 encoded.
  return std::string("'") + static_cast<char>(0xc0 | (c >> 6)) + static_cast<char>(0x80 | (c & 0x3f)) + "'";
}

}  // namespace

const base::Error& ErrHoldFrameTooLarge() {
  static const base::Error err("holder frame too large", std::string(kHoldFrameTooLarge));
  return err;
}

base::Status WriteHoldFrame(int fd, char type, std::string_view payload) {
  if (payload.size() > kMaxHoldFramePayload) return base::Fail(ErrHoldFrameTooLarge());
  std::string buf;
  buf.resize(kHoldFrameHeader + payload.size());
  const uint32_t n = static_cast<uint32_t>(payload.size());
  buf[0] = type;
  buf[1] = static_cast<char>(n >> 24);
  buf[2] = static_cast<char>(n >> 16);
  buf[3] = static_cast<char>(n >> 8);
  buf[4] = static_cast<char>(n);
  std::memcpy(buf.data() + kHoldFrameHeader, payload.data(), payload.size());
  return writeAll(fd, buf.data(), buf.size());
}

base::Result<HoldFrame> ReadHoldFrame(int fd) {
  unsigned char hdr[kHoldFrameHeader];
  auto got = readFull(fd, reinterpret_cast<char*>(hdr), sizeof hdr);
  if (!got) return base::Fail(got.error());
  if (*got == 0) return base::Fail("EOF", std::string(base::kEOF));
  if (*got < sizeof hdr) return base::Fail("unexpected EOF", std::string(base::kUnexpectedEOF));
  if (hdr[0] != kHoldFrameJSON && hdr[0] != kHoldFrameData) {
    return base::Fail("holder frame: unknown type " + quoteByte(hdr[0]));
  }
  const uint32_t n = (uint32_t{hdr[1]} << 24) | (uint32_t{hdr[2]} << 16) | (uint32_t{hdr[3]} << 8) | hdr[4];
  if (n > kMaxHoldFramePayload) return base::Fail(ErrHoldFrameTooLarge());
  HoldFrame f;
  f.type = static_cast<char>(hdr[0]);
  f.payload.resize(n);
  got = readFull(fd, f.payload.data(), n);
  if (!got) return base::Fail(got.error());
  if (*got < n) return base::Fail("unexpected EOF", std::string(base::kUnexpectedEOF));
  return f;
}

}  // namespace dovrel::dovrelapi
