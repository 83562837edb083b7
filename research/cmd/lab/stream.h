// The long commands' requests: one JSON request answered by a stream of JSON lines (NDJSON), each
// a RemoteFrame shown as it arrives, and what those commands share besides: the user's interrupt,
// the terminal size the requests carry, --env and --gpu values, and sizes for people.
//
// A stream is read on the command's own thread; the only other thread is the signal watcher of
// signalInterrupt, which ends the interrupt's context and so aborts the pending read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "research/cmd/lab/client.h"
#include "research/internal/dovrelapi/remote.h"

namespace dovrel::lab {

// Receives each frame of a stream with its trimmed line; returns true to stop reading.
using frameHandler = std::function<bool(std::string_view line, const dovrelapi::RemoteFrame& frame)>;

// How a streamed request ended, when it got an answer at all.
struct streamEnd {
  int status = 0;
  bool stream = false;  // the answer was read as frames
  bool stopped = false;  // the handler asked to stop
  // Set when a line did not decode (the scan ended there): the message for people.
  std::optional<std::string> bad_line;
  // An answer that was not read as frames: its body, cut at the caller's limit.
  std::string body;
};

// Posts request as JSON to c's service at path, bound to ctx (its end closes the connection), with
// no time limit of its own. An answer with status 200 whose Content-Type begins with
// "application/x-ndjson" is a stream (with any_ok every status 200 answer is); its lines go to
// handler as they arrive. Any other answer's body is read up to max_body bytes. Fails only when
// no answer arrived (or the request could not be encoded).
base::Result<streamEnd> streamPost(const client& c, const base::Context& ctx, const std::string& path,
                                   const nlohmann::ordered_json& request, bool any_ok, size_t max_body,
                                   const frameHandler& handler);

// Splits a stream's bytes into trimmed non-empty lines and decodes each into a frame. A line may
// grow to kMaxFrameLine bytes; a longer one ends the scan quietly, as the body's end does.
class frameScanner {
 public:
  static constexpr size_t kMaxFrameLine = 8 << 20;

  explicit frameScanner(frameHandler handler) : handler_(std::move(handler)) {}

  // Takes the next piece of the body; returns false once the scan has ended (stopped, a bad
  // line or an over-long one).
  bool Feed(std::string_view piece);

  bool stopped() const { return stopped_; }
  const std::optional<std::string>& bad_line() const { return bad_; }

 private:
  bool line(std::string_view text);

  frameHandler handler_;
  std::string partial_;
  bool ended_ = false;
  bool stopped_ = false;
  std::optional<std::string> bad_;
};

// Shows the frame types every long command shows alike: a phase's message and the machine in
// use as "[lab] …" lines on standard error, output bytes unchanged on standard output. Returns
// whether the frame was one of them; fails when the output cannot be written.
base::Result<bool> showFrame(const env& e, const dovrelapi::RemoteFrame& f);

// Returns "实例 kq-7（4090-24G ×2，NVIDIA GeForce RTX 4090，已开机）" for an instance frame.
std::string instanceLine(const dovrelapi::RemoteFrame& f);

// Returns the model of one line of the machine's GPU list ("GPU 0: NVIDIA A100 (UUID: …)" gives
// "NVIDIA A100").
std::string gpuModel(std::string_view text);

// Writes the explanation of a refused answer to standard error.
void printAnswerError(const env& e, int status, std::string_view body);

// Returns the columns and rows that requests carry: the terminal's, else 120 and 40.
std::pair<int64_t, int64_t> outputSize(const env& e);

// Returns the size of the terminal behind fd, or nullopt when it is none (or reports a zero).
std::optional<std::pair<int, int>> ttySize(int fd);

// Returns an interrupt fired by the process's SIGINT and SIGTERM. While one is held, further
// signals are absorbed; only one may be held at a time.
interrupt signalInterrupt();

// Returns e's interrupt (one that only its release ends when e has none).
interrupt notifyOf(const env& e);

// Returns the map of --env KEY=VALUE entries (KEY= takes the value from getenv), nullopt when there
// are none, or the message of the first bad entry.
base::Result<std::optional<std::map<std::string, std::string>>> resolveEnv(
    const std::vector<std::string>& entries, const std::function<std::string(std::string_view)>& getenv);

// Checks a --gpu spec[:count] value before anything is sent; the empty value passes.
base::Status checkGpu(std::string_view text);

}  // namespace dovrel::lab
