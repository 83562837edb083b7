// The doc spaces' Git engine with real Git against the Git host: setting a space up, finding its
// changes and committing them per member through a temporary index.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "research/cmd/dovreld/docspaces/docspaces_testing.h"

namespace dovrel::dovreld::docspaces {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::SpaceTest;

class Engine : public SpaceTest {
 protected:
  // Sets the alpha space up (the host's repository made first, empty or with a README).
  void SetUpSpace(bool remoteHasMain) {
    ASSERT_TRUE(host->CreateRepo("alpha", "alpha-docs", remoteHasMain));
    base::Status st = Spaces().ensure(ctx, Space());
    ASSERT_TRUE(st) << st.error().message();
  }
  roundResult Round(const std::string& session = "") { return Spaces().commitRound(ctx, session, Space()); }
};

TEST_F(Engine, AnEmptyRemoteGivesARootCommitPerMemberUnclaimedFirst) {
  Write("DEV-12/plan.md", "plan\n");
  Write("notes.md", "by hand\n");
  SetUpSpace(false);
  // The Git folder lives outside the space, reached through a .git file, on an unborn main.
  EXPECT_EQ(base::ReadRegularFile(docs + "/.git").value_or(""), "gitdir: " + gitDir + "\n");
  EXPECT_TRUE(isRealDir(gitDir));
  EXPECT_FALSE(base::Lstat(gitDir + "/hooks"));
  auto conf = base::Stat(gitDir + "/config");
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->st_mode & 0777, 0660u);
  EXPECT_EQ(base::ReadRegularFile(gitDir + "/config").value_or(""),
            "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n\tlogallrefupdates = true\n"
            "[remote \"origin\"]\n\turl = " + cfg.CloneBase + "/alpha/alpha-docs.git\n"
            "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
            "[branch \"main\"]\n\tremote = origin\n\tmerge = refs/heads/main\n");
  EXPECT_EQ(SpaceGit({"rev-parse", "--verify", "--quiet", "HEAD"}, false), "");
  EXPECT_THAT(host->Requests(), Contains(HasSubstr(" basic"))) << "the token goes as a Basic header";

  Spaces().record("s1", "mira", docs + "/DEV-12/plan.md");
  roundResult r = Round();
  EXPECT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.commits, 2);
  EXPECT_THAT(SpaceLog(), ElementsAre("mira|docs: 1 file (DEV-12)", "zhang|docs: 1 file"));
  EXPECT_EQ(SpaceGit({"rev-list", "--max-parents=0", "--count", "HEAD"}), "1");
  EXPECT_EQ(SpaceGit({"log", "-1", "--format=%ae %cn %ce", "HEAD~1"}),
            "zhang@noreply.127.0.0.1 zhang zhang@noreply.127.0.0.1");
  EXPECT_EQ(SpaceGit({"status", "--porcelain"}), "") << "the space's own index follows the commits";
  EXPECT_THAT(Spaces().spacesOf("s1"), IsEmpty()) << "committed records are gone";
  EXPECT_EQ(log.With("doc space committed").size(), 2u);

  // A member who runs Git in the space reaches the same repository through the .git file.
  EXPECT_EQ(Git(docs, {"log", "-1", "--format=%an"}), "mira");
  // Nothing left: a round makes no commit.
  EXPECT_EQ(Round().commits, 0);
}

TEST_F(Engine, SetUpFromARemoteWithHistory) {
  // Files already there become the next commit on top of the remote's main.
  Write("mine.md", "mine\n");
  SetUpSpace(true);
  EXPECT_EQ(Tree(), "README.md");
  EXPECT_FALSE(base::Lstat(docs + "/README.md")) << "a mixed reset leaves the work tree as it was";
  roundResult r = Round();
  ASSERT_FALSE(r.err) << r.err->message();
  // The remote's README is missing from the work tree, so the commit removes it.
  EXPECT_EQ(Tree(), "mine.md");
  EXPECT_EQ(SpaceLog().size(), 2u);

  // A space holding only a .git file to a lost Git folder counts as empty: a forced checkout.
  ASSERT_TRUE(base::RemoveAll(docs));
  ASSERT_TRUE(base::RemoveAll(gitDir));
  ASSERT_TRUE(base::MkdirAll(docs, 0755));
  Write(".git", "gitdir: /nowhere\n");
  ASSERT_TRUE(Spaces().ensure(ctx, Space()));
  EXPECT_TRUE(base::Lstat(docs + "/README.md")) << "checked out";
  EXPECT_EQ(SpaceGit({"status", "--porcelain"}), "");
}

TEST_F(Engine, AnOrdinaryCloneHasItsGitFolderMovedOut) {
  ASSERT_TRUE(host->CreateRepo("alpha", "alpha-docs", true));
  ASSERT_TRUE(base::RemoveAll(docs));
  Clone(docs);
  ASSERT_TRUE(Spaces().ensure(ctx, Space()));
  EXPECT_TRUE(isRealDir(gitDir));
  EXPECT_EQ(base::ReadRegularFile(docs + "/.git").value_or(""), "gitdir: " + gitDir + "\n");
  EXPECT_EQ(Tree(), "README.md");
  EXPECT_EQ(log.With("git directory moved out of the space").size(), 1u);
}

TEST_F(Engine, AMissingRemoteFailsAndLeavesNoGitFolder) {
  base::Status st = Spaces().ensure(ctx, Space());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("ls-remote"));
  EXPECT_FALSE(base::Lstat(gitDir));
  // A missing space is its own error.
  st = Spaces().ensure(ctx, Space("vision"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("doc space " + root + "/projects/vision/docs: stat"));
}

TEST_F(Engine, DeletionsReplacementsAndNewFilesMakeOneCommit) {
  Write("gone.md", "x\n");
  Write("becomes-dir", "x\n");
  Write("kept.md", "x\n");
  SetUpSpace(false);
  ASSERT_EQ(Round().commits, 1);
  ASSERT_TRUE(base::Remove(docs + "/gone.md"));
  ASSERT_TRUE(base::Remove(docs + "/becomes-dir"));
  Write("becomes-dir/inner.md", "x\n");
  Write("new.md", "x\n");
  base::Result<std::vector<spaceChange>> changes = Spaces().changes(ctx, Spaces().gitOf(Space()));
  ASSERT_TRUE(changes);
  EXPECT_THAT(*changes, ElementsAre(spaceChange{"becomes-dir", true}, spaceChange{"becomes-dir/inner.md", false},
                                    spaceChange{"gone.md", true}, spaceChange{"new.md", false}));
  roundResult r = Round();
  EXPECT_EQ(r.commits, 1);
  EXPECT_EQ(Tree(), "becomes-dir/inner.md\nkept.md\nnew.md");
  EXPECT_EQ(SpaceLog()[0], "zhang|docs: 4 files (becomes-dir)");
}

// A writer's temporary file is half a file: neither the sweep nor a turn end commits it, whoever
// claimed the folder, and the file it becomes is committed under the member who announced it.
TEST_F(Engine, FilesStillBeingWrittenStayOut) {
  SetUpSpace(false);
  Spaces().activity("s1", "mira", "busy", "PreToolUse", "Write", docs + "/DEV-1/hers.md", "");
  Write("DEV-1/.hers.md.tmp-123456", "mi");
  Write(".his.md.a1b2c3.dovrel-tmp", "zh");
  Write(".hidden.md", "a hidden file is an ordinary file\n");
  Write(".tmp-notes.md", "so is a name that only starts like a temporary one\n");
  EXPECT_EQ(Round().commits, 1);
  EXPECT_EQ(Round().commits, 0);
  EXPECT_EQ(Tree(), ".hidden.md\n.tmp-notes.md");

  ASSERT_TRUE(base::Rename(docs + "/DEV-1/.hers.md.tmp-123456", docs + "/DEV-1/hers.md"));
  ASSERT_TRUE(base::Remove(docs + "/.his.md.a1b2c3.dovrel-tmp"));
  ASSERT_EQ(Round("s1").commits, 1);
  EXPECT_THAT(SpaceLog(), ElementsAre("mira|docs: 1 file (DEV-1)", "zhang|docs: 2 files"));
  EXPECT_EQ(Tree(), ".hidden.md\n.tmp-notes.md\nDEV-1/hers.md");
}

TEST(WriteTemp, NamesOfWritesInProgress) {
  struct {
    std::string_view rel;
    bool temp;
  } cases[] = {
      {".a.md.tmp-x1", true},        {"DEV-1/.notes.md.tmp-0a9f", true}, {".a.9f3e.dovrel-tmp", true},
      {"DEV-1/.a.dovrel-tmp", true}, {"a.md.tmp-x1", false},             {".tmp-x1", false},
      {".a.md.tmp-", false},         {"DEV-1/.a.md", false},             {".a.tmp-x/b.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWriteTemp(c.rel), c.temp) << c.rel;
}

TEST_F(Engine, FilesOverTheLimitStayOutWithAnHourlyWarning) {
  SetUpSpace(false);
  Write("fits.bin", std::string(10485760, 'a'));
  Write("big.bin", std::string(10485761, 'b'));
  Spaces().record("s1", "mira", docs + "/big.bin");
  ASSERT_EQ(Round().commits, 1);
  EXPECT_EQ(Tree(), "fits.bin");
  EXPECT_EQ(Round().commits, 0);
  ASSERT_EQ(Warnings("file over the size limit").size(), 1u);
  EXPECT_THAT(Warnings("file over the size limit")[0], HasSubstr("file=big.bin bytes=10485761 limit=10485760"));
  EXPECT_THAT(Spaces().spacesOf("s1"), ElementsAre(docs)) << "an uncommitted change keeps its record";
  manual.Advance(1h);
  EXPECT_EQ(Round().commits, 0);
  EXPECT_EQ(Warnings("file over the size limit").size(), 2u);
}

TEST_F(Engine, ABusySessionsFilesWaitForItsTurnEnd) {
  SetUpSpace(false);
  Spaces().activity("s1", "mira", "busy", "PreToolUse", "Write", docs + "/a.md", "");
  Write("a.md", "by the agent\n");
  Write("b.md", "by hand\n");
  manual.Advance(2min);
  ASSERT_EQ(Round().commits, 1);
  EXPECT_EQ(Tree(), "b.md");
  EXPECT_THAT(SpaceLog(), ElementsAre("zhang|docs: 1 file"));
  // A turn end commits only its own session's records, under its member.
  Write("c.md", "by hand\n");
  ASSERT_EQ(Round("s1").commits, 1);
  EXPECT_THAT(SpaceLog(), ElementsAre("mira|docs: 1 file", "zhang|docs: 1 file"));
  EXPECT_EQ(Tree(), "a.md\nb.md");
  EXPECT_THAT(Spaces().spacesOf("s1"), IsEmpty());

  // A record of a busy session whose file did not change is kept by the sweep for 15 minutes,
  // then dropped; a turn end drops its own at once.
  Spaces().record("s1", "mira", docs + "/unchanged.md");
  ASSERT_EQ(Round().commits, 1);  // c.md
  EXPECT_THAT(Spaces().spacesOf("s1"), ElementsAre(docs));
  manual.Advance(15min);
  Spaces().setBusy("s1", true);
  EXPECT_EQ(Round().commits, 0);
  EXPECT_THAT(Spaces().spacesOf("s1"), IsEmpty());
}

TEST_F(Engine, ARoundWithoutChangesToTheTreeDropsItsRecords) {
  Write("same.md", "x\n");
  SetUpSpace(false);
  ASSERT_EQ(Round().commits, 1);
  // Touched but unchanged: status shows nothing, and a turn end forgets the record.
  Spaces().record("s1", "mira", docs + "/same.md");
  EXPECT_EQ(Round("s1").commits, 0);
  EXPECT_THAT(Spaces().spacesOf("s1"), IsEmpty());
  // A change that only Git's own index holds: the tree equals HEAD's, so nothing is committed.
  ASSERT_TRUE(base::Remove(docs + "/same.md"));
  SpaceGit({"rm", "--quiet", "--cached", "same.md"});
  Write("same.md", "x\n");
  EXPECT_EQ(Round().commits, 0);
  EXPECT_EQ(SpaceLog().size(), 1u);
  EXPECT_EQ(SpaceGit({"status", "--porcelain"}), "") << "the index is brought back in line";
}

// A FIFO at the home's .gitconfig: the identity lookup blocks reading it while no writer comes.
class Identity : public Engine {
 protected:
  void MakeFifo() { ASSERT_EQ(::mkfifo((home + "/.gitconfig").c_str(), 0644), 0); }
};

TEST_F(Identity, TheHomesGitConfigNamesTheAuthor) {
  Write("x.md", "x\n");
  SetUpSpace(false);
  ASSERT_TRUE(base::WriteFileAtomic(home + "/.gitconfig", "[user]\n\tname = Zhang Wei\n\temail = zw@example.test\n",
                                    0644));
  Spaces().record("s1", "mira", docs + "/x.md");
  ASSERT_EQ(Round().commits, 1);
  EXPECT_EQ(SpaceGit({"log", "-1", "--format=%an <%ae> %cn"}), "Zhang Wei <zw@example.test> Zhang Wei");
}

TEST_F(Identity, AHungLookupEndsAtTheLimit) {
  limits.identLimit = 300ms;
  Write("x.md", "x\n");
  SetUpSpace(false);
  MakeFifo();  // nobody ever writes
  roundResult r = Round();
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.commits, 1);
  EXPECT_THAT(SpaceLog(), ElementsAre("zhang|docs: 1 file"));
}

}  // namespace
}  // namespace dovrel::dovreld::docspaces
