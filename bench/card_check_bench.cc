// The card checker on a card with 200 anchors into a 5,000-file commit, against `git cat-file
// --batch` reading the same 200 blobs in one process; and the commit list of an experiment with
// 5,000 commits (the route's `git log --numstat -n 301` through the Git runner and its reader)
// against the same `git log` run directly. The ratios are what to watch: the checker runs two
// Git commands per anchor.
#include <string>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "bench/benchkit.h"
#include "research/cmd/dovreld/lineage/card_check.h"
#include "research/cmd/dovreld/lineage/cards.h"
#include "research/cmd/dovreld/lineage/evolution.h"

namespace {

using namespace dovrel::dovreld::lineage;

constexpr int kFiles = 5000;
// Must not exceed kFiles: anchor i points at src/f<i>.py, which exists only for 1 to kFiles.
constexpr int kAnchors = 200;
constexpr int kCommits = 5000;

struct fixture {
  std::string dir;   // the repository
  std::string docs;  // the doc space with the card folder
  std::string sha;
  std::string batchInput;  // "<sha>:<path>" lines of the anchored files
};

// Builds the repository and card on the first call; later calls get the same object. The
// benchmarks call it before their timing loops, so the setup is not measured.
const fixture& Fixture() {
  static const fixture f = [] {
    fixture f;
    std::string tmp = *base::MakeTempDir("", "cardbench");
    f.dir = tmp + "/repo";
    f.docs = tmp + "/docs";
    const std::string git = "git -c user.name=b -c user.email=b@b ";
    // Each file holds the numbers 1 to 40, one per line, so the anchors' range 3-9 lies inside it.
    benchkit::Shell("mkdir -p " + f.dir + "/src && cd " + f.dir + " && git init -q -b exp/e && cd src && " +
                    "for i in $(seq " + std::to_string(kFiles) + "); do seq 40 > f$i.py; done && cd .. && git add . && " +
                    git + "commit -qm files");
    // fast-import needs its first commit to start from the files commit.
    std::string head = benchkit::Shell("git -C " + f.dir + " rev-parse HEAD");
    while (!head.empty() && head.back() == '\n') head.pop_back();
    // The stream declares fixed data lengths, so the payload must keep its size: i % 100 as two
    // digits plus a newline is 3 bytes, "99" for 4999 and "00" for 5000. Neighbouring commits
    // therefore differ, and each has a numstat line. fast-import moves only the branch; the hard
    // reset brings the index and work tree up to it.
    benchkit::Shell("cd " + f.dir + " && { for i in $(seq " + std::to_string(kCommits) + "); do "
                    "printf 'commit refs/heads/exp/e\\ncommitter b <b@b> %d +0000\\ndata 2\\nc\\n' $((1700000000 + i)); "
                    "[ $i = 1 ] && echo 'from " + head + "'; printf 'M 644 inline log.txt\\ndata 3\\n%02d\\n\\n' $((i % 100)); "
                    "done; } | git fast-import --quiet && git reset -q --hard");
    // Read after the import, so this is the branch tip. The imported commits touch only log.txt,
    // which leaves the anchored files as they were.
    f.sha = benchkit::Shell("git -C " + f.dir + " rev-parse HEAD");
    while (!f.sha.empty() && f.sha.back() == '\n') f.sha.pop_back();

    // BM_CheckCard rebuilds this path from the same 8 digits; change both together.
    const std::string rel = "exp/e/card/" + f.sha.substr(0, 8);
    const std::string card = f.docs + "/" + rel;
    (void)base::MkdirAll(card + "/probes", 0755);
    std::string md = "# e\n\n";
    for (int i = 1; i <= kAnchors; i++) {
      md += "第 " + std::to_string(i) + " 段见 [代码](code:src/f" + std::to_string(i) + ".py:3-9)。\n\n";
      f.batchInput += f.sha + ":src/f" + std::to_string(i) + ".py\n";
    }
    (void)base::WriteFileAtomic(card + "/card.md", md, 0644);
    (void)base::WriteFileAtomic(card + "/figure.mmd", "flowchart\nA[x]\nclick A \"code:src/f1.py:1\"\n", 0644);
    (void)base::WriteFileAtomic(card + "/probes/shape.py", "print(1)\n", 0644);
    (void)base::WriteFileAtomic(card + "/details.json",
                                R"({"rows": [{"key": "lr", "value": 1, "source": "code:src/f2.py:1"}]})", 0644);
    (void)base::WriteFileAtomic(tmp + "/batch.txt", f.batchInput, 0644);
    return f;
  }();
  return f;
}

expRepo Repo(const fixture& f) {
  return expRepo{.git = dovrel::workcopy::Git{.Home = "/nonexistent"}, .dir = f.dir, .head = "HEAD",
                 .source = "work_copy", .node = {}};
}

void BM_CheckCard(benchmark::State& state) {
  const fixture& f = Fixture();
  expRepo repo = Repo(f);
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    gitCode code(ctx, repo, f.sha);
    auto got = checkCard(f.docs, "exp/e/card/" + f.sha.substr(0, 8), f.sha, code);
    // A card that fails could be checked faster than a good one, so its time must not be reported
    // as a result.
    if (!got || !got->problems.empty()) state.SkipWithError("the card does not pass");
    benchmark::DoNotOptimize(got);
  }
}
// Wall-clock time, because the Git work runs in child processes that this process's own CPU time
// leaves out.
BENCHMARK(BM_CheckCard)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatFileBatch(benchmark::State& state) {
  const fixture& f = Fixture();
  // batch.txt lies beside docs, hence the parent folder. wc drains the blobs, so only a count
  // comes back.
  const std::string cmd = "git -C " + f.dir + " cat-file --batch < " + base::Dir(f.docs) + "/batch.txt | wc -c";
  for (auto _ : state) benchmark::DoNotOptimize(benchkit::Shell(cmd));
}
BENCHMARK(BM_CatFileBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommitList(benchmark::State& state) {
  const fixture& f = Fixture();
  expRepo repo = Repo(f);
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    // The newest 301 of 5,001 commits are all imported ones, so the numstat of the 5,000-file
    // commit stays out. The %x1e byte opens each record and %x1f parts its fields.
    auto log = repo.git.Run(ctx, repo.dir,
                            {"log", "--format=%x1e%H%x1f%P%x1f%an%x1f%aI%x1f%s", "--numstat", "-n", "301", "HEAD", "--"},
                            kGitOutputMax);
    if (!log) state.SkipWithError("git log failed");
    // SkipWithError does not leave the loop body, so a failed log is parsed as empty text instead
    // of being dereferenced.
    auto commits = parseLog(log ? *log : "");
    if (commits.size() != 301) state.SkipWithError("not 301 commits");
    benchmark::DoNotOptimize(commits);
  }
}
BENCHMARK(BM_CommitList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitLogDirect(benchmark::State& state) {
  const fixture& f = Fixture();
  // Keep the format and limit equal to those in BM_CommitList, or the ratio compares different
  // work.
  const std::string cmd = "git -C " + f.dir + " log --format=%x1e%H%x1f%P%x1f%an%x1f%aI%x1f%s --numstat -n 301 HEAD -- | wc -c";
  for (auto _ : state) benchmark::DoNotOptimize(benchkit::Shell(cmd));
}
BENCHMARK(BM_GitLogDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
