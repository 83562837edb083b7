// Name rules for work copies, members and agents.
//
// These names end up as directory names in the team root, as Git branch names and as Gitea user
// names, so they are kept to lowercase ASCII letters and digits joined by single hyphens. The
// checks answer true or false; the forming functions build the names that pass them. All lengths
// count bytes (every name that passes is ASCII).
//
// Every function is pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace dovrel::workcopy {

// Longest label, slug, directory name and short names.
inline constexpr size_t kMaxLabel = 30;
inline constexpr size_t kMaxSlug = 40;
// member (39) + "-" + agent (30) + "-" + slug (40) + "-" + label (30)
inline constexpr size_t kMaxDirName = 142;
inline constexpr size_t kMaxShortName = 39;
inline constexpr size_t kMaxAgentShortName = 30;
inline constexpr size_t kMaxBaseBranch = 200;

// Returns true iff s is empty, or lowercase runs joined by single hyphens of at most 30 bytes.
bool ValidLabel(std::string_view s);
// Returns true iff s is lowercase runs joined by single hyphens, at most 40 bytes, not "main".
bool ValidSlug(std::string_view s);
// Returns true iff s is lowercase runs joined by single hyphens, at most 142 bytes, not "main".
bool ValidDirName(std::string_view s);
// Returns true iff s is lowercase runs joined by single hyphens, at most 39 bytes, not "main".
bool ValidShortName(std::string_view s);
// Returns true iff s may be given as the branch or commit a new work copy starts from.
bool ValidBaseBranch(std::string_view s);
// Returns true iff s is a commit id as Git may be handed one from outside: 7 to 64 lower-case
// hex digits (so that no such text can be read as an option or a revision expression).
bool ValidCommit(std::string_view s);

// Returns the issue key in lower case ("DEV-12" gives "dev-12"); callers trim it first.
std::string IssueSlug(std::string_view key);
// Returns "[<member>-][<agent>-]<slug>[-<label>]", leaving out an empty member, agent or label.
// The member is given for every person but the owner, so that two people's copies of one issue
// are two folders (and two branches).
std::string DirName(std::string_view member, std::string_view agent, std::string_view slug, std::string_view label);
// Returns the work branch of a work-copy directory: "exp/<dir>".
std::string Branch(std::string_view dir);
// Returns the agent's name shortened to 30 bytes when that is a valid short name, else a name
// formed from the agent's identifier ("agent-" and up to 8 of its hex digits, or "agent").
std::string AgentShortName(std::string_view name, std::string_view id);
// Returns the account name shortened to 39 bytes when that is a valid short name, else "".
std::string OwnerShortName(std::string_view name);

}  // namespace dovrel::workcopy
