// The machine stand-in itself: what later tests rely on seeing inside it.
#include "testkit/sshmachine/sshmachine.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"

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

}  // namespace
}  // namespace testkit::sshmachine
