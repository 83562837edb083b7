// What every settings loader of dovreld shares.
//
// dovreld reads its configuration only from environment variables, once at start. Every loader
// reads through a Lookup (so tests and the start-up hand in the same kind of source) and trims
// each value, so a value of only spaces counts as unset. A loader answers the feature's settings,
// or no settings with a one-line reason (the feature is off; the reason is logged at start), or an
// error whose text names the variable (which ends start-up).
//
// Loaded records are read-only after start and may be shared by every thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace dovrel::dovreld {

// Answers the value of one environment variable, none when it is unset. The settings loaders
// read through one at start; the features that read dovreld's environment later (programs on
// its PATH, its proxy variables) get the same one.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// Returns a Lookup over the process environment.
Lookup ProcessLookup();

// Returns the variable's value with white space trimmed from both ends ("" when unset).
std::string Setting(const Lookup& lookup, std::string_view name);

// A feature's settings, or none with the reason why the feature is off.
template <typename T>
struct Loaded {
  std::optional<T> settings;
  std::string reason;  // empty when settings are present

  // Returns loaded settings.
  static Loaded On(T s) { return Loaded{std::move(s), {}}; }
  // Returns no settings with the reason the feature is off.
  static Loaded Off(std::string why) { return Loaded{std::nullopt, std::move(why)}; }
};

// Returns the URL when text parses with a non-empty host and the scheme http or https (in any
// letter case), else the error "<quoted text> is not a valid http(s) URL".
base::Result<base::URL> parseHTTPURL(std::string_view text);

// The run mode that new runs get, and a warning for the log when it differs from the one asked.
struct RunMode {
  std::string Mode;  // "remote", "local" or the mode asked
  std::string Note;  // usually empty
};

// Returns the effective run mode for the mode asked by DOVREL_RUNS_MODE ("" when unset): unset
// gives remote with GPU machines and local without; remote without GPU machines gives local and
// a note; any other mode asked stays.
RunMode effectiveRunMode(std::string_view asked, bool gpuOn);

}  // namespace dovrel::dovreld
