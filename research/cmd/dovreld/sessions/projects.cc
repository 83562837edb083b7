// The project list that the page offers when a member starts a session, and the caller check that
// the session routes share.
#include <re2/re2.h>

#include "base/strings.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::dovreld::sessions {

base::Result<dovrelapi::Caller> sessionService::authenticate(Request& r) const {
  auto a = work_->authenticate(r);
  if (!a) return base::Fail(a.error());
  if (a->Caller.IsAgent()) {
    return base::Fail(apiErr(403, "agent_not_supported", "agent 不能使用网页终端，请由成员本人操作。"));
  }
  return std::move(a->Caller);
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

Answer sessionService::handleProjects(Request& r) {
  if (auto caller = authenticate(r); !caller) return base::Fail(caller.error());
  workcopy::Projects projects = workcopy::Layout{work_->settings().TeamRoot}.LoadProjects();
  for (const std::string& problem : projects.Problems) log_.Warn("project file skipped", {{"problem", problem}});
  return Reply{200, projectList(projects)};
}

}  // namespace dovrel::dovreld::sessions
