#include "research/internal/sandbox/sandbox.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"

namespace dovrel::sandbox {
namespace {

using ::testing::HasSubstr;

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *base::MakeTempDir("", "sandbox-");
    for (const char* d : {"area/theirs", "area/mine/sub", "secret", "home/alice", "home/bob"}) {
      ASSERT_TRUE(base::MkdirAll(base::Join(root_, d), 0755));
    }
    for (const char* f : {"area/theirs/f", "area/mine/f", "area/mine/key", "secret/token", "home/bob/token"}) {
      ASSERT_TRUE(base::WriteFileAtomic(base::Join(root_, f), "data\n", 0644));
    }
  }
  void TearDown() override { (void)base::RemoveAll(root_); }

  std::string at(std::string_view p) const { return base::Join(root_, p); }

  // Runs a shell script in a sandbox of spec with a small explicit environment; answers its
  // output and exit code.
  std::pair<std::string, int> run(Spec spec, const std::string& script) {
    base::ProcessSpec ps;
    ps.argv = Argv(spec);
    ps.argv.insert(ps.argv.end(), {"/bin/sh", "-c", script});
    ps.env = {"PATH=/usr/bin:/bin", "WHO=alice"};
    ps.stdout_to = base::Output::Capture();
    ps.stderr_to = base::Output::Capture();
    auto r = base::Run(base::Context::Background(), ps);
    if (r) return {r->stdout_text, 0};
    const auto* pr = r.error().As<base::ProcessResult>();
    return {pr != nullptr ? pr->stdout_text + pr->stderr_text : r.error().message(),
            pr != nullptr ? pr->exit.code : -1};
  }

  std::string root_;
};

// The mounts come out from the shallowest path to the deepest whatever order the rules are given
// in; what does not exist is dropped; a hidden file gets /dev/null, a hidden folder a tmpfs; the
// last rule of one path wins.
TEST_F(SandboxTest, RulesOrderedByDepth) {
  Spec spec{.bwrap = "/usr/bin/bwrap",
            .rules = {{at("area/mine/key"), Access::Hidden},
                      {at("area/mine"), Access::ReadOnly},
                      {at("area"), Access::ReadOnly},
                      {at("missing"), Access::Writable},
                      {at("area/mine"), Access::Writable},
                      {root_, Access::Hidden}},
            .dir = at("area/mine")};
  std::vector<std::string> a = Argv(spec);
  const std::string text = base::Join(a, " ");
  EXPECT_THAT(text, HasSubstr("--tmpfs " + root_ + " --ro-bind " + at("area") + " " + at("area") + " --bind " +
                              at("area/mine") + " " + at("area/mine") + " --ro-bind /dev/null " + at("area/mine/key")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("missing")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("--ro-bind " + at("area/mine"))));
  EXPECT_THAT(text, HasSubstr("--unshare-pid --unshare-ipc --proc /proc --dev /dev"));
  EXPECT_THAT(text, HasSubstr("--ro-bind / /"));
  EXPECT_EQ(a.front(), "/usr/bin/bwrap");
  EXPECT_EQ(a[a.size() - 3], "--chdir");
  EXPECT_EQ(a.back(), "--");
  // The standard folders are hidden before anything is bound into them.
  EXPECT_LT(text.find("--tmpfs /tmp"), text.find("--bind " + at("area/mine")));
}

// A real sandbox: what is hidden cannot be read, the read-only area cannot be written, the
// writable copy can, the pids of the outside are not there, and the environment is only what was
// given.
TEST_F(SandboxTest, RealSandboxKeepsToItsRules) {
  base::Result<std::string> bwrap = ProbeNow("bwrap");
  ASSERT_TRUE(bwrap) << "bubblewrap must run here: " << bwrap.error().message();
  EXPECT_TRUE(bwrap->starts_with("/")) << *bwrap;
  Spec spec{.bwrap = *bwrap,
            .rules = {{root_, Access::Hidden},
                      {at("area"), Access::ReadOnly},
                      {at("area/mine"), Access::Writable},
                      {at("area/mine/key"), Access::Hidden},
                      {at("home/alice"), Access::Writable}},
            .dir = at("area/mine")};
  const std::string script = base::Join(
      std::vector<std::string>{
          "cat " + at("secret/token") + " 2>/dev/null && echo SECRET-READ",
          "cat " + at("home/bob/token") + " 2>/dev/null && echo BOB-READ",
          "cat " + at("area/mine/key") + " 2>/dev/null | grep -q data && echo KEY-READ",
          "cat " + at("area/theirs/f") + " >/dev/null && echo THEIRS-READ",
          "touch " + at("area/theirs/new") + " 2>/dev/null && echo THEIRS-WRITTEN",
          "touch " + at("area/mine/sub/new") + " && echo MINE-WRITTEN",
          "touch " + at("home/alice/new") + " && echo HOME-WRITTEN",
          "test -e /proc/" + std::to_string(::getpid()) + "/environ && echo PARENT-SEEN",
          "pwd",
          "echo who=$WHO",
          "env | grep -c . ",
      },
      "\n");
  auto [out, code] = run(spec, script);
  ASSERT_EQ(code, 0) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("SECRET-READ")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("BOB-READ")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("KEY-READ")));
  EXPECT_THAT(out, HasSubstr("THEIRS-READ"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("THEIRS-WRITTEN")));
  EXPECT_THAT(out, HasSubstr("MINE-WRITTEN"));
  EXPECT_THAT(out, HasSubstr("HOME-WRITTEN"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("PARENT-SEEN")));
  EXPECT_THAT(out, HasSubstr(at("area/mine") + "\n"));
  EXPECT_THAT(out, HasSubstr("who=alice"));
  EXPECT_TRUE(base::Lstat(at("area/mine/sub/new")).has_value());
  EXPECT_FALSE(base::Lstat(at("area/theirs/new")).has_value());
}

// A program that is not there is named as bubblewrap missing, and so is a path that is none.
TEST(ProbeTest, NamesWhatIsMissing) {
  for (const std::string& bwrap : {std::string("no-such-bwrap-program"), std::string("/nonexistent/bwrap")}) {
    base::Result<std::string> st = ProbeNow(bwrap);
    ASSERT_FALSE(st) << bwrap;
    EXPECT_TRUE(st.error().Is(kUnavailable));
    EXPECT_EQ(st.error().message(), "bubblewrap is not installed") << bwrap;
  }
  // A program that runs but refuses to make namespaces is named by what it lacks.
  const std::string dir = *base::MakeTempDir("", "fakebwrap-");
  const std::string fake = base::Join(dir, "bwrap");
  ASSERT_TRUE(base::WriteFileAtomic(fake, "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n", 0755));
  base::Result<std::string> st = ProbeNow(fake);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "user namespaces are disabled");
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace dovrel::sandbox
