// Unpacking a release archive into a new install tree, carrying files over, the updaters' lock.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "selfhost/internal/update/update.h"

namespace lumbrant::update {

namespace {

constexpr int64_t kMaxEntries = 200000;
constexpr int64_t kMaxContent = int64_t{4} << 30;
// Links followed in one path before it counts as a loop (the system's own limit).
constexpr int kMaxLinks = 40;

// The system's error for a failed call on path; a path that would leave the tree reads as such.
base::Error sysError(std::string_view op, std::string_view path, int err) {
  if (err == EXDEV) return base::Error(std::string(op) + " " + std::string(path) + ": path escapes from parent");
  return base::PathError(op, path, err);
}

// Puts the parts of path on top of a walk's stack, so that its first part comes next.
void pushParts(std::vector<std::string>& todo, std::string_view path) {
  std::vector<std::string_view> parts = base::Split(path, "/");
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_back(*it);
}

// A directory that every file operation resolves beneath: no "..", absolute path or symbolic
// link leads out of it.
class confinedDir {
 public:
  static base::Result<confinedDir> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::PathError("open", path, errno));
    return confinedDir(base::UniqueFd(fd));
  }

  // Opens the directory rel (relative, "." for the root) beneath the root.
  base::Result<base::UniqueFd> dir(const std::string& rel) const {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root_.get(), rel.c_str(), &how, sizeof(how));
    if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS && errno != EPERM) return base::Fail(sysError("openat", rel, errno));
    return walk(rel);
  }

  // Makes rel and its missing parents with mode.
  base::Status mkdirAll(const std::string& rel, mode_t mode) const {
    if (rel == "." || rel.empty()) return base::Ok();
    std::string prefix;
    for (auto part : base::Split(rel, "/")) {
      std::string parent = prefix.empty() ? "." : prefix;
      prefix = prefix.empty() ? std::string(part) : prefix + "/" + std::string(part);
      auto fd = dir(parent);
      if (!fd) return base::Fail(fd.error());
      if (::mkdirat(fd->get(), std::string(part).c_str(), mode) != 0 && errno != EEXIST) {
        return base::Fail(sysError("mkdir", prefix, errno));
      }
    }
    // The last part must be a directory beneath the root (an existing link may not lead out).
    auto fd = dir(rel);
    if (!fd) return base::Fail(fd.error());
    return base::Ok();
  }

  // Creates or truncates the file rel for writing; a link in its place is refused.
  base::Result<base::UniqueFd> create(const std::string& rel, mode_t mode) const {
    auto parent = dir(base::Dir(rel));
    if (!parent) return base::Fail(parent.error());
    int fd = ::openat(parent->get(), base::Base(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      mode);
    if (fd < 0) return base::Fail(sysError("open", rel, errno));
    return base::UniqueFd(fd);
  }

  base::Status symlink(const std::string& target, const std::string& rel) const {
    auto parent = dir(base::Dir(rel));
    if (!parent) return base::Fail(parent.error());
    if (::symlinkat(target.c_str(), parent->get(), base::Base(rel).c_str()) != 0) {
      return base::Fail(sysError("symlink", rel, errno));
    }
    return base::Ok();
  }

  // Answers whether the path rel (relative to the root, "" for the root) stays inside the tree when
  // every link on its way is followed, as the system would follow them: "a/.." is the tree's
  // parent when "a" is a link to ".". A part missing so far may later become a link, so a ".."
  // after one cannot be told and counts as leading out.
  bool staysInside(std::string_view rel) const {
    std::vector<std::string> at;  // the real folders reached, from the root
    std::vector<std::string> todo;  // parts still to walk, the next one last
    pushParts(todo, rel);
    bool missing = false;
    int links = 0;
    while (!todo.empty()) {
      std::string part = std::move(todo.back());
      todo.pop_back();
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (missing || at.empty()) return false;
        at.pop_back();
        continue;
      }
      if (missing) {
        at.push_back(std::move(part));
        continue;
      }
      auto parent = dir(at.empty() ? "." : base::Join(at, "/"));
      if (!parent) return false;
      struct stat st {};
      if (::fstatat(parent->get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return false;
        missing = true;
        at.push_back(std::move(part));
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        at.push_back(std::move(part));
        continue;
      }
      // As the system does, a chain of links too long to follow is an error.
      if (++links > kMaxLinks) return false;
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(parent->get(), part.c_str(), buf, sizeof buf);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] == '/') return false;
      pushParts(todo, std::string_view(buf, static_cast<size_t>(n)));
    }
    return true;
  }

  base::Status link(const std::string& old_rel, const std::string& rel) const {
    auto old_parent = dir(base::Dir(old_rel));
    if (!old_parent) return base::Fail(old_parent.error());
    auto parent = dir(base::Dir(rel));
    if (!parent) return base::Fail(parent.error());
    if (::linkat(old_parent->get(), base::Base(old_rel).c_str(), parent->get(), base::Base(rel).c_str(), 0) != 0) {
      return base::Fail(sysError("link", rel, errno));
    }
    return base::Ok();
  }

 private:
  explicit confinedDir(base::UniqueFd fd) : root_(std::move(fd)) {}

  // Where openat2 is missing: one part at a time, following no link at all.
  base::Result<base::UniqueFd> walk(const std::string& rel) const {
    int cur = ::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0);
    base::UniqueFd fd(cur);
    if (rel == ".") return fd;
    for (auto part : base::Split(rel, "/")) {
      if (part == "..") return base::Fail(sysError("openat", rel, EXDEV));
      int next = ::openat(fd.get(), std::string(part).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return base::Fail(sysError("openat", rel, errno));
      fd.reset(next);
    }
    return fd;
  }

  base::UniqueFd root_;
};

// Returns true when name begins with "/" or has a ".." part.
bool outside(std::string_view name) {
  if (name.starts_with("/")) return true;
  for (auto part : base::Split(name, "/")) {
    if (part == "..") return true;
  }
  return false;
}

// Returns name without its top-level folder, or "" for a top-level entry.
std::string stripTop(std::string_view name) {
  std::string clean = base::Clean(name);
  size_t slash = clean.find('/');
  if (slash == std::string::npos) return "";
  std::string rest = clean.substr(slash + 1);
  return rest == "." ? "" : rest;
}

char typeChar(const archive_entry* e) {
  switch (archive_entry_filetype(const_cast<archive_entry*>(e))) {
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFIFO: return '6';
    default: return '?';
  }
}

struct reader {
  archive* a = archive_read_new();
  ~reader() { archive_read_free(a); }
};

base::Error archiveError(archive* a) {
  const char* e = archive_error_string(a);
  return base::Error(e != nullptr ? e : "archive: read error");
}

// Writes the entry's data into fd.
base::Status copyData(archive* a, int fd) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return base::Ok();
    if (r < ARCHIVE_WARN) return base::Fail(archiveError(a));
    if (::lseek(fd, offset, SEEK_SET) < 0) return base::Fail(base::ErrnoError("seek", errno));
    if (auto s = base::WriteAll(fd, std::string_view(static_cast<const char*>(buf), size)); !s) return s;
  }
}

}  // namespace

base::Status Unpack(const std::string& archive_path, const std::string& dest) {
  // Only gzip is accepted, whatever else the reader could read.
  {
    auto head = base::Open(archive_path, O_RDONLY | O_CLOEXEC);
    if (!head) return base::Fail(head.error());
    unsigned char magic[2] = {0, 0};
    if (::read(head->get(), magic, 2) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return base::Fail("gzip: invalid header");
    }
  }
  reader r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  if (archive_read_open_filename(r.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return base::Fail(archiveError(r.a));
  }
  if (auto s = base::MkdirAll(dest, 0755); !s) return s;
  auto root = confinedDir::Open(dest);
  if (!root) return base::Fail(root.error());

  int64_t entries = 0, content = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return base::Ok();
    if (rc < ARCHIVE_WARN) return base::Fail(archiveError(r.a));
    if (++entries > kMaxEntries) return base::Fail("包里的文件太多");
    const char* raw_name = archive_entry_pathname(e);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (outside(name)) return base::Fail("包里的路径 " + base::Quote(name) + " 在目录之外");
    const std::string path = stripTop(name);
    const char* hard = archive_entry_hardlink(e);
    const auto type = archive_entry_filetype(e);
    if (path.empty()) {
      if (hard == nullptr && type == AE_IFDIR) continue;
      return base::Fail("包里有顶层文件 " + base::Quote(name) + "（应该都在一个目录下）");
    }
    auto entryError = [&](const base::Error& err) { return base::Error::Wrap(err, name); };

    if (hard != nullptr) {
      std::string target = hard;
      std::string stripped = stripTop(target);
      if (outside(target) || stripped.empty()) {
        return base::Fail("包里的硬链接 " + base::Quote(name) + " 指到目录之外（" + target + "）");
      }
      if (auto s = root->mkdirAll(base::Dir(path), 0755); !s) return base::Fail(entryError(s.error()));
      if (auto s = root->link(stripped, path); !s) return base::Fail(entryError(s.error()));
      continue;
    }
    switch (type) {
      case AE_IFREG: {
        content += archive_entry_size(e);
        if (content > kMaxContent) return base::Fail("包解开后太大");
        if (auto s = root->mkdirAll(base::Dir(path), 0755); !s) return base::Fail(entryError(s.error()));
        const mode_t perm = archive_entry_perm(e) & 0777;
        auto fd = root->create(path, perm | 0200);
        if (!fd) return base::Fail(entryError(fd.error()));
        base::Status copied = copyData(r.a, fd->get());
        // Set on the file just written: set-id and sticky bits are never kept.
        if (copied && ::fchmod(fd->get(), perm) != 0) copied = base::Fail(base::PathError("chmod", path, errno));
        base::Status closed = base::Ok();
        if (::close(fd->release()) != 0) closed = base::Fail(base::PathError("close", path, errno));
        if (!copied && !closed) return base::Fail(copied.error().message() + "\n" + closed.error().message());
        if (!copied) return copied;
        if (!closed) return closed;
        break;
      }
      case AE_IFLNK: {
        const char* t = archive_entry_symlink(e);
        const std::string target = t != nullptr ? t : "";
        if (auto s = root->mkdirAll(base::Dir(path), 0755); !s) return base::Fail(entryError(s.error()));
        auto linkOut = [&] {
          return base::Fail("包里的链接 " + base::Quote(name) + " 指到目录之外（" + target + "）");
        };
        // The target is taken from the link's own folder, through the links already laid down:
        // its text alone can look inside while it leads out ("a/.." where "a" links to ".").
        if (target.starts_with("/") || !root->staysInside(base::Dir(path) + "/" + target)) return linkOut();
        if (auto s = root->symlink(target, path); !s) return base::Fail(entryError(s.error()));
        break;
      }
      case AE_IFDIR:
        if (auto s = root->mkdirAll(path, 0755); !s) return base::Fail(entryError(s.error()));
        break;
      default:
        return base::Fail("包里有不认识的文件类型 " + base::Quote(name) + "（" + std::string(1, typeChar(e)) + "）");
    }
  }
}

base::Status CopyFile(const std::string& source, const std::string& destination) {
  // Neither end is followed through a link: the files are the machine's secrets, and a link in
  // either tree could hand them to, or take them from, a file elsewhere. O_NONBLOCK keeps a FIFO
  // at either path from holding the update up.
  auto in = base::Open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!in) return base::Fail(in.error());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return base::Fail(base::PathError("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("read " + source + ": not a regular file");
  if (int flags = ::fcntl(in->get(), F_GETFL); flags >= 0) ::fcntl(in->get(), F_SETFL, flags & ~O_NONBLOCK);
  auto data = base::ReadAllLimited(in->get(), static_cast<size_t>(-1));
  if (!data) return base::Fail(base::PathError("read", source, data.error().As<base::Errno>()->value));

  auto out = base::Open(destination, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!out) return base::Fail(out.error());
  if (::fstat(out->get(), &st) != 0) return base::Fail(base::PathError("stat", destination, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("write " + destination + ": not a regular file");
  // Private whatever the file was before (a package may bring one of the same name).
  if (::fchmod(out->get(), 0600) != 0) return base::Fail(base::PathError("chmod", destination, errno));
  if (::ftruncate(out->get(), 0) != 0) return base::Fail(base::PathError("truncate", destination, errno));
  if (int flags = ::fcntl(out->get(), F_GETFL); flags >= 0) ::fcntl(out->get(), F_SETFL, flags & ~O_NONBLOCK);
  if (auto s = base::WriteAll(out->get(), *data); !s) return s;
  if (::close(out->release()) != 0) return base::Fail(base::PathError("close", destination, errno));
  return base::Ok();
}

base::Result<base::FileLock> Lock(std::string_view home) {
  auto lock = base::FileLock::TryLock(base::Clean(home) + ".update.lock", 0600);
  if (!lock) return base::Fail(lock.error());
  if (!lock->has_value()) return base::Fail("另一个更新正在进行（网页上点的，或另一个终端里的）");
  return std::move(**lock);
}

}  // namespace lumbrant::update
