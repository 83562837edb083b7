/*
 * Fills a fake platform with one small workspace and turns the result into JSON. SeedLocal adds
 * records in dependency order, because later calls take the ids that earlier ones gave back, and
 * gathers the results and credentials in one Seeded value. SeededJSON works from that value alone,
 * so it needs no Platform.
 */
#include "base/random.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace testkit::fakeplatform {

Seeded SeedLocal(Platform& p, const std::string& slug, const std::string& issue_prefix) {
  Seeded s;
  s.workspace = p.AddWorkspace(slug, issue_prefix, "Research");
  s.owner = p.AddUser("Workspace Owner", "owner@example.test");
  p.AddMember(s.workspace.id, s.owner.id, "owner");
  s.member = p.AddUser("Mira Member", "mira@example.test");
  p.AddMember(s.workspace.id, s.member.id, "member", "mira", "mira");
  s.agent = p.AddAgent(s.workspace.id, s.owner.id, "helper");
  // Made up here rather than returned by the platform; the agent's token and the Seeded value must
  // carry the same id.
  s.task_id = base::NewUUID();
  s.project = p.AddProject(s.workspace.id, "Demo");
  s.issues.push_back(p.AddIssue(s.workspace.id, "Load the training data", s.project.id, "todo"));
  s.issues.push_back(p.AddIssue(s.workspace.id, "Baseline run", s.project.id, "in_progress"));
  // No project is passed, so the seed holds issues both with and without one.
  s.issues.push_back(p.AddIssue(s.workspace.id, "Write up the results", std::nullopt, "backlog"));
  s.owner_token = p.AddToken(s.owner.id);
  s.member_token = p.AddToken(s.member.id);
  s.agent_token = p.AddTaskToken(s.agent.id, s.task_id);
  s.owner_login = p.AddLogin(s.owner.id);
  p.SetInstanceOwner(s.owner.id);  // the owner's login made it the instance's owner
  return s;
}

nlohmann::ordered_json SeededJSON(const Seeded& s) {
  using ojson = nlohmann::ordered_json;
  ojson j = ojson::object();
  j["workspace"] = {{"id", s.workspace.id}, {"slug", s.workspace.slug},
                    {"issue_prefix", s.workspace.issue_prefix}};
  j["owner"] = {{"id", s.owner.id}, {"email", s.owner.email}, {"token", s.owner_token},
                {"cookie", s.owner_login.cookie}, {"csrf", s.owner_login.csrf}};
  j["member"] = {{"id", s.member.id}, {"email", s.member.email}, {"token", s.member_token}};
  j["agent"] = {{"id", s.agent.id}, {"name", s.agent.name}, {"task_id", s.task_id},
                {"token", s.agent_token}};
  j["project"] = {{"id", s.project.id}, {"title", s.project.title}};
  ojson issues = ojson::array();
  // Since issues is an array, the two inner pairs become one object element with the keys id and
  // identifier.
  for (const auto& i : s.issues) issues.push_back({{"id", i.id}, {"identifier", i.identifier}});
  j["issues"] = std::move(issues);
  return j;
}

}  // namespace testkit::fakeplatform
