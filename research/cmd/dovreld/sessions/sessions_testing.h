// The fixture of the session tests: the terminal feature over the test harness's platform, team
// root and core, with process units and real holders (lab session-hold) running the agent
// stand-in.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/files.h"
#include "base/io.h"
#include "base/http/websocket.h"
#include "base/strings.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/sessions/page_testing.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld::sessions::testing {

using namespace std::chrono_literals;
namespace fp = testkit::fakeplatform;

inline const std::string kBin = DOVREL_BIN_DIR;
inline const std::string kLab = kBin + "/lab";
inline constexpr std::string_view kPatchRoute = "PATCH /api/dovrel/internal/sessions/{id}";

using base::Eventually;

inline bool exists(const std::string& path) { return static_cast<bool>(base::Lstat(path)); }

// Reads a browser terminal's messages until a text message of type comes, keeping the terminal
// bytes in out; none when the connection ends or nothing comes for 10 s.
inline std::optional<nlohmann::json> until(page& p, std::string_view type, std::string* out = nullptr) {
  for (;;) {
    base::Result<base::http::Message> m = p.read();
    if (!m) return std::nullopt;
    if (m->type == base::http::MessageType::kBinary) {
      if (out != nullptr) *out += m->data;
      continue;
    }
    nlohmann::json j = nlohmann::json::parse(m->data, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) return j;
  }
}

// Reads until the screen shows text.
inline bool see(page& p, std::string_view text) { return p.until([&] { return shows(p.term.get(), text); }); }

// Returns how a browser terminal was closed: its code and reason.
inline std::pair<int, std::string> closed(page& p) {
  for (;;) {
    base::Result<base::http::Message> m = p.read();
    if (m) continue;
    const base::http::CloseInfo* info = m.error().As<base::http::CloseInfo>();
    if (info == nullptr) return {0, m.error().message()};
    return {info->code, info->reason};
  }
}

// Returns a handler's answer as its status and JSON body; an API error as {code, message}.
inline std::pair<int, nlohmann::json> answered(const Answer& a) {
  if (a) return {a->Status, nlohmann::json::parse(base::MarshalJSON(a->Value).value())};
  const apiError* e = a.error().As<apiError>();
  if (e == nullptr) return {500, a.error().message()};
  return {e->Status, nlohmann::json{{"code", e->Code}, {"message", e->Message}}};
}

// Work copies for the tests in process, which start sessions through launch, never through the
// create route (the program's tests do that): none are made, and no doc space is prepared.
class noCopies final : public workCopies {
 public:
  base::Result<dovrelapi::WorkCopy> defaultCopy(const base::Context&, const dovrelapi::Credential&,
                                                const resolved&) override {
    return base::Fail("no work copies in this test");
  }
  std::optional<workcopy::SpaceSpec> prepareSpace(const base::Context&, const resolved&) override {
    return std::nullopt;
  }
};

// The terminal over the harness's platform and fixture team root, process units and real holders.
class Sessions : public dovreld::testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    dir = tmp.path();
    ASSERT_TRUE(base::MkdirAll(dir + "/bin", 0755));
    ws = fake.AddWorkspace("lab", "DEV");
    owner = fake.AddUser("Zhang Wei", "zhang@example.test");
    fake.AddMember(ws.id, owner.id, "owner");

    work.PublicURL = "https://lab.example.test";
    work.AllowedOrigins = {"https://lab.example.test"};
    work.Units.Proc = procConfig{.Dir = dir + "/u", .Supervisor = kLab};
    ASSERT_TRUE(base::MkdirAll(work.Units.Proc->Dir, 0700));
    term.ClaudeBin = kBin + "/fakeagent";
    term.BinDir = kBin;
    term.Idle = 168h;
    term.Buffer = 1 << 20;
    term.ClientQueue = 4 << 20;
    term.RecordLimit = 8 << 20;
    term.SocketDir = dir + "/s";
    table = std::make_unique<liveSessions>(term.Limit);
    timings.startGrace = 50ms;
    timings.unitStop = 10s;
    timings.endRetryFirst = 10ms;
    timings.endRetryMax = 40ms;
    build();
  }

  void TearDown() override {
    if (table) {
      for (const auto& l : table->all()) {
        if (l->running()) l->stop("manual", 100ms);
      }
    }
    feature.reset();
    // Whatever a failed test left behind.
    (void)runner().StopMatching(base::Context::Background(), "dovrel-session-*");
  }

  sysrun::Runner runner() const {
    return sysrun::Runner{.Proc = sysrun::Proc{.Dir = work.Units.Proc->Dir, .Supervisor = kLab, .StopWait = 5s}};
  }

  // Builds the feature over the settings, timings, environment and clock as the test left them,
  // holders started by lab (or by holder when given).
  void build(const std::string& holder = kLab) {
    feature.reset();
    svc = nullptr;
    talvora = std::make_unique<talvoraClient>(*base::URL::Parse(fake.URL()), http);
    parts.copies = &copies;
    feature = std::make_unique<terminal>(term, addr, NewCore(), *talvora, *table, parts, log.log(),
                                         sessionOptions{.timings = timings,
                                                        .holders = std::make_shared<unitLauncher>(runner(), holder)});
    svc = &feature->service;
  }

  // Returns the request of a route ("METHOD /path/{id}") for session id, with a query.
  static base::http::Request routeRequest(const std::string& route, const std::string& id = "",
                                          const std::string& query = "") {
    auto [method, path, found] = base::Cut(route, " ");
    return base::http::Request(std::string(method), base::ReplaceAll(path, "{id}", id) + query);
  }

  // Serves r through the terminal's routes, as the server would.
  Answer Route(base::http::Request& r) {
    core::routeKit k(log.log(), core::gateSet{}, &Core());
    auto router = dovreld::testing::routerOf(routes(k, feature.get()));
    return dovreld::testing::Call(router->AsHandler(), r);
  }

  // Returns a new session row on the platform and a start request for it; the agent stand-in
  // runs with the options given, one per line.
  launchRequest request(const std::string& agentArgs, std::string id = base::ToUpper(newUUID())) {
    fake.PutRow("sessions", nlohmann::ordered_json{{"id", id},
                                                   {"workspace_id", ws.id},
                                                   {"member_user_id", owner.id},
                                                   {"member_name", "zhang"},
                                                   {"status", "running"},
                                                   {"ended_reason", ""},
                                                   {"claude_session_ids", nlohmann::ordered_json::array()}});
    EXPECT_TRUE(base::MkdirAll(home + "/.fakeagent", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(home + "/.fakeagent/args", agentArgs, 0644));
    EXPECT_TRUE(base::MkdirAll(svc->sessionDir("zhang", id), 0700));
    launchRequest req;
    req.session.id = id;
    req.session.workspace_id = ws.id;
    req.session.member_user_id = owner.id;
    req.member = "zhang";
    req.claudeID = newUUID();
    req.startDir = home;
    req.name = "DEV-1";
    req.systemPromptFile = home + "/system.md";
    return req;
  }

  // Launches a holder for req and puts it in the table; null (a test failure) when it cannot.
  std::shared_ptr<liveSession> startLive(const launchRequest& req) {
    auto l = svc->launch(base::Context::Background(), req);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return nullptr;
    reservation none;
    EXPECT_TRUE(svc->addLive(*l, none));
    return *l;
  }

  // Returns the body of the row's end patches, oldest first.
  std::vector<std::string> patches(const std::string& id) const {
    std::vector<std::string> out;
    for (const fp::LoggedRequest& r : fake.RequestsTo(kPatchRoute)) {
      if (base::EqualFold(r.path, "/api/dovrel/internal/sessions/" + id)) out.push_back(r.body);
    }
    return out;
  }

  nlohmann::ordered_json row(const std::string& id) const {
    for (const auto& r : fake.Rows("sessions")) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }

  std::vector<std::string> lines(std::string_view text) const { return log.With(text); }

  // Writes an executable shell script.
  static void script(const std::string& path, const std::string& body) {
    ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755));
  }

  std::string addr = "127.0.0.1:8090";  // dovreld's address as sessions see it
  std::string dir;
  fp::Workspace ws;
  fp::User owner;
  workConfig& work = cfg;  // the core's settings
  termConfig term;
  sessionTimings timings;  // the fixture's: short where the tests wait on them
  sessionParts parts;      // the feature's parts; copies is set by build
  std::unique_ptr<liveSessions> table;
  noCopies copies;
  std::unique_ptr<talvoraClient> talvora;
  std::unique_ptr<terminal> feature;
  sessionService* svc = nullptr;  // the feature's service
};


}  // namespace dovrel::dovreld::sessions::testing
