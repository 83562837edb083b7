// The project list that the page offers when a member starts a session, and the caller check of
// the session routes that want the member's home.
#include <re2/re2.h>

#include "base/strings.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::dovreld::sessions {

base::Result<caller> memberAtHome(core::workService& core, const Request& r) {
  base::Result<caller> c = core::terminalMember(core, r);
  if (!c) return c;
  if (base::Status st = core.requireCreator(c->Caller); !st) return base::Fail(st.error());
  return c;
}

JSON projectList(const workcopy::Projects& projects) {
  JSON list = JSON::array();
  for (const auto& p : projects.List) {
    // A project names its platform project by id or by title; the page needs the id apart.
    std::string ref(base::TrimSpace(p->TalvoraProject));
    bool byID = RE2::FullMatch(ref, uuidPattern());
    list.push_back(JSON{{"name", p->Name},
                        {"talvora_project_id", byID ? base::ToLower(ref) : ""},
                        {"title", byID ? p->Name : ref},
                        {"subprojects", JSON::array()}});
  }
  return JSON{{"projects", std::move(list)}};
}

base::Result<core::reply> projectRoute::handleProjects(const base::Context&, const caller&, const noInput&) {
  workcopy::Projects projects = s_->core().layout().LoadProjects();
  for (const std::string& problem : projects.Problems) s_->log().Warn("project file skipped", {{"problem", problem}});
  return core::reply{200, projectList(projects)};
}

}  // namespace dovrel::dovreld::sessions
