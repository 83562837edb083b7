// The writes of the team file area.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/random.h"
#include "base/strings.h"
#include "base/walk.h"
#include "research/internal/teamfs/fs.h"

namespace dovrel::teamfs {

namespace {

uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Opens the folder name below d, never through a link: a link there is ErrLinkInPath and any
// other non-folder ErrNotDir.
base::Result<base::UniqueFd> openDirAt(int d, const std::string& name) {
  int fd = ::openat(d, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return base::UniqueFd(fd);
  const int err = errno;
  if (err == ELOOP || err == ENOTDIR) {
    struct stat st {};
    if (::fstatat(d, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return base::Fail(ErrLinkInPath());
    }
    return base::Fail(ErrNotDir());
  }
  return base::Fail(base::PathError("open", name, err));
}

// Returns the information of name below d, not following a link; none when it does not exist.
base::Result<std::optional<struct stat>> lstatAt(int d, const std::string& name) {
  struct stat st {};
  if (::fstatat(d, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return base::Fail(base::PathError("lstat", name, errno));
}

// Returns the permission bits of a file that takes the place of info (none: nothing there).
base::Result<mode_t> replaceMode(const std::optional<struct stat>& info) {
  if (!info || S_ISLNK(info->st_mode)) return kFileMode;  // a link itself is replaced, not its target
  if (S_ISDIR(info->st_mode)) return base::Fail(ErrIsDir());
  if (!S_ISREG(info->st_mode)) return base::Fail(ErrNotRegular());
  return info->st_mode & 0777;
}

// Brings the complete file srcName of src to dstName of dst: by rename when replace, else by a
// hard link, which fails (ErrExists) instead of overwriting a name that appeared meanwhile.
base::Status putInPlace(int src, const std::string& srcName, int dst, const std::string& dstName, bool replace) {
  if (replace) {
    if (::renameat(src, srcName.c_str(), dst, dstName.c_str()) != 0) {
      return base::Fail(base::LinkError("rename", srcName, dstName, errno));
    }
    return base::Ok();
  }
  if (::linkat(src, srcName.c_str(), dst, dstName.c_str(), 0) != 0) {
    if (errno == EEXIST) return base::Fail(ErrExists());
    return base::Fail(base::LinkError("link", srcName, dstName, errno));
  }
  (void)::unlinkat(src, srcName.c_str(), 0);
  return base::Ok();
}

// Sets fd's permission bits on the open file (so the umask plays no part) and flushes it.
base::Status settle(int fd, mode_t mode, std::string_view name) {
  if (::fchmod(fd, mode) != 0) return base::Fail(base::PathError("chmod", name, errno));
  if (::fsync(fd) != 0) return base::Fail(base::PathError("sync", name, errno));
  return base::Ok();
}

base::Result<struct stat> statPlaced(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::PathError("lstat", name, errno));
  }
  return st;
}

// Removes the folder name of d with everything below it, down to kMaxRemoveDepth levels, never
// through a link. The walk holds few descriptors whatever the depth (base/walk.h).
base::Status removeTree(int d, const std::string& name) {
  base::Error last("");
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto dir = openDirAt(d, name);
    if (!dir) {
      if (dir.error().Is(kLinkInPath) || dir.error().Is(kNotDir)) {
        // It turned into a link or a file meanwhile: remove that name, never what it leads to.
        if (::unlinkat(d, name.c_str(), 0) != 0) return base::Fail(base::PathError("unlink", name, errno));
        return base::Ok();
      }
      return base::Fail(dir.error());
    }
    base::Status walked = base::WalkTree(dir->get(), name, {
        .visit = [](const base::WalkEntry& e) -> base::Result<base::WalkStep> {
          if (e.isDir()) {
            if (e.depth > kMaxRemoveDepth) return base::Fail(base::Error("folder nested too deep to remove"));
            return base::WalkStep::kContinue;
          }
          if (::unlinkat(e.dir, e.name->c_str(), 0) != 0 && errno != ENOENT) {
            return base::Fail(base::PathError("unlink", *e.name, errno));
          }
          return base::WalkStep::kContinue;
        },
        .leave = [](const base::WalkEntry& e) -> base::Status {
          if (::unlinkat(e.dir, e.name->c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return base::Ok();
          // Something was added meanwhile: the next attempt empties it again.
          if (errno == ENOTEMPTY || errno == EEXIST) return base::Ok();
          return base::Fail(base::PathError("remove", *e.name, errno));
        },
        .unreadable = [](const base::WalkEntry& e, const base::Error& err) -> base::Status {
          const base::Errno* no = err.As<base::Errno>();
          if (no != nullptr && no->value == ENOENT) return base::Ok();
          if (no != nullptr && (no->value == ELOOP || no->value == ENOTDIR)) {
            // It turned into a link or a file meanwhile: remove that name, never what it leads to.
            if (::unlinkat(e.dir, e.name->c_str(), 0) != 0 && errno != ENOENT) {
              return base::Fail(base::PathError("unlink", *e.name, errno));
            }
            return base::Ok();
          }
          return base::Fail(err);
        },
    });
    if (!walked) return walked;
    if (::unlinkat(d, name.c_str(), AT_REMOVEDIR) == 0) return base::Ok();
    const int err = errno;
    last = base::PathError("remove", name, err);
    if (err != ENOTEMPTY && err != EEXIST) return base::Fail(last);
    // Something was added meanwhile: empty it again.
  }
  return base::Fail(last);
}

}  // namespace

std::vector<size_t> lockOrder(const std::vector<std::string_view>& paths) {
  std::vector<size_t> out;
  for (std::string_view p : paths) out.push_back(fnv1a(p) & (kWriteLocks - 1));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

class FS::heldLocks {
 public:
  heldLocks(std::array<std::mutex, kWriteLocks>& locks, std::vector<size_t> order)
      : locks_(&locks), order_(std::move(order)) {
    for (size_t n : order_) (*locks_)[n].lock();
  }
  ~heldLocks() {
    for (size_t n : order_) (*locks_)[n].unlock();
  }
  heldLocks(const heldLocks&) = delete;
  heldLocks& operator=(const heldLocks&) = delete;

 private:
  std::array<std::mutex, kWriteLocks>* locks_;
  std::vector<size_t> order_;  // ascending, each once
};

FS::heldLocks FS::lock(const std::vector<std::string_view>& paths) { return heldLocks(locks_, lockOrder(paths)); }

struct FS::writeTarget {
  base::UniqueFd parent;
  std::string name;
  std::optional<struct stat> info;  // none: nothing there
};

base::Result<base::UniqueFd> FS::openParent(std::string_view p, std::string* last) const {
  if (base::Status st = Clean(p); !st) return base::Fail(st.error());
  if (p.empty()) return base::Fail(ErrNotClean());
  int top = ::openat(projects_.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return base::Fail(base::PathError("open", projects_.path, errno));
  base::UniqueFd cur(top);
  std::vector<std::string_view> segs = base::Split(p, "/");
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    auto next = openDirAt(cur.get(), std::string(segs[i]));
    if (!next) return base::Fail(next.error());
    cur = std::move(*next);
  }
  *last = std::string(segs.back());
  return cur;
}

base::Result<FS::writeTarget> FS::target(std::string_view p) const {
  writeTarget t;
  auto parent = openParent(p, &t.name);
  if (!parent) return base::Fail(parent.error());
  t.parent = std::move(*parent);
  auto info = lstatAt(t.parent.get(), t.name);
  if (!info) return base::Fail(info.error());
  t.info = *info;
  return t;
}

base::Result<bool> FS::CheckTarget(std::string_view p) const {
  auto t = target(p);
  if (!t) return base::Fail(t.error());
  if (t->info && S_ISDIR(t->info->st_mode)) return base::Fail(ErrIsDir());
  return t->info.has_value();
}

// Refuses a save onto what target names now (info: none when nothing is there): ErrExists under
// create, the errors of replaceMode, and ErrChanged when ifMatch names another version than the
// file (or what a link at p leads to). Returns the permission bits of the file that replaces it.
base::Result<mode_t> FS::checkSave(std::string_view p, const std::optional<struct stat>& info,
                                   std::string_view ifMatch, bool create) const {
  if (info && create) return base::Fail(ErrExists());
  auto mode = replaceMode(info);
  if (!mode) return base::Fail(mode.error());
  if (!ifMatch.empty()) {
    std::optional<struct stat> current = info;
    if (current && S_ISLNK(current->st_mode)) {
      auto through = Stat(p);
      current = through ? std::optional<struct stat>(through->info) : std::nullopt;
    }
    if (!current || ETag(*current) != ifMatch) return base::Fail(ErrChanged());
  }
  return *mode;
}

base::Result<Written> FS::Save(std::string_view p, const ReadFunc& body, std::string_view ifMatch, bool create) {
  // The body is copied before the path's lock is taken: a client that sends slowly, or stops,
  // holds no lock of this path nor of the paths that share its mutex. The checks run first
  // without the lock, so that a save refused anyway reads no body, and again under it, right
  // before the file is put in place, so that what changed while the body arrived is seen.
  auto t = target(p);
  if (!t) return base::Fail(t.error());
  const bool existed = t->info.has_value();
  auto mode = checkSave(p, t->info, ifMatch, create);
  if (!mode) return base::Fail(mode.error());

  const int dir = t->parent.get();
  const std::string tmp = "." + t->name + "." + base::RandomHex(6) + ".dovrel-tmp";
  int raw = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return base::Fail(base::PathError("open", tmp, errno));
  base::UniqueFd file(raw);
  auto fail = [&](base::Error err) -> base::Result<Written> {
    file.reset();
    (void)::unlinkat(dir, tmp.c_str(), 0);
    return base::Fail(std::move(err));
  };
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto piece = body(buf.data(), buf.size());
    if (!piece) return fail(piece.error());
    if (piece->empty()) break;
    if (base::Status st = base::WriteAll(file.get(), *piece); !st) return fail(st.error());
  }
  if (base::Status st = settle(file.get(), *mode, tmp); !st) return fail(st.error());

  heldLocks held = lock({p});
  // The same folder as the temporary file's: one moved meanwhile takes the file along with it.
  auto now = lstatAt(dir, t->name);
  if (!now) return fail(now.error());
  // A file that appeared while the body arrived is someone else's (a session's, another save's):
  // never replaced.
  if (*now && !existed) return fail(ErrExists());
  auto placedMode = checkSave(p, *now, ifMatch, create);
  if (!placedMode) return fail(placedMode.error());
  // The file there now got other permission bits meanwhile: the new one takes those.
  if (*placedMode != *mode) {
    if (base::Status st = settle(file.get(), *placedMode, tmp); !st) return fail(st.error());
  }
  if (::close(file.release()) != 0) return fail(base::PathError("close", tmp, errno));
  const bool replace = now->has_value();
  if (base::Status st = putInPlace(dir, tmp, dir, t->name, replace); !st) return fail(st.error());
  auto placed = statPlaced(dir, t->name);
  if (!placed) return base::Fail(placed.error());
  return Written{*placed, !replace};
}

base::Status FS::Mkdir(std::string_view p) {
  heldLocks held = lock({p});
  std::string name;
  auto parent = openParent(p, &name);
  if (!parent) return base::Fail(parent.error());
  if (::mkdirat(parent->get(), name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return base::Fail(ErrExists());
    return base::Fail(base::PathError("mkdir", name, errno));
  }
  // Opened again without following, so a link that took the new folder's place is refused.
  auto made = openDirAt(parent->get(), name);
  if (!made) return base::Fail(made.error());
  if (::fchmod(made->get(), kDirMode) != 0) return base::Fail(base::PathError("chmod", name, errno));
  return base::Ok();
}

base::Status FS::Move(std::string_view from, std::string_view to) {
  heldLocks held = lock({from, to});
  auto src = target(from);
  if (!src) return base::Fail(src.error());
  if (!src->info) return base::Fail(base::PathError("rename", from, ENOENT));
  // The rename would refuse this too, but its answer (EINVAL) also has other causes.
  if (to.size() > from.size() && to.starts_with(from) && to[from.size()] == '/') return base::Fail(ErrIntoItself());
  std::string name;
  auto dst = openParent(to, &name);
  if (!dst) return base::Fail(dst.error());
  if (::renameat2(src->parent.get(), src->name.c_str(), dst->get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) return base::Fail(ErrExists());
    return base::Fail(base::LinkError("rename", from, to, errno));
  }
  return base::Ok();
}

base::Status FS::Remove(std::string_view p) {
  heldLocks held = lock({p});
  auto t = target(p);
  if (!t) return base::Fail(t.error());
  if (!t->info) return base::Fail(base::PathError("remove", p, ENOENT));
  if (S_ISDIR(t->info->st_mode)) return removeTree(t->parent.get(), t->name);
  if (::unlinkat(t->parent.get(), t->name.c_str(), 0) != 0) return base::Fail(base::PathError("remove", p, errno));
  return base::Ok();
}

base::Result<struct stat> FS::Place(int staged, int stagingDir, std::string_view stagedName, std::string_view p,
                                    bool overwrite) {
  heldLocks held = lock({p});
  auto t = target(p);
  if (!t) return base::Fail(t.error());
  const bool existed = t->info.has_value();
  if (existed && !S_ISDIR(t->info->st_mode) && !overwrite) return base::Fail(ErrExists());
  auto mode = replaceMode(t->info);
  if (!mode) return base::Fail(mode.error());
  if (base::Status st = settle(staged, *mode, stagedName); !st) return base::Fail(st.error());
  base::Status put = putInPlace(stagingDir, std::string(stagedName), t->parent.get(), t->name, existed);
  if (!put) {
    if (put.error().As<base::Errno>() != nullptr && put.error().As<base::Errno>()->value == EXDEV) {
      return base::Fail(ErrOtherDevice());
    }
    return base::Fail(put.error());
  }
  return statPlaced(t->parent.get(), t->name);
}

}  // namespace dovrel::teamfs
