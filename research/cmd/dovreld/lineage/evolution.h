// The code history of an experiment: the repository through which its commits are read (its
// work copy, else the project's shared main checkout with the experiment's branch fetched), and
// the readers of Git's answers that the history routes share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "research/internal/dovrelapi/lineage.h"
#include "research/internal/workcopy/git.h"

namespace dovrel::dovreld::lineage {

// What the history routes answer at most.
inline constexpr size_t kMaxCommits = 300;
inline constexpr size_t kMaxPatch = 512 << 10;
inline constexpr size_t kMaxTreeFiles = 5000;
inline constexpr size_t kMaxFileBytes = 1 << 20;
// Git output without a bound of its own is kept up to this much.
inline constexpr size_t kGitOutputMax = 64 << 20;

// The repository of one experiment, built per request.
struct expRepo {
  workcopy::Git git;
  std::string dir;     // where Git commands run
  std::string head;    // names the experiment's latest commit
  std::string source;  // "work_copy" or "main"
  dovrelapi::LineageNode node;

  // Returns the full commit id of text (7 to 64 hex digits, any case): 400 invalid_request for a
  // malformed text, 404 not_found when the repository has no such commit.
  base::Result<std::string> commitParam(const base::Context& ctx, std::string_view text) const;
};

// Returns whether text may name a commit: 7 to 64 lower-case hex digits. Commits from the
// platform or a request are checked before they reach Git, where they could read as options.
bool validCommit(std::string_view text);

// Reads the commit list of `git log --format=%x1e%H%x1f%P%x1f%an%x1f%aI%x1f%s --numstat`: one
// evolutionCommit object each, in Git's order.
std::vector<nlohmann::ordered_json> parseLog(std::string_view text);

}  // namespace dovrel::dovreld::lineage
