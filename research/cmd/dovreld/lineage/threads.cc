// Threads: creating one (its issue, its platform record and its first documents), changing its
// state and its card mode.
#include <re2/re2.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "research/cmd/dovreld/lineage/docs.h"
#include "research/cmd/dovreld/lineage/internal.h"
#include "research/cmd/dovreld/lineage/lineage.h"

namespace dovrel::dovreld::lineage {

// Serves three requests on a thread: creation, state change and card mode change. Creation checks
// the slug and the project's tree first, then makes the issue, the thread record and the document
// skeletons in that order, since each step uses what the one before returned. State and mode
// changes both find their target through threadOf and write it with PatchLineage. A failed
// platform write ends the request, while trouble with the issue status or the skeletons after it
// only adds to the answer's notes.
bool validLineageSlug(std::string_view slug) {
  // One leading character plus up to 62 more gives the limit of 63. "lr-2" passes; "-lr", "LR" and
  // an empty slug do not.
  static const RE2 pattern(R"(^[a-z0-9][a-z0-9-]{0,62}$)");
  return RE2::FullMatch(slug, pattern);
}

// Works on a copy, so the status and code of the mapped error stay and only the message grows. The
// error passed in must hold an apiError, because the result of As is dereferenced directly.
base::Error issueLeftBehind(const base::Error& mapped, std::string_view identifier) {
  apiError e = *mapped.As<apiError>();
  e.Message += fmt::format("（issue {} 已经建了，可以删掉它再试。）", identifier);
  return e;
}

base::Result<threadCreateAnswer> lineageService::handleThreadCreate(const base::Context& ctx, const caller& c,
                                                                    const threadCreateIn& in) {
  const std::string slug(base::TrimSpace(in.slug));
  if (!validLineageSlug(slug)) {
    return base::Fail(apiErr(400, "invalid_slug", "线的名字 {} 只能用小写字母、数字和连字符，以字母或数字开头，最长 63 个字符。",
                             base::Quote(slug)));
  }
  // A client that goes away does not stop a creation half-way.
  cancelOnExit op(core_->opContext(ctx));
  const dovrelapi::Credential& cred = c.Credential;
  auto sc = scope(op.ctx, cred, in.project, in.cwd, true);
  if (!sc) return base::Fail(sc.error());
  const lineageScope& s = **sc;

  // Looked up before CreateIssue, so that a taken slug is refused without leaving an issue behind.
  auto tree = core_->api().LineageTreeOf(op.ctx, cred, s.talvoraID);
  if (!tree) return base::Fail(lineageServerErr(tree.error()));
  for (const dovrelapi::LineageNode& t : tree->threads) {
    if (t.slug == slug) return base::Fail(apiErr(409, "slug_taken", "这个项目里已经有叫 {} 的线（{}）。", slug, t.identifier));
  }

  std::string title(base::TrimSpace(in.title));
  // The fallback also feeds the headings of the skeletons, not just the issue.
  if (title.empty()) title = slug;
  auto issue = core_->api().CreateIssue(op.ctx, cred,
                                        {.title = title,
                                         .description = in.description,
                                         .status = "in_progress",
                                         .project_id = s.talvoraID});
  if (!issue) return base::Fail(lineageServerErr(issue.error()));
  // The metric fields are only trimmed here: a goal such as "up" is sent on, and a refusal of it
  // comes back from this call, when the issue already exists.
  auto write = core_->api().CreateThread(op.ctx, {.issue_id = issue->id,
                                                   .slug = slug,
                                                   .metric_name = std::string(base::TrimSpace(in.metric_name)),
                                                   .metric_goal = std::string(base::TrimSpace(in.metric_goal))});
  if (!write) return base::Fail(issueLeftBehind(lineageServerErr(write.error()), issue->identifier));

  threadCreateAnswer out;
  out.notes = setIssueStatus(op.ctx, cred, *write);
  out.docs_dir = lineageDocsDir(op.ctx, *s.p);
  lineageDocs docs{.dir = out.docs_dir, .now = [this] { return core_->now(); }};
  skeletonOutcome written = docs.threadSkeleton(slug, title, write->node.identifier);
  out.docs = std::move(written.created);
  // The issue and the record exist by now, so this must not fail the request: a retry would be
  // refused with slug_taken.
  if (written.error) out.notes.push_back("docs 里的 idea.md、plan.md 没写成：" + written.error->message());
  // The node is moved out last, because setIssueStatus and threadSkeleton above still read from
  // the write.
  out.thread = std::move(write->node);
  return out;
}

base::Result<dovrelapi::LineageNode> lineageService::threadOf(const base::Context& ctx, const caller& c,
                                                              const std::string& ref, const std::string& project,
                                                              const std::string& cwd) const {
  auto sc = scope(ctx, c.Credential, project, cwd, false);
  if (!sc) return base::Fail(sc.error());
  auto l = lineageOf(ctx, c.Credential, c.Caller, ref, cwd, *sc);
  if (!l) return base::Fail(l.error());
  // From inside an experiment's work copy, "the thread" is that experiment's thread.
  if (ref.empty() && l->kind == "experiment" && l->thread) {
    // Node and kind change together, as requireKind gets both. A ref that names an experiment is
    // not turned into its thread.
    l->node = l->thread;
    l->kind = "thread";
  }
  return requireKind(*l, "thread", ref);
}

base::Result<stateAnswer> lineageService::handleThreadState(const base::Context& ctx, const caller& c,
                                                            const stateIn& in) {
  cancelOnExit op(core_->opContext(ctx));
  const std::string ref = pathRef(in.ref);
  auto thread = threadOf(op.ctx, c, ref, in.project, in.cwd);
  if (!thread) return base::Fail(thread.error());

  const std::string to(base::TrimSpace(in.to));
  if (to == "concluded") {
    // The scope comes from the thread's own project, since a request that names the thread by
    // identifier may carry no project or folder.
    auto sc = scope(op.ctx, c.Credential, thread->project_id, "", true);
    if (!sc) return base::Fail(sc.error());
    lineageDocs docs{.dir = lineageDocsDir(op.ctx, *(*sc)->p), .now = [this] { return core_->now(); }};
    // Runs before the patch, so a refused conclusion leaves the state as it was.
    if (base::Status st = docs.checkConclusion(thread->slug); !st) return base::Fail(st.error());
  } else if (to != "active" && to != "paused" && to != "abandoned") {
    return base::Fail(apiErr(400, "invalid_request", "线的状态只能改成 active、paused、concluded 或 abandoned。"));
  }

  auto write = core_->api().PatchLineage(op.ctx, thread->issue_id, {.to = to, .reason = in.reason});
  if (!write) return base::Fail(lineageServerErr(write.error()));
  stateAnswer out;
  out.notes = setIssueStatus(op.ctx, c.Credential, *write);
  // Reached only after a successful patch; a refused change leaves the cached notes alone.
  notes_.invalidate();
  out.node = std::move(write->node);
  out.changed = write->changed;
  out.issue_status = std::move(write->issue_status);
  return out;
}

// The mode is trimmed but not checked here, so " hard " is sent as "hard". Unlike a state change,
// this applies no issue status and returns the platform's write whole.
base::Result<dovrelapi::LineageWrite> lineageService::handleThreadMode(const base::Context& ctx, const caller& c,
                                                                       const modeIn& in) {
  cancelOnExit op(core_->opContext(ctx));
  auto thread = threadOf(op.ctx, c, pathRef(in.ref), in.project, in.cwd);
  if (!thread) return base::Fail(thread.error());
  auto write = core_->api().PatchLineage(op.ctx, thread->issue_id,
                                         {.card_mode = std::string(base::TrimSpace(in.mode))});
  if (!write) return base::Fail(lineageServerErr(write.error()));
  return write;
}

}  // namespace dovrel::dovreld::lineage
