#include "research/cmd/dovreld/sessions/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/sessions/page_testing.h"
#include "research/cmd/dovreld/server.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld::sessions {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Sets just the two fields that the list test varies; both strings are taken by value and moved
// into the project.
std::shared_ptr<const project::Project> project(std::string name, std::string talvora) {
  auto p = std::make_shared<project::Project>();
  p->Name = std::move(name);
  p->TalvoraProject = std::move(talvora);
  return p;
}

// One settings field can hold either a platform project's id or its title, and the shape of the
// text decides which. The expected value is a string, so key order counts here too.
TEST(ProjectList, PlatformProjectsNamedByIDOrByTitle) {
  workcopy::Projects none;
  // No projects must give an empty array, not null.
  EXPECT_EQ(base::MarshalJSON(projectList(none)).value(), R"({"projects":[]})");

  workcopy::Projects ps;
  // The first value has the full id form once its spaces are trimmed, so it comes out in lower
  // case as talvora_project_id, and the title falls back to the name "alpha". "Vision Lab" is no
  // id and becomes the title. "0a1b2c3d-4e5f" has only two of the five groups, so it is a title as
  // well and the id stays empty.
  ps.List = {project("alpha", " 0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D "), project("vision", "Vision Lab"),
             project("zeta", "0a1b2c3d-4e5f")};
  EXPECT_EQ(base::MarshalJSON(projectList(ps)).value(),
            R"({"projects":[)"
            R"({"name":"alpha","talvora_project_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","title":"alpha","subprojects":[]},)"
            R"({"name":"vision","talvora_project_id":"","title":"Vision Lab","subprojects":[]},)"
            R"({"name":"zeta","talvora_project_id":"","title":"0a1b2c3d-4e5f","subprojects":[]}]})");
}

TEST(MessagesBody, PassesTheRecordsTextsAsTheyAre) {
  transcript::Record rec;
  // A segment whose transcript was not found still appears in the answer, with zero counts, a null
  // started_at and empty arrays.
  rec.segments = {{"11111111-1111-4111-8111-111111111111", false, {}}};
  rec.messages = {R"({"seq":2,"type":"prompt","content":"a \u003c b","segment":0})"};
  rec.truncated = true;
  EXPECT_EQ(base::MarshalJSON(messagesBody("s-1", rec, false)).value(),
            R"({"session_id":"s-1","segments":[{"claude_session_id":"11111111-1111-4111-8111-111111111111",)"
            R"("found":false,"version":"","entries":0,"messages":0,"started_at":null,"unknown_entry_types":[],)"
            R"("unknown_block_types":[],"agents":[]}],"messages":[{"seq":2,"type":"prompt","content":"a \u003c b",)"
            R"("segment":0}],"running":false,"truncated":true})");
}

// The project route through the whole server, with the terminal on and the stand-in platform.
class ProjectsRoute : public ::testing::Test {
 protected:
  // The platform must be running and seeded first, because its URL and service key go into the
  // settings. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(platform_.Start());
    seed_ = testkit::fakeplatform::SeedLocal(platform_, "lab", "LAB");
    std::string root = tmp_.path() + "/root", home = tmp_.path() + "/home";
    ASSERT_TRUE(testkit::teamroot::Make(root));
    ASSERT_TRUE(base::MkdirAll(home, 0755));
    // PATH below holds only the temporary directory, so looking up systemd-run through these
    // settings finds this script, which does nothing and exits with 0.
    ASSERT_TRUE(base::WriteFileAtomic(tmp_.path() + "/systemd-run", "#!/bin/sh\n", 0755));
    dovreld::testing::Env env = {{"DOVRELD_ADDR", "127.0.0.1:8090"},
                        {"TALVORA_BACKEND", platform_.URL()},
                        {"LUMBRANT_ROOT", root},
                        {"DOVREL_SERVICE_KEY", platform_.service_key()},
                        {"DOVREL_WORKSPACE_SLUG", "lab"},
                        {"DOVREL_OWNER", "zhang"},
                        {"HOME", home},
                        {"DOVREL_ENTRY_URL", "https://lab.example.com"},
                        {"PATH", tmp_.path()}};
    // Settings are looked up in the map, so the variables of the process running the tests are not
    // changed.
    auto cfg = loadConfig(dovreld::testing::MapLookup(env));
    ASSERT_TRUE(cfg) << cfg.error().message();
    server_ = newServer(log_.log(), std::move(*cfg));
    ASSERT_NE(server_->term, nullptr);
    root_ = server_->routes();
  }

  // Answers GET /dovrel/api/projects with the bearer token (none when empty).
  std::pair<int, nlohmann::json> get(const std::string& token) {
    base::http::Request r("GET", "/dovrel/api/projects");
    r.set_host("127.0.0.1:8090");
    if (!token.empty()) r.headers().Set("Authorization", "Bearer " + token);
    base::http::ResponseRecorder w;
    root_(r, w);
    // A body that is not JSON becomes null. Indexing null by key yields null again, so the
    // callers' checks fail with a message instead of throwing.
    return {w.status(), base::ParseJSON(w.body()).value_or(nullptr)};
  }

  // Members are destroyed in reverse order, so the handler and the server go before the log, the
  // directory and the platform they were built on.
  testkit::fakeplatform::Platform platform_;
  testkit::fakeplatform::Seeded seed_;
  dovreld::testing::TempDir tmp_;
  dovreld::testing::CapturedLog log_;
  std::unique_ptr<server> server_;
  base::http::Handler root_;
};

TEST_F(ProjectsRoute, MembersGetTheLoadedProjects) {
  auto [status, body] = get(seed_.member_token);
  ASSERT_EQ(status, 200) << body;
  std::vector<std::string> names;
  for (const auto& p : body["projects"]) names.push_back(p["name"]);
  EXPECT_EQ(names, testkit::teamroot::kLoaded);
  // Both sides are parsed objects here, so key order does not matter, unlike in the string
  // comparison of the list test.
  EXPECT_EQ(body["projects"][4], nlohmann::json::parse(
                                     R"({"name":"vision","talvora_project_id":"","title":"Vision Lab","subprojects":[]})"));
  // The fixture's bad project files are left out, each with a warn line.
  EXPECT_THAT(log_.lines(), Contains(::testing::StartsWith("level=WARN msg=\"project file skipped\" problem=")));
}

TEST_F(ProjectsRoute, CallersThePlatformDoesNotKnowAndAgentsAreRefused) {
  struct Case {
    std::string token;
    int status;
    std::string code;
  };
  // A missing token and an unknown one get the same 401. The agent's token is recognised, and is
  // refused with 403 for what it is.
  for (const Case& c : {Case{"", 401, "not_logged_in"}, Case{"tp_nobody", 401, "not_logged_in"},
                        Case{seed_.agent_token, 403, "agent_not_supported"}}) {
    auto [status, body] = get(c.token);
    EXPECT_EQ(status, c.status) << c.token << " " << body;
    EXPECT_EQ(body["error"]["code"], c.code) << c.token;
  }
}


// The terminal as newServer builds it from the environment: process units, the agent stand-in as
// Claude Code, and the live table that the context route counts.
TEST(ServerTerminal, BuiltFromSettingsAndCountedByTheContextRoute) {
  testkit::fakeplatform::Platform platform;
  ASSERT_TRUE(platform.Start());
  auto seed = testkit::fakeplatform::SeedLocal(platform, "lab", "LAB");
  dovreld::testing::TempDir tmp;
  const std::string root = tmp.path() + "/root", home = tmp.path() + "/home", bin = DOVREL_BIN_DIR;
  ASSERT_TRUE(testkit::teamroot::Make(root));
  ASSERT_TRUE(base::MkdirAll(home, 0755));
  // Unlike the fixture's settings, these choose process units and name their directory, the
  // program run as the agent and a limit of 3 sessions.
  dovreld::testing::Env env = {{"DOVRELD_ADDR", "127.0.0.1:8090"},
                      {"TALVORA_BACKEND", platform.URL()},
                      {"LUMBRANT_ROOT", root},
                      {"DOVREL_SERVICE_KEY", platform.service_key()},
                      {"DOVREL_WORKSPACE_SLUG", "lab"},
                      {"DOVREL_OWNER", "zhang"},
                      {"HOME", home},
                      {"DOVREL_ENTRY_URL", "https://lab.example.com"},
                      {"DOVREL_UNITS", "proc"},
                      {"DOVREL_UNITS_DIR", tmp.path() + "/u"},
                      {"DOVREL_BIN_DIR", bin},
                      {"DOVREL_CLAUDE_BIN", bin + "/fakeagent"},
                      {"DOVREL_SESSION_SOCKET_DIR", tmp.path() + "/s"},
                      {"DOVREL_SESSION_LIMIT", "3"}};
  auto cfg = loadConfig(dovreld::testing::MapLookup(env));
  ASSERT_TRUE(cfg) << cfg.error().message();
  dovreld::testing::CapturedLog log;
  std::unique_ptr<server> s = newServer(log.log(), std::move(*cfg));
  ASSERT_NE(s->term, nullptr);
  base::http::Handler root_ = s->routes();
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/u", 0700));

  const std::string id = newUUID();
  // The row has to exist on the platform before the session ends, since the end is recorded in it
  // and read back in the last check.
  platform.PutRow("sessions", nlohmann::ordered_json{{"id", id},
                                                     {"workspace_id", seed.workspace.id},
                                                     {"member_user_id", seed.owner.id},
                                                     {"member_name", "zhang"},
                                                     {"status", "running"}});
  ASSERT_TRUE(base::MkdirAll(s->term->service.sessionDir("zhang", id), 0700));
  ASSERT_TRUE(base::MkdirAll(home + "/.fakeagent", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/.fakeagent/args", "--echo\n", 0644));
  launchRequest req;
  req.session.id = id;
  req.session.workspace_id = seed.workspace.id;
  req.session.member_user_id = seed.owner.id;
  req.member = "zhang";
  req.claudeID = newUUID();
  req.startDir = home;
  req.systemPromptFile = home + "/system.md";
  // The place is reserved before the launch and handed to addLive with the session. The context
  // route must then report one running session, not two.
  auto res = s->term->service.reserve(seed.owner.id);
  ASSERT_TRUE(res);
  auto l = s->term->service.launch(base::Context::Background(), req);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_TRUE(s->term->service.addLive(*l, *res));
  // The unit's name joins the session id and the launch's nonce; its pid file shows that a process
  // unit was really started.
  EXPECT_TRUE(base::Stat(tmp.path() + "/u/dovrel-session-" + id + "-" + (*l)->nonce + ".pid"));

  base::http::Request r("GET", "/dovrel/api/context?issue=" + seed.issues[0].identifier);
  r.set_host("127.0.0.1:8090");
  r.headers().Set("Authorization", "Bearer " + seed.owner_token);
  base::http::ResponseRecorder w;
  root_(r, w);
  ASSERT_EQ(w.status(), 200) << w.body();
  auto body = base::ParseJSON(w.body()).value();
  // The limit of 3 comes from DOVREL_SESSION_LIMIT and the 1 from the live table, so the route and
  // the launch must share that table.
  EXPECT_EQ(body["terminal"], nlohmann::json::parse(R"({"enabled":true,"running":1,"limit":3})"));

  (*l)->stop("manual", std::chrono::milliseconds(100));
  // Stopping only begins the end of the session. The two checks below hold once it has settled, so
  // wait for that first; 30 s is the upper bound, not the usual time.
  ASSERT_TRUE((*l)->awaitSettled(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(s->live->runningFor(seed.owner.id), 0);
  EXPECT_EQ(platform.Rows("sessions")[0]["ended_reason"], "manual");
}

// The browser terminal checks its caller before the upgrade, with ordinary JSON answers.
TEST_F(ProjectsRoute, TerminalCallersAreCheckedBeforeTheUpgrade) {
  // The row says "running" but nothing is launched for it, so the owner gets past every check and
  // ends at 409, session_not_running.
  const std::string id = "5e55a0b1-0000-4000-8000-00000000001f";
  platform_.PutRow("sessions", {{"id", id},
                                {"workspace_id", seed_.workspace.id},
                                {"member_user_id", seed_.owner.id},
                                {"member_name", "zhang"},
                                {"status", "running"}});
  struct Case {
    std::string name;
    std::string token, cookie, origin;
    std::string id;
    int status;
    std::string code;
  };
  const std::string cookie = std::string(kLoginCookie) + "=" + seed_.owner_login.cookie;
  const std::string entry = "https://lab.example.com";
  // Origin matters for the cookie: without one, or with a foreign one, the owner's own login is
  // refused as bad_origin. A bearer token from the same foreign site gets further and fails on
  // ownership, as not_owner. The malformed id "..%2f" is an escaped "../" and gets the same 404 as
  // a well-formed id without a row.
  const Case cases[] = {
      {"cookie without Origin", "", cookie, "", id, 403, "bad_origin"},
      {"cookie from another site", "", cookie, "https://evil.example", id, 403, "bad_origin"},
      {"owner from the entry, nothing runs here", "", cookie, entry, id, 409, "session_not_running"},
      {"another member's token from any site", seed_.member_token, "", "https://evil.example", id, 403, "not_owner"},
      {"unknown session", "", cookie, entry, "5e55a0b1-0000-4000-8000-0000000000ff", 404, "not_found"},
      {"not a session id", "", cookie, entry, "..%2f", 404, "not_found"},
      {"agent token", seed_.agent_token, "", "", id, 403, "agent_not_supported"},
      {"nobody", "", "", "", id, 401, "not_logged_in"},
  };
  for (const Case& c : cases) {
    base::http::Request r("GET", "/dovrel/api/sessions/" + c.id + "/ws?v=2");
    askUpgrade(r, c.token, c.cookie, c.origin);
    r.set_host("127.0.0.1:8090");
    base::http::ResponseRecorder w;
    root_(r, w);
    EXPECT_EQ(w.status(), c.status) << c.name << " " << w.body();
    EXPECT_EQ(base::ParseJSON(w.body()).value_or(nullptr)["error"]["code"], c.code) << c.name;
  }
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
