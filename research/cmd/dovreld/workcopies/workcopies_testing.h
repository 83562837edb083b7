// The fixture of the work-copy tests: the stand-in platform with one workspace, the fixture team
// root, and a work service over both whose log lines are kept.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld::workcopies::testing {

namespace fp = testkit::fakeplatform;

class WorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() + "/root";
    home = tmp.path() + "/home";
    ASSERT_TRUE(testkit::teamroot::Make(root).has_value());
    ASSERT_TRUE(base::MkdirAll(home, 0755).has_value());
    ASSERT_TRUE(fake.Start().has_value());

    ws = fake.AddWorkspace("lab", "DEV");
    owner = fake.AddUser("Zhang Wei", "zhang@example.test");
    fake.AddMember(ws.id, owner.id, "owner");
    admin = fake.AddUser("Ada Admin", "ada@example.test");
    fake.AddMember(ws.id, admin.id, "admin");
    member = fake.AddUser("Mira Member", "mira@example.test");
    fake.AddMember(ws.id, member.id, "member", "mira", "mira");
    agent = fake.AddAgent(ws.id, owner.id, "helper");
    alpha = fake.AddProject(ws.id, "Alpha");  // the fixture's projects/alpha
    elsewhere = fake.AddProject(ws.id, "Elsewhere");
    managedIssue = fake.AddIssue(ws.id, "Load the data", alpha.id);
    unmanagedIssue = fake.AddIssue(ws.id, "Somewhere else", elsewhere.id);
    looseIssue = fake.AddIssue(ws.id, "No project");
    ownerToken = fake.AddToken(owner.id);
    adminToken = fake.AddToken(admin.id);
    memberToken = fake.AddToken(member.id);
    agentToken = fake.AddTaskToken(agent.id, "task-1");

    cfg.TeamRoot = root;
    cfg.Owner = "zhang";
    cfg.Home = home;
    cfg.GiteaTokenFile = root + "/etc/gitea-token";
    cfg.ServiceKey = fake.service_key();
    cfg.WorkspaceSlug = "lab";
    cfg.GiteaWebURL = "http://127.0.0.1:3000/";
    cfg.GiteaURL = cfg.CloneBase = "http://127.0.0.1:3000";
    cfg.RetentionDays = 14;
    http = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = std::chrono::seconds(10)});
  }

  // Builds the service over the settings as the test left them.
  workService& Service(const termConfig* term = nullptr, const sessionCount* sessions = nullptr) {
    svc = std::make_unique<workService>(cfg, *base::URL::Parse(fake.URL()), http, log.log(), term, sessions);
    return *svc;
  }

  // Returns a GET request for target with a bearer token (none when empty).
  static std::unique_ptr<base::http::Request> Get(const std::string& target, const std::string& token) {
    auto r = std::make_unique<base::http::Request>("GET", target);
    if (!token.empty()) r->headers().Set("Authorization", "Bearer " + token);
    return r;
  }

  // Returns the log lines that hold text.
  std::vector<std::string> Lines(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  base::Context ctx = base::Context::Background();
  dovreld::testing::TempDir tmp;
  std::string root, home;
  fp::Platform fake;
  fp::Workspace ws;
  fp::User owner, admin, member;
  fp::Agent agent;
  fp::Project alpha, elsewhere;
  fp::Issue managedIssue, unmanagedIssue, looseIssue;
  std::string ownerToken, adminToken, memberToken, agentToken;
  workConfig cfg;
  std::shared_ptr<base::http::Client> http;
  dovreld::testing::CapturedLog log;
  std::unique_ptr<workService> svc;
};

}  // namespace dovrel::dovreld::workcopies::testing
