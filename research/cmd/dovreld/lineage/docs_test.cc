// The thread documents: exact texts, exclusive writes, decision numbers, the conclusion check,
// the next step and the plan snapshot.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/lineage/docs.h"

namespace dovrel::dovreld::lineage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets its own temporary folder and a fixed clock. The doc-space folder below it is not
// made in advance, so the first write has to create it.
class Docs : public ::testing::Test {
 protected:
  void SetUp() override { docs.dir = tmp.path() + "/docs"; }

  // Writes directly, without lineageDocs, to play the part of a person editing the doc space. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  void put(const std::string& rel, const std::string& text) {
    const std::string path = base::Join(docs.dir, rel);
    ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
  }
  // A failed read gives a marker text, so a comparison fails with a readable difference instead of
  // a crash.
  std::string read(const std::string& rel) const {
    return base::ReadFileLimited(base::Join(docs.dir, rel), 1 << 20).value_or("<missing>");
  }
  static void git(const std::string& dir, std::vector<std::string> args) {
    // The identity is passed on the command line because the environment below offers no user
    // configuration, and git commit needs a name and an address.
    args.insert(args.begin(), {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@t"});
    base::ProcessSpec spec{.argv = args, .env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"}};
    auto r = base::Run(base::Context::Background(), spec);
    ASSERT_TRUE(r) << r.error().message();
  }

  dovreld::testing::TempDir tmp;
  // A fixed instant makes decision dates repeatable within a run; the date it shows still depends
  // on the machine's zone.
  lineageDocs docs{.now = [] { return base::ParseRFC3339("2026-03-01T10:15:00+08:00")->time; }};
};

TEST_F(Docs, SkeletonTextsAndExistingDocumentsKept) {
  skeletonOutcome first = docs.threadSkeleton("lr-sweep", "学习率", "DEV-7");
  ASSERT_FALSE(first.error);
  // The order is part of the expectation: idea.md is written before plan.md.
  EXPECT_THAT(first.created, ElementsAre("threads/lr-sweep/idea.md", "threads/lr-sweep/plan.md"));
  EXPECT_EQ(read("threads/lr-sweep/idea.md"),
            "# 想法：学习率\n\n> 线 lr-sweep（DEV-7）\n\n## 动机\n\n## 假设\n\n## 成功的标准\n");
  EXPECT_EQ(read("threads/lr-sweep/plan.md"), "# 计划：学习率\n\n## 现在的认识\n\n## 接下来做什么\n");

  // One document of the pair exists already, so only the other may be created and the first must
  // keep its text.
  put("threads/b/idea.md", "mine\n");
  skeletonOutcome second = docs.threadSkeleton("b", "B", "DEV-8");
  ASSERT_FALSE(second.error);
  EXPECT_THAT(second.created, ElementsAre("threads/b/plan.md"));
  EXPECT_EQ(read("threads/b/idea.md"), "mine\n");
}

// A link planted in the doc space is never followed: not for a folder, not for a document.
TEST_F(Docs, PlantedLinksAreNotFollowed) {
  const std::string outside = tmp.path() + "/outside";
  ASSERT_TRUE(base::MkdirAll(outside, 0755));
  ASSERT_TRUE(base::MkdirAll(docs.dir + "/threads", 0755));
  // The thread's folder itself is the link. The walk has to stop there, before either document is
  // made, which is why created is empty and the target folder stays empty.
  ASSERT_EQ(::symlink(outside.c_str(), (docs.dir + "/threads/x").c_str()), 0);
  skeletonOutcome out = docs.threadSkeleton("x", "X", "DEV-1");
  EXPECT_TRUE(out.error);
  EXPECT_THAT(out.created, IsEmpty());
  EXPECT_THAT(*base::ReadDirNames(outside), IsEmpty());

  // A link in a document's place counts as an existing document; its target is neither
  // written nor read.
  put("threads/y/placeholder", "");
  // The target would satisfy the conclusion check, with more than 40 characters and a run
  // identifier. A no_conclusion answer below therefore shows that the link was not read.
  ASSERT_TRUE(base::WriteFileAtomic(outside + "/secret.md", std::string(60, 'x') + " 20260301-101500-ab12\n", 0644));
  ASSERT_EQ(::symlink((outside + "/secret.md").c_str(), (docs.dir + "/threads/y/plan.md").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/secret.md").c_str(), (docs.dir + "/threads/y/conclusion.md").c_str()), 0);
  skeletonOutcome y = docs.threadSkeleton("y", "Y", "DEV-2");
  ASSERT_FALSE(y.error);
  // plan.md is absent from the list because the link in its place makes the exclusive create
  // report an existing file.
  EXPECT_THAT(y.created, ElementsAre("threads/y/idea.md"));
  EXPECT_EQ(docs.checkConclusion("y").error().As<apiError>()->Code, "no_conclusion");
  EXPECT_EQ(docs.planSnapshot(base::Context::Background(), {}, "y").snapshot, "");
  // The size proves the target unchanged: 60 letters, a space, 20 characters of identifier and a
  // newline make 82.
  EXPECT_EQ(base::ReadFileLimited(outside + "/secret.md", 100)->size(), 82u);
}

// The cases cover an empty folder, a gap that is not filled, a two-digit name that is ignored,
// growth beyond three digits, and a second decision for the same experiment, which gets a new
// number instead of replacing the first.
TEST_F(Docs, DecisionNumbers) {
  struct {
    std::vector<std::string> existing;
    std::string want;
  } cases[] = {
      {{}, "D001-e.md"},
      {{"D001-a.md", "D007-b.md"}, "D008-e.md"},
      {{"D12-x.md"}, "D001-e.md"},
      {{"D1000-x.md"}, "D1001-e.md"},
      {{"D001-e.md"}, "D002-e.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Files left by the previous case would raise the next number.
    ASSERT_TRUE(base::RemoveAll(docs.dir));
    for (const std::string& name : c.existing) put("threads/t/decisions/" + name, "x");
    auto path = docs.writeDecision("t", "e", "DEV-9", nullptr, nullptr, "why");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, "threads/t/decisions/" + c.want);
  }
}

TEST_F(Docs, DecisionText) {
  dovrelapi::LineageNode parent{.slug = "base-run"};
  // The text has blank space at both ends and a line break inside: the ends are trimmed, the break
  // stays. The null latest leaves its line without a slug.
  auto path = docs.writeDecision("t", "wider", "DEV-9", &parent, nullptr, "\n\n  更宽的层\n第二行  \n\n");
  ASSERT_TRUE(path);
  EXPECT_EQ(read(*path),
            "# 决定：从 base-run 分出 wider\n\n更宽的层\n第二行\n\n- 实验：wider（DEV-9）\n- 父实验：base-run\n"
            "- 当时最新的定稿实验：\n- 日期：" +
                base::FormatRFC3339(docs.now(), base::Zone::kLocal).substr(0, 10) + "\n");
}

TEST_F(Docs, ConclusionCheck) {
  std::string chinese;
  // Exactly 40 characters, the smallest count accepted. The cases built on it get past the length
  // check and so test the reference.
  for (int i = 0; i < 40; ++i) chinese += "论";
  struct {
    const char* name;
    // No value means that no file is written, unlike a file with too little text.
    std::optional<std::string> text;
    std::string message;  // empty: accepted
  } cases[] = {
      {"missing", std::nullopt, "结题前先写 docs/threads/t/conclusion.md（结论，引用汇总表或运行编号）。"},
      {"headings only", "# 结论\n\n## 细节\n   \n", "docs/threads/t/conclusion.md 还几乎是空的，先把结论写完。"},
      {"long without a reference", chinese + "\n",
       "docs/threads/t/conclusion.md 要引用汇总表（链接到 summary/t）或至少一个运行编号。"},
      {"another thread's summary", chinese + " summary/other\n",
       "docs/threads/t/conclusion.md 要引用汇总表（链接到 summary/t）或至少一个运行编号。"},
      {"a run id", chinese + "\n见 20260301-101500-ab12。\n", ""},
      {"run id inside a word", chinese + "\nx20260301-101500-ab12\n",
       "docs/threads/t/conclusion.md 要引用汇总表（链接到 summary/t）或至少一个运行编号。"},
      {"the summary", "# 结论\n" + chinese + "\n[表](summary/t)\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(docs.dir));
    if (c.text) put("threads/t/conclusion.md", *c.text);
    base::Status st = docs.checkConclusion("t");
    // Accepted cases end here, since a passing status carries no error to inspect.
    if (c.message.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    const apiError* e = st.error().As<apiError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 422);
    EXPECT_EQ(e->Code, "no_conclusion");
    // The whole message is compared, which tells apart the three refusals that share one status
    // and code.
    EXPECT_EQ(e->Message, c.message);
  }
}

TEST_F(Docs, NextStep) {
  // One character over the limit, at three bytes each in UTF-8; the expected cut is therefore 300
  // * 3 bytes plus the mark.
  std::string long301;
  for (int i = 0; i < 301; ++i) long301 += "步";
  struct {
    const char* name;
    std::string plan;
    std::string want;
  } cases[] = {
      {"a deeper heading ends it", "# 计划\n\n## 下一步\n- a\n### 细节\n- b\n", "- a"},
      {"any case, any level", "### Next Steps\n\n试试 warmup  \t\r\n\n", "试试 warmup"},
      {"an indented heading stays inside", "## 接下来做什么\n1\n  ## 不是标题\n2\n# 别的\n3\n", "1\n  ## 不是标题\n2"},
      {"a second next heading is not kept", "## next\nx\n## 下一步\ny\n", "x"},
      {"no section", "# 计划\n随便\n", ""},
      {"cut at 300", "## 下一步\n" + long301 + "\n", long301.substr(0, 300 * 3) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the same plan.md, so the folder need not be cleared in between.
    put("threads/t/plan.md", c.plan);
    EXPECT_EQ(readNext(docs.dir, "t"), c.want);
  }
  // An empty folder name and a thread without a plan both give an empty text, not an error.
  EXPECT_EQ(readNext("", "t"), "");
  EXPECT_EQ(readNext(docs.dir, "none"), "");
}

TEST_F(Docs, PlanSnapshot) {
  // Longer than kPlanBytes (65536), so the snapshot must be cut to exactly that size.
  put("threads/t/plan.md", std::string(70000, 'p'));
  git(docs.dir, {"init", "-q", "-b", "main"});
  git(docs.dir, {"add", "-A"});
  git(docs.dir, {"commit", "-q", "-m", "plan"});
  planSnap snap = docs.planSnapshot(base::Context::Background(), {}, "t");
  EXPECT_EQ(snap.path, "threads/t/plan.md");
  EXPECT_EQ(snap.snapshot.size(), kPlanBytes);
  // The 40 hexadecimal digits of a SHA-1 commit name, with git's line end trimmed.
  EXPECT_EQ(snap.head.size(), 40u);

  // The repository exists but this thread has no plan, so the path must be empty too and not name
  // a file that could not be read.
  planSnap none = docs.planSnapshot(base::Context::Background(), {}, "other");
  EXPECT_EQ(none.path, "");
  EXPECT_EQ(none.snapshot, "");
}

// The head is read of the doc space alone: a repository around a doc space that is not one
// itself, and that belongs to another account, is not trusted, so its commit is not recorded.
TEST_F(Docs, PlanSnapshotTrustsOnlyTheDocSpace) {
  // Only root may give a folder to another account with chown, so the test is skipped for others.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a folder to another account";
  const std::string outer = tmp.path() + "/outer";
  // The doc space becomes a plain folder inside the repository; git started there finds the
  // repository of the parent.
  docs.dir = outer + "/docs";
  put("threads/t/plan.md", "# 计划\n");
  git(outer, {"init", "-q", "-b", "main"});
  git(outer, {"add", "-A"});
  git(outer, {"commit", "-q", "-m", "foreign"});
  // The owner changes only after the commit, since git would refuse the setup commands in a
  // repository of another account.
  ASSERT_EQ(::chown(outer.c_str(), 65534, 65534), 0);
  planSnap snap = docs.planSnapshot(base::Context::Background(), {}, "t");
  // The plan is read without git, so it must still arrive while the head is withheld.
  EXPECT_EQ(snap.snapshot, "# 计划\n");
  EXPECT_EQ(snap.head, "");
}

}  // namespace
}  // namespace dovrel::dovreld::lineage
