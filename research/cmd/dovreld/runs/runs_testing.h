// The fixture of the run tests: the core over the stand-in platform with one registered work copy
// of alpha (dev-7, the owner's, worked by the agent helper) whose repository has one commit and
// a bare origin.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/dovreld/core/core_testing.h"

namespace dovrel::dovreld::runs::testing {

inline constexpr std::string_view kCopyID = "5f0c2a9e-1b7d-4c1e-9a53-0d7e2c4b8a61";

class workCopyTest : public dovreld::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    wc = root + "/projects/alpha/code/dev-7";
    origin = tmp.path() + "/origin.git";
    ASSERT_TRUE(base::MkdirAll(wc, 0755).has_value());
    sh(tmp.path(), "git init -q --bare origin.git");
    sh(wc, "git init -q -b exp/dev-7 . && git remote add origin " + origin +
               " && printf 'print(1)\\n' > train.py && git add -A && "
               "git -c user.name=Dev -c user.email=dev@example.test commit -q -m first");
    fake.PutWorkCopy(nlohmann::ordered_json{
        {"id", kCopyID},
        {"workspace_id", ws.id},
        {"issue_id", managedIssue.id},
        {"issue_identifier", managedIssue.identifier},
        {"project", "alpha"},
        {"owner_user_id", owner.id},
        {"owner_name", "zhang"},
        {"agent_id", agent.id},
        {"agent_name", "helper"},
        {"dir_name", "dev-7"},
        {"path", wc},
        {"branch", "exp/dev-7"},
        {"repos", nlohmann::ordered_json::array({{{"dir", "."}, {"gitea_repo", "alpha-code"}}})},
        {"status", "active"}});
  }

  // Runs script with sh in dir (HOME the member's home); returns its trimmed output.
  std::string sh(const std::string& dir, const std::string& script) {
    base::ProcessSpec spec{.argv = {"sh", "-c", script}, .inherit_env = true, .dir = dir};
    spec.env = {"HOME=" + home};
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Capture();
    auto res = base::Run(base::Context::Background(), spec);
    EXPECT_TRUE(res.has_value()) << script << ": " << res.error().message();
    return res ? std::string(base::TrimSpace(res->stdout_text)) : "";
  }

  std::string wc, origin;
};

}  // namespace dovrel::dovreld::runs::testing
