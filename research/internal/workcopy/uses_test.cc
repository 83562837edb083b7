#include "research/internal/workcopy/uses.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::workcopy {
namespace {

TEST(UsesEnv, ClosureOfUsedProjectsAndTheDataProject) {
  const std::string root = base::MakeTempDir("", "uses-*").value();
  ASSERT_TRUE(testkit::teamroot::Make(root));
  const Layout layout{root};
  const Projects projects = layout.LoadProjects();
  auto list = [&](const std::string& name, std::string_view dataDir) {
    return UsesEnvList(ServerUsesEnv(layout, projects, projects.ByName(name), dataDir));
  };
  const std::string main = root + "/projects/";
  // alpha uses vision (and a project that does not exist); datasets comes with every project.
  EXPECT_EQ(list("alpha", "/wc"),
            (std::vector<std::string>{"DOVREL_USES_DATASETS=" + main + "datasets/code/main",
                                      "DOVREL_USES_VISION=" + main + "vision/code/main",
                                      "PYTHONPATH=" + main + "vision/code/main:" + main + "datasets/code/main"}));
  // The data project itself points at the work copy it runs in, without a search path.
  EXPECT_EQ(list("datasets", "/wc"), std::vector<std::string>{"DOVREL_USES_DATASETS=/wc"});
  EXPECT_TRUE(list("datasets", "").empty());
  EXPECT_TRUE(list("no-such-project", "/wc").empty());
  EXPECT_EQ(UsesVar("cyc-a"), "DOVREL_USES_CYC_A");
  (void)base::RemoveAll(root);
}

}  // namespace
}  // namespace dovrel::workcopy
