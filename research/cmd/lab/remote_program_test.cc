// `lab remote` end to end: the real lab and dovreld, the stand-in platform and rental service, and
// a real SSH server playing the GPU machine of the pool.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/lab/remote_stage.h"

namespace dovrel::lab {
namespace {

using ::testing::HasSubstr;
namespace sm = testkit::sshmachine;

class RemoteProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = sm::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    base::Status st = stage_.Start(tmp_.path(), dovreld::testing::freeAddr(), DOVREL_BIN_DIR);
    ASSERT_TRUE(st) << st.error().message() << "\n" << log();
  }

  std::string log() const { return base::ReadRegularFile(stage_.Log()).value_or(""); }

  using ran = testing::remoteStage::ran;
  ran lab(const std::vector<std::string>& args) { return stage_.RunLab(args, true); }

  dovreld::testing::TempDir tmp_;
  testing::remoteStage stage_;
};

TEST_F(RemoteProgram, ExitCodesOfTheRemoteCommand) {
  ran r = lab({"remote", "--", "nvidia-smi", "-L"});
  ASSERT_EQ(r.code, 0) << r.err << log();
  // The command runs on a terminal: its lines end in CR LF.
  EXPECT_THAT(r.out, ::testing::MatchesRegex("GPU 0: NVIDIA A100 \\(UUID: GPU-[-0-9]+\\)\r\n")) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[lab] 实例 kq-gpu（4090-48G ×1，NVIDIA A100，复用）\n"));
  // The code went to the machine before the command ran.
  EXPECT_TRUE(base::Lstat(stage_.machine->RootDir() + "/workspace/alpha/code/dev-1/train.py"));

  r = lab({"remote", "--no-sync", "--", "sh", "-c", "printf 'out'; printf 'err' >&2; exit 3"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.out, "outerr");

  r = lab({"remote", "--timeout", "1s", "--no-sync", "--", "sleep", "30"});
  EXPECT_EQ(r.code, 124) << r.err;
  EXPECT_THAT(r.err, HasSubstr("lab: 命令超过 1s 没有结束，已中止。长任务请用 lab run。\n"));

  // dovreld's own refusal reaches the user as its message.
  r = lab({"remote", "--machine", "nope", "--", "true"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("lab: "));
}

TEST_F(RemoteProgram, InterruptEndsTheRemoteCommand) {
  const std::string outFile = tmp_.path() + "/lab.out";
  base::Result<base::UniqueFd> out = base::Open(outFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(out);
  // Only this test's command sleeps this long: the machine is this host, where other tests sleep too.
  const std::string seconds = "60." + std::to_string(::getpid());
  base::ProcessSpec spec =
      stage_.Lab({"remote", "--no-sync", "--", "sh", "-c", "echo started; sleep " + seconds + "; echo never"});
  spec.stdout_to = base::Output::Fd(out->get());
  spec.stderr_to = base::Output::Fd(out->get());
  base::Result<base::Process> p = base::Process::Start(spec);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(base::Eventually([&] {
    return base::ReadRegularFile(outFile).value_or("").find("started\r\n") != std::string::npos;
  })) << base::ReadRegularFile(outFile).value_or("");
  ASSERT_TRUE(p->Signal(SIGINT));
  base::Result<base::ExitStatus> st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 130) << base::ReadRegularFile(outFile).value_or("") << log();
  EXPECT_THAT(base::ReadRegularFile(outFile).value_or(""), HasSubstr("[lab] 已取消，远端命令已被终止。\n"));
  // The remote sleeper went with the connection.
  EXPECT_TRUE(base::Eventually([&] {
    base::Result<std::string> ps = stage_.machine->Run(base::Context::Background(), "pgrep -f '[s]leep " + seconds + "' || true");
    return ps && ps->find_first_not_of(" \n") == std::string::npos;
  })) << log();
}

}  // namespace
}  // namespace dovrel::lab
