// Agent placements end to end: the agent daemon's call against the real dovreld, the stand-in
// platform and a Git host.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "research/cmd/dovreld/workcopies/program_testing.h"

namespace dovrel::dovreld::workcopies {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Copies;
using testing::reply;

// The demo project of the fixture uses the project lib; a datasets project and a platform project
// without a project file stand beside it.
class Placements : public Copies {
 protected:
  // Files, repository and issues are made before start(), so the program runs with the projects in
  // place and a test can place an agent at once.
  void SetUp() override {
    Copies::SetUp();
    // A failed ASSERT in Copies::SetUp returns from that function alone. Without this check the
    // lines below would go on with a half-built fixture and could dereference a host_ that was not
    // set.
    if (HasFatalFailure()) return;
    // Copies has already written a project.yaml for demo; this call overwrites it to add the uses
    // line, which is what brings lib into the expected environment and brief.
    project("demo", "Demo", "uses: [lib]\n");
    project("lib", "Lib", "");
    project("datasets", "Datasets", "");
    // A placement in datasets makes a real work copy, so it needs a repository. lib gets none,
    // since no test here places an agent in it.
    ASSERT_TRUE(host_->CreateRepo("datasets", "datasets-code"));
    std::string ws = seed_.workspace.id;
    dataIssue = fake_.AddIssue(ws, "Publish the labels", fake_.AddProject(ws, "Datasets").id);
    elsewhereIssue = fake_.AddIssue(ws, "Somewhere else", fake_.AddProject(ws, "Elsewhere").id);
    start();
  }

  // The title ties the folder to the platform: it goes into talvora_project and matches the name
  // given to AddProject, as with Datasets. The text in more is appended as raw YAML and has to
  // bring its own line breaks.
  void project(const std::string& name, const std::string& title, const std::string& more) {
    ASSERT_TRUE(base::MkdirAll(root_ + "/projects/" + name + "/code/main", 0755));
    std::ofstream(root_ + "/projects/" + name + "/project.yaml")
        << "version: 1\nname: " << name << "\ntalvora_project: " << title << "\n" << more;
  }

  // The daemon's request for the seeded agent's task on issue.
  json request(const std::string& issue) const {
    return {{"issue", issue}, {"task_id", seed_.task_id}, {"agent_id", seed_.agent.id}, {"workspace_id", seed_.workspace.id}};
  }
  reply place(const json& body, const std::string& token) { return call("POST", "/dovrel/api/placements", token, body); }

  std::string mainDir(const std::string& name) const { return root_ + "/projects/" + name + "/code/main"; }
  // Every entry of the tree below dir, as paths relative to it.
  std::vector<std::string> tree(const std::string& dir) const {
    // A name that cannot be read as a directory, such as a regular file, gives an empty list, and
    // that ends the recursion. A folder docs holding DEV-1 yields docs and then docs/DEV-1.
    std::vector<std::string> out;
    auto names = base::ReadDirNames(dir);
    for (const std::string& n : names.value_or(std::vector<std::string>{})) {
      out.push_back(n);
      for (const std::string& below : tree(dir + "/" + n)) out.push_back(n + "/" + below);
    }
    return out;
  }

  testkit::fakeplatform::Issue dataIssue, elsewhereIssue;
};

TEST_F(Placements, PlacesTheAgentInItsOwnCopyAndFindsItAgain) {
  const testkit::fakeplatform::Issue& issue = seed_.issues[0];
  reply first = place(request(issue.identifier), seed_.agent_token);
  ASSERT_EQ(first.status, 200) << first.body.dump() << d_->Log();
  // The folder name joins the agent's short name and the issue identifier in lower case: helper
  // and DEV-1 give helper-dev-1. The branch checked below is the same name behind exp/.
  const std::string dir = copyPath("helper-dev-1");
  // The body is compared whole, so a field that is added or lost fails the test as well. demo
  // lists just lib in its uses, yet datasets is expected too, after lib in PYTHONPATH; both point
  // at main folders, not at copies.
  json want = {
      {"managed", true},
      {"reason", ""},
      {"message", ""},
      {"work_dir", dir},
      {"home", home_},
      {"brief_file", "CLAUDE.local.md"},
      {"owner", "zhang"},
      {"agent", "helper"},
      {"issue", {{"id", issue.id}, {"identifier", issue.identifier}, {"title", issue.title}}},
      {"project", "demo"},
      {"subproject", ""},
      {"env",
       {{"HOME", home_},
        {"DOVRELD_URL", "http://" + addr_},
        {"DOVREL_USES_LIB", mainDir("lib")},
        {"DOVREL_USES_DATASETS", mainDir("datasets")},
        {"PYTHONPATH", mainDir("lib") + ":" + mainDir("datasets")}}},
  };
  EXPECT_EQ(first.body, want);

  // The copy is the agent's, on its branch, registered for the agent.
  EXPECT_EQ(git(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "exp/helper-dev-1");
  auto copies = fake_.WorkCopies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]["agent_id"], seed_.agent.id);
  EXPECT_EQ(copies[0]["path"], dir);

  // The brief names the task and the copy, with the personal mode, and stays out of Git.
  const std::string brief = dir + "/CLAUDE.local.md";
  auto st = base::Lstat(brief);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_EQ(st->st_mode & 07777, 0660u);
  std::string text = base::ReadRegularFile(brief).value_or("");
  EXPECT_NE(text.find("# 任务说明：" + issue.identifier + " " + issue.title), std::string::npos) << text;
  EXPECT_NE(text.find("`" + dir + "` 是你的工作副本"), std::string::npos);
  EXPECT_NE(text.find("lib（直接）：`" + mainDir("lib") + "`，环境变量 `DOVREL_USES_LIB`"), std::string::npos);
  EXPECT_NE(text.find("http://127.0.0.1:9/lab/issues/" + issue.id), std::string::npos);
  EXPECT_EQ(git(dir, {"status", "--porcelain"}), "");

  // The member's home is ready for Claude Code, and the issue has its folder in the doc space.
  auto claude = base::ParseJSON(base::ReadRegularFile(home_ + "/.claude.json").value_or(""));
  ASSERT_TRUE(claude);
  EXPECT_EQ((*claude)["hasCompletedOnboarding"], true);
  EXPECT_EQ((*claude)["projects"][root_ + "/projects"]["hasTrustDialogAccepted"], true);
  for (const char* d : {".claude", ".dovrel/sessions", ".talvora"}) EXPECT_TRUE(base::Stat(home_ + "/" + d)) << d;
  EXPECT_TRUE(base::Stat(root_ + "/projects/demo/docs/" + issue.identifier));

  // The next task on the issue gets the same copy and a fresh brief; nothing in the home changes.
  std::ofstream(brief) << "edited by hand\n";
  std::string log = d_->Log();
  reply again = place(request(issue.identifier), seed_.agent_token);
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body, want);
  EXPECT_EQ(fake_.WorkCopies().size(), 1u);
  EXPECT_EQ(base::ReadRegularFile(brief).value_or(""), text);
  std::string later = d_->Log().substr(log.size());
  EXPECT_EQ(later.find("home prepared"), std::string::npos) << later;
  EXPECT_NE(later.find("msg=\"agent placed\" agent=helper issue=DEV-1 dir=" + dir), std::string::npos) << later;
  // The same message must be in the log of the first call, or its absence from the second would
  // prove nothing.
  EXPECT_NE(log.find("msg=\"home prepared\" agent=helper what=\"write .claude.json\""), std::string::npos) << log;
}

// For the project named datasets, DOVREL_USES_DATASETS points at the agent's own copy instead of
// code/main, and PYTHONPATH is not set. place hands plan->path to serverUsesEnv, which makes this
// possible.
TEST_F(Placements, InTheDatasetsProjectTheAgentsCopyIsTheData) {
  reply r = place(request(dataIssue.identifier), seed_.agent_token);
  ASSERT_EQ(r.status, 200) << r.body.dump() << d_->Log();
  std::string dir = root_ + "/projects/datasets/code/helper-" + base::ToLower(dataIssue.identifier);
  EXPECT_EQ(r.body["work_dir"], dir);
  EXPECT_EQ(r.body["env"], json({{"HOME", home_}, {"DOVRELD_URL", "http://" + addr_}, {"DOVREL_USES_DATASETS", dir}}));
  std::string text = base::ReadRegularFile(dir + "/CLAUDE.local.md").value_or("");
  EXPECT_NE(text.find("这是数据项目"), std::string::npos) << text;
}

// An unmanaged issue is answered with 200 and a reason, not with an error. place returns as soon
// as it sees that Managed is false, which is before the home is prepared and a copy is planned.
TEST_F(Placements, AnIssueOfNoManagedProjectChangesNothing) {
  struct Case {
    std::string issue;
    std::string reason;
    std::string message;
  } cases[] = {
      {seed_.issues[2].identifier, "no_project", "这个 issue 没有所属项目，没有工作副本和会话。"},
      {elsewhereIssue.identifier, "project_not_managed", "项目「Elsewhere」没有对应的 project.yaml，还没有代码仓库和目录。"},
  };
  // The snapshot covers the whole temporary directory: the root, the home and the Git host's
  // files. It holds names and no contents, so a log file that grows does not count as a change.
  std::vector<std::string> before = tree(tmp_.path());
  for (const Case& c : cases) {
    reply r = place(request(c.issue), seed_.agent_token);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["managed"], false);
    EXPECT_EQ(r.body["reason"], c.reason);
    EXPECT_EQ(r.body["message"], c.message);
    EXPECT_EQ(r.body["agent"], "helper");
    EXPECT_EQ(r.body["project"], "");
    EXPECT_EQ(r.body["issue"]["identifier"], c.issue);
    // The fields for running a task are left out of the JSON altogether, whereas project is
    // present and empty.
    for (const char* key : {"work_dir", "home", "brief_file", "env"}) EXPECT_FALSE(r.body.contains(key)) << key;
  }
  EXPECT_TRUE(fake_.WorkCopies().empty());
  // Only the service's own log grew. The home feed's first look records its state file in var/
  // whenever it gets to it, which has nothing to do with placing.
  std::vector<std::string> after = tree(tmp_.path());
  auto homeState = [](const std::string& p) {
    return p.find("var/home") != std::string::npos || p == "var" || p.ends_with("/var");  // and the folder it makes
  };
  // Both lists are filtered because the state file may appear before the first snapshot or after
  // it.
  std::erase_if(before, homeState);
  std::erase_if(after, homeState);
  // set_symmetric_difference needs both ranges sorted the same way, and tree() returns names in
  // the order of its walk.
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  std::vector<std::string> changed;
  std::set_symmetric_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(changed));
  EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);
}

// A refusal has to leave nothing behind, which the end of the test checks once for the whole run.
// The cases that succeed use an issue of no managed project, so they make no copy either.
TEST_F(Placements, OnlyTheTaskTokenOfTheNamedAgentAndTaskPlaces) {
  // This agent's token also carries a different task. checkPlacementCaller compares the agent
  // before the task, so the message expected is the one about the agent.
  auto other = fake_.AddAgent(seed_.workspace.id, seed_.owner.id, "other");
  std::string otherToken = fake_.AddTaskToken(other.id, "task-9");
  std::string noTask = fake_.AddTaskToken(seed_.agent.id, "");
  const std::string unmanaged = seed_.issues[2].identifier;
  auto with = [&](const std::string& key, json value) {
    json body = request(seed_.issues[0].identifier);
    body[key] = std::move(value);
    return body;
  };
  // An empty message means the text is not checked. An empty code is checked: reply::code() gives
  // an empty string when the body has no error.
  struct Case {
    std::string name;
    json body;
    std::string token;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {"another agent's token", request(seed_.issues[0].identifier), otherToken, 403, "forbidden", "任务令牌属于另一个 agent。"},
      {"another agent in the body", with("agent_id", other.id), seed_.agent_token, 403, "forbidden",
       "任务令牌属于另一个 agent。"},
      {"another task", with("task_id", "task-2"), seed_.agent_token, 403, "forbidden", "任务令牌属于另一个任务。"},
      {"another workspace", with("workspace_id", "ws-2"), seed_.agent_token, 403, "forbidden",
       "任务不属于协作服务管理的工作区 lab。"},
      {"a member's token", request(seed_.issues[0].identifier), seed_.owner_token, 403, "forbidden",
       "只有 agent 的任务令牌能调用。"},
      {"no agent id", with("agent_id", " "), seed_.agent_token, 400, "invalid_request",
       "请求必须带 issue、agent_id 和 workspace_id。"},
      {"no workspace id", with("workspace_id", ""), seed_.agent_token, 400, "invalid_request",
       "请求必须带 issue、agent_id 和 workspace_id。"},
      {"a bad issue", with("issue", "not an issue"), seed_.agent_token, 400, "invalid_request",
       "请求必须带 issue、agent_id 和 workspace_id。"},
      {"an unknown issue", with("issue", "DEV-99"), seed_.agent_token, 404, "not_found", "这个工作区里没有 issue DEV-99。"},
      {"no credential", request(seed_.issues[0].identifier), "", 401, "not_logged_in", ""},
      // A token without a task places any task of its agent.
      {"a token without a task", with("issue", unmanaged), noTask, 200, "", ""},
      {"padded fields", json{{"issue", " " + unmanaged + " "}, {"task_id", seed_.task_id + "\n"},
                             {"agent_id", " " + base::ToUpper(seed_.agent.id)}, {"workspace_id", seed_.workspace.id + " "}},
       seed_.agent_token, 200, "", ""},
  };
  // The blank agent id is trimmed to nothing and ends in 400 before the platform is asked who
  // calls. The padded case passes because place trims the four fields and checkPlacementCaller
  // compares ids without regard to case.
  for (const Case& c : cases) {
    reply r = place(c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.dump();
    EXPECT_EQ(r.code(), c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message) << c.name;
    }
  }

  // A browser's login is refused before anything else is read.
  base::http::ClientRequest browser{.method = "POST", .url = "http://" + addr_ + "/dovrel/api/placements",
                                    .body = base::MarshalJSON(request(seed_.issues[0].identifier)).value_or("")};
  // handlePlacement looks at this cookie when there is no Authorization header, and refuses before
  // it decodes the body. call() cannot set a cookie, hence the request built by hand.
  browser.headers.Set("Cookie", "talvora_auth=" + seed_.owner_login.cookie);
  browser.headers.Set("Origin", "http://127.0.0.1:9");
  auto got = client_.Do(base::Context::Background(), browser);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 403);
  EXPECT_NE(got->body.find("只有 agent 的任务令牌能调用。"), std::string::npos) << got->body;

  // The issue read with the token must come back for the same agent.
  json ctx = {{"caller",
               {{"user", {{"id", seed_.owner.id}, {"name", "Workspace Owner"}, {"email", ""}}},
                {"workspace", {{"id", seed_.workspace.id}, {"slug", "lab"}, {"issue_prefix", "DEV"}}},
                {"role", "member"},
                {"actor", {{"type", "user"}}}}},
              {"issue", {{"id", seed_.issues[0].id}, {"identifier", "DEV-1"}, {"title", "x"}}}};
  // whoami still reports the agent, but the issue's context now comes back with status 200 and a
  // caller of type user. place compares the two callers and stops before it reads whether the
  // project is managed.
  fake_.SetFault("GET /api/dovrel/issues/{ref}/context", {.status = 200, .body = ctx.dump()});
  reply swapped = place(request(seed_.issues[0].identifier), seed_.agent_token);
  EXPECT_EQ(swapped.status, 403) << swapped.body.dump();
  EXPECT_EQ(swapped.message(), "任务令牌的身份前后不一致。");
  fake_.ClearFaults();

  EXPECT_TRUE(fake_.WorkCopies().empty());
  EXPECT_FALSE(base::Lstat(home_ + "/.claude.json"));
  EXPECT_FALSE(base::Lstat(copyPath("helper-dev-1")));
}

// In writeAgentBrief a link or a pipe at the brief's place is removed and replaced, while a
// directory is kept and the placement fails with 500.
TEST_F(Placements, WhatStandsWhereTheBriefGoes) {
  const std::string issue = seed_.issues[0].identifier;
  ASSERT_EQ(place(request(issue), seed_.agent_token).status, 200) << d_->Log();
  const std::string brief = copyPath("helper-dev-1") + "/CLAUDE.local.md";
  const std::string outside = tmp_.path() + "/outside.md";
  std::ofstream(outside) << "not the brief\n";
  struct Case {
    std::string name;
    std::function<void()> make;  // puts something other than a regular file at the brief's place
    int status;
  } cases[] = {
      {"a symbolic link", [&] { ASSERT_EQ(::symlink(outside.c_str(), brief.c_str()), 0); }, 200},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(brief.c_str(), 0600), 0); }, 200},
      {"a dangling link", [&] { ASSERT_EQ(::symlink((tmp_.path() + "/nowhere").c_str(), brief.c_str()), 0); }, 200},
      {"a directory", [&] { ASSERT_TRUE(base::MkdirAll(brief + "/notes", 0755)); }, 500},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::RemoveAll(brief));
    c.make();
    // Opening a pipe for writing waits for a reader, so this call could hang if the brief were
    // written without removing the pipe first.
    reply r = place(request(issue), seed_.agent_token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.dump();
    auto st = base::Lstat(brief);
    ASSERT_TRUE(st) << c.name;
    if (c.status == 200) {
      EXPECT_TRUE(S_ISREG(st->st_mode)) << c.name;
      EXPECT_NE(base::ReadRegularFile(brief).value_or("").find("任务说明"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(r.code(), "internal_error");
      EXPECT_EQ(r.message(), "无法写入 " + brief + "。");
      EXPECT_TRUE(base::Stat(brief + "/notes")) << "a directory is left as it is";
    }
  }
  EXPECT_EQ(base::ReadRegularFile(outside).value_or(""), "not the brief\n");
  // Opening a dangling link with permission to create would make its target, so the target's
  // absence shows that the link was removed and not followed.
  EXPECT_FALSE(base::Lstat(tmp_.path() + "/nowhere"));
}

}  // namespace
}  // namespace dovrel::dovreld::workcopies
