// The doc spaces' Git engine: setting a space up from Gitea with its Git folder outside the work
// tree, finding its changes, and committing them per member through a temporary index.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "research/cmd/dovreld/docspaces/docspaces.h"
#include "research/internal/workcopy/git.h"

namespace dovrel::dovreld::docspaces {

namespace {

// As the old value given to git update-ref, forty zeros mean that the ref must not exist yet;
// commitPaths passes it when main is still unborn.
const std::string kNoCommit(40, '0');

// The Git folder's configuration, written whole by the set-up.
std::string configText(const std::string& url) {
  return fmt::format(
      "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n\tlogallrefupdates = true\n"
      "[remote \"origin\"]\n\turl = {}\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
      "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n",
      url);
}

// Creates path exclusively with mode (whatever the umask) and writes data into it.
base::Status createExclusive(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes an existing entry, even a dangling symlink, an error, so a caller that means to
  // replace a file has to remove it first.
  base::Result<base::UniqueFd> fd = base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (!fd) return base::Fail(fd.error());
  // The umask has already cut the mode passed to open, so the full mode is set again on the
  // descriptor.
  if (::fchmod(fd->get(), mode) != 0) return base::Fail(base::PathError("chmod", path, errno));
  if (base::Status st = base::WriteAll(fd->get(), data); !st) return st;
  // Closing by hand reports a late write error that the destructor could not return; release()
  // keeps the descriptor from being closed twice.
  if (::close(fd->release()) != 0) return base::Fail(base::PathError("close", path, errno));
  return base::Ok();
}

// Removes a temporary folder when the scope ends.
struct removeOnExit {
  std::string dir;
  ~removeOnExit() {
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }
};

}  // namespace

// Lstat does not follow links, so a symlink to a directory gives false, as do a missing path and a
// .git file that merely points elsewhere.
bool isRealDir(const std::string& path) {
  base::Result<struct stat> st = base::Lstat(path);
  return st && S_ISDIR(st->st_mode);
}

// Judges the last path component alone, which must start with a dot. Either it ends in
// .dovrel-tmp, or it holds ".tmp-" with something on both sides: in ".a.md.tmp-7f" the marker is
// at 5 and 5 + 5 < 12, so it matches, while ".tmp-7f" has the marker at 0 and does not.
bool isWriteTemp(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (name.size() < 2 || name[0] != '.') return false;
  if (name.ends_with(".dovrel-tmp")) return true;
  const size_t tmp = name.rfind(".tmp-");
  return tmp != std::string_view::npos && tmp > 1 && tmp + 5 < name.size();
}

// Ends each path with a NUL, the last one too, so names with spaces, quotes or newlines reach
// Git's -z and --pathspec-file-nul readers unchanged.
std::string nulList(std::string_view prefix, const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    out += prefix;
    out += p;
    out += '\0';
  }
  return out;
}

// Names the top-level folders once each in sorted order; files at the root of the space count in
// the total but add no folder. One file in DEV-12 gives "docs: 1 file (DEV-12)", and seven files
// in folders a to g give "docs: 7 files (a, b, c, d, e, +2 more)".
std::string commitMessage(const std::vector<spaceChange>& paths) {
  std::string msg = fmt::format("docs: {} {}", paths.size(), paths.size() == 1 ? "file" : "files");
  std::set<std::string> folders;
  for (const spaceChange& c : paths) {
    if (size_t slash = c.path.find('/'); slash != std::string::npos) folders.insert(c.path.substr(0, slash));
  }
  if (folders.empty()) return msg;
  std::vector<std::string> shown(folders.begin(), folders.end());
  const size_t others = shown.size() > 5 ? shown.size() - 5 : 0;
  if (others > 0) {
    shown.resize(5);
    shown.push_back(fmt::format("+{} more", others));
  }
  return msg + " (" + base::Join(shown, ", ") + ")";
}

// The file is read on each call, so a replaced token takes effect with the next network command.
// An unreadable file and a blank one both give "".
std::string spaceService::token() const {
  base::Result<std::string> text = base::ReadRegularFile(cfg_.TokenFile);
  return text ? std::string(base::TrimSpace(*text)) : "";
}

std::vector<std::string> spaceService::authEnv() const {
  const std::string tok = token();
  if (tok.empty()) return {};
  std::string base = ws_->settings().CloneBase;
  while (base.ends_with('/')) base.pop_back();
  // The header is passed through the environment, which keeps the token out of the command line
  // and the Git folder's config. Its key is bound to the clone base, so Git sends it just for URLs
  // below that base.
  return {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http." + base + "/.extraHeader",
          "GIT_CONFIG_VALUE_0=Authorization: Basic " + base::Base64Encode("lumbrant:" + tok)};
}

std::pair<std::string, std::string> spaceService::memberIdent(const base::Context& ctx, const std::string& name) const {
  std::pair<std::string, std::string> out{name, cfg_.Email};
  const std::string& home = ws_->settings().Home;
  base::ProcessSpec spec = workcopy::Group(
      home, workcopy::ChildEnv(home), "git",
      {"config", "--file", base::Join(home, ".gitconfig"), "-z", "--get-regexp", "^user\\.(name|email)$"});
  spec.stdout_to = base::Output::Capture();
  spec.capture_limit = 1 << 20;
  // A lookup that hangs (a FIFO, a stuck file system) must not hold the space's lock for good.
  base::Context limited = ctx.WithTimeout(lim_.identLimit);
  base::Result<base::ProcessResult> res = base::Run(limited, spec);
  limited.Cancel();
  if (!res) return out;
  // With -z, git config ends each entry with a NUL and puts a newline between key and value, as in
  // "user.name\nZhang". Blank values are skipped so the fallback stays, and of repeated keys the
  // last one wins, as in Git itself.
  for (std::string_view entry : base::Split(res->stdout_text, std::string_view("\0", 1))) {
    size_t nl = entry.find('\n');
    if (nl == std::string_view::npos) continue;
    std::string_view key = entry.substr(0, nl);
    std::string value(base::TrimSpace(entry.substr(nl + 1)));
    if (value.empty()) continue;
    if (key == "user.name") out.first = value;
    if (key == "user.email") out.second = value;
  }
  return out;
}

teamfs::spaceGit spaceService::gitOf(const workcopy::SpaceSpec& space) const {
  return teamfs::spaceGit{.Home = ws_->settings().Home,
                          .WorkTree = space.Path,
                          .GitDir = teamfs::gitDirOf(ws_->settings().TeamRoot, space.Path)};
}

// Strips trailing slashes just as authEnv does; the two must agree, or the header's URL prefix
// would not match this address.
std::string spaceService::remoteURL(const workcopy::SpaceSpec& space) const {
  std::string base = ws_->settings().CloneBase;
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + space.GiteaOwner + "/" + space.GiteaRepo + ".git";
}

// For local commands: they run under gitLimit and get no credentials from here. Whatever talks to
// the host goes through net, which adds authEnv and uses netLimit.
base::Result<std::string> spaceService::git(const base::Context& ctx, const teamfs::spaceGit& g,
                                            std::vector<std::string> args, std::vector<std::string> env,
                                            const std::optional<std::string>& input) const {
  return g.run(ctx, lim_.gitLimit, env, input, std::move(args));
}

base::Result<std::string> spaceService::net(const base::Context& ctx, const teamfs::spaceGit& g,
                                            std::vector<std::string> args) const {
  return g.run(ctx, lim_.netLimit, authEnv(), std::nullopt, std::move(args));
}

// Gives "" when HEAD names no commit, which commitPaths takes as an unborn main. A lookup that
// failed for another reason looks the same, but update-ref then expects no ref and refuses if HEAD
// does exist.
std::string spaceService::head(const base::Context& ctx, const teamfs::spaceGit& g) const {
  return git(ctx, g, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}).value_or("");
}

// Holds the lock of the space's path for the whole set-up, so two callers cannot both find the Git
// folder missing and build it. ensureLocked takes no lock and relies on its caller for this.
base::Status spaceService::ensure(const base::Context& ctx, const workcopy::SpaceSpec& space) {
  auto held = locks_.lock(space.Path);
  return ensureLocked(ctx, space);
}

base::Status spaceService::ensureLocked(const base::Context& ctx, const workcopy::SpaceSpec& space) {
  base::Result<struct stat> st = base::Stat(space.Path);
  if (!st) return base::Fail(base::Error(fmt::format("doc space {}: {}", space.Path, st.error().message())).WithCause(st.error()));
  if (!S_ISDIR(st->st_mode)) return base::Fail(fmt::format("doc space {} is not a directory", space.Path));
  const std::string all = base::Join(ws_->settings().TeamRoot, "var/docs-git");
  if (base::Status made = base::MkdirAll(all, 0755); !made) {
    return base::Fail(base::Error(fmt::format("doc spaces need {}: {}", all, made.error().message())).WithCause(made.error()));
  }
  teamfs::spaceGit g = gitOf(space);
  // The folder's mere existence counts as a finished set-up, so nothing below may leave a
  // half-made one behind when it fails.
  if (isRealDir(g.GitDir)) return base::Ok();

  const std::string url = remoteURL(space);
  if (base::Status made = base::MkdirAll(base::Dir(g.GitDir), 0770); !made) return made;
  // A space that was cloned the ordinary way keeps its history: its Git folder moves out.
  const std::string inner = base::Join(space.Path, ".git");
  // If the rename fails, control falls through to a fresh set-up from the remote.
  if (isRealDir(inner) && base::Rename(inner, g.GitDir)) {
    if (base::Status settled = settleGitDir(space, g.GitDir); !settled) return settled;
    log_.Info("doc space: git directory moved out of the space", {{"space", space.Path}, {"git_dir", g.GitDir}});
    return base::Ok();
  }
  base::Result<std::vector<std::string>> names = base::ReadDirNames(space.Path);
  if (!names) return base::Fail(names.error());
  // A lone .git entry still counts as empty, since it holds no documents that a forced checkout
  // could overwrite.
  const bool empty = std::all_of(names->begin(), names->end(), [](const std::string& n) { return n == ".git"; });

  // Asked by URL because no origin is configured yet, and before init, so a host that cannot be
  // reached leaves no Git folder and the next call starts over.
  base::Result<std::string> remote = net(ctx, g, {"ls-remote", "--heads", url, "main"});
  if (!remote) return base::Fail(remote.error());
  auto undo = [&](const base::Error& err) {
    (void)base::RemoveAll(g.GitDir);
    return base::Fail(err);
  };
  if (auto init = git(ctx, g, {"init", "--quiet", "--initial-branch=main"}); !init) return undo(init.error());
  // Must come before the fetch, because it writes the config that defines origin.
  if (base::Status settled = settleGitDir(space, g.GitDir); !settled) return undo(settled.error());
  if (base::TrimSpace(*remote).empty()) return base::Ok();  // an unborn main: the first commit is a root
  if (auto fetched = net(ctx, g, {"fetch", "--quiet", "origin", "main"}); !fetched) return undo(fetched.error());
  // Files already in the work tree stay as they are and show as changes against the remote.
  std::vector<std::string> args = empty
      ? std::vector<std::string>{"checkout", "--quiet", "-f", "-B", "main", "refs/remotes/origin/main"}
      : std::vector<std::string>{"reset", "--quiet", "--mixed", "refs/remotes/origin/main"};
  if (auto moved = git(ctx, g, args); !moved) return undo(moved.error());
  return base::Ok();
}

base::Status spaceService::settleGitDir(const workcopy::SpaceSpec& space, const std::string& gitDir) const {
  const std::string config = base::Join(gitDir, "config");
  (void)base::Remove(config);
  // createExclusive refuses an existing file, hence the removal just before. Writing the config
  // whole also drops any settings that a moved folder or git init brought along; the hooks folder
  // goes for the same reason, so no script in it runs on the service's commands.
  if (base::Status st = createExclusive(config, configText(remoteURL(space)), 0660); !st) return st;
  (void)base::RemoveAll(base::Join(gitDir, "hooks"));
  // An existing .git entry is left alone: it may be a person's own pointer.
  (void)createExclusive(base::Join(space.Path, ".git"), "gitdir: " + gitDir + "\n", 0644);
  return base::Ok();
}

base::Result<std::vector<spaceChange>> spaceService::changes(const base::Context& ctx, const teamfs::spaceGit& g) const {
  base::Result<std::string> out = git(
      ctx, g, {"status", "--porcelain=v1", "-z", "--no-renames", "--untracked-files=all", "--ignore-submodules=all"});
  if (!out) return base::Fail(out.error());
  std::vector<spaceChange> list;
  for (std::string_view entry : base::Split(*out, std::string_view("\0", 1))) {
    if (entry.size() < 4 || entry[2] != ' ') continue;
    std::string path(entry.substr(3));
    // A trailing slash marks a directory Git does not look into, such as a nested repository; .git
    // is the pointer that settleGitDir writes.
    if (path.ends_with('/') || path == ".git" || path.starts_with(".git/")) continue;
    base::Result<struct stat> st = base::Lstat(base::Join(g.WorkTree, path));
    // A directory where Git knew a file also means the file is gone; what lies below it has
    // entries of its own. Lstat keeps a dangling symlink counted as present.
    list.push_back({path, !st || S_ISDIR(st->st_mode)});
  }
  std::sort(list.begin(), list.end(), [](const spaceChange& a, const spaceChange& b) { return a.path < b.path; });
  return list;
}

// Takes no lock itself. A non-empty session means the end of that session's turn and commits just
// the files recorded for it; an empty one is a sweep over everything that no busy session has
// touched lately. Each member's files become a separate commit.
roundResult spaceService::commitRound(const base::Context& ctx, const std::string& session,
                                      const workcopy::SpaceSpec& space) {
  roundResult result;
  teamfs::spaceGit g = gitOf(space);
  base::Result<std::vector<spaceChange>> all = changes(ctx, g);
  if (!all) {
    result.err = all.error();
    return result;
  }
  const recordSnapshot snap = snapshotRecords(space.Path);
  const base::Time now = ws_->now();
  const bool turnEnd = !session.empty();

  std::set<std::string> changed, committed;
  std::map<std::string, std::vector<spaceChange>> groups;  // by member, "" first
  for (const spaceChange& c : *all) {
    // Noted before any of the filters, so that a file skipped below still counts as changed when
    // the records are pruned.
    changed.insert(c.path);
    // A file still being written is taken by the round after its writer renamed it into place.
    if (!c.gone && isWriteTemp(c.path)) continue;
    auto r = snap.records.find(c.path);
    const spaceRecord* rec = r == snap.records.end() ? nullptr : &r->second;
    if (turnEnd) {
      // At a turn's end, files without a record or with another session's record are left for
      // other rounds. In a sweep, a busy session's file waits while its record is younger than
      // busyWait: if that were ten minutes, a record four minutes old would wait and one eleven
      // minutes old would not.
      if (rec == nullptr || rec->Session != session) continue;
    } else if (rec != nullptr && snap.busyAt(rec->Session) && now - rec->At < lim_.busyWait) {
      continue;
    }
    if (!c.gone) {
      base::Result<struct stat> st = base::Lstat(base::Join(space.Path, c.path));
      // A file of exactly maxFile bytes is still taken. Symlinks are not measured, as Git stores
      // just their target path.
      if (st && S_ISREG(st->st_mode) && st->st_size > lim_.maxFile) {
        warnLimited("big:" + space.Path + "/" + c.path, "doc space: file over the size limit is not committed",
                    {{"space", space.Path}, {"file", c.path}, {"bytes", static_cast<int64_t>(st->st_size)},
                     {"limit", lim_.maxFile}});
        continue;
      }
    }
    // Files without a record go under "", which is committed in the name of cfg_.Name.
    groups[rec == nullptr ? "" : rec->Member].push_back(c);
  }

  for (const auto& [member, paths] : groups) {
    const auto [name, email] = memberIdent(ctx, member.empty() ? cfg_.Name : member);
    base::Result<std::string> made = commitPaths(ctx, g, paths, name, email);
    if (!made) {
      // One member's failure does not stop the others; the first error is reported, and the failed
      // group's files keep their records for a later round.
      if (!result.err) result.err = made.error();
      continue;
    }
    // Also done when commitPaths made no commit, because the files then already match HEAD and
    // their records have served.
    for (const spaceChange& c : paths) committed.insert(c.path);
    if (!made->empty()) {
      log_.Info("doc space committed", {{"space", space.Path},
                                         {"commit", std::string_view(*made).substr(0, 10)},
                                         {"author", name},
                                         {"files", static_cast<int64_t>(paths.size())}});
      ++result.commits;
    }
  }

  // True marks a record as finished with. Committed files are, and changed but uncommitted ones
  // are not, since a later round needs their member. For a file that no longer differs from HEAD,
  // a turn's end finishes the session's own records, and a sweep finishes all but the recent ones
  // of busy sessions.
  pruneRecords(space.Path, [&](const std::string& rel, const std::string& recSession, const std::string&,
                               base::Time at, bool busyNow) {
    if (committed.contains(rel)) return true;
    if (changed.contains(rel)) return false;
    if (turnEnd) return recSession == session;
    return !(busyNow && now - at < lim_.busyWait);
  });
  return result;
}

// Builds the commit from HEAD's tree plus the given paths, so other members' changes and whatever
// is staged in the space's own index stay out of it. Returns the new commit's id, or "" when the
// result equals HEAD's tree.
base::Result<std::string> spaceService::commitPaths(const base::Context& ctx, const teamfs::spaceGit& g,
                                                    const std::vector<spaceChange>& paths, const std::string& name,
                                                    const std::string& email) {
  const std::string tmp = base::Join(ws_->settings().TeamRoot, "var/docs-git/.tmp");
  if (base::Status made = base::MkdirAll(tmp, 0770); !made) return base::Fail(made.error());
  base::Result<std::string> dir = base::MakeTempDir(tmp, "index-*");
  if (!dir) return base::Fail(dir.error());
  removeOnExit cleanup{*dir};
  const std::vector<std::string> idx = {"GIT_INDEX_FILE=" + base::Join(*dir, "index")};

  const std::string old = head(ctx, g);
  std::string baseTree;
  if (!old.empty()) {
    // The temporary index must start as a full copy of HEAD, or write-tree would yield a tree
    // lacking every file not in paths.
    if (auto r = git(ctx, g, {"read-tree", old}, idx); !r) return base::Fail(r.error());
  } else {
    if (auto r = git(ctx, g, {"read-tree", "--empty"}, idx); !r) return base::Fail(r.error());
    // Computes the id of the empty tree without storing it. With no HEAD to compare against, this
    // keeps a round that adds nothing from making an empty root commit.
    auto empty = git(ctx, g, {"hash-object", "-t", "tree", "--stdin"}, {}, std::string());
    if (!empty) return base::Fail(empty.error());
    baseTree = *empty;
  }
  std::vector<std::string> present, gone, all;
  for (const spaceChange& c : paths) {
    (c.gone ? gone : present).push_back(c.path);
    all.push_back(c.path);
  }
  if (!present.empty()) {
    // --add admits files new to Git, and --replace lets a file take the place of a folder or the
    // reverse: when a becomes a/b, the old entry a has to give way.
    auto r = git(ctx, g, {"update-index", "--add", "--replace", "-z", "--stdin"}, idx, nulList("", present));
    if (!r) return base::Fail(r.error());
  }
  if (!gone.empty()) {
    // --force-remove drops the entry even if something, such as a directory, now stands at that
    // path.
    auto r = git(ctx, g, {"update-index", "--force-remove", "-z", "--stdin"}, idx, nulList("", gone));
    if (!r) return base::Fail(r.error());
  }
  base::Result<std::string> tree = git(ctx, g, {"write-tree"}, idx);
  if (!tree) return base::Fail(tree.error());
  if (!old.empty()) {
    base::Result<std::string> t = git(ctx, g, {"rev-parse", "HEAD^{tree}"});
    if (!t) return base::Fail(t.error());
    baseTree = *t;
  }
  std::string made;
  if (*tree != baseTree) {
    // The member is the commit's author, while the committer is the service's own identity.
    const auto [cname, cemail] = memberIdent(ctx, cfg_.Name);
    std::vector<std::string> args = {"commit-tree", *tree};
    // Without -p the commit is a root, as the first one on an unborn main must be.
    if (!old.empty()) args.insert(args.end(), {"-p", old});
    args.insert(args.end(), {"-F", "-"});
    base::Result<std::string> id = git(ctx, g, args,
                                       {"GIT_AUTHOR_NAME=" + name, "GIT_AUTHOR_EMAIL=" + email,
                                        "GIT_COMMITTER_NAME=" + cname, "GIT_COMMITTER_EMAIL=" + cemail},
                                       commitMessage(paths) + "\n");
    if (!id) return base::Fail(id.error());
    // The expected old value makes the update fail, rather than drop a commit, when HEAD moved.
    auto moved = git(ctx, g, {"update-ref", "-m", "docs: auto-commit", "HEAD", *id, old.empty() ? kNoCommit : old});
    // On failure the new commit object stays unreferenced, and the files still show as changed for
    // the next round.
    if (!moved) return base::Fail(moved.error());
    made = *id;
  }
  // The commit bypassed the space's real index, which would still hold the old entries and make
  // these files show as changed again. ":(literal)" stops Git from reading a name like a[1].md as
  // a pattern. A failure is merely logged, because the commit already stands.
  auto reset = git(ctx, g, {"reset", "--quiet", "--pathspec-from-file=-", "--pathspec-file-nul"}, {},
                   nulList(":(literal)", all));
  if (!reset) log_.Debug("doc space: index not updated", {{"space", g.WorkTree}, {"err", spaceErr(reset.error())}});
  return made;
}

}  // namespace dovrel::dovreld::docspaces
