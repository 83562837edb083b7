// The work-copy and identity commands: `lab checkout` (create or show the caller's work copy of an
// issue), `lab status` (the caller's copies of an issue, or the one at the working directory,
// with each repository's sync state and the issue's doc space) and `lab whoami`.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "research/cmd/lab/client.h"
#include "research/internal/dovrelapi/work_copy.h"

namespace dovrel::lab {

// The commands, after the dispatcher parsed their flags into o.
base::Status checkout(const client& c, const opts& o);
base::Status status(const client& c, const opts& o);
base::Status whoami(const client& c, const opts& o);

// Writes the block of one work copy: its issue, folder and state, its branch, one line per
// repository and one per pull request.
void printWorkCopy(std::ostream& out, const dovrelapi::WorkCopy& copy);

// Returns the line of one repository's sync state; sync is none when it was never checked.
std::string syncText(const std::optional<dovrelapi::RepoSync>& sync);

// Writes the doc-space line of an issue; says nothing when the service cannot tell.
void printDocsSpace(const client& c, const std::string& issue);

}  // namespace dovrel::lab
