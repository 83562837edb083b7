/*
 * Runs the client's caller, issue and work copy calls against a fake platform and checks both
 * sides: what the client makes of the answers, and the exact path, query and body it sent. The
 * fixture supplies the client, the context, the fake and its seeded users, tokens and issues;
 * Last() gives the latest request. Bodies are compared as text, so a change in key order or in
 * which empty values are omitted fails here. Two tests need no platform and check the records
 * alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "research/internal/dovrelapi/client.h"
#include "research/internal/dovrelapi/platform_testing.h"

namespace dovrel::dovrelapi {
namespace {

using testkit::fakeplatform::Fault;
using ojson = nlohmann::ordered_json;

// The ordered JSON type keeps keys as they were written, so the tests can compare key order too.
std::string Text(const ojson& j) { return *base::MarshalJSON(j); }

// Signs in with each kind of credential and checks the role and actor that come back.
TEST_F(PlatformTest, WhoamiTellsPeopleAgentsAndAdmins) {
  auto owner = client.Whoami(ctx, Bearer(seed.owner_token));
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(owner->user.id, seed.owner.id);
  EXPECT_EQ(owner->workspace.slug, "dev");
  EXPECT_EQ(owner->workspace.issue_prefix, "DEV");
  EXPECT_TRUE(owner->IsAdmin());
  EXPECT_FALSE(owner->IsAgent());

  // A cookie that may not write, the kind SetIssueStatus refuses, is enough to read.
  auto byCookie = client.Whoami(ctx, OwnerCookie(false));
  ASSERT_TRUE(byCookie) << byCookie.error().message();
  EXPECT_EQ(byCookie->user.id, seed.owner.id);

  auto member = client.Whoami(ctx, Bearer(seed.member_token));
  ASSERT_TRUE(member);
  EXPECT_FALSE(member->IsAdmin());
  EXPECT_EQ(member->short_name, "mira");

  // For an agent's token the actor also carries the agent and the task it works on.
  auto agent = client.Whoami(ctx, Bearer(seed.agent_token));
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->IsAgent());
  EXPECT_EQ(agent->actor.agent_id, seed.agent.id);
  EXPECT_EQ(agent->actor.task_id, seed.task_id);
}

// The comparison is case sensitive: "admin" counts, "ADMIN" does not. A default Caller is neither
// admin nor agent.
TEST(CallerTest, RolesAndActorsMatchExactly) {
  for (const char* role : {"owner", "admin"}) EXPECT_TRUE((Caller{.role = role}).IsAdmin());
  for (const char* role : {"Owner", "ADMIN", "member", ""}) EXPECT_FALSE((Caller{.role = role}).IsAdmin());
  EXPECT_TRUE((Caller{.actor = {.type = "agent"}}).IsAgent());
  EXPECT_FALSE((Caller{.actor = {.type = "Agent"}}).IsAgent());
  EXPECT_FALSE(Caller{}.IsAgent());
}

// The steps build on each other, as the client's changed members stay changed until the test ends.
TEST_F(PlatformTest, PlatformRefusalsKeepTheirStatus) {
  auto bad = client.Whoami(ctx, Bearer("tlp_nobody"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(FindAPIError(bad.error())->Status, 401);

  // ListWorkCopies passes no credential and depends on the service key, so a wrong key gives 401.
  client.ServiceKey = "wrong";
  auto badKey = client.ListWorkCopies(ctx, true);
  ASSERT_FALSE(badKey);
  EXPECT_EQ(FindAPIError(badKey.error())->Status, 401);

  // The service key is still wrong here, yet the answer is 404 and not 401: this call brings a
  // valid token, and it is the workspace that can't be found.
  client.WorkspaceSlug = "elsewhere";
  auto outside = client.Whoami(ctx, Bearer(seed.owner_token));
  ASSERT_FALSE(outside);
  EXPECT_EQ(FindAPIError(outside.error())->Status, 404);
}

// Reads the name back with Whoami, which shows that the platform stored it and did not merely
// accept the request.
TEST_F(PlatformTest, MemberNamesAreRegistered) {
  ASSERT_TRUE(client.SetMemberName(ctx, Bearer(seed.owner_token), seed.owner.id, "olga", "olga"));
  EXPECT_EQ(client.Whoami(ctx, Bearer(seed.owner_token))->short_name, "olga");
  // A member may not name someone else.
  auto refused = client.SetMemberName(ctx, Bearer(seed.member_token), seed.owner.id, "x", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindAPIError(refused.error())->Status, 403);
}

// Both ways of naming an issue must lead to the same row, so the loop makes the same checks for
// each.
TEST_F(PlatformTest, IssueContextByIdentifierOrId) {
  const auto& inProject = seed.issues[0];
  for (const std::string& ref : {inProject.identifier, inProject.id}) {
    auto got = client.IssueContext(ctx, Bearer(seed.member_token), ref);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->issue.id, inProject.id);
    EXPECT_EQ(got->issue.identifier, "DEV-1");
    EXPECT_EQ(got->issue.number, 1);
    EXPECT_EQ(got->issue.project_id, seed.project.id);
    EXPECT_EQ(got->issue.project_title, "Demo");
    EXPECT_TRUE(got->issue.updated_at.has_value());
    EXPECT_EQ(got->caller.user.id, seed.member.id);
  }
  // The third seeded issue belongs to no project. Its project_id is absent in the record and must
  // still be written as null, not dropped.
  auto loose = client.IssueContext(ctx, Bearer(seed.member_token), seed.issues[2].identifier);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->issue.project_id, std::nullopt);
  EXPECT_EQ(Text(ToJSON(loose->issue)).find(R"("project_id":null)") != std::string::npos, true);

  auto missing = client.IssueContext(ctx, Bearer(seed.member_token), "DEV-99");
  ASSERT_FALSE(missing);
  EXPECT_EQ(FindAPIError(missing.error())->Code, "not_found");
}

// Checks the raw query, since a parameter sent empty could read as a filter of its own.
TEST_F(PlatformTest, WorkCopyQueriesLeaveOutEmptyValues) {
  ASSERT_TRUE(client.WorkCopies(ctx, Bearer(seed.owner_token), "", false));
  EXPECT_EQ(Last().raw_query, "");
  EXPECT_EQ(Last().path, "/api/dovrel/work-copies");
  ASSERT_TRUE(client.WorkCopies(ctx, Bearer(seed.owner_token), "a b&c", true));
  // The parameters come out sorted by key, although issue_id is set first. The space becomes + and
  // the & becomes %26, so the value can't split into a second parameter.
  EXPECT_EQ(Last().raw_query, "include_removed=true&issue_id=a+b%26c");
  ASSERT_TRUE(client.ListWorkCopies(ctx, true));
  EXPECT_EQ(Last().raw_query, "status=all");
}

// Builds a request for the second seeded issue, DEV-2, and leaves agent_id and repos unset on
// purpose. For dir "dev-2" the path ends in olga/dev-2 and the branch is exp/dev-2.
RegisterRequest RequestFor(const testkit::fakeplatform::Seeded& seed, std::string dir) {
  RegisterRequest r;
  r.workspace_id = seed.workspace.id;
  r.issue_id = seed.issues[1].id;
  r.project = "demo";
  r.owner_user_id = seed.owner.id;
  r.owner_name = "olga";
  r.dir_name = dir;
  r.path = "/team/projects/demo/code/olga/" + dir;
  r.branch = "exp/" + dir;
  return r;
}

// Follows one work copy through registering, syncing, listing and removal. The order matters: the
// lists are expected to hold exactly this one row, and later steps use its id.
TEST_F(PlatformTest, RegistryLifecycle) {
  RegisterRequest req = RequestFor(seed, "dev-2");
  auto reg = client.RegisterWorkCopy(ctx, req);
  ASSERT_TRUE(reg) << reg.error().message();
  // A member's own copy goes out with a null agent and an empty list of repositories.
  EXPECT_NE(Last().body.find(R"("agent_id":null)"), std::string::npos) << Last().body;
  EXPECT_NE(Last().body.find(R"("repos":[])"), std::string::npos) << Last().body;
  // Refers into reg, which lives to the end of the test, so wc.id stays usable. It is the row as
  // registered and doesn't follow the later patches.
  const WorkCopy& wc = reg->first;
  EXPECT_EQ(wc.issue_identifier, "DEV-2");
  EXPECT_EQ(wc.status, "active");
  ASSERT_TRUE(wc.issue.has_value());
  EXPECT_EQ(wc.issue->status, "in_progress");

  Patch sync;
  sync.sync["."] = RepoSync{.head = "abc", .ahead = 2, .dirty = true};
  auto patched = client.PatchWorkCopy(ctx, wc.id, sync);
  ASSERT_TRUE(patched) << patched.error().message();
  // Only sync appears, because the other members of the patch are empty. Inside it nothing is
  // omitted: the unset pushed_at goes out as null and error as "".
  EXPECT_EQ(Last().body, R"({"sync":{".":{"head":"abc","ahead":2,"dirty":true,"pushed_at":null,"error":""}}})");
  EXPECT_EQ(patched->sync.at(".").ahead, 2);
  EXPECT_TRUE(patched->sync_checked_at.has_value());

  // Asks with the member's token for a copy the owner registered: the list is not limited to the
  // caller's own copies.
  auto listed = client.WorkCopies(ctx, Bearer(seed.member_token), seed.issues[1].id, false);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);

  // Removal is a patch of the status, not a deletion. The row leaves the default lists and is
  // still found when removed copies are asked for or by its id.
  ASSERT_TRUE(client.PatchWorkCopy(ctx, wc.id, Patch{.status = "removed", .removed_reason = "manual"}));
  EXPECT_TRUE(client.ListWorkCopies(ctx, false)->empty());
  auto all = client.ListWorkCopies(ctx, true);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().removed_reason, "manual");
  EXPECT_TRUE(all->front().removed_at.has_value());
  EXPECT_TRUE(client.WorkCopies(ctx, Bearer(seed.member_token), "", false)->empty());
  EXPECT_EQ(client.WorkCopies(ctx, Bearer(seed.member_token), "", true)->size(), 1u);

  auto got = client.GetWorkCopy(ctx, wc.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "removed");
}

// An answer may lack lists and maps or give them as null. Both must read as empty, and be written
// again as [] and {}.
TEST_F(PlatformTest, AbsentListsAndMapsComeBackEmpty) {
  fake.PutWorkCopy(ojson{{"id", "bare"}, {"status", "active"}, {"repos", nullptr}});
  auto got = client.GetWorkCopy(ctx, "bare");
  ASSERT_TRUE(got) << got.error().message();
  std::string text = Text(ToJSON(*got));
  EXPECT_NE(text.find(R"("repos":[],"sync":{})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("pull_requests":[])"), std::string::npos) << text;
  // issue is the one member of a work copy that is dropped when absent; the other optional ones
  // are written as null.
  EXPECT_EQ(text.find(R"("issue")"), std::string::npos) << text;

  // The fault replaces the fake's answer with a successful one whose list is null or missing.
  // Either must give an empty list, not an error.
  for (const char* body : {R"({"work_copies":null})", "{}"}) {
    fake.SetFault("GET /api/dovrel/internal/work-copies", Fault{.status = 200, .body = body});
    auto list = client.ListWorkCopies(ctx, true);
    ASSERT_TRUE(list) << body;
    EXPECT_TRUE(list->empty());
  }
}

// Reading and writing again must give the same text byte for byte. The sample therefore names each
// key in the order of the field list, and a new field has to be added here at the same place.
TEST(WorkCopyTest, RecordsKeepThePlatformsText) {
  // Times keep the offset they came with; map keys go out in ascending order.
  const std::string text =
      R"({"id":"w","workspace_id":"","issue_id":"","issue_identifier":"","project":"",)"
      R"("subproject":"","owner_user_id":"","owner_name":"","agent_id":"a1","agent_name":"bot",)"
      R"("label":"","dir_name":"","path":"","branch":"","repos":[{"name":"code","dir":".",)"
      R"("gitea_owner":"demo","gitea_repo":"demo-code","base_branch":"main","base_commit":"c0"},)"
      R"({"name":"docs","dir":".","gitea_owner":"","gitea_repo":"","base_branch":"","base_commit":""}],)"
      R"("sync":{".":{"head":"h","ahead":0,"dirty":false,"pushed_at":"2024-05-01T10:00:00.5+08:00","error":""},)"
      R"("b":{"head":"","ahead":0,"dirty":false,"pushed_at":null,"error":"x"}},)"
      R"("sync_checked_at":null,"status":"active","state":"merged","merged_at":"2024-05-02T00:00:00Z",)"
      R"("pull_requests":[{"repo_dir":".","gitea_owner":"demo","gitea_repo":"demo-code","number":3,)"
      R"("state":"closed","title":"t","html_url":"http://g/pr/3","merged_at":null}],"removed_at":null,)"
      R"("removed_reason":"","created_at":null,"updated_at":null,)"
      R"("issue":{"status":"done","status_category":"completed","closed":true,"updated_at":null}})";
  auto j = base::ParseJSON(text);
  ASSERT_TRUE(j);
  auto wc = WorkCopyFromJSON(*j);
  ASSERT_TRUE(wc) << wc.error().message();
  EXPECT_EQ(Text(ToJSON(*wc)), text);
  // Two repositories in one directory: the first wins.
  auto [repo, found] = wc->RepoByDir(".");
  EXPECT_TRUE(found);
  EXPECT_EQ(repo.name, "code");
  // "docs" is the name of the second repository, not its directory, so the lookup must not find
  // it.
  EXPECT_FALSE(wc->RepoByDir("docs").second);
}

TEST_F(PlatformTest, IssueStatusNeedsAWritingCredential) {
  const std::string id = seed.issues[0].id;
  auto refused = client.SetIssueStatus(ctx, OwnerCookie(false), id, "done");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "issue status can only be changed with a bearer token or a cookie with its CSRF value");
  // No request reached the fake, so the refusal came from the client and not from the platform.
  EXPECT_TRUE(fake.Requests().empty());

  ASSERT_TRUE(client.SetIssueStatus(ctx, OwnerCookie(true), id, "in_review"));
  EXPECT_EQ(fake.FindIssue(id)->status, "in_review");
  ASSERT_TRUE(client.SetIssueStatus(ctx, Bearer(seed.member_token), id, "done"));
  // Setting the status to done also closes the issue on the fake platform.
  EXPECT_TRUE(fake.FindIssue(id)->closed);
  EXPECT_EQ(Last().body, R"({"status":"done"})");
}

// An empty lookup must succeed without a request, which the empty request list shows.
TEST_F(PlatformTest, LookupIssuesByIdentifier) {
  auto none = client.LookupIssues(ctx, "dev", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fake.Requests().empty());

  auto found = client.LookupIssues(ctx, "dev", {"DEV-2", "NOPE-1", "DEV-3"});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(Last().body, R"({"identifiers":["DEV-2","NOPE-1","DEV-3"],"workspace_slug":"dev"})");
  // Three identifiers are asked for and two rows come back: the unknown NOPE-1 is skipped without
  // an error. DEV-3 is therefore at index 1 here, not 2.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].identifier, "DEV-2");
  EXPECT_EQ((*found)[1].id, seed.issues[2].id);
}

}  // namespace
}  // namespace dovrel::dovrelapi
