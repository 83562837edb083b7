// The session holder: `lab session-hold --spec holder.json`.
//
// A holder starts the agent program on a new pseudo-terminal, keeps what the terminal prints in
// an output ring, serves clients of its own user on a Unix socket, and ends the session when the
// program exits, when a client asks, when the session has been idle too long, or when the holder
// is told to stop. It then writes exit.json, tells every client how the session ended and removes
// its socket. It outlives the service that started it; a restarted service finds it again through
// its socket.
//
// This header is the package's entry: the spec file, its checks and limits, and Run.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "research/internal/dovrelapi/holder.h"

namespace dovrel::ptyhold {

using std::chrono::milliseconds;
using Duration = std::chrono::nanoseconds;

// The holder's limits, from the spec with defaults for zero values.
struct timing {
  size_t buffer = 1 << 20;             // size of the output ring
  size_t clientQueue = 4 << 20;        // unforced bytes queued for one attach connection
  Duration idle = std::chrono::hours(24 * 7);
  Duration startGrace = milliseconds(500);
  Duration endWait = std::chrono::seconds(5);
  Duration shutdownWait = std::chrono::seconds(2);
  Duration groupWait = std::chrono::seconds(1);
  Duration nudgeWindow = std::chrono::seconds(2);
  Duration repaintDelay = milliseconds(50);
  // A connection's first frame must arrive whole within this from its start, and every later
  // frame within this from its first byte.
  Duration frameRead = std::chrono::seconds(10);
  Duration frameWrite = std::chrono::seconds(10);     // writing one frame to a client
  Duration finishWait = std::chrono::seconds(2);      // the final broadcast's wait for writers
  Duration drainWait = std::chrono::seconds(1);       // the reader's time to drain the terminal
  Duration activeEvery = std::chrono::seconds(30);    // least time between two "active" events
  size_t maxConns = 64;                               // connections served at once
};

// Reads and checks the spec file at path. A decoding error reads "spec <path>: <why>".
base::Result<dovrelapi::HolderSpec> LoadSpec(std::string_view path);

// Checks a spec; the first failing check's error is returned.
base::Status validate(const dovrelapi::HolderSpec& spec);

// Returns the limits of a (valid) spec.
timing timingOf(const dovrelapi::HolderSpec& spec);

// Runs one holder to its end with a logger on standard error (threshold info). ctx ending starts
// the end of the session with reason service_restart. signalFd, when not -1, is a signalfd the
// holder watches: every signal read from it cancels ctx.
base::Status Run(const base::Context& ctx, const dovrelapi::HolderSpec& spec, int signalFd = -1);

// Runs one holder to its end, logging to log (which gets session and nonce added).
base::Status runWith(const base::Context& ctx, const base::Logger& log, const dovrelapi::HolderSpec& spec,
                     int signalFd = -1);

}  // namespace dovrel::ptyhold
