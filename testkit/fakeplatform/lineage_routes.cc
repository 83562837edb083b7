// The lineage: an issue's place in it, as the work copies name their directories.
#include "testkit/fakeplatform/impl.h"

namespace testkit::fakeplatform {

namespace {

// Serves an issue's kind and slug to callers with the service key, reading under the mutex the
// entries that SetLineageSlug stores.
void lineageSlug(Impl& p, Call& c) {
  if (!p.ServiceKeyOK(c)) return;
  std::string id = c.r.PathValue("id");
  std::lock_guard lock(p.mu);
  if (p.state.IssueByID(id) == nullptr) return ReplyError(c.w, 404, "issue not found", "not_found");
  // An issue without an entry keeps these empty texts and still gets 200; 404 is left for an
  // unknown issue.
  nlohmann::ordered_json out = {{"kind", ""}, {"slug", ""}};
  if (auto it = p.state.lineage.find(id); it != p.state.lineage.end()) {
    out["kind"] = it->second.first;
    out["slug"] = it->second.second;
  }
  Reply(c.w, 200, out);
}

}  // namespace

void AddLineageRoutes(Impl& p) { p.Route("GET /api/dovrel/internal/lineage/issues/{id}/slug", lineageSlug); }

// A second call for the same issue replaces its entry. The id isn't checked here: an entry for an
// unknown issue is stored, but the route answers 404.
void Platform::SetLineageSlug(const std::string& issue_id, std::string kind, std::string slug) {
  std::lock_guard lock(impl_->mu);
  impl_->state.lineage[issue_id] = {std::move(kind), std::move(slug)};
}

}  // namespace testkit::fakeplatform
