// Snapshots of real repositories with a bare origin beside them.
#include "research/internal/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"

namespace dovrel::snapshot {
namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// temporary directory, a repository with one commit and an empty bare origin. No tag or file of
// one test can reach another.
class SnapshotTest : public ::testing::Test {
 protected:
  // The repository sits two levels deep, at tmp/work/code, so that the relative remote
  // ../../origin.git resolves to tmp/origin.git.
  void SetUp() override {
    auto d = base::MakeTempDir("", "snapshot-test-*");
    ASSERT_TRUE(d.has_value());
    tmp = *d;
    home = tmp + "/home";
    repo = tmp + "/work/code";
    origin = tmp + "/origin.git";
    ASSERT_TRUE(base::MkdirAll(home, 0755).has_value());
    ASSERT_TRUE(base::MkdirAll(repo, 0755).has_value());
    sh(tmp, "git init -q --bare origin.git");
    // The identity is passed with -c for this one commit and is not stored in the repository.
    // Snapshots taken later therefore find no configured user and must fall back to Member, unless
    // a test sets one.
    sh(repo,
       "git init -q -b main . && git remote add origin ../../origin.git && "
       "printf 'print(1)\\n' > train.py && printf 'old\\n' > gone.txt && printf '*.log\\n' > .gitignore && "
       "git add -A && git -c user.name=Dev -c user.email=dev@example.test commit -q -m first");
  }
  void TearDown() override { (void)base::RemoveAll(tmp); }

  // Runs a shell script in dir and answers its standard output, trimmed.
  std::string sh(const std::string& dir, const std::string& script) {
    base::ProcessSpec spec{.argv = {"sh", "-c", script}, .inherit_env = true, .dir = dir};
    // HOME points at the empty test home, so no ~/.gitconfig is read, and GIT_CONFIG_NOSYSTEM=1
    // skips the system-wide settings. Otherwise the developer's own Git identity could change the
    // expected values.
    spec.env = {"HOME=" + home, "GIT_CONFIG_NOSYSTEM=1"};
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Capture();
    auto res = base::Run(base::Context::Background(), spec);
    EXPECT_TRUE(res.has_value()) << script << ": " << res.error().message();
    return res ? std::string(base::TrimSpace(res->stdout_text)) : "";
  }

  // The content is one character repeated, so a test controls the size to the byte and can compute
  // the expected digest from size and fill alone.
  void write(const std::string& rel, size_t size, char fill = 'x') {
    ASSERT_TRUE(base::WriteFileAtomic(repo + "/" + rel, std::string(size, fill), 0644).has_value());
  }

  // The push goes to the bare repository beside, a local path here.
  Opts opts(const std::string& id) {
    // MaxFile stays 0 here, which means the 10 MiB default; tests about big files lower it
    // themselves.
    return Opts{.Home = home,
                .Member = "zhang",
                .Issue = "DEV-7",
                .RunID = id,
                .PushURL = origin};
  }

  std::string tmp, home, repo, origin;
  base::Context ctx = base::Context::Background();
};

TEST_F(SnapshotTest, RecordsTheWholeWorkingTreeAndLeavesTheUsersStateAlone) {
  // Every kind of change, big files on both sides of the limit, and the lock files at the top.
  sh(repo, "printf 'print(2)\\n' > train.py && git add train.py && printf 'more\\n' >> train.py && "
           "printf 'new\\n' > fresh.py && rm gone.txt && printf 'noise\\n' > run.log && "
           "mkdir sub && printf 'x' > sub/uv.lock && printf 'x' > pyproject.toml && printf 'x' > requirements-dev.txt");
  // With MaxFile at 100 the limit is inclusive: 100 bytes stay in the tree, while the 101 bytes of
  // big.bin are left out.
  write("exact.bin", 100);
  write("big.bin", 101);
  // Read as a glob pattern, a[1].bin matches a1.bin. Leaving out the big file must treat its name
  // literally, or the small a1.bin written next would vanish from the tree as well.
  write("a[1].bin", 101);
  write("a1.bin", 10);
  // The link points at a file that is left out, but Git stores a link as its target path, so
  // link.bin itself must stay.
  ASSERT_EQ(::symlink("big.bin", (repo + "/link.bin").c_str()), 0);
  // A lock file name at the top that is only a symbolic link: it belongs in the tree but is not
  // expected among the lock files.
  ASSERT_EQ(::symlink("pyproject.toml", (repo + "/uv.lock").c_str()), 0);
  const std::string statusBefore = sh(repo, "git status --porcelain");
  // No tag exists yet, so --all shows just the user's history. The later comparison uses
  // --branches, because by then the run tag makes the snapshot commit reachable through --all.
  const std::string logBefore = sh(repo, "git log --oneline --all");

  Opts o = opts("20261215-120000-abcd");
  o.MaxFile = 100;
  auto r = Take(ctx, repo, o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Skipped, "");
  EXPECT_EQ(r->Warning, "");
  const dovrelapi::RunRepo& repoRec = r->Repo;
  EXPECT_EQ(repoRec.dir, "code");
  EXPECT_EQ(repoRec.branch, "main");
  EXPECT_FALSE(repoRec.snapshot_is_head);
  EXPECT_TRUE(repoRec.pushed);
  EXPECT_EQ(repoRec.tag, "run/20261215-120000-abcd");

  ASSERT_EQ(repoRec.excluded_files.size(), 2u);
  EXPECT_EQ(repoRec.excluded_files[0].path, "a[1].bin");
  EXPECT_EQ(repoRec.excluded_files[1].path, "big.bin");
  EXPECT_EQ(repoRec.excluded_files[1].size, 101);
  EXPECT_EQ(repoRec.excluded_files[1].sha256, base::Sha256Hex(std::string(101, 'x')));
  std::vector<std::string> locks;
  for (const auto& l : repoRec.lock_files) locks.push_back(l.path);
  // Two names are missing on purpose: sub/uv.lock is not at the top of the repository, and the top
  // uv.lock is a link.
  EXPECT_EQ(locks, (std::vector<std::string>{"pyproject.toml", "requirements-dev.txt"}));

  // Missing from the tree are gone.txt (deleted), run.log (ignored) and the two 101-byte files;
  // fresh.py is there although it was never added.
  EXPECT_EQ(sh(repo, "git ls-tree -r --name-only " + repoRec.snapshot),
            ".gitignore\na1.bin\nexact.bin\nfresh.py\nlink.bin\npyproject.toml\nrequirements-dev.txt\nsub/uv.lock\n"
            "train.py\nuv.lock");
  // The first line was staged and the second only written to the file, so the snapshot must follow
  // the working tree, not the user's index.
  EXPECT_EQ(sh(repo, "git show " + repoRec.snapshot + ":train.py"), "print(2)\nmore");
  EXPECT_EQ(sh(repo, "git log -1 --format=%s%n%ae " + repoRec.snapshot),
            "lab run 20261215-120000-abcd: snapshot of main\nzhang@users.noreply.invalid");
  EXPECT_EQ(sh(repo, "git rev-parse " + repoRec.snapshot + "^"), repoRec.head);
  EXPECT_EQ(sh(repo, "git for-each-ref --format='%(contents:subject)' refs/tags/run/20261215-120000-abcd"),
            "lab run 20261215-120000-abcd (DEV-7, zhang)");
  // The suffix ^{commit} peels the annotated tag to its commit; without it rev-parse would print
  // the tag object's own id.
  EXPECT_EQ(sh(origin, "git rev-parse 'run/20261215-120000-abcd^{commit}'"), repoRec.snapshot);

  EXPECT_EQ(sh(repo, "git status --porcelain"), statusBefore);
  EXPECT_EQ(sh(repo, "git log --oneline --branches"), logBefore);
  // With no match grep -c prints 0 but exits with 1; "|| true" keeps that from counting as a
  // failed script.
  EXPECT_EQ(sh(repo, "ls .git | grep -c dovrel-snapshot || true"), "0") << "the temporary index is gone";

  // The same run id again is refused.
  auto again = Take(ctx, repo, o);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "code: tag run/20261215-120000-abcd already exists");
}

TEST_F(SnapshotTest, ACleanTreeIsHeadAndAConfiguredIdentityIsKept) {
  // Only the email is configured, so the name still comes from elsewhere. Detaching HEAD leaves no
  // branch to report, and the record then carries the word HEAD.
  sh(repo, "git config user.email dev@example.test && git checkout -q --detach");
  auto r = Take(ctx, repo, opts("20261215-120000-0001"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->Repo.snapshot_is_head);
  // Nothing changed, so no new commit is made and the tag names the user's own commit.
  EXPECT_EQ(r->Repo.snapshot, r->Repo.head);
  EXPECT_EQ(r->Repo.branch, "HEAD");
  EXPECT_TRUE(r->Repo.pushed);
  EXPECT_EQ(sh(repo, "git for-each-ref --format='%(taggeremail)' refs/tags/run/20261215-120000-0001"),
            "<dev@example.test>");
}

TEST_F(SnapshotTest, AnEditInTheSecondTheIndexWasWrittenIsSeen) {
  // Same size, same time stamp as the index: only the index's own time tells Git to look again.
  sh(repo, "printf 'print(9)\\n' > train.py && touch -r .git/index train.py");
  auto r = Take(ctx, repo, opts("20261215-120000-0006"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->Repo.snapshot_is_head);
  EXPECT_EQ(sh(repo, "git show " + r->Repo.snapshot + ":train.py"), "print(9)");
}

TEST_F(SnapshotTest, BigFilesCommittedUnchangedStayAndChangedOnesLeave) {
  write("model.pt", 300);
  // The file is committed at 300 bytes, three times the limit set below, so its size alone must
  // not push it out.
  sh(repo, "git add model.pt && git -c user.name=Dev -c user.email=d@e commit -q -m model");
  Opts o = opts("20261215-120000-0002");
  o.MaxFile = 100;
  auto kept = Take(ctx, repo, o);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_TRUE(kept->Repo.excluded_files.empty());
  EXPECT_TRUE(kept->Repo.snapshot_is_head);

  write("model.pt", 400, 'y');
  // The first Take already created the tag for 0002, and a run id that has a tag is refused.
  o.RunID = "20261215-120000-0003";
  auto changed = Take(ctx, repo, o);
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  ASSERT_EQ(changed->Repo.excluded_files.size(), 1u);
  EXPECT_EQ(changed->Repo.excluded_files[0].size, 400);
  // The path is removed altogether: keeping HEAD's 300-byte version would record code the run did
  // not use.
  EXPECT_EQ(sh(repo, "git ls-tree -r --name-only " + changed->Repo.snapshot), ".gitignore\ngone.txt\ntrain.py")
      << "neither version of a changed big file";
}

TEST_F(SnapshotTest, NothingToSnapshotIsANoteAndAFailedPushAWarning) {
  const std::string plain = tmp + "/plain", unborn = tmp + "/unborn";
  ASSERT_TRUE(base::MkdirAll(plain, 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(unborn, 0755).has_value());
  sh(unborn, "git init -q .");
  struct {
    std::string dir, skipped;
  } cases[] = {
      {tmp + "/missing", "仓库目录 missing 不存在，没有保存快照"},
      {plain, "plain 不是 git 仓库，没有保存快照"},
      {unborn, "unborn 还没有任何提交，没有保存快照"},
  };
  for (const auto& c : cases) {
    // The cases can share one run id because none of them gets as far as making a tag.
    auto r = Take(ctx, c.dir, opts("20261215-120000-0004"));
    // Having nothing to snapshot is a success with Skipped set, since an error would stop the run
    // from starting.
    ASSERT_TRUE(r.has_value()) << c.dir;
    EXPECT_EQ(r->Skipped, c.skipped);
    EXPECT_EQ(r->Repo.tag, "");
    EXPECT_TRUE(r->Repo.excluded_files.empty());
  }

  Opts nowhere = opts("20261215-120000-0005");
  // The repository's own remote still points at a working origin, so a failing push also shows
  // that PushURL is the address used.
  nowhere.PushURL = tmp + "/nowhere.git";
  auto r = Take(ctx, repo, nowhere);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->Repo.pushed);
  EXPECT_FALSE(r->Repo.push_error.empty());
  // The limit counts bytes, not characters, so a cause in Chinese text reaches it sooner.
  EXPECT_LE(r->Repo.push_error.size(), 300u);
  EXPECT_EQ(r->Warning, "code 的快照标签 run/20261215-120000-0005 推送失败（" + r->Repo.push_error + "），自动推送任务稍后重试");
  EXPECT_EQ(sh(repo, "git tag -l 'run/*'"), "run/20261215-120000-0005") << "the tag stays for the later push";
}

TEST_F(SnapshotTest, MainBranchNamesHeadOrNothing) {
  const std::string unborn = tmp + "/unborn";
  ASSERT_TRUE(base::MkdirAll(unborn, 0755).has_value());
  sh(unborn, "git init -q .");
  workcopy::Git g{.Home = home};
  EXPECT_EQ(MainBranch(ctx, g, repo), sh(repo, "git rev-parse HEAD"));
  // In a fresh repository HEAD names a branch that has no commit yet, so there is nothing to
  // return.
  EXPECT_EQ(MainBranch(ctx, g, unborn), "");
  // The directory holds repositories below it but is none itself; Git searches upwards, not down.
  EXPECT_EQ(MainBranch(ctx, g, tmp), "");
}

}  // namespace
}  // namespace dovrel::snapshot
