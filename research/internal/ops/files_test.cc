// Project files and their history.
#include "research/internal/ops/ops_testing.h"

namespace dovrel::ops {
namespace {

using Files = testing::World;

TEST_F(Files, BadNamesStopBeforeAnythingIsMade) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"Alpha", "project name \"Alpha\" must be lowercase letters, digits and single hyphens, starting with a letter"},
      {"a--b", "project name \"a--b\" must be lowercase letters, digits and single hyphens, starting with a letter"},
      {"1abc", "project name \"1abc\" must be lowercase letters, digits and single hyphens, starting with a letter"},
      {"admin", "project name \"admin\" is reserved by Gitea; choose another"},
  };
  for (const auto& tc : cases) {
    auto e = newEnv();
    auto got = e->initProject(ctx(), tc.name, "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), tc.want);
  }
  EXPECT_TRUE(platform.Requests().empty());
  EXPECT_TRUE(names(root).empty());
}

TEST_F(Files, PlatformProjectIsFoundByIdOrTitleElseMade) {
  auto existing = platform.AddProject(ws.id, "Existing");
  struct Case {
    std::string name, label;
    bool made;
    std::string talvoraProject;  // in the written project.yaml
  } cases[] = {
      {"byid", existing.id, false, existing.id},
      {"bytitle", "Existing", false, "Existing"},
      {"plain", "", true, "plain"},  // no title or id: the name
  };
  for (const auto& tc : cases) {
    size_t before = platform.Projects().size();
    auto e = newEnv();
    auto got = e->initProject(ctx(), tc.name, tc.label);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(e->Err().has_value()) << log.str();
    EXPECT_EQ(platform.Projects().size(), before + (tc.made ? 1 : 0)) << tc.name;
    EXPECT_EQ(logged("talvora: create project \"" + tc.name + "\""), tc.made);
    auto p = project::Parse(read(root + "/projects/" + tc.name + "/project.yaml"));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->TalvoraProject, tc.talvoraProject);
    EXPECT_NE(read(root + "/projects/" + tc.name + "/CLAUDE.md"), "");
    EXPECT_EQ(modeOf(root + "/projects/" + tc.name + "/project.yaml"), 0644u);
  }
  EXPECT_EQ(platform.Projects().back().title, "plain");
  EXPECT_EQ(modeOf(root + "/projects"), 0755u);
  EXPECT_TRUE(exists(root + "/dvc") && exists(root + "/etc"));

  // Files that are there are never written over; a note says so.
  std::string yaml = root + "/projects/plain/project.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(yaml, "edited by a person\n", 0600).has_value());
  auto e = newEnv(false, true);
  ASSERT_TRUE(e->initProject(ctx(), "plain", "").has_value());
  EXPECT_EQ(read(yaml), "edited by a person\n");
  EXPECT_EQ(modeOf(yaml), 0600u);
  EXPECT_EQ(e->Changes(), 0);
  EXPECT_TRUE(logged("note:    " + yaml + " exists; left as is"));
}

TEST_F(Files, DryRunPlansWithoutWriting) {
  auto e = newEnv(true);
  auto got = e->initProject(ctx(), "alpha", "Alpha");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Name, "alpha");
  EXPECT_EQ((*got)->TalvoraProject, "Alpha");
  EXPECT_TRUE(platform.Projects().empty());
  EXPECT_TRUE(names(root).empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "talvora: would create project \"Alpha\"",
                         "dir:     would mkdir " + root + "/projects",
                         "dir:     would mkdir " + root + "/dvc",
                         "dir:     would mkdir " + root + "/etc",
                         "dir:     would mkdir " + root + "/projects/alpha",
                         "file:    would write " + root + "/projects/alpha/project.yaml",
                         "file:    would write " + root + "/projects/alpha/CLAUDE.md",
                     }));
}

TEST_F(Files, HistoryKeepsLatestAndDatedCopies) {
  std::string proj = root + "/projects/alpha";
  ASSERT_TRUE(base::MkdirAll(proj, 0755).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(proj + "/project.yaml", "v1\n", 0644).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(proj + "/CLAUDE.md", "notes\n", 0644).has_value());
  ASSERT_TRUE(base::Mkdir(root + "/etc", 0755).has_value());  // a sync has made the base directories
  auto e = newEnv();
  base::Time fixed = base::Now();
  e->Now = [&] { return fixed; };
  std::string hist = root + "/etc/history/alpha";
  std::string stamp = base::FormatStamp(fixed);

  e->syncHistory("alpha");
  ASSERT_TRUE(e->Err().has_value()) << log.str();
  EXPECT_EQ(names(hist), (std::vector<std::string>{"CLAUDE.md", "CLAUDE.md." + stamp,
                                                                 "project.yaml", "project.yaml." + stamp}));
  EXPECT_EQ(modeOf(root + "/etc/history"), 0700u);
  EXPECT_EQ(modeOf(hist), 0700u);
  EXPECT_EQ(modeOf(hist + "/project.yaml." + stamp), 0600u);
  EXPECT_EQ(read(hist + "/CLAUDE.md"), "notes\n");

  int before = e->Changes();
  e->syncHistory("alpha");
  EXPECT_EQ(e->Changes(), before);  // nothing changed, nothing written

  // Two edits within one second: the stamp, then the stamp with -2.
  for (std::string v : {"v2\n", "v3\n"}) {
    ASSERT_TRUE(base::WriteFileAtomic(proj + "/project.yaml", v, 0644).has_value());
    e->syncHistory("alpha");
  }
  EXPECT_EQ(read(hist + "/project.yaml"), "v3\n");
  EXPECT_EQ(read(hist + "/project.yaml." + stamp), "v1\n");
  EXPECT_EQ(read(hist + "/project.yaml." + stamp + "-2"), "v2\n");
  EXPECT_EQ(read(hist + "/project.yaml." + stamp + "-3"), "v3\n");
  EXPECT_FALSE(exists(hist + "/CLAUDE.md." + stamp + "-2"));
}

TEST_F(Files, HistoryWithoutNotesAndInADryRun) {
  std::string proj = root + "/projects/alpha";
  ASSERT_TRUE(base::MkdirAll(proj, 0755).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(proj + "/project.yaml", "v1\n", 0644).has_value());
  auto dry = newEnv(true);
  base::Time fixed = base::Now();
  dry->Now = [&] { return fixed; };
  dry->syncHistory("alpha");
  std::string hist = root + "/etc/history/alpha";
  std::string stamp = base::FormatStamp(fixed);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "dir:     would mkdir " + root + "/etc/history",
                         "dir:     would mkdir " + hist,
                         "file:    would write " + hist + "/project.yaml",
                         "file:    would write " + hist + "/project.yaml." + stamp,
                     }));
  EXPECT_FALSE(exists(root + "/etc"));

  ASSERT_TRUE(base::Mkdir(root + "/etc", 0755).has_value());
  auto e = newEnv(false, true);
  e->syncHistory("alpha");
  EXPECT_TRUE(exists(hist + "/project.yaml"));
  EXPECT_FALSE(exists(hist + "/CLAUDE.md"));
  EXPECT_TRUE(logged("note:    " + proj + "/CLAUDE.md does not exist; no history copy"));
  EXPECT_TRUE(e->Err().has_value());
}

}  // namespace
}  // namespace dovrel::ops
