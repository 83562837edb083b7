// The opened team file area: resolving area paths under strict link rules, file information,
// reading files, listing one folder and walking a subtree.
//
// Reads reach two trees only: <team root>/projects and the shared DVC cache <team root>/dvc, the
// second only through links that point into it. Every look-up goes through a directory handle
// opened on one of the two, segment by segment, without following a link the resolution did not
// decide to follow, so a link (or a race that swaps a folder for a link) can never lead a read
// outside. Link rules: a relative target is walked from the link's own folder and can never
// climb above the top of its tree; an absolute target must name the projects folder or the
// cache (by any spelling of them, links resolved or not); ".git" is never passed through; at
// most 40 links per path.
//
// Writes (Save, Mkdir, Move, Remove, Place) change the projects tree only, never the cache. They
// reach the target's folder by opening one folder at a time from the projects folder without
// following links (a link among the parents is ErrLinkInPath), never follow the last name, and
// bring a file into place only complete: a rename of a finished temporary file, or a hard link
// when the target was absent, so that a file that appeared meanwhile is never overwritten. Whether
// a path may be written at all (inside a work copy) is the caller's decision.
//
// One FS serves every request at once: it holds the two handles, their spellings and 64 write
// mutexes. Reads take no lock. A write holds the mutexes of its paths (picked by a hash of the
// path text) for its whole run, taken in ascending number, so writers never deadlock; a save
// takes its path's only once its body is in the temporary file, to check the target again and
// put the file in place, so a client that stops sending holds no lock. Sessions that edit files
// directly take none, and a save's expected ETag is what notices them. A tree that changes
// during a listing or walk gives whatever each step sees.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/timefmt.h"
#include "base/walk.h"
#include "research/internal/teamfs/path.h"

namespace dovrel::teamfs {

// A directory handle: an open descriptor of a directory and the path it was opened on.
struct Dir {
  base::UniqueFd fd;
  std::string path;
};

// Where an area path leads: the tree reached, the path below that tree's top ("." for the top)
// and whether the tree is the DVC cache.
struct Resolved {
  const Dir* dir = nullptr;
  std::string rel;
  bool inCache = false;
};

// A resolved path with the information of the object it names (never a link).
struct Stated {
  Resolved where;
  struct stat info {};
};

// A regular file open for reading, with its information.
struct OpenFile {
  base::UniqueFd fd;
  struct stat info {};
};

// One listed item of a folder.
struct Entry {
  std::string Name;
  std::string Type;  // "dir", "file", or "link" for a link that leads nowhere inside the area
  int64_t Size = 0;  // bytes of a file; else 0
  base::Time ModTime = base::kZeroTime;  // of the object (a followed link's target); zero for "link"
  int64_t Items = -1;  // a folder's entries besides .git, capped at 1001; -1 when unknown or no folder
};

// A folder's listing: at most the asked number of entries, and whether there were more.
struct Listing {
  std::vector<Entry> entries;
  bool truncated = false;
};

// The most entries a listed folder's Items counts; more are shown as this number.
inline constexpr int64_t kItemsCap = 1001;
// The most links followed on the way to one path.
inline constexpr int kMaxLinks = 40;

// Returns the ETag of a file: its modification time in nanoseconds since 1970, "-" and its size,
// in double quotes. The same file state always gives the same text.
std::string ETag(const struct stat& info);

// Returns the modification time of a file.
base::Time ModTime(const struct stat& info);

// One entry met by Walk. Valid only during the callback that receives it.
class DirEntry {
 public:
  DirEntry(int dirfd, const std::string& name, mode_t type) : dirfd_(dirfd), name_(&name), type_(type) {}

  // Returns the entry's name.
  const std::string& name() const { return *name_; }
  // Returns the file type bits (S_IFDIR, S_IFREG, S_IFLNK, ...) of the entry itself.
  mode_t type() const { return type_; }
  bool isDir() const { return S_ISDIR(type_); }
  bool isRegular() const { return S_ISREG(type_); }
  bool isLink() const { return S_ISLNK(type_); }
  // Reads the entry's own information (a link is not followed); fails when it has vanished.
  base::Result<struct stat> info() const;
  // Opens the entry for reading when it is a regular file, never through a link: ErrIsDir for a
  // folder, ErrNotRegular for anything else, ErrHardLinked for a writable file with more than
  // one name, the system's error when it vanished.
  base::Result<OpenFile> open() const;

 private:
  int dirfd_;                // the open folder that holds the entry
  const std::string* name_;  // owned by the walk
  mode_t type_;
};

// Codes a Walk callback answers to steer the walk.
inline constexpr std::string_view kSkipDir = "teamfs_skip_dir";
inline constexpr std::string_view kSkipAll = "teamfs_skip_all";
// Returns the signal that skips a reported folder's contents, or the rest of a file's folder.
base::Error SkipDir();
// Returns the signal that ends the whole walk without an error.
base::Error SkipAll();

// Receives each walked entry with its area path.
using WalkFunc = std::function<base::Status(const std::string& path, const DirEntry& entry)>;

// Returns the next piece of a save's body: bytes it read into buf (at most n), or bytes it already
// holds (a body that arrived whole before the save), which stay valid until the next call and
// are written from where they lie; an empty piece at the body's end.
using ReadFunc = std::function<base::Result<std::string_view>(char* buf, size_t n)>;

// Permission bits of a new file, and of a file that replaces a link.
inline constexpr mode_t kFileMode = 0660;
// Mode of a new folder: setgid, so that what is made inside keeps the folder's group.
inline constexpr mode_t kDirMode = 02770;
// The deepest level below a removed folder that Remove goes (the folder itself is level 0).
inline constexpr int kMaxRemoveDepth = 256;
// The number of write mutexes.
inline constexpr size_t kWriteLocks = 64;

// A file a write put in place: its information (never a link) and whether it was new.
struct Written {
  struct stat info {};
  bool created = false;
};

// Returns the numbers of the write mutexes that a write of paths takes, in the order it takes
// them: each path's 32-bit FNV-1a hash of its text, low 6 bits, ascending and each once.
std::vector<size_t> lockOrder(const std::vector<std::string_view>& paths);

class FS {
 public:
  // Opens the area of a team root: a handle on <root>/projects (its failure is returned) and one
  // on <root>/dvc when that exists. Nothing closes an FS but its destruction.
  static base::Result<std::unique_ptr<FS>> Open(std::string_view teamRoot);

  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  // Follows p through the area, one segment and one link at a time. Errors: Clean's, ErrOutside,
  // ErrGitPath, ErrTooManyLinks, and the system's errors of the object looked at (a path that
  // goes on below a file counts as not existing).
  base::Result<Resolved> Resolve(std::string_view p) const;
  // Resolves p and reads the information of the object reached.
  base::Result<Stated> Stat(std::string_view p) const;
  // Returns the path below <root>/projects that p resolves to; ErrOutside when it lies in the
  // cache. For outside programs that must run in a folder.
  base::Result<std::string> LocalPath(std::string_view p) const;
  // Opens the regular file p for reading: ErrHardLinked for a writable file with more than one
  // name (a hard link may name any file of the account), ErrIsDir for a folder, ErrNotRegular for anything else
  // that is not a regular file.
  base::Result<OpenFile> OpenRead(std::string_view p) const;
  // Lists the folder p: .git left out, folders first, then natural order of names; at most max
  // entries are built. A link is listed as what it leads to, or as "link" when it leads nowhere
  // inside the area; an entry that vanished meanwhile is left out. ErrNotDir for a non-folder.
  base::Result<Listing> ReadDir(std::string_view p, size_t max) const;
  // Walks the tree below folder p depth first, each folder's entries in byte order of their names,
  // links reported and never followed, p itself not reported. Entries whose name is no clean
  // segment (.git, backslashes, invalid UTF-8) are left out with everything below them. An error
  // reading p is returned; folders below it that vanished or may not be read are skipped, but any
  // other failure (descriptors or memory exhausted) ends the walk with an error, never cutting it
  // short silently. A walk of any depth holds a bounded number of descriptors (base/walk.h), and
  // the names it holds are bounded by limits (base::kWalkTooWide past them). fn may answer
  // SkipDir or SkipAll; any other error ends the walk and is returned.
  base::Status Walk(std::string_view p, const WalkFunc& fn, base::WalkLimits limits = {}) const;

  // Writes. Each takes the mutexes of its paths itself; p must be clean and not the root.

  // Tells whether the target p exists: ErrIsDir for a folder, ErrLinkInPath or ErrNotDir for a
  // parent that is a link or no folder. Takes no lock.
  base::Result<bool> CheckTarget(std::string_view p) const;
  // Writes body to p through a temporary file in p's folder. With ifMatch, the file (or what a
  // link at p leads to) must have that ETag, else ErrChanged; with create, an existing p is
  // ErrExists. A replaced file keeps its permission bits, a new one (or one replacing a link) gets
  // kFileMode whatever the umask. A body that fails leaves p untouched and no temporary file.
  // The checks run before the body is read (a save refused then reads none of it) and again
  // under p's lock once it has been copied, right before the file is put in place: a change
  // made meanwhile is ErrChanged, and a file that appeared meanwhile where there was none is
  // ErrExists, never replaced. The lock is not held while the body arrives.
  base::Result<Written> Save(std::string_view p, const ReadFunc& body, std::string_view ifMatch, bool create);
  // Makes the folder p with kDirMode; ErrExists when the name is taken.
  base::Status Mkdir(std::string_view p);
  // Renames from to to, never replacing (ErrExists); a folder moved to or below itself is
  // ErrIntoItself before anything is tried.
  base::Status Move(std::string_view from, std::string_view to);
  // Removes p: a file or link is unlinked (never a link's target), a folder with its whole tree
  // down to kMaxRemoveDepth levels below it.
  base::Status Remove(std::string_view p);
  // Moves the finished staged file stagedName (open as staged) of the folder stagingDir to p by
  // name, without copying: ErrExists for an existing file without overwrite, ErrOtherDevice when
  // the staging folder lies on another file system (the staged file then stays). The placed file
  // has the permission bits of the file it replaced, or kFileMode.
  base::Result<struct stat> Place(int staged, int stagingDir, std::string_view stagedName, std::string_view p,
                                  bool overwrite);

  // Returns the path the projects handle was opened on.
  const std::string& projectsPath() const { return projects_.path; }
  // Returns true iff the DVC cache was there when the area was opened.
  bool hasCache() const { return cache_.has_value(); }

 private:
  FS() = default;

  struct found;
  base::Result<found> find(std::string_view p) const;
  // Returns an Entry describing what f names, or nothing when its information cannot be read.
  Entry describe(std::string_view name, const found& f) const;

  // Holds the write mutexes of some paths until destroyed.
  class heldLocks;
  heldLocks lock(const std::vector<std::string_view>& paths);
  // The target of a write: its folder (opened without following links), last name and
  // information (none when it does not exist).
  struct writeTarget;
  base::Result<base::UniqueFd> openParent(std::string_view p, std::string* last) const;
  base::Result<writeTarget> target(std::string_view p) const;
  // The checks of a save against what its target is now; returns the mode of the new file.
  base::Result<mode_t> checkSave(std::string_view p, const std::optional<struct stat>& info,
                                 std::string_view ifMatch, bool create) const;

  Dir projects_;
  std::optional<Dir> cache_;               // none when <root>/dvc did not exist
  std::vector<std::string> projectsDirs_;  // spellings of the projects folder
  std::vector<std::string> cacheDirs_;     // spellings of the cache; empty without one
  std::array<std::mutex, kWriteLocks> locks_;  // write mutexes, by lockOrder's numbers
};

}  // namespace dovrel::teamfs
