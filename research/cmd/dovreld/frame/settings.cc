/*
 * Gives the loaders their shared steps: reading a trimmed variable through a Lookup, checking an
 * http(s) URL, and settling the run mode from the mode asked and the GPU feature's state.
 */
#include "research/cmd/dovreld/frame/settings.h"

#include <cstdlib>

#include "base/strings.h"

namespace dovrel::dovreld {

Lookup ProcessLookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string Setting(const Lookup& lookup, std::string_view name) {
  // The outer string is built before the temporary from value_or dies, so the result never refers
  // to it.
  return std::string(base::TrimSpace(lookup(name).value_or("")));
}

base::Result<base::URL> parseHTTPURL(std::string_view text) {
  base::Result<base::URL> u = base::URL::Parse(text);
  if (u) {
    std::string scheme = base::ToLower(u->scheme);
    if ((scheme == "http" || scheme == "https") && !u->host.empty()) return u;
  }
  return base::Fail(base::Quote(text) + " is not a valid http(s) URL");
}

RunMode effectiveRunMode(std::string_view asked, bool gpuOn) {
  if (asked.empty()) return RunMode{gpuOn ? "remote" : "local", ""};
  if (asked == "remote" && !gpuOn) {
    return RunMode{"local", "DOVREL_RUNS_MODE=remote but the gpu feature is disabled; new runs are local"};
  }
  return RunMode{std::string(asked), ""};
}

}  // namespace dovrel::dovreld
