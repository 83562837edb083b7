// The context and whoami routes, called as handlers against the stand-in platform.
#include "base/json.h"
#include "research/cmd/dovreld/workcopies/workcopies_testing.h"

namespace dovrel::dovreld::workcopies {
namespace {

using testing::WorkTest;

// Checks the context and whoami answers, from a request with a token through Route to the JSON or
// the error. The cases cover managed and unmanaged issues, an agent beside the owner, missing
// settings and refusals. Settings are changed before Service() is called, and the answers are read
// after it. The session counter here gives 3 for a named user and -1 for an empty id, so a test
// can tell a real count from the 0 that the handler fills in itself.
class fixedSessions : public sessionCount {
 public:
  int64_t runningFor(std::string_view userID) const override { return userID.empty() ? -1 : 3; }
};

// Comparing the text rather than the values makes key order part of the check.
std::string text(const JSON& v) { return *base::MarshalJSON(v); }

TEST_F(WorkTest, ContextOfAManagedIssue) {
  Service();
  // The encoded spaces on both sides must be trimmed before the reference is checked, or this
  // would be a 400.
  auto r = Get("/dovrel/api/context?issue=%20" + managedIssue.identifier + "%20", ownerToken);
  Answer a = Route(*r);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Status, 200);
  const std::string key = managedIssue.identifier;
  const std::string p = root + "/projects/alpha";
  // No lineage slug is set here, so the personal directory is the identifier in lower case. The
  // configured address keeps its trailing slash in gitea_url, while the history link has a single
  // slash after the port.
  JSON want = JSON::parse(R"({"enabled":true,"managed":true,"unmanaged_reason":"","message":"",
      "caller":{"user_id":")" + owner.id + R"(","short_name":"zhang","role":"owner","actor_type":"user",
                "can_create":true,"cannot_create_reason":""},
      "issue":{"id":")" + managedIssue.id + R"(","identifier":")" + key + R"(","title":"Load the data",
               "status":"todo","closed":false},
      "project":"alpha","subproject":"","subproject_display":"","subproject_option":"",
      "repos":[{"name":"code","dir":".","gitea_owner":"alpha","gitea_repo":"alpha-code"}],
      "personal_dir":")" + p + "/code/" + base::ToLower(key) + R"(","subproject_dir":")" + p + R"(",
      "leads":[],"retention_days":14,"gitea_url":"http://127.0.0.1:3000/",
      "terminal":{"enabled":false,"running":0,"limit":0},
      "docs_space":{"dir":")" + p + R"(/docs","issue_dir":")" + p + "/docs/" + key + R"(",
                    "gitea_history_url":"http://127.0.0.1:3000/alpha/alpha-docs/commits/branch/main/)" + key + R"("}})");
  // Keys in their order, every one present.
  EXPECT_EQ(text(a->Value), text(want));
}

TEST_F(WorkTest, ContextOfUnmanagedIssues) {
  Service();
  struct Case {
    // One reference is an identifier and the other an id, so both accepted forms are used.
    std::string ref, reason;
  } cases[] = {{unmanagedIssue.identifier, "project_not_managed"}, {looseIssue.id, "no_project"}};
  for (const Case& c : cases) {
    Answer a = Route(*Get("/dovrel/api/context?issue=" + c.ref, memberToken));
    ASSERT_TRUE(a) << a.error().message();
    const JSON& v = a->Value;
    EXPECT_EQ(v["managed"], false) << c.ref;
    EXPECT_EQ(v["unmanaged_reason"], c.reason);
    // The wording is left open; it just must not be empty.
    EXPECT_NE(v["message"], "");
    EXPECT_EQ(v["repos"], JSON::array());
    EXPECT_EQ(v["project"], "");
    EXPECT_EQ(v["personal_dir"], "");
    EXPECT_EQ(v["subproject_dir"], "");
    // The document space is null, not an empty object, when no project stands behind the issue.
    EXPECT_TRUE(v["docs_space"].is_null());
    EXPECT_EQ(v["caller"]["role"], "member");
  }
}

TEST_F(WorkTest, ContextOfAnAgentUsesItsOwnDirectoryAndNoSessions) {
  termConfig term;
  term.Limit = 5;
  // Both objects are passed by address and have to outlive the requests below.
  fixedSessions sessions;
  Service(&term, &sessions);
  // With a slug set, the directory names below come from it and not from the identifier.
  fake.SetLineageSlug(managedIssue.id, "experiment", "lr-sweep");

  Answer a = Route(*Get("/dovrel/api/context?issue=" + managedIssue.identifier, agentToken));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Value["caller"]["actor_type"], "agent");
  EXPECT_EQ(a->Value["personal_dir"], root + "/projects/alpha/code/helper-lr-sweep");
  // The counter would say 3 for any named user, so the 0 shows that it was not asked for an agent.
  // The limit is shown all the same.
  EXPECT_EQ(text(a->Value["terminal"]), R"({"enabled":true,"running":0,"limit":5})");

  Answer owner = Route(*Get("/dovrel/api/context?issue=" + managedIssue.identifier, ownerToken));
  ASSERT_TRUE(owner);
  // The same issue and slug as for the agent, without the agent's part in front.
  EXPECT_EQ(owner->Value["personal_dir"], root + "/projects/alpha/code/lr-sweep");
  EXPECT_EQ(text(owner->Value["terminal"]), R"({"enabled":true,"running":3,"limit":5})");
}

TEST_F(WorkTest, ContextWithoutHomeOrGiteaAddress) {
  // This directory is never made, so the check for the home fails.
  cfg.Home = tmp.path() + "/gone";
  // Trimming the slash leaves nothing, which is how the address counts as missing for the history
  // link although gitea_url still shows "/".
  cfg.GiteaWebURL = "/";
  Service();
  Answer a = Route(*Get("/dovrel/api/context?issue=" + managedIssue.identifier, ownerToken));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Value["caller"]["can_create"], false);
  EXPECT_EQ(a->Value["caller"]["cannot_create_reason"], "home_missing");
  EXPECT_EQ(a->Value["gitea_url"], "/");
  EXPECT_EQ(a->Value["docs_space"]["gitea_history_url"], "");
}

TEST_F(WorkTest, ContextRefusals) {
  Service();
  // An empty token sends an anonymous request, and an empty message means that the text is not
  // compared.
  struct Case {
    std::string query, token;
    int status;
    std::string code, message;
  } cases[] = {
      // The credential is judged before the parameter.
      {"", "", 401, "not_logged_in", ""},
      {"issue=nonsense", "", 401, "not_logged_in", ""},
      {"", ownerToken, 400, "invalid_request", "issue 参数必须是 issue 的 id 或编号（如 DEV-12）。"},
      {"issue=DEV-", ownerToken, 400, "invalid_request", ""},
      {"issue=DEV-404", ownerToken, 404, "not_found", "这个工作区里没有 issue DEV-404。"},
      {"issue=DEV-1", "tlp_unknown", 401, "not_logged_in", ""},
  };
  for (const Case& c : cases) {
    Answer a = Route(*Get("/dovrel/api/context?" + c.query, c.token));
    ASSERT_FALSE(a) << c.query;
    const apiError* e = a.error().As<apiError>();
    // The pointer is null when the error is of another type, so the test stops here before reading
    // it.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status) << c.query;
    EXPECT_EQ(e->Code, c.code) << c.query;
    if (!c.message.empty()) {
      EXPECT_EQ(e->Message, c.message);
    }
  }
}

TEST_F(WorkTest, WhoamiAnswersTheCaller) {
  Service();
  Answer a = Route(*Get("/dovrel/api/whoami", agentToken));
  ASSERT_TRUE(a) << a.error().message();
  // The handler fills in the caller alone; this value comes with the answer type.
  EXPECT_EQ(a->Value["enabled"], true);
  // The agent's token gives the short name of the member, and the agent itself is named under
  // actor.
  EXPECT_EQ(a->Value["caller"]["short_name"], "zhang");
  EXPECT_EQ(a->Value["caller"]["actor"]["agent_id"], agent.id);
  EXPECT_EQ(a->Value["caller"]["workspace"]["slug"], "lab");
  Answer none = Route(*Get("/dovrel/api/whoami", ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().As<apiError>()->Status, 401);
}

}  // namespace
}  // namespace dovrel::dovreld::workcopies
