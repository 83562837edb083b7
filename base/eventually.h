// Eventually: waiting for a condition that nothing signals, such as a file another process writes,
// a row a server stores or a socket a child opens.
//
// Anything this process can signal itself is waited for with an Event, a condition variable or a
// Clock instead; Eventually is for what only looking again can tell. The limit is a safety net
// that keeps a broken wait from hanging, never a measure of how long the thing should take.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace base {

// Returns true as soon as cond() holds, looking again at growing intervals (1 ms up to 50 ms);
// false when it still does not hold after limit.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::steady_clock::duration(std::chrono::milliseconds(1));
  for (;;) {
    if (cond()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(std::min(pause, end - now));
    pause = std::min<std::chrono::steady_clock::duration>(2 * pause, std::chrono::milliseconds(50));
  }
}

}  // namespace base
