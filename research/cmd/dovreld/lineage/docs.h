// The thread documents in a project's doc space: the skeleton of a new thread, the decision file
// of a forking experiment, the plan's snapshot and next step, and the conclusion check.
//
// Layout below the doc-space folder (<thread> and <exp> are slugs):
//   threads/<thread>/idea.md, plan.md          written once when the thread is made, then people's
//   threads/<thread>/decisions/D<n>-<exp>.md   one per forking experiment, n from 001 upward
//   threads/<thread>/conclusion.md             people's; read before a thread is concluded
//
// People and agents edit the doc space at any time, so the service never overwrites a document
// (every write creates its file exclusively) and never follows a symbolic link below the folder:
// a link planted where a folder or document belongs makes the write or read fail instead of
// reaching outside. No lock is held; exclusive creation is the only guard.
//
// A lineageDocs is a plain value made per request; its methods may run on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "research/internal/dovrelapi/lineage.h"
#include "research/internal/workcopy/git.h"

namespace dovrel::dovreld::lineage {

// What threadSkeleton wrote: the paths it created (relative to the folder) and the first failure.
struct skeletonOutcome {
  std::vector<std::string> created;
  std::optional<base::Error> error;
};

// A snapshot of a thread's plan for a new experiment; each part empty when it cannot be had.
struct planSnap {
  std::string path;      // threads/<thread>/plan.md when the plan could be read
  std::string snapshot;  // its first 64 KiB
  std::string head;      // the doc space's head commit
};

// The most of a plan that its readers look at.
inline constexpr size_t kPlanBytes = 65536;
// The most of a conclusion that the finishing check reads; a conclusion is a page of text, and the
// agent that writes it must not make the check read without end.
inline constexpr size_t kConclusionBytes = size_t{1} << 20;

struct lineageDocs {
  std::string dir;                   // absolute path of the doc-space folder
  std::function<base::Time()> now;  // the clock of decision dates

  // Creates the document rel (relative to dir) with content unless a file of that name exists
  // (answers false then, and changes nothing). Missing folders are made (0775), the file is
  // 0664, both before the umask.
  base::Result<bool> writeNew(std::string_view rel, std::string_view content) const;
  // Writes threads/<slug>/idea.md and plan.md where they do not exist yet.
  skeletonOutcome threadSkeleton(std::string_view slug, std::string_view title, std::string_view identifier) const;
  // Writes the next free decision file of thread for experiment exp and returns its path
  // (relative to dir). parent and latest may be null (their slugs are then empty).
  base::Result<std::string> writeDecision(std::string_view thread, std::string_view exp,
                                          std::string_view identifier, const dovrelapi::LineageNode* parent,
                                          const dovrelapi::LineageNode* latest, std::string_view text) const;
  // Returns the thread's plan path, its first 64 KiB and the doc space's head commit (read with
  // git, fsmonitor off, the folder alone trusted). Never fails.
  planSnap planSnapshot(const base::Context& ctx, workcopy::Git git, std::string_view thread) const;
  // Passes when threads/<thread>/conclusion.md says something and cites the thread's summary or
  // a run (looking at its first kConclusionBytes); else 422 no_conclusion naming what is missing.
  base::Status checkConclusion(std::string_view thread) const;
};

// Returns the next step of a thread: the section under its plan's next-step heading ("接下来做
// 什么", "下一步" or "Next steps", any level), trimmed and cut to 300 characters. Empty when the
// folder is empty, the plan is missing or has no such section.
std::string readNext(const std::string& dir, std::string_view slug);

// Returns the contents of idea.md and plan.md of a new thread.
std::string ideaText(std::string_view title, std::string_view slug, std::string_view identifier);
std::string planText(std::string_view title);

}  // namespace dovrel::dovreld::lineage
