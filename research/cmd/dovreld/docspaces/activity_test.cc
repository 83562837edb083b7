// Sessions' reports, their turn ends and the sweep over every space.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "research/cmd/dovreld/docspaces/docspaces_testing.h"

namespace dovrel::dovreld::docspaces {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SpaceTest;

// Fixture with two doc spaces, each backed by its own remote repository: docs belongs to project
// alpha, vision to project vision. The tests drive the service through activity and sweep, then
// read the local log, the remote log and the captured log lines.
class Activity : public SpaceTest {
 protected:
  void SetUp() override {
    SpaceTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // set-up would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    vision = root + "/projects/vision/docs";
    ASSERT_TRUE(base::MkdirAll(vision, 0755));
    for (const std::string p : {"alpha", "vision"}) ASSERT_TRUE(host->CreateRepo(p, p + "-docs", false));
  }
  std::string vision;
};

TEST_F(Activity, ReportsBecomeRecordsAndBusyMarks) {
  struct Case {
    std::string state, event, path;
    bool recorded, busy;
  };
  for (const Case& c : std::vector<Case>{
           {"busy", "UserPromptSubmit", docs + "/a.md", false, true},
           {"busy", "PreToolUse", docs + "/a.md", true, true},
           {"busy", "PreToolUse", "", false, true},
           {"busy", "PermissionRequest", docs + "/a.md", false, true},
           {"Busy", "PreToolUse", docs + "/a.md", false, false},
           {"done", "PreToolUse", docs + "/a.md", false, false},
       }) {
    // A session name of its own per case keeps one case's records and busy mark out of the next.
    const std::string session = "s-" + c.state + "-" + c.event + "-" + c.path;
    Spaces().activity(session, "mira", c.state, c.event, "Write", c.path, "");
    EXPECT_EQ(!Spaces().spacesOf(session).empty(), c.recorded) << session;
    // A snapshot lists busy marks only for sessions that have a record, so each case gets one
    // here. It has to follow the spacesOf check, which it would otherwise turn true for every
    // case.
    Spaces().record(session, "mira", docs + "/probe-" + c.state + c.event + ".md");
    EXPECT_EQ(Spaces().snapshotRecords(docs).busyAt(session), c.busy) << session;
  }
  // An idle report of a session without records starts nothing and clears the mark.
  Spaces().activity("quiet", "mira", "busy", "UserPromptSubmit", "", "", "");
  Spaces().activity("quiet", "mira", "idle", "Stop", "", "", "");
  Spaces().awaitTasks();
  EXPECT_FALSE(base::Lstat(gitDir)) << "no set-up without records";
}

TEST_F(Activity, ATurnEndCommitsTheSessionsSpacesInOrder) {
  // The space that sorts last is recorded first, so the order checked below comes from spacesOf,
  // which is ascending, and not from the order of the reports.
  Spaces().activity("s1", "mira", "busy", "PreToolUse", "Write", vision + "/v.md", "");
  Spaces().activity("s1", "mira", "busy", "PreToolUse", "Write", docs + "/a.md", "");
  Spaces().activity("s2", "zhang", "busy", "PreToolUse", "Write", docs + "/b.md", "");
  Write("a.md", "a\n");
  Write("b.md", "b\n");
  Write("v.md", "v\n", vision);
  Spaces().activity("s1", "mira", "idle", "Stop", "", "", "");
  // The turn end runs on a detached thread; nothing it commits or logs can be checked before this
  // wait returns.
  Spaces().awaitTasks();
  EXPECT_THAT(SpaceLog(), ElementsAre("mira|docs: 1 file"));
  EXPECT_EQ(Tree(), "a.md") << "s2's file waits for its own turn end";
  EXPECT_THAT(RemoteLog("vision"), ElementsAre("mira|docs: 1 file"));
  EXPECT_THAT(RemoteLog("alpha"), ElementsAre("mira|docs: 1 file"));
  std::vector<std::string> order;
  for (const std::string& l : log.With("doc space committed")) order.push_back(l.substr(l.find("space=")));
  ASSERT_EQ(order.size(), 2u);
  EXPECT_TRUE(order[0].starts_with("space=" + docs)) << order[0];
  EXPECT_TRUE(order[1].starts_with("space=" + vision)) << order[1];
}

TEST_F(Activity, ATurnEndSkipsASpaceNoLongerListedAndKeepsItsRecords) {
  Spaces().activity("s1", "mira", "busy", "PreToolUse", "Write", vision + "/v.md", "");
  Write("v.md", "v\n", vision);
  ASSERT_TRUE(base::Remove(root + "/projects/vision/project.yaml"));
  // The list of spaces is cached for up to 30 s; without dropping it the turn end would still find
  // vision and commit.
  Spaces().forgetSpaces();
  Spaces().activity("s1", "mira", "idle", "Stop", "", "", "");
  Spaces().awaitTasks();
  EXPECT_THAT(Spaces().spacesOf("s1"), ElementsAre(vision));
  EXPECT_THAT(RemoteLog("vision"), IsEmpty());
}

TEST_F(Activity, TheSweepSkipsLockedAndMissingSpaces) {
  Write("a.md", "a\n");
  Write("v.md", "v\n", vision);
  ASSERT_TRUE(base::RemoveAll(vision));
  Spaces().sweep(ctx);
  // No session recorded a.md, so the sweep commits it under zhang instead of a reporting member.
  EXPECT_THAT(SpaceLog(), ElementsAre("zhang|docs: 1 file"));
  EXPECT_THAT(Warnings("doc space"), IsEmpty()) << "a missing folder is skipped silently";

  // A space whose lock is held (a turn end at work, here stuck in its identity lookup) waits
  // for the next round.
  ASSERT_EQ(::mkfifo((home + "/.gitconfig").c_str(), 0644), 0);
  Spaces().activity("s1", "mira", "busy", "PreToolUse", "Write", docs + "/b.md", "");
  Write("b.md", "b\n");
  Write("c.md", "c\n");
  Spaces().activity("s1", "mira", "idle", "Stop", "", "", "");
  // Opening a FIFO for writing blocks until a reader has it open. Once this returns, the turn end
  // is inside its identity lookup and already holds the space's lock.
  base::Result<base::UniqueFd> fifo = base::Open(home + "/.gitconfig", O_WRONLY);  // the turn end reads it
  ASSERT_TRUE(fifo) << fifo.error().message();
  Spaces().sweep(ctx);
  EXPECT_EQ(log.With("doc space busy, skipped this round").size(), 1u);
  // The name goes before the descriptor is closed: closing gives the waiting reader its end of
  // file, and a later lookup then finds no FIFO to hang on.
  ASSERT_TRUE(base::Remove(home + "/.gitconfig"));
  fifo->reset();
  Spaces().awaitTasks();
  // The newest commit comes first. The turn end took only b.md, which s1 had recorded; c.md has no
  // record and is left to the next sweep.
  EXPECT_THAT(SpaceLog(), ElementsAre("mira|docs: 1 file", "zhang|docs: 1 file"));
  EXPECT_EQ(Tree(), "a.md\nb.md");
  Spaces().sweep(ctx);
  EXPECT_EQ(Tree(), "a.md\nb.md\nc.md");
}

// A FIFO where Git reads a file of the work tree (a member's .gitignore) stops every command that
// walks the tree. Such a space gets the service's Git deadline, is left for the round, and the
// sweep goes on to the next space.
TEST_F(Activity, TheSweepLeavesASpaceWhoseGitHangsAtTheGitDeadline) {
  // The service copies its configuration when it is built, so the deadline must be set before
  // that.
  cfg.GitDeadline = 300ms;
  Write("a.md", "a\n");
  Write("v.md", "v\n", vision);
  ASSERT_EQ(::mkfifo((docs + "/.gitignore").c_str(), 0644), 0);
  Spaces().sweep(ctx);
  std::vector<std::string> failed = Warnings("doc space: commit failed");
  // One warning only: after a timeout sweepLocked returns without trying to push.
  ASSERT_EQ(failed.size(), 1u) << base::Join(log.lines(), "\n");
  EXPECT_NE(failed[0].find("space=" + docs), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("timed out after 300ms"), std::string::npos) << failed[0];
  EXPECT_THAT(SpaceLog(), IsEmpty());
  EXPECT_THAT(RemoteLog("vision"), ElementsAre("zhang|docs: 1 file"));
}

}  // namespace
}  // namespace dovrel::dovreld::docspaces
