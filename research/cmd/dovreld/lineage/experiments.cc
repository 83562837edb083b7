// Experiment creation: one resumable route. Each stage survives a failure of the next, and the
// same request run again picks up where the last one stopped (the platform's check answers the
// registered experiment).
#include <fmt/format.h>

#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/lineage/docs.h"
#include "research/cmd/dovreld/lineage/internal.h"
#include "research/cmd/dovreld/lineage/lineage.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld::lineage {

namespace {

// Registers an experiment under a thread and then gives it a work copy. The handler checks the
// request, finds the thread and the parent, and asks the platform whether the experiment already
// exists. A new one gets an issue, a decision file if one is needed, and a lineage record; an
// existing one skips straight to the work copy. Branch and starting commit are recorded last, and
// plannedRegistration relies on that order: a planned registration without a branch is one whose
// creation stopped midway. Problems that need not stop the work are collected as notes in the
// answer.
constexpr size_t kMaxChange = 300;

// The registration of slug that never got its branch, if the thread's lineage holds one.
const dovrelapi::LineageNode* plannedRegistration(const dovrelapi::IssueLineage& l, const std::string& threadID,
                                                  const std::string& slug) {
  for (const dovrelapi::LineageNode& e : l.experiments) {
    // The branch is written only by the handler's final PatchLineage, so an empty one means the
    // work copy stage never finished. A node without a thread counts as "" and cannot match a real
    // thread id.
    if (e.slug == slug && e.state == "planned" && e.branch.empty() && e.thread_issue_id.value_or("") == threadID) {
      return &e;
    }
  }
  return nullptr;
}

// The parent a registration was made with: the experiment its derived_from edge points to.
const dovrelapi::LineageNode* registeredParent(const dovrelapi::IssueLineage& l, const dovrelapi::LineageNode& reg) {
  for (const dovrelapi::LineageEdge& e : l.edges) {
    // Edges run from the child to its parent, so the registration has to be the from side.
    if (e.kind != "derived_from" || e.from_issue != reg.issue_id) continue;
    for (const dovrelapi::LineageNode& x : l.experiments) {
      if (x.issue_id == e.to_issue) return &x;
    }
  }
  // Null covers both a registration without a parent and a parent that is not among the lineage's
  // experiments; the handler treats either as starting from the main branch.
  return nullptr;
}

// The message of an error for people: an API error's message, else the error's text.
std::string messageOf(const base::Error& err) {
  if (const apiError* e = err.As<apiError>()) return e->Message;
  return err.message();
}

}  // namespace

// Splitting on whitespace and joining with single spaces turns line breaks, tabs and runs of
// blanks into one space: "a\n  b" becomes "a b". The limit counts characters, not bytes, so 300
// Chinese characters fit. A text that is too long is still returned, with false, and the caller
// decides what to do.
std::pair<std::string, bool> oneLineNote(std::string_view text) {
  std::string line = base::Join(base::Fields(text), " ");
  bool ok = base::RuneCount(line) <= kMaxChange;
  // The length is checked before this line because the move leaves the string unspecified.
  return {std::move(line), ok};
}

base::Result<experimentCreateAnswer> lineageService::handleExperimentCreate(const base::Context& ctx,
                                                                            const caller& c,
                                                                            const experimentCreateIn& in) {
  const std::string slug(base::TrimSpace(in.slug));
  if (!validLineageSlug(slug)) {
    return base::Fail(apiErr(400, "invalid_slug", "实验的名字 {} 只能用小写字母、数字和连字符，以字母或数字开头，最长 63 个字符。",
                             base::Quote(slug)));
  }
  // The experiment's work copy is named after the slug: a slug no work copy can take would leave
  // a registered experiment that can never be resumed.
  if (!workcopy::ValidSlug(slug)) {
    return base::Fail(apiErr(400, "invalid_slug", "slug {} 只能用小写字母、数字和单个连字符，最长 {} 个字符，不能是 main。",
                             base::Quote(slug), workcopy::kMaxSlug));
  }
  const std::string threadRef(base::TrimSpace(in.thread));
  if (threadRef.empty()) return base::Fail(apiErr(400, "invalid_request", "请用 --thread 指定实验所属的线。"));
  // An empty change passes, since it has no characters to count; only its length is checked here.
  auto [change, fits] = oneLineNote(in.change);
  if (!fits) return base::Fail(apiErr(400, "invalid_request", "--change 太长，写一句话（{} 个字以内）。", kMaxChange));

  // A client that goes away does not stop a creation half-way.
  cancelOnExit op(core_->cloneContext(ctx));
  const dovrelapi::Credential& cred = c.Credential;
  experimentCreateAnswer out;

  // From here on calls take op.ctx rather than ctx; one given ctx would again stop when the client
  // leaves. The scope may come back empty at this point, which the check after the thread lookup
  // handles.
  auto sc = scope(op.ctx, cred, in.project, in.cwd, false);
  if (!sc) return base::Fail(sc.error());
  auto l = lineageOf(op.ctx, cred, c.Caller, threadRef, "", *sc);
  if (!l) return base::Fail(l.error());
  auto thread = requireKind(*l, "thread", threadRef);
  if (!thread) return base::Fail(thread.error());
  // The experiment always lives in its thread's project.
  if (!*sc || !base::EqualFold((*sc)->talvoraID, thread->project_id)) {
    // Reached when no project was found from the request or when it differs from the thread's. The
    // caller's folder is left out, so only the thread's project id decides.
    sc = scope(op.ctx, cred, thread->project_id, "", true);
    if (!sc) return base::Fail(sc.error());
  }
  // A reference into what sc holds, so it may be bound only after the last assignment to sc.
  const lineageScope& s = **sc;

  std::optional<dovrelapi::LineageNode> parent;
  const std::string from(base::TrimSpace(in.from));
  const std::string threadID = l->thread ? l->thread->issue_id : thread->issue_id;
  // For an unfinished registration the parent comes from the recorded edge, not from the request.
  // If e was registered from a and is run again with --from b, it still starts from a, and a note
  // says that b was ignored.
  if (const dovrelapi::LineageNode* reg = plannedRegistration(*l, threadID, slug)) {
    if (const dovrelapi::LineageNode* p = registeredParent(*l, *reg)) parent = *p;
    // The parent may be named by slug, identifier or issue id; any of them counts as the same
    // parent and gives no note.
    bool named = parent && (from == parent->slug || from == parent->identifier || from == parent->issue_id);
    if (!from.empty() && !named) {
      out.notes.push_back(fmt::format("接着建已登记的实验 {}：沿用登记时的父实验（{}），这次的 --from 没有用。", slug,
                                      parent ? parent->slug : "主分支"));
    }
  } else if (!from.empty()) {
    auto pl = lineageOf(op.ctx, cred, c.Caller, from, "", *sc);
    if (!pl) return base::Fail(pl.error());
    auto p = requireKind(*pl, "experiment", from);
    if (!p) return base::Fail(p.error());
    parent = std::move(*p);
  }

  // The same plan goes to the check and later into CreateExperiment, so what is registered is what
  // was checked. An empty from_issue_id stands for no parent.
  const dovrelapi::ExperimentPlanRequest plan{.thread_issue_id = thread->issue_id,
                                              .from_issue_id = parent ? parent->issue_id : "",
                                              .slug = slug,
                                              .op = std::string(base::TrimSpace(in.op))};
  auto check = core_->api().CheckExperiment(op.ctx, plan);
  if (!check) return base::Fail(lineageServerErr(check.error()));
  std::string decision(base::TrimSpace(in.decision));
  // Points into check, which must therefore stay alive and unchanged until the decision file is
  // written.
  const dovrelapi::LineageNode* latest = check->latest_finalized ? &*check->latest_finalized : nullptr;
  // The decision rules apply only to a new registration. A missing reason is refused here, before
  // an issue exists that would be left over.
  if (!check->existing) {
    if (check->needs_decision && decision.empty()) {
      return base::Fail(apiErr(422, "decision_required",
                               "{} 不是线 {} 里最新的定稿实验（最新的是 {}），从它分叉要写一句理由：--decision \"…\"。",
                               parent ? parent->slug : "", thread->slug, latest ? latest->slug : ""));
    }
    if (!check->needs_decision && !decision.empty()) {
      // Clearing the text matters: the step that writes the decision file looks only at whether it
      // is empty.
      out.notes.push_back("这不是分叉（从线里最新的定稿实验或从主分支开始），--decision 没有记下。");
      decision.clear();
    }
  }

  lineageDocs docs{.dir = lineageDocsDir(op.ctx, *s.p), .now = [this] { return core_->now(); }};
  dovrelapi::LineageNode exp;
  // A resumed experiment keeps its issue and record and skips the remote branch check below, which
  // would otherwise refuse a branch left by its own earlier run.
  if (check->existing) {
    exp = *check->existing;
    out.resumed = true;
  } else {
    const std::string branch = "exp/" + slug;
    // A failed lookup is an error of its own, not a "no": taking it as absent could build the
    // experiment on old code.
    auto onRemote = copies_->branchOnRemote(op.ctx, s.p->Name, slug);
    if (!onRemote) {
      return base::Fail(apiErr(502, "work_copy_failed", "查不了 Gitea 上有没有分支 {}：{}", branch,
                               onRemote.error().message())
                            .because(onRemote.error()));
    }
    if (*onRemote) {
      // Trailing slashes are removed from the base address so that the link has no double slash.
      // The project name appears twice, as in alpha/alpha-code/branches.
      const std::string link = core_->settings().PublicGiteaLink(
          fmt::format("{}/{}/{}-code/branches", base::TrimRight(core_->settings().GiteaURL, "/"), s.p->Name, s.p->Name));
      return base::Fail(apiErr(409, "branch_exists",
                               "Gitea 上已经有分支 {}，是以前用过同一个名字（{}）、后来删掉的 issue 或实验留下的；为了不接着它的旧代码做，"
                               "没有建实验。在 Gitea 上删掉这条分支（{}）后重试，或换一个名字。",
                               branch, slug, link)
                            .with(JSON{{"branch", branch}}));
    }
    std::string title(base::TrimSpace(in.title));
    if (title.empty()) title = slug;
    // The first lasting step for a new experiment. The decision file needs the issue's identifier,
    // so it can only follow, and failures from here on name the issue that already exists.
    auto issue = core_->api().CreateIssue(op.ctx, cred,
                                          {.title = title,
                                           .status = "todo",
                                           .project_id = s.talvoraID,
                                           .parent_issue_id = thread->issue_id});
    if (!issue) return base::Fail(lineageServerErr(issue.error()));
    if (!decision.empty()) {
      auto path = docs.writeDecision(thread->slug, slug, issue->identifier, parent ? &*parent : nullptr, latest,
                                     decision);
      if (!path) {
        return base::Fail(apiErr(500, "internal_error", "写不了决定文件：{}（issue {} 已经建了）", path.error().message(),
                                 issue->identifier)
                              .because(path.error()));
      }
      out.decision_path = std::move(*path);
    }
    planSnap snap = docs.planSnapshot(op.ctx, core_->git(), thread->slug);
    // Turns the issue into a registered experiment. decision_path stays empty when no decision was
    // written.
    auto write = core_->api().CreateExperiment(op.ctx, {.plan = plan,
                                                        .issue_id = issue->id,
                                                        .decision_path = out.decision_path,
                                                        .plan_path = snap.path,
                                                        .plan_docs_sha = snap.head,
                                                        .plan_snapshot = snap.snapshot,
                                                        .intent = change});
    if (!write) return base::Fail(issueLeftBehind(lineageServerErr(write.error()), issue->identifier));
    // Trouble with the status only adds notes. This has to run before the next line moves the node
    // out of write.
    for (std::string& n : setIssueStatus(op.ctx, cred, *write)) out.notes.push_back(std::move(n));
    exp = std::move(write->node);
  }

  // A child starts from its parent's latest commit, so the parent's copy is pushed first. The
  // parent's branch comes from the platform and goes to Git as a revision: a text that is no
  // branch name (one Git could read as an option, say) fails the work copy before Git sees it.
  std::string baseBranch;
  // Kept rather than returned at once, so that a bad parent branch is reported like any other work
  // copy failure, with the registered experiment attached.
  std::optional<base::Error> badBase;
  if (parent && !parent->branch.empty() && !workcopy::ValidBaseBranch(parent->branch)) {
    badBase = apiErr(400, "invalid_request", "基准分支名 {} 无效。", base::Quote(parent->branch));
  } else if (parent) {
    baseBranch = parent->branch;
    // A parent whose work copy cannot be found is passed over without a note, and a failed push
    // gives only a note: the child can still start from what the parent pushed before.
    if (auto pc = experimentWorkCopy(op.ctx, cred, c.Caller, parent->issue_id)) {
      if (base::Status st = copies_->pushCopy(op.ctx, *pc); !st) {
        out.notes.push_back(fmt::format("父实验 {} 的工作副本没能推送（{}），新实验从它上次推送的提交开始。", parent->slug,
                                        st.error().message()));
      }
    }
  }
  // With a bad base the work copy is never attempted; the stored error takes the place of its
  // result. An empty baseBranch means there is no parent, or the parent has no branch yet.
  auto made = badBase ? base::Result<std::pair<dovrelapi::WorkCopy, std::string>>(base::Fail(*badBase))
                      : createExpWorkCopy(op.ctx, cred, exp.identifier, slug, baseBranch);
  if (!made) {
    // The registration stands, so the answer carries its record and tells the user to run the same
    // command again, which then resumes.
    return base::Fail(apiErr(502, "work_copy_failed", "实验 {}（{}）已经登记，但工作副本没建成：{} 修好后再运行同一条命令即可接着做。",
                             slug, exp.identifier, messageOf(made.error()))
                          .with(JSON{{"experiment", base::WriteRecord(exp)}})
                          .because(made.error()));
  }
  // These names refer into made, so moving copy at the end takes it out of made.
  auto& [copy, head] = *made;
  // Closes the creation: with a branch recorded, plannedRegistration no longer finds this
  // experiment. If the call fails, the work copy already exists and the record still has no
  // branch.
  auto write = core_->api().PatchLineage(op.ctx, exp.issue_id, {.branch = copy.branch, .code_sha = head});
  if (!write) return base::Fail(lineageServerErr(write.error()));
  notes_.invalidate();
  // A base other than the parent's branch shows that the branch was not on the remote and another
  // one was used. The test for empty repos guards front(), and the whole check must come before
  // copy is moved into the answer.
  if (parent && !parent->branch.empty() && !copy.repos.empty() && copy.repos.front().base_branch != parent->branch) {
    out.notes.push_back(fmt::format("父实验的分支 {} 不在远端，新实验是从 {} 开始的。", parent->branch,
                                    copy.repos.front().base_branch));
  }
  out.experiment = std::move(write->node);
  out.work_copy = std::move(copy);
  return out;
}

}  // namespace dovrel::dovreld::lineage
