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

// Returns the first value of a query parameter.
std::string queryValue(const Request& r, std::string_view key) {
  return r.Query(key);
}

// Reads a boolean word (1, t, T, TRUE, true, True and the false ones); nullopt for anything else.
std::optional<bool> boolWord(std::string_view s) {
  auto b = base::ParseBool(s);
  if (!b) return std::nullopt;
  return *b;
}

}  // namespace

base::Status workService::mayDelete(const dovrelapi::Caller& caller, const dovrelapi::WorkCopy& copy) {
  if (base::EqualFold(caller.user.id, copy.owner_user_id)) return base::Ok();
  if (caller.IsAdmin()) {
    if (copy.state == "merged" || copy.state == "pending_cleanup") return base::Ok();
    return base::Fail(apiErr(403, "not_owner",
                             "工作副本还在进行中；管理员只能删除已合并或待清理的工作副本，进行中的只有所有者（{}）能删。",
                             copy.owner_name));
  }
  return base::Fail(apiErr(403, "not_owner", "只有所有者（{}）或管理员可以删除这个工作副本。", copy.owner_name));
}

Answer workService::handleDelete(Request& r) {
  auto who = authenticate(r);
  if (!who) return base::Fail(who.error());
  if (who->Caller.IsAgent()) {
    return base::Fail(apiErr(403, "agent_not_supported", "agent 不能删除工作副本，请 owner 在 issue 页操作。"));
  }
  bool force = false;
  if (std::string f = queryValue(r, "force"); !f.empty()) {
    auto b = boolWord(f);
    if (!b) return base::Fail(apiErr(400, "invalid_request", "force 必须是 true 或 false。"));
    force = *b;
  }
  auto copy = loadWorkCopy(r.context(), who->Caller, r.PathValue("id"));
  if (!copy) return base::Fail(copy.error());
  if (copy->status == "removed") return Reply{200, JSON{{"work_copy", dovrelapi::ToJSON(*copy)}}};
  if (auto ok = mayDelete(who->Caller, *copy); !ok) return base::Fail(ok.error());
  auto path = checkedPath(*copy);
  if (!path) {
    return base::Fail(apiErr(403, "forbidden", "工作副本的登记路径 {} 不在 code/<人>/ 的规定位置，拒绝删除。", copy->path)
                          .because(path.error()));
  }

  // Deletion finishes even when the client goes away, and never meets a push of the same copy.
  base::Context ctx = opContext(r);
  base::Result<dovrelapi::WorkCopy> done = [&]() -> base::Result<dovrelapi::WorkCopy> {
    auto held = locks().lock(*path);
    if (!force && isDir(*path)) {
      worksync::LocalChangesResult changes = worksync::LocalChanges(ctx, git(), *copy, *path);
      if (changes.error) return base::Fail(gitFailed("检查仓库 " + changes.failedDir + " 的本地改动失败", *changes.error));
      if (!changes.changes.empty()) {
        JSON repos = JSON::array();
        for (const worksync::LocalChange& c : changes.changes) repos.push_back(worksync::ToJSON(c));
        return base::Fail(apiErr(409, "has_local_changes",
                                 "工作副本里有未提交的改动、尚未推送的提交或未跟踪的文件，删除会丢失它们；确认要删请强制删除。")
                              .with(JSON{{"repos", std::move(repos)}}));
      }
    }
    if (auto gone = workcopy::RemoveTree(*path); !gone) {
      return base::Fail(apiErr(500, "internal_error", "删除目录 {} 失败。", *path).because(gone.error()));
    }
    auto patched = api().PatchWorkCopy(ctx, copy->id, dovrelapi::Patch{.status = "removed", .removed_reason = "manual"});
    if (!patched) return base::Fail(serverError(patched.error(), "找不到这个工作副本。"));
    return patched;
  }();
  ctx.Cancel();
  if (!done) return base::Fail(done.error());
  log().Info("work copy deleted", {{"path", *path}, {"by", who->Caller.short_name}, {"force", force}});
  return Reply{200, JSON{{"work_copy", dovrelapi::ToJSON(*done)}}};
}

Answer workService::handleLookup(Request& r) {
  auto who = authenticate(r);
  if (!who) return base::Fail(who.error());
  std::string cwd(base::TrimSpace(queryValue(r, "cwd")));
  if (cwd.empty() || cwd.front() != '/') return base::Fail(apiErr(400, "invalid_request", "cwd 必须是绝对路径。"));
  auto at = layout().Locate(cwd);
  if (!at || at->DirName.empty()) return base::Fail(apiErr(404, "not_found", "{} 不在任何工作副本里。", cwd));
  std::string dir = layout().ExpDir(at->Project, at->DirName);
  auto active = api().ListWorkCopies(r.context(), false);
  if (!active) return base::Fail(serverError(active.error()));
  for (const dovrelapi::WorkCopy& c : *active) {
    if (base::Clean(c.path) == dir && base::EqualFold(c.workspace_id, who->Caller.workspace.id)) {
      return Reply{200, JSON{{"work_copy", dovrelapi::ToJSON(c)}}};
    }
  }
  return base::Fail(apiErr(404, "not_found", "{} 不在任何已登记的工作副本里。", cwd));
}

Answer workService::handleList(Request& r) {
  auto cred = credential(r);
  if (!cred) return base::Fail(cred.error());
  std::string issue(base::TrimSpace(queryValue(r, "issue")));
  if (!validIssueRef(issue)) {
    return base::Fail(apiErr(400, "invalid_request", "issue 参数必须是 issue 的 id 或编号（如 DEV-12）。"));
  }
  bool removed = boolWord(queryValue(r, "include_removed")).value_or(false);
  auto ic = issueContext(r.context(), *cred, issue);
  if (!ic) return base::Fail(ic.error());
  auto list = api().WorkCopies(r.context(), *cred, ic->issue.id, removed);
  if (!list) return base::Fail(serverError(list.error()));
  JSON copies = JSON::array();
  for (const dovrelapi::WorkCopy& c : *list) copies.push_back(dovrelapi::ToJSON(c));
  return Reply{200, JSON{{"work_copies", std::move(copies)}}};
}

}  // namespace dovrel::dovreld::workcopies
