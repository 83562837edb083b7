/*
 * Takes one source at a time from its name to an open descriptor to its real path, then copies the
 * file or recurses through the directory's sorted names. Errno values become refusals in
 * statusFailure and unreadable, while copyFile and listNames work on the descriptor that walk has
 * already opened and checked. The counters and the chain of ancestor directories belong to the
 * caller and are shared by the whole recursion. With an empty dest the same checks run and nothing
 * is written.
 */
#include "research/internal/dvcstage/copier.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "research/internal/dvcstage/dvcfiles.h"

namespace dovrel::dvcstage {
namespace {

std::string loopText(const std::string& display) { return fmt::format("{} 处的符号链接构成循环，不能发布", display); }

// Turns a failed status or open into the refusal people see, or an internal error.
base::Error statusFailure(int err, const std::string& source, const std::string& display) {
  if (err == ENOENT) return problem(fmt::format("找不到 {}（已删除或改名？）", display));
  // Reached when looking up the path was refused, so the advice concerns the directory above;
  // unreadable covers an entry that itself refuses to open.
  if (err == EACCES || err == EPERM) {
    return problem(fmt::format("管理员账号读不了 {}（上级目录没有权限），在会话里 chmod g+rx 上级目录后重试", display));
  }
  if (err == ELOOP) return problem(loopText(display));
  // Not a Problem: this internal error carries the source path, where the refusals above show
  // display.
  return base::Error::Wrap(base::Error(base::ErrnoText(err)), source);
}

std::string userName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  // An unknown uid returns 0 with found left null, so both are tested. The name lies in buf and is
  // copied into the result before buf goes away.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  struct group gr, *found = nullptr;
  char buf[4096];
  // A group entry too long for buf also fails here and is shown by its number.
  if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

// The refusal of something that exists but that the service cannot open or list.
base::Error unreadable(const std::string& display, const struct stat& st) {
  // Reaching a directory's entries takes search permission as well as read, hence g+rx for it and
  // g+r for a file.
  const bool dir = S_ISDIR(st.st_mode);
  return problem(fmt::format("管理员账号读不了 {}（权限 {} {}:{}），在会话里 {} 后重试", display, ModeText(st.st_mode),
                             userName(st.st_uid), groupName(st.st_gid), dir ? "chmod g+rx" : "chmod g+r"));
}

// Copies the rest of in into out, in the kernel where it can.
base::Status copyData(int in, int out) {
  for (;;) {
    // Null offsets make the call use and advance both descriptors' own positions, so the read loop
    // below can take over exactly where this one stops.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return base::Ok();
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These four say that the kernel cannot copy between this pair of files, for example across
    // filesystems; other errors end the copy.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return base::Fail(base::ErrnoError("copy_file_range", errno));
    }
    break;
  }
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", errno));
    if (n == 0) return base::Ok();
    if (base::Status w = base::WriteAll(out, std::string_view(buf.data(), size_t(n))); !w) return w;
  }
}

// Reads in from its current position and leaves it open for the caller. O_EXCL makes an existing
// dest an error, so nothing is overwritten and no link at dest is followed.
base::Status copyFile(int in, const std::string& dest) {
  base::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) return base::Fail(base::PathError("open", dest, errno));
  if (base::Status c = copyData(in, out.get()); !c) {
    return base::Fail(base::Error::Wrap(c.error(), fmt::format("copy to {}", dest)));
  }
  // The mode given to open is cut by the umask: under 077 the file would stay 0600.
  if (::fchmod(out.get(), 0644) != 0) return base::Fail(base::PathError("chmod", dest, errno));
  // Some filesystems report a failed write only at close, so the result counts. release comes
  // first to keep the destructor from closing the number again.
  if (::close(out.release()) != 0) return base::Fail(base::PathError("close", dest, errno));
  return base::Ok();
}

// Returns the entry names of the open directory fd, sorted by bytes.
base::Result<std::vector<std::string>> listNames(int fd, int* err) {
  *err = 0;
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
  // the caller keeps fd.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Fail(base::ErrnoError("dup", errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    *err = errno;
    ::close(dup);
    return base::Fail(base::ErrnoError("fdopendir", *err));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; errno tells them apart only if it was
  // zero before the call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  *err = errno;
  ::closedir(d);
  if (*err != 0) return base::Fail(base::ErrnoError("readdir", *err));
  // The order of readdir depends on the filesystem; sorting makes the walk, and so the first
  // refusal, repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Judges an entry first by name, which allows a precise refusal, and again through the opened
// descriptor, because the name may lead elsewhere by then.
base::Status Copier::walk(const std::string& source, const std::string& display, const std::string& dest,
                          int depth, counters* count, std::vector<fileID>& chain) const {
  // Level 256 is entered and 257 refused, before the disk is touched.
  if (depth > kMaxDepth) {
    return base::Fail(problem(
        fmt::format("{} 的目录层级太深（超过 {} 层），可能有循环的符号链接", display, kMaxDepth)));
  }
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return base::Fail(statusFailure(errno, source, display));
  if (S_ISLNK(st.st_mode)) {
    // From here st describes what the link leads to, so a link is judged by its target's type.
    if (::stat(source.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) {
        char target[4096];
        ssize_t n = ::readlink(source.c_str(), target, sizeof target);
        // readlink adds no terminating zero; the length it returns bounds the text.
        return base::Fail(problem(fmt::format("{} 是失效的符号链接（指向 {}）", display,
                                              std::string_view(target, n > 0 ? size_t(n) : 0))));
      }
      return base::Fail(statusFailure(err, source, display));
    }
  }
  const bool isDir = S_ISDIR(st.st_mode);
  // Devices, sockets and pipes are turned away before the open, which can itself have effects on a
  // device.
  if (!isDir && !S_ISREG(st.st_mode)) {
    return base::Fail(
        problem(fmt::format("{} 不是普通文件或目录（{}），不能发布", display, ModeText(st.st_mode, true))));
  }
  base::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == EACCES || err == EPERM) return base::Fail(unreadable(display, st));
    return base::Fail(statusFailure(err, source, display));
  }
  struct stat open;
  if (::fstat(fd.get(), &open) != 0) return base::Fail(base::PathError("stat", source, errno));
  if (S_ISDIR(open.st_mode) != isDir || (!S_ISDIR(open.st_mode) && !S_ISREG(open.st_mode))) {
    return base::Fail(problem(fmt::format("{} 在发布过程中被改动过，重新 lab publish", display)));
  }
  char real[4096];
  // The kernel answers with the path of the file actually open, all links resolved.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  ssize_t n = ::readlink(proc.c_str(), real, sizeof real - 1);
  if (n < 0) {
    return base::Fail(base::Error::Wrap(base::PathError("readlink", proc, errno), fmt::format("resolve {}", source)));
  }
  const std::string realPath(real, size_t(n));
  // This comes before the entry is counted, listed or copied.
  if (readable && !readable(realPath, isDir)) {
    return base::Fail(problem(fmt::format(
        "{} 指向团队目录以外、成员读不到的位置（{}），不能发布；先把数据复制进工作副本", display, realPath)));
  }
  if (!isDir) {
    count->files++;
    // The size comes from fstat, so a walk without dest reports it too.
    count->bytes += open.st_size;
    if (dest.empty()) return base::Ok();
    return copyFile(fd.get(), dest);
  }
  const fileID id{uint64_t(open.st_dev), uint64_t(open.st_ino)};
  // Only ancestors are in chain, so two sibling links to one directory are no loop; its files are
  // counted and copied twice.
  if (std::find(chain.begin(), chain.end(), id) != chain.end()) return base::Fail(problem(loopText(display)));
  int listErr = 0;
  base::Result<std::vector<std::string>> names = listNames(fd.get(), &listErr);
  if (!names) {
    if (listErr == EACCES || listErr == EPERM) return base::Fail(unreadable(display, open));
    return base::Fail(base::Error::Wrap(names.error(), fmt::format("list {}", source)));
  }
  // Closed before the recursion, so a deep walk does not hold one descriptor per level.
  fd.reset();
  if (!dest.empty()) {
    if (::mkdir(dest.c_str(), 0755) != 0) return base::Fail(base::PathError("mkdir", dest, errno));
    if (::chmod(dest.c_str(), 0755) != 0) return base::Fail(base::PathError("chmod", dest, errno));
  }
  chain.push_back(id);
  for (const std::string& name : *names) {
    // Children are reached through realPath, so the links that led here are not followed again. An
    // empty dest is passed on as it is, since joining a name to it would turn the dry walk into a
    // copy.
    base::Status s = walk(base::Join(realPath, name), display + "/" + name, dest.empty() ? "" : base::Join(dest, name),
                          depth + 1, count, chain);
    if (!s) {
      // The chain goes back to the caller as it came, on failure as on success.
      chain.pop_back();
      return s;
    }
  }
  chain.pop_back();
  return base::Ok();
}

}  // namespace dovrel::dvcstage
