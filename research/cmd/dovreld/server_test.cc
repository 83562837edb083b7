/*
 * Tests the assembled server without a socket: each test builds one from a made-up environment and
 * hands requests to its root handler, or straight to the loop's health answer. Two tests walk the
 * whole route table, once with features off to see the refusal of each gate, once with all of them
 * on to see that no gate refuses. The others cover the fixed routes, preview hosts, a missing
 * projects directory, the caller header and a session's end check. Expected refusals come from
 * offCode and statusOf, so a new gated route has to fit their prefixes.
 */
#include "research/cmd/dovreld/server.h"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/recorder.h"
#include "base/json.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/internal/dovrelapi/run.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld {
namespace {

using base::http::Request;
using base::http::ResponseRecorder;
using testing::Env;
using testing::MapLookup;

struct answer {
  int status = 0;
  std::string code;  // the error code of a JSON error body, else ""
  std::string body;
  std::string type;
};

// Runs one request through the root handler and flattens the recorded response. The request
// carries no credential, so a route whose feature is on typically refuses it. The default host
// lies outside the preview domain of these tests, so routing goes by path.
answer serve(const base::http::Handler& root, const std::string& method, const std::string& target,
             const std::string& host = "127.0.0.1:8090") {
  Request r(method, target);
  r.set_host(host);
  ResponseRecorder w;
  root(r, w);
  answer a{.status = w.status(), .body = w.body(), .type = w.headers().Get("Content-Type")};
  // Plain text, HTML and JSON without an "error" member leave code empty, so one helper serves
  // every kind of body. An "error" that is present has to be an object, since value() throws on
  // other JSON types.
  if (auto v = base::ParseJSON(w.body()); v && v->is_object() && v->contains("error")) {
    a.code = (*v)["error"].value("code", "");
  }
  return a;
}

// Returns a request path that the pattern's path matches, with every wildcard filled in.
std::string samplePath(std::string_view pattern) {
  // A pattern without a method has no space: find gives npos, adding 1 wraps to 0, and the whole
  // pattern is taken as the path.
  std::string path(pattern.substr(pattern.find(' ') + 1));
  std::string out;
  for (std::string_view seg : base::Split(path, "/")) {
    // A trailing "{name...}" wildcard can span several segments, so it gets two: "GET
    // /dovrel/api/fs/raw/{p...}" becomes "/dovrel/api/fs/raw/a/b.txt". A plain "{id}" becomes
    // "x1".
    if (seg.starts_with('{')) seg = seg.ends_with("...}") ? "a/b.txt" : "x1";
    // The empty piece before the leading slash adds nothing, while an empty piece at the end still
    // adds its slash, so "/dovrel/api/" keeps its final one.
    if (!out.empty() || !seg.empty()) out += "/";
    out += seg;
  }
  return out;
}

// The status that goes with a code of these tests.
int statusOf(std::string_view code) {
  if (code == "not_logged_in") return 401;
  return 503;
}

// What a route answers while its feature is off, by the group its path lies in.
std::string offCode(std::string_view method, std::string_view path, bool work) {
  // The order of the checks matters. Terminal and preview routes give their own code whether or
  // not work copies are on, so they are matched before the general "disabled"; runs and GPU routes
  // give theirs only once work copies are on.
  auto in = [&](std::string_view prefix) { return path.starts_with(prefix); };
  if (in("/dovrel/api/cards/regenerate") || in("/dovrel/api/sessions") || in("/dovrel/api/setup") ||
      in("/dovrel/api/settings") || (method == "GET" && path == "/dovrel/api/projects")) {
    // Only the GET of the projects path belongs to the terminal; another method on it falls
    // through to the checks below.
    return "terminal_disabled";
  }
  if (in("/dovrel/api/previews")) return "preview_disabled";
  if (!work) return "disabled";
  if (in("/dovrel/api/runs")) return "runs_disabled";
  if (in("/dovrel/api/gpu") || in("/dovrel/api/remote") || in("/dovrel/api/data/push")) return "gpu_disabled";
  // What is left belongs to a feature that is on, so the request passes the gate and is refused by
  // the handler for want of a credential.
  return "not_logged_in";
}

// Gives each test its own temporary team root and home, and the environments to build servers
// from. Tests start from PlatformOnly or WorkOn, change the map or the files on disk, and only
// then call Build, because a feature is switched on or off at construction.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    home_ = tmp_.path() + "/home";
    ASSERT_TRUE(testkit::teamroot::Make(root_).has_value());
    ASSERT_TRUE(base::MkdirAll(home_, 0755).has_value());
  }

  Env PlatformOnly() const { return {{"DOVRELD_ADDR", "127.0.0.1:8090"}, {"TALVORA_BACKEND", "127.0.0.1:8080"}}; }

  // Work copies on; the terminal, runs and GPU machines off for want of their programs and token.
  Env WorkOn() const {
    Env env = PlatformOnly();
    env.insert({{"LUMBRANT_ROOT", root_},
                {"DOVREL_SERVICE_KEY", "svc-key"},
                {"DOVREL_WORKSPACE_SLUG", "lab"},
                {"DOVREL_OWNER", "zhang"},
                {"HOME", home_},
                {"DOVREL_ENTRY_URL", "https://lab.example.com"},
                {"PATH", tmp_.path()}});
    return env;
  }

  std::unique_ptr<server> Build(const Env& env) {
    auto cfg = loadConfig(MapLookup(env));
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a bad
    // config the test is marked failed and goes on with an empty one.
    EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    // The map reaches the server through the config alone; newServer's own env argument keeps its
    // default, the process environment.
    return newServer(log_.log(), cfg ? std::move(*cfg) : config{});
  }

  testing::TempDir tmp_;
  testing::CapturedLog log_;
  std::string root_, home_;
};

TEST_F(ServerTest, TheRouteTableIsWholeAndRegistersWithoutConflicts) {
  auto s = Build(PlatformOnly());
  std::vector<route> table = s->routeTable();
  // The count includes routes whose feature is off and the catch-all, so adding or removing a
  // route means changing this number.
  EXPECT_EQ(table.size(), 103u);
  std::map<std::string, int> seen;
  // The counter starts at 0 and is raised before the comparison, so the second route with the same
  // pattern gives 2 and fails by name.
  for (const route& r : table) EXPECT_EQ(++seen[r.pattern], 1) << r.pattern;
  s->routes();  // a conflicting pattern would abort here
}

TEST_F(ServerTest, EveryGatedRouteAnswersItsFeaturesCode) {
  for (bool work : {false, true}) {
    auto s = Build(work ? WorkOn() : PlatformOnly());
    // offCode assumes exactly this mix of features, so the test stops here if one of them is
    // unexpectedly on or off.
    ASSERT_EQ(s->work != nullptr, work);
    ASSERT_EQ(s->term, nullptr);
    ASSERT_EQ(s->runs, nullptr);
    ASSERT_EQ(s->gpu, nullptr);
    base::http::Handler root = s->routes();
    for (const route& rt : s->routeTable()) {
      std::string_view pattern = rt.pattern;
      if (!pattern.starts_with("GET") && !pattern.starts_with("POST") && !pattern.starts_with("PUT") &&
          !pattern.starts_with("DELETE")) {
        continue;  // the catch-all
      }
      std::string method(pattern.substr(0, pattern.find(' ')));
      std::string path = samplePath(pattern);
      // Paths outside the API and these three do not refuse with a feature code: with only the
      // platform configured, the three answer 200 with "enabled" false, which
      // FrameRoutesAndUnknownPaths checks.
      if (!path.starts_with("/dovrel/api/") || path == "/dovrel/api/context" || path == "/dovrel/api/whoami" ||
          path == "/dovrel/api/status") {
        continue;
      }
      // With work copies on, the work-copy routes are built; the every-feature test checks them.
      if (work && path.starts_with("/dovrel/api/work-copies")) continue;
      answer a = serve(root, method, path);
      std::string want = offCode(method, path, work);
      EXPECT_EQ(a.code, want) << work << " " << rt.pattern;
      EXPECT_EQ(a.status, statusOf(want)) << rt.pattern;
    }
  }
}

TEST_F(ServerTest, WithEveryFeatureOnEveryRouteReachesItsHandler) {
  // Stand-ins for the programs the terminal, runs and GPU machines look for, and the rental token.
  for (std::string tool : {"systemd-run", "rsync", "ssh"}) {
    ASSERT_TRUE(base::WriteFileAtomic(tmp_.path() + "/" + tool, "#!/bin/sh\n", 0755).has_value());
  }
  // The token and the programs must be on disk before Build, which decides what is on.
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/etc/autodl-token", "tok\n", 0600).has_value());
  Env env = WorkOn();
  env["DOVREL_PREVIEW_DOMAIN"] = "p.example.com";
  auto s = Build(env);
  // Checked first because a single feature left off would show up below as a string of unrelated
  // route failures.
  ASSERT_TRUE(s->work && s->term && s->runs && s->gpu && s->fs && s->preview && s->lineage && s->data &&
              s->results && s->home);
  base::http::Handler root = s->routes();
  for (const route& rt : s->routeTable()) {
    std::string_view pattern = rt.pattern;
    if (pattern.find(' ') == std::string_view::npos || pattern == "GET /dovrel/healthz") continue;
    std::string method(pattern.substr(0, pattern.find(' ')));
    // A handler answers anything but a gate's refusal: what it makes of a request without a
    // credential.
    answer a = serve(root, method, samplePath(pattern));
    // Status and code are both checked, since a gate's refusal carries 503 and a code such as
    // "disabled" or "runs_disabled". A 401 or 404 passes: it comes from the handler.
    EXPECT_NE(a.status, 503) << rt.pattern;
    EXPECT_FALSE(a.code.ends_with("disabled")) << rt.pattern << " " << a.code;
  }
}

TEST_F(ServerTest, FrameRoutesAndUnknownPaths) {
  auto s = Build(PlatformOnly());
  base::http::Handler root = s->routes();
  struct Case {
    std::string method, target;
    int status;
    std::string code, body;
  };
  // The newline is a separate ordinary literal joined to the raw one, because a raw string would
  // keep the backslash and the n as two characters.
  const std::string notFound = R"({"error":{"code":"not_found","message":"没有这个接口。"}})" "\n";
  // The health path answers a wrong method with 405, but under /dovrel/api/ the catch-all takes
  // every method, so PUT on work-copies gives the JSON 404 instead. Outside that prefix the 404 is
  // plain text and has no code.
  const Case cases[] = {
      {"GET", "/dovrel/healthz", 200, "", "ok\n"},
      {"POST", "/dovrel/healthz", 405, "", "Method Not Allowed\n"},
      {"GET", "/dovrel/api/nothing", 404, "not_found", notFound},
      {"PUT", "/dovrel/api/work-copies", 404, "not_found", notFound},
      {"DELETE", "/dovrel/api/", 404, "not_found", notFound},
      {"GET", "/elsewhere", 404, "", "404 page not found\n"},
      {"GET", "/dovrel/api/whoami", 200, "", "{\"enabled\":false}\n"},
      {"GET", "/dovrel/api/context?issue=DEV-1", 200, "", "{\"enabled\":false}\n"},
      {"GET", "/dovrel/api/status", 200, "", "{\"enabled\":false}\n"},
  };
  for (const Case& c : cases) {
    answer a = serve(root, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(serve(root, "GET", "/dovrel/healthz").type, "text/plain; charset=utf-8");

  // With previews off this route answers a page for a browser instead of a JSON code, so the test
  // looks for its title and its explanation in the body.
  answer page = serve(root, "GET", "/dovrel/preview/auth?name=41000");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>没有配置端口预览</title>"), std::string::npos);
  EXPECT_NE(page.body.find("协作服务没有配置 DOVREL_PREVIEW_DOMAIN。"), std::string::npos);
}

TEST_F(ServerTest, WorkCopiesOnBuildsTheDependentServices) {
  auto s = Build(WorkOn());
  EXPECT_NE(s->fs, nullptr);
  EXPECT_NE(s->results, nullptr);
  EXPECT_NE(s->home, nullptr);
  EXPECT_NE(s->runLookup, nullptr);  // the results read runs on disk without the run feature

  // Only the file page depends on this directory being openable at construction, so the second
  // server loses fs and keeps home.
  ASSERT_TRUE(base::RemoveAll(root_ + "/projects").has_value());
  auto without = Build(WorkOn());
  EXPECT_EQ(without->fs, nullptr);
  EXPECT_NE(without->home, nullptr);
  bool warned = false;
  for (const std::string& line : log_.lines()) {
    // Compared up to "err=" only, as the text after it is the error itself.
    warned = warned || line.starts_with("level=WARN msg=\"file page disabled: cannot open TEAM_ROOT/projects\" err=");
  }
  EXPECT_TRUE(warned);
  base::http::Handler root = without->routes();
  // Work copies are on here, yet the file routes answer "disabled": their gate follows whether fs
  // was built, not the configuration.
  EXPECT_EQ(serve(root, "GET", "/dovrel/api/fs/list").code, "disabled");
  EXPECT_EQ(serve(root, "GET", "/dovrel/api/fs/raw/a/b.txt").code, "disabled");
  EXPECT_EQ(serve(root, "GET", "/dovrel/api/home/waiting").code, "not_logged_in");  // served, for callers
}

TEST_F(ServerTest, TheHealthCheckIsAnsweredFromItsHeadExceptOnPreviewHosts) {
  Env env = WorkOn();
  env["DOVREL_PREVIEW_DOMAIN"] = "p.example.com";
  auto s = Build(env);
  struct Case {
    std::string method, target, host;
    bool answered;
  };
  // The query is ignored and HEAD counts as GET, while another method or a trailing slash is left
  // to the handlers. The last host is a preview host despite its capitals and port, so its health
  // path belongs to the previewed program. No routes() call is needed for this answer.
  for (const Case& c : std::vector<Case>{{"GET", "/dovrel/healthz", "lab.example.com", true},
                                         {"HEAD", "/dovrel/healthz?x=1", "127.0.0.1:8090", true},
                                         {"POST", "/dovrel/healthz", "lab.example.com", false},
                                         {"GET", "/dovrel/healthz/", "lab.example.com", false},
                                         {"GET", "/dovrel/healthz", "41000.P.Example.com:8443", false}}) {
    Request r(c.method, c.target);
    r.set_host(c.host);
    std::optional<base::http::HeadAnswer> a = s->answerOnLoop(r);
    ASSERT_EQ(a.has_value(), c.answered) << c.method << " " << c.target << " " << c.host;
    if (!a) continue;
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "ok\n");
    EXPECT_TRUE(a->keep);
    EXPECT_EQ(a->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ServerTest, PreviewHostsAreNeverRoutedByPath) {
  Env env = WorkOn();
  env["DOVREL_PREVIEW_DOMAIN"] = "p.example.com";
  auto s = Build(env);
  ASSERT_NE(s->preview, nullptr);
  base::http::Handler root = s->routes();

  EXPECT_EQ(serve(root, "GET", "/dovrel/healthz", "lab.example.com").body, "ok\n");
  // The bare preview domain has no port or name in front, so it is served by path like the main
  // host.
  EXPECT_EQ(serve(root, "GET", "/dovrel/healthz", "p.example.com").body, "ok\n");
  answer preview = serve(root, "GET", "/dovrel/healthz", "41000.P.Example.com:8443");
  EXPECT_EQ(preview.status, 401);  // the preview's gate, not the API
  EXPECT_EQ(preview.body, "Talvora login required (open this preview in the browser first)\n");
  // None of these falls back to the API: a word, port 80, two labels before the domain and a
  // number with a leading zero are all refused with the preview's own 404 page.
  for (std::string host : {"abc.p.example.com", "80.p.example.com", "a.41000.p.example.com", "041000.p.example.com"}) {
    answer bad = serve(root, "GET", "/", host);
    EXPECT_EQ(bad.status, 404) << host;
    EXPECT_NE(bad.body.find("预览地址的第一段要是端口号或环境名。"), std::string::npos) << host;
  }
}

// An answer names the person whose credential the platform has answered good, for the entry in
// front; a credential never answered good is named by no answer.
TEST_F(ServerTest, AnswersNameTheCheckedCaller) {
  testkit::fakeplatform::Platform fake;
  ASSERT_TRUE(fake.Start());
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "LAB");
  Env env = WorkOn();
  // Indexing replaces the value PlatformOnly set; insert would have kept the old one.
  env["TALVORA_BACKEND"] = fake.URL();
  env["DOVREL_SERVICE_KEY"] = fake.service_key();
  auto s = Build(env);
  base::http::Handler root = s->routes();
  auto ask = [&](const std::string& token) {
    Request r("GET", "/dovrel/api/whoami");
    r.set_host("127.0.0.1:8090");
    r.headers().Set("Authorization", "Bearer " + token);
    ResponseRecorder w;
    root(r, w);
    // All values of the header are returned, so the test can tell a missing header from an empty
    // or repeated one.
    return std::make_pair(w.status(), w.headers().Values("X-Dovrel-Caller"));
  };
  // The first answer checks the credential (the HTTP server would have, before the handler).
  EXPECT_EQ(ask(seed.owner_token).first, 200);
  EXPECT_EQ(ask(seed.owner_token), std::make_pair(200, std::vector<std::string>{"u:" + base::ToLower(seed.owner.id)}));
  // Asked twice so that a refusal remembered from the first request is shown not to name a caller
  // either.
  for (int i = 0; i < 2; i++) EXPECT_EQ(ask("made-up"), std::make_pair(401, std::vector<std::string>{}));
}

// The end check of a session lists the session's runs that are running, as the run feature reads
// them from disk: the server gives the terminal the runs' side when runs are on.
TEST_F(ServerTest, TheEndCheckListsTheSessionsRunsFromDisk) {
  testkit::fakeplatform::Platform fake;
  ASSERT_TRUE(fake.Start());
  auto seed = testkit::fakeplatform::SeedLocal(fake, "lab", "LAB");
  const std::string session = "0b1c2d3e-0000-4000-8000-000000000001";
  fake.PutRow("sessions", nlohmann::ordered_json{{"id", session},
                                                 {"workspace_id", seed.workspace.id},
                                                 {"member_user_id", seed.owner.id},
                                                 {"member_name", "zhang"},
                                                 {"project", "alpha"},
                                                 {"status", "ended"}});
  // Runs of the project: the session's remote run that runs, its finished one, its local one whose
  // unit is gone (lost), and a running one of another session.
  struct run {
    std::string id, mode, state, session;
  } runs[] = {
      {"20260301-120000-0a0a", "remote", "running", session},
      {"20260301-120100-0b0b", "remote", "finished", session},
      {"20260301-120200-0c0c", "local", "running", session},
      {"20260301-120300-0d0d", "remote", "running", "0b1c2d3e-0000-4000-8000-000000000002"},
  };
  for (const run& r : runs) {
    // Each run lives in a directory named by its id under the project's outputs, with its manifest
    // inside.
    const std::string dir = root_ + "/projects/alpha/outputs/" + r.id;
    ASSERT_TRUE(base::MkdirAll(dir, 0755).has_value());
    dovrelapi::Manifest m{.run_id = r.id, .state = r.state};
    m.mode = r.mode;
    m.session_id = r.session;
    m.project = "alpha";
    m.started_at = "2026-03-01T12:00:00+08:00";
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/manifest.json", base::MarshalJSON(base::WriteRecord(m)).value(), 0644));
  }
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.path() + "/systemd-run", "#!/bin/sh\n", 0755).has_value());
  Env env = WorkOn();
  env["TALVORA_BACKEND"] = fake.URL();
  env["DOVREL_SERVICE_KEY"] = fake.service_key();
  env["DOVREL_UNITS"] = "proc";
  // No unit is ever put in this directory, so the local run counts as lost although its manifest
  // says running.
  env["DOVREL_UNITS_DIR"] = tmp_.path() + "/units";
  auto s = Build(env);
  ASSERT_TRUE(s->term && s->runs);

  Request r("GET", "/dovrel/api/sessions/" + session + "/end-check");
  r.set_host("127.0.0.1:8090");
  r.headers().Set("Authorization", "Bearer " + seed.owner_token);
  ResponseRecorder w;
  s->routes()(r, w);
  ASSERT_EQ(w.status(), 200) << w.body();
  nlohmann::json check = base::ParseJSON(w.body()).value();
  // The session itself has ended; its remote run goes on, which is why the two answers differ.
  EXPECT_EQ(check["running"], false);
  // Of the four runs one is finished, one is lost and one belongs to another session, which leaves
  // one. The size is asserted before the first element is read.
  ASSERT_EQ(check["active_runs"].size(), 1u) << w.body();
  EXPECT_EQ(check["active_runs"][0]["run_id"], "20260301-120000-0a0a");
  EXPECT_EQ(check["active_runs"][0]["state"], "running");
}

}  // namespace
}  // namespace dovrel::dovreld
