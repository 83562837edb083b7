/*
 * Checks the child environment entry by entry, then runs commands through Run: one against a fake
 * git placed first in PATH, the others with the installed git against a local test host and a dead
 * address. The tests change the environment of their own process, which env() reads at each call,
 * so they have to put it back and can't share the process with tests running in parallel.
 */
#include "research/internal/gitx/gitx.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testkit/githost/githost.h"

namespace dovrel::gitx {
namespace {

TEST(Gitx, EnvironmentKeepsTheServicesButNotGitLocations) {
  ::setenv("GIT_DIR", "/elsewhere", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/home/x/.gitconfig", 1);
  ::setenv("GITX_TEST_MARK", "kept", 1);
  Git g{.Token = "tok", .Name = "Ops", .Email = "ops@example.org"};
  // Called while the variables are set, since env() reads them at the call. They are cleared
  // before the first assertion, so a failing one leaves nothing behind.
  auto env = g.env();
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ::unsetenv("GITX_TEST_MARK");
  EXPECT_NE(std::find(env.begin(), env.end(), "GITX_TEST_MARK=kept"), env.end());
  // Compares the one value set above rather than the GIT_CONFIG_ prefix, because env() adds
  // entries such as GIT_CONFIG_NOSYSTEM=1 itself.
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("GIT_DIR=") || e == "GIT_CONFIG_GLOBAL=/home/x/.gitconfig") << e;
  }
  // Guards the end() - 13 below. The 13 are prompt and NOSYSTEM (2), identity (4), the count (1)
  // and three key and value pairs (6).
  ASSERT_GE(env.size(), 13u);
  std::vector<std::string> tail(env.end() - 13, env.end());
  std::vector<std::string> want = {
      "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=Ops",
      "GIT_AUTHOR_EMAIL=ops@example.org", "GIT_COMMITTER_NAME=Ops",
      "GIT_COMMITTER_EMAIL=ops@example.org", "GIT_CONFIG_COUNT=3",
      "GIT_CONFIG_KEY_0=http.extraHeader", "GIT_CONFIG_VALUE_0=Authorization: token tok",
      "GIT_CONFIG_KEY_1=credential.helper", "GIT_CONFIG_VALUE_1=",
      "GIT_CONFIG_KEY_2=advice.detachedHead", "GIT_CONFIG_VALUE_2=false"};
  EXPECT_EQ(tail, want);
}

// A command whose output has no end is stopped at the limit and fails; the deadline only turns a
// hang into a failure.
TEST(Gitx, EndlessOutputStopsTheCommand) {
  auto dir = base::MakeTempDir("", "gitx-*");
  ASSERT_TRUE(dir.has_value());
  // With exec the shell becomes yes, so stopping the child stops the writer itself.
  std::ofstream(*dir + "/git") << "#!/bin/sh\nexec yes\n";
  ASSERT_EQ(::chmod((*dir + "/git").c_str(), 0755), 0);
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (*dir + ":" + path).c_str(), 1);
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(2));
  auto out = Git{.Token = "t"}.Run(ctx, *dir, {"log"});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(out.has_value());
  // The text ends in ": " because yes writes nothing to standard error. The limit reads 67108864,
  // which is 64 << 20.
  EXPECT_EQ(out.error().message(),
            "git log (in " + *dir + "): output larger than " + std::to_string(kOutputLimit) + " bytes: ");
  (void)base::RemoveAll(*dir);
}

TEST(Gitx, TokenOpensTheHostAndNeverShowsInErrors) {
  auto dir = base::MakeTempDir("", "gitx-*");
  ASSERT_TRUE(dir.has_value());
  // The host expects the same token that g sends below; the clone depends on the two matching.
  auto host = testkit::githost::Host::Start(*dir + "/repos", {.token = "tok-123456"});
  ASSERT_TRUE(host.has_value());
  ASSERT_TRUE((*host)->CreateRepo("team", "code").has_value());
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(2));

  Git g{.Token = "tok-123456", .Name = "Ops", .Email = "ops@example.org"};
  auto cloned = g.Run(ctx, *dir, {"clone", "--quiet", (*host)->RepoURL("team", "code"), "c"});
  ASSERT_TRUE(cloned.has_value()) << cloned.error().message();
  // substr starts at the last space, hence " token" with its blank. The first request must already
  // end so: the header goes out unasked, not after a refusal.
  EXPECT_EQ((*host)->Requests().front().substr((*host)->Requests().front().rfind(' ')), " token");
  // Git prints the name, the address, a time and a zone; the time varies, so only the start is
  // compared.
  auto author = g.Run(ctx, *dir + "/c", {"var", "GIT_AUTHOR_IDENT"});
  ASSERT_TRUE(author.has_value());
  EXPECT_TRUE(author->starts_with("Ops <ops@example.org> "));  // output trimmed at both ends

  // The token stands in the URL here only so that git repeats it in its error.
  std::string bad = "http://127.0.0.1:1/tok-123456/x.git";
  auto failed = g.Run(ctx, *dir, {"ls-remote", bad});
  ASSERT_FALSE(failed.has_value());
  const std::string& text = failed.error().message();
  EXPECT_TRUE(text.starts_with("git ls-remote " + bad + " (in " + *dir + "): exit status 128: "))
      << text;
  // The front of the message repeats the arguments, URL included, so the search covers only the
  // part from the exit status on.
  std::string stderrPart = text.substr(text.find("exit status 128: "));
  EXPECT_EQ(stderrPart.find("tok-123456"), std::string::npos) << text;
  EXPECT_NE(stderrPart.find("<token>"), std::string::npos) << text;

  Git open{.Name = "Ops", .Email = "ops@example.org"};  // no token: nothing is replaced
  auto plain = open.Run(ctx, *dir, {"ls-remote", "http://127.0.0.1:1/tok-123456/x.git"});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message().find("<token>"), std::string::npos);
  // Lets go of the host before the folder with its repositories is removed.
  host->reset();
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace dovrel::gitx
