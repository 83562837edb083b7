// The doc space as work copies prepare it: the ensure hook and the issue folder.
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/files.h"
#include "research/cmd/dovreld/workcopies/workcopies_testing.h"

namespace dovrel::dovreld::workcopies {
namespace {

using testing::WorkTest;
namespace fp = testkit::fakeplatform;

class SpaceTest : public WorkTest {
 protected:
  resolved Resolve(const fp::Issue& issue) {
    auto res = Core().resolve(ctx, {.Bearer = ownerToken}, issue.identifier);
    EXPECT_TRUE(res) << res.error().message();
    return res.value_or(resolved{});
  }
  std::string Docs() const { return root + "/projects/alpha/docs"; }
  // Prepares the space of res with the feature's doc-space hook ensure.
  std::optional<workcopy::SpaceSpec> Prepare(ensureSpaceFunc ensure, const resolved& res) {
    return copyService(Core(), nullptr, nullptr, "", std::move(ensure)).prepareSpace(ctx, res);
  }
  // The warnings logged since the log had from lines (resolving logs the fixture's problems).
  std::vector<std::string> WarningsSince(size_t from) const {
    std::vector<std::string> out;
    for (size_t i = from; i < log.lines().size(); ++i) {
      if (log.lines()[i].starts_with("level=WARN")) out.push_back(log.lines()[i]);
    }
    return out;
  }
};

TEST_F(SpaceTest, EnsuresTheProjectsSpaceThenMakesTheIssueFolder) {
  resolved res = Resolve(managedIssue);
  // The fixture has no docs folder for this issue yet, and the folder comes after the ensure.
  const std::string folder = Docs() + "/" + managedIssue.identifier;
  ASSERT_FALSE(base::Lstat(folder));
  size_t from = log.lines().size();
  std::vector<workcopy::SpaceSpec> asked;
  bool folderBeforeEnsure = true;
  auto ensure = [&](const base::Context&, const workcopy::SpaceSpec& s) -> base::Status {
    asked.push_back(s);
    folderBeforeEnsure = base::Lstat(folder).has_value();
    return base::Ok();
  };
  auto space = Prepare(ensure, res);
  ASSERT_TRUE(space);
  workcopy::SpaceSpec want{.Name = "docs", .Dir = "docs", .GiteaOwner = "alpha", .GiteaRepo = "alpha-docs", .Path = Docs()};
  EXPECT_EQ(*space, want);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], want);
  EXPECT_FALSE(folderBeforeEnsure);
  auto st = base::Stat(folder);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  EXPECT_EQ(st->st_mode & 07777, 02770u);

  // Again, with no hook: the folder is there, nothing is logged.
  EXPECT_EQ(Prepare({}, res), want);
  EXPECT_TRUE(WarningsSince(from).empty()) << base::Join(log.lines(), "\n");
}

TEST_F(SpaceTest, AnIssueWithoutAManagedProjectHasNoSpace) {
  bool called = false;
  auto ensure = [&](const base::Context&, const workcopy::SpaceSpec&) -> base::Status {
    called = true;
    return base::Ok();
  };
  for (const fp::Issue* issue : {&unmanagedIssue, &looseIssue}) {
    EXPECT_FALSE(Prepare(ensure, Resolve(*issue))) << issue->identifier;
  }
  EXPECT_FALSE(called);
}

TEST_F(SpaceTest, FailuresAreLoggedAndNeverStopTheCaller) {
  resolved good = Resolve(managedIssue);
  // Each case spoils a copy of the resolved issue or the tree; the last one spoils the tree.
  struct Case {
    std::string name;
    std::function<void(resolved&)> arrange;
    base::Status ensured;
    std::vector<std::string> warnings;  // texts of the expected warning
    std::string outside;                // a path that must not come to exist
  } cases[] = {
      {"ensure fails", [](resolved&) {}, base::Fail("clone refused"),
       {"msg=\"doc space not ready\"", "err=\"clone refused\""}, ""},
      {"an issue key that leaves the folder", [](resolved& r) { r.Issue.identifier = "../code/x"; }, base::Ok(),
       {"msg=\"cannot create issue folder in doc space\"", "is not a folder name"}, root + "/projects/alpha/code/x"},
      {"a file where the doc space goes",
       [&](resolved&) {
         ASSERT_TRUE(base::RemoveAll(Docs()));
         std::ofstream(Docs()) << "x";
       },
       base::Ok(), {"msg=\"cannot create issue folder in doc space\"", "exists and is not a directory"}, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    resolved res = good;
    c.arrange(res);
    size_t from = log.lines().size();
    auto ensure = [&](const base::Context&, const workcopy::SpaceSpec&) { return c.ensured; };
    EXPECT_TRUE(Prepare(ensure, res));
    std::vector<std::string> warned = WarningsSince(from);
    ASSERT_EQ(warned.size(), 1u) << base::Join(log.lines(), "\n");
    for (const std::string& text : c.warnings) EXPECT_NE(warned[0].find(text), std::string::npos) << warned[0];
    if (!c.outside.empty()) EXPECT_FALSE(base::Lstat(c.outside));
  }
}

TEST_F(SpaceTest, NoFolderWhileTheProjectDirectoryIsGone) {
  resolved res = Resolve(managedIssue);
  ASSERT_TRUE(base::Rename(root + "/projects/alpha", root + "/alpha-away"));
  size_t from = log.lines().size();
  auto space = Prepare({}, res);
  ASSERT_TRUE(space);
  EXPECT_FALSE(base::Lstat(root + "/projects/alpha"));
  EXPECT_TRUE(WarningsSince(from).empty()) << base::Join(log.lines(), "\n");
}

}  // namespace
}  // namespace dovrel::dovreld::workcopies
