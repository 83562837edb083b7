// The test harness of dovreld's features, in process: the stand-in platform, a fixture team root,
// the member's home and the core over them, plus a loopback server for a feature's routes.
//
// PlatformTest starts the platform and lays out the team root and the home; CoreTest adds the
// people of a workspace (the owner, an administrator, a member, an agent with a task token, two
// projects and three issues). A test changes the settings (cfg, env) before its first Core(),
// builds its feature over Core(), and calls the feature's functions directly, or serves its
// routes with Serve() when the test is about HTTP.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/http/recorder.h"
#include "base/http/request.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/strings.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld::testing {

namespace fp = testkit::fakeplatform;

// The system's clock seen from a moment later: Now() is the wall time plus a shift the test sets;
// waits and timers are the system's. For code that waits in real time but judges ages by Now().
class shiftedClock final : public base::Clock {
 public:
  void Shift(base::Duration d) { shift_.store(d.count()); }
  base::Time Now() const override { return base::Now() + base::Duration(shift_.load()); }
  bool Sleep(const base::Context& ctx, base::Duration d) const override { return base::SystemClock().Sleep(ctx, d); }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) const override {
    return base::SystemClock().AfterFunc(d, std::move(fn));
  }

 private:
  std::atomic<int64_t> shift_{0};  // nanoseconds
};

// A clock whose present the test sets, forwards or back; waits and timers are the system's.
class settableClock final : public base::Clock {
 public:
  explicit settableClock(base::Time t) : now_(t.time_since_epoch().count()) {}
  void Set(base::Time t) { now_.store(t.time_since_epoch().count()); }
  base::Time Now() const override { return base::Time(base::Duration(now_.load())); }
  bool Sleep(const base::Context& ctx, base::Duration d) const override { return base::SystemClock().Sleep(ctx, d); }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) const override {
    return base::SystemClock().AfterFunc(d, std::move(fn));
  }

 private:
  std::atomic<int64_t> now_;  // nanoseconds since the epoch
};

// Routes served over a real loopback port until destroyed.
class Served {
 public:
  // Serves root (the routes' router, or a handler in front of it).
  explicit Served(base::http::Handler root) : server_(std::make_unique<base::http::Server>(std::move(root))) {
    base::Result<std::string> addr = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().message();
    if (addr) addr_ = *addr;
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Served() {
    server_->Close();
    thread_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // host:port of the server.
  const std::string& addr() const { return addr_; }
  // http://host:port
  std::string URL() const { return "http://" + addr_; }

 private:
  std::unique_ptr<base::http::Server> server_;
  std::string addr_;
  std::thread thread_;
};

// Serves r through root in process and reads the answer back as a JSON handler's result: the
// status and the JSON value (keys in their order), or for the error shape an error carrying its
// apiError (status, code, message, details).
inline Answer Call(const base::http::Handler& root, base::http::Request& r) {
  base::http::ResponseRecorder w;
  root(r, w);
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(w.body(), nullptr, false);
  if (v.is_discarded()) v = w.body();
  if (w.status() >= 400 && v.is_object() && v.contains("error") && v["error"].is_object()) {
    const nlohmann::ordered_json& e = v["error"];
    apiError out{.Status = w.status(), .Code = e.value("code", ""), .Message = e.value("message", "")};
    if (e.contains("details")) out.Details = e["details"];
    return base::Fail(base::Error(out));
  }
  return Reply{w.status(), std::move(v)};
}

// Returns the router of a route list, as the server would build it.
inline std::shared_ptr<base::http::Router> routerOf(core::routeList routes) {
  auto router = std::make_shared<base::http::Router>();
  for (core::route& r : routes) router->Handle(r.pattern, std::move(r.handler), r.body);
  return router;
}

// The stand-in platform, the fixture team root and the member's home, with the work settings
// that point at them. Nothing is seeded on the platform.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() + "/root";
    home = tmp.path() + "/home";
    ASSERT_TRUE(testkit::teamroot::Make(root).has_value());
    ASSERT_TRUE(base::MkdirAll(home, 0755).has_value());
    ASSERT_TRUE(fake.Start().has_value());
    cfg.TeamRoot = root;
    cfg.Owner = "zhang";
    cfg.Home = home;
    cfg.GiteaTokenFile = root + "/etc/gitea-token";
    cfg.ServiceKey = fake.service_key();
    cfg.WorkspaceSlug = "lab";
    cfg.GiteaWebURL = "http://127.0.0.1:3000/";
    cfg.GiteaURL = cfg.CloneBase = "http://127.0.0.1:3000";
    cfg.RetentionDays = 14;
    env = {{"PATH", "/usr/bin:/bin"}};
    http = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = std::chrono::seconds(10)});
  }

  // The core over the settings as the test left them, built on first use.
  core::workService& Core() {
    if (!core_) return NewCore();
    return *core_;
  }
  // Builds the core anew over the settings as they are now.
  core::workService& NewCore() {
    core_ = std::make_unique<core::workService>(cfg, *base::URL::Parse(fake.URL()), http, log.log(), MapLookup(env),
                                                *clock);
    return *core_;
  }

  // Returns a request for target with a bearer token (none when empty).
  static std::unique_ptr<base::http::Request> Get(const std::string& target, const std::string& token,
                                                  const std::string& method = "GET") {
    auto r = std::make_unique<base::http::Request>(method, target);
    if (!token.empty()) r->headers().Set("Authorization", "Bearer " + token);
    return r;
  }

  // Returns the log lines that hold text.
  std::vector<std::string> Lines(std::string_view text) const { return log.With(text); }

  base::Context ctx = base::Context::Background();
  TempDir tmp;
  std::string root, home;
  fp::Platform fake;
  workConfig cfg;
  Env env;  // dovreld's environment as the core reads it
  const base::Clock* clock = &base::SystemClock();
  std::shared_ptr<base::http::Client> http;
  CapturedLog log;

 private:
  std::unique_ptr<core::workService> core_;
};

// PlatformTest with the people of workspace "lab" (issue prefix DEV): the owner Zhang Wei (no
// short name yet), an administrator, a member "mira" and the owner's agent "helper", each with
// a token; the projects Alpha (the fixture's projects/alpha) and Elsewhere (no project file);
// and an issue in each plus one without a project.
class CoreTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    ws = fake.AddWorkspace("lab", "DEV");
    owner = fake.AddUser("Zhang Wei", "zhang@example.test");
    fake.AddMember(ws.id, owner.id, "owner");
    admin = fake.AddUser("Ada Admin", "ada@example.test");
    fake.AddMember(ws.id, admin.id, "admin");
    member = fake.AddUser("Mira Member", "mira@example.test");
    fake.AddMember(ws.id, member.id, "member", "mira", "mira");
    agent = fake.AddAgent(ws.id, owner.id, "helper");
    alpha = fake.AddProject(ws.id, "Alpha");
    elsewhere = fake.AddProject(ws.id, "Elsewhere");
    managedIssue = fake.AddIssue(ws.id, "Load the data", alpha.id);
    unmanagedIssue = fake.AddIssue(ws.id, "Somewhere else", elsewhere.id);
    looseIssue = fake.AddIssue(ws.id, "No project");
    ownerToken = fake.AddToken(owner.id);
    adminToken = fake.AddToken(admin.id);
    memberToken = fake.AddToken(member.id);
    agentToken = fake.AddTaskToken(agent.id, "task-1");
  }

  fp::Workspace ws;
  fp::User owner, admin, member;
  fp::Agent agent;
  fp::Project alpha, elsewhere;
  fp::Issue managedIssue, unmanagedIssue, looseIssue;
  std::string ownerToken, adminToken, memberToken, agentToken;
};

}  // namespace dovrel::dovreld::testing
