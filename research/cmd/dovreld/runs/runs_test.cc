// The runs on disk as other features read them: the listing of a scope and a run's live state.
#include "research/cmd/dovreld/runs/runs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
#include "research/cmd/dovreld/core/core_testing.h"

namespace dovrel::dovreld::runs {
namespace {

class RunsOnDisk : public dovreld::testing::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    outputs = root + "/projects/alpha/outputs";
    ASSERT_TRUE(base::MkdirAll(outputs, 0755).has_value());
  }

  // Writes the manifest of run id; answers its directory.
  std::string put(const std::string& id, dovrelapi::Manifest m) {
    const std::string dir = outputs + "/" + id;
    EXPECT_TRUE(base::MkdirAll(dir, 0755).has_value());
    m.run_id = id;
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/manifest.json", base::MarshalJSON(base::WriteRecord(m)).value(), 0644));
    return dir;
  }

  static std::vector<std::string> ids(const std::vector<manifestDir>& list) {
    std::vector<std::string> out;
    for (const manifestDir& r : list) out.push_back(r.m.run_id);
    return out;
  }

  std::string outputs;
};

TEST_F(RunsOnDisk, ListingKeepsRunDirectoriesOfTheScopeInNameOrder) {
  dovrelapi::Manifest mine{.issue = {.identifier = "DEV-7"}, .work_copy = {.id = "WC-1"}};
  put("20260301-120000-0b0b", mine);
  put("20260301-110000-0a0a", mine);
  put("20260301-130000-0c0c", dovrelapi::Manifest{.issue = {.identifier = "DEV-8"}, .work_copy = {.id = "wc-2"}});
  // Not runs: a name of another form, a link to a run, a run without a manifest, a broken one.
  put("notes", mine);
  ASSERT_EQ(::symlink((outputs + "/20260301-110000-0a0a").c_str(), (outputs + "/20260301-140000-0d0d").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(outputs + "/20260301-150000-0e0e", 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(outputs + "/20260301-160000-0f0f", 0755).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(outputs + "/20260301-160000-0f0f/manifest.json", "{oops", 0644).has_value());

  runLookup lookup(Core(), log.log());
  using v = std::vector<std::string>;
  EXPECT_EQ(ids(lookup.listManifests({.projects = {"alpha"}})),
            (v{"20260301-110000-0a0a", "20260301-120000-0b0b", "20260301-130000-0c0c"}));
  EXPECT_EQ(ids(lookup.listManifests({.projects = {"alpha"}, .workCopyID = "wc-1"})),
            (v{"20260301-110000-0a0a", "20260301-120000-0b0b"}));
  EXPECT_EQ(ids(lookup.listManifests({.projects = {"alpha"}, .issue = "dev-8"})), (v{"20260301-130000-0c0c"}));
  EXPECT_TRUE(lookup.listManifests({.projects = {"missing"}}).empty());
  EXPECT_EQ(Lines("runs: manifest skipped").size(), 3u) << "the broken manifest, once per listing";

  // A manifest rewritten meanwhile is read again.
  put("20260301-130000-0c0c", dovrelapi::Manifest{.issue = {.identifier = "DEV-7"}});
  EXPECT_EQ(ids(lookup.listManifests({.projects = {"alpha"}, .issue = "DEV-7"})),
            (v{"20260301-110000-0a0a", "20260301-120000-0b0b", "20260301-130000-0c0c"}));
}

// The newest runs come from as many manifests as they need: a broken one among the older runs is
// never read (a list of 50 among 20,000 runs reads about 50 files), and the order is the names'.
TEST_F(RunsOnDisk, TheNewestRunsReadOnlyTheManifestsTheyShow) {
  dovrelapi::Manifest mine{.issue = {.identifier = "DEV-7"}, .work_copy = {.id = "WC-1"}};
  for (const char* id : {"20260301-110000-0a0a", "20260301-120000-0b0b", "20260301-140000-0d0d"}) put(id, mine);
  put("20260301-130000-0c0c", dovrelapi::Manifest{.issue = {.identifier = "DEV-8"}});
  ASSERT_TRUE(base::MkdirAll(outputs + "/20260301-100000-0909", 0755).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(outputs + "/20260301-100000-0909/manifest.json", "{oops", 0644).has_value());

  runLookup lookup(Core(), log.log());
  using v = std::vector<std::string>;
  EXPECT_EQ(ids(lookup.newestManifests({.projects = {"alpha"}}, 2)), (v{"20260301-140000-0d0d", "20260301-130000-0c0c"}));
  EXPECT_EQ(ids(lookup.newestManifests({.projects = {"alpha"}, .issue = "dev-7"}, 3)),
            (v{"20260301-140000-0d0d", "20260301-120000-0b0b", "20260301-110000-0a0a"}));
  EXPECT_TRUE(Lines("runs: manifest skipped").empty()) << "the broken manifest is older than every run shown";
  EXPECT_EQ(lookup.newestManifests({.projects = {"alpha"}}, 10).size(), 4u);
  EXPECT_EQ(Lines("runs: manifest skipped").size(), 1u);
}

TEST_F(RunsOnDisk, TheLiveStateOfARun) {
  cfg.Units.Proc = procConfig{.Dir = tmp.path() + "/units", .Supervisor = "/bin/false"};
  ASSERT_TRUE(base::MkdirAll(cfg.Units.Proc->Dir, 0700).has_value());
  runConfig rc;
  runLookup lookup(Core(), log.log());
  runWatch watch(log.log());
  runService svc(rc, Core(), lookup, watch, log.log());

  dovrelapi::Manifest remote{.state = "starting"};
  remote.mode = "remote";
  EXPECT_EQ(svc.state(ctx, put("20260301-100000-0a0a", remote), remote), "starting");
  dovrelapi::Manifest done{.state = "finished"};
  EXPECT_EQ(svc.state(ctx, put("20260301-100000-0b0b", done), done), "finished");

  // A local run whose unit is gone: lost, unless its wrapper wrote the finish meanwhile.
  dovrelapi::Manifest local{.state = "running"};
  const std::string dir = put("20260301-100000-0c0c", local);
  EXPECT_EQ(svc.state(ctx, dir, local), "lost");
  dovrelapi::Manifest finished{.state = "finished", .pid = 42};
  put("20260301-100000-0c0c", finished);
  EXPECT_EQ(svc.state(ctx, dir, local), "finished");
  EXPECT_EQ(local.pid, 42) << "the caller sees the recorded finish";
}

}  // namespace
}  // namespace dovrel::dovreld::runs
