// Package version: what a build fixes about lumbrant and lumbrantd: the release version and
// source revision, the account site's addresses, and the extra release key of test builds.
// All values are set by CMake settings when the programs are built.
#pragma once

#include <string>

namespace lumbrant::version {

// Returns the release version the programs were built as ("0.1.0").
std::string Number();

// Returns the version text: the release version, a blank and the source revision (10 hex digits)
// in parentheses ("0.1.0 (1a2b3c4d5e)").
std::string Text();

// Returns the account site's base URL used when nothing else names one.
std::string DefaultSite();

// Returns the account site's former base URL, which is sent on to DefaultSite().
std::string FormerSite();

// Returns the release-verification key every build trusts (base64 of an Ed25519 public key).
std::string ReleaseKey();

// Returns the extra release-verification key a test build carries; empty in release builds.
std::string ExtraReleaseKey();

}  // namespace lumbrant::version
