// Tests of `lumbrant update` against the account site's stand-in, with releases signed by a key
// made for the test and trusted by the test's App alone.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/random.h"
#include "base/record.h"
#include "selfhost/cmd/lumbrant/cli_testing.h"
#include "selfhost/internal/update/update.h"
#include "selfhost/internal/version/version.h"
#include "testkit/accountsite/accountsite.h"
#include "testkit/releases/releases.h"

namespace lumbrant::cli {
namespace {

using product::testing::Put;
using product::testing::Read;
using testing::FakeDaemon;
using testing::statusOf;
using testing::TestApp;
using E = testkit::releases::Entry;

// Has to count as newer than version::Number(), or the update would end as already newest before
// reaching what the tests look at.
const std::string kNew = "9.0.0";

// Each test gets its own site, signing key and home directory. The command runs inside the test
// process, while the lumbrant scripts in the trees stand in for the programs it starts.
class UpdateCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The site starts first because its URL goes into the config that the command reads. Tier "B"
    // makes stopInstance use the control socket, where a FakeDaemon can answer, and not the
    // systemd unit.
    ASSERT_TRUE(site_.Start());
    t_.config(product::Config{.name = "box", .data = t_.dir / "data", .site = site_.URL(), .tier = "B"});
    // Replaces the trusted keys with the test's own; without this the releases signed below would
    // be refused as signed by an unknown key.
    t_.app.release_keys = {key_};
    // The tree that runs now: its lumbrant can start the instance again.
    Put(home() + "/bin/lumbrant", "#!/bin/sh\necho started the old tree\n", 0755);
    ASSERT_TRUE(base::MkdirAll(t_.layout().System(), 0700));
  }

  std::string home() const { return t_.dir / "home"; }
  std::string statePath() const { return t_.layout().UpdateStatePath(); }

  // Publishes an install package of version whose lumbrant runs start_script for `start`.
  update::Release publish(const std::string& version, const std::string& start_script = "exit 0",
                          std::string notes = "") {
    // The hash is taken from the very bytes the site will serve, and the signature covers that
    // hash. The notes are added after signing, which does no harm as they are not part of the
    // payload. The record is returned so that a test can alter it and publish it again.
    const std::string path = t_.dir / "pkg.tar.gz";
    EXPECT_TRUE(testkit::releases::WriteArchive(path, testkit::releases::InstallPackage(version, start_script)));
    std::string bytes = Read(path);
    update::Release r{.version = version, .url = "/packages/p.tar.gz", .sha256 = base::Sha256Hex(bytes)};
    r.sig = signer_.SigText(key_.ID, sign::Payload("package", version, r.sha256).value());
    r.notes = std::move(notes);
    site_.AddPackage("p.tar.gz", std::move(bytes));
    site_.SetRelease(base::WriteRecord(r));
    return r;
  }
  // Counts package downloads alone; lookups of the latest release have another path and are left
  // out.
  size_t fetches() {
    size_t n = 0;
    for (const auto& r : site_.Requests()) n += r.path == "/packages/p.tar.gz";
    return n;
  }

  testkit::accountsite::Site site_;
  testkit::releases::Signer signer_;
  // Built from signer_, so it must stay declared after it: members are initialized in declaration
  // order.
  sign::Key key_ = sign::ParseKey(signer_.PublicBase64()).value();
  TestApp t_;
};

TEST_F(UpdateCmd, AlreadyNewest) {
  // The same version on both sides makes Newer false, which ends the command early but still
  // writes the state for the web.
  publish(version::Number());
  EXPECT_EQ(t_.run({"update", "--from-web"}), 0) << t_.err.str();
  EXPECT_EQ(t_.out.str(), "现在的版本 " + version::Number() + "，账号站上的最新版本 " + version::Number() +
                              "\n已经是最新版本。\n");
  update::State s = update::ReadState(statePath());
  EXPECT_EQ(s.state, "done");
  EXPECT_EQ(s.version, version::Number());
}

TEST_F(UpdateCmd, CheckOnlyLooks) {
  // Two lines of notes show that the command prints them line by line.
  publish(kNew, "exit 0", "faster\nsafer");
  EXPECT_EQ(t_.run({"update", "--check"}), 0) << t_.err.str();
  EXPECT_EQ(t_.out.str(), "现在的版本 " + version::Number() + "，账号站上的最新版本 " + kNew +
                              "\n这一版的变化：\nfaster\nsafer\n  签名核对通过（密钥 " + key_.ID +
                              "）\n升级：lumbrant update\n");
  // The signature was checked from the release record alone: no package fetched, no lock file, no
  // state file.
  EXPECT_EQ(fetches(), 0u);
  EXPECT_FALSE(base::Lstat(home() + ".update.lock"));
  EXPECT_FALSE(base::Lstat(statePath()));
  // The build's own keys do not know the test key.
  t_.app.release_keys = sign::Keys();
  EXPECT_EQ(t_.run({"update", "--check"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 不装 " + kNew + "：签名用的密钥这个 lumbrant 不认识，拒绝安装（密钥 " + key_.ID + "）\n");
}

TEST_F(UpdateCmd, RefusalsBeforeAnyDownload) {
  update::Release r = publish(kNew);
  // Only the signature is emptied; the package stays available, so zero fetches proves that the
  // refusal came before the download.
  r.sig = "";
  site_.SetRelease(base::WriteRecord(r));
  EXPECT_EQ(t_.run({"update", "--from-web"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 不装 " + kNew + "：这个版本没有签名，拒绝安装\n");
  EXPECT_EQ(fetches(), 0u);
  EXPECT_EQ(update::ReadState(statePath()).error, "不装 " + kNew + "：这个版本没有签名，拒绝安装");
  EXPECT_EQ(Read(home() + "/bin/lumbrant"), "#!/bin/sh\necho started the old tree\n");

  // Another updater holds the lock.
  publish(kNew);
  // Held until the test ends. The later runs do not depend on it, since they fail at the release
  // lookup or at loading the config, both before the lock.
  auto held = update::Lock(home());
  ASSERT_TRUE(held);
  EXPECT_EQ(t_.run({"update"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 另一个更新正在进行（网页上点的，或另一个终端里的）\n");

  // The site cannot answer.
  site_.SetRelease(nullptr);
  EXPECT_EQ(t_.run({"update"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 查不到最新版本（" + site_.URL() + "）：" + site_.URL() +
                              "/api/releases/latest: HTTP 404\n");

  // An install that never started has nothing to update.
  ASSERT_TRUE(base::Remove(t_.layout().ConfigPath()));
  // Without config.json loadStarted fails, before the site is asked for anything.
  EXPECT_EQ(t_.run({"update", "--from-web"}), 1);
  EXPECT_EQ(t_.err.str(), "lumbrant: 先 lumbrant start\n");
}

// No FakeDaemon answers the control socket, so the command sees nothing running.
TEST_F(UpdateCmd, UpdatesAnInstallThatIsNotRunning) {
  publish(kNew);
  EXPECT_EQ(t_.run({"update"}), 0) << t_.err.str();
  // The line for starting the new version appears although nothing is started: Apply reports the
  // step, and the start callback returns at once. The download shows just its first line and 100%.
  EXPECT_EQ(t_.out.str(), "现在的版本 " + version::Number() + "，账号站上的最新版本 " + kNew + "\n  签名核对通过（密钥 " +
                              key_.ID + "）\n  下载\n  下载 100%\n  核对并解包\n  停止并换文件\n  启动新版本\n  完成\n已升级到 " +
                              kNew + "。\nlumbrant 之前没在运行，现在也没有启动：lumbrant start\n");
  EXPECT_EQ(Read(home() + "/share/readme"), "release " + kNew + "\n");
  EXPECT_TRUE(base::Lstat(home() + "/config.json"));
  // Without --keep-old the previous tree is gone after a successful update.
  EXPECT_FALSE(base::Lstat(home() + ".old"));
}

TEST_F(UpdateCmd, RestartsARunningInstanceOnTheNewTree) {
  publish(kNew, "echo started the new tree");
  FakeDaemon daemon(t_.layout().Control());
  // A status answer is what makes the command treat the instance as running and start it again
  // afterwards.
  daemon.set(statusOf("running"));
  EXPECT_EQ(t_.run({"update", "--from-web"}), 0) << t_.err.str();
  EXPECT_TRUE(daemon.stopAsked());
  EXPECT_NE(t_.out.str().find("正在运行的 agent 任务最多等 30 秒结束；会话和训练不受影响。\n"), std::string::npos);
  // The new program's output lands between the labels of its step and the next, because startNew
  // passes it on while reading.
  EXPECT_NE(t_.out.str().find("  启动新版本\nstarted the new tree\n  完成\n已升级到 " + kNew + "。\n"), std::string::npos)
      << t_.out.str();
  update::State s = update::ReadState(statePath());
  EXPECT_EQ(s.state, "done");
  EXPECT_EQ(s.version, kNew);
  // The command runs in this process, so the recorded pid is the test's own.
  EXPECT_EQ(s.pid, ::getpid());
}

TEST_F(UpdateCmd, RollsBackWhenTheNewTreeFailsToStart) {
  // Four lines of output, the last on stderr, check both the limit of three lines and the shared
  // pipe: the reason keeps "two three four" next to exit status 3.
  publish(kNew, "echo one; echo two; echo three; echo four >&2; exit 3");
  FakeDaemon daemon(t_.layout().Control());
  daemon.set(statusOf("running"));
  EXPECT_EQ(t_.run({"update", "--from-web"}), 1);
  const std::string why = "更新失败：新版本没能启动（exit status 3：two three four），已退回旧版本；失败的那份留在 " + home() + ".failed";
  EXPECT_EQ(t_.err.str(), "lumbrant: " + why + "\n");
  // The start callback runs a second time after the rollback, when bin/lumbrant under home is the
  // old script again.
  EXPECT_NE(t_.out.str().find("started the old tree"), std::string::npos);
  EXPECT_EQ(Read(home() + "/bin/lumbrant"), "#!/bin/sh\necho started the old tree\n");
  EXPECT_TRUE(base::Lstat(home() + "/config.json"));
  // The failed tree is moved aside, not deleted, and its readme identifies it as the new release.
  EXPECT_EQ(Read(home() + ".failed/share/readme"), "release " + kNew + "\n");
  update::State s = update::ReadState(statePath());
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, why);
  // Set because the error is of the kind kUpdateFailed, unlike the refusals tested above.
  EXPECT_TRUE(s.rolled_back);
  EXPECT_EQ(s.version, "");  // the command's own report comes last
}

}  // namespace
}  // namespace lumbrant::cli
