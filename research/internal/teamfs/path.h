// Package teamfs (dovrel::teamfs): the team file area, the tree the file page shows. It is the
// team root's projects folder with everything inside it and, reached only through links, the
// shared DVC cache. Every access of the file page to that tree goes through this package.
//
// This header holds the path vocabulary. An area path is relative to <team root>/projects, its
// segments separated by single "/" characters, the first naming a project ("" is the area's
// root). Only clean paths are accepted from callers (Clean). Inside a project, code/main is the
// shared checkout, code/<copy> a work copy (the only places a write may go, Writable), and docs
// the doc space; PlaceOf tells where a path lies. Names are listed in natural order.
//
// The functions here touch no disk and keep no state; any thread may call them.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrel::teamfs {

// Codes of the package's error values. Callers test them with Error::Is, which also finds them
// inside wrapped errors. Besides these, operations answer the system's errors (codes
// base::kNotExist, base::kPermission, ...) unchanged.
inline constexpr std::string_view kNotClean = "teamfs_not_clean";
inline constexpr std::string_view kGitPath = "teamfs_git_path";
inline constexpr std::string_view kOutside = "teamfs_outside";
inline constexpr std::string_view kTooManyLinks = "teamfs_too_many_links";
inline constexpr std::string_view kIsDir = "teamfs_is_dir";
inline constexpr std::string_view kNotDir = "teamfs_not_dir";
inline constexpr std::string_view kNotRegular = "teamfs_not_regular";
inline constexpr std::string_view kExists = "teamfs_exists";
inline constexpr std::string_view kChanged = "teamfs_changed";
inline constexpr std::string_view kLinkInPath = "teamfs_link_in_path";
inline constexpr std::string_view kOtherDevice = "teamfs_other_device";
inline constexpr std::string_view kIntoItself = "teamfs_into_itself";
inline constexpr std::string_view kHardLinked = "teamfs_hard_linked";

// Returns the error value "not a clean relative path" (kNotClean).
base::Error ErrNotClean();
// Returns the error value "path through .git" (kGitPath).
base::Error ErrGitPath();
// Returns the error value "link leads outside the file area" (kOutside).
base::Error ErrOutside();
// Returns the error value "too many links" (kTooManyLinks).
base::Error ErrTooManyLinks();
// Returns the error value "is a directory" (kIsDir).
base::Error ErrIsDir();
// Returns the error value "not a directory" (kNotDir).
base::Error ErrNotDir();
// Returns the error value "not a regular file" (kNotRegular).
base::Error ErrNotRegular();
// Returns the error value "a writable file with other hard links" (kHardLinked).
base::Error ErrHardLinked();
// Returns the error value "already exists" (kExists).
base::Error ErrExists();
// Returns the error value "changed on disk" (kChanged).
base::Error ErrChanged();
// Returns the error value "link in the path of a write" (kLinkInPath).
base::Error ErrLinkInPath();
// Returns the error value "staging area on another file system" (kOtherDevice).
base::Error ErrOtherDevice();
// Returns the error value "folder moved into itself" (kIntoItself).
base::Error ErrIntoItself();

// Passes a clean area path: "" (the root), or segments without empty, "." and ".." ones, valid
// UTF-8 without NUL or backslash. The first bad segment decides: ErrNotClean, or ErrGitPath for
// a segment ".git" (matched exactly; ".GIT" and ".gitignore" are ordinary names).
base::Status Clean(std::string_view p);

// Returns the non-empty parts joined with "/" ("" when none).
std::string Join(std::initializer_list<std::string_view> parts);

// Returns the copy prefix <project>/code/<copy> of p (copy not "main"), or none. p is not
// checked for cleanness.
std::optional<std::string> CopyOf(std::string_view p);

// Returns true iff p is clean and lies strictly below a work copy other than main.
bool Writable(std::string_view p);

// Returns true iff a and b both lie in one work copy (a copy folder counts as inside itself).
bool SameCopy(std::string_view a, std::string_view b);

// Where a path lies in its project; every member empty or false when nothing applies.
struct PathPlace {
  std::string HistoryRepo;   // <p>/code/main or <p>/docs for a path at or below them
  std::string HistoryRel;    // the rest of the path inside HistoryRepo ("" for the repository)
  bool AtCode = false;       // the path is <p>/code
  bool AtDocs = false;       // the path is <p>/docs
  bool AtDocsChild = false;  // the path is <p>/docs/<name>
  std::string CopyDir;       // <p>/code/<copy> for a path at or below a work copy
  std::string CopyRel;       // the rest of the path inside CopyDir

  bool operator==(const PathPlace&) const = default;
};

// Returns where p lies in its project.
PathPlace PlaceOf(std::string_view p);

// Compares two names in natural order: letters by their lower-case forms, runs of ASCII digits
// by their numeric value (of any length), fewer leading zeros first. Returns -1, 0 or 1.
int naturalCmp(std::string_view a, std::string_view b);

// Returns true iff a sorts before b: natural order, then byte order, so that two different names
// are never equal.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace dovrel::teamfs
