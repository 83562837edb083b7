// The state of a relay's tunnel as its frp client's log tells it: whether the client has logged
// in to the relay and opened the proxy, or why not.
//
// Pure functions over a file; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace lumbrant::remote {

// How much of the end of a log is read.
inline constexpr size_t kTunnelLogTail = 32 * 1024;

// What a log says.
struct TunnelReading {
  std::string state = "starting";  // "starting", "on" or "error"
  std::string reason;              // why "error"
  bool found = false;              // a recognised line was seen
};

// Returns the state after the last recognised line in the last 32 KiB of the log at path (whose
// first line may be cut); not found when nothing was recognised or the log cannot be opened.
TunnelReading TunnelState(const std::string& path);

// Returns the text after the first prefix in line, without surrounding white space; "" when line
// lacks it.
std::string After(std::string_view line, std::string_view prefix);

}  // namespace lumbrant::remote
