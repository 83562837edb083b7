// The JSON files of other programs in the member's home (Claude Code's `.claude.json` and
// `.claude/settings.json`, the platform tool's `.talvora/config.json`): dovreld changes only the
// keys it owns and writes everything else back as it was, numbers in their own text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace dovrel::dovreld::core {

// Returns the JSON object that data holds, every number kept as its literal text. Fails on a
// syntax error, on a value that is not an object (null: "not a JSON object") and on anything but
// white space after the object ("trailing data after the JSON object").
base::Result<nlohmann::json> decodeObject(std::string_view data);

// Returns obj as a home file: two-space indentation, members in byte order of their names, `<`,
// `>` and `&` as they are, and a final newline.
base::Result<std::string> encodeObject(const nlohmann::json& obj);

// Moves a file that cannot be decoded aside, never deleting it: it becomes path + ".broken-" and
// now in UTC as 20260301T120000Z. Returns the new path.
base::Result<std::string> moveAside(const std::string& path, base::Time now);

}  // namespace dovrel::dovreld::core
