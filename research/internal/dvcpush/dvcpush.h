// Package dvcpush: what a data push to the GPU machines needs to know on this host, free of
// HTTP and of any connection.
//
// A work copy's DVC outputs are found through its `.dvc` files (FindOuts), chosen by the paths a
// member names (Select) and turned into the objects of the shared cache that stand behind them
// (Objects). On the machines, every object lies once on the region's shared data root
// (<root>/<object name>); it arrives in <root>/.incoming/<name>/<name> and is moved into place by
// CommitScript, and LinkScript points a remote work copy's outputs at it. The shell texts are only
// built here; the GPU feature runs them. Stage builds the local tree of links that rsync copies
// with links followed, so that the machine receives the content under the object's name.
//
// Errors are English texts beginning "dvcpush: " (callers strip that prefix before showing a
// text to people), except NoOutError's. Nothing keeps state; every function may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "research/internal/dvcstage/dvcfiles.h"

namespace dovrel::dvcpush {

// One DVC output found in a work copy.
struct Out {
  std::string Repo;     // the repository directory, exactly as the caller named it ("." for the tree)
  std::string Rel;      // the output's path below Repo: "/"-separated, clean, never leaving Repo
  std::string DVCFile;  // absolute path of the .dvc file
  dvcstage::Out Obj;    // the .dvc file's output record (Path as written there)

  // Returns Repo and Rel joined with "/" (Rel alone for the repository ".").
  std::string Path() const;
};

// A .dvc file that was found but cannot be used, with the reason.
struct Skipped {
  std::string DVCFile;
  std::string Reason;
};

// What FindOuts found.
struct Found {
  std::vector<Out> outs;         // sorted by Repo, then Rel (bytewise)
  std::vector<Skipped> skipped;  // in walk order
};

// Returns the outputs of the .dvc files below each repository directory of the work copy (taken
// in the order given; one that is missing, not a directory or a link is passed over). The walk
// never enters .dvc, .git, virtual environments, __pycache__ or node_modules, and never reads a
// .dvc file over 1 MiB. Fails only when the work copy directory cannot be examined or is no
// directory.
base::Result<Found> FindOuts(std::string_view workCopy, const std::vector<std::string>& repos);

// The error of Select for a path that names no output; its text is
// "<path> is not a DVC-tracked output (no matching .dvc file)". Found with As<NoOutError>().
struct NoOutError {
  std::string Path;  // as the caller wrote it
  base::Error ToError() const;
};

// Returns the outputs that paths name (each absolute, or relative to cwd): an output itself, its
// .dvc file, a directory above it, or the work copy's root for all. The result keeps the order of
// outs and lists each output once. The first path outside root ("dvcpush: <path> is outside the
// work copy") or naming no output (NoOutError) fails the call.
base::Result<std::vector<Out>> Select(const std::vector<Out>& outs, std::string_view root, std::string_view cwd,
                                      const std::vector<std::string>& paths);

// One object of the shared cache to be present on the machines.
struct Object {
  std::string Name;  // 32 lowercase hex digits, plus ".dir" for a directory object
  bool Dir = false;
  int64_t Size = 0;   // from the first output that uses it
  int64_t NFiles = 1;
  std::vector<std::string> Outs;  // the paths (Out::Path) of every output that uses it, in order
};

// An output whose data is not complete in the shared cache.
struct Missing {
  Out out;
  std::string Object;  // the absent object: the output's own, or a directory object's first absent entry
};

// What Objects found.
struct Resolved {
  std::vector<Object> objects;   // in order of first use
  std::vector<Missing> missing;  // in output order
};

// Returns the objects behind outs in the cache directory (<team root>/dvc), and the outputs whose
// objects are not all there. Each name's presence is looked up once. Fails on a cache object that
// exists but is not a regular file, an unexpected status error or an unreadable directory object.
base::Result<Resolved> Objects(std::string_view cacheDir, const std::vector<Out>& outs);

// What a push did.
struct Counts {
  int64_t pushed = 0;   // objects copied now
  int64_t exists = 0;   // objects already on the data root (or placed there meanwhile)
  int64_t missing = 0;  // outputs that cannot be pushed
  int64_t failed = 0;   // objects whose copy failed (the first failure ends a push)
  int64_t bytes = 0;    // sizes of the objects copied now
};

// The shell line that stops with exit status 3 and the line "NOT_MOUNTED <dir>" when the nearest
// existing ancestor of the data root lies on the machine's own system disk ("/"), so that data is
// never written there. Put in front of ExistsScript with "; ".
std::string MountGuard(std::string_view dataRoot);
// The shell line that creates <root>/.incoming and prints, one per line, the names that exist
// under root; its exit status is always 0.
std::string ExistsScript(std::string_view dataRoot, const std::vector<std::string>& names);
// Returns the non-empty trimmed lines of text.
std::unordered_set<std::string> ParseExists(std::string_view text);
// The script that moves <root>/.incoming/<name>/<name> to <root>/<name> unless that exists, and
// removes <root>/.incoming/<name> in either case; the first copy to arrive wins.
std::string CommitScript(std::string_view dataRoot, std::string_view name);

// One link to make on a machine.
struct Link {
  std::string Path;  // absolute path of the link
  std::string Name;  // the object under the data root it points to
};
// The script that replaces whatever stands at each link's path by a link to <root>/<name>,
// making parent directories; the first failing command ends it.
std::string LinkScript(std::string_view dataRoot, const std::vector<Link>& links);

// Code of Stage's error for an entry of a directory object whose relpath is unsafe.
inline constexpr std::string_view kBadRelpath = "dvcpush_bad_relpath";

// Builds in stageDir (emptied first) one entry named like the object: a link to its cache file,
// or for a directory object a tree of 0755 directories with a link to each entry's cache file at
// its relpath. Returns stageDir; on failure nothing is left there.
base::Result<std::string> Stage(std::string_view cacheDir, std::string_view stageDir, const Object& obj);

}  // namespace dovrel::dvcpush
