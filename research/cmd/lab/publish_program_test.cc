// `lab publish` end to end: the real dovreld and lab, the stand-in platform and dvc, a datasets
// copy cloned from a bare origin.
#include <sys/stat.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/lab/program_testing.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/dvc/dvc.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace dovrel::lab {
namespace {

using ::testing::HasSubstr;

// Runs publish requests through real processes and then checks the working copy on disk. SetUp
// builds a bare origin, a clone whose dvc cache lies under root_, two small data files and finally
// the daemon, so the daemon starts on a finished tree. Each test calls lab, takes the request's id
// from the fake platform's rows and polls its status there, because the work goes on after lab has
// returned. One test follows a request to done, the other to failed.
class PublishProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    seed_ = testkit::fakeplatform::SeedLocal(fake_, "lab", "DEV");
    root_ = tmp_.path() + "/root";
    home_ = tmp_.path() + "/home";
    copy_ = root_ + "/projects/datasets/code/dev-1";
    for (const std::string& d : {root_ + "/etc", root_ + "/projects/datasets/code/main", home_}) {
      ASSERT_TRUE(base::MkdirAll(d, 0755));
    }
    testkit::dvc::ControlDir(home_);
    const std::string origin = tmp_.path() + "/origin.git";
    sh("git init -q --bare -b main " + origin);
    // Cloning an empty repository makes git print a warning, which is dropped here.
    sh("git clone -q " + origin + " " + copy_ + " 2>/dev/null");
    ASSERT_TRUE(base::MkdirAll(copy_ + "/.dvc", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(copy_ + "/.dvc/config",
                                      "[core]\n    autostage = true\n    analytics = false\n[cache]\n    dir = " + root_ +
                                          "/dvc\n    type = symlink\n",
                                      0644));
    // Name and email are given on the command line so the commit does not depend on the host's git
    // settings. HEAD:main pushes to main whatever the clone called its first branch.
    sh("cd " + copy_ + " && git add .dvc/config && git -c user.name=T -c user.email=t@x commit -qm dvc && git push -q origin HEAD:main");
    testing::putOwnerCopy(fake_, seed_, base::NewUUID(), "datasets", copy_);
    put("data/raw/a.txt", "alpha\n");
    put("data/raw/sub/b.txt", "bravo\n");
    d_.emplace(tmp_.path(), dovreld::testing::programEnv(
                                fake_, {.addr = addr_,
                                        .root = root_,
                                        .home = home_,
                                        .sockets = tmp_.path(),
                                        .more = {"DOVREL_BIN_DIR=" DOVREL_BIN_DIR, "DOVREL_PUBLISH_INTERVAL=1s",
                                                 "DOVRELD_SPACE_SWEEP=0", "DOVRELD_AUTOPUSH_INTERVAL=1h",
                                                 "DOVRELD_CLEANUP_INTERVAL=1h"}}));
    ASSERT_TRUE(d_->AwaitHealthy()) << d_->Log();
  }

  // A fatal assertion returns from this helper alone, so a failed command is reported while the
  // caller goes on.
  static void sh(const std::string& line) { ASSERT_EQ(std::system(line.c_str()), 0) << line; }
  void put(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(copy_ + "/" + rel), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(copy_ + "/" + rel, text, 0644));
  }

  using ran = testing::ran;
  // Runs lab in dir as the owner; both its streams in out.
  ran lab(const std::string& dir, std::vector<std::string> args) {
    return testing::runLab(testing::labSpec({DOVREL_BIN_DIR, addr_, seed_.owner_token, home_}, dir, args), true);
  }

  // Reads the rows afresh on each call, so it can be polled; an id without a row gives an empty
  // string, which matches neither end state.
  std::string status(const std::string& id) {
    for (const auto& r : fake_.Rows("publish_requests")) {
      if (r.value("id", "") == id) return r.value("status", "");
    }
    return "";
  }

  // Members are destroyed in reverse order: the daemon in d_ goes first, then the platform it
  // talks to, and the temporary directory last.
  dovreld::testing::TempDir tmp_;
  testkit::fakeplatform::Platform fake_;
  testkit::fakeplatform::Seeded seed_;
  std::string root_, home_, copy_, addr_ = dovreld::testing::freeAddr();
  std::optional<dovreld::testing::Dovreld> d_;
};

TEST_F(PublishProgram, LabPublishEndsWithLinksIntoTheSharedCache) {
  // The path is given from inside data, yet the answer names data/raw, counted from the root of
  // the copy.
  ran r = lab(copy_ + "/data", {"publish", "raw"});
  ASSERT_EQ(r.code, 0) << r.out;
  // Each file holds 6 bytes, five letters and a newline, so two files make 12 B.
  EXPECT_THAT(r.out, HasSubstr("：data/raw（12 B，2 个文件）；"));
  ASSERT_EQ(fake_.Rows("publish_requests").size(), 1u);
  const std::string id = fake_.Rows("publish_requests")[0]["id"];
  // Accepting either end state lets a failed request end the wait at once; the check below then
  // prints its row.
  ASSERT_TRUE(base::Eventually([&] { return status(id) == "done" || status(id) == "failed"; })) << d_->Log();
  EXPECT_EQ(status(id), "done") << fake_.Rows("publish_requests")[0].dump();

  EXPECT_EQ(base::Lstat(copy_ + "/data/raw.dvc")->st_mode & 07777, 0660u);
  EXPECT_EQ(base::ReadRegularFile(copy_ + "/data/.gitignore").value_or(""), "/raw\n");
  for (const char* f : {"/data/raw/a.txt", "/data/raw/sub/b.txt"}) {
    // Lstat looks at the link itself, while EvalSymlinks follows it to the cache directory named
    // in .dvc/config.
    EXPECT_TRUE(S_ISLNK(base::Lstat(copy_ + f)->st_mode)) << f;
    EXPECT_THAT(base::EvalSymlinks(copy_ + f).value_or(""), ::testing::StartsWith(root_ + "/dvc/files/md5/")) << f;
  }
  // What the member commits is what Git now sees; the data itself is ignored.
  sh("cd " + copy_ + " && test -z \"$(git status --porcelain --ignored=no -- data/raw)\"");

  r = lab(copy_, {"publish", "list"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("data/raw  已收进共享缓存并换成链接"));
}

TEST_F(PublishProgram, DataChangedAfterTheIntakeEndsFailedAndRestored) {
  // The new content is written without a newline, so it differs from the original in both text and
  // length, 7 bytes against 6.
  testkit::dvc::Then(home_, "add", "printf changed > " + copy_ + "/data/raw/a.txt");
  ran r = lab(copy_, {"publish", "data/raw"});
  ASSERT_EQ(r.code, 0) << r.out;
  const std::string id = fake_.Rows("publish_requests")[0]["id"];
  ASSERT_TRUE(base::Eventually([&] { return status(id) == "done" || status(id) == "failed"; })) << d_->Log();
  EXPECT_EQ(status(id), "failed");
  // A failed request leaves neither the .dvc file nor the .gitignore behind.
  EXPECT_FALSE(base::Lstat(copy_ + "/data/raw.dvc"));
  EXPECT_FALSE(base::Lstat(copy_ + "/data/.gitignore"));
  // The late edit survives: restoring must not put the old alpha text back over it.
  EXPECT_EQ(base::ReadRegularFile(copy_ + "/data/raw/a.txt").value_or(""), "changed");
  EXPECT_EQ(base::ReadRegularFile(copy_ + "/data/raw/sub/b.txt").value_or(""), "bravo\n");

  // Refused at once: not datasets is checked in the table's order, before the data.
  r = lab(root_ + "/projects/datasets/code/main", {"publish", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "lab: 没有找到包含当前目录的工作副本。\n");
}

}  // namespace
}  // namespace dovrel::lab
