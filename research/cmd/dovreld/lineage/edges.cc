// Links between experiments, and the report of a run start that lets the platform move an
// experiment on.
#include "base/record.h"
#include "research/cmd/dovreld/lineage/internal.h"
#include "research/cmd/dovreld/lineage/lineage.h"

namespace dovrel::dovreld::lineage {

// The pointer only selects this overload by type and is never read. The table is built on the
// first call and shared afterwards.
const base::Record& recordOf(const edgeAnswer*) {
  static const base::Record r("edgeAnswer", {
      {"edge", &edgeAnswer::edge},
      {"from", &edgeAnswer::from},
      {"to", &edgeAnswer::to},
  });
  return r;
}

// Resolves both ends to experiment nodes before anything is written, so a bad reference at either
// end leaves no edge behind.
base::Result<edgeAnswer> lineageService::handleEdgeCreate(const base::Context& ctx, const caller& c,
                                                          const edgeIn& in) {
  cancelOnExit op(core_->opContext(ctx));
  const dovrelapi::Credential& cred = c.Credential;
  auto sc = scope(op.ctx, cred, in.project, in.cwd, false);
  if (!sc) return base::Fail(sc.error());
  auto fl = lineageOf(op.ctx, cred, c.Caller, in.from, in.cwd, *sc);
  if (!fl) return base::Fail(fl.error());
  auto from = requireKind(*fl, "experiment", in.from);
  if (!from) return base::Fail(from.error());
  // The other end is looked up in the first one's project.
  if (!*sc) {
    // A successful scope may still hold no value, when the request named no project; the project
    // of from then fills it.
    sc = scope(op.ctx, cred, from->project_id, "", true);
    if (!sc) return base::Fail(sc.error());
  }
  auto tl = lineageOf(op.ctx, cred, c.Caller, in.to, "", *sc);
  if (!tl) return base::Fail(tl.error());
  auto to = requireKind(*tl, "experiment", in.to);
  if (!to) return base::Fail(to.error());

  auto edge = core_->api().CreateEdge(
      op.ctx, {.from_issue_id = from->issue_id, .to_issue_id = to->issue_id, .kind = in.kind, .note = in.note});
  if (!edge) return base::Fail(lineageServerErr(edge.error()));
  // The nodes are moved only now, after CreateEdge has used their identifiers.
  return edgeAnswer{.edge = std::move(*edge), .from = std::move(*from), .to = std::move(*to)};
}

// Returns nothing, so a failure here is logged and cannot stop the run that was started.
void lineageService::lineageRunStarted(const base::Context& ctx, const dovrelapi::Credential& cred,
                                       const std::string& issueID) const {
  if (issueID.empty()) return;
  auto write = core_->api().LineageRunStarted(ctx, issueID);
  if (!write) {
    log_.Warn("lineage: run-started failed", {{"issue", issueID}, {"err", write.error()}});
    return;
  }
  // No write: the issue has no place in the lineage.
  if (!*write || !(*write)->changed) return;
  // Each returned note becomes one warning.
  for (const std::string& note : setIssueStatus(ctx, cred, **write)) log_.Warn("lineage: " + note);
}

}  // namespace dovrel::dovreld::lineage
