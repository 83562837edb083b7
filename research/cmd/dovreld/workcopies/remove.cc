// Work-copy deletion (after the check for work that would be lost), lookup by directory, and the
// list of an issue's copies.
#include <fmt/format.h>

#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "research/internal/workcopy/repo.h"

namespace dovrel::dovreld::workcopies {

namespace {

// Reads a boolean word (1, t, T, TRUE, true, True and the false ones); nullopt for anything else.
std::optional<bool> boolWord(std::string_view s) {
  // A word that does not parse becomes nullopt instead of an error, so each caller decides what it
  // means: handleDelete refuses it with 400, handleList takes it as false.
  auto b = base::ParseBool(s);
  if (!b) return std::nullopt;
  return *b;
}

}  // namespace

// The owner may delete in any state. An administrator who is not the owner may delete only a copy
// in state merged or pending_cleanup, so an administrator asking for one still in progress gets
// 403 not_owner with the owner's name. User ids are compared without regard to case.
base::Status copyService::mayDelete(const dovrelapi::Caller& caller, const dovrelapi::WorkCopy& copy) {
  if (base::EqualFold(caller.user.id, copy.owner_user_id)) return base::Ok();
  if (caller.IsAdmin()) {
    if (copy.state == "merged" || copy.state == "pending_cleanup") return base::Ok();
    return base::Fail(apiErr(403, "not_owner",
                             "工作副本还在进行中；管理员只能删除已合并或待清理的工作副本，进行中的只有所有者（{}）能删。",
                             copy.owner_name));
  }
  return base::Fail(apiErr(403, "not_owner", "只有所有者（{}）或管理员可以删除这个工作副本。", copy.owner_name));
}

// Refusals that need no disk access come first: agents, a bad force word, the caller's rights,
// then the registered path. Only after that is the copy locked, checked for unsaved work, removed
// from disk and marked removed on the platform.
base::Result<copyAnswer> copyService::handleDelete(const base::Context& ctx, const caller& c, const copyIn& in) {
  const dovrelapi::Caller& who = c.Caller;
  if (who.IsAgent()) {
    return base::Fail(apiErr(403, "agent_not_supported", "agent 不能删除工作副本，请 owner 在 issue 页操作。"));
  }
  // An absent force means false, so the check for local changes is skipped only when the caller
  // asks for that explicitly.
  bool force = false;
  if (!in.force.empty()) {
    auto b = boolWord(in.force);
    if (!b) return base::Fail(apiErr(400, "invalid_request", "force 必须是 true 或 false。"));
    force = *b;
  }
  auto copy = core_->loadWorkCopy(ctx, who, in.id);
  if (!copy) return base::Fail(copy.error());
  // A copy already marked removed is answered as a success before rights or path are looked at, so
  // repeating a finished deletion changes nothing.
  if (copy->status == "removed") return copyAnswer{*copy};
  if (auto ok = mayDelete(who, *copy); !ok) return base::Fail(ok.error());
  auto path = core_->checkedPath(*copy);
  if (!path) {
    return base::Fail(apiErr(403, "forbidden", "工作副本的登记路径 {} 不在 code/<人>/ 的规定位置，拒绝删除。", copy->path)
                          .because(path.error()));
  }

  // Deletion finishes even when the client goes away, and never meets a push of the same copy.
  // Only the wait for the copy's lock ends with the request (its client, the Git deadline): a
  // deletion queued behind a stuck operation is not started for a caller who has gone.
  base::Context op = core_->opContext(ctx);
  // The lambda gives the lock a scope: held lives until the lambda returns, so the check, the
  // removal and the platform update run under one hold, and each early return still reaches
  // op.Cancel() below.
  base::Result<dovrelapi::WorkCopy> done = [&]() -> base::Result<dovrelapi::WorkCopy> {
    core::cancelOnExit asked(core_->requestContext(ctx, core_->gitDeadline()));
    base::Result<core::pathLock> held = core_->locks().lock(asked.ctx, *path);
    if (!held) return base::Fail(core::lockWaitFailed(*path, held.error()));
    // A directory that no longer exists has no changes to look for, so the deletion goes straight
    // on.
    if (!force && core::isDir(*path)) {
      worksync::LocalChangesResult changes = worksync::LocalChanges(op, core_->git(), *copy, *path);
      if (changes.error) {
        return base::Fail(core::gitFailed("检查仓库 " + changes.failedDir + " 的本地改动失败", *changes.error));
      }
      // Nothing has been removed at this point. The 409 lists the affected repositories, and the
      // same request with force=true gets past this check.
      if (!changes.changes.empty()) {
        JSON repos = JSON::array();
        for (const worksync::LocalChange& ch : changes.changes) repos.push_back(worksync::ToJSON(ch));
        return base::Fail(apiErr(409, "has_local_changes",
                                 "工作副本里有未提交的改动、尚未推送的提交或未跟踪的文件，删除会丢失它们；确认要删请强制删除。")
                              .with(JSON{{"repos", std::move(repos)}}));
      }
    }
    // The tree goes before the record. If the removal fails, the platform still shows the copy as
    // it was and the deletion can be asked for again; the reverse order could leave files behind a
    // record that says removed.
    if (auto gone = workcopy::RemoveTree(*path); !gone) {
      return base::Fail(apiErr(500, "internal_error", "删除目录 {} 失败。", *path).because(gone.error()));
    }
    auto patched =
        core_->api().PatchWorkCopy(op, copy->id, dovrelapi::Patch{.status = "removed", .removed_reason = "manual"});
    if (!patched) return base::Fail(serverError(patched.error(), "找不到这个工作副本。"));
    return patched;
  }();
  op.Cancel();
  if (!done) return base::Fail(done.error());
  core_->log().Info("work copy deleted", {{"path", *path}, {"by", who.short_name}, {"force", force}});
  return copyAnswer{std::move(*done)};
}

// Finds the copy that contains cwd. The path is reduced to its project and copy directory name and
// the copy's root is rebuilt from these, so a directory deep inside a copy finds the same copy as
// its root.
base::Result<copyAnswer> copyService::handleLookup(const base::Context& ctx, const caller& c, const lookupIn& in) {
  std::string cwd(base::TrimSpace(in.cwd));
  if (cwd.empty() || cwd.front() != '/') return base::Fail(apiErr(400, "invalid_request", "cwd 必须是绝对路径。"));
  auto at = core_->layout().Locate(cwd);
  if (!at || at->DirName.empty()) return base::Fail(apiErr(404, "not_found", "{} 不在任何工作副本里。", cwd));
  std::string dir = core_->layout().ExpDir(at->Project, at->DirName);
  auto active = core_->api().ListWorkCopies(ctx, false);
  if (!active) return base::Fail(serverError(active.error()));
  for (const dovrelapi::WorkCopy& copy : *active) {
    // The listing above is asked for without the caller's credential, so the workspace comparison
    // is what keeps copies of other workspaces out of the answer.
    if (base::Clean(copy.path) == dir && base::EqualFold(copy.workspace_id, c.Caller.workspace.id)) {
      return copyAnswer{copy};
    }
  }
  return base::Fail(apiErr(404, "not_found", "{} 不在任何已登记的工作副本里。", cwd));
}

base::Result<copyList> copyService::handleList(const base::Context& ctx, const caller& c, const listIn& in) {
  std::string issue(base::TrimSpace(in.issue));
  if (!validIssueRef(issue)) {
    return base::Fail(apiErr(400, "invalid_request", "issue 参数必须是 issue 的 id 或编号（如 DEV-12）。"));
  }
  // Unlike force in handleDelete, an empty or unreadable value is not refused: include_removed=yes
  // lists the same copies as leaving it out.
  bool removed = boolWord(in.include_removed).value_or(false);
  // The reference may be an id or a key such as DEV-12; this step turns either into the issue's
  // id, which the listing below needs.
  auto ic = core_->issueContext(ctx, c.Credential, issue);
  if (!ic) return base::Fail(ic.error());
  auto list = core_->api().WorkCopies(ctx, c.Credential, ic->issue.id, removed);
  if (!list) return base::Fail(serverError(list.error()));
  return copyList{std::move(*list)};
}

}  // namespace dovrel::dovreld::workcopies
