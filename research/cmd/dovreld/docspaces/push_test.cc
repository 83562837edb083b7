// Pushing doc spaces to the Git host: the cadence, the replay onto a remote that moved on, and
// the conflicts that leave the space as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "research/cmd/dovreld/docspaces/docspaces_testing.h"

namespace dovrel::dovreld::docspaces {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::SpaceTest;

class Push : public SpaceTest {
 protected:
  void SetUp() override {
    SpaceTest::SetUp();
    if (HasFatalFailure()) return;
    other = tmp.path() + "/other";
  }
  // Commits what is in the space and pushes when due: one sweep of the alpha space.
  void Sweep() { Spaces().sweepLocked(ctx, Space()); }
  // Commits files in the second clone and pushes them to the host.
  void PushFromOther(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [rel, text] : files) {
      Write(rel, text, other);
      Git(other, {"add", rel});
    }
    Git(other, {"commit", "--quiet", "-m", "from the other clone"});
    Git(other, {"push", "--quiet", "origin", "main"});
  }
  std::string Head() { return SpaceGit({"rev-parse", "HEAD"}); }

  std::string other;
};

TEST_F(Push, TheFirstPushCreatesTheBranchAndTheCadenceHolds) {
  ASSERT_TRUE(host->CreateRepo("alpha", "alpha-docs", false));
  Write("a.md", "a\n");
  Sweep();
  EXPECT_THAT(RemoteLog(), ElementsAre("zhang|docs: 1 file"));
  EXPECT_EQ(log.With("doc space pushed").size(), 1u);

  // 57 s later a new commit waits; at 58 s it goes.
  Write("b.md", "b\n");
  manual.Advance(57s);
  Sweep();
  EXPECT_EQ(SpaceLog().size(), 2u);
  EXPECT_EQ(RemoteLog().size(), 1u);
  manual.Advance(1s);
  Sweep();
  EXPECT_EQ(RemoteLog().size(), 2u);
  for (const std::string& r : host->Requests()) {
    if (r.find("git-receive-pack") != std::string::npos || r.find("git-upload-pack") != std::string::npos) {
      EXPECT_THAT(r, ::testing::EndsWith(" basic")) << r;
    }
  }
}

TEST_F(Push, WithoutATokenCommitsGoOnAndEachSweepWarns) {
  ASSERT_TRUE(host->CreateRepo("alpha", "alpha-docs", false));
  ASSERT_TRUE(Spaces().ensure(ctx, Space()));
  SetToken("");
  Write("a.md", "a\n");
  Spaces().sweep(ctx);
  Spaces().sweep(ctx);
  EXPECT_EQ(SpaceLog().size(), 1u);
  EXPECT_THAT(RemoteLog(), IsEmpty());
  EXPECT_EQ(Warnings("doc spaces: pushing is off, no Gitea token").size(), 2u);
  EXPECT_THAT(Warnings("no Gitea token")[0], HasSubstr("token_file=" + root + "/etc/gitea-token"));
}

TEST_F(Push, LocalCommitsAreReplayedOntoARemoteThatMovedOn) {
  ASSERT_TRUE(host->CreateRepo("alpha", "alpha-docs", true));
  ASSERT_TRUE(Spaces().ensure(ctx, Space()));
  Clone(other);
  PushFromOther({{"theirs.md", "theirs\n"}, {"both.md", "same\n"}});
  // The same change made here: its replay is an empty commit, not a failure.
  Write("both.md", "same\n");
  Write("mine.md", "mine\n");
  Spaces().record("s1", "mira", docs + "/mine.md");
  Sweep();
  EXPECT_THAT(Warnings("push failed"), IsEmpty()) << base::Join(log.lines(), "\n");
  EXPECT_THAT(RemoteLog(), ElementsAre("mira|docs: 1 file", "zhang|docs: 1 file", "Other|from the other clone",
                                       "githost|first commit"));
  EXPECT_EQ(SpaceGit({"rev-parse", "HEAD"}), SpaceGit({"rev-parse", "refs/remotes/origin/main"}));
  EXPECT_EQ(base::ReadRegularFile(docs + "/theirs.md").value_or(""), "theirs\n") << "the space moved to the result";
  EXPECT_EQ(SpaceGit({"status", "--porcelain"}), "");
  EXPECT_EQ(SpaceGit({"worktree", "list", "--porcelain"}).find(".tmp"), std::string::npos);
  EXPECT_THAT(base::ReadDirNames(root + "/var/docs-git/.tmp").value_or(std::vector<std::string>{}), IsEmpty());
}

TEST_F(Push, AConflictLeavesTheSpaceAsItWas) {
  ASSERT_TRUE(host->CreateRepo("alpha", "alpha-docs", true));
  ASSERT_TRUE(Spaces().ensure(ctx, Space()));
  Clone(other);
  PushFromOther({{"plan.md", "theirs\n"}});
  Write("plan.md", "mine\n");
  Sweep();
  ASSERT_EQ(Warnings("push failed").size(), 1u);
  EXPECT_THAT(Warnings("push failed")[0], HasSubstr("conflict with the remote changes"));
  EXPECT_THAT(SpaceLog(), ElementsAre("zhang|docs: 1 file", "githost|first commit"));
  EXPECT_EQ(base::ReadRegularFile(docs + "/plan.md").value_or(""), "mine\n");
  EXPECT_EQ(SpaceGit({"status", "--porcelain"}), "");
  EXPECT_EQ(RemoteLog().size(), 2u);
  EXPECT_THAT(base::ReadDirNames(root + "/var/docs-git/.tmp").value_or(std::vector<std::string>{}), IsEmpty());
}

TEST_F(Push, UncommittedEditsOfAFileTheRemoteChangedStopTheMove) {
  ASSERT_TRUE(host->CreateRepo("alpha", "alpha-docs", true));
  ASSERT_TRUE(Spaces().ensure(ctx, Space()));
  Clone(other);
  PushFromOther({{"README.md", "theirs\n"}});
  // A busy session holds its README edit back; the unrelated file is committed and pushed.
  Spaces().activity("s1", "mira", "busy", "PreToolUse", "Edit", docs + "/README.md", "");
  Write("README.md", "being edited\n");
  Write("mine.md", "mine\n");
  const std::string before = Head();
  Sweep();
  ASSERT_EQ(Warnings("push failed").size(), 1u);
  EXPECT_THAT(Warnings("push failed")[0], HasSubstr("working tree has uncommitted changes in files the remote changed"));
  EXPECT_NE(Head(), before) << "mine.md was committed";
  EXPECT_EQ(SpaceGit({"rev-parse", "HEAD~1"}), before) << "but the space did not move onto the remote";
  EXPECT_EQ(base::ReadRegularFile(docs + "/README.md").value_or(""), "being edited\n");
}

}  // namespace
}  // namespace dovrel::dovreld::docspaces
