/*
 * Tests the Git operations and the folder helpers by running them on real folders and comparing
 * their answers with what plain Git commands or the file system report. A typical fixture test
 * creates a repository on the shared host, clones it as a work copy, changes that copy or a second
 * clone, then calls the operation and checks both its answer and the resulting refs. Repositories
 * are named after the running test, so tests sharing the host do not meet each other's branches.
 * Switches set on the host outlive a test, so a test that stalls it has to release it again. The
 * tests at the end need no host and build their own temporary folders.
 */
#include "research/internal/workcopy/repo.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testkit/dvc/dvc.h"
#include "testkit/githost/githost.h"
#include "testkit/slowlink/slowlink.h"

namespace dovrel::workcopy {
namespace {

using namespace std::chrono_literals;

// Serves as both user id and group id when asNobody gives up root.
constexpr uid_t kNobody = 65534;

// A file that cannot be opened reads as "", so a wrong path shows up as a failed comparison. The
// process scan relies on this, since a process may end between being listed and being read.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link reports itself and not its target. The mask drops the file type but keeps
// the set-group-id bit, which is why folders compare equal to 02770. When lstat fails the failure
// is recorded and the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// One Git host for the suite; each test gets its own folder, home and repositories.
class Repo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto root = base::MakeTempDir("", "githost-*");
    ASSERT_TRUE(root.has_value());
    hostRoot_ = *root;
    auto host = testkit::githost::Host::Start(hostRoot_);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    // Ownership passes to the static raw pointer here; TearDownTestSuite deletes it.
    host_ = std::move(*host).release();
  }
  static void TearDownTestSuite() {
    // The host is destroyed before the folder it was started on is removed.
    delete host_;
    host_ = nullptr;
    (void)base::RemoveAll(hostRoot_);
  }

  void SetUp() override {
    auto dir = base::MakeTempDir("", "repo-test-*");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    ::chmod(dir_.c_str(), 0755);
    home_ = dir_ + "/home";
    ASSERT_TRUE(base::Mkdir(home_, 0700).has_value());
    tokenFile_ = home_ + "/gitea-token";
    std::ofstream(tokenFile_) << host_->options().token << "\n";
    // Must follow the assignment of tokenFile_, because runner copies that path into the helper
    // text.
    git_ = runner(home_);
    // The test's name in lower case becomes the repository's name, for example
    // "clonetracksanexistingbranch". The cast to unsigned char is needed because tolower is
    // undefined for negative values.
    repo_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : repo_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // The runner the work-copy service builds: own process group, credential helper reading the
  // token file at each use, and the member's identity.
  Git runner(const std::string& home) const {
    // The leading "!" makes Git run the text as a shell snippet with the operation appended as $1.
    // Operations other than "get" end at once with success and print nothing. $(cat ...) strips
    // the newline that SetUp writes after the token. The path stands in single quotes, so it must
    // not contain one.
    std::string helper =
        "!f() { test \"$1\" = get || exit 0; echo username=lumbrant; printf 'password=%s\\n' "
        "\"$(cat '" + tokenFile_ + "')\"; }; f";
    // The helper is keyed by the host's URL, so Git uses it for that URL only; a test that reaches
    // the host by another address has to add its own entry. The helper must stay the first entry,
    // because the stall test copies it from Config[0].
    return Git{.Home = home,
               .Cmd = Group,
               .Config = {{"credential." + host_->URL() + ".helper", helper},
                          {"user.name", "Member"},
                          {"user.email", "member@example.org"}}};
  }

  std::string url() const { return host_->RepoURL("team", repo_); }

  void mustRun(const std::string& dir, std::vector<std::string> args) {
    // A failed ASSERT leaves only this helper, not the calling test: the failure is recorded and
    // the test goes on to its next line.
    auto out = git_.Run(ctx_, dir, std::move(args));
    ASSERT_TRUE(out.has_value()) << out.error().message();
  }
  std::string rev(const std::string& dir, const std::string& what) {
    // Names such as "origin/main" are resolved from what this clone last fetched or pushed,
    // without asking the host.
    auto out = git_.Run(ctx_, dir, {"rev-parse", what});
    EXPECT_TRUE(out.has_value());
    return out.value_or("");
  }
  void commitIn(const std::string& dir, const std::string& file) {
    // The file's content is its own name, so a second call with the same name on one branch would
    // leave nothing to commit and fail.
    std::ofstream(dir + "/" + file) << file << "\n";
    mustRun(dir, {"add", file});
    mustRun(dir, {"commit", "--quiet", "-m", "add " + file});
  }
  // A second clone that pushes to the host, as another member would.
  std::string otherClone() {
    std::string other = dir_ + "/other";
    // The target folder is fixed and Git refuses to clone into a non-empty one, so a test can call
    // this once.
    mustRun(dir_, {"clone", "--quiet", url(), "other"});
    return other;
  }
  // Clones a work copy on branch exp/x from main.
  std::string workCopy() {
    std::string wc = dir_ + "/wc";
    // The empty base makes Clone start from main. The path is returned even after a failed clone,
    // so the test then also fails in its later steps.
    auto res = git_.Clone(ctx_, url(), wc, "exp/x", "");
    EXPECT_TRUE(res.has_value()) << res.error().message();
    return wc;
  }

  static inline testkit::githost::Host* host_ = nullptr;
  static inline std::string hostRoot_;
  // Has no limit of its own; a test that needs one derives a context from it or makes another.
  base::Context ctx_ = base::Context::Background();
  std::string dir_, home_, tokenFile_, repo_;
  Git git_;
};

TEST_F(Repo, CloneFromMainOrABranchBase) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  std::string other = otherClone();
  // The extra commit exists on dev only, so dev and main have different heads and a clone that
  // ignored its base would report the wrong commit.
  mustRun(other, {"checkout", "--quiet", "-b", "dev"});
  commitIn(other, "dev.txt");
  mustRun(other, {"push", "--quiet", "origin", "dev"});
  std::string mainHead = rev(other, "origin/main"), devHead = rev(other, "dev");

  struct Case {
    std::string base, wantBranch, wantCommit;
  } cases[] = {{"", "main", mainHead}, {"dev", "dev", devHead}};
  for (const auto& c : cases) {
    std::string wc = dir_ + "/wc-" + c.wantBranch;
    auto res = git_.Clone(ctx_, url(), wc, "exp/" + c.wantBranch, c.base);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->BaseBranch, c.wantBranch);
    EXPECT_EQ(res->BaseCommit, c.wantCommit);
    EXPECT_FALSE(res->Existing);
    EXPECT_FALSE(res->FellBack);
    EXPECT_EQ(*git_.CurrentBranch(ctx_, wc), "exp/" + c.wantBranch);
    EXPECT_EQ(rev(wc, "HEAD"), c.wantCommit);
    // --no-track: the new branch has no upstream until its first push.
    EXPECT_FALSE(git_.Run(ctx_, wc, {"config", "--local", "branch.exp/" + c.wantBranch + ".merge"}));
    // The runner's configuration is stored in the clone for later commands of people and agents.
    EXPECT_NE(readFile(wc + "/.git/config").find("!f() { test"), std::string::npos);
    // Shows that Clone has also written the exclude entries, not only checked out the branch.
    EXPECT_NE(readFile(wc + "/.git/info/exclude").find("CLAUDE.local.md\n"), std::string::npos);
  }
}

// A clone is the team's alone, whatever the service's umask: folders 2770, files 0660 (0770 when
// executable), the group of the personal folder it lies in.
TEST_F(Repo, CloneGetsTheTeamsPersonalModes) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  std::string other = otherClone();
  ASSERT_TRUE(base::MkdirAll(other + "/sub", 0755).has_value());
  std::ofstream(other + "/sub/run.sh") << "#!/bin/sh\n";
  ::chmod((other + "/sub/run.sh").c_str(), 0755);
  // Git records only whether a file is executable, so the script arrives in the clone as
  // executable and has to end at 0770, while a.txt has to end at 0660.
  mustRun(other, {"add", "sub/run.sh"});
  mustRun(other, {"commit", "--quiet", "-m", "script"});
  commitIn(other, "a.txt");
  mustRun(other, {"push", "--quiet", "origin", "main"});

  const std::string personal = dir_ + "/personal";
  ASSERT_TRUE(base::Mkdir(personal, 0700).has_value());
  // As root the group differs from the process's own, which proves it was taken from the parent
  // folder. An ordinary user can only give a group it belongs to, so there the check is weaker.
  const gid_t team = ::getuid() == 0 ? 65534 : ::getgid();  // root can give any group
  // The owner value -1 leaves the owner unchanged.
  ASSERT_EQ(::chown(personal.c_str(), static_cast<uid_t>(-1), team), 0);
  ASSERT_EQ(::chmod(personal.c_str(), 02770), 0);
  // With this umask plain Git would leave folders at 0755 and files at 0644, so the expected modes
  // can only come from an explicit step. The umask belongs to the whole process and is inherited
  // by the Git commands, hence the restore right after the clone.
  mode_t old = ::umask(022);
  auto res = git_.Clone(ctx_, url(), personal + "/wc", "exp/x", "");
  ::umask(old);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  const std::string wc = personal + "/wc";
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {{wc, 02770},          {wc + "/sub", 02770},    {wc + "/sub/run.sh", 0770},
               {wc + "/a.txt", 0660}, {wc + "/.git", 02770}, {wc + "/.git/config", 0660},
               {wc + "/.git/HEAD", 0660}};
  for (const Case& c : cases) {
    EXPECT_EQ(modeOf(c.path), c.mode) << c.path;
    struct stat st{};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, team) << c.path;
  }
  // A link in the clone is left alone, and so is what it names.
  const std::string outside = dir_ + "/outside";
  std::ofstream(outside) << "x";
  ::chmod(outside.c_str(), 0600);
  // The link is added after the clone and PersonalModes is run again on the tree. Had it followed
  // the link, the target would have gone from 0600 to 0660.
  ASSERT_EQ(::symlink(outside.c_str(), (wc + "/link").c_str()), 0);
  ASSERT_TRUE(PersonalModes(wc).has_value());
  EXPECT_EQ(modeOf(outside), 0600u);
}

TEST_F(Repo, CloneFromAShortCommitOrFallingBack) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  std::string other = otherClone();
  std::string first = rev(other, "HEAD");
  commitIn(other, "second.txt");
  mustRun(other, {"push", "--quiet", "origin", "main"});
  std::string second = rev(other, "HEAD");

  // Eight characters in upper case check two things at once: an abbreviated commit is accepted,
  // and the answer still holds the full commit id as rev-parse prints it.
  std::string shortUpper = first.substr(0, 8);
  for (char& c : shortUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto byCommit = git_.Clone(ctx_, url(), dir_ + "/a", "exp/a", shortUpper);
  ASSERT_TRUE(byCommit.has_value()) << byCommit.error().message();
  // A commit as base still reports main as its branch, although main's head is already the second
  // commit.
  EXPECT_EQ(byCommit->BaseBranch, "main");
  EXPECT_EQ(byCommit->BaseCommit, first);
  EXPECT_FALSE(byCommit->FellBack);

  // A base that is neither a branch nor a commit starts from main's current head, so the expected
  // commit is the second one, and only FellBack tells the caller.
  auto fallback = git_.Clone(ctx_, url(), dir_ + "/b", "exp/b", "no-such-branch");
  ASSERT_TRUE(fallback.has_value()) << fallback.error().message();
  EXPECT_TRUE(fallback->FellBack);
  EXPECT_EQ(fallback->BaseBranch, "main");
  EXPECT_EQ(fallback->BaseCommit, second);
}

TEST_F(Repo, CloneTracksAnExistingBranch) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  std::string other = otherClone();
  std::string fork = rev(other, "HEAD");
  // Both branches gain one commit after the fork: work.txt on exp/x and later.txt on main. The
  // fork commit is therefore the head of neither, and only a real merge base gives it.
  mustRun(other, {"checkout", "--quiet", "-b", "exp/x"});
  commitIn(other, "work.txt");
  mustRun(other, {"push", "--quiet", "origin", "exp/x"});
  mustRun(other, {"checkout", "--quiet", "main"});
  commitIn(other, "later.txt");
  mustRun(other, {"push", "--quiet", "origin", "main"});

  std::string wc = dir_ + "/wc";
  auto res = git_.Clone(ctx_, url(), wc, "exp/x", "");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_TRUE(res->Existing);
  EXPECT_EQ(res->BaseBranch, "main");
  EXPECT_EQ(res->BaseCommit, fork);  // the merge base, not main's head
  // Unlike a newly made branch, one that already existed on the remote gets its upstream at clone
  // time.
  EXPECT_EQ(*git_.Run(ctx_, wc, {"config", "--local", "branch.exp/x.merge"}), "refs/heads/exp/x");
  EXPECT_EQ(rev(wc, "HEAD"), rev(other, "origin/exp/x"));
}

TEST_F(Repo, CloneOfAnEmptyRepositoryNamesMain) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_, false).has_value());
  // Both bases must give the same error: "" asks for main directly, and "dev" is not found and
  // falls back to main, which does not exist either.
  for (std::string base : {"", "dev"}) {
    std::string wc = dir_ + "/wc" + base;
    auto res = git_.Clone(ctx_, url(), wc, "exp/x", base);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), "仓库没有 main 分支（可能是空仓库）");
    EXPECT_TRUE(IsGitRepo(wc));  // left for the caller to remove
  }
}

TEST_F(Repo, CloneFailureIsAGitError) {
  auto res = git_.Clone(ctx_, host_->RepoURL("team", "missing"), dir_ + "/wc", "exp/x", "");
  ASSERT_FALSE(res.has_value());
  const GitError* ge = res.error().As<GitError>();
  ASSERT_NE(ge, nullptr);
  EXPECT_EQ(ge->Args.front(), "clone");
  // The command ran in the parent folder, since the target does not exist before the clone.
  EXPECT_EQ(ge->Dir, dir_);
  EXPECT_FALSE(shortGitError(res.error()).empty());
}

TEST_F(Repo, SyncPushesANewBranchThenStaysInStep) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  std::string wc = workCopy();
  commitIn(wc, "a.txt");
  commitIn(wc, "b.txt");
  // The untracked file makes the copy dirty but must not keep the two commits from being pushed.
  std::ofstream(wc + "/untracked.txt") << "x";

  SyncResult first = git_.Sync(ctx_, wc, "exp/x", "main", url());
  EXPECT_EQ(first.Error, "");
  EXPECT_TRUE(first.Pushed);
  EXPECT_EQ(first.Ahead, 0);
  EXPECT_TRUE(first.RemoteBranch);
  EXPECT_TRUE(first.Dirty);
  // Ahead is 0 after the push because exp/x is now on the remote, while BaseAhead counts against
  // main, which still lacks a.txt and b.txt.
  EXPECT_EQ(first.BaseAhead, 2);
  EXPECT_EQ(first.Head, rev(wc, "HEAD"));
  // Clone left the new branch without an upstream, so this setting comes from the first push.
  EXPECT_EQ(*git_.Run(ctx_, wc, {"config", "--local", "branch.exp/x.merge"}), "refs/heads/exp/x");

  SyncResult again = git_.Sync(ctx_, wc, "exp/x", "", url());
  EXPECT_EQ(again.Error, "");
  EXPECT_FALSE(again.Pushed);
  // An empty base name means that the figure is not wanted. A base the remote does not have gives
  // the same -1, with no error for the sync.
  EXPECT_EQ(again.BaseAhead, -1);
  EXPECT_EQ(git_.Sync(ctx_, wc, "exp/x", "gone", url()).BaseAhead, -1);
}

TEST_F(Repo, SyncLeavesBehindAloneAndNeverPushesDiverged) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  std::string wc = workCopy();
  commitIn(wc, "a.txt");
  ASSERT_TRUE(git_.Sync(ctx_, wc, "exp/x", "main", url()).Pushed);
  std::string other = otherClone();
  mustRun(other, {"checkout", "--quiet", "exp/x"});
  // The work copy has nothing of its own beyond the last push and is now one commit behind. That
  // is no error, and the copy is neither pushed nor moved.
  commitIn(other, "theirs.txt");
  mustRun(other, {"push", "--quiet", "origin", "exp/x"});

  std::string head = rev(wc, "HEAD");
  SyncResult behind = git_.Sync(ctx_, wc, "exp/x", "main", url());
  EXPECT_EQ(behind.Error, "");
  EXPECT_EQ(behind.Ahead, 0);
  EXPECT_FALSE(behind.Pushed);
  EXPECT_EQ(rev(wc, "HEAD"), head);  // nothing pulled

  // Each side now has one commit the other lacks. Ahead counts only mine.txt, and the push is
  // withheld because it could not be a fast-forward.
  commitIn(wc, "mine.txt");
  SyncResult diverged = git_.Sync(ctx_, wc, "exp/x", "main", url());
  EXPECT_EQ(diverged.Error, "diverged");
  EXPECT_EQ(diverged.Ahead, 1);
  EXPECT_FALSE(diverged.Pushed);
  // The fetch did bring the other member's commit into origin/exp/x, so the refusal rests on
  // current refs, and the remote still has their work.
  EXPECT_EQ(rev(other, "HEAD"), rev(wc, "origin/exp/x"));
}

TEST_F(Repo, SyncReportsProblemsWithoutPushing) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  std::string wc = workCopy();
  commitIn(wc, "a.txt");

  EXPECT_EQ(git_.Sync(ctx_, dir_ + "/nothing", "exp/x", "", url()).Error, "missing");
  EXPECT_EQ(git_.Sync(ctx_, wc, "exp/none", "", url()).Error, "本地没有分支 exp/none");

  // A host that refuses the push for its own reasons.
  std::string hook = host_->RepoDir("team", repo_) + "/hooks/pre-receive";
  // A pre-receive hook that exits non-zero makes Git refuse the whole push. The fetch before it
  // still succeeds, so the error is the push's and not the connection's.
  std::ofstream(hook) << "#!/bin/sh\necho 'refused by policy' >&2\nexit 1\n";
  ::chmod(hook.c_str(), 0755);
  SyncResult refused = git_.Sync(ctx_, wc, "exp/x", "", url());
  EXPECT_TRUE(refused.Error.starts_with("推送失败：")) << refused.Error;
  EXPECT_FALSE(refused.Pushed);
  // The commit is still only local, so Ahead keeps its value; it drops to 0 only after a push that
  // succeeded.
  EXPECT_EQ(refused.Ahead, 1);
  ::unlink(hook.c_str());

  // An unreachable host: the figures come from what is known locally.
  SyncResult down = git_.Sync(ctx_, wc, "exp/x", "", "http://127.0.0.1:1/team/x.git");
  EXPECT_TRUE(down.Error.starts_with("无法连接 Gitea：")) << down.Error;
  // The branch has never reached the remote, so no origin/exp/x exists; the one commit is counted
  // against the refs the clone fetched.
  EXPECT_EQ(down.Ahead, 1);
  EXPECT_FALSE(down.Pushed);
  EXPECT_FALSE(down.RemoteBranch);
}

// A repository whose Git never answers (a FIFO for .git/HEAD blocks every command in open()):
// the first command stopped at the time limit ends the sync and the inspection, so a copy costs
// its caller one limit rather than one per command.
TEST_F(Repo, ACommandPastTheTimeLimitEndsSyncAndInspect) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  std::string wc = workCopy();
  commitIn(wc, "a.txt");
  const std::string head = wc + "/.git/HEAD";
  // Opening a FIFO for reading blocks until someone opens it for writing, which nobody does here,
  // so Git hangs before it can do any work.
  ASSERT_EQ(::unlink(head.c_str()), 0);
  ASSERT_EQ(::mkfifo(head.c_str(), 0644), 0);
  // The short limit goes on a copy of the runner, so git_ keeps its own settings.
  Git stuck = git_;
  stuck.Timeout = 300ms;

  SyncResult r = stuck.Sync(ctx_, wc, "exp/x", "", url());
  EXPECT_TRUE(r.TimedOut);
  // Naming the fetch proves that the first command ended the sync. The text after the last colon
  // is empty because Git had printed nothing when it was stopped.
  EXPECT_EQ(r.Error, "git fetch --quiet --no-tags -- " + url() + " +refs/heads/*:refs/remotes/origin/* (in " + wc +
                         "): timed out after 300ms: ");
  EXPECT_FALSE(r.Pushed);
  // Head would have been read by a later command, which no longer ran.
  EXPECT_EQ(r.Head, "");

  auto inspected = stuck.Inspect(ctx_, wc);
  ASSERT_FALSE(inspected.has_value());
  EXPECT_TRUE(GitTimedOut(inspected.error())) << inspected.error().message();
  EXPECT_EQ(GitStderr(inspected.error(), 1), "");
}

// The stall limit ends Git that does nothing (a FIFO for HEAD, a host that holds its requests)
// and spares a push that moves, however long it takes.
TEST_F(Repo, TheStallLimitEndsGitThatWaitsAndSparesAPushThatMoves) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  std::string wc = workCopy();
  auto link = testkit::slowlink::Link::Start(
      {.upstream = host_->URL().substr(7, host_->URL().size() - 8), .rate = 150'000});
  ASSERT_TRUE(link) << link.error().message();
  const std::string through = "http://" + (*link)->addr() + "/";
  Git slow = git_;
  // Git picks credential settings by URL, so the address of the link needs its own entry with the
  // same helper; without it the push could not log in.
  slow.Config.push_back({"credential." + through + ".helper", git_.Config[0].Value});
  slow.Stall = 1s;
  // 900 kB that do not compress: six seconds at the link's pace, six times the limit.
  ASSERT_TRUE(testkit::slowlink::WriteNoise(wc + "/data.bin", 900'000));
  mustRun(wc, {"add", "data.bin"});
  mustRun(wc, {"commit", "--quiet", "-m", "data"});
  const std::string slowURL = through + "team/" + repo_ + ".git";
  SyncResult pushed = slow.Sync(ctx_, wc, "exp/x", "main", slowURL);
  EXPECT_EQ(pushed.Error, "");
  EXPECT_TRUE(pushed.Pushed);
  // At least the size of the file went up through the link, so the push really took the slow way
  // and was not shortened by compression.
  EXPECT_GE((*link)->up(), 900'000);
  // Read directly in the host's own repository, so the check does not depend on the link or on the
  // work copy's refs.
  EXPECT_EQ(*git_.Run(ctx_, host_->RepoDir("team", repo_), {"rev-parse", "refs/heads/exp/x"}), rev(wc, "HEAD"));

  commitIn(wc, "b.txt");
  host_->SetStall(true);
  SyncResult held = slow.Sync(ctx_, wc, "exp/x", "main", slowURL);
  // Released before any check, because the host is shared and later tests would otherwise hang on
  // it.
  host_->SetStall(false);
  EXPECT_TRUE(held.TimedOut);
  // The line is cut at 200 bytes, before the reason.
  EXPECT_TRUE(held.Error.starts_with("git fetch --quiet --no-tags -- " + slowURL + " +refs/heads/*:refs/remotes/origin/* (in " +
                                     wc + "): timed out"))
      << held.Error;

  const std::string head = wc + "/.git/HEAD";
  ASSERT_EQ(::unlink(head.c_str()), 0);
  ASSERT_EQ(::mkfifo(head.c_str(), 0644), 0);
  auto inspected = slow.Inspect(ctx_, wc);
  ASSERT_FALSE(inspected.has_value());
  EXPECT_TRUE(GitTimedOut(inspected.error())) << inspected.error().message();
}

TEST_F(Repo, InspectFindsWhatARemovalWouldLose) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  std::string wc = workCopy();
  auto clean = git_.Inspect(ctx_, wc);
  ASSERT_TRUE(clean.has_value()) << clean.error().message();
  EXPECT_FALSE(clean->Dirty);
  EXPECT_EQ(clean->Unpushed, 0);

  commitIn(wc, "a.txt");
  // Changes a tracked file, since a plain stash leaves untracked files where they are. The commit
  // of a.txt comes first so that it stays on the branch and only the README change is stashed.
  std::ofstream(wc + "/README.md") << "changed\n";
  mustRun(wc, {"stash", "--quiet"});
  auto stashed = git_.Inspect(ctx_, wc);
  ASSERT_TRUE(stashed.has_value());
  EXPECT_TRUE(stashed->Dirty);  // only the stash holds the change
  // The stash keeps its commits outside the local branches, so they do not add to the count; only
  // a.txt's commit does.
  EXPECT_EQ(stashed->Unpushed, 1);
  // Dirty looks at the working tree alone, which the stash has just made clean. A caller about to
  // delete a copy needs Inspect, or the stashed change would be lost unseen.
  EXPECT_FALSE(*git_.Dirty(ctx_, wc));

  // A folder that is no repository must give an error and not a clean result, which a caller could
  // take as leave to delete it.
  EXPECT_FALSE(git_.Inspect(ctx_, dir_).has_value());
}

TEST_F(Repo, PushRunTagsOnlyWhenThereAreAny) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  std::string wc = workCopy();
  size_t before = host_->Requests().size();
  EXPECT_EQ(git_.PushRunTags(ctx_, wc, url()).value(), false);
  // Without run tags the answer is false and the host receives no request at all.
  EXPECT_EQ(host_->Requests().size(), before);

  mustRun(wc, {"tag", "run/r1"});
  EXPECT_EQ(git_.PushRunTags(ctx_, wc, url()).value(), true);
  // ls-remote asks the host, so it shows that the tag arrived and not merely that it exists
  // locally.
  auto remote = git_.Run(ctx_, wc, {"ls-remote", "--tags", "origin"});
  ASSERT_TRUE(remote.has_value());
  EXPECT_NE(remote->find("refs/tags/run/r1"), std::string::npos);
  EXPECT_EQ(*git_.CurrentBranch(ctx_, wc), "exp/x");
  mustRun(wc, {"checkout", "--quiet", "--detach"});
  EXPECT_EQ(*git_.CurrentBranch(ctx_, wc), "");
}

TEST_F(Repo, HeadBranchReadsWhatGitPrintsOrLeavesItToGit) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  std::string wc = workCopy();
  // Compares the direct read with Git's own answer. The first two checks leave the lambda early,
  // so neither empty result is dereferenced.
  auto same = [&](const std::string& what) {
    auto fast = HeadBranch(wc);
    auto slow = git_.CurrentBranch(ctx_, wc);
    ASSERT_TRUE(fast) << what;
    ASSERT_TRUE(slow) << what;
    EXPECT_EQ(*fast, *slow) << what;
  };
  same("a new copy");
  mustRun(wc, {"checkout", "--quiet", "-b", "exp/a.b_c-1"});
  same("a branch with marks");
  // HEAD names a branch that has no ref yet; Git still prints its name, so the direct read must
  // not require the ref to exist.
  mustRun(wc, {"checkout", "--quiet", "--orphan", "exp/unborn"});
  same("a branch without commits");
  mustRun(wc, {"checkout", "--quiet", "exp/x"});
  mustRun(wc, {"checkout", "--quiet", "--detach"});
  same("a detached HEAD");

  // Folders that only Git may judge.
  mustRun(wc, {"checkout", "--quiet", "exp/x"});
  mustRun(wc, {"symbolic-ref", "refs/heads/alias", "refs/heads/exp/x"});
  // HEAD now names alias, which itself points on to exp/x, so the text in HEAD alone no longer
  // settles the branch.
  mustRun(wc, {"symbolic-ref", "HEAD", "refs/heads/alias"});
  EXPECT_FALSE(HeadBranch(wc)) << "a branch that is itself symbolic";
  // Each special state is undone before the next is set up, so every refusal has a single cause.
  mustRun(wc, {"symbolic-ref", "HEAD", "refs/heads/exp/x"});
  mustRun(wc, {"config", "extensions.worktreeConfig", "true"});
  EXPECT_FALSE(HeadBranch(wc)) << "extensions";
  mustRun(wc, {"config", "--unset", "extensions.worktreeConfig"});
  ASSERT_TRUE(HeadBranch(wc));
  std::string linked = dir_ + "/linked";
  // A linked worktree has a .git file that points to the main repository, and it needs a new
  // branch because Git will not check out one branch in two worktrees.
  mustRun(wc, {"worktree", "add", "--quiet", "-b", "exp/other", linked});
  EXPECT_FALSE(HeadBranch(linked)) << ".git is a file";
  EXPECT_FALSE(HeadBranch(dir_ + "/none"));
}

TEST_F(Repo, DVCCheckoutWarnsButNeverFails) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  std::string wc = workCopy();
  std::string dvc = std::string(DOVREL_BIN_DIR) + "/dvc";
  EXPECT_EQ(git_.DVCCheckout(ctx_, dvc, wc, "这个仓库"), "");  // no .dvc: nothing to do
  ASSERT_TRUE(base::Mkdir(wc + "/.dvc", 0755).has_value());

  // An empty program path stands for a server without dvc; it matters only once the copy has a
  // .dvc folder.
  EXPECT_EQ(git_.DVCCheckout(ctx_, "", wc, "这个仓库"),
            "这个仓库 使用 DVC，但服务器上没有 dvc 命令，未执行 dvc checkout，数据文件尚未链接");

  testkit::dvc::ControlDir(home_);
  EXPECT_EQ(git_.DVCCheckout(ctx_, dvc, wc, "这个仓库"), "");
  auto calls = testkit::dvc::Calls(home_);  // found through HOME: the child got the runner's home
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, wc);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"checkout", "--quiet"}));

  // Of the three error lines only the last two non-empty ones reach the warning: "ERROR: one" is
  // dropped, and so is the blank line after it.
  testkit::dvc::FailWith(home_, 2, "ERROR: one\n\nERROR: two\nERROR: three\n");
  EXPECT_EQ(git_.DVCCheckout(ctx_, dvc, wc, "这个仓库"),
            "这个仓库 的 dvc checkout 失败：ERROR: two\nERROR: three");

  // A dvc that hangs is ended with its caller's context; the answer is still only a warning.
  testkit::dvc::Hang(home_);
  auto start = std::chrono::steady_clock::now();
  std::string hung = git_.DVCCheckout(ctx_.WithTimeout(300ms), dvc, wc, "这个仓库");
  EXPECT_TRUE(hung.starts_with("这个仓库 的 dvc checkout 失败：")) << hung;
  // The context ends after 300 ms; the wide bound leaves room for a slow machine while still
  // catching a wait for a dvc that never ends.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(Repo, CancelledCloneOfAStalledHostEndsWithNoProcessLeft) {
  ASSERT_TRUE(host_->CreateRepo("team", repo_).has_value());
  host_->SetStall(true);
  base::Context ctx = base::Context::Background().WithCancel();
  std::atomic<bool> stalled{false};
  // Waits until the host holds a request, so the cancel meets a clone in the middle of its
  // transfer. After 3000 rounds of 10 ms, about 30 seconds, it cancels anyway, so that the clone
  // cannot hang the test.
  std::thread canceller([&] {
    for (int i = 0; i < 3000 && !stalled; i++) {
      stalled = host_->Stalled() > 0;
      std::this_thread::sleep_for(10ms);
    }
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = git_.Clone(ctx, url(), dir_ + "/wc", "exp/x", "");
  auto took = std::chrono::steady_clock::now() - start;
  // The join comes before any ASSERT, because leaving the test with a joinable thread would
  // terminate the whole program.
  canceller.join();
  EXPECT_TRUE(stalled);
  ASSERT_FALSE(res.has_value());
  EXPECT_LT(took, 15s);

  // No git, transport program or helper of that clone may survive it.
  std::string needle = url();
  std::vector<std::string> left;
  // Ended processes may take a moment to disappear, so the scan is repeated up to 50 times, 100 ms
  // apart, before a survivor counts as one.
  for (int tries = 0; tries < 50; tries++) {
    left.clear();
    DIR* proc = ::opendir("/proc");
    while (struct dirent* e = ::readdir(proc)) {
      // Only entries of /proc whose names begin with a digit are processes.
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string cmd = readFile(std::string("/proc/") + e->d_name + "/cmdline");
      // Arguments in cmdline are separated by zero bytes; spaces make a failure message readable.
      for (char& c : cmd) c = c == '\0' ? ' ' : c;
      if (cmd.find(needle) != std::string::npos) left.push_back(cmd);
    }
    ::closedir(proc);
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  host_->SetStall(false);  // only now: a survivor must not be freed by the host before we look
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(WriteExcludes, AppendsOnlyWhatIsMissing) {
  auto dir = base::MakeTempDir("", "excludes-*");
  ASSERT_TRUE(dir.has_value());
  const std::string file = *dir + "/.git/info/exclude";
  const std::string all =
      "CLAUDE.local.md\n.claude/settings.local.json\n.claude/skills/\n.talvora/\n.agent_context\n";
  // An absent "before" means there is no .git folder at all, so the call has to create the path.
  // Blanks around an entry do not matter: "  .talvora/  " counts as present and only the other
  // four are appended. "*.log" without a line end gets one first, or the first entry would be
  // glued to it.
  struct Case {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {std::nullopt, all},
      {"# mine\n  .talvora/  \n", "# mine\n  .talvora/  \nCLAUDE.local.md\n.claude/settings.local.json\n"
                                  ".claude/skills/\n.agent_context\n"},
      {"*.log", "*.log\n" + all},
      {all + "x", all + "x\n"},  // all present, but the last line lacks its end
      {all, all},
  };
  for (const auto& c : cases) {
    (void)base::RemoveAll(*dir + "/.git");
    if (c.before) {
      ASSERT_TRUE(base::MkdirAll(*dir + "/.git/info", 0755).has_value());
      std::ofstream(file) << *c.before;
    }
    ASSERT_TRUE(WriteExcludes(*dir).has_value());
    EXPECT_EQ(readFile(file), c.after) << c.before.value_or("(none)");
    // A second run must leave the file byte for byte the same, so the call can be repeated on any
    // copy.
    ASSERT_TRUE(WriteExcludes(*dir).has_value());
    EXPECT_EQ(readFile(file), c.after) << "second run";
  }
  EXPECT_FALSE(IsGitRepo(*dir + "/nothing"));
  // True because the last case left its .git folder in place.
  EXPECT_TRUE(IsGitRepo(*dir));
  ASSERT_TRUE(base::Mkdir(*dir + "/sub", 0755).has_value());
  std::ofstream(*dir + "/sub/.git") << "gitdir: ../.git\n";  // a worktree or submodule
  EXPECT_TRUE(IsGitRepo(*dir + "/sub"));
  (void)base::RemoveAll(*dir);
}

// Runs fn as user nobody in a child process (as root every folder is writable, so a read-only
// folder stops a removal only for an ordinary user); returns fn's answer.
bool asNobody(const std::function<bool()>& fn) {
  // An ordinary user needs no switch, so fn then runs in this process. As root it runs in a forked
  // child, so whatever it changes in memory is lost; only its bool and its work on disk come back.
  if (::getuid() != 0) return fn();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, because after setuid the process no longer has the right to do
    // it. _exit skips the exit handlers and buffered output inherited from the test program.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed by a signal or could not switch user counts as false too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RemoveTree, OpensReadOnlyFoldersButNeverFollowsLinks) {
  auto dir = base::MakeTempDir("", "removetree-*");
  ASSERT_TRUE(dir.has_value());
  ::chmod(dir->c_str(), 0777);
  const std::string tree = *dir + "/tree", outside = *dir + "/outside";
  // The tree is built by the same user that will remove it, since only the owner may change its
  // modes. Contents come first and the 0500 modes last, as nothing could be added afterwards. The
  // link inside the tree and the one beside it both lead to a folder that must survive.
  ASSERT_TRUE(asNobody([&] {
    return base::MkdirAll(tree + "/locked/deeper", 0755) && base::Mkdir(outside, 0755) &&
           base::Mkdir(outside + "/inner", 0500) &&
           base::WriteFileAtomic(tree + "/locked/deeper/f", "x", 0644) &&
           base::WriteFileAtomic(outside + "/keep", "keep", 0444) &&
           ::symlink(outside.c_str(), (tree + "/locked/link").c_str()) == 0 &&
           ::symlink(outside.c_str(), (*dir + "/rootlink").c_str()) == 0 &&
           ::chmod((tree + "/locked/deeper").c_str(), 0500) == 0 &&
           ::chmod((tree + "/locked").c_str(), 0500) == 0;
  }));
  // The first attempt fails for an ordinary user because the locked folders allow no writing; the
  // removal succeeds only after they have been set to 0700.
  EXPECT_TRUE(asNobody([&] { return RemoveTree(tree).has_value(); }));
  EXPECT_FALSE(base::Lstat(tree).has_value());
  // If that step had followed the link, outside and inner would now have mode 0700 and not 0755
  // and 0500.
  EXPECT_EQ(modeOf(outside), 0755u);
  EXPECT_EQ(modeOf(outside + "/inner"), 0500u);
  EXPECT_EQ(modeOf(outside + "/keep"), 0444u);
  EXPECT_EQ(readFile(outside + "/keep"), "keep");

  // A tree that is itself a link: only the link goes.
  EXPECT_TRUE(RemoveTree(*dir + "/rootlink").has_value());
  EXPECT_FALSE(base::Lstat(*dir + "/rootlink").has_value());
  EXPECT_EQ(readFile(outside + "/keep"), "keep");
  EXPECT_EQ(modeOf(outside + "/inner"), 0500u);

  EXPECT_TRUE(RemoveTree(*dir + "/never-was").has_value());
  ::chmod((outside + "/inner").c_str(), 0755);
  (void)base::RemoveAll(*dir);
}

TEST(MkdirPersonal, CreatesMissingLevelsOutermostFirst) {
  auto dir = base::MakeTempDir("", "mkdirpersonal-*");
  ASSERT_TRUE(dir.has_value());
  const std::string root = *dir + "/root";
  ASSERT_TRUE(base::MkdirAll(root + "/projects", 0755).has_value());

  // This umask strips all group bits from a new folder, so 02770 is reached only if the mode is
  // set explicitly after creation.
  mode_t old = ::umask(077);
  MkdirResult made = MkdirPersonal(root, root + "/projects/p/code/x");
  ::umask(old);
  ASSERT_FALSE(made.error) << made.error->message();
  // The existing "projects" level is missing from the list, since a caller cleaning up after a
  // failure removes what is listed and must not touch older folders.
  std::vector<std::string> want = {root + "/projects/p", root + "/projects/p/code",
                                   root + "/projects/p/code/x"};
  EXPECT_EQ(made.created, want);
  for (const auto& d : want) EXPECT_EQ(modeOf(d), 02770u) << d;
  EXPECT_EQ(modeOf(root + "/projects"), 0755u);  // existing levels stay as they are

  MkdirResult again = MkdirPersonal(root, root + "/projects/p/code/x");
  EXPECT_FALSE(again.error);
  EXPECT_TRUE(again.created.empty());

  std::ofstream(root + "/projects/file") << "x";
  // Refused requests: the root itself, a path elsewhere, a relative path, a root that does not
  // exist, and a file standing where a folder is needed. Each fails before creating anything, so
  // the caller has nothing to clean up.
  struct Case {
    std::string root, dir, want;
  } cases[] = {
      {root, root, root + " is not below " + root},
      {root, *dir + "/elsewhere", *dir + "/elsewhere is not below " + root},
      {root, "relative/x", "relative/x is not below " + root},
      {root + "/none", root + "/none/x", root + "/none does not exist"},
      {root, root + "/projects/file/x", root + "/projects/file exists and is not a directory"},
  };
  for (const auto& c : cases) {
    MkdirResult r = MkdirPersonal(c.root, c.dir);
    ASSERT_TRUE(r.error) << c.dir;
    EXPECT_EQ(r.error->message(), c.want);
    EXPECT_TRUE(r.created.empty());
  }
  (void)base::RemoveAll(*dir);
}

TEST(FirstLine, CutsToTheFirstLineAndTwoHundredBytes) {
  base::Error twoLines("first\nsecond");
  // The error's text is used only when the given text is empty; with neither, the result is "" and
  // the null pointer is not read.
  EXPECT_EQ(firstLine("", &twoLines), "first");
  EXPECT_EQ(firstLine("given\nmore", &twoLines), "given");
  EXPECT_EQ(firstLine("", nullptr), "");
  EXPECT_EQ(firstLine(std::string(300, 'a'), nullptr), std::string(200, 'a'));
  // Never cut inside a character: 199 bytes and then a three-byte one.
  EXPECT_EQ(firstLine(std::string(199, 'a') + "中文", nullptr), std::string(199, 'a'));
  // This error does not come from a Git command and has no standard error, so the first line of
  // its own text is used.
  EXPECT_EQ(shortGitError(twoLines), "first");
}

}  // namespace
}  // namespace dovrel::workcopy
