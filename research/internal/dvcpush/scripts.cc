// The shell texts run on a machine's data root, and the local stage tree that rsync copies.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "research/internal/dvcpush/dvcpush.h"
#include "research/internal/sshx/command.h"

namespace dovrel::dvcpush {

namespace {

// Paths pass through here before they enter a shell text; ExistsScript quotes its whole name list
// with the same call.
std::string q(std::string_view word) { return sshx::ShellQuote({std::string(word)}); }

// Joins without cleaning: "/data" and "x" give "/data/x", while a root that ends in a slash keeps
// the doubled slash.
std::string under(std::string_view root, std::string_view name) {
  return std::string(root) + "/" + std::string(name);
}

// mkdir and symlink, retried while a signal interrupts them.
int mkdirRetry(const std::string& path, mode_t mode) {
  int rc;
  do rc = ::mkdir(path.c_str(), mode);
  while (rc != 0 && errno == EINTR);
  return rc;
}
int symlinkRetry(const std::string& target, const std::string& link) {
  int rc;
  do rc = ::symlink(target.c_str(), link.c_str());
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Makes one directory with mode 0755 whatever the umask.
base::Status makeDir(const std::string& path) {
  // An existing path counts as a failure here (EEXIST), which is why fill looks with Lstat before
  // it makes a parent directory.
  if (mkdirRetry(path, 0755) != 0) return base::Fail(base::PathError("mkdir", path, errno));
  // Under umask 077 the mkdir above leaves 0700; this brings the directory back to 0755.
  if (::chmod(path.c_str(), 0755) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return base::Ok();
}

// Builds the tree Stage returns: a file object becomes one symlink named after it, a directory
// object a real directory with one symlink per listed entry. A failure leaves the part built so
// far, which Stage then removes.
base::Status fill(std::string_view cacheDir, const std::string& stageDir, const Object& obj) {
  const std::string top = stageDir + "/" + obj.Name;
  if (!obj.Dir) {
    // A symlink's text is resolved from the directory that holds it, so these links need an
    // absolute cacheDir.
    const std::string target = dvcstage::ObjectPath(cacheDir, obj.Name);
    if (symlinkRetry(target, top) != 0) {
      return base::Fail(base::Error::Wrap(base::LinkError("symlink", target, top, errno), "dvcpush: stage"));
    }
    return base::Ok();
  }
  // The listing is read before top is made, so a missing or malformed one fails with nothing
  // created for it.
  base::Result<std::vector<dvcstage::DirEntry>> entries = dvcstage::ReadDirObject(cacheDir, obj.Name);
  if (!entries) return base::Fail(base::Error::Wrap(entries.error(), "dvcpush: stage"));
  if (base::Status st = makeDir(top); !st) return base::Fail(base::Error::Wrap(st.error(), "dvcpush: stage"));
  for (const dvcstage::DirEntry& e : *entries) {
    const std::string& rp = e.RelPath;
    bool bad = rp.empty() || rp.starts_with("/") || rp.starts_with("\\") || base::Clean(rp) == ".";
    // Whole parts are compared, so "a..b" passes, but "a/../b" is refused although Clean would
    // fold it to "b".
    for (std::string_view part : base::Split(rp, "/")) bad = bad || part == "..";
    if (bad) {
      return base::Fail(base::Error(fmt::format("dvcpush: bad relpath {} in {}", base::Quote(rp), obj.Name),
                                    std::string(kBadRelpath)));
    }
    const std::string rel = base::Clean(rp);
    std::vector<std::string_view> parts = base::Split(rel, "/");
    std::string dir = top;
    // The last part is left for the link: "a/b/c.txt" makes a and a/b here.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      dir += "/" + std::string(parts[i]);
      base::Result<struct stat> st = base::Lstat(dir);
      if (st) {
        // Lstat does not follow links. If the listing names both "a" and "a/b", the link already
        // made for "a" is refused here rather than followed into the cache.
        if (!S_ISDIR(st->st_mode)) return base::Fail(fmt::format("dvcpush: stage: {} is not a directory", dir));
        continue;
      }
      if (!st.error().Is(base::kNotExist)) return base::Fail(base::Error::Wrap(st.error(), "dvcpush: stage"));
      if (base::Status made = makeDir(dir); !made) return base::Fail(base::Error::Wrap(made.error(), "dvcpush: stage"));
    }
    const std::string link = top + "/" + rel;
    const std::string target = dvcstage::ObjectPath(cacheDir, e.MD5);
    // symlink never overwrites, so a relpath listed twice fails here with EEXIST.
    if (symlinkRetry(target, link) != 0) {
      return base::Fail(
          base::Error::Wrap(base::LinkError("symlink", target, link, errno), fmt::format("dvcpush: stage {}", rp)));
    }
  }
  return base::Ok();
}

}  // namespace

// Climbs from dataRoot, which may not exist yet, to the nearest existing parent and exits 3 if
// that lies on the root filesystem. With /data present but not mounted, /data/x prints
// "NOT_MOUNTED /data". Otherwise it falls through, so further commands can follow it. The root
// must be absolute for the climb to end at /.
std::string MountGuard(std::string_view dataRoot) {
  return fmt::format(
      "d={}; while [ ! -e \"$d\" ] && [ \"$d\" != / ]; do d=\"${{d%/*}}\"; [ -n \"$d\" ] || d=/; done; "
      "m=$(df -P \"$d\" | awk 'NR==2 {{print $6}}'); "
      "if [ \"$m\" = / ]; then printf 'NOT_MOUNTED %s\\n' \"$d\"; exit 3; fi",
      q(dataRoot));
}

// Prints the names that exist and makes .incoming on the way. The closing "true" keeps the exit
// status 0 when the last name is missing and its test fails.
std::string ExistsScript(std::string_view dataRoot, const std::vector<std::string>& names) {
  std::string s = "mkdir -p " + q(under(dataRoot, ".incoming")) + "; ";
  if (!names.empty()) {
    s += "for n in " + sshx::ShellQuote(names) + "; do [ -e " + q(dataRoot) + "/\"$n\" ] && printf '%s\\n' \"$n\"; done; ";
  }
  return s + "true";
}

// Reads back what ExistsScript prints; trimming drops the empty piece after the last newline.
std::unordered_set<std::string> ParseExists(std::string_view text) {
  std::unordered_set<std::string> out;
  for (std::string_view line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

// Expects the data at .incoming/name/name and moves it to name. If the target exists, the incoming
// copy is just dropped, so a repeated run does no harm to it. With -T, a directory that appears at
// the target meanwhile is not moved into, and set -e keeps the incoming copy when the move fails.
std::string CommitScript(std::string_view dataRoot, std::string_view name) {
  const std::string incoming = under(under(dataRoot, ".incoming"), name);
  const std::string target = under(dataRoot, name);
  return fmt::format("set -e; if [ ! -e {0} ]; then mv -T {1} {0}; fi; rm -rf {2}", q(target),
                     q(under(incoming, name)), q(incoming));
}

// Replaces whatever stands at each Path, a real directory and its contents included. The -L test
// comes first because -e follows links and is false for a dangling one, on which ln would then
// fail.
std::string LinkScript(std::string_view dataRoot, const std::vector<Link>& links) {
  std::string s = "set -e\n";
  for (const Link& l : links) {
    std::string parent = l.Path.substr(0, l.Path.rfind('/') == std::string::npos ? 0 : l.Path.rfind('/'));
    // "/b" has an empty text before its last slash; its parent is the root.
    if (parent.empty()) parent = "/";
    const std::string p = q(l.Path);
    s += fmt::format("mkdir -p {0}; if [ -L {1} ]; then rm -f {1}; elif [ -e {1} ]; then rm -rf {1}; fi; ln -s {2} {1}\n",
                     q(parent), p, q(under(dataRoot, l.Name)));
  }
  return s;
}

// The name is checked before anything is deleted or joined into a path. Whatever stageDir held
// before is lost.
base::Result<std::string> Stage(std::string_view cacheDir, std::string_view stageDirIn, const Object& obj) {
  if (!dvcstage::ValidObjectName(obj.Name)) {
    return base::Fail(fmt::format("dvcpush: bad object name {}", base::Quote(obj.Name)));
  }
  const std::string stageDir(stageDirIn);
  if (base::Status st = base::RemoveAll(stageDir); !st) {
    return base::Fail(base::Error::Wrap(st.error(), "dvcpush: clear stage dir"));
  }
  if (base::Status st = base::MkdirAll(stageDir, 0755); !st) {
    return base::Fail(base::Error::Wrap(st.error(), "dvcpush: stage"));
  }
  if (::chmod(stageDir.c_str(), 0755) != 0) {
    return base::Fail(base::Error::Wrap(base::PathError("chmod", stageDir, errno), "dvcpush: stage"));
  }
  // The cleanup's own result is ignored so that the caller gets the error that stopped fill.
  if (base::Status st = fill(cacheDir, stageDir, obj); !st) {
    (void)base::RemoveAll(stageDir);
    return base::Fail(st.error());
  }
  return stageDir;
}

}  // namespace dovrel::dvcpush
