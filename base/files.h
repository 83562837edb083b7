// Paths and files.
//
// The path functions are lexical ports of the usual slash-separated rules: Clean drops ".", empty
// and resolvable ".." elements; Rel, Join, Base, Dir and Match agree with it. They touch no file.
// The file functions wrap system calls and return errors in the "op path: text" form of base/io.h
// (codes kNotExist, kExist, kPermission). WriteFileAtomic replaces a file in one rename, so readers
// see the old bytes or the new ones, never a mix; RemoveAll never follows a symbolic link.
//
// Everything here may be called from several threads; FileLock is not synchronized itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace base {

// Code of the error Match gives for a malformed pattern.
inline constexpr std::string_view kBadPattern = "bad_pattern";

// Returns the shortest path naming the same file by lexical processing alone ("" gives ".").
std::string Clean(std::string_view path);

// Returns a relative path that names target when joined to base, or an error when there is none
// ("Rel: can't make <target> relative to <base>").
Result<std::string> Rel(std::string_view base, std::string_view target);

// Returns the non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
// Returns a joined to b, cleaned.
std::string Join(std::string_view a, std::string_view b);

// Returns the last element of path, trailing slashes removed ("" gives ".", "///" gives "/").
std::string Base(std::string_view path);

// Returns all but the last element of path, cleaned ("a" gives ".").
std::string Dir(std::string_view path);

// Returns true iff path begins with "/".
bool IsAbs(std::string_view path);

// Returns whether name matches the shell pattern ('*', '?', '[...]' with ranges and '^', '\\'
// escapes; neither '*' nor '?' matches '/'). A malformed pattern is an error with code kBadPattern
// ("syntax error in pattern").
Result<bool> Match(std::string_view pattern, std::string_view name);

// Returns path with every symbolic link resolved, cleaned; a relative path stays relative.
Result<std::string> EvalSymlinks(std::string_view path);

// Returns the status of path, following a final link ("stat /x: ..." on failure).
Result<struct stat> Stat(std::string_view path);
// Says whether path is a directory or a link to one; false when it cannot be read.
bool IsDir(std::string_view path);
// Returns the status of path itself, not following a final link ("lstat /x: ..." on failure).
Result<struct stat> Lstat(std::string_view path);

// Creates the directory path (mode before the umask).
Status Mkdir(std::string_view path, mode_t mode);

// Creates path and its missing parents (mode before the umask). An existing directory is fine;
// an existing non-directory is "mkdir <path>: not a directory".
Status MkdirAll(std::string_view path, mode_t mode);

// Removes path and everything below it without following symbolic links (a link is removed, never
// what it names). A missing path is no error.
Status RemoveAll(std::string_view path);

// Removes one file or empty directory.
Status Remove(std::string_view path);

// Renames from over to.
Status Rename(std::string_view from, std::string_view to);

// Returns the names in the directory, without "." and "..", sorted bytewise.
Result<std::vector<std::string>> ReadDirNames(std::string_view dir);

// Replaces the file at path with data: the bytes go to a temporary file in the same directory
// (".<base>.tmp-<random>"), are flushed to disk, get exactly mode (whatever the umask) and group
// (when given), and the temporary is renamed over path. On failure the temporary is removed and
// path is untouched. An existing path that is not a regular file (links followed) is refused.
Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode,
                       std::optional<gid_t> group = std::nullopt);

// Returns the directory for temporary files: $TMPDIR, or "/tmp" when it is empty.
std::string TempDir();

// Creates a new directory (mode 0700) in dir (TempDir() when empty) whose name is pattern with its
// last '*' replaced by a random string (appended when there is no '*'); returns its path.
Result<std::string> MakeTempDir(std::string_view dir, std::string_view pattern);

// A file made by CreateTemp.
struct TempFile {
  UniqueFd fd;       // open for reading and writing
  std::string path;  // where it was created
};

// Creates a new file (mode 0600) in dir with a name made from pattern as MakeTempDir does.
Result<TempFile> CreateTemp(std::string_view dir, std::string_view pattern);

// An exclusive advisory lock (flock) on a file, released on destruction. The lock belongs to the
// open file, so two FileLocks on one path exclude each other within one process too.
class FileLock {
 public:
  // Opens path (creating it with mode) and waits until the lock is held.
  static Result<FileLock> Lock(std::string_view path, mode_t mode = 0600);
  // Opens path (creating it with mode) and tries once; nullopt when another holds the lock.
  static Result<std::optional<FileLock>> TryLock(std::string_view path, mode_t mode = 0600);
  // Locks the file that is at path now, for a file that its writers replace by rename while
  // holding this lock: opens it (never creating it; it must be a regular file), waits for the
  // lock, and starts over when the file at path was replaced in the meantime.
  static Result<FileLock> LockCurrent(std::string_view path);

  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

  // Releases the lock now (also done by the destructor).
  void Unlock() { fd_.reset(); }
  // Returns true while the lock is held.
  bool held() const { return fd_.valid(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // the locked open file; closing it releases the lock
};

// Rewrites the file at path while holding its FileLock::LockCurrent lock, so that writers doing
// the same never lose each other's changes: edit gets the current bytes and returns the new ones,
// or nullopt to leave the file as it is; new bytes replace the file through WriteFileAtomic with
// mode (and group). An error of edit is returned unchanged and nothing is written.
Status RewriteLocked(std::string_view path, mode_t mode,
                     const std::function<Result<std::optional<std::string>>(const std::string&)>& edit,
                     std::optional<gid_t> group = std::nullopt);

}  // namespace base
