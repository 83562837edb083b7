// The machine stand-in itself: what later tests rely on seeing inside it.
#include "testkit/sshmachine/sshmachine.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"

namespace testkit::sshmachine {
namespace {

TEST(Machine, KeepsItsOwnRootAndStandIns) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto m = Machine::Start({.gpus = {"A100", "A100"}, .autodl_fs = true});
  ASSERT_TRUE(m) << m.error().message();
  auto ctx = base::Context::Background();

  auto out = (*m)->Run(ctx, "touch /root/made-inside; nvidia-smi -L | wc -l; "
                            "df -P /root/autodl-fs | awk 'NR==2{print $6}'");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "2\n/root/autodl-fs\n");
  EXPECT_TRUE(base::Stat((*m)->RootDir() + "/made-inside"));
  EXPECT_FALSE(base::Stat("/root/made-inside"));  // the real /root is untouched

  ASSERT_TRUE((*m)->Authorize("ssh-ed25519 AAAAkey one"));
  EXPECT_EQ((*m)->AuthorizedKeys(), "ssh-ed25519 AAAAkey one\n");

  std::string key = (*m)->HostKey();
  ASSERT_TRUE((*m)->Rekey());
  EXPECT_NE((*m)->HostKey(), key);
  ASSERT_TRUE((*m)->Stop());
  EXPECT_FALSE((*m)->Run(ctx, "true"));
  ASSERT_TRUE((*m)->Restart());
  EXPECT_TRUE((*m)->Run(ctx, "true"));
}

// Whether pid names a process that still runs (a zombie has ended).
bool running(const std::string& pid) {
  auto stat = base::ReadFileLimited("/proc/" + pid + "/stat", 4096);
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST(Machine, LeavesNoProcessOrFolderBehind) {
  if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto parent = base::MakeTempDir("", "machine-parent-*");
  ASSERT_TRUE(parent) << parent.error().message();
  auto m = Machine::Start({.parent_dir = *parent});
  ASSERT_TRUE(m) << m.error().message();
  const std::string dir = (*m)->RootDir();
  EXPECT_TRUE(dir.starts_with(*parent + "/gpu-machine-")) << dir;
  // A program started in the background, as a remote run is: no longer a child of the server.
  auto pid = (*m)->Run(base::Context::Background(),
                       "setsid sh -c 'while :; do date >/root/out.log; sleep 0.01; done' </dev/null >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(pid) << pid.error().message();
  const std::string bg(base::TrimSpace(*pid));
  ASSERT_TRUE(running(bg));
  m->reset();
  EXPECT_FALSE(running(bg));
  EXPECT_FALSE(base::Stat(dir));
  EXPECT_TRUE(base::RemoveAll(*parent));
}

}  // namespace
}  // namespace testkit::sshmachine
