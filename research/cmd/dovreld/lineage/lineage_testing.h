// The lineage service over the stand-in platform and the fixture team root, for the feature's
// tests. The work copies are a stand-in that makes a Git repository where the real feature would
// clone, and registers it on the platform.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "base/record.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/lineage/lineage.h"

namespace dovrel::dovreld::lineage {

namespace fp = testkit::fakeplatform;

// The work copies as the lineage sees them.
class fakeCopies final : public workCopies {
 public:
  fakeCopies(fp::Platform& fake, std::string root) : fake_(&fake), root_(std::move(root)) {}

  base::Result<made> createCopy(const base::Context&, const dovrelapi::Credential&, const std::string& issue,
                                const std::string& slug, const std::string& base) override {
    // The call is recorded before createFails is looked at, so a test sees a refused attempt too;
    // issue "E-1", slug "lr" and base "main" are stored as "E-1 lr main".
    created.push_back(issue + " " + slug + " " + base);
    if (createFails) return base::Fail(*createFails);
    const std::string path = root_ + "/projects/alpha/code/" + slug;
    // An existing repository is kept with its commits, so a second call with the same slug only
    // registers another work copy under a new id.
    if (!base::Stat(path + "/.git")) {
      EXPECT_TRUE(base::MkdirAll(path, 0755));
      // The empty commit gives the new branch a HEAD that resolves; after init alone exp/<slug>
      // would point at no commit.
      for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "exp/" + slug},
                                            std::vector<std::string>{"commit", "-q", "--allow-empty", "-m", "start"}}) {
        // The identity is passed on the command line because the environment below carries only
        // PATH.
        args.insert(args.begin(), {"git", "-C", path, "-c", "user.name=t", "-c", "user.email=t@t"});
        EXPECT_TRUE(base::Run(base::Context::Background(), {.argv = args, .env = {"PATH=/usr/bin:/bin"}}));
      }
    }
    dovrelapi::WorkCopy copy{.id = base::NewUUID(), .workspace_id = workspace, .issue_identifier = issue,
                             .project = "alpha", .owner_user_id = owner, .dir_name = slug, .path = path,
                             .branch = "exp/" + slug, .status = "active"};
    // The platform's lineage rows supply the issue id; without a row of this identifier
    // copy.issue_id keeps its default.
    for (const auto& n : fake_->Rows("lineage")) {
      if (n.value("identifier", "") == issue) copy.issue_id = n.value("issue_id", "");
    }
    // An empty base, or one listed in missing, becomes main: with missing = {"exp/a"}, "exp/a" is
    // recorded as "main" while "exp/b" stays.
    copy.repos.push_back({.name = "alpha", .dir = ".", .base_branch = missing.contains(base) || base.empty() ? "main" : base});
    nlohmann::ordered_json row = base::WriteRecord(copy);
    fake_->PutWorkCopy(row);
    return made{.copy = copy, .path = path};
  }
  base::Status pushCopy(const base::Context&, const dovrelapi::WorkCopy& copy) override {
    pushed.push_back(copy.dir_name);
    // The hook runs before pushFails is read, so it can set pushFails and decide the outcome of
    // this very push.
    if (onPush) onPush();
    if (pushFails) return base::Fail(*pushFails);
    return base::Ok();
  }
  base::Result<bool> branchOnRemote(const base::Context&, const std::string& project,
                                    const std::string& slug) const override {
    if (remoteFails) return base::Fail(*remoteFails);
    return remote.contains(project + "/exp/" + slug);
  }
  base::Status ensureSpace(const base::Context&, const workcopy::SpaceSpec&) override { return base::Ok(); }

  // Copied into every work copy made, so they must be set before createCopy; the Lineage fixture
  // does so in SetUp.
  std::string workspace, owner;
  std::set<std::string> remote;                 // "<project>/exp/<slug>" on Gitea
  std::set<std::string> missing;                // parent branches missing on Gitea
  // A set error is returned by every later call of its kind until the test resets it.
  std::optional<base::Error> createFails, pushFails, remoteFails;
  std::vector<std::string> created, pushed;
  std::function<void()> onPush;  // runs at every push, before its outcome

 private:
  fp::Platform* fake_;
  std::string root_;
};

class fakeFinder final : public copyFinder {
 public:
  // Matches whole path components: an entry /a/x holds /a/x and /a/x/src but not /a/xy. Of nested
  // entries the outer one wins, since it sorts first in the map.
  base::Result<std::pair<dovrelapi::WorkCopy, std::string>> workCopyAt(const base::Context&, const dovrelapi::Caller&,
                                                                       const std::string& cwd,
                                                                       const std::string& message) const override {
    for (const auto& [dir, copy] : at) {
      if (cwd == dir || cwd.starts_with(dir + "/")) return std::pair{copy, dir};
    }
    // The message goes in as an argument, so braces in it are not read as format fields.
    return base::Fail(apiErr(404, "not_found", "{}", message));
  }
  std::map<std::string, dovrelapi::WorkCopy> at;
};

class Lineage : public dovreld::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A fatal failure only leaves the base SetUp, so without this check the lines below would go
    // on with a half-built fixture.
    if (HasFatalFailure()) return;
    copies = std::make_unique<fakeCopies>(fake, root);
    copies->workspace = ws.id;
    copies->owner = owner.id;
  }

  // Built at the first call and then reused, so a test can still arrange the fixture before it.
  lineageService& Service() {
    if (!svc) svc = std::make_unique<lineageService>(Core(), *copies, finder, log.log());
    return *svc;
  }
  core::caller Owner() {
    auto c = Core().csrfCaller(*Get("/x", ownerToken));
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(core::caller{});
  }
  // Makes thread slug in Alpha and answers its node.
  dovrelapi::LineageNode Thread(const std::string& slug) {
    auto t = Service().handleThreadCreate(ctx, Owner(), {.project = "alpha", .slug = slug});
    EXPECT_TRUE(t) << t.error().message();
    return t ? t->thread : dovrelapi::LineageNode{};
  }
  base::Result<experimentCreateAnswer> Experiment(experimentCreateIn in) {
    if (in.thread.empty()) in.thread = "t";
    return Service().handleExperimentCreate(ctx, Owner(), in);
  }
  static const apiError& errOf(const base::Error& e) {
    // The fallback is static so that the returned reference stays valid; a test comparing codes
    // then fails with a readable value.
    static const apiError none{.Code = "<not an api error>"};
    const apiError* a = e.As<apiError>();
    return a ? *a : none;
  }
  std::string docs() const { return root + "/projects/alpha/docs"; }
  size_t issuesMade() { return fake.RequestsTo("POST /api/issues").size(); }

  std::unique_ptr<fakeCopies> copies;
  fakeFinder finder;
  // Declared last, hence destroyed before the copies and finder it was given.
  std::unique_ptr<lineageService> svc;
};

// Runs a shell script in dir with a fixed Git identity and answers its output without trailing
// line feeds; a failing script fails the test.
inline std::string shellIn(const std::string& dir, const std::string& script) {
  // With -e the script stops at its first failing command, so a later success does not hide it.
  // The HOME that does not exist keeps a user's own Git settings out.
  base::ProcessSpec spec{.argv = {"bash", "-ec", script},
                         .env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "GIT_AUTHOR_NAME=Ann", "GIT_AUTHOR_EMAIL=a@x",
                                 "GIT_COMMITTER_NAME=Ann", "GIT_COMMITTER_EMAIL=a@x"},
                         .dir = dir};
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  auto r = base::Run(base::Context::Background(), spec);
  EXPECT_TRUE(r) << script << ": " << r.error().message();
  std::string out = r ? r->stdout_text : "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace dovrel::dovreld::lineage
