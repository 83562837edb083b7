// The research notes: run values from run folders laid out by the test, fairness between an
// experiment and its parent, the notes computation with its cache over the stand-in platform, the
// renderings and the note routes.
#include "research/cmd/dovreld/lineage/notes.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/files.h"
#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/dovreld/lineage/lineage_testing.h"
#include "research/internal/metrics/metrics.h"

namespace dovrel::dovreld::lineage {
namespace {

using ::testing::HasSubstr;

// The results' side of the notes: runs laid out by the test, by upper-cased issue identifier.
class fakeRuns final : public notesRuns {
 public:
  base::Result<std::vector<notesRun>> experimentRuns(const base::Context&, const caller&,
                                                     const std::string&) const override {
    return std::vector<notesRun>{};
  }
  // Counts the call before it can block, so a test may compare lists with the number of
  // computations. With hold set, the call reports its arrival through entered and then waits for
  // release, which lets a test keep a computation open as long as it needs.
  std::map<std::string, std::vector<notesRun>> projectRuns(const std::string&) const override {
    ++lists;
    if (hold) {
      entered.Set();
      release.Wait();
    }
    // The lock is taken after the wait, so a call that is being held does not keep a test from
    // changing byIssue. The map is returned as a copy.
    std::lock_guard lock(mu);
    return byIssue;
  }
  // Splits the metric at its first slash: "val/acc" becomes split "val" and name "acc", while
  // "acc" alone keeps an empty split. A goal other than exactly "min" counts as "max", and an
  // empty metric means there is none.
  std::optional<notesMetric> northStar(const std::string& metric, const std::string& goal) const override {
    if (metric.empty()) return std::nullopt;
    notesMetric m{.Name = metric, .Goal = goal == "min" ? "min" : "max"};
    if (size_t slash = metric.find('/'); slash != std::string::npos) {
      m.Split = metric.substr(0, slash);
      m.Name = metric.substr(slash + 1);
    }
    return m;
  }

  mutable std::mutex mu;
  std::map<std::string, std::vector<notesRun>> byIssue;  // newest first
  // Mutable, like the mutex and the events, because the interface's methods are const and still
  // have to count and signal.
  mutable std::atomic<int> lists{0};
  std::atomic<bool> hold{false};
  mutable base::Event entered, release;
};

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  // A fatal assertion returns from this helper alone; the caller goes on after a failed write.
  ASSERT_TRUE(base::WriteFileAtomic(path, text, mode)) << path;
}

// One run as the test lays it out.
struct runSpec {
  std::string id;
  std::vector<double> values;  // of val/acc, by step
  // By default runs share one config without a seed, so they are comparable with each other.
  // nullopt leaves params.json out altogether.
  std::optional<std::string> params = std::string("{\"lr\":0.1}");
  bool succeeded = true;
  bool smoke = false;
  std::string split = "val";
  std::string state = "finished";
  // Unset means that the manifest knows no exit status, which is different from a status of 0.
  std::optional<int64_t> exit;
  std::string log;
  std::string startedAt = "2026-01-01T00:00:00Z";
};

// Writes the run's folder below dir and answers the run.
notesRun layRun(const std::string& dir, const runSpec& s) {
  const std::string d = dir + "/" + s.id;
  EXPECT_TRUE(base::MkdirAll(d, 0755));
  std::string rows;
  for (size_t i = 0; i < s.values.size(); ++i) {
    // Steps count from 1, so a value of 0.5 in first place gives the row of step 1, name acc and
    // the run's split. The name is fixed; a test that wants a run without the metric changes the
    // split or leaves the values empty.
    rows += "{\"step\":" + std::to_string(i + 1) + ",\"name\":\"acc\",\"split\":\"" + s.split +
            "\",\"value\":" + metrics::FormatFloat(s.values[i]) + "}\n";
  }
  // Without values there is no metrics.jsonl at all, rather than an empty one. The same holds for
  // params.json and output.log below, so a run laid out with none of them is just a folder.
  if (!s.values.empty()) writeFile(d + "/metrics.jsonl", rows, 0644);
  if (s.params) writeFile(d + "/params.json", *s.params, 0644);
  if (!s.log.empty()) writeFile(d + "/output.log", s.log, 0644);
  notesRun r{.RunID = s.id, .Dir = d, .Succeeded = s.succeeded, .Smoke = s.smoke};
  // The manifest is filled in memory and not written to the folder: state, exit status and start
  // time reach the notes through the run itself, the metrics, parameters and log through the
  // files.
  r.Manifest.state = s.state;
  r.Manifest.exit_status = s.exit;
  r.Manifest.started_at = s.startedAt;
  return r;
}

const notesMetric kAcc{.Name = "acc", .Split = "val", .Goal = "max"};

class RunValues : public ::testing::Test {
 protected:
  // Lays the runs out in a folder of their own.
  std::vector<notesRun> Lay(const std::vector<runSpec>& specs) {
    // Cases reuse ids such as r1 with other contents while they share the fixture's cache. A
    // numbered folder for each call keeps their paths apart, so that one case cannot be answered
    // with the values of another.
    const std::string dir = tmp.path() + "/" + std::to_string(++sets_);
    std::vector<notesRun> out;
    for (const runSpec& s : specs) out.push_back(layRun(dir, s));
    return out;
  }
  int sets_ = 0;
  dovreld::testing::TempDir tmp;
  notesCache cache;
};

// Runs that share the parameters of the newest usable run are grouped by seed, the newest run with
// a value stands for its seed, and the value is the mean over the groups. Seeds 1, 2, 1 with 1, 3,
// 100 give (1 + 3) / 2 = 2 from 2 seeds; the 100 is an older run of seed 1.
TEST_F(RunValues, SeedGroupsMeanAndSpread) {
  auto seed = [](int n) { return "{\"lr\":0.1,\"seed\":" + std::to_string(n) + "}"; };
  struct {
    const char* name;
    std::vector<runSpec> runs;  // newest first
    std::optional<notesMetric> metric;
    // nullopt stands for no value, which goes together with 0 seeds.
    std::optional<double> value;
    int64_t seeds;
    // The sample deviation, dividing by n - 1: for 1 and 3 it is sqrt((1 + 1) / 1) = sqrt(2),
    // where dividing by n would give 1. A single group has no spread, so the field is then unset
    // rather than 0.
    std::optional<double> spread;
  } cases[] = {
      {"no metric", {{.id = "r1", .values = {1}}}, std::nullopt, std::nullopt, 0, std::nullopt},
      {"seeds 1, 2, 1: the older seed 1 is left out",
       {{.id = "r3", .values = {1}, .params = seed(1)}, {.id = "r2", .values = {3}, .params = seed(2)},
        {.id = "r1", .values = {100}, .params = seed(1)}},
       kAcc, 2, 2, std::sqrt(2.0)},
      {"a different config or no params.json does not count",
       {{.id = "r3", .values = {1}, .params = seed(1)}, {.id = "r2", .values = {9}, .params = "{\"lr\":0.2,\"seed\":2}"},
        {.id = "r1", .values = {9}, .params = std::nullopt}},
       kAcc, 1, 1, std::nullopt},
      {"without seeds each run is a group of its own",
       {{.id = "r2", .values = {2}}, {.id = "r1", .values = {4}}}, kAcc, 3, 2, std::sqrt(2.0)},
      {"the chosen run without params stands alone",
       {{.id = "r2", .values = {2}, .params = std::nullopt}, {.id = "r1", .values = {4}}}, kAcc, 2, 1, std::nullopt},
      {"number and text seeds that print alike are one seed",
       {{.id = "r2", .values = {2}, .params = seed(7)}, {.id = "r1", .values = {4}, .params = "{\"lr\":0.1,\"seed\":\"7\"}"}},
       kAcc, 2, 1, std::nullopt},
      {"a seed without value leaves it to an older run",
       {{.id = "r3", .values = {5}, .params = seed(1)}, {.id = "r2", .values = {}, .params = seed(2)},
        {.id = "r1", .values = {7}, .params = seed(2)}},
       kAcc, 6, 2, std::sqrt(2.0)},
      {"the metric under another split: the next run has it",
       {{.id = "r2", .values = {9}, .split = "test"}, {.id = "r1", .values = {4}}}, kAcc, 4, 1, std::nullopt},
      {"goal min takes the smallest of the whole series",
       {{.id = "r1", .values = {5, 1, 3}}}, notesMetric{.Name = "acc", .Split = "val", .Goal = "min"}, 1, 1, std::nullopt},
      {"goal max the largest", {{.id = "r1", .values = {5, 1, 3}}}, kAcc, 5, 1, std::nullopt},
      {"failed and smoke runs give nothing",
       {{.id = "r2", .values = {9}, .succeeded = false}, {.id = "r1", .values = {9}, .smoke = true}}, kAcc,
       std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expValue v = experimentValue(cache, Lay(c.runs), c.metric);
    EXPECT_EQ(v.Value, c.value);
    EXPECT_EQ(v.Seeds, c.seeds);
    // Has to be fatal: the check below dereferences v.Spread, which must not happen when it is
    // empty.
    ASSERT_EQ(v.Spread.has_value(), c.spread.has_value());
    if (c.spread) {
      EXPECT_NEAR(*v.Spread, *c.spread, 1e-12);
    }
  }
}

TEST_F(RunValues, OnlyTwentyPassingRunsAreExamined) {
  std::vector<runSpec> specs;
  // Counts down because the notes expect the newest run first: specs[0] is r25 and specs[24] is
  // r01.
  for (int i = 25; i >= 1; --i) {
    char id[8];
    std::snprintf(id, sizeof id, "r%02d", i);
    specs.push_back({.id = id, .values = {}});
  }
  // Index 20 is r05. Twenty passing runs without a value come before it, so the search ends before
  // reaching it and there is no value.
  specs[20].values = {1};  // the 21st newest
  EXPECT_FALSE(experimentValue(cache, Lay(specs), kAcc).Value);
  // Index 19 is r06, the last run within the limit. r05 still has its 1, and as runs without seeds
  // are groups of their own, counting it too would give the mean 1.5 instead of 2.
  specs[19].values = {2};  // the 20th
  EXPECT_EQ(experimentValue(cache, Lay(specs), kAcc).Value, 2);
}

TEST_F(RunValues, BrokenFilesMeanNoValueAndAreReadAgain) {
  // Empty values leave metrics.jsonl out, which is the first of the three stages below.
  std::vector<notesRun> runs = Lay({{.id = "r1", .values = {}}});
  const std::string file = runs[0].Dir + "/metrics.jsonl";
  // Missing, then a line of no row, then the row: only a readable file is remembered.
  EXPECT_FALSE(runBest(cache, runs[0].Dir, kAcc));
  writeFile(file, "{not json\n", 0644);
  EXPECT_FALSE(runBest(cache, runs[0].Dir, kAcc));
  writeFile(file, "{\"step\":1,\"name\":\"acc\",\"split\":\"val\",\"value\":0.5}\n", 0644);
  EXPECT_EQ(runBest(cache, runs[0].Dir, kAcc), 0.5);
  // FIFOs in a run folder are no files: reading them would wait for a writer.
  std::vector<notesRun> fifo = Lay({{.id = "r2", .values = {}, .params = std::nullopt}});
  for (const char* name : {"/metrics.jsonl", "/params.json", "/output.log"}) {
    // mkfifo fails when the path exists. That is why this run is laid out without values,
    // parameters and log: none of the three names is taken yet.
    ASSERT_EQ(::mkfifo((fifo[0].Dir + name).c_str(), 0644), 0);
  }
  EXPECT_FALSE(runBest(cache, fifo[0].Dir, kAcc));
  EXPECT_EQ(runParams(cache, fifo[0].Dir), nullptr);
  // The manifest has no exit status or signal and its state is finished, so without a readable log
  // nothing is left to report.
  EXPECT_EQ(crashReason(fifo[0]), "");
  // A params.json that is no object is no parameters.
  writeFile(runs[0].Dir + "/params.json", "[1]", 0644);
  EXPECT_EQ(runParams(cache, runs[0].Dir), nullptr);
}

// Proves a cache hit by changing the remembered value: an answer of 42 can come from the table
// alone, as the file says 1.
TEST_F(RunValues, ValuesAreCachedByTheFilesSizeAndTime) {
  std::vector<notesRun> runs = Lay({{.id = "r1", .values = {1}}});
  EXPECT_EQ(runBest(cache, runs[0].Dir, kAcc), 1);
  {
    // The block gives the lock back before the next runBest, which works on the same tables.
    std::lock_guard lock(cache.mu());
    ASSERT_EQ(cache.tables().best.size(), 1u);
    cache.tables().best.begin()->second.v = 42;  // what a second read would not find
  }
  EXPECT_EQ(runBest(cache, runs[0].Dir, kAcc), 42);
  // The rewritten file no longer matches what was remembered about it, so the planted 42 gives way
  // to the new row.
  writeFile(runs[0].Dir + "/metrics.jsonl",
                              "{\"step\":1,\"name\":\"acc\",\"split\":\"val\",\"value\":7.25}\n", 0644);
  EXPECT_EQ(runBest(cache, runs[0].Dir, kAcc), 7.25);
  // Invalidating the notes keeps the run values.
  cache.invalidate();
  cache.invalidate();
  cache.invalidate();
  // The generation starts at 0 in a new cache and grows by one with each call, also when there is
  // nothing left to drop.
  EXPECT_EQ(cache.generation(), 3u);
  std::lock_guard lock(cache.mu());
  // Still one entry: the rewrite replaced the value of the same file instead of adding a second,
  // and the three invalidations left it alone.
  EXPECT_EQ(cache.tables().best.size(), 1u);
}

TEST_F(RunValues, CrashReasonsAndLogTails) {
  std::string longLines;
  // Three lines of 200 a, b and c, joined by line breaks, make 602 characters. The last 300 are
  // the 200 c, one line break and 99 b, which is what the case expects behind the ellipsis.
  for (int i = 0; i < 3; ++i) longLines += std::string(200, 'a' + i) + "\n";
  // A reason is a heading, followed by a colon and the log's tail when there is one. With the log
  // of the first case the non-blank lines are one, two, three and four; the last three remain,
  // without trailing blanks or the carriage return.
  struct {
    const char* name;
    runSpec run;
    std::string want;
  } cases[] = {
      {"exit status with the last three non-blank lines",
       {.id = "a", .exit = 137, .log = "one\ntwo\nthree  \r\n\nfour\n\n   \n"}, "退出码 137：\ntwo\nthree\nfour"},
      {"exit status 0 is a reason too", {.id = "b", .exit = 0}, "退出码 0"},
      {"a lost run without status", {.id = "c", .state = "lost", .log = "last words\n"}, "运行中断，没有退出状态：\nlast words"},
      {"terminal escapes and control characters are dropped",
       {.id = "d", .log = "\x1b]0;title\x07\x1b[1;31mKilled\x1b[0m\tnow\x07\x01\n"}, "Killed\tnow"},
      {"a long tail keeps its last 300 characters", {.id = "e", .log = longLines},
       "…" + std::string(99, 'b') + "\n" + std::string(200, 'c')},
      {"nothing to say", {.id = "f", .log = ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so their ids must differ. Case b writes no output.log; under the
    // id of case a it would find that case's log and report its lines.
    EXPECT_EQ(crashReason(layRun(tmp.path(), c.run)), c.want);
  }
  notesRun signalled = layRun(tmp.path(), {.id = "g"});
  // runSpec has no field for a signal, so it is set on the finished run. No exit status or log is
  // present, and the signal alone makes the reason.
  signalled.Manifest.signal = "SIGKILL";
  EXPECT_EQ(crashReason(signalled), "被信号 SIGKILL 终止");
}

// Builds one row of a card comparison. The defaults describe a change from a to b without a label,
// so a test spells out just what matters to it.
detailView row(std::string key, std::string diff, std::string before = "a", std::string value = "b",
               std::string label = "") {
  return detailView{.key = std::move(key), .label = std::move(label), .value = std::move(value),
                    .diff = std::move(diff), .before = std::move(before)};
}

TEST(Fairness, TagsReasonsAndChangePhrases) {
  // The word before the first separator decides, with case and outer blanks ignored: "Seed" is
  // about seeds and " splits " about data. "_eval" begins with a separator and "evalset" is
  // another word, so both have no tag.
  struct {
    const char* key;
    const char* tag;
  } keys[] = {{"eval_protocol", "evaluation"}, {"Seed", "seeds"},   {"_eval", ""},       {"evaluation-set", "evaluation"},
              {"evalset", ""},                 {"data.v2", "data"}, {" splits ", "data"}, {"model_size", ""}};
  for (const auto& k : keys) EXPECT_EQ(tagOfKey(k.key), k.tag) << k.key;

  cardDiff d;
  d.rows = {row("eval_protocol", "changed", "top1", "top5"), row("eval_extra", "changed"), row("model_size", "changed"),
            row("lr", "same"), row("cap", "changed")};
  // Tags are given by key, apart from the rows. "Evaluation" with a capital is not the known tag,
  // so the change of cap does not count, and lr has neither a tag nor a change.
  d.tags = {{"eval_protocol", "evaluation"}, {"eval_extra", "evaluation"}, {"model_size", "data"}, {"cap", "Evaluation"}};
  verdict v = fairness(&d, 3, 1);
  EXPECT_FALSE(v.comparable);
  EXPECT_TRUE(v.checked);
  // One part for each kind of unfair change, naming the first row of that kind: eval_extra changed
  // too but is not mentioned. model_size counts as data by its given tag, although tagOfKey finds
  // nothing in its name.
  EXPECT_EQ(v.whyNot, "评测协议变了（eval_protocol top1→top5）；数据变了（model_size a→b）");
  EXPECT_EQ(v.seedNote, "种子数不同（3 对 1）");

  // Without a comparison the verdict is comparable but unchecked, so a reader of comparable has to
  // look at checked as well to tell "found fair" from "not compared".
  verdict none = fairness(nullptr, 0, 3);
  EXPECT_TRUE(none.comparable);
  EXPECT_FALSE(none.checked);
  // The counts 0 and 3 differ, yet there is no note: a side without seeds has no value to compare.
  EXPECT_EQ(none.seedNote, "");

  cardDiff five;
  five.rows = {row("a", "changed"), row("params", "changed"), row("b", "added", "", "  x \n  y  "),
               row("c", "removed", "", "", "Label C"), row("d", "changed"), row("e", "changed")};
  // The first three changes are spelled out and the rest is counted: a, b, c, d and e make 5,
  // because the params row is skipped. White space inside a value shrinks to single blanks, and a
  // label replaces the key where there is one.
  EXPECT_EQ(five.changePhrase(), "a a→b；加 b x y；去掉 Label C 等 5 项");
  cardDiff onlyParams;
  onlyParams.rows = {row("params", "changed")};
  EXPECT_EQ(onlyParams.changePhrase(), "");

  EXPECT_EQ(clip(std::string(16, 'x'), 16), std::string(16, 'x'));
  // The ellipsis comes on top of the limit, so a clipped text is one character longer than it. A
  // text of exactly 16 characters stays whole.
  EXPECT_EQ(clip(std::string(17, 'x'), 16), std::string(16, 'x') + "…");
  // The limit counts characters, not bytes: these five take three bytes each in UTF-8, and a cut
  // after 4 bytes would split the second one.
  EXPECT_EQ(clip("中文中文中", 4), "中文中文…");
}

// The notes of threads over the stand-in platform, with runs laid out by the test.
class Notes : public Lineage {
 protected:
  void SetUp() override {
    // Set before the base class's SetUp, so that what is built there already runs on the manual
    // clock.
    clock = &manual;
    Lineage::SetUp();
    // A fatal failure in the base class's SetUp returns from that function alone. Going on would
    // use parts that may not have been built.
    if (HasFatalFailure()) return;
    // Puts a service that reads its runs from the fake in place of the earlier one. It needs the
    // copies and the finder of the base class, so it can come only after that SetUp.
    svc = std::make_unique<lineageService>(Core(), *copies, finder, log.log(), lineageParts{.notes = &runs});
    auto t = Service().handleThreadCreate(
        ctx, Owner(), {.project = "alpha", .slug = "t", .title = "Faster loader", .metric_name = "val/acc", .metric_goal = "max"});
    ASSERT_TRUE(t) << t.error().message();
    thread = t->thread;
  }

  // Adds an experiment of the thread (or of another) with its lineage row and derived_from edge.
  dovrelapi::LineageNode Exp(const std::string& slug, const std::string& createdAt, const std::string& state,
                             const std::string& op = "tune", const dovrelapi::LineageNode* parent = nullptr,
                             std::string threadID = "") {
    fp::Issue issue = fake.AddIssue(ws.id, "Try " + slug, alpha.id);
    // Without a thread given, the experiment belongs to the fixture's thread. A given id is stored
    // as it is and need not name an existing thread.
    if (threadID.empty()) threadID = thread.issue_id;
    dovrelapi::LineageNode n{.issue_id = issue.id, .identifier = issue.identifier, .title = "Try " + slug,
                             .project_id = alpha.id, .kind = "experiment", .slug = slug, .state = state,
                             .thread_issue_id = threadID, .op = op, .intent = "intent of " + slug,
                             .created_at = createdAt, .updated_at = createdAt};
    // The parent issue is the thread. What the experiment was derived from is recorded apart, in
    // the edge below.
    n.parent_issue_id = threadID;
    fake.PutRow("lineage", base::WriteRecord(n), "issue_id");
    if (parent != nullptr) {
      // The edge points from the derived experiment to the one it started from; turned round, the
      // parent would appear as the child.
      fake.PutRow("lineage_edges", {{"id", base::NewUUID()}, {"from_issue", n.issue_id}, {"to_issue", parent->issue_id},
                                    {"kind", "derived_from"}, {"note", ""}, {"op", op}, {"created_at", createdAt}});
    }
    return n;
  }
  // Gives the experiment a ready card whose details.json holds rows (key, value, tag).
  void Card(dovrelapi::LineageNode& n, const std::vector<std::array<std::string, 3>>& rows) {
    const std::string sha = std::string(40, 'a');
    const std::string id = fake.AddCard(n.issue_id, sha, n.slug);
    // Changes the caller's node too, which is passed by reference, and then stores the row again
    // under the same issue_id.
    n.card = dovrelapi::LineageCard{.id = id, .sha = sha, .state = "ready"};
    fake.PutRow("lineage", base::WriteRecord(n), "issue_id");
    nlohmann::ordered_json details = {{"rows", nlohmann::ordered_json::array()}};
    for (const auto& [key, value, tag] : rows) {
      details["rows"].push_back({{"key", key}, {"label", ""}, {"value", value}, {"source", "config:c.yaml#" + key},
                                 {"tag", tag}});
    }
    // The folder goes by the experiment's slug, so two experiments with cards need different slugs
    // within a test.
    const std::string dir = docs() + "/cards/" + n.slug;
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    writeFile(dir + "/details.json", details.dump(), 0644);
  }
  void Runs(const dovrelapi::LineageNode& n, const std::vector<runSpec>& specs) {
    std::vector<notesRun> list;
    // The experiments of a test share one runs folder, so run ids must be unique across them; a
    // repeated id would overwrite the other run's files.
    for (const runSpec& s : specs) list.push_back(layRun(tmp.path() + "/runs", s));
    std::lock_guard lock(runs.mu);
    // Replaces the experiment's earlier list. The specs must come newest first, since the order is
    // kept as given.
    runs.byIssue[base::ToUpper(n.identifier)] = std::move(list);
  }
  nlohmann::ordered_json NotesJSON() {
    auto r = Service().handleThreadNotes(ctx, Owner(), {.ref = "t", .project = "alpha"});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->Value : nlohmann::ordered_json();
  }
  threadInput Input() {
    // A snapshot of the thread's lineage at this moment. Tests change it or keep it across a write
    // to see what the computation does with input that differs from the stored rows.
    auto in = threadOfRef(Service(), ctx, Owner(), "t", "alpha", "");
    EXPECT_TRUE(in) << in.error().message();
    return in.value_or(threadInput{});
  }

  // Time moves by Advance alone, so the cache's age limit can be tested to the second without
  // sleeping.
  base::ManualClock manual{base::Time(std::chrono::seconds(1800000000))};
  fakeRuns runs;
  dovrelapi::LineageNode thread;
};

TEST_F(Notes, AttemptsStatesValuesAndTheBest) {
  auto base = Exp("base", "2026-01-02T00:00:00Z", "finalized", "base");
  auto b = Exp("b", "2026-01-03T00:00:00Z", "finalized", "tune", &base);
  auto a = Exp("a", "2026-01-04T00:00:00Z", "running", "tune", &b);
  auto gone = Exp("gone", "2026-01-05T00:00:00Z", "abandoned", "new", &base);
  auto crash = Exp("crash", "2026-01-06T00:00:00Z", "running", "fix", &base);
  // Belongs to another thread and has no runs, so it can serve as a parent that is found but has
  // no value.
  auto other = Exp("other", "2026-01-01T00:00:00Z", "finalized", "base", nullptr, "another-thread");
  auto child = Exp("child", "2026-01-07T00:00:00Z", "running", "new", &other);
  Runs(base, {{.id = "20260102-1", .values = {0.5}}});
  // Two seeds with 0.7 and 0.9: the mean is 0.8, the difference to base 0.8 - 0.5 = 0.3, and the
  // sample deviation about 0.141, which the text rounds to 0.14.
  Runs(b, {{.id = "20260103-2", .values = {0.7}, .params = "{\"seed\":1}"},
           {.id = "20260103-1", .values = {0.9}, .params = "{\"seed\":2}"}});
  // The newest run failed but an older one passed, so the attempt is not crashed. Its 0.95 is
  // above the 0.8 of b, yet b is named best, since an experiment still running is not a candidate.
  Runs(a, {{.id = "20260110-2", .values = {0.1}, .succeeded = false, .exit = 1, .startedAt = "2026-01-10T00:00:00Z"},
           {.id = "20260110-1", .values = {0.95}}});
  // Both runs failed, which makes the attempt crashed; the reason comes from the newest, status
  // 137, not from the older status 1.
  Runs(crash, {{.id = "20260106-2", .succeeded = false, .exit = 137, .log = "boom 」end\n"},
               {.id = "20260106-1", .succeeded = false, .exit = 1}});

  nlohmann::ordered_json out = NotesJSON();
  EXPECT_EQ(out["metric"], "val/acc");
  std::map<std::string, nlohmann::ordered_json> bySlug;
  // Indexed by slug, so the checks do not depend on the order of the list.
  for (const auto& e : out["notes"]) bySlug[e["experiment"]["slug"]] = e;
  EXPECT_FALSE(bySlug.contains("other")) << "an experiment of another thread is no attempt";
  EXPECT_EQ(bySlug["base"]["state"], "kept");
  // Compared with a tolerance because 0.7, 0.9 and 0.8 have no exact binary form.
  EXPECT_NEAR(bySlug["b"]["result"]["value"].get<double>(), 0.8, 1e-12);
  EXPECT_EQ(bySlug["b"]["result"]["seeds"], 2);
  EXPECT_NEAR(bySlug["b"]["result"]["delta"].get<double>(), 0.3, 1e-12);
  EXPECT_EQ(bySlug["b"]["result"]["seed_note"], "种子数不同（2 对 1）");
  EXPECT_EQ(bySlug["b"]["change"], "intent of b") << "without cards the change is the intent";
  EXPECT_EQ(bySlug["a"]["state"], "running") << "a newer failure over a success is still running";
  EXPECT_EQ(bySlug["a"]["at"], "2026-01-10T00:00:00Z") << "the newest run started after creation";
  EXPECT_EQ(bySlug["gone"]["state"], "abandoned");
  EXPECT_EQ(bySlug["crash"]["state"], "crashed");
  EXPECT_EQ(bySlug["crash"]["reason"], "退出码 137：\nboom 」end");
  EXPECT_EQ(bySlug["crash"]["result"]["value"], nullptr);
  EXPECT_EQ(bySlug["child"]["result"]["delta"], nullptr) << "a parent of another thread without value";
  EXPECT_EQ(bySlug["child"]["result"]["comparable"], true);
  EXPECT_EQ(bySlug["child"]["result"]["checked"], false);

  auto text = Service().handleThreadNotes(ctx, Owner(), {.ref = "t", .project = "alpha", .format = "text"});
  ASSERT_TRUE(text);
  const std::string rendered = text->Value["text"];
  EXPECT_THAT(rendered, HasSubstr("目前最好：b val/acc 0.8（比基线 +0.3；2 个种子 ±0.14；种子数不同（2 对 1））\n"));
  // The line quotes the log's last words without the exit status. The closing corner bracket
  // within the log becomes the inner kind, so that it cannot end the quotation early.
  EXPECT_THAT(rendered, HasSubstr("- crash [修 bug] intent of crash → 没有数值 · 崩溃：「boom 』end」\n"));
  // Any other format answers JSON.
  auto upper = Service().handleThreadNotes(ctx, Owner(), {.ref = "t", .project = "alpha", .format = "TEXT"});
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->Value.contains("notes"));
}

TEST_F(Notes, BestSkipsNothingWithoutAComparisonAndFollowsTheGoal) {
  auto base = Exp("base", "2026-01-02T00:00:00Z", "finalized", "base");
  auto x = Exp("x", "2026-01-03T00:00:00Z", "finalized", "tune", &base);
  auto y = Exp("y", "2026-01-04T00:00:00Z", "finalized", "tune", &base);
  Runs(base, {{.id = "1", .values = {0.5}}});
  Runs(x, {{.id = "2", .values = {0.4}}});
  Runs(y, {{.id = "3", .values = {0.4}}});
  threadInput in = Input();
  // Changes the copy in memory; the stored thread still says max. computeThread works from the
  // input it is handed, so one layout serves for both goals and for no metric.
  in.thread.metric_goal = "min";
  threadResultPtr r = computeThread(Service(), ctx, Owner(), in);
  ASSERT_TRUE(r->Best);
  // x and y both have 0.4 and x was created a day earlier. Its difference to base is 0.4 - 0.5 =
  // -0.1, an improvement under min although negative.
  EXPECT_EQ(r->Best->experiment.slug, "x") << "equal values keep the attempt order";
  EXPECT_NEAR(*r->Best->delta_vs_base, -0.1, 1e-12);
  in.thread.metric_goal = "max";
  // With max the base itself wins with 0.5 against 0.4: the starting point may be the best.
  EXPECT_EQ(computeThread(Service(), ctx, Owner(), in)->Best->experiment.slug, "base");
  in.thread.metric_name = "";
  EXPECT_FALSE(computeThread(Service(), ctx, Owner(), in)->Best) << "no metric, no best";
}

TEST_F(Notes, FairnessFromTheCardsAndTheBestComparableAttempt) {
  auto base = Exp("base", "2026-01-02T00:00:00Z", "finalized", "base");
  auto evalChange = Exp("evalchange", "2026-01-03T00:00:00Z", "finalized", "tune", &base);
  auto fair = Exp("fair", "2026-01-04T00:00:00Z", "finalized", "tune", &base);
  Card(base, {{"eval_protocol", "top1", ""}, {"lr", "0.1", ""}, {"seed", "1", ""}});
  Card(evalChange, {{"eval_protocol", "top5", ""}, {"lr", "0.1", ""}, {"seed", "1", ""}});
  // The seed row carries a tag with a capital letter and the same value as in base. lr has no tag,
  // so its change is named in the notes but does not make the result unfair.
  Card(fair, {{"eval_protocol", "top1", ""}, {"lr", "0.2", ""}, {"seed", "1", "Evaluation"}});
  Runs(base, {{.id = "1", .values = {0.5}}});
  Runs(evalChange, {{.id = "2", .values = {0.9}}});
  Runs(fair, {{.id = "3", .values = {0.7}}});

  nlohmann::ordered_json out = NotesJSON();
  std::map<std::string, nlohmann::ordered_json> bySlug;
  for (const auto& e : out["notes"]) bySlug[e["experiment"]["slug"]] = e;
  const auto& unfair = bySlug["evalchange"];
  // With both cards ready the change comes from their comparison and takes the place of the
  // intent.
  EXPECT_EQ(unfair["change"], "eval_protocol top1→top5");
  EXPECT_EQ(unfair["result"]["comparable"], false);
  EXPECT_EQ(unfair["result"]["checked"], true);
  EXPECT_EQ(unfair["result"]["why_not"], "评测协议变了（eval_protocol top1→top5）");
  EXPECT_EQ(bySlug["fair"]["change"], "lr 0.1→0.2");
  EXPECT_EQ(bySlug["fair"]["result"]["comparable"], true) << "a tag is compared exactly";

  auto summary = Service().handleLineageSummary(ctx, Owner(), {.thread = "t", .project = "alpha"});
  ASSERT_TRUE(summary) << summary.error().message();
  const auto& best = summary->threads[0]["best"];
  // The 0.9 of evalchange is higher but was measured under another protocol, so the 0.7 of fair is
  // the best. The higher value is not dropped; it appears beside it with its reason.
  EXPECT_EQ(best["experiment"]["slug"], "fair");
  EXPECT_EQ(best["checked"], true);
  EXPECT_EQ(best["higher_unfair"]["experiment"]["slug"], "evalchange");
  EXPECT_EQ(best["higher_unfair"]["why_not"], "评测协议变了（eval_protocol top1→top5）");
  // The comparisons are kept across computations, by the two cards' versions.
  std::lock_guard lock(Service().notes().mu());
  // One comparison for each experiment with a parent. base has none, and the second route adds no
  // entry for the same pairs of cards.
  EXPECT_EQ(Service().notes().tables().cmp.size(), 2u);
}

TEST_F(Notes, ThreadOfTheWorkingDirectory) {
  auto e = Exp("e", "2026-01-02T00:00:00Z", "running");
  const std::string dir = root + "/projects/alpha/code/e";
  finder.at[dir] = dovrelapi::WorkCopy{.id = "wc", .issue_id = e.issue_id, .issue_identifier = e.identifier,
                                       .project = "alpha"};
  // The working directory lies one level below the registered copy, so the copy must be found from
  // a folder inside it. From there the way leads through the experiment to its thread.
  auto text = Service().handleThreadNotes(ctx, Owner(), {.ref = "-", .cwd = dir + "/src", .format = "text"});
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->Value["text"],
            "线 t（" + thread.identifier + "）：Faster loader · 进行中\n"
            "北极星指标：val/acc（越大越好）\n"
            "目前最好：还没有保留的实验有数值\n"
            "尝试（新到旧）：\n"
            "- e [调参] intent of e → 还没有结果 · 在做\n");
}

TEST_F(Notes, OneComputationForConcurrentRequestsAndFreshAfterWrites) {
  auto e = Exp("e", "2026-01-02T00:00:00Z", "running");
  Runs(e, {{.id = "1", .values = {0.5}}});
  // Read before the state change further down, and used again after it on purpose, as the input of
  // a caller that is behind.
  const threadInput in = Input();
  runs.hold = true;
  threadResultPtr first, second;
  std::thread a([&] { first = *threadResultOf(Service(), ctx, Owner(), in); });
  // The first request is now inside projectRuns, so its flight is under way before the second
  // thread starts.
  runs.entered.Wait();
  std::thread b([&] { second = *threadResultOf(Service(), ctx, Owner(), in); });
  // The second request joins the flight of the first (it holds a share of it while waiting).
  ASSERT_TRUE(base::Eventually([&] {
    std::lock_guard lock(Service().notes().mu());
    auto& flights = Service().notes().tables().flights;
    return flights.size() == 1 && flights.begin()->second.use_count() > 3;
  }));
  runs.release.Set();
  // Both threads are joined before first and second are read, since nothing else orders those
  // writes with the checks.
  a.join();
  b.join();
  runs.hold = false;
  EXPECT_EQ(runs.lists, 1);
  // Compares pointers: both requests hold the same result, not two equal ones.
  EXPECT_EQ(first, second);

  // Served from the cache for 10 s; recomputed after that, and after any lineage write.
  manual.Advance(std::chrono::seconds(9));
  EXPECT_EQ(*threadResultOf(Service(), ctx, Owner(), in), first);
  // The ninth second was still served from the cache; at exactly 10 s the entry is too old, so the
  // limit itself no longer counts as fresh.
  manual.Advance(std::chrono::seconds(1));
  threadResultPtr later = *threadResultOf(Service(), ctx, Owner(), in);
  EXPECT_NE(later, first);
  EXPECT_EQ(runs.lists, 2);
  auto st = Service().handleThreadState(ctx, Owner(), {.ref = "t", .project = "alpha", .to = "paused"});
  ASSERT_TRUE(st) << st.error().message();
  // A caller that read the lineage before the write gets a result that is not kept.
  EXPECT_NE(*threadResultOf(Service(), ctx, Owner(), in), later);
  EXPECT_EQ(runs.lists, 3);
  {
    std::lock_guard lock(Service().notes().mu());
    EXPECT_TRUE(Service().notes().tables().threads.empty());
  }
  // Input read after the write gives a result that is kept: the two calls below share one pointer
  // and raise the count by just one, to 4.
  threadInput fresh = Input();
  threadResultPtr now = *threadResultOf(Service(), ctx, Owner(), fresh);
  EXPECT_EQ(now->Thread.state, "paused");
  EXPECT_EQ(*threadResultOf(Service(), ctx, Owner(), fresh), now);
  EXPECT_EQ(runs.lists, 4);
}

TEST_F(Notes, ThreadWithoutLocalProjectIsNotCached) {
  threadInput in = Input();
  in.scope.reset();
  // Holding the first result keeps its memory in use, so a different pointer below really means a
  // second computation.
  threadResultPtr r = *threadResultOf(Service(), ctx, Owner(), in);
  EXPECT_FALSE(r->complete);
  EXPECT_NE(*threadResultOf(Service(), ctx, Owner(), in), r);
}

TEST_F(Notes, HumanNotesAndAiNotes) {
  auto e = Exp("e", "2026-01-02T00:00:00Z", "running");
  const std::string cjk2000 = [] {
    std::string s;
    // Takes 6000 bytes in UTF-8, so the accepted case shows that the limit counts characters. One
    // more x makes 2001 and is refused.
    for (int i = 0; i < 2000; ++i) s += "字";
    return s;
  }();
  struct {
    const char* name;
    std::string text;
    // An empty code marks a case that must be accepted.
    std::string code, message;
  } cases[] = {
      {"white space only", " \n\t ", "invalid_request", "笔记不能是空的。"},
      {"2001 characters", cjk2000 + "x", "invalid_request", "笔记太长了（最多 2000 个字）。"},
      {"2000 CJK characters", cjk2000, "", ""},
      {"stored trimmed", "  look at lr  ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = Service().handleThreadNoteCreate(ctx, Owner(), {.ref = "t", .project = "alpha", .text = c.text});
    if (!c.code.empty()) {
      ASSERT_FALSE(n);
      EXPECT_EQ(errOf(n.error()).Code, c.code);
      EXPECT_EQ(errOf(n.error()).Message, c.message);
      continue;
    }
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->text, base::TrimSpace(c.text));
    EXPECT_EQ(n->kind, "note");
    EXPECT_EQ(n->author_id, owner.id);
  }
  // Naming an experiment on the thread routes, or a thread on the AI note, is refused.
  auto notThread = Service().handleThreadNoteCreate(ctx, Owner(), {.ref = e.identifier, .project = "alpha", .text = "x"});
  ASSERT_FALSE(notThread);
  EXPECT_EQ(errOf(notThread.error()).Code, "not_thread");
  auto notExp = Service().handleExperimentNote(ctx, Owner(), {.ref = "t", .project = "alpha", .text = "x"});
  ASSERT_FALSE(notExp);
  EXPECT_EQ(errOf(notExp.error()).Code, "not_experiment");
  auto empty = Service().handleExperimentNote(ctx, Owner(), {.ref = e.identifier, .project = "alpha", .text = "  "});
  ASSERT_FALSE(empty);
  EXPECT_EQ(errOf(empty.error()).Message, "解读不能是空的。");

  // The AI note is stored as sent and shows in the next notes at once.
  NotesJSON();
  const uint64_t gen = Service().notes().generation();
  auto ai = Service().handleExperimentNote(ctx, Owner(), {.ref = e.identifier, .project = "alpha", .text = " lr too high "});
  ASSERT_TRUE(ai) << ai.error().message();
  // Kept with its outer blanks, unlike a human note, though a text of nothing but blanks is
  // refused for both.
  EXPECT_EQ(ai->node.ai_note, " lr too high ");
  EXPECT_EQ(Service().notes().generation(), gen + 1);
  nlohmann::ordered_json out = NotesJSON();
  std::string aiNote;
  for (const auto& n : out["notes"]) {
    // The list mixes attempts with the human notes stored above, so the kind has to be checked
    // first.
    if (n["kind"] == "attempt") aiNote = n["ai_note"];
  }
  EXPECT_EQ(aiNote, " lr too high ");

  auto first = fake.Rows("thread_notes").front();
  auto del = Service().handleThreadNoteDelete(ctx, Owner(), {.id = first["id"]});
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_TRUE(del->deleted);
  auto again = Service().handleThreadNoteDelete(ctx, Owner(), {.id = first["id"]});
  ASSERT_FALSE(again);
  // The first deletion removed the note, so repeating it reports not found instead of success.
  EXPECT_EQ(errOf(again.error()).Status, 404);
}

TEST_F(Notes, SummaryListsActiveThreadsBeforePausedOnes) {
  auto e = Exp("e", "2026-01-02T00:00:00Z", "running");
  auto second = Service().handleThreadCreate(ctx, Owner(), {.project = "alpha", .slug = "second"});
  ASSERT_TRUE(second);
  auto third = Service().handleThreadCreate(ctx, Owner(), {.project = "alpha", .slug = "third"});
  ASSERT_TRUE(third);
  ASSERT_TRUE(Service().handleThreadState(ctx, Owner(), {.ref = "t", .project = "alpha", .to = "paused"}));
  auto done = Service().handleThreadCreate(ctx, Owner(), {.project = "alpha", .slug = "done"});
  ASSERT_TRUE(done);
  for (nlohmann::ordered_json row : fake.Rows("lineage")) {
    if (row["issue_id"] != done->thread.issue_id) continue;
    // Written straight into the stored row, without the state route. A concluded thread must be
    // absent from the full list and still answer when it is asked for by name.
    row["state"] = "concluded";
    fake.PutRow("lineage", row, "issue_id");
  }
  // The later activity of third: an attempt far in the future.
  dovrelapi::LineageNode late = Exp("late", "2099-01-01T00:00:00Z", "running", "tune", nullptr, third->thread.issue_id);

  auto all = Service().handleLineageSummary(ctx, Owner(), {});
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> order;
  for (const auto& t : all->threads) order.push_back(t["thread"]["slug"]);
  EXPECT_EQ(order, (std::vector<std::string>{"third", "second", "t"}));
  EXPECT_EQ(all->threads[2]["paused"], true);
  EXPECT_EQ(all->threads[2]["attempts"]["running"], 1);
  EXPECT_EQ(all->threads[2]["project"]["name"], "alpha");
  EXPECT_EQ(all->threads[0]["last"]["experiment"]["slug"], "late");
  EXPECT_EQ(all->threads[1]["best"], nullptr);

  // The blanks around the name are ignored.
  auto one = Service().handleLineageSummary(ctx, Owner(), {.thread = " done ", .project = "alpha"});
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->threads.size(), 1u);
  EXPECT_EQ(one->threads[0]["thread"]["state"], "concluded");
}

TEST_F(Notes, SessionContextOfAnExperiment) {
  auto base = Exp("base", "2026-01-02T00:00:00Z", "finalized", "base");
  auto e = Exp("e", "2026-01-03T00:00:00Z", "running", "tune", &base);
  auto text = Service().sessionContext(ctx, Owner(), e.issue_id);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_THAT(*text, HasSubstr("[lumbrant 研究笔记]\n以下是 lumbrant 按记录汇总的笔记。"));
  EXPECT_THAT(*text, HasSubstr("你现在在实验 e（在做，从 base 开始，调参）。\n"));
  auto none = Service().sessionContext(ctx, Owner(), looseIssue.id);
  ASSERT_TRUE(none) << none.error().message();
  // Having no notes for an issue is an ordinary answer, an empty text, and not an error.
  EXPECT_EQ(*none, "");
}

// A thread's notes built by hand, for the renderings.
threadResult handMade(int attempts) {
  threadResult r;
  r.Thread = {.issue_id = "T", .identifier = "DEV-1", .title = "Faster loader", .slug = "t", .state = "active"};
  r.Metric = notesMetric{.Name = "acc", .Split = "val", .Goal = "max"};
  // Attempts are stored oldest first, and the renderings turn them round. e0 is the base and the
  // parent of the others.
  for (int i = 0; i < attempts; ++i) {
    attempt a;
    a.Node = {.issue_id = "E" + std::to_string(i), .identifier = "DEV-" + std::to_string(10 + i),
              .title = "e" + std::to_string(i), .slug = "e" + std::to_string(i)};
    // Whole days, two attempts to a day after the first: for i = 0 to 4 the days are 20000, 20001,
    // 20001, 20002 and 20002. Attempts 1 and 2 therefore share a time, which the timeline test
    // relies on.
    a.At = base::ZonedTime{.time = base::Time(std::chrono::hours(24 * (20000 + (i + 1) / 2)))};
    a.Op = i == 0 ? "base" : "tune";
    // e0, e3, e6 and so on are kept and have the values 0.5, 0.53 and 0.56; the others are running
    // and have none.
    a.State = i % 3 == 0 ? "kept" : "running";
    a.Result = {.Metric = "val/acc"};
    if (a.State == "kept") {
      a.Result.Value = 0.5 + i / 100.0;
      a.Result.Seeds = 1;
    }
    if (i > 0) a.Parent = r.Attempts[0].Node;
    // Must come before push_back: the size at this point is the index the attempt is about to get.
    r.byID[a.Node.issue_id] = r.Attempts.size();
    r.Attempts.push_back(std::move(a));
  }
  return r;
}

TEST(Renderings, SessionContextLimits) {
  threadResult r = handMade(9);
  // The best is set by hand and printed as given, not worked out from the attempts. That is why
  // its line speaks of 3 seeds while the line of e6 itself has 1.
  r.Best = summaryBest{.experiment = {.slug = "e6"}, .metric = "val/acc", .value = 0.56, .delta_vs_base = 0.06,
                       .seeds = 3, .spread = 0.0123, .higher_unfair = summaryHigher{.experiment = {.slug = "e3"},
                                                                                   .metric = "val/acc", .value = 0.9,
                                                                                   .why_not = "数据变了（d a→b）"}};
  // The line break inside must not break the list of lines; the text is shown on one line, without
  // outer blanks.
  r.Next = " run the\nablation ";
  std::vector<dovrelapi::ThreadNote> notes;
  for (int i = 0; i < 4; ++i) notes.push_back({.text = "note " + std::to_string(i), .created_at = "2026-03-0" + std::to_string(i + 1) + "T12:00:00Z"});
  // With a limit of three notes, the one whose time cannot be read is the one left out.
  notes[3].created_at = "garbage";
  // This node has no op of its own, so the closing line says where e4 started but not by which
  // operation.
  const dovrelapi::LineageNode current = r.Attempts[4].Node;
  // Of nine attempts the newest eight are shown, e8 down to e1, and the remaining e0 becomes the
  // count of earlier ones. The three notes that fit are listed oldest first.
  EXPECT_EQ(renderNotes(r, notes, 8, 3, &current),
            "线 t（DEV-1）：Faster loader · 进行中\n"
            "北极星指标：val/acc（越大越好）\n"
            "目前最好：e6 val/acc 0.56（比基线 +0.06；3 个种子 ±0.012）\n"
            "另有 e3 的数值更高（val/acc 0.9），但和基线不可比：数据变了（d a→b）\n"
            "尝试（新到旧）：\n"
            "- e8 [调参] → 还没有结果 · 在做\n"
            "- e7 [调参] → 还没有结果 · 在做\n"
            "- e6 [调参] → val/acc 0.56（1 个种子） · 保留\n"
            "- e5 [调参] → 还没有结果 · 在做\n"
            "- e4 [调参] → 还没有结果 · 在做\n"
            "- e3 [调参] → val/acc 0.53（1 个种子） · 保留\n"
            "- e2 [调参] → 还没有结果 · 在做\n"
            "- e1 [调参] → 还没有结果 · 在做\n"
            "- …还有 1 次更早的（lab thread notes 看全部）\n"
            "人写的笔记：\n"
            "- 03-01 note 0\n"
            "- 03-02 note 1\n"
            "- 03-03 note 2\n"
            "下一步（plan.md）：run the ablation\n"
            "你现在在实验 e4（在做，从 e0 开始）。\n");
  // The route's limits show everything.
  const std::string all = renderNotes(r, notes, 200, 50, nullptr);
  // With the wider limit e0 is the last attempt and the notes follow at once, without a line
  // counting earlier attempts.
  EXPECT_THAT(all, HasSubstr("- e0 [基线] → val/acc 0.5（基线；1 个种子） · 保留\n人写的笔记：\n"));
  EXPECT_THAT(all, HasSubstr(" note 3\n")) << "an unreadable time is still listed";

  threadResult bare = handMade(0);
  // Without a metric the text explains why there are no values and leaves out the line about the
  // best.
  bare.Metric.reset();
  EXPECT_EQ(renderNotes(bare, {}, 8, 3, nullptr),
            "线 t（DEV-1）：Faster loader · 进行中\n"
            "北极星指标：没有设置（建线时没给 --metric，所以笔记里没有数值）\n"
            "还没有实验。\n");
}

TEST(Renderings, NonFiniteNumbersAndTimelineOrder) {
  threadResult r = handMade(3);
  // JSON has no form for infinity or NaN, so such numbers become null there and a dash in the
  // text.
  r.Attempts[0].Result.Value = HUGE_VAL;
  r.Attempts[0].Result.Spread = std::nan("");
  // With two seeds the text has a place for the spread, so the NaN has to be rendered.
  r.Attempts[0].Result.Seeds = 2;
  EXPECT_EQ(resultJSON(r.Attempts[0].Result)["value"], nullptr);
  EXPECT_EQ(resultJSON(r.Attempts[0].Result)["spread"], nullptr);
  EXPECT_EQ(resultText(r.Attempts[0]), "val/acc —（基线；2 个种子 ±—）");
  // Two significant digits, which turns 250 into exponent form and 0.0123 into 0.012.
  EXPECT_EQ(fmtSpread(250), "2.5e+02");
  EXPECT_EQ(fmtSpread(0.0123), "0.012");

  // Attempts 1 and 2 share a time; a note at that time comes first, an unreadable one last.
  std::vector<dovrelapi::ThreadNote> notes = {
      {.id = "n0", .text = "same time", .created_at = base::FormatRFC3339(r.Attempts[1].At)},
      {.id = "n1", .text = "no time", .created_at = "yesterday"},
  };
  std::vector<std::string> ids;
  for (const auto& e : timeline(r, notes)) ids.push_back(e["id"]);
  // Newest first: n0 stands before the attempts of its own time, and of these the later one, E2,
  // precedes E1. E0 is a day older, and n1 has no readable time to sort by.
  EXPECT_EQ(ids, (std::vector<std::string>{"n0", "E2", "E1", "E0", "n1"}));
}

}  // namespace
}  // namespace dovrel::dovreld::lineage
