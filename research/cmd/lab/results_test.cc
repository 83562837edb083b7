// `lab results`: the logger module written into a repository and run under the real python3, and
// the metrics and summary requests against the scripted dovreld.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/lab/lab_testing.h"

namespace dovrel::lab {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using Results = testing::Lab;

// Follows one file through the outcomes of writeLogger(): created, already current, edited and
// refused, then overwritten by --force. The order matters, as each call depends on what the one
// before left on disk.
TEST_F(Results, LoggerWritesIntoTheRepositoryRootOnce) {
  testing::TempDir tmp;
  // An empty .git directory is enough, because the search for the root only asks whether the entry
  // exists. Starting two levels below it shows that the search climbs.
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/repo/.git", 0755));
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/repo/src/deep", 0755));
  wd_ = tmp.path() + "/repo/src/deep";
  const std::string file = tmp.path() + "/repo/lumbrant_metrics.py";
  testing::ran r = lab({"results", "logger"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("已写入 " + file + "。训练代码里：\n\n    from lumbrant_metrics import Run\n"));
  r = lab({"results", "logger"});
  EXPECT_EQ(r.out, file + " 已是最新。\n");

  // Any difference in content counts as an edit, so one foreign line is enough to make the next
  // call refuse.
  ASSERT_TRUE(base::WriteFileAtomic(file, "# edited\n", 0644));
  r = lab({"results", "logger"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: " + file + " 已存在且内容不同（可能是旧版或改过）；要覆盖加 --force。\n");
  EXPECT_EQ(lab({"results", "logger", "--force"}).code, 0);
  // Being told that the file is current proves that --force restored the exact module text.
  EXPECT_EQ(lab({"results", "logger"}).out, file + " 已是最新。\n");

  // Without a repository around it, the working directory itself.
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/plain", 0755));
  // This holds only while no directory above the temporary one contains .git, since the search
  // climbs to the filesystem root.
  wd_ = tmp.path() + "/plain";
  EXPECT_EQ(lab({"results", "logger"}).code, 0);
  EXPECT_TRUE(base::Stat(tmp.path() + "/plain/lumbrant_metrics.py"));
  // A stray argument is refused before the module is written or even compared.
  EXPECT_EQ(lab({"results", "logger", "x"}).err, "lab results logger: 多余的参数 x\n");
}

// Runs a python3 program next to the module with extra environment entries.
base::ProcessResult python(const std::string& dir, const std::string& program, std::vector<std::string> env) {
  base::ProcessSpec spec;
  spec.argv = {"python3", "-c", program};
  spec.dir = dir;
  spec.inherit_env = true;
  // Lets the program import the module from dir.
  env.push_back("PYTHONPATH=" + dir);
  spec.env = env;
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Capture();
  base::Result<base::ProcessResult> r = base::Run(base::Context::Background(), spec);
  if (!r) {
    // The error of a failed run may carry the process result. Its stderr is added to the failure
    // message, and the result is returned so that the caller's own expectations are still checked.
    const base::ProcessResult* p = r.error().As<base::ProcessResult>();
    ADD_FAILURE() << r.error().message() << (p ? p->stderr_text : "");
    return p ? *p : base::ProcessResult{};
  }
  return *r;
}

// Trailing newlines are trimmed before the split, so the file's last newline doesn't count as an
// extra line. A file that can't be read gives no lines, which the size checks then report.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  base::Result<std::string> text = base::ReadRegularFile(path);
  if (!text) return out;
  for (std::string_view l : base::Split(base::TrimRight(*text, "\n"), "\n")) out.emplace_back(l);
  return out;
}

// Runs the module that `lab results logger` has just written, so the embedded copy itself is
// tested. The first program covers recording, the second a resumed run, the third another rank.
TEST_F(Results, MetricsModuleUnderPython) {
  testing::TempDir tmp;
  wd_ = tmp.path();
  ASSERT_EQ(lab({"results", "logger"}).code, 0);
  const std::string run = tmp.path() + "/run";
  // RANK is set outright because the process inherits the environment, where a value left by the
  // caller could silence the module.
  const std::vector<std::string> env = {"DOVREL_RUN_DIR=" + run, "DOVREL_RUN_ID=r1", "RANK=0"};
  // The program mixes good values with each kind that needs care: a key given both in the dict and
  // as a keyword, infinity, a tuple, NaN, and True as a step. The refused step is caught and
  // printed, so the program still ends normally.
  base::ProcessResult p = python(tmp.path(),
                                 "from lumbrant_metrics import Run\n"
                                 "with Run() as r:\n"
                                 "    r.params({'b': 1, 'lr': 0.5}, lr=1e6, note='好', bad=float('inf'), t=(1, 2))\n"
                                 "    r.params(a=True)\n"
                                 "    r.log(1, split='train', loss=0.5, n=3)\n"
                                 "    r.log(2, loss=float('nan'))\n"
                                 "    r.log(3, loss=float('nan'), acc=1)\n"
                                 "    for s in range(60): r.log(4 + s, split='val', x=float('-inf'))\n"
                                 "    try:\n"
                                 "        r.log(True, loss=1)\n"
                                 "    except ValueError as e:\n"
                                 "        print('refused', e)\n",
                                 env);
  EXPECT_EQ(p.stdout_text, "refused step must be a non-negative int, got True\n");
  // One warning per (name, split), however often it happens.
  EXPECT_EQ(p.stderr_text,
            "lumbrant_metrics: loss is nan at step 2; non-finite values are not recorded\n"
            "lumbrant_metrics: val/x is -inf at step 4; non-finite values are not recorded\n");
  std::vector<std::string> m = lines(run + "/metrics.jsonl");
  // The header, loss and n from step 1, and acc from step 3. The NaN at step 3 is dropped without
  // taking acc with it.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], R"({"__meta__": {"schema": 1, "run_id": "r1"}})");
  EXPECT_THAT(m[1], ::testing::MatchesRegex(
                        R"(\{"step": 1, "name": "loss", "value": 0\.5, "split": "train", "ts": "[0-9-]+T[0-9:]+\+00:00"\})"));
  // A value logged without a split has no split key at all: ts follows value directly.
  EXPECT_THAT(m[3], ::testing::StartsWith(R"({"step": 3, "name": "acc", "value": 1, "ts": )"));
  std::vector<std::string> a = lines(run + "/anomalies.jsonl");
  // The program logs 2 NaN losses and 60 infinite x values, 62 in all, but the file stops at 50.
  ASSERT_EQ(a.size(), 50u);
  EXPECT_EQ(a[0], R"({"step": 2, "name": "loss", "value": "nan"})");
  // Entries 0 and 1 are the losses of steps 2 and 3, so the first x, from step 4, is entry 2.
  EXPECT_EQ(a[2], R"({"step": 4, "name": "x", "value": "-inf", "split": "val"})");
  // Both params calls end up in one object with sorted keys. The keyword lr=1e6 wins over 0.5 from
  // the dict, infinity is stored as a string, the tuple becomes a list, and 好 is written
  // unescaped.
  EXPECT_EQ(base::ReadRegularFile(run + "/params.json").value(),
            "{\n  \"a\": true,\n  \"b\": 1,\n  \"bad\": \"inf\",\n  \"lr\": 1000000.0,\n  \"note\": \"好\",\n"
            "  \"t\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_FALSE(base::Stat(run + "/params.json.tmp"));

  // A resumed run appends without a second header; another rank writes nothing and says nothing.
  p = python(tmp.path(), "from lumbrant_metrics import Run\nRun().log(9, loss=1.0)\n", env);
  // Four lines from before plus the new loss; a second header would make six.
  EXPECT_EQ(lines(run + "/metrics.jsonl").size(), 5u);
  const std::string other = tmp.path() + "/other";
  p = python(tmp.path(), "from lumbrant_metrics import Run\nr = Run()\nr.log(1, loss=1.0)\nr.params(a=1)\n",
             {"DOVREL_RUN_DIR=" + other, "RANK=1"});
  EXPECT_EQ(p.stderr_text, "");
  // Not even the run directory is created for rank 1.
  EXPECT_FALSE(base::Stat(other));
}

TEST_F(Results, MetricsAndSummaryRequests) {
  // The values are chosen for the number format: 0.123456 has to be rounded, 1234567 needs an
  // exponent, and 100 stays as it is.
  json series = {{"name", "loss"}, {"split", "train"}, {"count", 120},
                 {"last", {{"step", 119}, {"value", 0.123456}}}, {"max", {{"step", 0}, {"value", 1234567}}},
                 {"min", {{"step", 100}, {"value", 100}}}};
  // One answer covers the three ways a run is printed: with metrics, not found, and found without
  // metrics. The acc series leaves out its split and points, to show that missing fields fall back
  // to defaults.
  on("GET", "/dovrel/api/results/metrics", 200,
     {{"runs",
       {{{"run_id", "r1"}, {"found", true}, {"has_metrics", true}, {"total_rows", 121}, {"invalid_rows", 2},
         {"params", {{"lr", 1000000}, {"name", "x"}, {"amp", true}, {"wd", 0.0001}}},
         {"series", {series, {{"name", "acc"}, {"count", 3}}}}},
        {{"run_id", "r2"}, {"found", false}},
        {{"run_id", "r3"}, {"found", true}, {"has_metrics", false}}}}});
  testing::ran r = lab({"results", "metrics", "r1", "--issue", "DEV-12"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The flag came after a run id, so it was sent as one more run and the scope stayed the working
  // directory.
  EXPECT_EQ(requests()[0].raw_query, "cwd=%2Fhome%2Fm%2Fcode%2Fx&points=0&run=r1&run=--issue&run=DEV-12");
  EXPECT_EQ(r.out,
            "r1：121 行（其中 2 行无效，已跳过）\n"
            "  train/loss                 120 点  最后 0.12346（第 119 步）  最大 1.2346e+06（第 0 步）  最小 100（第 100 步）\n"
            "  acc                          3 点  最后 0（第 0 步）  最大 0（第 0 步）  最小 0（第 0 步）\n"
            "  参数：amp=true lr=1e+06 name=x wd=0.0001\n"
            "\nr2：找不到这次运行。\n"
            "\nr3：没有 metrics.jsonl（训练代码要用 lumbrant_metrics 记录，见 lab results logger）。\n");
  // Clears the log so that index 0 below is the next request; with the flag in front, the issue
  // now replaces cwd.
  srv_.ClearRequests();
  r = lab({"results", "metrics", "--issue", "DEV-12", "r1"});
  EXPECT_EQ(requests()[0].raw_query, "issue=DEV-12&points=0&run=r1");

  // --thread is a thread's name or its issue, found as every command finds it; the table is asked
  // by the thread's issue key.
  srv_.On("GET", "/dovrel/api/results/summary", testing::Answer{.content_type = "text/markdown", .body = {{{}, "| a |\n|---|"}}});
  const nlohmann::json thread = {{"issue_id", "9c5d"}, {"kind", "thread"},
                                 {"node", {{"issue_id", "9c5d"}, {"identifier", "DEV-1"}, {"slug", "lr"}, {"kind", "thread"}}}};
  srv_.On("GET", "/dovrel/api/lineage/issue", testing::Answer::JSON(200, thread.dump()));
  for (const std::string ref : {"lr", "DEV-1"}) {
    srv_.ClearRequests();
    r = lab({"results", "summary", "--thread", ref, "--metric", "val/acc", "--all", "--csv"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "| a |\n|---|");
    // The thread is looked up first, and only then is its table requested.
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests()[0].raw_query, "cwd=%2Fhome%2Fm%2Fcode%2Fx&project=&ref=" + ref);
    // Both ways of naming the thread end in the same request, with the key from the node found and
    // the parameters sorted.
    EXPECT_EQ(requests()[1].raw_query, "all=1&format=csv&metric=val%2Facc&thread=DEV-1");
  }
  r = lab({"results", "summary", "--thread", "lr", "--project", "p q"});
  // The log isn't cleared here, so requests are counted from the back: the summary is last, and
  // the lookup with the project comes just before it.
  EXPECT_EQ(requests().back().raw_query, "format=md&thread=DEV-1");
  EXPECT_EQ(requests()[requests().size() - 2].raw_query, "cwd=%2Fhome%2Fm%2Fcode%2Fx&project=p+q&ref=lr");
  // The lookup succeeds but returns an experiment, so the refusal comes from lab and not from the
  // service.
  srv_.On("GET", "/dovrel/api/lineage/issue",
          testing::Answer::JSON(200, R"({"issue_id":"1","kind":"experiment","node":{"issue_id":"1","kind":"experiment"}})"));
  r = lab({"results", "summary", "--thread", "e1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: e1 不是一条线。\n");
  srv_.On("GET", "/dovrel/api/lineage/issue", testing::Answer::Error(404, "not_found", "找不到 nope。"));
  r = lab({"results", "summary", "--thread", "nope"});
  EXPECT_EQ(r.code, 1);
  // The service's own message is passed on behind lab's prefix.
  EXPECT_EQ(r.err, "lab: 找不到 nope。\n");

  const std::string summaryUsage =
      "用法：lab results summary --thread <线名或 issue> [--project 项目] [--metric 分组/指标] [--goal max|min] [--all] "
      "[--csv]\n";
  // Each of these is refused because of its arguments alone. A blank thread name counts as
  // missing, and the text expected for an unknown subcommand is taken from what help prints.
  struct {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"results", "summary", "--thread", "DEV-12", "extra"}, 1, summaryUsage},
      {{"results", "summary", "--thread", " "}, 1, summaryUsage},
      {{"results", "metrics"}, 1, "用法：lab results metrics [--issue DEV-12] <运行编号>…\n"},
      {{"results", "bogus"}, 1, "lab results: 没有 \"bogus\" 这个子命令\n\n" + lab({"results", "help"}).err},
  };
  for (const auto& c : cases) {
    testing::ran got = lab(c.args);
    EXPECT_EQ(got.code, c.code) << c.args[1];
    EXPECT_EQ(got.err, c.err) << c.args[1];
  }
  // Both calls print the usage; only the exit code tells a forgotten subcommand from a request for
  // help.
  EXPECT_EQ(lab({"results"}).code, 1);
  EXPECT_EQ(lab({"results", "help"}).code, 0);
}

}  // namespace
}  // namespace dovrel::lab
