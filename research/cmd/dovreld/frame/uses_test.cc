/*
 * Follows one fixture team root from its loaded projects to the environment list and the brief
 * rows, for a project with used projects, for datasets and for no project.
 */
#include "research/cmd/dovreld/frame/uses.h"

#include <gtest/gtest.h>

#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld {
namespace {

// The fixture's alpha uses vision (and a name that is no project); every project but datasets
// also uses datasets.
TEST(Uses, NamesEachUsedProjectsMainCheckout) {
  testing::TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_TRUE(testkit::teamroot::Make(root));
  workcopy::Projects projects = workcopy::Layout{.Root = root}.LoadProjects();
  // Spells the checkout path by hand instead of asking workcopy::Layout, so a change of the layout
  // fails here.
  auto main = [&](const std::string& p) { return root + "/projects/" + p + "/code/main"; };

  const project::Project* alpha = projects.ByName("alpha");
  ASSERT_NE(alpha, nullptr);
  usesEnv env = serverUsesEnv(root, projects, alpha, "/own/copy");
  // Variables come in text order, datasets first, while PYTHONPATH keeps closure order, vision
  // first. The own copy passed in leaves no trace, as alpha is not datasets.
  EXPECT_EQ(usesEnvList(env), (std::vector<std::string>{
                                  "DOVREL_USES_DATASETS=" + main("datasets"),
                                  "DOVREL_USES_VISION=" + main("vision"),
                                  "PYTHONPATH=" + main("vision") + ":" + main("datasets"),
                              }));
  std::vector<templates::UseInfo> infos = useInfos(root, projects, alpha);
  // Stops the test on a wrong size, since the lines below index both entries.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].Name, "vision");
  EXPECT_EQ(infos[0].MainDir, main("vision"));
  EXPECT_EQ(infos[0].EnvVar, "DOVREL_USES_VISION");
  EXPECT_EQ(infos[0].How, "直接");
  EXPECT_EQ(infos[1].Name, "datasets");
  EXPECT_EQ(infos[1].How, "总在");

  // The datasets project uses nothing; its own copy is its data, off the search path.
  const project::Project* datasets = projects.ByName("datasets");
  ASSERT_NE(datasets, nullptr);
  EXPECT_EQ(usesEnvList(serverUsesEnv(root, projects, datasets, "/own/copy")),
            std::vector<std::string>{"DOVREL_USES_DATASETS=/own/copy"});
  // Without an own copy there are no variables and no paths, so not even a bare "PYTHONPATH="
  // appears.
  EXPECT_TRUE(usesEnvList(serverUsesEnv(root, projects, datasets, "")).empty());
  EXPECT_TRUE(useInfos(root, projects, datasets).empty());

  // The null check comes before the own copy is looked at, so a non-empty one changes nothing.
  EXPECT_TRUE(usesEnvList(serverUsesEnv(root, projects, nullptr, "/own/copy")).empty());
  EXPECT_TRUE(useInfos(root, projects, nullptr).empty());
  EXPECT_EQ(usesVar("my-lib"), "DOVREL_USES_MY_LIB");
}

}  // namespace
}  // namespace dovrel::dovreld
