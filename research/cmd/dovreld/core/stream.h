// Streamed answers of long operations (remote commands, remote run starts, data pushes): one
// JSON frame per line (application/x-ndjson), each written and flushed as soon as it exists.
//
// The handler checks everything it can refuse first and answers those refusals as ordinary JSON
// errors; then it calls beginStream, makes a stream, starts a pinger and runs the operation,
// which ends with exactly one final frame (exit, error or run) unless it was cancelled. The
// first write that fails marks the stream broken: every later frame is dropped silently, so a
// client that leaves never stops the operation through the stream.
//
// Frames come from several threads at once (the operation, the copier of a remote program's
// output, the pinger); one lock around each write and flush keeps lines whole and in order. A
// slow reader holds up every sender while a write waits (back-pressure), never reorders lines.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/http/response.h"
#include "research/internal/dovrelapi/remote.h"

namespace dovrel::dovreld::core {

// Sets the headers of a streamed answer and its status 200. Call after every refusal that is an
// ordinary error answer, before the stream is made.
void beginStream(base::http::ResponseWriter& w);

class stream;

// A byte writer whose every write becomes one output frame of its stream.
class outputWriter {
 public:
  explicit outputWriter(stream& s) : s_(&s) {}
  // Sends data as one output frame (an empty write sends nothing); returns data's size whether
  // or not the frame could be written, so a broken stream never stops a remote program.
  size_t Write(std::string_view data);

 private:
  stream* s_;
};

class stream {
 public:
  // w is the answer after beginStream; clock gives the time of the last frame for the pinger.
  stream(base::http::ResponseWriter& w, const base::Clock& clock);
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  // Writes the frame as one line and flushes it; drops it once the stream is broken or when it
  // cannot be encoded.
  void send(const dovrelapi::RemoteFrame& f);
  // Sends a phase frame whose message is the format filled with args (left out when empty).
  template <typename... Args>
  void phase(std::string_view name, fmt::format_string<Args...> format, Args&&... args) {
    sendPhase(name, fmt::format(format, std::forward<Args>(args)...));
  }
  // Returns a writer of output frames over this stream.
  outputWriter output() { return outputWriter(*this); }
  // Returns the output bytes handed to the output writer (also those dropped after a break).
  int64_t outBytes() const;
  // Sends a ping whenever nothing was written for interval, checking every interval/5; returns
  // when ctx ends.
  void pinger(const base::Context& ctx, base::Duration interval);
  // Marks the stream broken, so an operation that outlives its handler never writes again.
  void detach();
  // Pushes what was written out to the client.
  void flush();

 private:
  friend class outputWriter;
  void sendPhase(std::string_view name, std::string message);
  void addBytes(int64_t n);

  mutable std::mutex mu_;  // guards every field below and every write to w_
  base::http::ResponseWriter* w_;
  const base::Clock* clock_;
  base::Time last_;      // when the last frame was written
  bool broken_ = false;  // once true, every frame is dropped without touching w_
  int64_t bytes_ = 0;
};

}  // namespace dovrel::dovreld::core
