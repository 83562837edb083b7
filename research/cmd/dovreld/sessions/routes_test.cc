// The session routes from outside: the real dovreld against the stand-in platform, holders run by
// lab in process units, and the agent stand-in recording what each start gave it.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/http/websocket.h"
#include "base/io.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/sessions/page_testing.h"
#include "research/internal/vt/terminal.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/holdclient/holdclient.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using json = nlohmann::json;
namespace fp = testkit::fakeplatform;

const std::string kBin = DOVREL_BIN_DIR;

struct reply {
  int status = 0;
  json body;
  std::string code() const { return body.is_object() && body.contains("error") ? body["error"].value("code", "") : ""; }
};

// What the agent stand-in was started with.
struct agentStart {
  std::string cwd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string settings;  // the --settings file as it was at the start

  // Returns the value that follows option in the arguments, or "" when it is not there.
  std::string option(std::string_view name) const {
    auto it = std::find(args.begin(), args.end(), name);
    return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
  }
  bool has(std::string_view name) const { return std::find(args.begin(), args.end(), name) != args.end(); }
};

class SessionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    root_ = dir_ + "/root";
    home_ = dir_ + "/home";
    ASSERT_TRUE(testkit::teamroot::Make(root_));
    ASSERT_TRUE(base::MkdirAll(dir_ + "/u", 0700));
    ASSERT_TRUE(fake_.Start());
    ws_ = fake_.AddWorkspace("lab", "DEV");
    owner_ = fake_.AddUser("Zhang Wei", "zhang@example.test");
    fake_.AddMember(ws_.id, owner_.id, "owner");
    member_ = fake_.AddUser("Mira Member", "mira@example.test");
    fake_.AddMember(ws_.id, member_.id, "member", "mira", "mira");
    agent_ = fake_.AddAgent(ws_.id, owner_.id, "helper");
    alpha_ = fake_.AddProject(ws_.id, "Alpha");  // the fixture's projects/alpha
    issue_ = fake_.AddIssue(ws_.id, "Smaller model", alpha_.id);
    ownerToken_ = fake_.AddToken(owner_.id);
    memberToken_ = fake_.AddToken(member_.id);
    agentToken_ = fake_.AddTaskToken(agent_.id, "task-1");
    copyDir_ = root_ + "/projects/alpha/code/dev-1";
    copyID_ = registerCopy(owner_.id, "zhang", "dev-1");
    // Each person's sessions have a home of their own below the service's.
    ownerHome_ = personHome(owner_.id);
    ASSERT_TRUE(base::MkdirAll(ownerHome_ + "/.fakeagent/starts", 0700));
  }

  std::string personHome(const std::string& userID) const { return home_ + "/.dovrel/homes/" + base::ToLower(userID); }

  void TearDown() override {
    // Holders outlive dovreld: end every session a test left running through the route.
    if (dovreld_ && !addr_.empty()) {
      for (const auto& r : fake_.Rows("sessions")) {
        if (r.value("status", "") != "running") continue;
        const std::string& token = r.value("member_user_id", "") == member_.id ? memberToken_ : ownerToken_;
        reply ended = call("POST", "/dovrel/api/sessions/" + r["id"].get<std::string>() + "/end", token);
        EXPECT_EQ(ended.status, 200) << ended.body;
      }
    }
    dovreld_.reset();
  }

  // Makes the directory of an active work copy of the issue and registers the copy on the
  // platform; returns its id. The directory must be there: dovreld's sync pass marks a registered
  // copy without one removed, at start and on every round, whenever it happens to run.
  std::string registerCopy(const std::string& ownerID, const std::string& ownerName, const std::string& dirName) {
    EXPECT_TRUE(base::MkdirAll(root_ + "/projects/alpha/code/" + dirName, 0755));
    std::string id = base::NewUUID();
    fake_.PutWorkCopy(nlohmann::ordered_json{{"id", id},
                                             {"workspace_id", ws_.id},
                                             {"issue_id", issue_.id},
                                             {"issue_identifier", issue_.identifier},
                                             {"project", "alpha"},
                                             {"owner_user_id", ownerID},
                                             {"owner_name", ownerName},
                                             {"dir_name", dirName},
                                             {"path", root_ + "/projects/alpha/code/" + dirName},
                                             {"branch", "exp/" + dirName},
                                             {"status", "active"}});
    return id;
  }

  // Starts dovreld with these settings on top of the common ones and waits until it answers; on
  // addr when given, else on a free address.
  void start(std::vector<std::string> extra = {}, std::string addr = "") {
    addr_ = addr.empty() ? dovreld::testing::freeAddr() : addr;
    dovreld::testing::ServiceEnv env = dovreld::testing::sessionEnv(addr_, root_, home_, dir_);
    env.runs = "";
    env.debug = false;
    env.more.push_back("DOVREL_PUBLIC_URL=https://lab.example.test");
    env.more.insert(env.more.end(), extra.begin(), extra.end());
    dovreld_ = std::make_unique<dovreld::testing::Dovreld>(dir_, dovreld::testing::programEnv(fake_, env));
    ASSERT_TRUE(dovreld_->AwaitHealthy()) << "dovreld did not come up:\n" << dovreld_->Log();
  }

  reply call(const std::string& method, const std::string& path, const std::string& token, const json& body = nullptr) {
    dovreld::testing::jsonReply got = dovreld::testing::callJSON(client_, addr_, token, method, path, body);
    return {got.status, std::move(got.body)};
  }

  reply create(const std::string& token, json body) { return call("POST", "/dovrel/api/sessions", token, body); }

  // Returns the starts the agent stand-in recorded, oldest first.
  std::vector<agentStart> starts() const {
    std::vector<agentStart> out;
    for (int n = 1;; ++n) {
      const std::string path = ownerHome_ + "/.fakeagent/starts/" + std::to_string(n);
      auto text = base::ReadRegularFile(path);
      if (!text) break;
      agentStart s;
      for (std::string_view line : base::Split(*text, "\n")) {
        if (line.starts_with("cwd ")) s.cwd = line.substr(4);
        if (line.starts_with("arg ")) s.args.emplace_back(line.substr(4));
        if (line.starts_with("env ")) {
          std::string_view kv = line.substr(4);
          size_t eq = kv.find('=');
          s.env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
        }
      }
      s.settings = base::ReadRegularFile(path + ".settings").value_or("");
      out.push_back(std::move(s));
    }
    return out;
  }

  // Returns the platform's row of a session.
  nlohmann::ordered_json row(const std::string& id) const {
    for (const auto& r : fake_.Rows("sessions")) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }

  dovreld::testing::TempDir tmp_;
  std::string dir_, root_, home_, ownerHome_, addr_, copyDir_, copyID_;
  fp::Platform fake_;
  fp::Workspace ws_;
  fp::User owner_, member_;
  fp::Agent agent_;
  fp::Project alpha_;
  fp::Issue issue_;
  std::string ownerToken_, memberToken_, agentToken_;
  base::http::Client client_{base::http::ClientOptions{.timeout = 60s, .env_proxy = false, .keep_alive = false}};
  std::unique_ptr<dovreld::testing::Dovreld> dovreld_;
};

TEST_F(SessionRoutes, OpenContinueEndAndRead) {
  start();
  reply made = create(ownerToken_, {{"issue", " " + issue_.identifier + " "}, {"work_copy_id", copyID_}});
  ASSERT_EQ(made.status, 201) << made.body << dovreld_->Log();
  const json& session = made.body["session"];
  const std::string id = session["id"];
  const std::string claudeID = session["claude_session_id"];
  EXPECT_EQ(session["status"], "running");
  EXPECT_EQ(session["start_dir"], copyDir_);
  EXPECT_EQ(session["work_copy_id"], copyID_);
  EXPECT_EQ(session["project"], "alpha");
  EXPECT_EQ(session["member_name"], "zhang");
  EXPECT_EQ(made.body["live"]["running"], true);
  EXPECT_EQ(made.body["live"]["renderer"], "classic");
  EXPECT_EQ(made.body["live"]["claude_session_id"], claudeID);
  EXPECT_FALSE(made.body["live"].contains("resumed"));

  // The agent started in the work copy, with its files and the session's environment.
  std::vector<agentStart> s = starts();
  ASSERT_EQ(s.size(), 1u);
  const std::string sessionDir = ownerHome_ + "/.dovrel/sessions/" + base::ToLower(id);
  const std::string docs = root_ + "/projects/alpha/docs";
  EXPECT_EQ(s[0].cwd, copyDir_);
  EXPECT_EQ(s[0].option("--session-id"), claudeID);
  EXPECT_FALSE(s[0].has("--resume"));
  EXPECT_EQ(s[0].option("--permission-mode"), "auto");
  EXPECT_EQ(s[0].option("--append-system-prompt-file"), sessionDir + "/system.md");
  EXPECT_EQ(s[0].option("--settings"), sessionDir + "/settings.json");
  EXPECT_EQ(s[0].option("--name"), "dev-1");
  EXPECT_EQ(s[0].option("--add-dir"), docs);
  EXPECT_EQ(s[0].env["DOVREL_SESSION_ID"], id);
  EXPECT_EQ(s[0].env["HOME"], ownerHome_);
  EXPECT_EQ(s[0].env["DOVRELD_URL"], "http://" + addr_);
  EXPECT_EQ(s[0].env["DOVREL_USES_VISION"], root_ + "/projects/vision/code/main");
  EXPECT_TRUE(s[0].env["PATH"].starts_with(kBin + ":")) << s[0].env["PATH"];
  const json settings = base::ParseJSON(s[0].settings).value_or(nullptr);
  ASSERT_TRUE(settings.is_object()) << s[0].settings;
  EXPECT_EQ(settings["hooks"]["SessionStart"][0]["hooks"][0]["command"], kBin + "/lab hook session-start");
  EXPECT_EQ(settings["hooks"]["Stop"][0]["hooks"][0]["command"], kBin + "/lab hook idle");
  EXPECT_TRUE(settings["hooks"].contains("PermissionRequest"));  // the stand-in says 2.1.0
  EXPECT_EQ(base::Lstat(sessionDir + "/settings.json").value().st_mode & 0777, 0600u);
  const std::string prompt = base::ReadRegularFile(sessionDir + "/system.md").value_or("");
  EXPECT_THAT(prompt, HasSubstr(issue_.identifier + " Smaller model"));
  EXPECT_THAT(prompt, HasSubstr("`exp/dev-1`"));
  EXPECT_TRUE(base::Stat(docs + "/" + issue_.identifier).has_value());  // the issue folder

  // The member's home: trust entries and a platform token of the member's own.
  const json claude = base::ParseJSON(base::ReadRegularFile(ownerHome_ + "/.claude.json").value_or("")).value_or(nullptr);
  EXPECT_EQ(claude["projects"][copyDir_]["hasTrustDialogAccepted"], true);
  EXPECT_EQ(claude["projects"][docs]["hasTrustDialogAccepted"], true);
  EXPECT_EQ(claude["hasCompletedOnboarding"], true);
  const json config =
      base::ParseJSON(base::ReadRegularFile(ownerHome_ + "/.talvora/config.json").value_or("")).value_or(nullptr);
  const std::string token = config.value("token", "");
  EXPECT_TRUE(token.starts_with("tlp_") && token != ownerToken_) << config;
  EXPECT_EQ(config["workspace_id"], ws_.id);
  EXPECT_EQ(config["server_url"], "http://127.0.0.1:8080");
  EXPECT_EQ(base::Lstat(ownerHome_ + "/.talvora/config.json").value().st_mode & 0777, 0600u);

  // Any member of the workspace reads it; only its member continues or ends it.
  reply got = call("GET", "/dovrel/api/sessions/" + id, memberToken_);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body["live"]["running"], true);
  EXPECT_EQ(call("POST", "/dovrel/api/sessions/" + id + "/end", memberToken_).code(), "not_owner");
  EXPECT_EQ(call("POST", "/dovrel/api/sessions/" + id + "/continue", ownerToken_).code(), "session_running");

  reply ended = call("POST", "/dovrel/api/sessions/" + id + "/end", ownerToken_);
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(ended.body["session"]["status"], "ended");
  EXPECT_EQ(ended.body["session"]["ended_reason"], "manual");
  EXPECT_FALSE(ended.body.contains("live"));
  got = call("GET", "/dovrel/api/sessions/" + id, ownerToken_);
  EXPECT_TRUE(got.body["live"].is_null()) << got.body;
  // Ending it again changes nothing.
  fake_.ClearRequests();
  ended = call("POST", "/dovrel/api/sessions/" + id + "/end", ownerToken_);
  EXPECT_EQ(ended.status, 200);
  EXPECT_TRUE(fake_.RequestsTo("PATCH /api/dovrel/internal/sessions/{id}").empty());

  // No transcript yet: a new conversation under the same id.
  reply cont = call("POST", "/dovrel/api/sessions/" + id + "/continue", ownerToken_, {{"renderer", "fullscreen"}});
  ASSERT_EQ(cont.status, 200) << cont.body << dovreld_->Log();
  EXPECT_EQ(cont.body["live"]["resumed"], false);
  EXPECT_EQ(cont.body["live"]["renderer"], "fullscreen");
  EXPECT_EQ(cont.body["session"]["status"], "running");
  // The agent records its start when it runs, which a slow machine may leave until after the answer.
  ASSERT_TRUE(base::Eventually([&] { return starts().size() >= 2; }));
  s = starts();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].option("--session-id"), claudeID);
  EXPECT_EQ(s[1].cwd, copyDir_);
  EXPECT_EQ(s[1].env.count("CLAUDE_CODE_DISABLE_ALTERNATE_SCREEN"), 0u);
  ASSERT_EQ(call("POST", "/dovrel/api/sessions/" + id + "/end", ownerToken_).status, 200);

  // With a transcript the conversation is resumed.
  ASSERT_TRUE(base::MkdirAll(ownerHome_ + "/.claude/projects/-some-dir", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(ownerHome_ + "/.claude/projects/-some-dir/" + claudeID + ".jsonl", "{}\n", 0600));
  cont = call("POST", "/dovrel/api/sessions/" + id + "/continue", ownerToken_);
  ASSERT_EQ(cont.status, 200) << cont.body;
  EXPECT_EQ(cont.body["live"]["resumed"], true);
  s = starts();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].option("--resume"), claudeID);
  EXPECT_FALSE(s[2].has("--session-id"));
  EXPECT_EQ(s[2].env["CLAUDE_CODE_DISABLE_ALTERNATE_SCREEN"], "1");
  ASSERT_EQ(call("POST", "/dovrel/api/sessions/" + id + "/end", ownerToken_).status, 200);
  EXPECT_EQ(row(id)["status"], "ended");
}

TEST_F(SessionRoutes, RefusalsBeforeAnythingStarts) {
  start();
  const std::string otherCopy = registerCopy(member_.id, "mira", "dev-1-mira");
  struct Case {
    std::string name;
    std::string token;
    json body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"agent", agentToken_, {{"issue", issue_.identifier}, {"work_copy_id", copyID_}}, 403, "agent_not_supported"},
      {"no credential", "", {{"issue", issue_.identifier}}, 401, "not_logged_in"},
      {"bad issue", ownerToken_, {{"issue", "not an issue"}}, 400, "invalid_request"},
      {"renderer case", ownerToken_, {{"issue", issue_.identifier}, {"renderer", "Classic"}}, 400, "invalid_request"},
      {"unknown copy", ownerToken_, {{"issue", issue_.identifier}, {"work_copy_id", "nope"}}, 404, "not_found"},
      {"another's copy", ownerToken_, {{"issue", issue_.identifier}, {"work_copy_id", otherCopy}}, 403, "not_owner"},
  };
  for (const Case& c : cases) {
    reply r = create(c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.name << " " << r.body;
  }
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(fake_.Rows("sessions").empty());
}

TEST_F(SessionRoutes, TheLimitAndAnOlderClaudeCode) {
  ASSERT_TRUE(base::MkdirAll(home_ + "/.fakeagent", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.fakeagent/version", "2.0.44 (Claude Code)\n", 0644));
  start({"DOVREL_SESSION_LIMIT=1"});
  reply first = create(ownerToken_, {{"issue", issue_.identifier}, {"work_copy_id", copyID_}});
  ASSERT_EQ(first.status, 201) << first.body << dovreld_->Log();
  std::vector<agentStart> s = starts();
  ASSERT_EQ(s.size(), 1u);
  const json settings = base::ParseJSON(s[0].settings).value_or(nullptr);
  ASSERT_TRUE(settings.is_object());
  EXPECT_FALSE(settings["hooks"].contains("PermissionRequest"));

  reply second = create(ownerToken_, {{"issue", issue_.identifier}, {"work_copy_id", copyID_}});
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(second.code(), "session_limit");
  EXPECT_EQ(second.body["error"]["details"], json({{"limit", 1}, {"running", 1}}));
  EXPECT_EQ(fake_.Rows("sessions").size(), 1u);

  // Once the first ended, the place is free again.
  const std::string id = first.body["session"]["id"];
  ASSERT_EQ(call("POST", "/dovrel/api/sessions/" + id + "/end", ownerToken_).status, 200);
  reply third = create(ownerToken_, {{"issue", issue_.identifier}, {"work_copy_id", copyID_}});
  EXPECT_EQ(third.status, 201) << third.body;
}

TEST_F(SessionRoutes, AnAgentThatExitsAtOnceFailsTheStart) {
  ASSERT_TRUE(base::WriteFileAtomic(ownerHome_ + "/.fakeagent/args", "--banner=no model configured\n--exit=3\n", 0644));
  start();
  reply r = create(ownerToken_, {{"issue", issue_.identifier}, {"work_copy_id", copyID_}});
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.code(), "start_failed");
  EXPECT_THAT(r.body["error"]["message"].get<std::string>(), HasSubstr("3"));
  EXPECT_THAT(r.body["error"]["details"]["stderr"].get<std::string>(), HasSubstr("no model configured"));
  auto rows = fake_.Rows("sessions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "ended");

  // The place was given back.
  ASSERT_TRUE(base::Remove(ownerHome_ + "/.fakeagent/args"));
  EXPECT_EQ(create(ownerToken_, {{"issue", issue_.identifier}, {"work_copy_id", copyID_}}).status, 201);
}

TEST_F(SessionRoutes, ContinueChecksTheRecordedStartDirectory) {
  start();
  auto putRow = [&](const std::string& id, const std::string& startDir) {
    fake_.PutRow("sessions", nlohmann::ordered_json{{"id", id},
                                                    {"workspace_id", ws_.id},
                                                    {"issue_id", issue_.id},
                                                    {"project", "alpha"},
                                                    {"member_user_id", owner_.id},
                                                    {"member_name", "zhang"},
                                                    {"work_copy_id", nullptr},
                                                    {"start_dir", startDir},
                                                    {"status", "ended"},
                                                    {"ended_reason", "idle"},
                                                    {"claude_session_ids", nlohmann::ordered_json::array()},
                                                    {"claude_session_id", ""}});
  };
  struct Case {
    std::string startDir;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"projects/alpha/code/dev-1", 400, "invalid_request"},
      {root_ + "/projects/alpha/code/main", 400, "invalid_request"},
      {root_ + "/projects/alpha/code/gone", 409, "start_dir_gone"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "0c0ffee0-0000-4000-8000-00000000000" + std::to_string(++n);
    putRow(id, c.startDir);
    reply r = call("POST", "/dovrel/api/sessions/" + id + "/continue", ownerToken_);
    EXPECT_EQ(r.status, c.status) << c.startDir << " " << r.body;
    EXPECT_EQ(r.code(), c.code) << c.startDir;
  }
  EXPECT_EQ(call("POST", "/dovrel/api/sessions/not-a-uuid/continue", ownerToken_).code(), "not_found");

  // A row without a conversation id and without a work copy: the copy is found by its directory,
  // and a new conversation id is recorded.
  const std::string id = "0c0ffee0-0000-4000-8000-000000000009";
  putRow(id, copyDir_ + "/");
  reply r = call("POST", "/dovrel/api/sessions/" + id + "/continue", ownerToken_);
  ASSERT_EQ(r.status, 200) << r.body << dovreld_->Log();
  EXPECT_EQ(r.body["live"]["resumed"], false);
  const std::string claudeID = r.body["session"]["claude_session_id"];
  EXPECT_EQ(claudeID.size(), 36u);
  std::vector<agentStart> s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].option("--session-id"), claudeID);
  EXPECT_EQ(s[0].option("--name"), "dev-1");  // the copy was found
  EXPECT_EQ(s[0].cwd, copyDir_);
  ASSERT_EQ(call("POST", "/dovrel/api/sessions/" + id + "/end", ownerToken_).status, 200);
}

// A conversation belongs to the person whose session reported it first: a member's row that names
// the owner's conversation does not resume it, and the owner's record is not the member's to
// read, though the owner's session row is.
TEST_F(SessionRoutes, AnotherPersonsConversationIsNeitherResumedNorRead) {
  start();
  const std::string conversation = base::NewUUID();
  registerCopy(member_.id, "mira", "mira-dev-1");
  auto putRow = [&](const std::string& id, const fp::User& who, const std::string& name, const std::string& dir,
                    const std::string& at) {
    fake_.PutRow("sessions", nlohmann::ordered_json{{"id", id},
                                                    {"workspace_id", ws_.id},
                                                    {"issue_id", issue_.id},
                                                    {"project", "alpha"},
                                                    {"member_user_id", who.id},
                                                    {"member_name", name},
                                                    {"work_copy_id", nullptr},
                                                    {"start_dir", root_ + "/projects/alpha/code/" + dir},
                                                    {"status", "ended"},
                                                    {"ended_reason", "idle"},
                                                    {"claude_session_ids", {conversation}},
                                                    {"claude_session_id", conversation},
                                                    {"created_at", at}});
  };
  const std::string owners = "0c0ffee0-0000-4000-8000-00000000a001", members = "0c0ffee0-0000-4000-8000-00000000a002";
  putRow(owners, owner_, "zhang", "dev-1", "2026-03-01T10:00:00Z");
  putRow(members, member_, "mira", "mira-dev-1", "2026-03-01T11:00:00Z");
  ASSERT_TRUE(base::MkdirAll(home_ + "/.claude/projects/-some-dir", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.claude/projects/-some-dir/" + conversation + ".jsonl", "{}\n", 0600));

  reply cont = call("POST", "/dovrel/api/sessions/" + members + "/continue", memberToken_);
  EXPECT_EQ(cont.status, 403) << cont.body;
  EXPECT_EQ(cont.code(), "not_owner");
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(call("GET", "/dovrel/api/sessions/" + owners + "/messages", memberToken_).code(), "not_owner");
  EXPECT_EQ(call("GET", "/dovrel/api/sessions/" + owners, memberToken_).status, 200);
}

// dovreld killed while a browser watches an agent that prints without a pause: the next dovreld
// takes the session over, the browser comes back, and its screen is the one a client that never
// left sees, byte for byte the agent's output.
TEST_F(SessionRoutes, AKilledServiceLosesNoScreen) {
  ASSERT_TRUE(base::WriteFileAtomic(ownerHome_ + "/.fakeagent/args", "--banner=agent ready\n--commands\n", 0644));
  // The holder keeps its screen from the output it retains: a ring larger than all the agent
  // prints while no service runs (a slow start, as under a sanitizer, takes seconds), so that the
  // screen can be drawn from the whole output. Past its ring a screen is rebuilt from the ring's
  // tail, which cannot know where the one endless line printed here wrapped before it.
  const std::vector<std::string> env = {"DOVREL_SESSION_BUFFER=" + std::to_string(64 << 20)};
  start(env);
  reply made = create(ownerToken_, {{"issue", issue_.identifier}, {"work_copy_id", copyID_}});
  ASSERT_EQ(made.status, 201) << made.body << dovreld_->Log();
  const std::string id = made.body["session"]["id"];
  auto dial = [&](const std::string& query) {
    base::http::Headers h;
    h.Set("Authorization", "Bearer " + ownerToken_);
    auto ws = base::http::Dial(base::Context::Background().WithTimeout(10s),
                               "ws://" + addr_ + "/dovrel/api/sessions/" + id + "/ws?v=2" + query, h);
    EXPECT_TRUE(ws) << ws.error().message() << dovreld_->Log();
    return ws ? std::move(*ws) : nullptr;
  };

  page b{.ws = dial("")};
  ASSERT_TRUE(b.ws);
  ASSERT_TRUE(b.until([&] { return b.ready && shows(b.term.get(), "agent ready"); }));
  const int cols = b.term->Cols(), rows = b.term->Rows();
  ASSERT_TRUE(b.ws->WriteBinary("stream\r", 10s));
  const uint64_t from = b.pos;
  ASSERT_TRUE(b.until([&] { return b.pos >= from + (256 << 10); }));

  dovreld_->Signal(SIGKILL);
  ASSERT_TRUE(dovreld_->WaitExit(10s));
  std::string why;
  EXPECT_FALSE(b.until([] { return false; }, &why));
  const std::string oldLog = dovreld_->Log();
  start(env, addr_);

  // The page reattaches from where its screen stands; the agent printed on meanwhile.
  const uint64_t left = b.pos;
  b.ws = dial("&cols=" + std::to_string(cols) + "&rows=" + std::to_string(rows) + "&since=" + std::to_string(left) +
              "&epoch=" + b.epoch);
  ASSERT_TRUE(b.ws);
  b.ready = false;
  ASSERT_TRUE(b.until([&] { return b.ready; }));
  const uint64_t back = b.pos;
  EXPECT_GT(back, left) << "the agent printed on while no service ran";
  ASSERT_TRUE(b.until([&] { return b.pos >= back + (256 << 10); }));
  ASSERT_TRUE(b.ws->WriteBinary("say end\r", 10s));
  ASSERT_TRUE(b.until([&] { return shows(b.term.get(), "stream done") && b.term->GetCursor().y > 0 &&
                                   screenOf(*b.term)[b.term->GetCursor().y - 1] == "end"; }));

  // The holder's own view, drawn from scratch, and the agent's output fed to a screen model whole.
  const std::string sock = [&] {
    for (const std::string& name : base::ReadDirNames(dir_ + "/s").value_or(std::vector<std::string>{})) {
      if (name.starts_with(base::ToLower(id) + "-")) return dir_ + "/s/" + name + "/sock";
    }
    return std::string();
  }();
  auto hc = testkit::holdclient::Client::Dial(sock);
  ASSERT_TRUE(hc) << sock << ": " << hc.error().message();
  ASSERT_TRUE(hc->Send({.op = "attach", .proto = dovrelapi::kHolderProto, .cols = cols, .rows = rows, .snapshot = true}));
  auto hello = hc->ReadEvent();
  ASSERT_TRUE(hello && hello->type == "hello") << (hello ? hello->type : hello.error().message());
  auto snap = hc->ReadEvent();
  ASSERT_TRUE(snap && snap->type == "snapshot") << (snap ? snap->type : snap.error().message());
  vt::Terminal holder(static_cast<int>(snap->cols), static_cast<int>(snap->rows));
  holder.Feed(snap->data);

  const std::string head = "agent ready\r\n", tail = "\r\nstream done\r\nend\r\n";
  ASSERT_GT(snap->seq, head.size() + tail.size());
  const uint64_t streamed = snap->seq - head.size() - tail.size();
  ASSERT_EQ(streamed % 4096, 0u) << "the agent prints whole blocks";
  std::string block(4096, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  vt::Terminal agent(cols, rows);
  agent.Feed(head);
  for (uint64_t n = 0; n < streamed; n += block.size()) agent.Feed(block);
  agent.Feed(tail);

  EXPECT_EQ(b.pos, snap->seq) << "the page stands where the holder's output ends";
  EXPECT_EQ(screenOf(*b.term), screenOf(agent));
  EXPECT_EQ(screenOf(holder), screenOf(agent));
  EXPECT_THAT(dovreld_->Lines("session adopted"), Contains(HasSubstr("session=" + id))) << oldLog;
}


// A member's session after the owner started one: its agent runs as the member in a sandbox of the
// member's own. `lab` there is the member; the owner's home, token and Claude files, the service's
// secrets, its environment and the session sockets are out of reach; the member's own copy is
// writable and the owner's is not. The agent stand-in looks around at its start and leaves what it
// found in the member's copy.
TEST_F(SessionRoutes, AMembersSessionSeesOnlyWhatIsTheirs) {
  start();
  reply owners = create(ownerToken_, {{"issue", issue_.identifier}, {"work_copy_id", copyID_}});
  ASSERT_EQ(owners.status, 201) << owners.body << dovreld_->Log();
  ASSERT_TRUE(base::Stat(ownerHome_ + "/.talvora/config.json").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(ownerHome_ + "/.claude/.credentials.json", "owner-claude-login\n", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/etc/gitea-token", "gitea-secret\n", 0600));

  const std::string memberCopy = root_ + "/projects/alpha/code/dev-1-mira";
  const std::string memberCopyID = registerCopy(member_.id, "mira", "dev-1-mira");
  const std::string out = memberCopy + "/probe.out";
  const std::string key = fake_.service_key();
  const std::string script = base::Join(
      std::vector<std::string>{
          "{ lab whoami 2>&1 | sed 's/^/whoami: /'",
          "cat " + ownerHome_ + "/.talvora/config.json >/dev/null 2>&1 && echo OWNER-TOKEN-READ",
          "cat " + ownerHome_ + "/.claude/.credentials.json >/dev/null 2>&1 && echo OWNER-CLAUDE-READ",
          "cat " + home_ + "/.claude.json >/dev/null 2>&1 && echo SERVICE-HOME-READ",
          "cat " + root_ + "/etc/gitea-token >/dev/null 2>&1 && echo GITEA-TOKEN-READ",
          "for f in /proc/[0-9]*/environ; do tr '\\0' '\\n' <$f 2>/dev/null; done | grep -q -e DOVREL_SERVICE_KEY -e '" +
              key + "' && echo SERVICE-KEY-SEEN",
          "find " + dir_ + "/s -name sock 2>/dev/null | grep -q . && echo SOCKET-SEEN",
          "find " + dir_ + "/s -name holder.json 2>/dev/null | grep -q . && echo HOLDER-SPEC-SEEN",
          "touch " + copyDir_ + "/member-was-here 2>/dev/null && echo OWNER-COPY-WRITTEN",
          "touch " + memberCopy + "/mine && echo MINE-WRITTEN",
          "echo home=$HOME; } >" + out + ".tmp 2>&1; mv " + out + ".tmp " + out,
      },
      "; ");
  const std::string memberHome = personHome(member_.id);
  ASSERT_TRUE(base::MkdirAll(memberHome + "/.fakeagent", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(memberHome + "/.fakeagent/args", "--run=" + script + "\n--banner=looked\n", 0600));

  reply members = create(memberToken_, {{"issue", issue_.identifier}, {"work_copy_id", memberCopyID}});
  ASSERT_EQ(members.status, 201) << members.body << dovreld_->Log();
  ASSERT_TRUE(base::Eventually([&] { return base::Stat(out).has_value(); })) << dovreld_->Log();
  const std::string found = base::ReadRegularFile(out).value_or("");
  EXPECT_THAT(found, HasSubstr("whoami: ")) << found;
  EXPECT_THAT(found, HasSubstr("mira")) << found;
  EXPECT_THAT(found, ::testing::Not(HasSubstr("zhang@example.test"))) << found;
  for (const char* leak : {"OWNER-TOKEN-READ", "OWNER-CLAUDE-READ", "SERVICE-HOME-READ", "GITEA-TOKEN-READ",
                           "SERVICE-KEY-SEEN", "SOCKET-SEEN", "HOLDER-SPEC-SEEN", "OWNER-COPY-WRITTEN"}) {
    EXPECT_THAT(found, ::testing::Not(HasSubstr(leak))) << found;
  }
  EXPECT_THAT(found, HasSubstr("MINE-WRITTEN")) << found;
  EXPECT_THAT(found, HasSubstr("home=" + memberHome)) << found;
  EXPECT_FALSE(base::Stat(copyDir_ + "/member-was-here").has_value());
  // The member's own token sits in the member's own home; the owner's is untouched.
  const json mine = base::ParseJSON(base::ReadRegularFile(memberHome + "/.talvora/config.json").value_or("")).value_or(nullptr);
  const json theirs = base::ParseJSON(base::ReadRegularFile(ownerHome_ + "/.talvora/config.json").value_or("")).value_or(nullptr);
  ASSERT_TRUE(mine.is_object() && theirs.is_object());
  EXPECT_NE(mine["token"], theirs["token"]);
  EXPECT_EQ(base::Stat(memberHome).value().st_mode & 0777, 0700u);
}

// Where bubblewrap cannot run, a member's session is refused naming what is missing, before any
// row is made; the owner's still starts.
TEST_F(SessionRoutes, WithoutBubblewrapOnlyTheOwnerStarts) {
  start({"DOVREL_BWRAP=" + dir_ + "/no-such-bwrap"});
  const std::string memberCopyID = registerCopy(member_.id, "mira", "dev-1-mira");
  reply refused = create(memberToken_, {{"issue", issue_.identifier}, {"work_copy_id", memberCopyID}});
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.code(), "sandbox_unavailable");
  EXPECT_EQ(refused.body["error"]["details"]["missing"], "bubblewrap is not installed");
  EXPECT_TRUE(fake_.Rows("sessions").empty());

  reply owners = create(ownerToken_, {{"issue", issue_.identifier}, {"work_copy_id", copyID_}});
  EXPECT_EQ(owners.status, 201) << owners.body;
  EXPECT_THAT(dovreld_->Log(), HasSubstr("sandbox unavailable"));
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
