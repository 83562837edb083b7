/*
 * Runs the cache against real project files in a temporary folder. Whether a load read the files
 * again is judged by comparing the record pointers of two results: equal pointers mean the kept
 * reading was returned. Files just written fall inside the cache's two-second window, so tests
 * that expect a kept reading must call age() before the first Load().
 */
#include "research/internal/workcopy/projects_cache.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace dovrel::workcopy {
namespace {

namespace fs = std::filesystem;

class ProjectsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "projcache-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    write("alpha", "Alpha");
    write("beta", "Beta");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes a project's file in place.
  void write(const std::string& name, const std::string& talvora) {
    fs::create_directories(root_ + "/projects/" + name);
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next load.
    std::ofstream(root_ + "/projects/" + name + "/project.yaml")
        << "version: 1\nname: " << name << "\ntalvora_project: " << talvora << "\n";
  }

  // Dates every entry of the team root an hour back, as files that were written long ago.
  void age() {
    // Only modification times are held against the window, so it does not matter that setting them
    // renews the change times.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& e : fs::recursive_directory_iterator(root_)) fs::last_write_time(e.path(), old);
    fs::last_write_time(root_ + "/projects", old);
  }

  static std::vector<std::string> names(const Projects& p) {
    std::vector<std::string> out;
    for (const auto& x : p.List) out.push_back(x->Name + "=" + x->TalvoraProject);
    return out;
  }

  std::string root_;
};

TEST_F(ProjectsCacheTest, UnchangedFilesAreNotReadAgain) {
  age();
  ProjectsCache c(Layout{.Root = root_});
  Projects a = c.Load();
  Projects b = c.Load();
  ASSERT_EQ(a.List.size(), 2u);
  // The very same records: nothing was parsed again.
  EXPECT_EQ(a.List[0], b.List[0]);
  EXPECT_EQ(a.List[1], b.List[1]);
}

TEST_F(ProjectsCacheTest, ChangesAreSeen) {
  const std::string alpha = "alpha=Alpha", beta = "beta=Beta";
  struct {
    std::string what;
    // The root is passed at call time because each case runs in a newly made folder.
    std::function<void(const std::string& root)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"a project added", [this](const std::string&) { write("gamma", "Gamma"); }, {alpha, beta, "gamma=Gamma"}},
      {"a project file removed", [](const std::string& r) { fs::remove(r + "/projects/beta/project.yaml"); }, {alpha}},
      {"a project file rewritten longer", [this](const std::string&) { write("beta", "Beta Two"); }, {alpha, "beta=Beta Two"}},
      {"a project file replaced by rename",
       [](const std::string& r) {
         // "Beto" is as long as "Beta", so the file's size cannot give the change away; the rename
         // brings a different inode and newer times.
         std::ofstream(r + "/projects/beta/new") << "version: 1\nname: beta\ntalvora_project: Beto\n";
         fs::rename(r + "/projects/beta/new", r + "/projects/beta/project.yaml");
       },
       {alpha, "beta=Beto"}},
      {"a project folder renamed", [](const std::string& r) { fs::rename(r + "/projects/beta", r + "/projects/zeta"); },
       {alpha}},  // its file names another project now: a problem, not a project
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The fixture is rebuilt by hand so that no case sees the changes of the one before; the
    // framework's own TearDown removes the last folder.
    TearDown();
    SetUp();
    age();
    ProjectsCache c(Layout{.Root = root_});
    Projects before = c.Load();
    ASSERT_EQ(names(before), (std::vector<std::string>{alpha, beta}));
    ASSERT_EQ(c.Load().List[0], before.List[0]);  // kept
    tc.change(root_);
    EXPECT_EQ(names(c.Load()), tc.want);
  }
}

TEST_F(ProjectsCacheTest, RecentChangesAreAlwaysReadAgain) {
  // Just written: within the window of coarse times, so every load reads the files.
  ProjectsCache c(Layout{.Root = root_});
  Projects a = c.Load();
  Projects b = c.Load();
  ASSERT_EQ(a.List.size(), 2u);
  // With a recent file there is no fingerprint, so the first load keeps nothing and the second
  // builds new records.
  EXPECT_NE(a.List[0], b.List[0]);
}

}  // namespace
}  // namespace dovrel::workcopy
