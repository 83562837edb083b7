// Package version: the build's version text, shared by lumbrant and lumbrantd.
#pragma once

#include <string>

namespace lumbrant::version {

// Returns the release version the programs were built as ("0.1.0-dev").
std::string Number();

// Returns the version text: the release version, a blank and the short source revision in
// parentheses ("0.1.0-dev (1a2b3c4)").
std::string Text();

}  // namespace lumbrant::version
