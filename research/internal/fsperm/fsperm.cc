/*
 * Gives files and directories the mode and group that belong to their kind. DirMode and FileMode
 * turn a Kind into permission bits, and the Applier methods compare an entry with them and change
 * it where it differs. Existing entries go through fixExisting, new directories through Mkdir and
 * then setGroupAndMode, and new contents through an atomic write. The methods return true for a
 * change made, or one that DryRun held back, and false when the entry was left alone.
 */
#include "research/internal/fsperm/fsperm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"

namespace dovrel::fsperm {
namespace {

// Sets group (when gid >= 0, without following a link or touching the owner) and then the mode:
// changing the group can clear the setgid bit, so the mode comes last.
base::Status setGroupAndMode(const std::string& path, mode_t mode, long gid) {
  if (gid >= 0) {
    int rc;
    do rc = ::lchown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return base::Fail(base::Error::Wrap(base::PathError("lchown", path, errno), fmt::format("chgrp {}", path)));
    }
  }
  int rc;
  do rc = ::chmod(path.c_str(), mode); while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return base::Fail(base::Error::Wrap(base::PathError("chmod", path, errno), fmt::format("chmod {}", path)));
  }
  return base::Ok();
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

// The leading 2 is setgid, which on Linux makes new entries take the directory's group. The 3 of
// PersonalSticky adds the sticky bit, so members of the group can't remove each other's entries.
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

// No mode here has an execute bit, so a script at 0755 loses it when it is fixed. Shared and
// GroupRead have the same directory mode and differ here: 0644 lets others read, 0640 does not.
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

// The admin-only modes give the group no access, so its group is left as it is.
bool UsesGroup(Kind kind) { return kind != Kind::AdminOnly; }

std::string ModeString(mode_t mode) {
  // At most 3 special letters and 9 permission letters are written, 12 in all. 02770 gives
  // "grwxrwx---", 03770 gives "gtrwxrwx---" and 0644 gives "-rw-r--r--".
  char buf[16];
  size_t n = 0;
  if (mode & S_ISUID) buf[n++] = 'u';
  if (mode & S_ISGID) buf[n++] = 'g';
  if (mode & S_ISVTX) buf[n++] = 't';
  if (n == 0) buf[n++] = '-';
  static constexpr char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) buf[n++] = (mode & (0400 >> i)) ? kLetters[i] : '-';
  return std::string(buf, n);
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
  // Comes before the owner check, so an entry of another user that is already right is no error. A
  // negative gid leaves the group out of the comparison.
  if (have == mode && (gid < 0 || st.st_gid == static_cast<gid_t>(gid))) return false;
  // Applies to root as well: run as uid 0, it still refuses an entry owned by another uid.
  if (st.st_uid != ::getuid()) {
    return base::Fail(base::Error(fmt::format("{} is owned by uid {}; cannot set mode {}: {}", path,
                                              st.st_uid, ModeString(mode), NotOwned().message()))
                          .WithCause(NotOwned()));
  }
  log(a, fmt::format("chmod {} {} (was {})", path, ModeString(mode), ModeString(have)));
  // Placed after the owner check, so a dry run reports the same refusals as a real one.
  if (a.DryRun) return true;
  if (auto s = setGroupAndMode(path, mode, gid); !s) return base::Fail(s.error());
  return true;
}

}  // namespace

base::Result<bool> Applier::EnsureDir(const std::string& path, Kind kind) const {
  mode_t mode = DirMode(kind);
  // Lstat doesn't follow links, so a link to a directory is refused below, whereas CreateDir
  // accepts it.
  auto st = base::Lstat(path);
  if (!st) {
    if (!st.error().Is(base::kNotExist)) return base::Fail(st.error());
    log(*this, fmt::format("mkdir {} ({} {})", path, String(kind), ModeString(mode)));
    if (DryRun) return true;
    // Made closed first: the directory is never wider than 0700 before its group is right.
    if (auto s = base::Mkdir(path, 0700); !s) return base::Fail(s.error());
    // If this fails, the new directory stays behind; the next call finds it as an existing entry
    // and tries again through fixExisting.
    if (auto s = setGroupAndMode(path, mode, wantedGid(*this, kind)); !s) return base::Fail(s.error());
    return true;
  }
  if (!S_ISDIR(st->st_mode)) return base::Fail(fmt::format("{} exists and is not a directory", path));
  return fixExisting(*this, path, *st, mode, wantedGid(*this, kind));
}

base::Result<bool> Applier::CreateDir(const std::string& path, Kind kind) const {
  auto st = base::Stat(path);
  // Any failed stat goes to EnsureDir, whose lstat decides. A dangling link is missing here but
  // present there, and ends as "not a directory".
  if (!st) return EnsureDir(path, kind);
  // An existing directory is accepted as it is, even with another mode or group; EnsureDir is the
  // one that repairs.
  if (S_ISDIR(st->st_mode)) return false;
  return base::Fail(fmt::format("{} exists and is not a directory", path));
}

base::Result<bool> Applier::FixFile(const std::string& path, Kind kind) const {
  auto st = base::Lstat(path);
  // The entry must exist: unlike in WriteFile, a missing path is an error.
  if (!st) return base::Fail(st.error());
  return fixExisting(*this, path, *st, FileMode(kind), wantedGid(*this, kind));
}

base::Result<bool> Applier::WriteFile(const std::string& path, std::string_view data, Kind kind) const {
  mode_t mode = FileMode(kind);
  long gid = wantedGid(*this, kind);
  auto old = base::ReadRegularFile(path);
  bool missing = false;
  if (old) {
    // Equal content is not written again; just the mode and group are brought in line.
    if (*old == data) {
      auto st = base::Lstat(path);
      if (!st) return base::Fail(st.error());
      return fixExisting(*this, path, *st, mode, gid);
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
  // Stays empty when no group is wanted, which keeps the -1 from being cast to a group id.
  std::optional<gid_t> group;
  if (gid >= 0) group = static_cast<gid_t>(gid);
  if (auto s = base::WriteFileAtomic(path, data, mode, group); !s) return base::Fail(s.error());
  return true;
}

}  // namespace dovrel::fsperm
