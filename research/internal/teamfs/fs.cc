#include "research/internal/teamfs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "base/walk.h"

namespace dovrel::teamfs {

namespace {

// An open directory stream; closes its descriptor on destruction.
class dirStream {
 public:
  explicit dirStream(DIR* d) : d_(d) {}
  ~dirStream() {
    if (d_ != nullptr) ::closedir(d_);
  }
  dirStream(const dirStream&) = delete;
  dirStream& operator=(const dirStream&) = delete;

  int fd() const { return ::dirfd(d_); }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// One name of a folder with its type bits (0 when the folder did not say and it vanished).
struct name {
  std::string text;
  mode_t type = 0;
};

// A system error of a look-up. A path that goes on below a file names nothing, so ENOTDIR there
// counts as not existing.
base::Error lookupError(std::string_view op, std::string_view path, int err) {
  base::Error e = base::PathError(op, path, err);
  if (err == ENOTDIR) return base::Error(e.message(), std::string(base::kNotExist)).WithPayload(base::Errno{err});
  return e;
}

// Opens the folder name inside dirfd for reading, never through a link.
base::Result<std::unique_ptr<dirStream>> openFolder(int dirfd, const char* name, std::string_view path) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::PathError("open", path, err));
  }
  return std::make_unique<dirStream>(d);
}

// Reads the names of a folder (without "." and ".."), at most max of them; the types come from
// the folder, or from the entry itself when the folder does not say.
base::Result<std::vector<name>> readNames(const dirStream& d, std::string_view path,
                                         size_t max = static_cast<size_t>(-1)) {
  std::vector<name> out;
  while (out.size() < max) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return base::Fail(base::PathError("readdir", path, errno));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    mode_t type = base::ModeOfDirentType(e->d_type);
    if (type == 0) {
      struct stat st {};
      if (::fstatat(d.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = st.st_mode & S_IFMT;
    }
    out.push_back({std::string(n), type});
  }
  return out;
}

// Counts a folder's entries besides .git, reading at most one more name than the cap; -1 when
// it cannot be read.
int64_t countItems(int dirfd, const char* folder) {
  auto d = openFolder(dirfd, folder, folder);
  if (!d) return -1;
  auto names = readNames(**d, folder, kItemsCap + 1);
  if (!names) return -1;
  int64_t n = 0;
  for (const name& e : *names) n += e.text != ".git";
  return std::min(n, kItemsCap);
}

// Returns the rest of an absolute, clean target below one of the spellings of a tree.
std::optional<std::string> below(std::string_view target, const std::vector<std::string>& spellings) {
  for (const std::string& s : spellings) {
    if (target == s) return std::string();
    if (target.size() > s.size() && target.starts_with(s) && (s == "/" || target[s.size()] == '/')) {
      return std::string(base::TrimLeft(target.substr(s.size()), "/"));
    }
  }
  return std::nullopt;
}

// Returns the lexically cleaned path and, when resolving its links gives another path, that too.
std::vector<std::string> spellings(std::string_view path) {
  std::vector<std::string> out{base::Clean(path)};
  if (auto real = base::EvalSymlinks(path); real && *real != out.front()) out.push_back(*real);
  return out;
}

base::Result<Dir> openDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  return Dir{base::UniqueFd(fd), path};
}

std::string joined(const std::vector<std::string>& segs, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < segs.size(); ++i) {
    if (i > 0) out += '/';
    out += segs[i];
  }
  return out;
}

bool isReal(const name& e, mode_t bits) { return (e.type & S_IFMT) == bits; }

// Opens the regular file name of the folder at for reading, never through a link: ErrIsDir for a
// folder, ErrNotRegular for anything else, ErrHardLinked for a writable file with more than one
// name. Non-blocking until the descriptor is known to be a regular file, so that a pipe put in
// its place meanwhile cannot hold the request.
//
// A hard link is a second name of the same file, wherever the first lies: one made in a work
// copy could name a file of the service's account outside the area (its tokens, its state),
// which the area's checks of paths never see. Such files are writable by their owner; the
// read-only ones with several names are the shared data cache's, which are served.
base::Result<OpenFile> openRegular(int at, const char* name, std::string_view path) {
  int raw = ::openat(at, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return base::Fail(base::PathError("open", path, errno));
  base::UniqueFd fd(raw);
  OpenFile out;
  if (::fstat(fd.get(), &out.info) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (S_ISDIR(out.info.st_mode)) return base::Fail(ErrIsDir());
  if (!S_ISREG(out.info.st_mode)) return base::Fail(ErrNotRegular());
  if (out.info.st_nlink > 1 && (out.info.st_mode & 0222) != 0) return base::Fail(ErrHardLinked());
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  out.fd = std::move(fd);
  return out;
}

}  // namespace

// What a resolution found: the tree, the segments below its top, the object's information, and
// the open folder that holds it, so that the object is opened without a second walk.
struct FS::found {
  const Dir* dir = nullptr;
  std::vector<std::string> segs;
  bool inCache = false;
  struct stat st {};
  base::UniqueFd parentOwned;  // the holding folder when it is not the tree's top
  int parent = -1;             // descriptor of the holding folder; -1 for the tree's top itself

  std::string rel() const { return segs.empty() ? "." : joined(segs, segs.size()); }
  // The descriptor and name to open the object with: the tree's top is "." of its handle.
  int at() const { return segs.empty() ? dir->fd.get() : parent; }
  const char* name() const { return segs.empty() ? "." : segs.back().c_str(); }
  // Opens the object itself with flags; a link put in its place meanwhile is not followed.
  base::Result<base::UniqueFd> open(int flags) const {
    int fd = ::openat(at(), name(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::PathError("open", rel(), errno));
    return base::UniqueFd(fd);
  }
};

std::string ETag(const struct stat& info) {
  int64_t ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return "\"" + std::to_string(ns) + "-" + std::to_string(info.st_size) + "\"";
}

base::Time ModTime(const struct stat& info) {
  return base::Time(std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

base::Result<struct stat> DirEntry::info() const {
  struct stat st {};
  if (::fstatat(dirfd_, name_->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::PathError("lstat", *name_, errno));
  }
  return st;
}

base::Result<OpenFile> DirEntry::open() const { return openRegular(dirfd_, name_->c_str(), *name_); }

base::Error SkipDir() { return base::Error("skip this directory", std::string(kSkipDir)); }
base::Error SkipAll() { return base::Error("skip everything and stop the walk", std::string(kSkipAll)); }

base::Result<std::unique_ptr<FS>> FS::Open(std::string_view teamRoot) {
  std::unique_ptr<FS> fs(new FS());
  std::string projects = base::Join(teamRoot, "projects");
  auto p = openDir(projects);
  if (!p) return base::Fail(p.error());
  fs->projects_ = std::move(*p);
  fs->projectsDirs_ = spellings(projects);
  std::string cache = base::Join(teamRoot, "dvc");
  auto c = openDir(cache);
  if (c) {
    fs->cache_ = std::move(*c);
    fs->cacheDirs_ = spellings(cache);
  } else if (!c.error().Is(base::kNotExist)) {
    return base::Fail(c.error());
  }
  return fs;
}

base::Result<FS::found> FS::find(std::string_view p) const {
  if (auto s = Clean(p); !s) return base::Fail(s.error());
  std::deque<std::string> queue;
  if (!p.empty()) {
    for (std::string_view seg : base::Split(p, "/")) queue.emplace_back(seg);
  }
  const Dir* tree = &projects_;
  bool inCache = false;
  int links = 0;
  std::vector<std::string> segs;        // resolved so far, below the tree's top
  std::vector<base::UniqueFd> fds;      // fds[i]: the folder segs[0..i], opened when first needed
  std::vector<struct stat> stats;       // stats[i]: the information of segs[0..i]
  size_t kept = 0;                      // fds below this index are closed

  // Returns the descriptor of the folder named by the first n resolved segments. Only the
  // deepest few folders stay open, so that a path of any depth holds few descriptors; ".." back
  // above them opens the way down again.
  auto folder = [&](size_t n) -> base::Result<int> {
    constexpr size_t kKeep = 8;
    size_t k = n;
    while (k > 0 && !fds[k - 1].valid()) --k;
    int fd = k == 0 ? tree->fd.get() : fds[k - 1].get();
    for (; k < n; ++k) {
      int next = ::openat(fd, segs[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return base::Fail(lookupError("open", joined(segs, k + 1), errno));
      fds[k].reset(next);
      fd = next;
      kept = std::min(kept, k);
      for (; kept + kKeep <= k; ++kept) fds[kept].reset();
    }
    return fd;
  };

  while (!queue.empty()) {
    std::string seg = std::move(queue.front());
    queue.pop_front();
    if (seg == "..") {
      if (segs.empty()) return base::Fail(ErrOutside());
      segs.pop_back();
      fds.pop_back();
      stats.pop_back();
      continue;
    }
    if (seg == ".git") return base::Fail(ErrGitPath());
    if (seg.empty() || seg == ".") continue;
    auto at = folder(segs.size());
    if (!at) return base::Fail(at.error());
    struct stat st {};
    if (::fstatat(*at, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      return base::Fail(lookupError("lstat", segs.empty() ? seg : joined(segs, segs.size()) + "/" + seg, err));
    }
    if (!S_ISLNK(st.st_mode)) {
      segs.push_back(std::move(seg));
      fds.emplace_back();
      stats.push_back(st);
      continue;
    }
    if (++links > kMaxLinks) return base::Fail(ErrTooManyLinks());
    std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 256, '\0');
    ssize_t n = ::readlinkat(*at, seg.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail(base::PathError("readlink", joined(segs, segs.size()) + "/" + seg, errno));
    target.resize(static_cast<size_t>(n));
    std::vector<std::string> next;
    if (target.starts_with("/")) {
      std::string clean = base::Clean(target);
      std::optional<std::string> rest = below(clean, projectsDirs_);
      bool toCache = false;
      if (!rest && cache_) {
        rest = below(clean, cacheDirs_);
        toCache = rest.has_value();
      }
      if (!rest) return base::Fail(ErrOutside());
      tree = toCache ? &*cache_ : &projects_;
      inCache = toCache;
      segs.clear();
      fds.clear();
      stats.clear();
      if (!rest->empty()) {
        for (std::string_view s : base::Split(*rest, "/")) next.emplace_back(s);
      }
    } else {
      for (std::string_view s : base::Split(target, "/")) next.emplace_back(s);
    }
    queue.insert(queue.begin(), next.begin(), next.end());
  }

  found f;
  f.dir = tree;
  f.inCache = inCache;
  if (segs.empty()) {
    if (::fstat(tree->fd.get(), &f.st) != 0) return base::Fail(base::PathError("stat", tree->path, errno));
    return f;
  }
  f.st = stats.back();
  auto at = folder(segs.size() - 1);
  if (!at) return base::Fail(at.error());
  f.parent = *at;
  if (segs.size() >= 2) f.parentOwned = std::move(fds[segs.size() - 2]);
  f.segs = std::move(segs);
  return f;
}

base::Result<Resolved> FS::Resolve(std::string_view p) const {
  auto f = find(p);
  if (!f) return base::Fail(f.error());
  return Resolved{f->dir, f->rel(), f->inCache};
}

base::Result<Stated> FS::Stat(std::string_view p) const {
  auto f = find(p);
  if (!f) return base::Fail(f.error());
  return Stated{Resolved{f->dir, f->rel(), f->inCache}, f->st};
}

base::Result<std::string> FS::LocalPath(std::string_view p) const {
  auto f = find(p);
  if (!f) return base::Fail(f.error());
  if (f->inCache) return base::Fail(ErrOutside());
  if (f->segs.empty()) return projects_.path;
  return projects_.path + "/" + f->rel();
}

base::Result<OpenFile> FS::OpenRead(std::string_view p) const {
  auto f = find(p);
  if (!f) return base::Fail(f.error());
  if (S_ISDIR(f->st.st_mode)) return base::Fail(ErrIsDir());
  if (!S_ISREG(f->st.st_mode)) return base::Fail(ErrNotRegular());
  return openRegular(f->at(), f->name(), f->rel());
}

Entry FS::describe(std::string_view name, const found& f) const {
  Entry e{.Name = std::string(name)};
  e.ModTime = ModTime(f.st);
  if (S_ISDIR(f.st.st_mode)) {
    e.Type = "dir";
    e.Items = countItems(f.at(), f.name());
  } else {
    e.Type = "file";
    e.Size = f.st.st_size;
  }
  return e;
}

base::Result<Listing> FS::ReadDir(std::string_view p, size_t max) const {
  auto f = find(p);
  if (!f) return base::Fail(f.error());
  if (!S_ISDIR(f->st.st_mode)) return base::Fail(ErrNotDir());
  auto fd = f->open(O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  DIR* raw = ::fdopendir(fd->get());
  if (raw == nullptr) return base::Fail(base::PathError("open", p, errno));
  (void)fd->release();
  dirStream d(raw);
  auto names = readNames(d, p);
  if (!names) return base::Fail(names.error());
  std::erase_if(*names, [](const name& e) { return e.text == ".git"; });
  // Real folders first; a link counts as no folder here even when it leads to one.
  std::sort(names->begin(), names->end(), [](const name& a, const name& b) {
    bool da = isReal(a, S_IFDIR), db = isReal(b, S_IFDIR);
    if (da != db) return da;
    return NaturalLess(a.text, b.text);
  });
  Listing out;
  if (names->size() > max) {
    out.truncated = true;
    names->resize(max);
  }
  for (const name& n : *names) {
    if (isReal(n, S_IFLNK)) {
      auto target = find(Join({p, n.text}));
      if (!target) {
        out.entries.push_back(Entry{.Name = n.text, .Type = "link"});
        continue;
      }
      out.entries.push_back(describe(n.text, *target));
      continue;
    }
    struct stat st {};
    if (::fstatat(d.fd(), n.text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
    Entry e{.Name = n.text, .ModTime = ModTime(st)};
    if (S_ISDIR(st.st_mode)) {
      e.Type = "dir";
      e.Items = countItems(d.fd(), n.text.c_str());
    } else {
      e.Type = "file";
      e.Size = st.st_size;
    }
    out.entries.push_back(std::move(e));
  }
  std::sort(out.entries.begin(), out.entries.end(), [](const Entry& a, const Entry& b) {
    bool da = a.Type == "dir", db = b.Type == "dir";
    if (da != db) return da;
    if (int c = naturalCmp(a.Name, b.Name); c != 0) return c < 0;
    return a.Name < b.Name;
  });
  return out;
}

base::Status FS::Walk(std::string_view p, const WalkFunc& fn, base::WalkLimits limits) const {
  auto f = find(p);
  if (!f) return base::Fail(f.error());
  if (!S_ISDIR(f->st.st_mode)) return base::Fail(ErrNotDir());
  auto fd = f->open(O_PATH | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  return base::WalkTree(fd->get(), p, {.visit = [&](const base::WalkEntry& e) -> base::Result<base::WalkStep> {
    // Vanished, or no clean segment (.git and the like): left out with all below.
    if (e.type == 0 || !Clean(*e.name)) return e.isDir() ? base::WalkStep::kSkip : base::WalkStep::kContinue;
    base::Status st = fn(*e.path, DirEntry(e.dir, *e.name, e.type));
    if (st) return base::WalkStep::kContinue;
    if (st.error().Is(kSkipAll)) return base::WalkStep::kStop;
    if (st.error().Is(kSkipDir)) return base::WalkStep::kSkip;
    return base::Fail(st.error());
  }}, limits);
}

}  // namespace dovrel::teamfs
