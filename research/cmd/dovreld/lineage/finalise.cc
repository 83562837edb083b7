// The end of an experiment: finalised (its code commit recorded, and on request fast-forwarded
// into the project's main) or abandoned.
#include <fmt/format.h>

#include "base/strings.h"
#include "research/cmd/dovreld/lineage/internal.h"
#include "research/cmd/dovreld/lineage/lineage.h"

namespace dovrel::dovreld::lineage {

namespace {

// The most characters of an experiment's one-line note.
constexpr size_t kMaxStateNote = 300;

}  // namespace

// Checks come first, then the Git work, and the platform's record is changed last, so an error
// returned before PatchLineage leaves the experiment's state as it was. Abandoning skips the run,
// card and Git steps and goes straight to that write.
base::Result<stateAnswer> lineageService::handleExperimentState(const base::Context& ctx, const caller& c,
                                                                const stateIn& in) {
  // The length is judged on the folded note, before any lookup. A note of 300 characters passes
  // and one of 301 is refused.
  auto [note, fits] = oneLineNote(in.note);
  if (!fits) return base::Fail(apiErr(400, "invalid_request", "--note 太长，写一句话（{} 个字以内）。", kMaxStateNote));
  // Git work half-done is worse than a late answer: the client leaving does not stop it.
  cancelOnExit op(core_->cloneContext(ctx));
  const dovrelapi::Credential& cred = c.Credential;

  auto sc = scope(op.ctx, cred, in.project, in.cwd, false);
  if (!sc) return base::Fail(sc.error());
  const std::string ref = pathRef(in.ref);
  auto l = lineageOf(op.ctx, cred, c.Caller, ref, in.cwd, *sc);
  if (!l) return base::Fail(l.error());
  auto node = requireKind(*l, "experiment", ref);
  if (!node) return base::Fail(node.error());

  stateAnswer out;
  // Stays empty for an abandoned experiment and for one finalised without a work copy; the empty
  // value is what gets sent as final_sha.
  std::string finalSha;
  const std::string to(base::TrimSpace(in.to));
  if (to == "abandoned") {
    if (in.merge) return base::Fail(apiErr(400, "invalid_request", "放弃的实验不能合并。"));
  } else if (to == "finalized") {
    // A run that ended after its last index row would not count yet.
    if (node->runs.succeeded == 0 && node->runs.active > 0 && parts_.runs != nullptr) {
      parts_.runs->refreshIssueRuns(op.ctx, c.Caller.workspace.id, node->issue_id);
      // Read again by issue id and with no directory, so neither the caller's ref nor its cwd can
      // lead to another node. The checks below then use the fresh state as well as the fresh
      // counts.
      auto again = lineageOf(op.ctx, cred, c.Caller, node->issue_id, "", *sc);
      if (!again) return base::Fail(again.error());
      node = requireKind(*again, "experiment", ref);
      if (!node) return base::Fail(node.error());
    }
    // A second finalisation stops here, since the state is then finalized.
    if (node->state != "planned" && node->state != "running") {
      return base::Fail(apiErr(422, "invalid_transition", "实验 {} 现在是 {}，不能定稿。", node->slug, node->state));
    }
    if (node->runs.succeeded == 0) {
      return base::Fail(apiErr(422, "no_successful_run", "实验 {} 还没有一次成功的运行，不能定稿（先 lab run，或者 lab exp abandon）。",
                               node->slug));
    }
    auto repo = repoOfExperiment(op.ctx, cred, c.Caller, *node, *sc);
    if (!repo) return base::Fail(repo.error());
    // The ^{commit} suffix peels a tag to its commit, and --verify fails unless the name gives
    // exactly one object.
    auto commit = repo->git.Run(op.ctx, repo->dir, {"rev-parse", "--verify", "--quiet", repo->head + "^{commit}"});
    if (!commit) return base::Fail(apiErr(500, "internal_error", "读不了实验分支的当前提交。").because(commit.error()));
    // Git ends its output with a newline, and the gate compares hashes exactly, so it has to be
    // trimmed. From here on this hash, not the branch name, stands for the code.
    const std::string gated(base::TrimSpace(*commit));
    // The gate is told the tree is not dirty: uncommitted changes only earn a note in
    // finalizeCode. With finalizing set, a missing or unchecked card is refused in every card
    // mode, where a run outside hard mode would only get a note.
    auto gateNotes = cardGate(op.ctx, cred, node->issue_id, gated, false, true);
    if (!gateNotes) return base::Fail(gateNotes.error());
    out.notes = std::move(*gateNotes);
    auto fin = finalizeCode(op.ctx, cred, c.Caller, *node, in.merge, gated);
    if (!fin) return base::Fail(fin.error());
    finalSha = std::move(fin->commit);
    out.merged = fin->merged;
    for (std::string& n : fin->notes) out.notes.push_back(std::move(n));
  } else {
    return base::Fail(apiErr(400, "invalid_request", "实验的状态只能改成 finalized 或 abandoned。"));
  }

  auto write = core_->api().PatchLineage(op.ctx, node->issue_id,
                                         {.to = to, .reason = in.reason, .final_sha = finalSha, .ai_note = note});
  if (!write) return base::Fail(lineageServerErr(write.error()));
  // Trouble with the issue's status comes back as notes, because the lineage change is already
  // written by now. This reads *write, so it must run before the moves below empty it.
  for (std::string& n : setIssueStatus(op.ctx, cred, *write)) out.notes.push_back(std::move(n));
  notes_.invalidate();
  out.node = std::move(write->node);
  out.changed = write->changed;
  out.issue_status = std::move(write->issue_status);
  return out;
}

// Returns the commit to record, whether main was moved, and notes for the person. An unpushed or
// dirty copy only adds a note; with merge set, a failed fetch, ancestry check or push of main is
// an error, and the caller then never writes the new state.
base::Result<lineageService::finalCode> lineageService::finalizeCode(const base::Context& ctx,
                                                                     const dovrelapi::Credential& cred,
                                                                     const dovrelapi::Caller& who,
                                                                     const dovrelapi::LineageNode& node, bool merge,
                                                                     const std::string& gated) {
  finalCode out;
  std::optional<dovrelapi::WorkCopy> wc = experimentWorkCopy(ctx, cred, who, node.issue_id);
  if (!wc) {
    if (merge) return base::Fail(apiErr(422, "no_work_copy", "实验 {} 没有工作副本，没法合并。", node.slug));
    out.notes.push_back("实验没有工作副本，定稿时的提交没有记下。");
    return out;
  }
  auto dir = core_->checkedPath(*wc);
  if (!dir) return base::Fail(apiErr(500, "internal_error", "工作副本的登记路径与命名规则不符。").because(dir.error()));
  const workcopy::Git git = core_->git();
  // A failure of the check itself is passed over; only a definite yes adds the note.
  if (base::Result<bool> dirty = git.Dirty(ctx, *dir); dirty && *dirty) {
    out.notes.push_back("工作副本里有没提交的改动，它们不算在定稿里。");
  }
  // Not fatal even for a merge, since the push to main below sends the commit from this copy
  // directly. HEAD is read after this step so that a commit landing during the push is noticed.
  if (base::Status st = copies_->pushCopy(ctx, *wc); !st) {
    out.notes.push_back(fmt::format("工作副本没能推送：{}", st.error().message()));
  }
  auto head = git.Run(ctx, *dir, {"rev-parse", "HEAD"});
  if (!head) return base::Fail(apiErr(500, "internal_error", "读不了工作副本的当前提交。").because(head.error()));
  // What is recorded and merged is the commit whose card passed the gate, never a later one that
  // nobody checked.
  out.commit = gated;
  if (std::string_view now = base::TrimSpace(*head); now != gated) {
    out.notes.push_back(fmt::format("工作副本的 HEAD 在检查方法卡之后变成了 {}，定稿的仍是通过检查的提交 {}。",
                                    now.substr(0, 8), gated.substr(0, 8)));
  }
  if (!merge) return out;

  // The service's address of the code repository, never the copy's remote.
  const std::string url = wc->repos.empty() ? "origin"
                                             : workcopy::RemoteOf(core_->settings().CloneBase, wc->repos[0].gitea_owner,
                                                                  wc->repos[0].gitea_repo);
  // Fetching by address leaves the remote's main in FETCH_HEAD, which the next check reads. The --
  // keeps the address from being taken for an option.
  if (auto fetched = git.Run(ctx, *dir, {"fetch", "--quiet", "--", url, "main"}); !fetched) {
    return base::Fail(apiErr(502, "gitea_failed", "取不到远端的 main：{}", workcopy::GitStderr(fetched.error(), 2))
                          .because(fetched.error()));
  }
  // main only ever moves forward to the experiment's own commit: no merge commit, no force.
  if (auto anc = git.Run(ctx, *dir, {"merge-base", "--is-ancestor", "FETCH_HEAD", gated}); !anc) {
    return base::Fail(apiErr(409, "merge_not_fast_forward",
                             "main 在实验开始后有了新提交，不能直接快进。先在工作副本里 git merge origin/main（解决冲突、提交），再定稿。")
                          .because(anc.error()));
  }
  // Without force the remote refuses anything but a fast-forward, so a commit reaching main after
  // the fetch makes this fail instead of being overwritten. The source is a bare hash, so the
  // target is spelled out as a full ref. If main is already at the gated commit, it counts as its
  // own ancestor and there is nothing to push.
  if (auto pushed = git.Run(ctx, *dir, {"push", "--quiet", "--", url, gated + ":refs/heads/main"}); !pushed) {
    return base::Fail(apiErr(502, "gitea_failed", "推送 main 失败：{}", workcopy::GitStderr(pushed.error(), 2))
                          .because(pushed.error()));
  }
  out.merged = true;
  return out;
}

}  // namespace dovrel::dovreld::lineage
