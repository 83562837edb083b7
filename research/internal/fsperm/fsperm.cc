#include "research/internal/fsperm/fsperm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace dovrel::fsperm {
namespace {

// Returns the error of a failed system call in the "<op> <path>: <reason>" form, with the
// not-exist and exist codes set so that callers can test for them.
std::string reasonOf(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

base::Error sysError(std::string_view op, const std::string& path, int err) {
  std::string reason = reasonOf(err);
  std::string code;
  if (err == ENOENT) code = std::string(base::kNotExist);
  if (err == EEXIST) code = std::string(base::kExist);
  return base::Error(fmt::format("{} {}: {}", op, path, reason), std::move(code));
}

int retryLstat(const std::string& path, struct stat* st) {
  int rc;
  do rc = ::lstat(path.c_str(), st); while (rc != 0 && errno == EINTR);
  return rc;
}

// Sets group (when gid >= 0, without following a link or touching the owner) and then the mode:
// changing the group can clear the setgid bit, so the mode comes last.
base::Status setGroupAndMode(const std::string& path, mode_t mode, long gid) {
  if (gid >= 0) {
    int rc;
    do rc = ::lchown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::Fail(base::Error::Wrap(sysError("lchown", path, errno), "chgrp " + path));
  }
  int rc;
  do rc = ::chmod(path.c_str(), mode); while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::Error::Wrap(sysError("chmod", path, errno), "chmod " + path));
  return base::Ok();
}

// Reads a regular file whole. Opens without blocking and checks the type first, so that a pipe
// or device in the target's place is refused instead of read.
base::Result<std::string> readRegular(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(sysError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(fmt::format("read {}: {}", path,
                                  S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file"));
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(sysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

std::string_view String(Kind kind) {
  switch (kind) {
    case Kind::Shared: return "shared";
    case Kind::Personal: return "personal";
    case Kind::Private: return "private";
    case Kind::AdminOnly: return "admin-only";
    case Kind::GroupRead: return "group-read";
    case Kind::PersonalSticky: return "personal-sticky";
  }
  return "unknown";
}

mode_t DirMode(Kind kind) {
  switch (kind) {
    case Kind::Personal:
    case Kind::Private: return 02770;
    case Kind::AdminOnly: return 0700;
    case Kind::PersonalSticky: return 03770;
    case Kind::Shared:
    case Kind::GroupRead:
    default: return 02755;
  }
}

mode_t FileMode(Kind kind) {
  switch (kind) {
    case Kind::Personal:
    case Kind::Private:
    case Kind::PersonalSticky: return 0660;
    case Kind::AdminOnly: return 0600;
    case Kind::GroupRead: return 0640;
    case Kind::Shared:
    default: return 0644;
  }
}

bool UsesGroup(Kind kind) { return kind != Kind::AdminOnly; }

std::string ModeString(mode_t mode) {
  std::string out;
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out = "-";
  static constexpr char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) out += (mode & (0400 >> i)) ? kLetters[i] : '-';
  return out;
}

base::Error NotOwned() { return base::Error("not owned by this account", std::string(kNotOwned)); }

namespace {

// Returns the group an applier wants for kind, or -1.
long wantedGid(const Applier& a, Kind kind) { return UsesGroup(kind) && a.Gid >= 0 ? a.Gid : -1; }

void log(const Applier& a, const std::string& line) {
  if (a.Logf) a.Logf(line);
}

// Brings an existing entry (st from lstat) to mode and group; refuses entries of other users.
base::Result<bool> fixExisting(const Applier& a, const std::string& path, const struct stat& st,
                               mode_t mode, long gid) {
  mode_t have = st.st_mode & 07777;
  if (have == mode && (gid < 0 || st.st_gid == static_cast<gid_t>(gid))) return false;
  if (st.st_uid != ::getuid()) {
    return base::Fail(base::Error(fmt::format("{} is owned by uid {}; cannot set mode {}: {}", path,
                                              st.st_uid, ModeString(mode), NotOwned().message()))
                          .WithCause(NotOwned()));
  }
  log(a, fmt::format("chmod {} {} (was {})", path, ModeString(mode), ModeString(have)));
  if (a.DryRun) return true;
  if (auto s = setGroupAndMode(path, mode, gid); !s) return base::Fail(s.error());
  return true;
}

}  // namespace

base::Result<bool> Applier::EnsureDir(const std::string& path, Kind kind) const {
  mode_t mode = DirMode(kind);
  struct stat st{};
  if (retryLstat(path, &st) != 0) {
    if (errno != ENOENT) return base::Fail(sysError("lstat", path, errno));
    log(*this, fmt::format("mkdir {} ({} {})", path, String(kind), ModeString(mode)));
    if (DryRun) return true;
    // Made closed first: the directory is never wider than 0700 before its group is right.
    if (::mkdir(path.c_str(), 0700) != 0) return base::Fail(sysError("mkdir", path, errno));
    if (auto s = setGroupAndMode(path, mode, wantedGid(*this, kind)); !s) return base::Fail(s.error());
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("{} exists and is not a directory", path));
  return fixExisting(*this, path, st, mode, wantedGid(*this, kind));
}

base::Result<bool> Applier::CreateDir(const std::string& path, Kind kind) const {
  struct stat st{};
  int rc;
  do rc = ::stat(path.c_str(), &st); while (rc != 0 && errno == EINTR);
  if (rc != 0) return EnsureDir(path, kind);
  if (S_ISDIR(st.st_mode)) return false;
  return base::Fail(fmt::format("{} exists and is not a directory", path));
}

base::Result<bool> Applier::FixFile(const std::string& path, Kind kind) const {
  struct stat st{};
  if (retryLstat(path, &st) != 0) return base::Fail(sysError("lstat", path, errno));
  return fixExisting(*this, path, st, FileMode(kind), wantedGid(*this, kind));
}

base::Result<bool> Applier::WriteFile(const std::string& path, std::string_view data, Kind kind) const {
  mode_t mode = FileMode(kind);
  long gid = wantedGid(*this, kind);
  auto old = readRegular(path);
  bool missing = false;
  if (old) {
    if (*old == data) {
      struct stat st{};
      if (retryLstat(path, &st) != 0) return base::Fail(sysError("lstat", path, errno));
      return fixExisting(*this, path, st, mode, gid);
    }
  } else if (old.error().Is(base::kNotExist)) {
    missing = true;
  } else {
    return base::Fail(old.error());
  }
  if (missing) {
    log(*this, fmt::format("write {} ({} {})", path, String(kind), ModeString(mode)));
  } else {
    log(*this, fmt::format("update {}", path));
  }
  if (DryRun) return true;

  std::string tmpl = dirName(path) + "/." + baseName(path) + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", tmpl, errno));
  std::string tmp(name.data());
  auto fail = [&](base::Error e) -> base::Result<bool> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  if (auto s = writeAll(fd, data, tmp); !s) return fail(s.error());
  // Flushed before the rename, so that a crash cannot leave an empty file under the real name.
  if (::fsync(fd) != 0) return fail(sysError("sync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(sysError("close", tmp, errno));
  if (auto s = setGroupAndMode(tmp, mode, gid); !s) return fail(s.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(base::Error(fmt::format("rename {} {}: {}", tmp, path, reasonOf(errno))));
  }
  return true;
}

}  // namespace dovrel::fsperm
