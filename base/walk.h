// Walking a directory tree through descriptors, at any depth.
//
// WalkTree visits a tree depth first and never follows a symbolic link. Its cost does not grow
// with the depth: each folder's names are read whole through one buffer shared by the walk, and
// only the deepest kWalkOpenDirs folders on the way down (and the start) keep a descriptor. An
// ancestor whose descriptor was given up is reached again through ".." of its child and must be
// the very folder walked before (same device and inode); when it is not (it was moved meanwhile),
// it is reopened name by name from the nearest ancestor still open, never through a link, or,
// failing that, the rest of it is left. So a walk holds a bounded number of descriptors and, in
// memory, the path and the names of each folder on the way down (WalkLimits bounds them); paths
// are never resolved from the top, so no limit of path length applies either.
//
// A folder below the start that cannot be entered for a reason of the tree itself (it vanished,
// it was replaced by a file or a link, permission is denied) goes to the visitor's `unreadable`,
// which by default skips it. Any other failure (out of descriptors or memory, an I/O error) ends
// the walk with that error: a caller never takes a cut walk for a whole one.
//
// WalkTree may run on many threads at once; one walk is used by one thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"

namespace base {

// One entry met by WalkTree. Valid only during the call that receives it.
struct WalkEntry {
  int dir = -1;                       // an open descriptor of the folder that holds the entry
  const std::string* name = nullptr;  // the entry's name in that folder
  const std::string* path = nullptr;  // the walk's root path joined with the names down to the entry
  mode_t type = 0;  // file type bits of the entry itself (S_IFDIR, S_IFREG, S_IFLNK, ...); 0: it vanished
  int depth = 0;    // 1 for the entries of the start folder

  bool isDir() const { return S_ISDIR(type); }
};

// What a visitor answers for an entry.
enum class WalkStep {
  kContinue,  // go on (into the entry when it is a folder)
  kSkip,      // a folder: leave it unentered; anything else: leave the rest of its folder
  kStop,      // end the whole walk without an error
};

// The calls WalkTree makes. Only visit is required.
struct WalkVisitor {
  // Receives each entry before anything below it. An error ends the walk and is returned.
  std::function<Result<WalkStep>(const WalkEntry&)> visit;
  // Receives an entered folder once everything below it was visited (dir is its parent then).
  // An error ends the walk and is returned.
  std::function<Status(const WalkEntry&)> leave;
  // Receives a folder below the start that cannot be entered for a reason of the tree (err
  // carries the system's error as an Errno payload). Ok skips the folder; an error ends the walk.
  // Absent: such folders are skipped.
  std::function<Status(const WalkEntry&, const Error& err)> unreadable;
};

// The most descriptors a walk holds open at once, the start's copy included.
inline constexpr size_t kWalkOpenDirs = 16;

// The code of the error that ends a walk whose names would pass WalkLimits::names.
inline constexpr std::string_view kWalkTooWide = "walk_too_wide";
// What a walk counts for each name it holds beside the name's bytes: about what its record and
// the allocator take.
inline constexpr size_t kWalkNameCost = 64;

// Bounds on what a walk holds.
struct WalkLimits {
  // The most a walk may hold in names at once: a folder's names are read whole and kept until
  // the walk leaves it, so the names of every folder on the way down count, each as its length
  // plus kWalkNameCost. A folder whose names would pass the bound ends the walk with an error of
  // code kWalkTooWide, before anything in it is visited. 0: no bound.
  size_t names = 0;
};

// Returns the file type bits (S_IFDIR, S_IFREG, ...) of a directory entry's d_type, or 0 when the
// folder did not say (DT_UNKNOWN).
mode_t ModeOfDirentType(unsigned char dtype);

// Walks the tree below the open folder dir (any descriptor of a folder, O_PATH ones too; it stays
// the caller's), each folder's entries in byte order of their names. root is the path of dir that
// entries' paths start with ("" gives paths relative to dir). The start folder itself is not
// visited; an error reading it is returned. limits bounds what the walk holds.
Status WalkTree(int dir, std::string_view root, const WalkVisitor& visitor, WalkLimits limits = {});

// Says whether a failure to open or read a folder with the system error err is a fact of the
// tree (it vanished, was replaced by a file or a link, or may not be read) rather than a failure
// of the walk (descriptors or memory exhausted, an I/O error).
bool IsTreeRefusal(int err);

}  // namespace base
