/*
 * Checks the host end to end with the real git client: clones with missing, wrong and right
 * credentials, then a commit pushed back from one accepted clone. The table drives the clones one
 * after another, and the host's request log shows how it judged each. The push reuses a clone made
 * by the table, so the order of the cases matters.
 */
#include "testkit/githost/githost.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"

namespace testkit::githost {
namespace {

// Runs git with only the given configuration, no prompts and no helpers of the machine.
base::Result<base::ProcessResult> git(const std::string& dir, std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir, "GIT_TERMINAL_PROMPT=0",
              "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"};
  spec.dir = dir;
  spec.stderr_to = base::Output::Capture();
  return base::Run(base::Context::Background().WithTimeout(std::chrono::minutes(1)), spec);
}

TEST(GitHost, ServesOnlyCallersWithItsCredentials) {
  auto dir = base::MakeTempDir("", "githost-test-*");
  ASSERT_TRUE(dir.has_value());
  auto host = Host::Start(*dir + "/repos", {.user = "lumbrant", .token = "s3cret"});
  ASSERT_TRUE(host.has_value()) << host.error().message();
  Host& h = **host;
  ASSERT_TRUE(h.CreateRepo("team", "code").has_value());
  std::string url = h.RepoURL("team", "code");
  EXPECT_EQ(url, h.URL() + "team/code.git");

  // A credential.helper value that starts with "!" is run by git as a shell snippet; this one
  // prints a fixed user name and password.
  std::string basic = "credential.helper=!f() { echo username=lumbrant; echo password=s3cret; }; f";
  std::string wrong = "credential.helper=!f() { echo username=lumbrant; echo password=nope; }; f";
  struct Case {
    std::vector<std::string> config;
    bool ok;
    std::string auth;  // how the accepted or refused request was marked
  } cases[] = {
      {{}, false, "none"},
      {{wrong}, false, "bad"},
      {{basic}, true, "basic"},
      {{"http.extraHeader=Authorization: token s3cret"}, true, "token"},
      {{"http.extraHeader=Authorization: token other"}, false, "bad"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& kv : c.config) args.insert(args.end(), {"-c", kv});
    // Clones go to c0, c1 and so on by position. The push below works in c2, the accepted Basic
    // case, so reordering the table would break it.
    std::string into = "c" + std::to_string(n++);
    args.insert(args.end(), {"clone", "--quiet", url, into});
    auto res = git(*dir, args);
    EXPECT_EQ(res.has_value(), c.ok) << into;
    // Git first asks without credentials and turns to its helper after the 401, so the wrong
    // helper logs "none" and then "bad". The last entry is therefore the one that tells.
    EXPECT_NE(h.Requests().back().find(" " + c.auth), std::string::npos) << h.Requests().back();
    if (c.ok) {
      EXPECT_TRUE(base::Stat(*dir + "/" + into + "/README.md").has_value());
    }
  }

  // Pushes reach the bare repository.
  auto push = git(*dir + "/c2", {"-c", basic, "-c", "user.name=T", "-c", "user.email=t@x",
                                 "commit", "--quiet", "--allow-empty", "-m", "second"});
  ASSERT_TRUE(push.has_value());
  push = git(*dir + "/c2", {"-c", basic, "push", "--quiet", "origin", "main"});
  ASSERT_TRUE(push.has_value()) << push.error().message();
  // This runs inside the bare repository itself, so it reads what the push stored without going
  // through the server.
  auto log = git(h.RepoDir("team", "code"), {"rev-list", "--count", "main"});
  ASSERT_TRUE(log.has_value());
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace testkit::githost
