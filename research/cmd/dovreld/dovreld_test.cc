// Starts the real dovreld program on a free loopback port and talks to it over HTTP.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Dovreld;
using testing::Listener;
using testing::freeAddr;

// Runs dovreld as a separate process and judges it from outside, by its HTTP answers, its log and
// its exit status. The environment is built in layers: PlatformOnly gives the least it starts
// with, WorkOn appends the work copy settings, and WorkOnWith swaps in the URL and key of a
// started fake platform. Tests that send requests wait for AwaitHealthy first and then go through
// Do, which reduces an answer to this struct. Tests of a failed start skip that wait and read the
// exit status and the log instead.
struct reply {
  // Stays 0 when no answer came at all, which no HTTP status equals, so a failed request cannot
  // pass a status check.
  int status = 0;
  std::string body;
  // Taken from error.code of a JSON body; empty when the body is not a JSON object or has no error
  // member.
  std::string code;
  base::http::Headers headers;
};

// gtest builds a new fixture for each test, so the folders and the log file under tmp_ are not
// shared between tests.
class DovreldTest : public ::testing::Test {
 protected:
  // The paths are set before anything is made under them, since WorkOn reads both later. A failed
  // ASSERT here makes gtest skip the test body.
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    home_ = tmp_.path() + "/home";
    ASSERT_TRUE(testkit::teamroot::Make(root_).has_value());
    ASSERT_TRUE(base::MkdirAll(home_, 0755).has_value());
  }

  std::vector<std::string> PlatformOnly(const std::string& addr) const {
    return {"DOVRELD_ADDR=" + addr, "TALVORA_BACKEND=127.0.0.1:9", "DOVRELD_LOG_LEVEL=debug", "PATH=/usr/bin:/bin"};
  }

  // Work copies on against the platform at url with its service key.
  std::vector<std::string> WorkOnWith(const std::string& addr, const std::string& url, const std::string& key) const {
    // Entries are rewritten in place rather than appended, because a name listed twice would leave
    // it to the reader of the environment which value counts. The loop takes references so that
    // the writes reach the vector.
    std::vector<std::string> env = WorkOn(addr);
    for (std::string& v : env) {
      if (v.starts_with("TALVORA_BACKEND=")) v = "TALVORA_BACKEND=" + url;
      if (v.starts_with("DOVREL_SERVICE_KEY=")) v = "DOVREL_SERVICE_KEY=" + key;
    }
    return env;
  }

  // Work copies on, with process units; runs, GPU machines and previews off.
  std::vector<std::string> WorkOn(const std::string& addr) const {
    std::vector<std::string> env = PlatformOnly(addr);
    // The bare literals are wrapped in std::string because a braced list in a range-for needs one
    // element type; mixed with the concatenated strings they would not compile.
    for (std::string v : {"LUMBRANT_ROOT=" + root_, std::string("DOVREL_SERVICE_KEY=svc-key"),
                          std::string("DOVREL_WORKSPACE_SLUG=lab"), std::string("DOVREL_OWNER=zhang"), "HOME=" + home_,
                          std::string("DOVREL_ENTRY_URL=http://127.0.0.1:9"), std::string("DOVREL_UNITS=proc"),
                          std::string("DOVREL_RUNS_ENABLED=false"), "DOVREL_SESSION_SOCKET_DIR=" + tmp_.path()}) {
      env.push_back(v);
    }
    return env;
  }

  // A body of nullopt and an empty string are different requests to the client, so leave the
  // argument out when no body is meant.
  reply Do(const std::string& method, const std::string& addr, const std::string& path,
           std::optional<std::string> body = std::nullopt, std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::http::ClientRequest req{.method = method, .url = "http://" + addr + path, .body = std::move(body)};
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    base::Result<base::http::ClientResponse> got = client_.Do(base::Context::Background(), req);
    // A transport failure is not reported here. The caller gets an empty reply, and its own status
    // or body check fails.
    if (!got) return {};
    reply r{.status = got->status, .body = got->body, .headers = got->headers};
    // Parsing is tried on whatever came back, so a plain text body such as "ok" or a success
    // without an error member just leaves code empty.
    if (auto v = base::ParseJSON(got->body); v && v->is_object() && v->contains("error")) {
      r.code = (*v)["error"].value("code", "");
    }
    return r;
  }

  // The Dovreld objects are locals of the test bodies, so their destructors end the process before
  // this folder's owner is destroyed.
  testing::TempDir tmp_;
  std::string root_, home_;
  // A proxy named in the environment must not catch the loopback calls, and without keep-alive no
  // idle connection is held open when a test tells the program to stop.
  base::http::Client client_{base::http::ClientOptions{.timeout = 5s, .env_proxy = false, .keep_alive = false}};
};

TEST_F(DovreldTest, ServesTheFrameWithEveryFeatureOffAndStopsOnSIGTERM) {
  std::string addr = freeAddr();
  Dovreld d(tmp_.path(), PlatformOnly(addr));
  // Has to be fatal: without a listening program, all the checks below would fail with status 0
  // and hide the cause, which is in the log.
  ASSERT_TRUE(d.AwaitHealthy()) << d.Log();

  reply health = Do("GET", addr, "/dovrel/healthz");
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(health.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(health.headers.Get("Cache-Control"), "no-store");
  reply head = Do("HEAD", addr, "/dovrel/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  reply post = Do("POST", addr, "/dovrel/healthz");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.Get("Allow"), "GET, HEAD");

  struct Case {
    std::string method, path;
    int status;
    std::string code;
  };
  // No credentials are sent, so a 503 here also shows that a feature that is off answers before
  // any login check. The method counts too: GET on work-copies is a known route that is off, while
  // PUT on the same path is unknown and gets 404.
  const Case cases[] = {
      {"GET", "/dovrel/api/nothing", 404, "not_found"},
      {"PUT", "/dovrel/api/work-copies", 404, "not_found"},
      {"GET", "/dovrel/api/work-copies", 503, "disabled"},
      {"POST", "/dovrel/api/lineage/threads", 503, "disabled"},
      {"GET", "/dovrel/api/sessions", 503, "terminal_disabled"},
      {"GET", "/dovrel/api/sessions/x1/ws", 503, "terminal_disabled"},
      {"GET", "/dovrel/api/previews", 503, "preview_disabled"},
      {"GET", "/dovrel/api/runs", 503, "disabled"},
      {"GET", "/dovrel/api/fs/raw/a/b.txt", 503, "disabled"},
  };
  for (const Case& c : cases) {
    reply r = Do(c.method, addr, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.path;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store") << c.path;
  }
  // With work copies off whoami still answers, so a client can learn that state without meeting an
  // error. The comparison is on exact bytes, the final newline included.
  EXPECT_EQ(Do("GET", addr, "/dovrel/api/whoami").body, "{\"enabled\":false}\n");

  // Read before the signal is sent, so the measured span covers the whole stop.
  Clock::time_point asked = Clock::now();
  d.Signal(SIGTERM);
  // Waits longer than the 12 seconds allowed below, so a stop that takes 13 seconds is reported as
  // too slow rather than as no stop at all.
  std::optional<base::ExitStatus> st = d.WaitExit(15s);
  ASSERT_TRUE(st.has_value()) << "dovreld did not stop";
  EXPECT_EQ(st->code, 0) << d.Log();
  // The stop is bounded: two seconds for the sessions, ten for the server and the loops.
  EXPECT_LT(Clock::now() - asked, 12s);

  // Five features off, each with its one line, before the listening line.
  std::string log = d.Log();
  // The offset is kept, not just the match: the loop below compares positions in the log to prove
  // the order of the lines.
  size_t listening = log.find("msg=\"dovreld listening\" addr=" + addr + " talvora=http://127.0.0.1:9");
  ASSERT_NE(listening, std::string::npos) << log;
  for (std::string reason : {"work copies disabled:", "terminal disabled:", "runs disabled:", "gpu disabled:",
                             "previews disabled:"}) {
    ASSERT_EQ(d.Lines("msg=\"" + reason).size(), 1u) << reason << "\n" << log;
    EXPECT_LT(log.find(reason), listening) << reason;
  }
  // This line belongs to ends caused by an error, as the start-up tests below show; a requested
  // stop must not write it.
  EXPECT_TRUE(d.Lines("dovreld exiting").empty()) << log;
}

TEST_F(DovreldTest, WithWorkCopiesOnEachFeatureAnswersItsOwnCode) {
  std::string addr = freeAddr();
  Dovreld d(tmp_.path(), WorkOn(addr));
  ASSERT_TRUE(d.AwaitHealthy()) << d.Log();
  struct Case {
    std::string method, path;
    int status;
    std::string code;
  };
  // The codes differ from the test above: runs answered "disabled" while work copies were off and
  // now answers "runs_disabled", naming its own switch. docs-space is on here, so the request
  // without credentials gets as far as the login check and receives 401.
  const Case cases[] = {
      {"GET", "/dovrel/api/runs", 503, "runs_disabled"},
      {"POST", "/dovrel/api/runs", 503, "runs_disabled"},
      {"GET", "/dovrel/api/gpu/mine", 503, "gpu_disabled"},
      {"POST", "/dovrel/api/remote", 503, "gpu_disabled"},
      {"GET", "/dovrel/api/previews", 503, "preview_disabled"},
      {"GET", "/dovrel/api/docs-space", 401, "not_logged_in"},
      {"GET", "/dovrel/api/nothing", 404, "not_found"},
  };
  for (const Case& c : cases) {
    reply r = Do(c.method, addr, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.path;
  }
  // The service key is gone from what the kernel shows of the process's environment, which
  // any process of the account can read; the other variables stay.
  auto shown = base::ReadFileLimited("/proc/" + std::to_string(d.Pid()) + "/environ", 1 << 20);
  ASSERT_TRUE(shown) << shown.error().message();
  // The entries in environ are separated by NUL bytes, which std::string::find passes over, so one
  // search covers them all. The value and the name are checked separately, as either could remain
  // without the other.
  EXPECT_EQ(shown->find("svc-key"), std::string::npos);
  EXPECT_EQ(shown->find("DOVREL_SERVICE_KEY"), std::string::npos);
  // Guards the two checks above, which an empty or fully wiped environment would also pass.
  EXPECT_NE(shown->find("DOVREL_WORKSPACE_SLUG=lab"), std::string::npos);
  EXPECT_EQ(d.Lines("msg=\"work copies enabled\"").size(), 1u) << d.Log();
  EXPECT_EQ(d.Lines("msg=\"file page enabled\" root=" + root_ + "/projects").size(), 1u) << d.Log();
  EXPECT_EQ(d.Lines("msg=\"runs disabled: DOVREL_RUNS_ENABLED=false\"").size(), 1u) << d.Log();
  // A second signal during the stop sequence is absorbed rather than killing the process.
  d.Signal(SIGINT);
  d.Signal(SIGTERM);
  std::optional<base::ExitStatus> st = d.WaitExit(15s);
  ASSERT_TRUE(st.has_value());
  // A process killed by a signal carries that signal's number here; 0 means that it ended by
  // itself.
  EXPECT_EQ(st->signal, 0);
  EXPECT_EQ(st->code, 0) << d.Log();
}

TEST_F(DovreldTest, ABadVariableEndsStartUpWithOneLineNamingIt) {
  struct Case {
    std::vector<std::string> env;
    std::string err;
  };
  // The log quotes the err value, so a quote inside it is written with a backslash. The literal
  // \\\" therefore stands for the two characters \" in the log. Apart from the first case, which
  // has no address, each case has one bad value among usable ones, so the expected message is the
  // one reported.
  const Case cases[] = {
      {{"TALVORA_BACKEND=127.0.0.1:9"}, "DOVRELD_ADDR is required"},
      {{"DOVRELD_ADDR=localhost:8090", "TALVORA_BACKEND=127.0.0.1:9"},
       "DOVRELD_ADDR \\\"localhost:8090\\\" must be a loopback IP address"},
      {{"DOVRELD_ADDR=" + freeAddr(), "TALVORA_BACKEND=ftp://x"},
       "TALVORA_BACKEND \\\"ftp://x\\\" is not a valid http(s) address"},
      {{"DOVRELD_ADDR=" + freeAddr(), "TALVORA_BACKEND=x:1", "DOVREL_HOME_GPU_IDLE=5s"},
       "DOVREL_HOME_GPU_IDLE \\\"5s\\\" must be a duration of at least 1m"},
      {{"DOVRELD_ADDR=" + freeAddr(), "TALVORA_BACKEND=x:1", "DOVRELD_SHUTDOWN_TIMEOUT=0s"},
       "DOVRELD_SHUTDOWN_TIMEOUT \\\"0s\\\" is not a positive duration"},
  };
  for (const Case& c : cases) {
    // The cases share one log path. That works because the constructor truncates the file, so the
    // line count below sees the output of this run alone.
    Dovreld d(tmp_.path(), c.env);
    std::optional<base::ExitStatus> st = d.WaitExit(10s);
    ASSERT_TRUE(st.has_value()) << c.err;
    EXPECT_EQ(st->code, 1);
    std::string log = d.Log();
    // Trimming comes first because the newline that ends the log would otherwise split off an
    // empty second piece.
    EXPECT_EQ(base::Split(base::TrimSpace(log), "\n").size(), 1u) << log;
    EXPECT_NE(log.find("level=ERROR msg=\"dovreld exiting\" err=\"" + c.err + "\""), std::string::npos) << log;
  }
}

TEST_F(DovreldTest, ABusyPortEndsItWithStatusOne) {
  // Holds the port until the test ends. It is declared before the program and so outlives it,
  // which keeps the address taken for the whole run.
  Listener busy;
  Dovreld d(tmp_.path(), PlatformOnly(busy.addr()));
  std::optional<base::ExitStatus> st = d.WaitExit(10s);
  ASSERT_TRUE(st.has_value()) << d.Log();
  EXPECT_EQ(st->code, 1);
  std::vector<std::string> exiting = d.Lines("dovreld exiting");
  ASSERT_EQ(exiting.size(), 1u) << d.Log();
  // Lowercased first, since the system's text for this error may begin with a capital letter.
  EXPECT_NE(base::ToLower(exiting[0]).find("bind: address already in use"), std::string::npos) << exiting[0];
}

// Who calls and where an issue's work lives, and Gitea's forward authentication, from outside:
// the real program against the stand-in platform over the fixture team root.
TEST_F(DovreldTest, IdentityContextAndGiteaAuthAgainstThePlatform) {
  namespace fp = testkit::fakeplatform;
  fp::Platform fake;
  // The platform must be running before WorkOnWith is called, because its URL is copied into the
  // environment as text.
  ASSERT_TRUE(fake.Start().has_value());
  fp::Seeded seed = fp::SeedLocal(fake, "lab", "DEV");
  fp::Project alpha = fake.AddProject(seed.workspace.id, "Alpha");  // the fixture's projects/alpha
  fp::Issue managed = fake.AddIssue(seed.workspace.id, "Tune the model", alpha.id);
  const std::string demoIssue = seed.issues[0].identifier;   // its platform project has no file
  const std::string looseIssue = seed.issues[2].identifier;  // no project at all

  std::string addr = freeAddr();
  Dovreld d(tmp_.path(), WorkOnWith(addr, fake.URL(), fake.service_key()));
  ASSERT_TRUE(d.AwaitHealthy()) << d.Log();
  auto bearer = [](const std::string& token) {
    return std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + token}};
  };
  // An unparsable body becomes a null value. Looking up members in it gives null again, so the
  // expectations fail with a message instead of throwing.
  auto json = [](const reply& r) { return base::ParseJSON(r.body).value_or(nlohmann::json()); };

  // whoami: the owner's short name is registered once; each caller is shown its own person's
  // name: the owner's agent the owner's, a member its registered one, and a member without a
  // usable one (none, or the owner's taken) none.
  fp::User nameless = fake.AddUser("No Name", "noname@example.test");
  fake.AddMember(seed.workspace.id, nameless.id, "member");
  fp::User twin = fake.AddUser("Zhang Twin", "twin@example.test");
  fake.AddMember(seed.workspace.id, twin.id, "admin", "zhang", "zhang");
  // The owner comes twice so that the count of PUT requests after the loop shows the second call
  // did not register the name again.
  const std::pair<std::string, std::string> names[] = {
      {seed.owner_token, "zhang"},          {seed.owner_token, "zhang"}, {seed.member_token, "mira"},
      {seed.agent_token, "zhang"},          {fake.AddToken(nameless.id), ""},
      {fake.AddToken(twin.id), ""},
  };
  for (const auto& [token, name] : names) {
    reply r = Do("GET", addr, "/dovrel/api/whoami", std::nullopt, bearer(token));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json(r)["enabled"], true);
    EXPECT_EQ(json(r)["caller"]["short_name"], name) << r.body;
  }
  ASSERT_EQ(fake.RequestsTo("PUT /api/dovrel/members/{user_id}").size(), 1u);
  EXPECT_EQ(fake.FindMember(seed.workspace.id, seed.owner.id)->short_name, "zhang");
  EXPECT_EQ(d.Lines("owner's short name registered on the server").size(), 1u) << d.Log();
  EXPECT_EQ(Do("GET", addr, "/dovrel/api/whoami").code, "not_logged_in");

  // context: a managed issue for the owner and for the agent, each with its own directory.
  const std::string alphaDir = root_ + "/projects/alpha";
  const std::string slug = base::ToLower(managed.identifier);
  // The owner's directory is the bare slug and other callers get their name in front: for an issue
  // DEV-7 that is code/dev-7, code/helper-dev-7 and code/mira-dev-7. The agent's case passes the
  // issue's id instead of its identifier, so both forms are covered.
  struct Case {
    std::string token, issue;
    bool managed;
    std::string reason, personal;
  } cases[] = {
      {seed.owner_token, managed.identifier, true, "", alphaDir + "/code/" + slug},
      {seed.agent_token, managed.id, true, "", alphaDir + "/code/helper-" + slug},
      {seed.member_token, managed.identifier, true, "", alphaDir + "/code/mira-" + slug},
      {seed.member_token, demoIssue, false, "project_not_managed", ""},
      {seed.owner_token, looseIssue, false, "no_project", ""},
  };
  for (const Case& c : cases) {
    reply r = Do("GET", addr, "/dovrel/api/context?issue=" + c.issue, std::nullopt, bearer(c.token));
    ASSERT_EQ(r.status, 200) << r.body;
    nlohmann::json v = json(r);
    EXPECT_EQ(v["managed"], c.managed) << c.issue;
    EXPECT_EQ(v["unmanaged_reason"], c.reason) << c.issue;
    EXPECT_EQ(v["personal_dir"], c.personal) << c.issue;
    if (c.managed) {
      EXPECT_EQ(v["project"], "alpha");
      // The docs directory keeps the identifier's own case, unlike the lowercased slug in the code
      // directory.
      EXPECT_EQ(v["docs_space"]["issue_dir"], alphaDir + "/docs/" + managed.identifier);
      EXPECT_EQ(v["repos"][0]["gitea_repo"], "alpha-code");
    } else {
      EXPECT_TRUE(v["docs_space"].is_null()) << c.issue;
    }
  }
  // DEV-999 has the form of an identifier but names no issue, hence 404; "x" is no identifier at
  // all, hence 400.
  EXPECT_EQ(Do("GET", addr, "/dovrel/api/context?issue=DEV-999", std::nullopt, bearer(seed.owner_token)).status, 404);
  EXPECT_EQ(Do("GET", addr, "/dovrel/api/context?issue=x", std::nullopt, bearer(seed.owner_token)).status, 400);
  EXPECT_EQ(fake.RequestsTo("PUT /api/dovrel/members/{user_id}").size(), 1u);

  // gitea-auth: each answer the entry can get.
  const std::string cookie = "talvora_auth=" + seed.owner_login.cookie;
  // Sec-Fetch-Mode decides between redirect and refusal: a navigation goes to the login page,
  // while a cors request gets 401 even though it accepts HTML. The wanted address is
  // percent-encoded whole, so ?tab=1 becomes %3Ftab%3D1 and stays part of next. The cookie must
  // hold a login; the owner's access token in its place gives 403.
  struct Auth {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string location, email;
  } auths[] = {
      {{{"Sec-Fetch-Mode", "navigate"}, {"X-Forwarded-Uri", "/gitea/org/repo?tab=1"}}, 302,
       "/login?next=%2Fgitea%2Forg%2Frepo%3Ftab%3D1", ""},
      {{{"Sec-Fetch-Mode", "cors"}, {"Accept", "text/html"}}, 401, "", ""},
      {{{"Cookie", "talvora_auth=" + seed.owner_token}}, 403, "", ""},
      {{{"Cookie", cookie}, {"X-Forwarded-Uri", "/gitea/"}}, 200, "", seed.owner.email},
  };
  for (const Auth& a : auths) {
    reply r = Do("GET", addr, "/dovrel/internal/gitea-auth", std::nullopt, a.headers);
    EXPECT_EQ(r.status, a.status) << r.body;
    EXPECT_EQ(r.headers.Get("Location"), a.location);
    EXPECT_EQ(r.headers.Get("X-Dovrel-Gitea-Email"), a.email);
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  }

  // With the platform gone, nobody can be checked: 502 from both sides.
  fake.Stop();
  // The same cookie got 200 a moment ago, so this also shows that an earlier success is not reused
  // once the platform cannot be asked.
  reply auth = Do("GET", addr, "/dovrel/internal/gitea-auth", std::nullopt, {{"Cookie", cookie}});
  EXPECT_EQ(auth.status, 502);
  EXPECT_EQ(auth.body, "cannot verify your Talvora login right now\n");
  reply who = Do("GET", addr, "/dovrel/api/whoami", std::nullopt, bearer(seed.owner_token));
  EXPECT_EQ(who.status, 502);
  EXPECT_EQ(who.code, "server_unavailable");
}

// A body that is JSON but holds a member of the wrong type is refused naming that member, on every
// route that reads a body: the body decoding is one for all of them.
TEST_F(DovreldTest, AMemberOfTheWrongTypeIsNamed) {
  namespace fp = testkit::fakeplatform;
  fp::Platform fake;
  ASSERT_TRUE(fake.Start().has_value());
  fp::Seeded seed = fp::SeedLocal(fake, "lab", "DEV");
  std::string addr = freeAddr();
  Dovreld d(tmp_.path(), WorkOnWith(addr, fake.URL(), fake.service_key()));
  ASSERT_TRUE(d.AwaitHealthy()) << d.Log();
  struct Case {
    std::string path, body, message;
  };
  // Positions in a list count from 0: in ["a",false] the text at 0 is accepted and the boolean is
  // reported as run_ids[1]. A number is quoted by its value, while lists, objects and booleans are
  // named by kind. The last body breaks off early, so there is no member to name and the general
  // message stands alone.
  const Case cases[] = {
      {"/dovrel/api/work-copies", R"({"issue":12})", "请求内容不是有效的 JSON：字段 issue 应为文本，收到的是 12。"},
      {"/dovrel/api/work-copies", R"({"issue":"DEV-1","label":["a"]})",
       "请求内容不是有效的 JSON：字段 label 应为文本，收到的是列表。"},
      {"/dovrel/api/lineage/threads", R"({"slug":"lr","project":{}})",
       "请求内容不是有效的 JSON：字段 project 应为文本，收到的是对象。"},
      {"/dovrel/api/home/seen", R"({"run_ids":["a",false]})",
       "请求内容不是有效的 JSON：字段 run_ids[1] 应为文本，收到的是布尔值。"},
      {"/dovrel/api/work-copies", R"({"issue":)", "请求内容不是有效的 JSON。"},
  };
  for (const Case& c : cases) {
    // A valid token is sent so that the refusal comes from the body and not from the login check.
    reply r = Do("POST", addr, c.path, c.body, {{"Authorization", "Bearer " + seed.owner_token}});
    EXPECT_EQ(r.status, 400) << c.body << " " << r.body;
    EXPECT_EQ(r.code, "invalid_request") << c.body;
    EXPECT_EQ(base::ParseJSON(r.body).value_or(nlohmann::json())["error"].value("message", ""), c.message) << c.body;
  }
}

}  // namespace
}  // namespace dovrel::dovreld
