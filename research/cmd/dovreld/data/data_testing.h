// The fixture of the publishing tests: the core's test kit with a `datasets` work copy of the
// owner (a Git repository whose DVC configuration uses the team root's shared cache), the dvc
// stand-in as the service's dvc program, and the data service over them, in process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/random.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/data/data.h"
#include "testkit/dvc/dvc.h"

namespace dovrel::dovreld::data::testing {

using namespace dovrel::dovreld::testing;

class PublishTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    cfg.Publish.BinDir = DOVREL_BIN_DIR;  // <bin>/dvc is the stand-in
    cfg.Publish.Interval = std::chrono::seconds(30);
    clock = &clk;
    testkit::dvc::ControlDir(home);
    copyDir = addCopy("datasets", "dev-1", &copyID);
    svc = std::make_unique<dataService>(Core(), log.log());
  }

  // Makes and registers an active work copy of the owner in project; returns its directory.
  std::string addCopy(const std::string& project, const std::string& dirName, std::string* id, bool dvc = true) {
    const std::string dir = root + "/projects/" + project + "/code/" + dirName;
    EXPECT_TRUE(base::MkdirAll(dir, 0755));
    sh("git init -q " + dir + " && git -C " + dir + " config user.email t@example.test && git -C " + dir +
       " config user.name T");
    if (dvc) {
      EXPECT_TRUE(base::MkdirAll(dir + "/.dvc", 0755));
      EXPECT_TRUE(base::WriteFileAtomic(dir + "/.dvc/config",
                                        "[core]\n    autostage = true\n[cache]\n    dir = " + root +
                                            "/dvc\n    type = symlink\n",
                                        0644));
    }
    *id = base::NewUUID();
    fake.PutWorkCopy(nlohmann::ordered_json{{"id", *id},
                                            {"workspace_id", ws.id},
                                            {"issue_id", managedIssue.id},
                                            {"issue_identifier", managedIssue.identifier},
                                            {"project", project},
                                            {"owner_user_id", owner.id},
                                            {"owner_name", "zhang"},
                                            {"agent_id", agent.id},
                                            {"agent_name", agent.name},
                                            {"dir_name", dirName},
                                            {"path", dir},
                                            {"repos", nlohmann::ordered_json::array({{{"name", project}, {"dir", "."}}})},
                                            {"status", "active"}});
    return dir;
  }

  // Runs a shell line for the fixture; it must succeed.
  static void sh(const std::string& line) { ASSERT_EQ(std::system(line.c_str()), 0) << line; }

  // Writes a file of the work copy (directories made as needed).
  void put(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(copyDir + "/" + rel), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(copyDir + "/" + rel, text, 0644));
  }

  // The caller a token stands for, as the routes' caller check makes it.
  core::caller callerOf(const std::string& token) {
    base::Result<core::caller> c = core::anyCaller(Core(), *Get("/", token));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : core::caller{};
  }

  // Asks to publish path from cwd as the owner (or the given token).
  base::Result<publishAnswer> create(const std::string& cwd, const std::string& path, std::string token = "") {
    return svc->handlePublishCreate(ctx, callerOf(token.empty() ? ownerToken : token), publishIn{cwd, path});
  }

  // The stored publish request with id.
  nlohmann::ordered_json row(const std::string& id) {
    for (const auto& r : fake.Rows("publish_requests")) {
      if (r.value("id", "") == id) return r;
    }
    return {};
  }

  settableClock clk{base::Now()};
  std::string copyDir, copyID;
  std::unique_ptr<dataService> svc;
};

}  // namespace dovrel::dovreld::data::testing
