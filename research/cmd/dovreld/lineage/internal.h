// Helpers shared by the lineage feature's sources; not for other features.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

#include <re2/re2.h>

namespace dovrel::dovreld::lineage {

// Returns true iff slug names a thread or experiment: 1 to 63 lowercase letters, digits and
// hyphens, the first not a hyphen.
bool validLineageSlug(std::string_view slug);

// Returns the words of text joined by single blanks, and whether that fits in 300 characters.
std::pair<std::string, bool> oneLineNote(std::string_view text);

// Returns mapped (an error carrying an apiError) with its message telling that the issue
// identifier was made before the failure and may be deleted.
base::Error issueLeftBehind(const base::Error& mapped, std::string_view identifier);

// The most of one card file that is read; the files are the author's, and the cap only keeps a
// runaway file from filling memory.
inline constexpr size_t kCardFileMax = 64 << 20;

// Card files are matched byte by byte (Latin-1), so invalid UTF-8 never stops a match.
RE2::Options cardByteOptions();

// Opens the folder rel ("/"-separated, relative) below root, one level at a time, never through
// a symbolic link; with make, missing levels (and root itself) are created (0775). "." and ".."
// levels are refused, so the walk cannot leave root. People edit the doc space, so every path
// the service reads or writes there goes through this walk.
base::Result<base::UniqueFd> openBelow(const std::string& root, std::string_view rel, bool make);

// Reads at most max bytes of the regular file rel below root, through no link.
base::Result<std::string> readBelow(const std::string& root, std::string_view rel, size_t max);

}  // namespace dovrel::dovreld::lineage
