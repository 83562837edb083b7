// Hold frames: the framing of everything on a session holder's Unix socket.
//
// A frame is one type byte ('J' for a JSON record, 'D' for terminal bytes), the payload length as
// 4 bytes big-endian, and at most kMaxHoldFramePayload bytes of payload. The same routines are used
// by the holder and by its clients. Both functions are safe to call from several threads on
// different descriptors; callers that write one descriptor from several threads serialise the calls.
//
// A reader never trusts the announced length with memory: the payload grows with the bytes that
// actually arrive, so a peer that announces 1 MiB and sends nothing costs nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// Time limits of one frame read or write. A limit that passes fails the call with the code
// base::kDeadlineExceeded; what was read or written of the frame by then is lost, so callers treat
// it as the end of the stream.
struct HoldFrameLimits {
  using Clock = std::chrono::steady_clock;
  // The whole frame must be through by then (none: no such limit).
  std::optional<Clock::time_point> deadline;
  // Once the frame's first byte has gone through, the rest must follow within this (zero: no such
  // limit). A reader waits for the first byte without this limit.
  Clock::duration frame{0};
};

// Returns the 5-byte header of a frame of type with a payload of n bytes (n within the limit).
std::string HoldFrameHeader(char type, size_t n);

// Writes one frame to fd: header and payload in one system call where the descriptor takes them.
// A payload over the limit fails with ErrHoldFrameTooLarge() and writes nothing. The type byte is
// written as given. fd may be non-blocking: the writer then waits for room within limits.
base::Status WriteHoldFrame(int fd, char type, std::string_view payload, const HoldFrameLimits& limits = {});

// Reads one frame from fd. An end of stream before the first byte is base::kEOF; one inside the
// frame is base::kUnexpectedEOF. An unknown type or an oversized length fails without reading the
// payload, which leaves the stream out of step: callers treat every error as the end of the stream.
// fd may be non-blocking: the reader then waits for bytes within limits.
base::Result<HoldFrame> ReadHoldFrame(int fd, const HoldFrameLimits& limits = {});

}  // namespace dovrel::dovrelapi
