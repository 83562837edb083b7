// Hold frames: the framing of everything on a session holder's Unix socket.
//
// A frame is one type byte ('J' for a JSON record, 'D' for terminal bytes), the payload length as
// 4 bytes big-endian, and at most kMaxHoldFramePayload bytes of payload. The same routines are used
// by the holder and by its clients. Both functions are safe to call from several threads on
// different descriptors; callers that write one descriptor from several threads serialise the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrel::dovrelapi {

inline constexpr char kHoldFrameJSON = 'J';
inline constexpr char kHoldFrameData = 'D';
inline constexpr size_t kHoldFrameHeader = 5;
inline constexpr size_t kMaxHoldFramePayload = 1 << 20;

// Code of the one error returned for every oversized frame, on both sides.
inline constexpr std::string_view kHoldFrameTooLarge = "holder_frame_too_large";

// Returns the shared "holder frame too large" error.
const base::Error& ErrHoldFrameTooLarge();

// One frame as read from the wire.
struct HoldFrame {
  char type = 0;
  std::string payload;
};

// Writes one frame to fd: the header and payload go out as one buffer. A payload over the limit
// fails with ErrHoldFrameTooLarge() and writes nothing. The type byte is written as given.
base::Status WriteHoldFrame(int fd, char type, std::string_view payload);

// Reads one frame from fd. An end of stream before the first byte is base::kEOF; one inside the
// frame is base::kUnexpectedEOF. An unknown type or an oversized length fails without reading the
// payload, which leaves the stream out of step: callers treat every error as the end of the stream.
base::Result<HoldFrame> ReadHoldFrame(int fd);

}  // namespace dovrel::dovrelapi
