#include "research/internal/workcopy/repo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/walk.h"
#include "research/internal/fsperm/fsperm.h"

namespace dovrel::workcopy {
namespace {

using namespace std::chrono_literals;

// Lines every work copy keeps out of commits: agent briefs, local agent settings and skills,
// platform state and agent context.
constexpr const char* kExcludes[] = {
    "CLAUDE.local.md", ".claude/settings.local.json", ".claude/skills/", ".talvora/", ".agent_context",
};

constexpr auto kDVCTimeout = 10min;
constexpr size_t kFirstLineMax = 200;

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isDir(const std::string& path) {
  auto st = base::Stat(path);
  return st && S_ISDIR(st->st_mode);
}

// Gives the folder open as pathfd (an O_PATH descriptor) and every folder below it mode 0700,
// never following a symbolic link. Errors are ignored: this only prepares a second removal.
void openUp(int pathfd, const std::string& dir) {
  // chmod through /proc names exactly the folder we hold, whatever happens to its path meanwhile.
  auto own = [](int fd) { ::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), 0700); };
  own(pathfd);
  (void)base::WalkTree(pathfd, dir, {.visit = [&](const base::WalkEntry& e) -> base::Result<base::WalkStep> {
    if (!e.isDir()) return base::WalkStep::kContinue;
    base::UniqueFd sub(::openat(e.dir, e.name->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) own(sub.get());
    return base::WalkStep::kContinue;
  }});
}

}  // namespace

base::Status PersonalModes(const std::string& dir) {
  base::Result<struct stat> parent = base::Stat(base::Dir(dir));
  if (!parent) return base::Fail(parent.error());
  const gid_t gid = parent->st_gid;
  // Each entry is held (O_PATH, the link itself when it is one) before its type is read, so that
  // a name swapped for a link meanwhile changes nothing outside.
  auto fix = [gid](int at, const char* name) -> base::Status {
    base::UniqueFd fd(::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? base::Status{} : base::Fail(base::ErrnoError(fmt::format("open {}", name), errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("fstat", errno));
    mode_t mode;
    if (S_ISDIR(st.st_mode)) {
      mode = 02770;
    } else if (S_ISREG(st.st_mode)) {
      mode = (st.st_mode & S_IXUSR) != 0 ? 0770 : 0660;
    } else {
      return {};
    }
    if (st.st_gid != gid) (void)::fchownat(fd.get(), "", static_cast<uid_t>(-1), gid, AT_EMPTY_PATH);
    // chmod through /proc names exactly the entry held. The group goes first: a change of group
    // may clear the set-group-id bit.
    if ((st.st_mode & 07777) != mode || st.st_gid != gid) {
      if (::chmod(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), mode) != 0) {
        return base::Fail(base::ErrnoError(fmt::format("chmod {}", name), errno));
      }
    }
    return {};
  };
  if (base::Status st = fix(AT_FDCWD, dir.c_str()); !st) return st;
  base::UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return base::Fail(base::ErrnoError("open " + dir, errno));
  return base::WalkTree(root.get(), dir, {.visit = [&](const base::WalkEntry& e) -> base::Result<base::WalkStep> {
    if (base::Status st = fix(e.dir, e.name->c_str()); !st) return base::Fail(st.error());
    return base::WalkStep::kContinue;
  }});
}

base::Result<CheckoutResult> Git::Clone(const base::Context& ctx, const std::string& url,
                                        const std::string& dir, const std::string& branch,
                                        const std::string& base) const {
  base::Result<CheckoutResult> res = cloneSteps(ctx, url, dir, branch, base);
  if (!res) return res;
  if (base::Status st = PersonalModes(dir); !st) return base::Fail(st.error());
  return res;
}

base::Result<CheckoutResult> Git::cloneSteps(const base::Context& ctx, const std::string& url,
                                             const std::string& dir, const std::string& branch,
                                             const std::string& base) const {
  if (auto out = Run(ctx, base::Dir(dir),
                     {"clone", "--quiet", "--origin", "origin", "--", url, base::Base(dir)});
      !out) {
    return base::Fail(out.error());
  }
  if (auto s = WriteConfig(ctx, dir); !s) return base::Fail(s.error());
  if (auto s = WriteExcludes(dir); !s) return base::Fail(s.error());
  // The .git folder's files too, for the team's later commands: the repository shared by group.
  if (auto out = Run(ctx, dir, {"config", "--local", "core.sharedRepository", "0660"}); !out) {
    return base::Fail(out.error());
  }

  CheckoutResult res;
  std::string startBranch = base.empty() ? "main" : base;
  res.BaseBranch = startBranch;
  std::string start;
  auto has = ok(ctx, dir, {"show-ref", "--verify", "--quiet", "refs/remotes/origin/" + startBranch});
  if (!has) return base::Fail(has.error());
  if (*has) {
    start = "refs/remotes/origin/" + startBranch;
  } else if (startBranch != "main") {
    auto commit = Run(ctx, dir, {"rev-parse", "--verify", "--quiet", base + "^{commit}"});
    res.BaseBranch = "main";
    if (commit && commit->starts_with(lowerASCII(base))) {
      start = *commit;
    } else {
      res.FellBack = true;
      auto main = ok(ctx, dir, {"show-ref", "--verify", "--quiet", "refs/remotes/origin/main"});
      if (!main) return base::Fail(main.error());
      if (*main) start = "refs/remotes/origin/main";
    }
  }
  if (start.empty()) {
    return base::Fail(fmt::format("仓库没有 {} 分支（可能是空仓库）", res.BaseBranch));
  }

  auto existing = ok(ctx, dir, {"show-ref", "--verify", "--quiet", "refs/remotes/origin/" + branch});
  if (!existing) return base::Fail(existing.error());
  if (*existing) {
    res.Existing = true;
    if (auto out = Run(ctx, dir, {"checkout", "--quiet", "-b", branch, "--track", "origin/" + branch});
        !out) {
      return base::Fail(out.error());
    }
    // No merge base is not an error: the branch may have been started from another history.
    if (auto mb = Run(ctx, dir, {"merge-base", start, "refs/remotes/origin/" + branch})) {
      res.BaseCommit = *mb;
    }
    return res;
  }
  if (auto out = Run(ctx, dir, {"checkout", "--quiet", "--no-track", "-b", branch, start}); !out) {
    return base::Fail(out.error());
  }
  auto commit = Run(ctx, dir, {"rev-parse", start});
  if (!commit) return base::Fail(commit.error());
  res.BaseCommit = *commit;
  return res;
}

base::Status Git::WriteConfig(const base::Context& ctx, const std::string& dir) const {
  for (const auto& pair : Config) {
    if (auto out = Run(ctx, dir, {"config", "--local", pair.Key, pair.Value}); !out) {
      return base::Fail(out.error());
    }
  }
  return base::Ok();
}

std::string Git::DVCCheckout(const base::Context& ctx, const std::string& dvc,
                             const std::string& dir, const std::string& label) const {
  if (!isDir(dir + "/.dvc")) return "";
  if (dvc.empty()) {
    return fmt::format("{} 使用 DVC，但服务器上没有 dvc 命令，未执行 dvc checkout，数据文件尚未链接",
                       label);
  }
  base::ProcessSpec spec = Command(dir, env(), dvc, {"checkout", "--quiet"});
  spec.stdout_to = base::Output::Combined();
  spec.stderr_to = base::Output::Combined();
  base::Context limited = ctx.WithTimeout(kDVCTimeout);
  auto res = base::Run(limited, spec);
  limited.Cancel();
  if (res) return "";
  std::string output;
  if (const auto* pr = res.error().As<base::ProcessResult>()) output = pr->combined;
  return fmt::format("{} 的 dvc checkout 失败：{}", label, tailLines(output, 2));
}

base::Result<bool> Git::Dirty(const base::Context& ctx, const std::string& dir) const {
  auto out = Run(ctx, dir, {"status", "--porcelain", "--untracked-files=normal"});
  if (!out) return base::Fail(out.error());
  return !base::TrimSpace(*out).empty();
}

base::Result<LocalChanges> Git::Inspect(const base::Context& ctx, const std::string& dir) const {
  LocalChanges res;
  auto dirty = Dirty(ctx, dir);
  if (!dirty) return base::Fail(dirty.error());
  res.Dirty = *dirty;
  auto stash = ok(ctx, dir, {"show-ref", "--verify", "--quiet", "refs/stash"});
  if (!stash && GitTimedOut(stash.error())) return base::Fail(stash.error());
  if (stash && *stash) res.Dirty = true;
  auto unpushed = count(ctx, dir, {"--branches", "--not", "--remotes=origin"});
  if (!unpushed) return base::Fail(unpushed.error());
  res.Unpushed = *unpushed;
  return res;
}

base::Result<std::string> Git::CurrentBranch(const base::Context& ctx, const std::string& dir) const {
  auto out = Run(ctx, dir, {"branch", "--show-current"});
  if (!out) return base::Fail(out.error());
  return std::string(base::TrimSpace(*out));
}

SyncResult Git::Sync(const base::Context& ctx, const std::string& dir, const std::string& branch,
                     const std::string& base, const std::string& url) const {
  SyncResult res;
  if (!isDir(dir)) {
    res.Error = "missing";
    return res;
  }
  // A command stopped at its time limit ends the sync at once: the repository's Git does not
  // answer (a FIFO for .git/HEAD, a hung file system or remote), and every further command would
  // wait as long.
  auto stuck = [&](const base::Error& err) {
    res.Error = shortGitError(err);
    res.TimedOut = true;
    return res;
  };
  auto timedOut = [](const auto& r) { return !r && GitTimedOut(r.error()); };
  // A failed fetch is reported only after the local figures, which stay useful.
  // The service's own address, never the copy's remote: its configuration is the member's.
  const std::vector<std::string> fetch = {"fetch", "--quiet", "--no-tags", "--", url,
                                          "+refs/heads/*:refs/remotes/origin/*"};
  auto fetched = Run(ctx, dir, fetch);
  if (timedOut(fetched)) return stuck(fetched.error());
  auto dirty = Dirty(ctx, dir);
  if (timedOut(dirty)) return stuck(dirty.error());
  if (dirty) res.Dirty = *dirty;

  const std::string local = "refs/heads/" + branch;
  const std::string remote = "refs/remotes/origin/" + branch;
  auto head = Run(ctx, dir, {"rev-parse", "--verify", "--quiet", local + "^{commit}"});
  if (timedOut(head)) return stuck(head.error());
  if (!head) {
    res.Error = fmt::format("本地没有分支 {}", branch);
    return res;
  }
  res.Head = *head;
  auto hasRemote = ok(ctx, dir, {"show-ref", "--verify", "--quiet", remote});
  if (timedOut(hasRemote)) return stuck(hasRemote.error());
  if (!hasRemote) {
    res.Error = shortGitError(hasRemote.error());
    return res;
  }
  res.RemoteBranch = *hasRemote;
  if (!base.empty()) {
    auto hasBase = ok(ctx, dir, {"show-ref", "--verify", "--quiet", "refs/remotes/origin/" + base});
    if (timedOut(hasBase)) return stuck(hasBase.error());
    if (hasBase && *hasBase) {
      auto n = count(ctx, dir, {"refs/remotes/origin/" + base + ".." + local});
      if (timedOut(n)) return stuck(n.error());
      if (n) res.BaseAhead = *n;
    }
  }
  base::Result<long long> ahead = 0, behind = 0;
  if (res.RemoteBranch) {
    ahead = count(ctx, dir, {remote + ".." + local});
    if (ahead) behind = count(ctx, dir, {local + ".." + remote});
  } else {
    ahead = count(ctx, dir, {local, "--not", "--remotes=origin"});
  }
  if (!ahead || !behind) {
    const base::Error& err = !ahead ? ahead.error() : behind.error();
    if (GitTimedOut(err)) return stuck(err);
    res.Error = shortGitError(err);
    return res;
  }
  res.Ahead = *ahead;
  if (!fetched) {
    res.Error = "无法连接 Gitea：" + shortGitError(fetched.error());
    return res;
  }
  if (res.Ahead == 0) return res;  // only behind: nothing is pulled or merged
  if (*behind > 0) {
    res.Error = "diverged";
    return res;
  }
  auto pushed = Run(ctx, dir, {"push", "--quiet", "--", url, local + ":" + local});
  if (pushed) {
    // What --set-upstream would write for a named remote, and the remote branch the push made.
    if (!res.RemoteBranch) {
      (void)Run(ctx, dir, {"config", "--local", "branch." + branch + ".remote", "origin"});
      (void)Run(ctx, dir, {"config", "--local", "branch." + branch + ".merge", local});
    }
    (void)Run(ctx, dir, {"update-ref", remote, local});
    res.Pushed = true;
    res.Ahead = 0;
    res.RemoteBranch = true;
    return res;
  }
  if (timedOut(pushed)) return stuck(pushed.error());
  // The push may have lost a race with another push; only a fresh look tells that from a refusal.
  auto again = Run(ctx, dir, fetch);
  if (timedOut(again)) return stuck(again.error());
  if (again) {
    auto nowRemote = ok(ctx, dir, {"show-ref", "--verify", "--quiet", remote});
    if (timedOut(nowRemote)) return stuck(nowRemote.error());
    if (nowRemote && *nowRemote) {
      auto n = count(ctx, dir, {local + ".." + remote});
      if (timedOut(n)) return stuck(n.error());
      if (n && *n >= 1) {
        res.Error = "diverged";
        return res;
      }
    }
  }
  res.Error = "推送失败：" + shortGitError(pushed.error());
  return res;
}

base::Result<bool> Git::PushRunTags(const base::Context& ctx, const std::string& dir, const std::string& url) const {
  auto list = Run(ctx, dir, {"for-each-ref", "--count=1", "--format=%(refname)", "refs/tags/run/"});
  if (!list) return base::Fail(list.error());
  if (list->empty()) return false;
  if (auto out = Run(ctx, dir, {"push", "--quiet", "--", url, "refs/tags/run/*:refs/tags/run/*"}); !out) {
    return base::Fail(out.error());
  }
  return true;
}

base::Status WriteExcludes(const std::string& dir) {
  const std::string infoDir = dir + "/.git/info";
  const std::string file = infoDir + "/exclude";
  if (auto s = base::MkdirAll(infoDir, 0755); !s) return s;
  std::string old;
  if (auto text = base::ReadRegularFile(file)) {
    old = std::move(*text);
  } else if (!text.error().Is(base::kNotExist)) {
    return base::Fail(text.error());
  }
  std::set<std::string, std::less<>> have;
  for (std::string_view line : base::Split(old, "\n")) have.emplace(base::TrimSpace(line));
  std::string add;
  if (!old.empty() && old.back() != '\n') add = "\n";
  for (const char* entry : kExcludes) {
    if (!have.contains(std::string_view(entry))) add += std::string(entry) + "\n";
  }
  if (add.empty()) return base::Ok();
  auto fd = base::Open(file, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return base::Fail(fd.error());
  if (auto s = base::WriteAll(fd->get(), add); !s) {
    return base::Fail(base::Error::Wrap(s.error(), "write " + file));
  }
  int fdv = fd->release();
  if (::close(fdv) != 0) return base::Fail(base::PathError("close", file, errno));
  return base::Ok();
}

bool IsGitRepo(const std::string& dir) { return base::Lstat(dir + "/.git").has_value(); }

namespace {

// A branch name that Git takes as it is: path segments of letters, digits, '.', '_' and '-' that
// do not begin with '.' nor end with ".lock".
bool plainBranch(std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view seg : base::Split(name, "/")) {
    if (seg.empty() || seg.starts_with('.') || seg.ends_with(".lock") || seg.ends_with('.')) return false;
    for (char c : seg) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    }
    if (seg.find("..") != std::string_view::npos) return false;
  }
  return true;
}

bool ownDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::optional<std::string> HeadBranch(const std::string& dir) {
  const std::string git = dir + "/.git";
  if (!ownDir(dir) || !ownDir(git) || !ownDir(git + "/objects") || !ownDir(git + "/refs")) return std::nullopt;
  // Links and files too large to read whole are left to Git.
  auto config = base::ReadRegularFile(git + "/config", 1 << 20, base::Links::kRefuse);
  if (!config || base::ToLower(*config).find("extensions") != std::string::npos) return std::nullopt;
  auto head = base::ReadFileLimited(git + "/HEAD", 4096, base::Links::kRefuse);
  if (!head || !head->ends_with('\n')) return std::nullopt;
  std::string_view text(*head);
  text.remove_suffix(1);
  if (text.size() == 40 || text.size() == 64) {
    bool hex = std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c)); });
    return hex ? std::optional<std::string>("") : std::nullopt;
  }
  if (!text.starts_with("ref: refs/heads/")) return std::nullopt;
  std::string_view name = text.substr(16);
  if (!plainBranch(name)) return std::nullopt;
  // A loose reference that is itself symbolic leads on; only Git follows it.
  const std::string ref = git + "/refs/heads/" + std::string(name);
  if (auto loose = base::ReadFileLimited(ref, 4096, base::Links::kRefuse); loose && loose->starts_with("ref:")) {
    return std::nullopt;
  }
  // A reference that is a link, or no file at all where a loose one lies, is Git's to read.
  if (auto st = base::Lstat(ref); st && !S_ISREG(st->st_mode)) {
    return std::nullopt;
  }
  return std::string(name);
}

base::Status RemoveTree(const std::string& dir) {
  if (base::RemoveAll(dir)) return base::Ok();
  // Folders without write or search permission stop the removal; open them up (never through a
  // symbolic link, so nothing outside the tree changes) and try once more.
  int root = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root >= 0) {
    openUp(root, dir);
    ::close(root);
  }
  return base::RemoveAll(dir);
}

MkdirResult MkdirPersonal(const std::string& root, const std::string& dir) {
  MkdirResult res;
  auto rel = base::Rel(root, dir);
  if (!rel || *rel == "." || rel->starts_with("..")) {
    res.error = base::Error(fmt::format("{} is not below {}", dir, root));
    return res;
  }
  if (!isDir(root)) {
    res.error = base::Error(fmt::format("{} does not exist", root));
    return res;
  }
  fsperm::Applier applier;  // no group change
  std::vector<std::string_view> elems = base::Split(*rel, "/");
  std::string cur = root;
  for (size_t i = 0; i < elems.size(); i++) {
    cur = base::Join({std::string_view(cur), elems[i]});
    bool last = i + 1 == elems.size();
    if (auto st = base::Lstat(cur)) {
      if (!S_ISDIR(st->st_mode)) {
        res.error = base::Error(fmt::format("{} exists and is not a directory", cur));
        return res;
      }
      continue;
    } else if (!st.error().Is(base::kNotExist)) {
      res.error = st.error();
      return res;
    }
    auto made = applier.EnsureDir(cur, fsperm::Kind::Personal);
    if (made) {
      res.created.push_back(cur);
      continue;
    }
    auto now = base::Lstat(cur);
    bool nowDir = now && S_ISDIR(now->st_mode);
    if (made.error().Is(base::kExist)) {
      // Another request made this level meanwhile; that is fine above the last one.
      if (!last && nowDir) continue;
    } else if (nowDir) {
      res.created.push_back(cur);  // made, but its mode could not be set: still ours to remove
    }
    res.error = made.error();
    return res;
  }
  return res;
}

std::string firstLine(std::string_view text, const base::Error* err) {
  std::string_view s = text;
  if (s.empty() && err != nullptr) s = err->message();
  if (size_t end = s.find_first_of("\r\n"); end != std::string_view::npos) s = s.substr(0, end);
  return std::string(base::CutBytes(s, kFirstLineMax));
}

std::string shortGitError(const base::Error& err) { return firstLine(GitStderr(err, 1), &err); }

}  // namespace dovrel::workcopy
