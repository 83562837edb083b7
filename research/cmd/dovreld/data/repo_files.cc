/*
 * Reads and changes files inside a repository through directory handles. The functions that take a
 * path first go through openParent, then act on the last component relative to the handle it
 * returns. Writes end in writeRootFile, which ensureIgnored and savedFile::restore share. Two
 * pairs undo each other: saveFile with restore, and dropOuterLinks with putBackLinks, where the
 * first call's result must be kept for the second.
 */
#include "research/cmd/dovreld/data/repo_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/walk.h"
#include "research/cmd/dovreld/data/data.h"

namespace dovrel::dovreld::data {
namespace {

// Reads the regular file name of dir (never through a link, never waiting on a FIFO).
base::Result<std::string> readAt(int dir, const std::string& name, mode_t* mode = nullptr) {
  base::Result<base::UniqueFd> fd = base::OpenRegularAt(dir, name, name, base::Links::kRefuse);
  // Names the file in the message for a link target, FIFO or folder; other errors pass through, so
  // callers can still test for kNotExist.
  if (!fd && fd.error().Is(base::kNotRegular)) return base::Fail(base::Error(name + " is not a regular file"));
  if (!fd) return base::Fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::PathError("stat", name, errno));
  // Drops the file type bits and keeps the permissions: 0100664 becomes 0664, a value fchmod can
  // take later.
  if (mode) *mode = st.st_mode & 07777;
  return base::ReadAllLimited(fd->get(), size_t(1) << 30);
}

}  // namespace

base::Result<base::UniqueFd> openParent(int repo, const std::string& name, std::string* leaf) {
  std::vector<std::string_view> parts = base::Split(name, "/");
  *leaf = std::string(parts.back());
  // Works on a duplicate, since the loop closes each handle as it moves on and the caller's own
  // must stay open.
  base::UniqueFd dir(::fcntl(repo, F_DUPFD_CLOEXEC, 0));
  if (!dir) return base::Fail(base::ErrnoError("dup", errno));
  // Stops before the last component: for "data/raw.dvc" it opens data and leaves raw.dvc to the
  // caller, who must itself refuse to follow a link there.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") {
      return base::Fail(base::Error("bad path " + base::Quote(name)));
    }
    // O_NOFOLLOW guards one component at a time; with a whole path it would cover just the last
    // one.
    base::UniqueFd next(::openat(dir.get(), std::string(parts[i]).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return base::Fail(base::PathError("open", name, errno));
    dir = std::move(next);
  }
  return dir;
}

base::Status writeRootFile(int repo, const std::string& name, std::string_view content, mode_t mode) {
  std::string leaf;
  base::Result<base::UniqueFd> dir = openParent(repo, name, &leaf);
  if (!dir) return base::Fail(dir.error());
  // Placed in the same directory because a rename cannot cross file systems.
  const std::string tmp = "." + leaf + ".tmp-" + base::RandomHex(6);
  base::UniqueFd fd(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return base::Fail(base::PathError("open", tmp, errno));
  // Removes the temporary file on each early return; after the rename its name is gone and the
  // unlink does nothing. Created after the open succeeded, so it cannot remove a file this call
  // did not make, and destroyed before dir and tmp, which it uses.
  struct removeTmp {
    int dir;
    const std::string& name;
    ~removeTmp() { ::unlinkat(dir, name.c_str(), 0); }
  } cleanup{dir->get(), tmp};
  if (base::Status w = base::WriteAll(fd.get(), content); !w) return w;
  // The mode given to openat is cut by the umask: 0660 under 022 would come out as 0640.
  if (::fchmod(fd.get(), mode) != 0) return base::Fail(base::PathError("chmod", tmp, errno));
  // Closed by hand before the rename, since a write error may surface only here; release keeps the
  // destructor from closing it twice.
  if (::close(fd.release()) != 0) return base::Fail(base::PathError("close", tmp, errno));
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), leaf.c_str()) != 0) {
    return base::Fail(base::LinkError("rename", tmp, name, errno));
  }
  return base::Ok();
}

savedFile saveFile(int repo, const std::string& name) {
  savedFile s{.name = name};
  std::string leaf;
  base::Result<base::UniqueFd> dir = openParent(repo, name, &leaf);
  if (!dir) return s;
  mode_t mode = 0;
  if (base::Result<std::string> text = readAt(dir->get(), leaf, &mode)) {
    s.existed = true;
    s.content = std::move(*text);
    s.mode = mode;
  }
  return s;
}

base::Status savedFile::restore(int repo) const {
  std::string leaf;
  base::Result<base::UniqueFd> dir = openParent(repo, name, &leaf);
  if (!dir) return base::Fail(dir.error());
  if (existed) {
    // An unchanged file is left alone, so it keeps its inode and times.
    base::Result<std::string> now = readAt(dir->get(), leaf);
    if (now && *now == content) return base::Ok();
    return writeRootFile(repo, name, content, mode);
  }
  // A file already gone is the state wanted, hence ENOENT is no error.
  if (::unlinkat(dir->get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", name, errno));
  }
  return base::Ok();
}

std::string escapeIgnore(std::string_view name) {
  size_t end = name.size();
  while (end > 0 && name[end - 1] == ' ') end--;
  std::string out;
  for (char c : name.substr(0, end)) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
    out += c;
  }
  for (size_t i = end; i < name.size(); i++) out += "\\ ";
  return out;
}

base::Status ensureIgnored(int repo, const std::string& gitignore, const std::string& baseName) {
  // The leading slash ties the pattern to the folder of the .gitignore, so the same name deeper
  // down is not ignored.
  const std::string entry = "/" + escapeIgnore(baseName);
  std::string leaf;
  base::Result<base::UniqueFd> dir = openParent(repo, gitignore, &leaf);
  if (!dir) return base::Fail(dir.error());
  std::string text;
  if (base::Result<std::string> read = readAt(dir->get(), leaf)) {
    text = std::move(*read);
  } else if (!read.error().Is(base::kNotExist)) {
    // Just a missing file may count as empty. Going on after another read error would replace the
    // member's rules with this single line.
    return base::Fail(read.error());
  }
  for (std::string_view line : base::Split(text, "\n")) {
    // A file with CRLF line ends must match too, or each call would add the entry again.
    if (base::TrimSuffix(line, "\r") == entry) return base::Ok();
  }
  // Without this the entry would join an unfinished last line: "*.tmp" and "/raw" would become
  // "*.tmp/raw".
  if (!text.empty() && !text.ends_with("\n")) text += "\n";
  text += entry + "\n";
  return writeRootFile(repo, gitignore, text, 0660);
}

base::Status dropOuterLinks(int repo, const std::string& rel,
                            const std::function<bool(int, const std::string&, const std::string&)>& intoCache,
                            std::vector<outerLink>* removed) {
  std::string leaf;
  base::Result<base::UniqueFd> parent = openParent(repo, rel, &leaf);
  if (!parent) return base::Ok();
  base::UniqueFd top(::openat(parent->get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return base::Ok();
  // Depth first in lexical order; a folder that cannot be read ends the pass with its error.
  return base::WalkTree(top.get(), rel, {
      .visit = [&](const base::WalkEntry& e) -> base::Result<base::WalkStep> {
        // intoCache is asked for links alone; ordinary files and folders pass untouched.
        if (!S_ISLNK(e.type) || intoCache(e.dir, *e.name, *e.path)) return base::WalkStep::kContinue;
        char buf[4096];
        // The target has to be read before the unlink, as putBackLinks needs it to make the link
        // again.
        ssize_t len = ::readlinkat(e.dir, e.name->c_str(), buf, sizeof buf);
        if (len < 0) return base::Fail(base::PathError("readlink", *e.path, errno));
        if (::unlinkat(e.dir, e.name->c_str(), 0) != 0) return base::Fail(base::PathError("remove", *e.path, errno));
        // Recorded only once the link is really gone, so the list stays right if a later entry
        // fails. readlinkat adds no terminating zero, hence the explicit length.
        removed->push_back({*e.path, std::string(buf, size_t(len))});
        return base::WalkStep::kContinue;
      },
      .unreadable = [](const base::WalkEntry&, const base::Error& err) -> base::Status { return base::Fail(err); },
  });
}

void putBackLinks(int repo, const std::vector<outerLink>& links, const base::Logger& log) {
  for (const outerLink& l : links) {
    std::string leaf;
    base::Result<base::UniqueFd> dir = openParent(repo, l.path, &leaf);
    if (!dir) {
      log.Warn("publish: cannot put a link back", {{"path", l.path}, {"err", dir.error()}});
      continue;
    }
    struct stat st;
    // Looks at the entry itself, so even a dangling link counts as taken and whatever now stands
    // there is kept.
    if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (::symlinkat(l.target.c_str(), dir->get(), leaf.c_str()) != 0) {
      log.Warn("publish: cannot put a link back", {{"path", l.path}, {"err", base::PathError("symlink", l.path, errno)}});
    }
  }
}

}  // namespace dovrel::dovreld::data
