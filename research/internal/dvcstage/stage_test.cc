/*
 * Runs a Stage against a dvc command whose calls the test kit records and which it can make fail
 * or hang. The fixture gives each test a fresh temporary directory holding the home of that
 * command and the stage's own paths. Tests then call Stage's methods and compare what they return
 * with the recorded commands, the files on disk or the error text.
 */
#include "research/internal/dvcstage/stage.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "testkit/dvc/dvc.h"

namespace dovrel::dvcstage {
namespace {

using ::testing::ElementsAre;

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("", "stage-");
    home_ = base::Join(dir_, "home");
    ASSERT_TRUE(base::MkdirAll(home_, 0755));
    testkit::dvc::ControlDir(home_);
    // Neither directory is made here, so Ensure has to create them along with their missing
    // parents. HOME is the same directory the test kit's functions are given.
    stage_ = Stage{.Dir = base::Join(dir_, "root/publish/stage"),
                   .Cache = base::Join(dir_, "root/dvc"),
                   .DVC = DOVREL_BIN_DIR "/dvc",
                   .Env = {"HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "DVC_NO_ANALYTICS=1"}};
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& c : testkit::dvc::Calls(home_)) out.push_back(base::Join(c.args, " "));
    return out;
  }

  std::string dir_, home_;
  Stage stage_;
};

TEST_F(StageTest, EnsureMakesTheRepositoryOnceAndRepairsItsSettings) {
  base::Context ctx = base::Context::Background();
  base::Result<std::vector<std::string>> fixed = stage_.Ensure(ctx);
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_THAT(*fixed, ElementsAre("dvc init --no-scm in " + stage_.Dir, "dvc config cache.dir " + stage_.Cache,
                                  "dvc config cache.type hardlink", "dvc config core.analytics false"));
  // The mask drops the file type and keeps the setuid, setgid and sticky bits, so one of those on
  // top of 0750 would fail here too.
  EXPECT_EQ(base::Lstat(stage_.Dir)->st_mode & 07777, 0750u);

  // In order: no command at all.
  base::Result<std::vector<std::string>> again = stage_.Ensure(ctx);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // The record covers the whole test, so four means the second call added nothing to the first
  // one's commands.
  EXPECT_EQ(commands().size(), 4u);

  // One setting changed behind its back is set again, alone.
  ASSERT_TRUE(base::WriteFileAtomic(stage_.Dir + "/.dvc/config",
                                    "[cache]\ndir = " + stage_.Cache + "\ntype = symlink\n[core]\nanalytics = false\n",
                                    0644));
  // The rewritten file differs from a good one in cache.type alone, so neither the init nor the
  // other two settings may be repeated.
  base::Result<std::vector<std::string>> repaired = stage_.Ensure(ctx);
  ASSERT_TRUE(repaired);
  EXPECT_THAT(*repaired, ElementsAre("dvc config cache.type hardlink"));
}

TEST_F(StageTest, CleanKeepsOnlyTheRepositoryFiles) {
  ASSERT_TRUE(stage_.Ensure(base::Context::Background()));
  // With the stray file below, this covers a nested directory, a hidden directory and a hidden
  // file: Clean can't pass by sparing names that begin with a dot.
  for (const char* p : {"id-1/raw/x", ".hidden/y"}) ASSERT_TRUE(base::MkdirAll(base::Join(stage_.Dir, p), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(stage_.Dir, ".stray"), "", 0644));
  ASSERT_TRUE(stage_.Clean());
  base::Result<std::vector<std::string>> left = base::ReadDirNames(stage_.Dir);
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, ::testing::UnorderedElementsAre(".dvc", ".dvcignore"));
}

TEST_F(StageTest, RunTellsFailureAndTimeOut) {
  // Made by hand instead of by Ensure, so that "add" is the sole command in play.
  ASSERT_TRUE(base::MkdirAll(stage_.Dir, 0750));
  std::string out;
  testkit::dvc::FailCommandWith(home_, "add", 3, "working\nERROR: no space left\n\n");
  base::Status failed = stage_.Run(base::Context::Background(), std::chrono::seconds(60), {"add", "x"}, &out);
  ASSERT_FALSE(failed);
  // The message carries the ERROR line, neither the first line nor the blank end, while out keeps
  // both lines without the trailing newlines.
  EXPECT_EQ(failed.error().message(), "dvc add: exit status 3: ERROR: no space left");
  EXPECT_EQ(out, "working\nERROR: no space left");

  // Drops the failure set up above before the same command is told to hang.
  testkit::dvc::Reset(home_);
  testkit::dvc::HangCommand(home_, "add");
  ASSERT_TRUE(base::WriteFileAtomic(testkit::dvc::ControlDir(home_) + "/output.add", "started\n", 0644));
  base::Status hung = stage_.Run(base::Context::Background(), std::chrono::milliseconds(200), {"add", "x"}, &out);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "dvc add: timed out after 200ms");
}

}  // namespace
}  // namespace dovrel::dvcstage
