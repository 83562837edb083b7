#include "research/internal/dovrelapi/hold_frame.h"

#include <cstring>

#include "base/io.h"
#include "base/strings.h"

namespace dovrel::dovrelapi {
namespace {

base::Error unexpectedEOF() { return base::Error("unexpected EOF", std::string(base::kUnexpectedEOF)); }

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
  return base::WriteAll(fd, buf);
}

base::Result<HoldFrame> ReadHoldFrame(int fd) {
  unsigned char hdr[kHoldFrameHeader];
  // An end before the first byte stays a plain end of stream; inside the header it is not.
  if (auto st = base::ReadFull(fd, hdr, sizeof hdr); !st) return base::Fail(st.error());
  if (hdr[0] != kHoldFrameJSON && hdr[0] != kHoldFrameData) {
    return base::Fail("holder frame: unknown type " + base::QuoteRune(hdr[0]));
  }
  const uint32_t n = (uint32_t{hdr[1]} << 24) | (uint32_t{hdr[2]} << 16) | (uint32_t{hdr[3]} << 8) | hdr[4];
  if (n > kMaxHoldFramePayload) return base::Fail(ErrHoldFrameTooLarge());
  HoldFrame f;
  f.type = static_cast<char>(hdr[0]);
  f.payload.resize(n);
  if (auto st = base::ReadFull(fd, f.payload.data(), n); !st) {
    if (st.error().Is(base::kEOF)) return base::Fail(unexpectedEOF());
    return base::Fail(st.error());
  }
  return f;
}

}  // namespace dovrel::dovrelapi
