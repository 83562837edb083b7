#include "base/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/io.h"

namespace base {

namespace {

// The buffer the names of every folder of a walk are read through.
constexpr size_t kNamesBuffer = 32 * 1024;


struct walkName {
  std::string text;
  mode_t type = 0;
};

// One folder on the way down: its descriptor (none once given up), identity, names, what they
// count against WalkLimits::names and the length of its path in the walk's path text.
struct walkFrame {
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<walkName> names;
  size_t held = 0;
  size_t next = 0;
  size_t pathLen = 0;
  int depth = 0;  // of the folder's own entries
};

// The *err of readNames for a folder whose names do not fit in what the walk may still hold.
constexpr int kTooWide = -1;

// Reads every name of the folder open as fd (at its start) through buf into f, "." and ".." left
// out, sorted by bytes, and counts them in f->held. A name whose type the folder does not give is
// looked at; 0 when it vanished. Fails with the system's errno in *err, or kTooWide as soon as
// the names would count more than room.
bool readNames(int fd, std::vector<char>& buf, walkFrame* f, size_t room, int* err) {
  std::vector<walkName>* out = &f->names;
  out->clear();
  f->held = 0;
  for (;;) {
    ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return false;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      off += d->d_reclen;
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      mode_t type = ModeOfDirentType(d->d_type);
      if (type == 0) {
        struct stat st {};
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = st.st_mode & S_IFMT;
        } else if (errno != ENOENT) {
          *err = errno;
          return false;
        }
      }
      f->held += name.size() + kWalkNameCost;
      if (f->held > room) {
        *err = kTooWide;
        return false;
      }
      out->push_back({std::string(name), type});
    }
  }
  std::sort(out->begin(), out->end(), [](const walkName& a, const walkName& b) { return a.text < b.text; });
  return true;
}

class treeWalk {
 public:
  treeWalk(const WalkVisitor& v, std::string_view root, WalkLimits limits)
      : v_(v), limits_(limits), path_(root), buf_(kNamesBuffer) {}

  Status run(int dir) {
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", path_, errno));
    walkFrame top;
    top.fd.reset(fd);
    int err = 0;
    if (!identify(top, &err) || !readNames(fd, buf_, &top, room(), &err)) {
      if (err == kTooWide) return Fail(tooWide(path_));
      return Fail(PathError("open", path_, err));
    }
    top.pathLen = path_.size();
    top.depth = 1;
    push(std::move(top));

    while (!stack_.empty()) {
      walkFrame& fr = stack_.back();
      if (fr.next == fr.names.size()) {
        if (Status s = ascend(); !s) return s;
        continue;
      }
      // The entry visited before is done with, and all below it: a frame reads only its latest
      // name again (to leave or reopen that folder), so the text of the others goes at once.
      if (fr.next > 0) std::string().swap(fr.names[fr.next - 1].text);
      const walkName& n = fr.names[fr.next++];
      path_.resize(fr.pathLen);
      if (!path_.empty()) path_ += '/';
      path_ += n.text;
      WalkEntry e{.dir = fr.fd.get(), .name = &n.text, .path = &path_, .type = n.type, .depth = fr.depth};
      Result<WalkStep> step = v_.visit(e);
      if (!step) return Fail(step.error());
      if (*step == WalkStep::kStop) return Ok();
      if (*step == WalkStep::kSkip) {
        if (!e.isDir()) fr.next = fr.names.size();
        continue;
      }
      if (!e.isDir()) continue;
      if (Status s = descend(e); !s) return s;
    }
    return Ok();
  }

 private:
  static bool identify(walkFrame& f, int* err) {
    struct stat st {};
    if (::fstat(f.fd.get(), &st) != 0) {
      *err = errno;
      return false;
    }
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    return true;
  }

  // What a folder's names may still count against the walk's bound.
  size_t room() const { return limits_.names == 0 ? SIZE_MAX : limits_.names - held_; }

  Error tooWide(const std::string& path) const {
    return Error("walk: the names of the folders down to " + path + " pass " + std::to_string(limits_.names) +
                     " bytes",
                 std::string(kWalkTooWide));
  }

  // Puts a folder whose names were read on the way down.
  void push(walkFrame f) {
    held_ += f.held;
    stack_.push_back(std::move(f));
  }

  // Enters the folder e (in the deepest frame): a refusal of the tree goes to unreadable, any
  // other failure ends the walk.
  Status descend(const WalkEntry& e) {
    walkFrame child;
    int err = 0;
    int fd = ::openat(e.dir, e.name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      err = errno;
    } else {
      child.fd.reset(fd);
      if (identify(child, &err)) (void)readNames(fd, buf_, &child, room(), &err);
    }
    if (err == kTooWide) return Fail(tooWide(*e.path));
    if (err != 0) {
      Error failure = PathError("open", *e.path, err);
      if (!IsTreeRefusal(err)) return Fail(failure);
      if (v_.unreadable) return v_.unreadable(e, failure);
      return Ok();
    }
    child.pathLen = path_.size();
    child.depth = e.depth + 1;
    push(std::move(child));
    // Only the deepest folders and the start keep a descriptor.
    while (1 + stack_.size() - lo_ > kWalkOpenDirs - 1) stack_[lo_++].fd.reset();
    return Ok();
  }

  // Leaves the deepest folder: its parent is opened again when it was given up, and leave is told.
  Status ascend() {
    walkFrame done = std::move(stack_.back());
    stack_.pop_back();
    held_ -= done.held;
    if (stack_.empty()) return Ok();
    walkFrame& parent = stack_.back();
    if (!parent.fd.valid()) {
      if (Status s = reopen(stack_.size() - 1, done.fd.get()); !s) return s;
    }
    done.fd.reset();
    lo_ = parent.fd.valid() ? std::min(lo_, std::max<size_t>(1, stack_.size() - 1)) : std::max(lo_, stack_.size());
    if (!parent.fd.valid()) {
      parent.next = parent.names.size();  // the folder is no longer where it was
      return Ok();
    }
    if (!v_.leave) return Ok();
    const walkName& self = parent.names[parent.next - 1];
    path_.resize(done.pathLen);
    WalkEntry e{.dir = parent.fd.get(), .name = &self.text, .path = &path_, .type = self.type, .depth = parent.depth};
    return v_.leave(e);
  }

  // Opens frame i again, first as ".." of its child (open as child), else name by name from the
  // nearest open ancestor; either must lead to the folder walked before. Leaves it closed when
  // the folder is not found; fails only on failures of the walk itself.
  Status reopen(size_t i, int child) {
    walkFrame& f = stack_[i];
    int err = 0;
    if (child >= 0) {
      int fd = ::openat(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        f.fd.reset(fd);
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) return Ok();
        f.fd.reset();
      } else if (!IsTreeRefusal(errno)) {
        return Fail(PathError("open", parentPath(i), errno));
      }
    }
    size_t a = i;
    while (a > 0 && !stack_[a - 1].fd.valid()) --a;
    if (a == 0) return Ok();  // nothing open above: cannot be, the start stays open
    UniqueFd at;
    int from = stack_[a - 1].fd.get();
    for (size_t k = a; k <= i; ++k) {
      const walkFrame& up = stack_[k - 1];
      const std::string& name = up.names[up.next - 1].text;
      int fd = ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        err = errno;
        if (!IsTreeRefusal(err)) return Fail(PathError("open", parentPath(i), err));
        return Ok();
      }
      at.reset(fd);
      from = fd;
      struct stat st {};
      if (::fstat(fd, &st) != 0) return Fail(PathError("stat", parentPath(i), errno));
      if (st.st_dev != stack_[k].dev || st.st_ino != stack_[k].ino) return Ok();
    }
    f.fd = std::move(at);
    return Ok();
  }

  std::string parentPath(size_t i) const { return path_.substr(0, std::min(path_.size(), stack_[i].pathLen)); }

  const WalkVisitor& v_;
  const WalkLimits limits_;
  size_t held_ = 0;   // what the names of the frames on the stack count
  std::string path_;  // the path of the entry last visited; a prefix of it is each frame's path
  std::vector<char> buf_;
  std::vector<walkFrame> stack_;
  size_t lo_ = 1;  // the frames from lo_ on keep their descriptor, and the start's
};

}  // namespace

bool IsTreeRefusal(int err) {
  return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == EPERM;
}

mode_t ModeOfDirentType(unsigned char dtype) {
  switch (dtype) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

Status WalkTree(int dir, std::string_view root, const WalkVisitor& visitor, WalkLimits limits) {
  treeWalk w(visitor, root, limits);
  return w.run(dir);
}

}  // namespace base
