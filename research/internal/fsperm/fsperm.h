// Package fsperm: permission kinds for what the service creates on disk.
//
// Every directory and file that the service writes into the team root or a member's home gets the
// mode (and, where the kind says so, the group) of its kind, whatever the process umask, and files
// are replaced atomically so that readers never see them half written. The Applier does the work;
// it holds no state beyond its settings, so any number of threads may use one Applier at once.
// Two writers of one file each write their own temporary file and the last rename wins.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrel::fsperm {

// Kinds of permission, in their wire order. Values outside the list behave like Shared.
enum class Kind : int {
  Shared = 0,          // dirs 2755, files 0644, applier's group
  Personal = 1,        // dirs 2770, files 0660, applier's group
  Private = 2,         // exactly as Personal
  AdminOnly = 3,       // dirs 0700, files 0600, group never changed
  GroupRead = 4,       // dirs 2755, files 0640, applier's group
  PersonalSticky = 5,  // dirs 3770, files 0660, applier's group
};

// Returns the kind's name ("shared", "personal", …), or "unknown".
std::string_view String(Kind kind);
// Returns the directory mode of a kind, special bits included.
mode_t DirMode(Kind kind);
// Returns the file mode of a kind.
mode_t FileMode(Kind kind);
// Returns true iff the kind's entries get the applier's group (all kinds but AdminOnly).
bool UsesGroup(Kind kind);

// Returns a mode in the symbolic form of log lines: one letter per special bit set (u, g, t) or "-",
// then the nine permission letters; 02770 is "grwxrwx---", 0600 is "-rw-------".
std::string ModeString(mode_t mode);

// Code of the error wrapped when an entry of another user would need a new mode or group.
inline constexpr std::string_view kNotOwned = "not_owned";

// Returns the shared "not owned by this account" error.
base::Error NotOwned();

// Creates directories and writes files with the modes of their kinds.
//
// The service itself uses a default Applier (no group, no dry run, no log). Every operation
// answers whether it changed something; an error means the operation did not complete.
struct Applier {
  // Group given to what the applier creates or fixes; negative leaves groups alone.
  long Gid = -1;
  // Report what would change and change nothing.
  bool DryRun = false;
  // Called once per change with a one-line description; empty means silence.
  std::function<void(const std::string&)> Logf;

  // Makes sure path is a directory with the kind's mode and group. Creates only the last element
  // (the parent must exist); a final symbolic link is not followed.
  base::Result<bool> EnsureDir(const std::string& path, Kind kind) const;

  // Creates path as EnsureDir does when it does not exist; an existing directory, also one
  // reached through a symbolic link, is left untouched and answers false.
  base::Result<bool> CreateDir(const std::string& path, Kind kind) const;

  // Makes the file hold exactly data with the kind's file mode and group. Equal content only has
  // its mode fixed; other content goes to a temporary file beside it that replaces it by rename.
  // A target that is not a regular file is never read (a pipe would block) and is refused.
  base::Result<bool> WriteFile(const std::string& path, std::string_view data, Kind kind) const;

  // Gives an existing entry (not following a final link) the kind's file mode and group.
  base::Result<bool> FixFile(const std::string& path, Kind kind) const;
};

}  // namespace dovrel::fsperm
