// The doc space as work copies prepare it: the ensure hook and the issue folder.
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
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
    if (!c.outside.empty()) {
      EXPECT_FALSE(base::Lstat(c.outside));
    }
  }
}

TEST_F(SpaceTest, NoFolderWhileTheProjectDirectoryIsGone) {
  resolved res = Resolve(managedIssue);
  ASSERT_TRUE(base::Rename(root + "/projects/alpha", root + "/alpha-away"));
  size_t from = log.lines().size();
  auto space = Prepare({}, res);
  ASSERT_TRUE(space);
  EXPECT_FALSE(base::Lstat(root + "/projects/alpha"));
  // The warning names the missing project directory.
  std::vector<std::string> warned = WarningsSince(from);
  ASSERT_EQ(warned.size(), 1u) << base::Join(log.lines(), "\n");
  EXPECT_NE(warned[0].find("msg=\"cannot create issue folder in doc space\""), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("err=\"" + root + "/projects/alpha does not exist\""), std::string::npos) << warned[0];
}

// The status route through the feature's routes: refusals, an unmanaged issue, and the counts of
// a space with its Git folder outside the work tree.
TEST_F(SpaceTest, TheStatusRouteCountsTheSpacesChanges) {
  Service();
  auto status = [&](const std::string& query, const std::string& token) {
    auto r = Get("/dovrel/api/docs-space" + query, token);
    return Route(*r);
  };
  for (const char* bad : {"", "?issue=DEV_12", "?issue=%20"}) {
    Answer a = status(bad, ownerToken);
    ASSERT_FALSE(a) << bad;
    const apiError* e = a.error().As<apiError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 400) << bad;
    EXPECT_EQ(e->Message, "issue 参数必须是 issue 的 id 或编号（如 DEV-12）。");
  }
  Answer a = status("?issue=" + unmanagedIssue.identifier, ownerToken);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(base::MarshalJSON(a->Value).value(), R"({"docs_space":null})");

  // The docs folder is there, its Git folder is not: no Git runs.
  const std::string key = base::ToLower(managedIssue.identifier);  // a lower-case key resolves too
  a = status("?issue=" + key, ownerToken);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(base::MarshalJSON(a->Value).value(),
            R"({"docs_space":{"path":")" + Docs() + R"(","issue_dir":")" + Docs() + "/" + managedIssue.identifier +
                R"(","exists":true,"git_repo":false,"changed":0}})");

  // Two modified files and a new one in a new folder.
  const std::string gitDir = root + "/var/docs-git/alpha.git";
  auto git = [&](std::vector<std::string> args) {
    base::ProcessSpec spec{.argv = {"git"}, .dir = Docs()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {"HOME=" + home, "PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                "GIT_DIR=" + gitDir, "GIT_WORK_TREE=" + Docs(), "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@x",
                "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@x"};
    ASSERT_TRUE(base::Run(base::Context::Background(), spec));
  };
  ASSERT_TRUE(base::MkdirAll(root + "/var/docs-git", 0755));
  git({"init", "--quiet", "--initial-branch=main"});
  std::ofstream(Docs() + "/a.md") << "a";
  std::ofstream(Docs() + "/b.md") << "b";
  git({"add", "a.md", "b.md"});
  git({"commit", "--quiet", "-m", "first"});
  std::ofstream(Docs() + "/a.md") << "a2";
  std::ofstream(Docs() + "/b.md") << "b2";
  ASSERT_TRUE(base::MkdirAll(Docs() + "/new", 0755));
  std::ofstream(Docs() + "/new/c.md") << "c";
  a = status("?issue=" + managedIssue.id, ownerToken);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Value["docs_space"]["issue_dir"], Docs() + "/" + managedIssue.identifier) << "the key, asked by id";
  EXPECT_EQ(a->Value["docs_space"]["git_repo"], true);
  EXPECT_EQ(a->Value["docs_space"]["changed"], 3);

  // A broken Git folder answers git_failed with Git's words.
  ASSERT_TRUE(base::RemoveAll(gitDir + "/objects"));
  ASSERT_TRUE(base::RemoveAll(gitDir + "/refs"));
  a = status("?issue=" + managedIssue.identifier, ownerToken);
  ASSERT_FALSE(a);
  const apiError* e = a.error().As<apiError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 502);
  EXPECT_EQ(e->Code, "git_failed");
  EXPECT_TRUE(e->Message.starts_with("读取文档空间的状态失败")) << e->Message;
  EXPECT_TRUE(e->Details.contains("stderr"));
}

}  // namespace
}  // namespace dovrel::dovreld::workcopies
