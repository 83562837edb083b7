// Pushing a doc space to Gitea, and replaying its commits onto the remote branch when Gitea has
// moved on.
#include <fmt/format.h>

#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/cmd/dovreld/docspaces/docspaces.h"
#include "research/internal/workcopy/git.h"

namespace dovrel::dovreld::docspaces {

namespace {

// The remote-tracking ref that Git moves on each fetch or push of main; it can lag behind the host
// until rebase fetches.
constexpr std::string_view kRemoteMain = "refs/remotes/origin/main";

}  // namespace

// Push's exit status does not name the reason, so Git's stderr text decides; any one of the three
// phrases is enough.
bool nonFastForward(const base::Error& err) {
  const std::string tail = workcopy::GitStderr(err, 20);
  return tail.find("non-fast-forward") != std::string::npos || tail.find("fetch first") != std::string::npos ||
         tail.find("[rejected]") != std::string::npos;
}

base::Result<int64_t> spaceService::ahead(const base::Context& ctx, const teamfs::spaceGit& g) const {
  // Without the tracking ref, as before a first push, the range would name an unknown revision, so
  // all of HEAD's history is counted: three local commits give 3.
  const bool tracked = git(ctx, g, {"show-ref", "--verify", "--quiet", std::string(kRemoteMain)}).has_value();
  base::Result<std::string> out =
      git(ctx, g, {"rev-list", "--count", tracked ? std::string(kRemoteMain) + "..HEAD" : "HEAD"});
  if (!out) return base::Fail(out.error());
  base::Result<int64_t> n = base::ParseInt(base::TrimSpace(*out), 10, 64);
  if (!n) return base::Fail(n.error());
  return *n;
}

void spaceService::pushIfDue(const base::Context& ctx, const workcopy::SpaceSpec& space) {
  if (ctx.Done() || token().empty()) return;
  teamfs::spaceGit g = gitOf(space);
  // An unborn main has nothing to count or push.
  if (head(ctx, g).empty()) return;
  base::Result<int64_t> n = ahead(ctx, g);
  if (!n || *n == 0) return;
  {
    // The lock covers only the cadence map, so the slow Git and network calls run outside it.
    std::lock_guard lock(mu_);
    const base::Time now = ws_->now();
    auto it = pushed_.find(space.Path);
    // With pushEvery 60 s and pushSlack 2 s, 57 s after the last attempt gives 59 < 60 and waits;
    // 58 s gives 60 and goes.
    if (it != pushed_.end() && now - it->second + lim_.pushSlack < lim_.pushEvery) return;
    // Stored before the push, so a failed push waits for the cadence too.
    pushed_[space.Path] = now;
  }
  if (base::Status st = push(ctx, g); !st) {
    log_.Warn("doc space: push failed, local commits are kept",
              {{"space", space.Path}, {"ahead", *n}, {"err", spaceErr(st.error())}});
    return;
  }
  log_.Info("doc space pushed", {{"space", space.Path}, {"commits", *n}});
}

base::Status spaceService::push(const base::Context& ctx, const teamfs::spaceGit& g) {
  base::Result<std::string> first = net(ctx, g, {"push", "--quiet", "origin", "main"});
  if (first) return base::Ok();
  if (!nonFastForward(first.error())) return base::Fail(first.error());
  // One replay and one retry at most: a second rejection is returned, and the replayed commits
  // stay local until a later push.
  if (base::Status st = rebase(ctx, g); !st) {
    return base::Fail(base::Error::Wrap(st.error(), "rebase onto origin/main"));
  }
  if (auto again = net(ctx, g, {"push", "--quiet", "origin", "main"}); !again) return base::Fail(again.error());
  return base::Ok();
}

// Replays the local commits in a temporary work tree, so a conflict never touches the members'
// files; the space itself moves only in the last two Git steps.
base::Status spaceService::rebase(const base::Context& ctx, const teamfs::spaceGit& g) {
  if (auto fetched = net(ctx, g, {"fetch", "--quiet", "origin", "main"}); !fetched) return base::Fail(fetched.error());
  // Pinned once: it ends the replayed range and is the state both final steps expect to move from.
  const std::string old = head(ctx, g);
  base::Result<std::string> mergeBase = git(ctx, g, {"merge-base", old, std::string(kRemoteMain)});
  if (!mergeBase) return base::Fail(base::Error::Wrap(mergeBase.error(), "no common history with origin/main"));

  const std::string tmp = base::Join(ws_->settings().TeamRoot, "var/docs-git/.tmp");
  if (base::Status made = base::MkdirAll(tmp, 0770); !made) return made;
  base::Result<std::string> dir = base::MakeTempDir(tmp, "rebase-*");
  if (!dir) return base::Fail(dir.error());
  const std::string wt = base::Join(*dir, "wt");
  // Every way out deregisters the temporary work tree, even when the caller was cancelled.
  struct cleanup {
    const spaceService* s;
    const teamfs::spaceGit* g;
    std::string dir, wt;
    // The guard exists before the work tree is added, so a failed add is cleaned up too. Prune
    // comes last, because it drops entries whose folder is gone.
    ~cleanup() {
      base::Context quiet = base::Context::Background();
      (void)s->git(quiet, *g, {"worktree", "remove", "--force", wt});
      (void)base::RemoveAll(dir);
      (void)s->git(quiet, *g, {"worktree", "prune"});
    }
  } done{this, &g, *dir, wt};

  // Detached, because the space has main checked out and Git refuses the same branch in a second
  // work tree.
  if (auto added = git(ctx, g, {"worktree", "add", "--quiet", "--detach", wt, std::string(kRemoteMain)}); !added) {
    return base::Fail(added.error());
  }
  const teamfs::spaceGit tree{.Home = g.Home, .WorkTree = wt, .GitDir = ""};
  const auto [name, email] = memberIdent(ctx, cfg_.Name);
  const std::vector<std::string> committer = {"GIT_COMMITTER_NAME=" + name, "GIT_COMMITTER_EMAIL=" + email};
  // With base A, local A-B-C and remote A-X, this yields A-X-B'-C'. Authors are kept; only the
  // committer is set. A change the remote already has becomes an empty commit instead of stopping
  // the replay.
  auto picked = git(ctx, tree, {"cherry-pick", "--allow-empty", "--keep-redundant-commits", *mergeBase + ".." + old},
                    committer);
  if (!picked) {
    (void)git(ctx, tree, {"cherry-pick", "--abort"});
    return base::Fail(base::Error::Wrap(picked.error(), "conflict with the remote changes"));
  }
  base::Result<std::string> fresh = git(ctx, tree, {"rev-parse", "HEAD"});
  if (!fresh) return base::Fail(fresh.error());
  // Updates the index and the files that differ between the two commits, and refuses if that would
  // overwrite uncommitted edits. It runs before HEAD moves, so a refusal leaves the space on its
  // old commit.
  if (auto moved = git(ctx, g, {"read-tree", "-m", "-u", old, *fresh}); !moved) {
    return base::Fail(base::Error::Wrap(moved.error(), "working tree has uncommitted changes in files the remote changed"));
  }
  // Passing the old value makes Git refuse if HEAD moved meanwhile, so a commit made during the
  // replay is not lost.
  if (auto updated = git(ctx, g, {"update-ref", "-m", "docs: rebase", "HEAD", *fresh, old}); !updated) {
    return base::Fail(updated.error());
  }
  return base::Ok();
}

}  // namespace dovrel::dovreld::docspaces
