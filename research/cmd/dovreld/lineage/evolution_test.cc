// The code history routes over real Git repositories: an experiment's work copy, and the shared
// main checkout that fetches the branch when the work copy is gone.
#include "research/cmd/dovreld/lineage/evolution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "research/cmd/dovreld/lineage/lineage_testing.h"

namespace dovrel::dovreld::lineage {
namespace {

using ::testing::HasSubstr;

// Checks the history readers against histories the tests build with Git itself. The tests that go
// through the service first call Make, which registers thread t and experiment e, then script
// commits in that work copy through sh and ask a handler with a query from Q. Make answers an
// empty string when the creation failed, so a test has to stop there before sh runs in that
// folder. Expected ids come from git rev-parse in the same folder, and refusals are compared by
// status, code and full message. Some tests also edit the experiment's row in the fake platform to
// change what the service believes.
class Evolution : public Lineage {
 protected:
  // Makes experiment e in thread t and answers its work copy's folder.
  std::string Make() {
    Thread("t");
    auto e = Experiment({.slug = "e", .decision = "x"});
    EXPECT_TRUE(e) << e.error().message();
    return e ? e->work_copy.path : "";
  }
  static std::string sh(const std::string& dir, const std::string& script) { return shellIn(dir, script); }
  evolutionQuery Q(std::string sha = "", std::string path = "") {
    return {.ref = "e", .project = "alpha", .sha = std::move(sha), .path = std::move(path)};
  }
  void expectErr(const base::Error& e, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(errOf(e).Status, status);
    EXPECT_EQ(errOf(e).Code, code);
    EXPECT_EQ(errOf(e).Message, message);
  }
};

// The first commit sums its three numstat lines: 3+0+2 additions, 1+0+0 deletions. The logo's "-"
// counts mark a binary file, which adds to files but not to lines. The third record has no field
// separators and the fourth is blank, so both are dropped and two commits remain.
TEST_F(Evolution, ParsesTheLog) {
  // The literals are split after each escape because a hex escape takes every hex digit that
  // follows: "\x1eaaa" in one piece would be read as a single oversized character.
  std::vector<nlohmann::ordered_json> got = parseLog(
      "\x1e" "aaa\x1f" "p1 p2\x1f" "Ann\x1f" "2026-12-15T10:00:00+08:00\x1f" "subject\n\n"
      "3\t1\ta.py\n-\t-\tlogo.png\n2\t0\told.py => new.py\n"
      "\x1e" "bbb\x1f\x1f" "Bob\x1f" "2026-12-14T10:00:00+08:00\x1f" "root\n"
      "\x1e" "broken header\n \x1e  \n");
  ASSERT_EQ(got.size(), 2u);
  // Comparing the dumped text also pins the order of the keys, which an object comparison by key
  // would not show as plainly.
  EXPECT_EQ(got[0].dump(), R"({"sha":"aaa","parents":["p1","p2"],"author":"Ann","date":"2026-12-15T10:00:00+08:00",)"
                           R"("subject":"subject","additions":5,"deletions":1,"files":3})");
  EXPECT_EQ(got[1]["parents"].dump(), "[]");
  EXPECT_EQ(got[1]["files"], 0);
}

// The second commit turns lines a, b into a, c, d, so Git counts two additions and one deletion.
// The base is the commit the branch started from, HEAD~2 here, and it is not listed itself.
TEST_F(Evolution, ListsTheCommitsSinceTheBase) {
  const std::string wc = Make();
  ASSERT_FALSE(wc.empty());
  sh(wc, "printf 'a\\nb\\n' > a.py; git add a.py; git commit -qm 'add a'; "
         "printf 'a\\nc\\nd\\n' > a.py; git commit -qam 'change a'");
  auto got = Service().handleEvolution(ctx, Owner(), Q());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->source, "work_copy");
  EXPECT_EQ(got->branch, "exp/e");
  EXPECT_EQ(got->head_sha, sh(wc, "git rev-parse HEAD"));
  EXPECT_EQ(got->base_sha, sh(wc, "git rev-parse HEAD~2"));
  EXPECT_FALSE(got->dirty);
  EXPECT_FALSE(got->truncated);
  ASSERT_EQ(got->commits.size(), 2u);
  EXPECT_EQ(got->commits[0]["subject"], "change a");
  EXPECT_EQ(got->commits[0]["additions"], 2);
  EXPECT_EQ(got->commits[0]["deletions"], 1);
  EXPECT_EQ(got->commits[1]["author"], "Ann");

  // A rewritten branch no longer holds its base: without origin/main the whole history shows.
  sh(wc, "echo x > dirty.txt");
  // Points the experiment's recorded start at an id the repository does not hold. The changed row
  // must be put back under its issue_id for the service to see it.
  for (auto& row : fake.Rows("lineage")) {
    if (row.value("slug", "") != "e") continue;
    row["code_sha"] = "0123456789abcdef0123456789abcdef01234567";
    fake.PutRow("lineage", row, "issue_id");
  }
  got = Service().handleEvolution(ctx, Owner(), Q());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->base_sha, "");
  // Three commits are the two made above and the one the work copy started with, now listed
  // because no base bounds the history. An untracked file is enough to make the copy dirty.
  EXPECT_EQ(got->commits.size(), 3u);
  EXPECT_TRUE(got->dirty);
}

// Only the first imported commit names a parent, the current HEAD; the later ones follow the
// branch tip within the same stream. Each message, c001 to c300, is exactly the four bytes
// announced by "data 4".
TEST_F(Evolution, CutsLongHistoriesAt300) {
  const std::string wc = Make();
  ASSERT_FALSE(wc.empty());
  // fast-import makes the 300 empty commits in one process.
  sh(wc, "{ for i in $(seq 300); do printf 'commit refs/heads/exp/e\\ncommitter Ann <a@x> %d +0000\\ndata 4\\nc%03d\\n' "
         "$((1700000000 + i)) $i; [ $i = 1 ] && echo \"from $(git rev-parse HEAD)\"; echo; done; } | git fast-import --quiet; "
         "git reset -q --hard");
  auto got = Service().handleEvolution(ctx, Owner(), Q());
  ASSERT_TRUE(got) << got.error().message();
  // Exactly kMaxCommits commits is still a complete answer; the flag is set only once there is one
  // more.
  EXPECT_EQ(got->commits.size(), 300u);
  EXPECT_FALSE(got->truncated);
  // With 301 commits the list keeps the newest 300, so c301 comes first and the oldest one falls
  // off.
  sh(wc, "git commit -q --allow-empty -m c301");
  got = Service().handleEvolution(ctx, Owner(), Q());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->commits.size(), 300u);
  EXPECT_TRUE(got->truncated);
  EXPECT_EQ(got->commits[0]["subject"], "c301");
}

TEST_F(Evolution, OneCommit) {
  const std::string wc = Make();
  ASSERT_FALSE(wc.empty());
  sh(wc, "printf 'x\\ny\\n' > a.py; printf '\\0\\1' > logo.bin; git add .; "
         "git commit -q -m 'add files' -m '  the body  '");
  const std::string head = sh(wc, "git rev-parse HEAD");
  // Asks with ten upper-case digits and expects the full lower-case id back, so both the case
  // folding and the expansion of a short id are covered.
  auto got = Service().handleEvolutionCommit(ctx, Owner(), Q(base::ToUpper(head.substr(0, 10))));
  ASSERT_TRUE(got) << got.error().message();
  const nlohmann::ordered_json& v = got->Value;
  EXPECT_EQ(v["sha"], head);
  EXPECT_EQ(v["subject"], "add files");
  EXPECT_EQ(v["body"], "the body");
  // Both files count, but only a.py has lines: logo.bin contains a NUL byte, so Git treats it as
  // binary and it adds zero to both sums.
  EXPECT_EQ(v["files"], 2);
  EXPECT_EQ(v["additions"], 2);
  EXPECT_EQ(v["file_list"].dump(), R"([{"path":"a.py","additions":2,"deletions":0,"binary":false},)"
                                   R"({"path":"logo.bin","additions":0,"deletions":0,"binary":true}])");
  EXPECT_THAT(v["patch"].get<std::string>(), HasSubstr("+x\n+y"));
  EXPECT_EQ(v["truncated"], false);

  // "abcdef" is one digit short of the minimum of seven, and "--all" would be an option to Git.
  // "ABCDEF0" is well formed, so it gets as far as the lookup and fails with 404, its text
  // lower-cased in the message.
  struct {
    std::string sha;
    int status;
    std::string code, message;
  } refusals[] = {
      {"abcdef", 400, "invalid_request", "提交号无效。"},
      {"", 400, "invalid_request", "提交号无效。"},
      {"--all", 400, "invalid_request", "提交号无效。"},
      {"ABCDEF0", 404, "not_found", "没有提交 abcdef0。"},
  };
  for (const auto& r : refusals) {
    auto bad = Service().handleEvolutionCommit(ctx, Owner(), Q(r.sha));
    ASSERT_FALSE(bad) << r.sha;
    expectErr(bad.error(), r.status, r.code, r.message);
  }
}

TEST_F(Evolution, LargePatchIsCut) {
  const std::string wc = Make();
  ASSERT_FALSE(wc.empty());
  // Folding at 99 puts a newline after every 99 letters, so the file alone is about 606,000 bytes,
  // more than the 524,288 of kMaxPatch. The patch must then be cut to exactly that size.
  sh(wc, "head -c 600000 /dev/zero | tr '\\0' 'a' | fold -w 99 > big.txt; git add .; git commit -qm big");
  auto got = Service().handleEvolutionCommit(ctx, Owner(), Q(sh(wc, "git rev-parse HEAD")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Value["patch"].get<std::string>().size(), kMaxPatch);
  EXPECT_EQ(got->Value["truncated"], true);
}

// The 4999 files in d and z.txt make exactly kMaxTreeFiles. Git lists d/ before z.txt, which puts
// z.txt at index 4999, and its size 3 is "hi" with the newline.
TEST_F(Evolution, TreeStopsAfter5000Files) {
  const std::string wc = Make();
  ASSERT_FALSE(wc.empty());
  sh(wc, "mkdir d; cd d; seq 4999 | xargs touch; cd ..; echo hi > z.txt; git add .; git commit -qm many");
  const std::string head = sh(wc, "git rev-parse HEAD");
  auto got = Service().handleEvolutionTree(ctx, Owner(), Q(head));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Value["files"].size(), 5000u);
  EXPECT_EQ(got->Value["truncated"], false);
  EXPECT_EQ(got->Value["files"][4999].dump(), R"({"path":"z.txt","size":3})");
  EXPECT_EQ(got->Value.begin().key(), "files");

  // zz.txt sorts after z.txt, so this 5001st file is the one left out, and the flag reports it.
  sh(wc, "touch zz.txt; git add .; git commit -qm one-more");
  got = Service().handleEvolutionTree(ctx, Owner(), Q(sh(wc, "git rev-parse HEAD")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Value["files"].size(), 5000u);
  EXPECT_EQ(got->Value["truncated"], true);

  // An empty id is refused as malformed; the tree route does not fall back to the latest commit.
  auto missing = Service().handleEvolutionTree(ctx, Owner(), Q());
  ASSERT_FALSE(missing);
  expectErr(missing.error(), 400, "invalid_request", "提交号无效。");
}

TEST_F(Evolution, OneFile) {
  const std::string wc = Make();
  ASSERT_FALSE(wc.empty());
  sh(wc, "head -c 1048576 /dev/zero | tr '\\0' 'a' > exact.txt; head -c 1048577 /dev/zero | tr '\\0' 'a' > over.txt; "
         "printf 'a\\nb\\n\\n\\n' > blank.txt; printf 'a\\0b' > nul.bin; git add .; git commit -qm files");
  const std::string head = sh(wc, "git rev-parse HEAD");
  // exact.txt is kMaxFileBytes long and comes whole; one byte more gives no content at all, only
  // the flag and the real size. blank.txt loses its trailing newlines, 6 bytes to 3, while size
  // still tells the stored length. The NUL byte makes nul.bin binary, with empty content.
  struct {
    std::string path;
    size_t content;
    bool binary, truncated;
    int64_t size;
  } rows[] = {
      {"exact.txt", 1048576, false, false, 1048576},
      {"over.txt", 0, false, true, 1048577},
      {"blank.txt", 3, false, false, 6},
      {"nul.bin", 0, true, false, 3},
  };
  for (const auto& r : rows) {
    auto got = Service().handleEvolutionFile(ctx, Owner(), Q(head, r.path));
    ASSERT_TRUE(got) << r.path << ": " << got.error().message();
    EXPECT_EQ(got->Value["content"].get<std::string>().size(), r.content) << r.path;
    EXPECT_EQ(got->Value["binary"], r.binary) << r.path;
    EXPECT_EQ(got->Value["truncated"], r.truncated) << r.path;
    EXPECT_EQ(got->Value["size"], r.size) << r.path;
  }
  auto blank = Service().handleEvolutionFile(ctx, Owner(), Q(head, "blank.txt"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Value.dump(), nlohmann::ordered_json({{"binary", false}, {"content", "a\nb"}, {"path", "blank.txt"},
                                                         {"sha", head}, {"size", 6}, {"truncated", false}})
                                     .dump());

  // The last path needs its explicit length: built from the bare literal it would end at the NUL
  // and become "a", a valid path that gives 404 instead of 400.
  for (const std::string& bad : {std::string(""), std::string("/etc/passwd"), std::string("-p"),
                                 std::string("a\0b", 3)}) {
    auto got = Service().handleEvolutionFile(ctx, Owner(), Q(head, bad));
    ASSERT_FALSE(got);
    expectErr(got.error(), 400, "invalid_request", "文件路径无效。");
  }
  auto missing = Service().handleEvolutionFile(ctx, Owner(), Q(head, "nope.py"));
  ASSERT_FALSE(missing);
  expectErr(missing.error(), 404, "not_found", "提交 " + head.substr(0, 8) + " 里没有 nope.py。");
}

// With its work copy's folder gone, the experiment is read from the main checkout, which fetches
// the branch from the remote.
TEST_F(Evolution, MainCheckoutServesWithoutAWorkCopy) {
  const std::string wc = Make();
  ASSERT_FALSE(wc.empty());
  const std::string origin = tmp.path() + "/origin.git";
  const std::string mainDir = root + "/projects/alpha/code/main";
  sh(tmp.path(), "git init -q --bare origin.git");
  // Puts the same commit on main and on the experiment's branch, so the clone made next knows the
  // branch as it stands here.
  sh(wc, "git commit -q --allow-empty -m on-branch; git push -q " + origin + " HEAD:refs/heads/main HEAD:refs/heads/exp/e");
  sh(root, "rm -rf " + mainDir + "; git clone -q " + origin + " " + mainDir);
  // This commit reaches the remote's branch only after the clone, so the main checkout can answer
  // the right head only by fetching.
  sh(wc, "git commit -q --allow-empty -m later; git push -q " + origin + " HEAD:refs/heads/exp/e");
  const std::string head = sh(wc, "git rev-parse HEAD");
  ASSERT_TRUE(base::RemoveAll(wc));

  auto got = Service().handleEvolution(ctx, Owner(), Q());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->source, "main");
  EXPECT_EQ(got->head_sha, head);
  // Both "on-branch" and "later" are listed although main already holds the first: the list starts
  // at the experiment's recorded start, not at the tip of main.
  ASSERT_EQ(got->commits.size(), 2u);
  EXPECT_EQ(got->commits[0]["subject"], "later");

  // A branch the remote lacks, and one that could read as an option, cannot be fetched.
  for (const std::string& branch : {std::string("exp/gone"), std::string("--upload-pack=touch /tmp/x")}) {
    for (auto& row : fake.Rows("lineage")) {
      if (row.value("slug", "") != "e") continue;
      row["branch"] = branch;
      fake.PutRow("lineage", row, "issue_id");
    }
    // Both branch names end in the same 404, so a caller cannot tell a branch that is absent from
    // one whose name was refused.
    auto refused = Service().handleEvolution(ctx, Owner(), Q());
    ASSERT_FALSE(refused);
    expectErr(refused.error(), 404, "no_work_copy", "实验 e 没有工作副本，远端也取不到分支 " + branch + "。");
  }
}

}  // namespace
}  // namespace dovrel::dovreld::lineage
