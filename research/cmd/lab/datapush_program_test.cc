// `lab data push` end to end: the real dovreld and lab, the stand-in platform and rental service,
// and an SSH server playing the GPU machine, whose shared disk is a tmpfs in its namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/lab/program_testing.h"
#include "base/random.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/fakerental/fakerental.h"
#include "testkit/sshmachine/sshmachine.h"

namespace dovrel::lab {
namespace {

using ::testing::HasSubstr;
namespace sm = testkit::sshmachine;

// Gives a name as long as an MD5 in hex. The texts stored under these names don't hash to them; a
// repeated character just makes each object easy to spot in the output.
std::string hex(char c) { return std::string(32, c); }

// Builds a project, a work copy with DVC files, a shared cache and a GPU machine, all before the
// daemon exists. Each test calls start() itself, since the data root is fixed in the daemon's
// environment and one test needs a different one.
class PushProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where the machine can't be run, the test is skipped; GTEST_SKIP returns from SetUp here, so
    // nothing below is built.
    if (std::string why = sm::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(fake_.Start());
    seed_ = testkit::fakeplatform::SeedLocal(fake_, "lab", "DEV");
    root_ = tmp_.path() + "/root";
    home_ = tmp_.path() + "/home";
    copy_ = root_ + "/projects/alpha/code/dev-1";
    put(root_ + "/projects/alpha/project.yaml", "version: 1\nname: alpha\ntalvora_project: Alpha\ngpu:\n  spec: 4090D\n");
    put(root_ + "/projects/alpha/code/main/README.md", "alpha\n");
    put(root_ + "/etc/autodl-token", rental_.Token() + "\n");
    ASSERT_TRUE(base::MkdirAll(home_, 0755));
    // The cache named here is the directory object() writes into; the two must agree or every
    // output would count as missing.
    put(copy_ + "/.dvc/config", "[cache]\n    dir = " + root_ + "/dvc\n");
    // Three objects: two file objects and a directory of two files.
    object(hex('1'), "one");
    object(hex('2'), "two two");
    object(hex('3'), "three");
    // A directory object is a JSON list of its files. It names object 2, which raw/two.dvc uses as
    // well, so one content is reached through two outputs.
    object(hex('d') + ".dir", R"([{"md5": ")" + hex('2') + R"(", "relpath": "x/two.bin"}, {"md5": ")" + hex('3') +
                                  R"(", "relpath": "three.bin"}])");
    // The sizes are the lengths of the stored texts: 3 for "one", 7 for "two two", and 12 for the
    // directory, which is 7 + 5. The summaries asserted below add them up.
    dvc("data/one.dvc", hex('1'), "one.bin", 3);
    dvc("data/imgs.dvc", hex('d') + ".dir", "imgs", 12);
    dvc("raw/two.dvc", hex('2'), "two.bin", 7);
    testing::putOwnerCopy(fake_, seed_, base::NewUUID(), "alpha", copy_);

    auto m = sm::Machine::Start({.autodl_fs = true});
    ASSERT_TRUE(m) << m.error().message();
    machine_ = std::move(*m);
    const std::string uuid = rental_.AddInstance({.name = "kq-gpu", .spec = "4090D"});
    rental_.SetSSH(uuid, machine_->Host(), machine_->Port(), machine_->Password());
    // The platform_uuid ties this row to the rental instance whose SSH address and password were
    // set above, so both have to use the same uuid.
    fake_.PutRow("gpu_instances", {{"id", base::NewUUID()}, {"workspace_id", seed_.workspace.id}, {"name", "kq-gpu"},
                                   {"platform_uuid", uuid}, {"region", "westDC3"}, {"spec", "4090D"},
                                   {"spec_display", "4090D-24G"}, {"gpu_amount", 1}, {"base_image", "base-image"},
                                   {"state", "ready"}, {"platform_status", "running"}});
  }

  // Starts a daemon on the fixture's directories and waits until it answers. The one-hour
  // intervals are far longer than a test runs. An ASSERT that fails in here returns from this
  // helper alone, not from the test that called it.
  void start(const std::string& dataRoot = "/root/autodl-fs/dovrel/datasets") {
    d_.emplace(tmp_.path(), dovreld::testing::programEnv(
                                fake_, {.addr = addr_,
                                        .root = root_,
                                        .home = home_,
                                        .sockets = tmp_.path(),
                                        .more = {"DOVREL_BIN_DIR=" DOVREL_BIN_DIR, "DOVRELD_SPACE_SWEEP=0",
                                                 "DOVRELD_AUTOPUSH_INTERVAL=1h", "DOVRELD_CLEANUP_INTERVAL=1h",
                                                 "DOVREL_AUTODL_BASE_URL=" + rental_.URL(),
                                                 "DOVREL_AUTODL_REGION=westDC3", "DOVREL_GPU_NAME_PREFIX=kq-",
                                                 "DOVREL_GPU_DEFAULT_IMAGE=base-image",
                                                 "DOVREL_GPU_DATA_ROOT=" + dataRoot, "DOVREL_GPU_SSH_TIMEOUT=20s"}}));
    ASSERT_TRUE(d_->AwaitHealthy()) << d_->Log();
  }

  void put(const std::string& path, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
  }
  // Stores text under the cache layout, where the first two characters of the name form a
  // directory: 32 times "1" lands in files/md5/11/ under the other 30. A ".dir" ending stays on
  // the file name.
  void object(const std::string& name, const std::string& text) {
    put(root_ + "/dvc/files/md5/" + name.substr(0, 2) + "/" + name.substr(2), text);
  }
  // The output path in a .dvc file is relative to that file's own directory, so "one.bin" in
  // data/one.dvc is reported as data/one.bin.
  void dvc(const std::string& rel, const std::string& md5, const std::string& path, int64_t size) {
    put(copy_ + "/" + rel, "outs:\n- md5: " + md5 + "\n  size: " + std::to_string(size) + "\n  path: " + path + "\n");
  }

  using ran = testing::ran;
  // Runs lab in dir as the owner; both its streams in out.
  ran lab(const std::string& dir, std::vector<std::string> args) {
    return testing::runLab(testing::labSpec({DOVREL_BIN_DIR, addr_, seed_.owner_token, home_}, dir, args), true);
  }

  // A script that fails is recorded as a test failure and yields "", so the test goes on to its
  // other checks.
  std::string onMachine(const std::string& script) {
    base::Result<std::string> r = machine_->Run(base::Context::Background(), script);
    EXPECT_TRUE(r) << script << ": " << (r ? "" : r.error().message());
    return r ? std::string(base::TrimSpace(*r)) : "";
  }
  std::map<std::string, std::string> states() {
    std::map<std::string, std::string> out;
    for (auto& r : fake_.Rows("data_pushes")) out[r.value("object", "")] = r.value("state", "");
    return out;
  }

  // Members are destroyed in reverse order, so the daemon in d_ stops before the machine, the
  // rental service, the platform and the directory it uses. A new member the daemon depends on
  // belongs above d_.
  dovreld::testing::TempDir tmp_;
  testkit::fakeplatform::Platform fake_;
  testkit::fakeplatform::Seeded seed_;
  testkit::fakerental::Rental rental_;
  std::unique_ptr<sm::Machine> machine_;
  // The address is picked once per fixture, so lab() reaches a restarted daemon without any
  // change.
  std::string root_, home_, copy_, addr_ = dovreld::testing::freeAddr();
  std::optional<dovreld::testing::Dovreld> d_;
  const std::string dataRoot_ = "/root/autodl-fs/dovrel/datasets";
  const std::string code_ = "/root/workspace/alpha/code/dev-1";
};

TEST_F(PushProgram, PushesWhatIsMissingLinksTheOutputsAndAnswersDryRunsFromTheRecords) {
  start();
  // Object 1 is laid down on the machine under its hash beforehand, which is why the push reports
  // it as present and sends the other two.
  onMachine("mkdir -p " + dataRoot_ + " && printf one > " + dataRoot_ + "/" + hex('1'));
  // Run from the data subdirectory, yet raw/two.bin is pushed too and the paths are shown from the
  // root of the work copy.
  ran r = lab(copy_ + "/data", {"data", "push"});
  ASSERT_EQ(r.code, 0) << r.out << d_->Log();
  EXPECT_THAT(r.out, HasSubstr("[lab] 实例 kq-gpu（4090D-24G ×1"));
  EXPECT_THAT(r.out, HasSubstr("[lab] 正在检查 GPU 机器上的数据…\n"));
  EXPECT_THAT(r.out, HasSubstr("已存在  data/one.bin  11111111…11  3 B  1 个文件\n"));
  EXPECT_THAT(r.out, HasSubstr("已推送  data/imgs  dddddddd…dd.dir  12 B  2 个文件\n"));
  EXPECT_THAT(r.out, HasSubstr("已推送  raw/two.bin  22222222…22  7 B  1 个文件\n"));
  // 19 B is 12 + 7, the two pushed outputs. The 3 B already there are not counted, while the
  // content of object 2 counts in both outputs.
  EXPECT_THAT(r.out, HasSubstr("[lab] 推送 2，已存在 1，缺失 0，失败 0（19 B）\n"));
  EXPECT_EQ(states(), (std::map<std::string, std::string>{
                          {hex('1'), "done"}, {hex('2'), "done"}, {hex('d') + ".dir", "done"}}));
  // The three files are read through the work copy's paths on the machine, giving "two two", "two
  // two" and "one" with nothing between them.
  EXPECT_EQ(onMachine("cat " + code_ + "/data/imgs/x/two.bin " + code_ + "/raw/two.bin " + code_ + "/data/one.bin"),
            "two twotwo twoone");

  // The dry run answers from the records alone: the machine may be gone.
  ASSERT_TRUE(machine_->Stop());
  // No object is stored for this hash, so the record lookup finds one missing output next to the
  // three pushed ones.
  dvc("raw/lost.dvc", hex('9'), "lost.bin", 5);
  r = lab(copy_, {"data", "push", "--dry-run"});
  // A missing object leaves a dry run at 0; the same state makes a real push exit with 1, as the
  // next test shows.
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("缺失    raw/lost.bin  99999999…99  5 B  1 个文件  共享缓存里没有对象 " + hex('9')));
  EXPECT_THAT(r.out, HasSubstr("已存在  data/imgs  dddddddd…dd.dir  12 B  2 个文件\n"));
  EXPECT_THAT(r.out, HasSubstr("[lab] 推送 0，已存在 3，缺失 1，失败 0（0 B）\n"));

  // --json gives the raw frames; a named path that is not DVC data is refused before any stream.
  r = lab(copy_, {"data", "push", "--dry-run", "--json", "raw/two.bin"});
  EXPECT_EQ(r.code, 0) << r.out;
  // Compared as a whole, so the key order counts and so does leaving out zero counters: the
  // summary has "exists" alone.
  EXPECT_EQ(r.out, "{\"type\":\"object\",\"object\":\"" + hex('2') +
                       "\",\"path\":\"raw/two.bin\",\"kind\":\"file\",\"size\":7,\"nfiles\":1,\"state\":\"exists\"}\n"
                       "{\"type\":\"summary\",\"exists\":1}\n{\"type\":\"exit\",\"status\":0}\n");
  r = lab(copy_, {"data", "push", "data/imgs/x/two.bin"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "lab: data/imgs/x/two.bin 不是 DVC 管理的数据（没有对应的 .dvc 文件）。\n");
}

TEST_F(PushProgram, AMissingObjectEndsWithExitOneAndAnUnmountedRootCopiesNothing) {
  start("/opt/dovrel-absent/datasets");
  ran r = lab(copy_, {"data", "push"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("lab: GPU 机器上 /opt/dovrel-absent/datasets 不是共用网盘的挂载点（/opt 在实例自己的系统盘上）"));
  // The refusal has to come before any work, so neither a push record nor the work copy's
  // directory on the machine may exist afterwards.
  EXPECT_TRUE(fake_.Rows("data_pushes").empty());
  EXPECT_EQ(onMachine("test -e " + code_ + " && echo linked || echo none"), "none");

  // The first daemon has to be gone before the second one starts, because both listen on addr_.
  d_.reset();
  start();
  dvc("raw/lost.dvc", hex('9'), "lost.bin", 5);
  r = lab(copy_, {"data", "push"});
  EXPECT_EQ(r.code, 1) << r.out;
  // 22 B is 3 + 12 + 7; the 5 B of the missing object are left out.
  EXPECT_THAT(r.out, HasSubstr("[lab] 推送 3，已存在 0，缺失 1，失败 0（22 B）\n"));
  // The link is made even for the missing object. readlink reads the link itself, so it succeeds
  // although the target doesn't exist.
  EXPECT_EQ(onMachine("readlink " + code_ + "/raw/lost.bin"), dataRoot_ + "/" + hex('9'));

  // An empty body is no request.
  base::ProcessSpec curl{.argv = {"curl", "-s", "-X", "POST", "-H", "Authorization: Bearer " + seed_.owner_token,
                                  "http://" + addr_ + "/dovrel/api/data/push"},
                         .stdout_to = base::Output::Capture()};
  // Without -f curl exits with 0 on an HTTP error status as well, so the refusal is recognised by
  // its text.
  base::Result<base::ProcessResult> c = base::Run(base::Context::Background(), curl);
  ASSERT_TRUE(c);
  EXPECT_THAT(c->stdout_text, HasSubstr("请求内容不是有效的 JSON。"));
}

}  // namespace
}  // namespace dovrel::lab
