/*
 * Checks the Git runner at two levels. The plain tests compare whole lists and strings that the
 * helpers return, so a changed order or an extra entry fails them. The fixture tests start real
 * children in a temporary repository: git itself where its behaviour matters, or a shell script in
 * its place where the exact output, signal or duration has to be controlled. Failures are examined
 * through the error's text, its GitError payload and its codes, because callers decide by these.
 */
#include "research/internal/workcopy/git.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.h"

namespace dovrel::workcopy {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  // Puts back each saved variable; nullopt stands for one that was not defined, which has to be
  // unset again rather than left empty.
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Sets the variable, or unsets it for nullopt. The old value is saved at the first call for a
  // name only, so a test that changes PATH three times still gets the original back.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied into a string at once, since the pointer from getenv may no longer hold after the
      // setenv below.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The whole list is compared, so USER and GIT_DIR, set here on purpose, would show up if they
// leaked through. The order expected is that of the allow list, not that of the Set calls.
TEST(ChildEnv, OnlyTheAllowListReachesTheChild) {
  EnvGuard env;
  env.Set("PATH", "/opt/x:/usr/bin:/bin");
  env.Set("LANG", "");  // defined but empty: passed on
  env.Set("LC_ALL", std::nullopt);
  env.Set("LC_CTYPE", std::nullopt);
  env.Set("https_proxy", "http://proxy:3128");
  env.Set("USER", "someone");
  env.Set("GIT_DIR", "/elsewhere");
  // Proxy settings of the machine running the test would otherwise add entries to the list.
  for (const char* p : {"http_proxy", "no_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                        "NO_PROXY", "ALL_PROXY"}) {
    env.Set(p, std::nullopt);
  }
  std::vector<std::string> want = {"HOME=/home/m",
                                   "PATH=/opt/x:/usr/bin:/bin",
                                   "LANG=",
                                   "https_proxy=http://proxy:3128",
                                   "GIT_TERMINAL_PROMPT=0",
                                   "GIT_OPTIONAL_LOCKS=0"};
  EXPECT_EQ(ChildEnv("/home/m"), want);

  // PATH unset and PATH empty both give the default; it sits at index 1, right after HOME.
  for (std::optional<std::string> path : {std::optional<std::string>(), std::optional<std::string>("")}) {
    env.Set("PATH", path);
    EXPECT_EQ(ChildEnv("/h")[1], "PATH=/usr/local/bin:/usr/bin:/bin");
  }
}

TEST(GitEnv, ResetsThenConfigPairsComeAfterTheBaseInOrder) {
  auto base = ChildEnv("/h");
  const std::vector<std::string> off = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_ATTR_NOSYSTEM=1"};
  const size_t resets = CommandResets().size();
  Git two{.Home = "/h", .Config = {{"user.name", "A B"}, {"credential.helper", "!f() { x=1; }; f"}}};
  auto env = two.envWith({{"filter.x.clean", ""}});
  // Each pair takes two entries, a key and a value. The 3 counts the one named reset and the two
  // Config pairs, and the last 1 is GIT_CONFIG_COUNT.
  ASSERT_EQ(env.size(), base.size() + off.size() + 2 * (resets + 3) + 1);
  EXPECT_TRUE(std::equal(base.begin(), base.end(), env.begin()));
  EXPECT_TRUE(std::equal(off.begin(), off.end(), env.begin() + static_cast<long>(base.size())));
  // The resets first (the credential helpers' list emptied before the runner's own helper), then
  // the named ones, then the runner's pairs, then the count.
  const size_t at = base.size() + off.size();
  EXPECT_EQ(env[at], "GIT_CONFIG_KEY_0=core.hooksPath");
  const std::string n = std::to_string(resets);
  const std::string n1 = std::to_string(resets + 1), n2 = std::to_string(resets + 2);
  // Seven entries: three pairs of two, then the count. Their numbers go on from the resets, so the
  // first named pair has index resets.
  std::vector<std::string> tail(env.end() - 7, env.end());
  std::vector<std::string> want = {"GIT_CONFIG_KEY_" + n + "=filter.x.clean",
                                   "GIT_CONFIG_VALUE_" + n + "=",
                                   "GIT_CONFIG_KEY_" + n1 + "=user.name",
                                   "GIT_CONFIG_VALUE_" + n1 + "=A B",
                                   "GIT_CONFIG_KEY_" + n2 + "=credential.helper",
                                   "GIT_CONFIG_VALUE_" + n2 + "=!f() { x=1; }; f",
                                   "GIT_CONFIG_COUNT=" + std::to_string(resets + 3)};
  EXPECT_EQ(tail, want);
}

// The section ends at the first dot and the variable starts after the last, so
// filter.My.Name.process keeps its subsection "My.Name" whole. "diff.external" has a single dot
// and "core" none; both are skipped, as are variables that name no driver command.
TEST(GitEnv, NamedResetsEmptyEveryDriverCommand) {
  std::string names;
  for (const char* k : {"filter.lfs.clean", "filter.lfs.smudge", "filter.My.Name.process", "filter.x.required",
                        "diff.d.textconv", "diff.d.command", "merge.m.driver", "user.name", "diff.external",
                        "filter.x.foo", "core"}) {
    names += k;
    names.push_back('\0');
  }
  std::vector<std::pair<std::string, std::string>> got;
  for (const ConfigPair& p : NamedResets(names)) got.emplace_back(p.Key, p.Value);
  std::vector<std::pair<std::string, std::string>> want = {
      {"filter.lfs.clean", ""}, {"filter.lfs.smudge", ""}, {"filter.My.Name.process", ""}, {"filter.x.required", "false"},
      {"diff.d.textconv", ""},  {"diff.d.command", ""},    {"merge.m.driver", ""},
  };
  EXPECT_EQ(got, want);
}

TEST(TailLines, KeepsTheLastNonEmptyLinesTrimmed) {
  struct Case {
    std::string text;
    int n;
    std::string want;
  } cases[] = {
      {"\n  a  \n b \n\n  c\t\n", 2, "b\nc"},
      {"a\nb", 5, "a\nb"},
      {"\n \n\t\n", 3, ""},
      {"", 1, ""},
      {"fatal: one\r\nfatal: two\r\n", 1, "fatal: two"},
  };
  for (const auto& c : cases) EXPECT_EQ(tailLines(c.text, c.n), c.want) << c.text;
}

// A runner in a fresh temporary folder with an initialised repository.
class GitRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("", "gitrun-*");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    // The runner turns the system's and the home's configuration off, so commits need their
    // identity from here.
    git_ = Git{.Home = dir_, .Config = {{"user.name", "Tester"}, {"user.email", "t@example.org"}}};
    repo_ = dir_ + "/repo";
    ASSERT_TRUE(base::Mkdir(repo_, 0755).has_value());
    ASSERT_TRUE(git_.Run(ctx_, repo_, {"init", "--quiet", "--initial-branch=main"}).has_value());
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Needs no files, thanks to --allow-empty. A failed ASSERT leaves this helper only, and the
  // calling test goes on.
  void commit(const std::string& msg) {
    auto out = git_.Run(ctx_, repo_, {"commit", "--quiet", "--allow-empty", "-m", msg});
    ASSERT_TRUE(out.has_value()) << out.error().message();
  }

  // A runner whose every child is sh -c script, to control output exactly.
  Git shell(const std::string& script) const {
    // Only the command itself is replaced: scanNamed builds its child with Direct, so the real git
    // still lists the configuration first. The arguments given to Run don't reach the script but
    // still appear in error texts.
    Git g = git_;
    g.Cmd = [script](const std::string& dir, const std::vector<std::string>& env, const std::string&,
                     const std::vector<std::string>&) {
      return Direct(dir, env, "/bin/sh", {"-c", script});
    };
    return g;
  }

  base::Context ctx_ = base::Context::Background();
  std::string dir_, repo_;
  Git git_;
};

TEST_F(GitRun, ConfigTravelsInTheEnvironmentAndHooksNeverRun) {
  auto name = git_.Run(ctx_, repo_, {"config", "user.name"});
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "Tester");
  EXPECT_TRUE(base::ReadRegularFile(repo_ + "/.git/config")->find("Tester") == std::string::npos);

  // A pre-commit hook that exits 1 would abort the commit; it succeeds because core.hooksPath
  // points to /dev/null.
  std::string hook = repo_ + "/.git/hooks/pre-commit";
  std::ofstream(hook) << "#!/bin/sh\nexit 1\n";
  ::chmod(hook.c_str(), 0755);
  commit("with a failing hook");
  EXPECT_EQ(*git_.count(ctx_, repo_, {"HEAD"}), 1);
}

// Both line ends go, while the space before them stays.
TEST_F(GitRun, OutputLosesOnlyTrailingLineEnds) {
  auto out = shell("printf 'a b \\n\\n'").Run(ctx_, repo_, {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "a b ");
}

TEST_F(GitRun, FailureKeepsCommandFolderAndStderr) {
  std::string outside = dir_ + "/plain";
  ASSERT_TRUE(base::Mkdir(outside, 0755).has_value());
  auto out = git_.Run(ctx_, outside, {"status", "--porcelain"});
  ASSERT_FALSE(out.has_value());
  const base::Error& err = out.error();
  const GitError* ge = err.As<GitError>();
  ASSERT_NE(ge, nullptr);
  EXPECT_EQ(ge->Args, (std::vector<std::string>{"status", "--porcelain"}));
  EXPECT_EQ(ge->Dir, outside);
  EXPECT_NE(ge->Stderr.find("not a git repository"), std::string::npos);
  EXPECT_EQ(err.message(), "git status --porcelain (in " + outside + "): exit status 128: " + ge->Tail(3));
  EXPECT_TRUE(err.Is(base::kExitError));

  base::Error wrapped = base::Error::Wrap(err, "outer");
  EXPECT_EQ(GitStderr(wrapped, 1), ge->Tail(1));
  EXPECT_EQ(GitStderr(base::Error("plain"), 3), "");
}

TEST_F(GitRun, OkAnswersByExitStatus) {
  commit("one");
  EXPECT_EQ(git_.ok(ctx_, repo_, {"show-ref", "--verify", "--quiet", "refs/heads/main"}).value(), true);
  EXPECT_EQ(git_.ok(ctx_, repo_, {"show-ref", "--verify", "--quiet", "refs/heads/nope"}).value(), false);
  // dir_ is the parent of the repository, not part of one.
  auto outside = git_.ok(ctx_, dir_, {"show-ref", "--verify", "--quiet", "refs/heads/main"});
  ASSERT_FALSE(outside.has_value());  // exit status 128
  EXPECT_NE(outside.error().As<GitError>(), nullptr);
  EXPECT_FALSE(shell("kill -TERM $$").ok(ctx_, repo_, {}).has_value());  // a signal is no answer
}

TEST_F(GitRun, CountReadsTheNumber) {
  for (int i = 0; i < 7; i++) commit("c" + std::to_string(i));
  EXPECT_EQ(git_.count(ctx_, repo_, {"HEAD"}).value(), 7);
  // Leading blanks are skipped and reading stops at the first character that is no digit, so this
  // gives 12.
  EXPECT_EQ(shell("printf '  12 extra'").count(ctx_, repo_, {}).value(), 12);
  auto empty = shell("true").count(ctx_, repo_, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "git rev-list --count: unexpected output \"\"");
}

// Output without end stops the command at the limit: a caller's limit answers the cut output, the
// default one (and a standard error past the limit) fails. The time limit only turns a hang into
// a failure.
TEST_F(GitRun, OutputPastTheLimitStopsTheCommand) {
  Git endless = shell("yes");
  endless.Timeout = 120s;
  // Eleven bytes are five times "y\n" and one more "y". Ending on a letter, the cut output loses
  // nothing to the trimming of line ends.
  auto cut = endless.Run(ctx_, repo_, {}, 11);
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(*cut, "y\ny\ny\ny\ny\ny");
  auto over = endless.Run(ctx_, repo_, {"log"});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            "git log (in " + repo_ + "): output larger than " + std::to_string(kOutputLimit) + " bytes: ");
  Git noisy = shell("yes >&2");
  noisy.Timeout = 120s;
  // The caller's limit doesn't excuse this cut: standard output holds 0 bytes, fewer than 100, so
  // standard error must have been the one truncated.
  auto err = noisy.Run(ctx_, repo_, {"status"}, 100);
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().message().find("output larger than 100 bytes"), std::string::npos) << err.error().message();
}

// The runner's own limit and the caller's context both end a command; only the first is the
// command's time-out, which callers tell apart to leave a repository whose Git hangs.
TEST_F(GitRun, TimeLimitEndsTheCommand) {
  // With exec, sleep takes the shell's place and is the child that gets killed. Left as a
  // grandchild, it could hold the output open for the full 30 s.
  Git slow = shell("exec sleep 30");
  slow.Timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto out = slow.Run(ctx_, repo_, {"status"});
  ASSERT_FALSE(out.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // ended by the limit, not by sleep
  const GitError* ge = out.error().As<GitError>();
  ASSERT_NE(ge, nullptr);
  EXPECT_EQ(out.error().message(), "git status (in " + repo_ + "): timed out after 200ms: ");
  EXPECT_TRUE(GitTimedOut(base::Error::Wrap(out.error(), "outer")));
  EXPECT_NE(out.error().As<base::ProcessResult>(), nullptr);  // how the child ended stays reachable
  // A command stopped by its limit gives an error from ok, not the answer false.
  EXPECT_FALSE(slow.ok(ctx_, repo_, {}).has_value());

  // Now the caller's 200ms pass long before the runner's hour. GitStopped asks the caller's
  // context first, so its own error is reported, without the time-out code.
  slow.Timeout = 1h;
  base::Context caller = ctx_.WithTimeout(200ms);
  auto ended = slow.Run(caller, repo_, {"status"});
  caller.Cancel();
  ASSERT_FALSE(ended.has_value());
  EXPECT_FALSE(GitTimedOut(ended.error()));
  EXPECT_EQ(ended.error().message(), "git status (in " + repo_ + "): context deadline exceeded: ");
}

}  // namespace
}  // namespace dovrel::workcopy
