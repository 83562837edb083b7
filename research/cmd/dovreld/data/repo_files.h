// Changes the link pass makes inside a member's repository, every one through a directory handle
// on the repository: each path is walked one component at a time without following a symbolic
// link, so neither ".." nor a link swapped in can lead a write out of the repository.
//
// Names are relative to the repository ("data/raw.dvc"). Nothing here keeps state.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/log.h"

namespace dovrel::dovreld::data {

// Opens the directory that holds name below repo (a handle on the repository), without following
// links; *leaf receives name's last component.
base::Result<base::UniqueFd> openParent(int repo, const std::string& name, std::string* leaf);

// Writes content to name atomically (a temporary file beside it, then a rename) with mode.
base::Status writeRootFile(int repo, const std::string& name, std::string_view content, mode_t mode);

// A file as it was before the link pass changed it.
struct savedFile {
  std::string name;
  bool existed = false;  // a readable regular file was there
  std::string content;
  mode_t mode = 0;

  // Puts the file back as it was: rewritten when its content differs, removed when there was none.
  base::Status restore(int repo) const;
};

// Returns a snapshot of name.
savedFile saveFile(int repo, const std::string& name);

// Adds the line "/" + the escaped base name to the .gitignore at gitignore when no line equals it.
base::Status ensureIgnored(int repo, const std::string& gitignore, const std::string& baseName);

// A symbolic link removed from published data before the checkout.
struct outerLink {
  std::string path;    // relative to the repository
  std::string target;  // its link text
};

// Removes, below the directory rel (nothing when rel is no directory), every symbolic link for
// which intoCache (given the link's name relative to the repository) says no; answers the
// removed links in walk order, also with the error that stopped the walk.
base::Status dropOuterLinks(int repo, const std::string& rel, const std::function<bool(int dir, const std::string& name,
                                                                                     const std::string& relPath)>& intoCache,
                            std::vector<outerLink>* removed);

// Creates again each removed link whose path is free; failures are logged and skipped.
void putBackLinks(int repo, const std::vector<outerLink>& links, const base::Logger& log);

}  // namespace dovrel::dovreld::data
