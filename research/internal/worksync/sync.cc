// Synchronising one work copy, comparing sync states, and what removing a copy would lose.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "research/internal/workcopy/repo.h"
#include "research/internal/worksync/worksync.h"

namespace dovrel::worksync {

namespace {

bool isDir(const std::string& path) {
  // A Stat that fails for whatever reason counts as "no directory" here.
  auto st = base::Stat(path);
  return st && S_ISDIR(st->st_mode);
}

bool sameInstant(const std::optional<base::ZonedTime>& a, const std::optional<base::ZonedTime>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Presence is equal by now, so an empty a means both are empty. Only the instant is compared:
  // the same time written with offsets 0 and 3600 is equal.
  return !a || a->time == b->time;
}

}  // namespace

bool SameSync(const SyncMap& a, const SyncMap& b) {
  // With equal sizes, finding every key of a in b proves the key sets equal. Without this check an
  // extra entry in b would go unnoticed.
  if (a.size() != b.size()) return false;
  for (const auto& [dir, x] : a) {
    auto it = b.find(dir);
    if (it == b.end()) return false;
    const dovrelapi::RepoSync& y = it->second;
    if (x.head != y.head || x.ahead != y.ahead || x.dirty != y.dirty || x.error != y.error ||
        !sameInstant(x.pushed_at, y.pushed_at)) {
      return false;
    }
  }
  return true;
}

bool ValidRepoDir(std::string_view dir) {
  if (dir == ".") return true;
  if (dir.empty() || dir.front() == '/' || dir.find('\\') != std::string_view::npos) return false;
  // "lib/" cleans to "lib" and is refused here, but "../x" is already in clean form, so the loop
  // below has to look for "..".
  if (base::Clean(dir) != dir) return false;  // no empty, "." or trailing elements
  for (std::string_view part : base::Split(dir, "/")) {
    if (part == "..") return false;
  }
  return true;
}

std::string RepoPath(const std::string& copyPath, const std::string& dir) {
  return base::Join(copyPath, dir);
}

SyncOutcome Syncer::Sync(const base::Context& ctx, const dovrelapi::WorkCopy& copy,
                         const std::string& path, bool force) const {
  // The outcome starts with the caller's copy, so every early return hands back a usable one; only
  // a successful patch replaces it.
  SyncOutcome out{.copy = copy};
  if (!isDir(path)) {
    // The directory is gone. Only when the projects directory is there is that the copy's own
    // fate; a missing projects directory is an unmounted team root, and marking every copy
    // removed then would lose the registry.
    if (!isDir(ProjectsDir)) {
      out.error = base::Error(fmt::format("{} 不存在。", ProjectsDir), std::string(kProjectsMissing))
                      .WithCause(base::Error(fmt::format("not marking {} removed", path)));
      return out;
    }
    dovrelapi::Patch patch{.status = "removed", .removed_reason = "missing"};
    auto patched = API->PatchWorkCopy(ctx, copy.id, patch);
    if (!patched) {
      out.error = patched.error();
      return out;
    }
    Log.Info("work copy directory is gone; marked removed", {{"path", path}, {"work_copy", copy.id}});
    out.copy = std::move(*patched);
    return out;
  }

  const bool home = isDir(Home);
  SyncMap next;
  std::string moved;
  for (size_t i = 0; i < copy.repos.size(); ++i) {
    const dovrelapi::Repo& repo = copy.repos[i];
    dovrelapi::RepoSync old;
    // A repository without a recorded state keeps the default old values, among them an empty
    // head, so its first known head counts as moved.
    if (auto it = copy.sync.find(repo.dir); it != copy.sync.end()) old = it->second;
    dovrelapi::RepoSync now;
    if (!ValidRepoDir(repo.dir)) {
      // A registered dir that leads out of the copy is never a place to run Git in.
      now.head = old.head;
      now.ahead = old.ahead;
      now.dirty = old.dirty;
      now.error = fmt::format("登记的仓库目录 {} 不在工作副本里", base::Quote(repo.dir));
    } else if (home) {
      workcopy::SyncResult r = Git.Sync(ctx, RepoPath(path, repo.dir), copy.branch, repo.base_branch,
                                        workcopy::RemoteOf(CloneBase, repo.gitea_owner, repo.gitea_repo));
      if (r.TimedOut) {
        // Nothing sound was learnt, and the next repository's Git may hang as long: the copy is
        // left as it stands until the next sync.
        out.error = base::Error(fmt::format("repository {}: {}", repo.dir, r.Error), std::string(workcopy::kGitTimedOut));
        // The states collected in next are dropped, while out.pushed still counts the repositories
        // pushed before this one.
        return out;
      }
      now.head = r.Head;
      now.ahead = r.Ahead;
      now.dirty = r.Dirty;
      now.error = r.Error;
      // Only the first registered repository can set moved. An empty head means none was learnt
      // and must not pass for a change.
      if (i == 0 && !r.Head.empty() && r.Head != old.head) moved = r.Head;
      if (r.Pushed) {
        now.pushed_at = base::In(Now(), base::Zone::kLocal);
        ++out.pushed;
      }
    } else {
      now.head = old.head;
      now.ahead = old.ahead;
      now.dirty = old.dirty;
      now.error = std::string(kHomeMissing);
    }
    // Without a push in this round the earlier push time is carried over. Otherwise SameSync would
    // see a difference and each quiet sync would send a report.
    if (!now.pushed_at) now.pushed_at = old.pushed_at;
    if (!now.error.empty()) {
      ++out.problems;
      // old.error comes from the state in the given copy, so a lasting problem is counted every
      // round but logged only when its text changes.
      if (now.error != old.error) {
        Log.Warn("work copy sync problem", {{"path", path}, {"repo", repo.dir}, {"error", now.error}});
      }
    }
    next[repo.dir] = std::move(now);
  }

  // Runs after the loop, so a timeout in a later repository skips it too, and before the report,
  // so it happens even when the patch then fails.
  if (!moved.empty() && !copy.repos.empty() && Moved) {
    Moved(ctx, copy, RepoPath(path, copy.repos[0].dir), moved);
  }

  // A copy never checked is stale, and the short circuit keeps the empty optional from being read.
  // An age of 59 minutes is fresh, exactly 60 is stale.
  bool stale = !copy.sync_checked_at || Now() - copy.sync_checked_at->time >= std::chrono::hours(1);
  // This comparison must come before next is moved into the patch. On this return out.copy still
  // carries the old check time, so the hour keeps running.
  if (!force && !stale && SameSync(copy.sync, next)) return out;

  dovrelapi::Patch patch{.sync = std::move(next)};
  auto patched = API->PatchWorkCopy(ctx, copy.id, patch);
  if (!patched) {
    out.error = patched.error();
    return out;
  }
  out.copy = std::move(*patched);
  return out;
}

const base::Record& recordOf(const LocalChange*) {
  // The record is built once, on the first call, and shared afterwards. The pointer argument is
  // never read; its type alone picks the overload.
  static const base::Record r("localChange", {
      {"repo_dir", &LocalChange::repo_dir},
      {"dirty", &LocalChange::dirty},
      {"unpushed", &LocalChange::unpushed},
  });
  return r;
}

nlohmann::ordered_json ToJSON(const LocalChange& c) { return base::WriteRecord(c); }

LocalChangesResult LocalChanges(const base::Context& ctx, const workcopy::Git& git,
                                const dovrelapi::WorkCopy& copy, const std::string& dir) {
  LocalChangesResult out;
  for (const dovrelapi::Repo& repo : copy.repos) {
    if (!ValidRepoDir(repo.dir)) {
      out.failedDir = repo.dir;
      out.error = base::Error(fmt::format("repository dir {} leaves the work copy", base::Quote(repo.dir)));
      // The first failure ends the inspection, and changes found in earlier repositories stay in
      // the result. A caller has to look at error before taking the list as complete.
      return out;
    }
    std::string at = RepoPath(dir, repo.dir);
    if (!workcopy::IsGitRepo(at)) continue;
    auto changes = git.Inspect(ctx, at);
    if (!changes) {
      out.failedDir = repo.dir;
      out.error = changes.error();
      return out;
    }
    if (changes->Dirty || changes->Unpushed > 0) {
      out.changes.push_back({.repo_dir = repo.dir, .dirty = changes->Dirty, .unpushed = changes->Unpushed});
    }
  }
  return out;
}

std::string PushRunTags(const base::Context& ctx, const workcopy::Git& git, const std::string& cloneBase,
                        const dovrelapi::WorkCopy& copy, const std::string& dir) {
  std::string last;
  for (const dovrelapi::Repo& repo : copy.repos) {
    if (!ValidRepoDir(repo.dir)) continue;
    std::string at = RepoPath(dir, repo.dir);
    if (!workcopy::IsGitRepo(at)) continue;
    // A failure does not stop the loop: the remaining repositories still get their tags pushed. A
    // later failure replaces the text, a later success does not clear it.
    if (auto pushed = git.PushRunTags(ctx, at, workcopy::RemoteOf(cloneBase, repo.gitea_owner, repo.gitea_repo));
        !pushed) last = workcopy::shortGitError(pushed.error());
  }
  return last;
}

}  // namespace dovrel::worksync
