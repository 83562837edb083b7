/*
 * Checks the layout at three levels: path spelling and lexical mapping on a made-up root, link
 * resolution and loading on a fixture tree in a temporary directory, and project lookup on a list
 * built by hand. The fixture tests create their own tree with testkit::teamroot::Make, so they can
 * delete or replace files without touching each other. Expected names and problems for the
 * unchanged fixture come from the test kit.
 */
#include "research/internal/workcopy/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testkit/teamroot/teamroot.h"

namespace dovrel::workcopy {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "layout-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, hence the writable buffer; path_ keeps a copy
    // after tmpl is gone.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, remove_all reports a failed cleanup there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Layout, Paths) {
  Layout l{"/data/team"};
  EXPECT_EQ(l.ProjectsDir(), "/data/team/projects");
  EXPECT_EQ(l.ProjectFile("alpha"), "/data/team/projects/alpha/project.yaml");
  EXPECT_EQ(l.ProjectClaudeMD("alpha"), "/data/team/projects/alpha/CLAUDE.md");
  EXPECT_EQ(l.MainDir("alpha"), "/data/team/projects/alpha/code/main");
  EXPECT_EQ(l.ExpDir("alpha", "dev-12"), "/data/team/projects/alpha/code/dev-12");
  EXPECT_EQ(l.DocsGitDir(), "/data/team/var/docs-git");
  EXPECT_EQ(l.OutputsDir("alpha", "20250101-120000-ab12"), "/data/team/projects/alpha/outputs/20250101-120000-ab12");
  project::Project p;
  // Only the name is set, so the expected repository names alpha-docs and alpha-code are derived
  // from it.
  p.Name = "alpha";
  EXPECT_EQ(l.Space(p), (SpaceSpec{"docs", "docs", "alpha", "alpha-docs", "/data/team/projects/alpha/docs"}));
  EXPECT_EQ(Repo(p), (RepoSpec{"code", ".", "alpha", "alpha-code"}));
}

TEST(Layout, LocateAndWithinWorkLexically) {
  Layout l{"/data/team"};
  struct Case {
    std::string path;
    std::string project, dir;  // empty: not inside a work copy
    bool within;
  };
  // The cases cover a path below a work copy, the directory itself in three spellings, and places
  // that are near but do not count: main, the code root, docs, and a ".." that leaves the projects
  // directory.
  const Case cases[] = {
      {"/data/team/projects/alpha/code/dev-12/src/train", "alpha", "dev-12", false},
      {"/data/team/projects/alpha/code/dev-12", "alpha", "dev-12", true},
      {"/data/team/projects/alpha/code/dev-12/", "alpha", "dev-12", true},
      {"/data/team/projects/alpha/code/x/../dev-12", "alpha", "dev-12", true},
      {"/data/team/projects/alpha/code/main/src", "", "", false},
      {"/data/team/projects/alpha/code/main", "", "", false},
      {"/data/team/projects/alpha/code", "", "", false},
      {"/data/team/projects/alpha/docs/DEV-12", "", "", false},
      {"/data/team/projects", "", "", false},
      {"/data/team/projects/../other/alpha/code/dev-12", "", "", false},
  };
  for (const Case& c : cases) {
    auto loc = l.Locate(c.path);
    if (c.project.empty()) {
      ASSERT_FALSE(loc.has_value()) << c.path;
      EXPECT_EQ(loc.error().message(), "path is not inside a work copy directory");
      EXPECT_TRUE(loc.error().Is(kNotInWorkCopy));
    } else {
      ASSERT_TRUE(loc.has_value()) << c.path;
      EXPECT_EQ(*loc, (Location{c.project, c.dir})) << c.path;
    }
    // Within differs from Locate in the first case alone: src/train is inside dev-12 but is not
    // the work-copy directory.
    EXPECT_EQ(l.WithinWork(c.path), c.within) << c.path;
  }
  auto rel = l.Locate("projects/alpha");
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().message(), "\"projects/alpha\" is not an absolute path");
  EXPECT_EQ(l.Locate("").error().message(), "\"\" is not an absolute path");
  EXPECT_FALSE(l.WithinWork("projects/alpha/code/dev-12"));
}

// A caller may reach its work copy through a link to the team root, and ask about a path that
// does not exist yet; the team root itself may be configured as a link too.
TEST(Layout, LocateThroughLinks) {
  TempDir tmp;
  const std::string root = tmp.path() + "/root";
  ASSERT_TRUE(testkit::teamroot::Make(root).has_value());
  fs::create_directory_symlink(root, tmp.path() + "/via");

  Layout direct{root};
  // The text does not start with the configured root, so this passes only by resolving the link
  // and putting the unresolved tail back.
  auto loc = direct.Locate(tmp.path() + "/via/projects/alpha/code/dev-12/src/not/yet");
  ASSERT_TRUE(loc.has_value()) << loc.error().message();
  EXPECT_EQ(*loc, (Location{"alpha", "dev-12"}));
  // The exclusion of main has to hold after link resolution too.
  EXPECT_FALSE(direct.Locate(tmp.path() + "/via/projects/alpha/code/main/x").has_value());
  EXPECT_FALSE(direct.Locate(tmp.path() + "/elsewhere/alpha/code/dev-12").has_value());

  // The reverse situation: the configured root is the link and the caller uses the real path, so
  // the projects directory must be resolved as well.
  Layout linked{tmp.path() + "/via"};
  loc = linked.Locate(root + "/projects/alpha/code/new-copy");
  ASSERT_TRUE(loc.has_value()) << loc.error().message();
  EXPECT_EQ(*loc, (Location{"alpha", "new-copy"}));
}

TEST(Layout, LoadsFixtureWithItsProblems) {
  TempDir tmp;
  const std::string root = tmp.path() + "/root";
  ASSERT_TRUE(testkit::teamroot::Make(root).has_value());
  Projects ps = Layout{root}.LoadProjects();
  std::vector<std::string> names;
  for (const auto& p : ps.List) names.push_back(p->Name);
  EXPECT_EQ(names, testkit::teamroot::kLoaded);
  // Compares the whole vector, so the order of the problems counts as well as their text.
  EXPECT_EQ(ps.Problems, testkit::teamroot::ExpectedProblems(root));

  ASSERT_NE(ps.ByName("alpha"), nullptr);
  EXPECT_EQ(ps.ByName("gamma"), nullptr);
  EXPECT_EQ(ps.Closure("alpha"), (std::vector<project::Use>{{"vision", "direct"}, {"datasets", "always"}}));
  EXPECT_EQ(Layout{root}.CodeRoots(ps).front(), root + "/projects/alpha/code");

  // No cache: an edit counts from the next call.
  fs::remove(root + "/projects/vision/project.yaml");
  // Without its file the vision directory is skipped, so exactly one project goes. Projects that
  // use vision, such as alpha, remain in the list.
  EXPECT_EQ(Layout{root}.LoadProjects().List.size(), ps.List.size() - 1);
}

TEST(Layout, LoadProjectsOfMissingOrUnreadableRoot) {
  TempDir tmp;
  Projects none = Layout{tmp.path() + "/nothing"}.LoadProjects();
  EXPECT_TRUE(none.List.empty());
  // A missing projects directory is no problem, unlike the plain file tested at the end.
  EXPECT_TRUE(none.Problems.empty());

  // A project file that cannot be read is a problem; the other projects still load.
  const std::string root = tmp.path() + "/root";
  ASSERT_TRUE(testkit::teamroot::Make(root).has_value());
  fs::remove(root + "/projects/vision/project.yaml");
  // A directory in the file's place makes the read fail with something other than "does not
  // exist", which would be ignored.
  fs::create_directory(root + "/projects/vision/project.yaml");
  Projects ps = Layout{root}.LoadProjects();
  // Per-file problems come in directory order, so the index relies on the fixture yielding two
  // problems before vision.
  EXPECT_EQ(ps.Problems[2], "read " + root + "/projects/vision/project.yaml: not a regular file");
  EXPECT_NE(ps.ByName("alpha"), nullptr);

  // A projects path that is no directory gives one problem and nothing else.
  const std::string flat = tmp.path() + "/flat";
  fs::create_directories(flat);
  { std::ofstream(flat + "/projects") << "x"; }
  // The temporary stream above is already closed, so projects exists as a regular file by now.
  Projects bad = Layout{flat}.LoadProjects();
  EXPECT_TRUE(bad.List.empty());
  EXPECT_EQ(bad.Problems, std::vector<std::string>{"open " + flat + "/projects: not a directory"});
}

TEST(Layout, ForTalvora) {
  // Built as mutable to fill in the fields, then handed out as pointer to const, which is what
  // List holds.
  auto make = [](std::string name, std::string talvora) {
    auto p = std::make_shared<project::Project>();
    p->Name = std::move(name);
    p->TalvoraProject = std::move(talvora);
    return std::shared_ptr<const project::Project>(p);
  };
  Projects ps;
  // The order matters: a and b differ only in case and outer spaces, and a comes first.
  ps.List = {make("a", "vision lab"), make("b", " Vision Lab "), make("c", "f00d-beef")};
  EXPECT_EQ(ps.ForTalvora("F00D-BEEF", "Vision Lab")->Name, "c");  // identifier beats an earlier title
  // The title pass is case-sensitive, so a is passed over; b matches once its spaces are trimmed.
  EXPECT_EQ(ps.ForTalvora("", "Vision Lab")->Name, "b");
  EXPECT_EQ(ps.ForTalvora("", "VISION LAB"), nullptr);
  // The identifier pass ignores case and also matches a field holding a title, so a wins over b by
  // position.
  EXPECT_EQ(ps.ForTalvora("VISION LAB", "")->Name, "a");
  EXPECT_EQ(ps.ForTalvora("", ""), nullptr);
}

}  // namespace
}  // namespace dovrel::workcopy
