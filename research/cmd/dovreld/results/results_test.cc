// Results over run folders laid out by the test: the metrics route, the chosen run of an
// experiment, the summary with its tables, and the reports of an issue over the stand-in platform.
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/results/reports.h"
#include "research/cmd/dovreld/results/results.h"
#include "research/cmd/dovreld/results/summary.h"

namespace dovrel::dovreld::results {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs on disk as the runs feature would find them: a folder per run under the test's outputs.
class fakeRuns final : public runFinder {
 public:
  explicit fakeRuns(std::string dir) : dir_(std::move(dir)) {}

  // Lays out a run folder with its manifest; files maps names to their text.
  std::string Add(dovrelapi::Manifest m, const std::map<std::string, std::string>& files = {}) {
    // The run id is also the folder name, so two runs with the same id would share one folder, and
    // the later one would replace the map entry below.
    std::string d = dir_ + "/" + m.run_id;
    std::filesystem::create_directories(d);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the service can read it.
    for (const auto& [name, text] : files) std::ofstream(d + "/" + name) << text;
    // The id is copied first because the next statement moves m. In an assignment the right side
    // is evaluated before the left, so runs_[m.run_id] there would use a moved-from string.
    const std::string id = m.run_id;
    runs_[id] = {std::move(m), d};
    return d;
  }
  base::Result<runScope> scope(const base::Context&, const caller&, const dovrelapi::RunLocator& where) const override {
    // Each non-empty field counts as 1, so a sum other than 1 means that no locator or more than
    // one was given. A metrics query without an issue ends here with the message "locator".
    int given = !where.cwd.empty() + !where.issue.empty() + !where.work_copy.empty();
    if (given != 1) return base::Fail(apiErr(400, "invalid_request", "locator"));
    // The check uses the reference as it was passed in, before it is mapped to a key. A test that
    // wants an experiment to fail must therefore insert its id, such as "e1", and not "DEV-11".
    if (failIssue.count(where.issue)) return base::Fail(apiErr(422, "not_managed", "不在受管项目里。"));
    // A reference without an entry in ids passes through unchanged, so tests that ask by key need
    // no mapping.
    auto key = ids.find(where.issue);
    return runScope{.projects = {"alpha"}, .workCopyID = where.work_copy,
                    .issue = key == ids.end() ? where.issue : key->second};
  }
  // The scope is ignored: a run of another issue comes back as well. Where a test expects such a
  // run to be not found, the refusal has to come from the service, not from this fake.
  base::Result<runOnDisk> find(const runScope&, const std::string& id) const override {
    auto it = runs_.find(id);
    if (it == runs_.end()) return base::Fail(apiErr(404, "not_found", "找不到运行 {}。", id));
    return it->second;
  }
  // The map yields runs by ascending id, and the ids begin with a date, so the oldest run comes
  // first. The newest-first order the tests expect is the work of the service.
  std::vector<runOnDisk> list(const runScope& scope) const override {
    std::vector<runOnDisk> out;
    for (const auto& [_, r] : runs_) {
      // An empty issue in the scope matches every run. Otherwise the issue key is compared without
      // regard to case.
      if (scope.issue.empty() || base::EqualFold(r.m.issue.identifier, scope.issue)) out.push_back(r);
    }
    return out;
  }
  // Holds references exactly as the service passes them to scope().
  std::set<std::string> failIssue;
  std::map<std::string, std::string> ids;  // issue id to issue key

 private:
  std::string dir_;
  std::map<std::string, runOnDisk> runs_;
};

// Knows a single thread, which a test may replace at any time, and answers any other reference
// with 422 not_thread. The comparison is exact, so a reference with blanks around it must be
// trimmed before it gets here.
class fakeLineage final : public lineageSource {
 public:
  base::Result<lineageThread> Thread(const base::Context&, const dovrelapi::Credential&,
                                     const std::string& ref) const override {
    if (ref != thread.Identifier) return base::Fail(apiErr(422, "not_thread", "{} 不是一条线。", ref));
    return thread;
  }
  lineageThread thread;
};

// A finished run with exit status 0, or 1 when ok is false. No explicit success is recorded, so
// whether it counts as successful follows from its state and exit status.
dovrelapi::Manifest run(const std::string& id, const std::string& issue, bool ok = true, bool smoke = false) {
  dovrelapi::Manifest m;
  m.run_id = id;
  m.issue.identifier = issue;
  m.state = "finished";
  m.exit_status = ok ? 0 : 1;
  m.smoke = smoke;
  return m;
}

// Builds metrics.jsonl text with one JSON object per line. An empty split leaves the field out
// instead of writing "". Name and split are pasted in without escaping, so they must not hold
// quotes or backslashes.
std::string rows(const std::string& name, const std::string& split, std::vector<std::pair<int, double>> pts) {
  std::string out;
  for (auto [s, v] : pts) {
    out += "{\"step\":" + std::to_string(s) + ",\"name\":\"" + name + "\",\"value\":" + metrics::FormatFloat(v) +
           (split.empty() ? "" : ",\"split\":\"" + split + "\"") + "}\n";
  }
  return out;
}

// Joins the service with the two fakes. Tests change runs and lineage even after the first
// request, and the service sees the change because it works on these same objects.
class Results : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    runs = std::make_unique<fakeRuns>(tmp.path() + "/outputs");
  }
  // Built on the first call and then kept for the rest of the test, so several requests in one
  // test go to the same service.
  resultsService& Service() {
    if (!svc) svc = std::make_unique<resultsService>(Core(), *runs, lineage, log.log());
    return *svc;
  }
  std::unique_ptr<fakeRuns> runs;
  fakeLineage lineage;
  // Declared after runs and lineage so that it is destroyed before them, as members are destroyed
  // in reverse order and the service was built over both.
  std::unique_ptr<resultsService> svc;
  core::caller me;
};

// A value of " , " holds separators and blanks but no id, so it is refused like an empty list. The
// run "a" exists nowhere, yet the queries naming it are accepted: an unknown run is part of the
// answer, not an error. Blanks around max_points are allowed, and an empty value counts as not
// given.
TEST_F(Results, MetricsQueryRefusals) {
  struct {
    metricsQuery q;
    std::string message;  // "" when accepted
  } cases[] = {
      {{.run = {}, .issue = "DEV-1"}, "run 参数要给 1 到 20 个运行编号。"},
      {{.run = {" , "}, .issue = "DEV-1"}, "run 参数要给 1 到 20 个运行编号。"},
      {{.run = {"a"}, .max_points = "1", .issue = "DEV-1"}, "max_points 必须是不小于 2 的整数。"},
      {{.run = {"a"}, .max_points = "many", .issue = "DEV-1"}, "max_points 必须是不小于 2 的整数。"},
      {{.run = {"a"}, .max_points = " 7000 ", .issue = "DEV-1"}, ""},
      {{.run = {"a"}, .max_points = "", .issue = "DEV-1"}, ""},
      {{.run = {"a"}}, "locator"},
  };
  std::vector<std::string> many;
  // Makes 21 ids, one more than the limit of 20.
  for (int i = 0; i < 21; ++i) many.push_back("r" + std::to_string(i));
  auto tooMany = Service().handleMetrics(ctx, me, {.run = many, .issue = "DEV-1"});
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().As<apiError>()->Status, 400);
  for (const auto& c : cases) {
    auto got = Service().handleMetrics(ctx, me, c.q);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.message;
      EXPECT_EQ(got.error().As<apiError>()->Message, c.message);
    }
  }
}

TEST_F(Results, MetricsOfRuns) {
  std::vector<std::pair<int, double>> many;
  // The single peak at step 5 makes the series maximum easy to tell from the other values, which
  // are all 0.5.
  for (int i = 0; i < 3000; ++i) many.push_back({i, i == 5 ? 1e6 : 0.5});
  runs->Add(run("20260301-100000-aaaa", "DEV-1"),
            {{"metrics.jsonl", "{\"__meta__\":{\"run_id\":\"x\"}}\n" + rows("loss", "train", many) +
                                   rows("acc", "val", {{1, 0.25}, {2, 1.5e-5}}) + rows("acc", "", {{1, 3}}) + "bad\n"},
             {"params.json", R"({"lr": 0.001, "depth": 4})"}});
  runs->Add(run("20260301-110000-bbbb", "DEV-1"), {{"params.json", "[1]"}});  // no metrics
  runs->Add(run("20260301-120000-cccc", "DEV-2"), {{"metrics.jsonl", rows("loss", "", {{1, 1}})}});

  // Ids may be separated by commas, repeated as parameters, or both. The bbbb run is named twice
  // but answered once, so three entries come back, in the order in which the ids first appear.
  auto got = Service().handleMetrics(
      ctx, me, {.run = {"20260301-100000-aaaa,20260301-110000-bbbb", "20260301-110000-bbbb, 20260301-120000-cccc"},
                .issue = "DEV-1"});
  ASSERT_TRUE(got) << got.error().message();
  const auto& rs = got->runs;
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0]["run_id"], "20260301-100000-aaaa");
  EXPECT_EQ(rs[0]["header"], true);
  // The metric rows are 3000 + 2 + 1 = 3003. Of the two other lines, the header and the unreadable
  // one, just one is counted, which gives 3004.
  EXPECT_EQ(rs[0]["total_rows"], 3004);
  EXPECT_EQ(rs[0]["invalid_rows"], 1);
  EXPECT_GT(rs[0]["file_bytes"].get<int64_t>(), 0);
  // JSON integers and doubles compare equal by value, so this holds whether depth is kept as 4 or
  // 4.0. The ReadParams test pins down the number type.
  EXPECT_EQ(rs[0]["params"]["depth"], 4.0);
  // Series by name, then split; 3000 points cut to 1000, the first and the last kept.
  ASSERT_EQ(rs[0]["series"].size(), 3u);
  // The order is acc without a split, acc of val, then loss of train, so loss is at index 2.
  EXPECT_EQ(rs[0]["series"][0]["split"], "");
  const auto& loss = rs[0]["series"][2];
  // The count covers the logged points, not the 1000 that remain after thinning.
  EXPECT_EQ(loss["count"], 3000);
  EXPECT_EQ(loss["downsampled"], true);
  // Objects of ordered_json compare with the order of their keys, so this also fixes step before
  // value.
  EXPECT_EQ(loss["max"], (nlohmann::ordered_json{{"step", 5}, {"value", 1e6}}));
  std::string text = *base::MarshalJSON(rs);
  EXPECT_THAT(text, HasSubstr(R"("points":[[0,0.5],)"));
  // The brace right after the points shows that they are the last field of a series object.
  EXPECT_THAT(text, HasSubstr(R"([2999,0.5]]})"));
  EXPECT_THAT(text, HasSubstr(R"("points":[[1,0.25],[2,1.5e-05]])"));
  EXPECT_EQ(base::ParseJSON(*base::MarshalJSON(loss["points"]))->size(), 1000u);
  // A run without metrics.jsonl is found, with params as read (null for no object).
  EXPECT_EQ(rs[1]["found"], true);
  EXPECT_EQ(rs[1]["has_metrics"], false);
  EXPECT_TRUE(rs[1]["params"].is_null());
  EXPECT_TRUE(rs[1]["series"].is_array() && rs[1]["series"].empty());
  // A run of another issue is not found, and that is no error.
  EXPECT_EQ(rs[2]["found"], false);

  // Filters, all points, and no points.
  got = Service().handleMetrics(ctx, me,
                                {.run = {"20260301-100000-aaaa"}, .max_points = "5000", .name = {"loss", "acc"},
                                 .split = {""}, .issue = "DEV-1"});
  ASSERT_TRUE(got);
  // An empty split in the filter selects rows logged without one. Of the three series, loss
  // belongs to train and one acc to val, which leaves a single acc series.
  ASSERT_EQ(got->runs[0]["series"].size(), 1u);
  EXPECT_EQ(got->runs[0]["series"][0]["name"], "acc");
  got = Service().handleMetrics(ctx, me,
                                {.run = {"20260301-100000-aaaa"}, .max_points = "5000", .name = {"loss"},
                                 .points = "0", .issue = "DEV-1"});
  ASSERT_TRUE(got);
  // This reference points into got, so its checks have to come before got is assigned again below.
  const auto& only = got->runs[0]["series"][0];
  // With points=0 the statistics stay while the points become null, not an empty array.
  EXPECT_TRUE(only["points"].is_null());
  EXPECT_EQ(only["downsampled"], false);
  EXPECT_EQ(only["count"], 3000);
  got = Service().handleMetrics(ctx, me,
                                {.run = {"20260301-100000-aaaa"}, .max_points = "7000", .name = {"loss"},
                                 .issue = "DEV-1"});
  EXPECT_EQ(got->runs[0]["series"][0]["downsampled"], false);  // 7000 counts as 5000
}

TEST(ReadParams, TakesObjectsUpTo256KiB) {
  dovreld::testing::TempDir tmp;
  // Overwrites the same params.json on each call, so every check reads just the text it was given.
  auto params = [&](const std::string& text) {
    std::ofstream(tmp.path() + "/params.json", std::ios::trunc) << text;
    return readParams(tmp.path());
  };
  const std::string pad = R"({"lr":1,"pad":")";
  // Fills the object to exactly 256 KiB: 15 bytes of opening text, 262127 of padding and 2 to
  // close it make 262144.
  std::string at = pad + std::string((256 << 10) - pad.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at.size(), 256u << 10);
  EXPECT_TRUE(params(at));
  // Trailing blank space leaves the JSON valid, so it is the size alone that refuses this text.
  EXPECT_FALSE(params(at + " "));  // one byte over the limit
  EXPECT_FALSE(params("null"));
  EXPECT_FALSE(params("[1]"));
  EXPECT_FALSE(params("{bad"));
  // Integers become doubles at any depth, also inside arrays, and keys come out sorted. Parameters
  // written as 64 and 64.0 can therefore be treated as equal.
  EXPECT_EQ(params(R"({"n":1,"m":{"k":[2]}})")->dump(), R"({"m":{"k":[2.0]},"n":1.0})");
  std::filesystem::remove(tmp.path() + "/params.json");
  // A missing file gives no parameters, just as an unreadable one does.
  EXPECT_FALSE(readParams(tmp.path()));
}

TEST(RunSucceeded, FollowsTheRecordedOutcome) {
  auto m = [](std::optional<bool> success, std::string state, std::optional<int64_t> exit, std::string signal,
              std::string mode, std::string pull) {
    dovrelapi::Manifest r;
    r.success = success;
    r.state = std::move(state);
    r.exit_status = exit;
    r.signal = std::move(signal);
    r.mode = std::move(mode);
    // An empty text leaves pull unset, as for a run that has nothing to fetch. That differs from a
    // pull that is present but not complete.
    if (!pull.empty()) r.pull = dovrelapi::RunPull{.state = pull};
    return r;
  };
  // A recorded success decides alone, even against the state "lost", and the next case shows the
  // same for a recorded failure. Without one, the run must be finished with exit status 0, have no
  // signal and, if it has a pull, a complete one. A missing exit status is no success.
  EXPECT_TRUE(runSucceeded(m(true, "lost", {}, "", "local", "")));
  EXPECT_FALSE(runSucceeded(m(false, "finished", 0, "", "local", "")));
  EXPECT_TRUE(runSucceeded(m({}, "finished", 0, "", "local", "")));
  EXPECT_FALSE(runSucceeded(m({}, "finished", {}, "", "local", "")));
  EXPECT_FALSE(runSucceeded(m({}, "finished", 0, "SIGKILL", "local", "")));
  EXPECT_FALSE(runSucceeded(m({}, "finished", 0, "", "remote", "partial")));
  EXPECT_TRUE(runSucceeded(m({}, "finished", 0, "", "remote", "complete")));
  EXPECT_FALSE(runSucceeded(m({}, "running", 0, "", "local", "")));
}

// The runs from newest to oldest are: a smoke run with the key, a success without it, a failure
// with it, a success without metrics, and a success with it. Skipping smoke and failed runs has to
// be right for the last one to win.
TEST_F(Results, ChosenRunPrefersTheNewestRunHoldingTheKey) {
  runs->Add(run("20260305-000000-aaaa", "DEV-1", true, true), {{"metrics.jsonl", rows("acc", "val", {{1, 9}})}});
  runs->Add(run("20260304-000000-aaaa", "DEV-1"), {{"metrics.jsonl", rows("loss", "", {{1, 1}})}});
  runs->Add(run("20260303-000000-aaaa", "DEV-1", false), {{"metrics.jsonl", rows("acc", "val", {{1, 8}})}});
  runs->Add(run("20260302-000000-aaaa", "DEV-1"));
  runs->Add(run("20260301-000000-aaaa", "DEV-1"), {{"metrics.jsonl", rows("acc", "val", {{1, 7}})}});
  auto list = Service().ExperimentRuns(ctx, me, "DEV-1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ(list->front().RunID, "20260305-000000-aaaa");

  chosenRun c = ChosenRun(base::Context::Background(), *list, metrics::Key{"acc", "val"});
  EXPECT_EQ(c.run->RunID, "20260301-000000-aaaa");  // the third successful run, smoke runs never
  c = ChosenRun(base::Context::Background(), *list, metrics::Key{"nope", ""});
  // When no run holds the key, the choice falls back to the newest successful run, and its metrics
  // file is still handed out so that the caller can see what it logged.
  EXPECT_EQ(c.run->RunID, "20260304-000000-aaaa");
  ASSERT_TRUE(c.file);
  EXPECT_EQ(c.file->Keys().size(), 1u);
  EXPECT_FALSE(ChosenRun(base::Context::Background(), {}, std::nullopt).run);

  auto byIssue = Service().ProjectRuns("alpha");
  // Smoke and failed runs are in this list too. They are left out when a run is chosen, not when
  // runs are listed.
  EXPECT_EQ(byIssue["DEV-1"].size(), 5u);
}

// A thread of four experiments: E1 (base), E2 derived from E1, E3 planned, E4 abandoned.
class Summary : public Results {
 protected:
  // The titles hold characters that break tables: a pipe and a line break in E1, a leading equals
  // sign and quotes in E2. They are there for the Markdown and CSV tests.
  void SetUp() override {
    Results::SetUp();
    lineage.thread = {.ID = "t-id", .Identifier = "DEV-9", .Title = "Better acc",
                      .NorthStar = metricSpec{"acc", "val", "max"}};
    lineage.thread.Experiments = {
        {"e1", "DEV-11", "Base | line\r\nrun", "base", "finalized", ""},
        {"e2", "DEV-12", "=HYPERLINK(\"x\")", "wide", "finalized", "DEV-11"},
        {"e3", "DEV-13", "Plan", "plan", "planned", "DEV-12"},
        {"e4", "DEV-14", "Gone", "gone", "abandoned", ""},
    };
    // Experiments are looked up by issue id while the run folders carry the key, so fakeRuns needs
    // this mapping to find their runs.
    runs->ids = {{"e1", "DEV-11"}, {"e2", "DEV-12"}, {"e3", "DEV-13"}, {"e4", "DEV-14"}};
    // The best value 0.9 occurs at steps 200 and 300, the smallest at 100, and the last value is
    // 0.8. This tells max, min, last and the handling of ties apart.
    runs->Add(run("20260301-000000-aaaa", "DEV-11"),
              {{"metrics.jsonl", rows("acc", "val", {{100, 0.5}, {200, 0.9}, {300, 0.9}, {400, 0.8}}) +
                                     rows("loss", "train", {{100, 1}})},
               {"params.json", R"({"lr":0.001,"depth":64,"opt":{"b":1,"a":"<x>"}})"}});
    // The value 64.0 and the other key order inside opt equal what E1 has, so both count as the
    // same parameter. What differs is lr, and "only" is missing from E1.
    runs->Add(run("20260302-000000-aaaa", "DEV-12"),
              {{"metrics.jsonl", rows("acc", "val", {{100, 0.9123}})},
               {"params.json", R"({"lr":0.0003,"depth":64.0,"opt":{"a":"<x>","b":1},"only":-3})"}});
    runs->Add(run("20260228-000000-aaaa", "DEV-12"));  // older, no metrics
    // A smoke run is the only run of E3, so E3 has a run on disk but none that counts.
    runs->Add(run("20260304-000000-aaaa", "DEV-13", true, true));
  }
};

TEST_F(Summary, RowsValuesDeltasAndParameters) {
  auto s = Service().Summary(ctx, me, {.Thread = " DEV-9 ", .Goal = "min"});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->source, "thread");
  EXPECT_EQ(s->metric.Goal, "min");  // the query's goal overrides the thread's
  // The planned E3 and the abandoned E4 are left out and counted here.
  EXPECT_EQ(s->hidden, 2);
  ASSERT_EQ(s->rows.size(), 2u);
  EXPECT_EQ(*s->rows[0].value, 0.5);
  EXPECT_EQ(*s->rows[0].value_step, 100);
  EXPECT_EQ(*s->rows[0].last, 0.8);
  // E1 is derived from nothing, so there is no value to compare it with.
  EXPECT_FALSE(s->rows[0].delta);
  // The difference is the own value minus that of the parent, 0.9123 - 0.5, and keeps its sign
  // whichever goal is set.
  EXPECT_DOUBLE_EQ(*s->rows[1].delta, 0.9123 - 0.5);
  EXPECT_EQ(s->changed_params, (std::vector<std::string>{"lr", "only"}));
  EXPECT_EQ(s->same_params.dump(), R"({"depth":64.0,"opt":{"a":"<x>","b":1.0}})");
  EXPECT_EQ(s->available_metrics.size(), 2u);
  // The metric of val comes before train/loss, whatever the order in which they were logged.
  EXPECT_EQ(s->available_metrics[0].label(), "val/acc");

  // Max takes the first of equal best values.
  s = Service().Summary(ctx, me, {.Thread = "DEV-9", .All = true});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->rows[0].value_step, 200);
  // Asking for all brings in the planned E3, but the abandoned E4 stays hidden.
  EXPECT_EQ(s->hidden, 1);
  ASSERT_EQ(s->rows.size(), 3u);
  EXPECT_EQ(s->rows[2].runs, 0);
  EXPECT_EQ(s->rows[2].note, "还没有成功的运行");
  EXPECT_FALSE(s->rows[2].delta);
  // Both successful runs of E2 count, including the older one that has no metrics.
  EXPECT_EQ(s->rows[1].runs, 2);

  nlohmann::ordered_json j = s->toJSON();
  EXPECT_EQ(j["metric"], (nlohmann::ordered_json{{"name", "acc"}, {"split", "val"}, {"goal", "max"},
                                                 {"source", "thread"}}));
  // A row without a usable run has null here, so a reader can tell "no value" from zero.
  EXPECT_TRUE(j["rows"][2]["value"].is_null());
  EXPECT_TRUE(j["rows"][2]["params"].is_null());

  // A difference too large for a double is no number in the answer or the tables.
  s->rows[1].delta = HUGE_VAL;
  EXPECT_TRUE(s->toJSON()["rows"][1]["delta"].is_null());
  EXPECT_TRUE(base::MarshalJSON(s->toJSON()));
  EXPECT_THAT(s->markdown(), HasSubstr("0.9123 (—)"));
  EXPECT_THAT(s->csv(), HasSubstr(",0.9123,—,"));
}

TEST_F(Summary, RefusalsAndEmptyThreads) {
  struct {
    summaryRequest q;
    int status;
    std::string message;
  } cases[] = {
      {{.Thread = "DEV"}, 400, "thread 参数必须是 issue 的 id 或编号（如 DEV-12）。"},
      {{.Thread = "DEV-9", .Metric = "val/"}, 400, "metric 的写法是 分组/指标名（如 val/acc）或只写指标名。"},
      {{.Thread = "DEV-9", .Goal = "best"}, 400, "goal 只能是 max 或 min。"},
      {{.Thread = "DEV-11"}, 422, "DEV-11 不是一条线。"},
  };
  for (const auto& c : cases) {
    auto s = Service().Summary(ctx, me, c.q);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().As<apiError>()->Status, c.status);
    EXPECT_EQ(s.error().As<apiError>()->Message, c.message);
  }
  // Replaces the thread behind the same service, so the next request reads the new one.
  lineage.thread = {.ID = "t", .Identifier = "DEV-20", .Title = "Empty"};
  auto s = Service().Summary(ctx, me, {.Thread = "DEV-20", .Goal = "MIN"});
  ASSERT_TRUE(s);
  nlohmann::ordered_json j = s->toJSON();
  // The thread has no north star and no experiment to take a metric from, hence the source "none".
  // The goal asked for is still reported, in lower case.
  EXPECT_EQ(*base::MarshalJSON(j["metric"]), R"({"name":"","split":"","goal":"min","source":"none"})");
  // Empty lists must appear as [] and empty parameters as {}, never as null, so that clients can
  // loop over them without a check.
  EXPECT_EQ(*base::MarshalJSON(j["rows"]), "[]");
  EXPECT_EQ(*base::MarshalJSON(j["available_metrics"]), "[]");
  EXPECT_EQ(*base::MarshalJSON(j["same_params"]), "{}");
  EXPECT_EQ(s->markdown(), "| 实验 | 指标 | 运行 |\n| --- | --- | --- |\n");
  // With no metric chosen, its column stays with an empty name, which keeps the number of columns
  // the same.
  EXPECT_EQ(s->csv(), "experiment,title,state,run_id,runs,,step,last,delta\n");
}

TEST_F(Summary, FirstMetricLooksAtOlderRuns) {
  // Without a north star the first available metric is the table's; a newest run without it
  // gives way to an older run that has it.
  lineage.thread.NorthStar.reset();
  // A newer successful run without metrics, which would win if the choice went by date alone.
  runs->Add(run("20260305-000000-aaaa", "DEV-11"));
  auto s = Service().Summary(ctx, me, {.Thread = "DEV-9", .Metric = ""});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, "first");
  EXPECT_EQ(s->metric.label(), "val/acc");
  EXPECT_EQ(s->rows[0].run_id, "20260301-000000-aaaa");
  EXPECT_EQ(s->rows[0].note, "");
  // Asked for a metric nobody logged, the newest run stays with its note.
  s = Service().Summary(ctx, me, {.Thread = "DEV-9", .Metric = "test/f1"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rows[0].run_id, "20260305-000000-aaaa");
  EXPECT_EQ(s->rows[0].note, "这次运行没有 metrics.jsonl");
  // A failure to read an experiment's runs becomes its note.
  runs->failIssue.insert("e1");
  s = Service().Summary(ctx, me, {.Thread = "DEV-9"});
  ASSERT_TRUE(s);
  // One unreadable experiment does not fail the whole summary: its row stays and carries the
  // message of the error.
  EXPECT_EQ(s->rows[0].note, "不在受管项目里。");
}

TEST_F(Summary, MarkdownAndCSVTables) {
  auto s = Service().Summary(ctx, me, {.Thread = "DEV-9"});
  ASSERT_TRUE(s);
  // Raised by hand to show the count in the run column. E1 has a single run, so its cell has no
  // count.
  s->rows[1].runs = 3;
  // In Markdown the pipe is escaped, the line break becomes one blank, and a parameter a run lacks
  // is a dash. The difference 0.9123 - 0.9 is rounded to +0.0123. The equals sign at the start of
  // a title stays as it is.
  EXPECT_EQ(s->markdown(),
            "| 实验 | val/acc ↑ | lr | only | 运行 |\n"
            "| --- | --- | --- | --- | --- |\n"
            "| DEV-11 Base \\| line run | 0.9 | 0.001 | — | 20260301-000000-aaaa |\n"
            "| DEV-12 =HYPERLINK(\"x\") | 0.9123 (+0.0123) | 0.0003 | -3 | 20260302-000000-aaaa（共 3 次） |\n"
            "\n其余参数相同：depth=64，opt={\"a\":\"\\u003cx\\u003e\",\"b\":1}。\n"
            "\n指标取每个实验最近一次成功运行中 val/acc 的最大值；括号里是相对派生来源的差。\n");
  // CSV keeps the line break inside quotes, doubles inner quotes, and puts an apostrophe before
  // the equals sign so that a spreadsheet takes the cell as text. Numbers have full precision, a
  // missing parameter is an empty cell, and -3 gets no apostrophe because it is a number.
  EXPECT_EQ(s->csv(),
            "experiment,title,state,run_id,runs,val/acc,step,last,delta,lr,only\n"
            "DEV-11,\"Base | line\r\nrun\",finalized,20260301-000000-aaaa,1,0.9,200,0.8,,0.001,\n"
            "DEV-12,\"'=HYPERLINK(\"\"x\"\")\",finalized,20260302-000000-aaaa,3,0.9123,100,0.9123,"
            "0.012299999999999978,0.0003,-3\n");
}

TEST(Formats, NumbersAndCells) {
  // Values have four significant digits and differences three with a sign, so 12346 gives
  // 1.235e+04 and +1.23e+04. The exponent appears once the digits no longer suffice: 1000 stays as
  // a value but becomes +1e+03 as a difference. A missing difference is empty text, while an
  // infinite one is a dash.
  struct {
    std::optional<double> v;
    const char* num;
    const char* delta;
  } nums[] = {
      {0.912345, "0.9123", "+0.912"}, {12346, "1.235e+04", "+1.23e+04"}, {0.00001234, "1.234e-05", "+1.23e-05"},
      {1000, "1000", "+1e+03"},       {0.5, "0.5", "+0.5"},              {0, "0", "+0"},
      {-0.0, "-0", "+0"},             {-0.5, "-0.5", "-0.5"},            {0.01234, "0.01234", "+0.0123"},
      {std::nullopt, "—", ""},        {HUGE_VAL, "—", "—"},
  };
  for (const auto& c : nums) {
    EXPECT_EQ(fmtNum(c.v), c.num);
    EXPECT_EQ(fmtDelta(c.v), c.delta);
  }
  // Strings lose their quotes, and numbers keep their digits without rounding, as in 1.234567e+06.
  // Objects become compact JSON with sorted keys, so equal parameters give equal text.
  struct {
    const char* json;
    const char* text;
  } params[] = {
      {"0.0003", "0.0003"}, {"0.00001", "1e-05"}, {"128", "128"},          {"123456", "123456"},
      {"1000000", "1e+06"}, {"1234567", "1.234567e+06"}, {R"("a b")", "a b"}, {"true", "true"},
      {"null", "null"},     {R"({"b":[1,"<"],"a":2})", R"({"a":2,"b":[1,"\u003c"]})"},
  };
  for (const auto& c : params) {
    nlohmann::json v = *base::ParseJSON(c.json);
    EXPECT_EQ(fmtParam(&v), c.text) << c.json;
  }
  // A null pointer means the run lacks the parameter. A JSON null is a recorded value and prints
  // as "null".
  EXPECT_EQ(fmtParam(nullptr), "—");
  // Text that starts with =, +, - or @ gets an apostrophe unless the whole text reads as a number,
  // so "-0.5" and "-Inf" stay while "-" alone does not. A sign further inside, as in "a=b", does
  // no harm.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"=SUM(A1:A3)", "'=SUM(A1:A3)"}, {"+cmd", "'+cmd"}, {"@x", "'@x"}, {"-0.5", "-0.5"},
           {"+1e-4", "+1e-4"}, {"-Inf", "-Inf"}, {"-", "'-"}, {"a=b", "a=b"}, {"", ""}}) {
    EXPECT_EQ(csvText(in), out) << in;
  }
  // The pair \r\n becomes one blank, not two, and a lone \r or \n also becomes one.
  EXPECT_EQ(mdCell("a|b\r\nc\rd\ne"), "a\\|b c d e");
  EXPECT_EQ(csvNum(std::nullopt), "");
  EXPECT_EQ(csvNum(0.1), "0.1");
}

TEST(Metrics, MetricTextsAndChoiceOrder) {
  // The outer result tells whether the text is valid and the inner one whether it names a metric,
  // so both are tested. The first slash separates the split, and later ones belong to the name.
  auto m = parseMetricSpec("a/b/c", "max");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->Split, "a");
  EXPECT_EQ((*m)->Name, "b/c");
  EXPECT_EQ((*parseMetricSpec("/acc", "min"))->label(), "acc");
  // Blank text is no error but means that no metric was asked for.
  EXPECT_FALSE(*parseMetricSpec("  ", "max"));
  // An unknown goal stored with a thread falls back to max, whereas the same word in a query is
  // refused.
  EXPECT_EQ(northStar("val/acc", "bogus")->Goal, "max");
  EXPECT_FALSE(northStar("", "min"));
  std::vector<metricSpec> l = {{"z", ""}, {"b", "train"}, {"a", "test"}, {"y", "valid"}, {"x", "val"}, {"Z", "Val"}};
  sortMetricChoices(l);
  std::vector<std::string> got;
  for (const auto& s : l) got.push_back(s.label());
  // The splits val, valid and test lead, in this order and in exact spelling. "Val" therefore
  // falls among the rest, where a capital V sorts before a small t.
  EXPECT_THAT(got, ElementsAre("val/x", "valid/y", "test/a", "Val/Z", "train/b", "z"));
}

TEST(ThreadOf, ExperimentsOfTheThreadWithTheirParents) {
  dovrelapi::IssueLineage l;
  l.kind = "thread";
  l.node = dovrelapi::LineageNode{.issue_id = "T", .identifier = "DEV-1", .title = "t",
                                  .metric_name = "val/acc", .metric_goal = "MIN"};
  auto exp = [](std::string id, std::string key, std::optional<std::string> thread) {
    return dovrelapi::LineageNode{.issue_id = id, .identifier = key, .thread_issue_id = thread};
  };
  // Thread ids are compared without regard to case, so "t" and "T" both belong. An experiment of
  // another thread, or of none, is dropped.
  l.experiments = {exp("a", "DEV-2", "t"), exp("b", "DEV-3", "T"), exp("c", "DEV-4", "other"),
                   exp("d", "DEV-5", std::nullopt)};
  // An edge goes from the derived experiment to its source. The first edge of b leads to c,
  // outside the thread, and is passed over for the one to a. The target zz is unknown, so a has no
  // parent, and a "cites" edge never makes one.
  l.edges = {{.from_issue = "b", .to_issue = "c", .kind = "derived_from"},
             {.from_issue = "b", .to_issue = "a", .kind = "derived_from"},
             {.from_issue = "a", .to_issue = "zz", .kind = "derived_from"},
             {.from_issue = "a", .to_issue = "b", .kind = "cites"}};
  auto t = threadOf(l, "DEV-1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->NorthStar->Goal, "min");
  ASSERT_EQ(t->Experiments.size(), 2u);
  EXPECT_EQ(t->Experiments[0].DerivedFrom, "");
  EXPECT_EQ(t->Experiments[1].DerivedFrom, "DEV-2");
  l.kind = "experiment";
  auto refused = threadOf(l, "DEV-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<apiError>()->Message, "DEV-1 不是一条线。");
}

}  // namespace
}  // namespace dovrel::dovreld::results

namespace dovrel::dovreld::results {
namespace {

void writeAt(const std::string& path, const std::string& text, int64_t mtime = 1577836800) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  // Set after the stream above has been closed, because a later write would replace the time.
  // Fixed times make the order of reports without a date predictable.
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds(mtime)}));
}

TEST_F(Results, ReportsOfAnIssue) {
  auto projects = Core().layout().LoadProjects();
  const project::Project* alpha = projects.ByName("alpha");
  ASSERT_NE(alpha, nullptr);
  const std::string folder = Core().layout().Space(*alpha).Path + "/" + managedIssue.identifier;
  // The title in the front matter wins over the heading below it.
  writeAt(folder + "/a.md", "---\ntitle: Study\nreport_type: ablation\ncreated_at: 2026-03-01\n---\n# Other\n");
  // Has \r\n line ends and a quoted date. The quotes make the date plain text, so it is returned
  // as written, while the unquoted one in a.md becomes a full timestamp.
  writeAt(folder + "/quoted.md", "---\r\ntitle: Q\ncreated_at: \"2026-02-01\"\n---\nbody\n");
  // Without front matter the first heading gives the title, trimmed of blanks. The file is one
  // second newer than the other undated ones, and its upper-case extension still counts.
  writeAt(folder + "/notes/B.MD", "intro\n  # Baseline  \n# Later\n", 1577836801);
  writeAt(folder + "/plain.md", "#NoBlank\n");
  // Four folders down is the deepest level that is listed. The next file lies one level deeper and
  // must not appear.
  writeAt(folder + "/a/b/c/d/ok.md", "x");
  writeAt(folder + "/a/b/c/d/e/deep.md", "x");
  for (const char* skipped : {"/.hidden.md", "/card/x.md", "/x.txt", "/.git/y.md"}) writeAt(folder + skipped, "x");
  std::filesystem::create_symlink(folder + "/a.md", folder + "/link.md");

  core::caller c{.Credential = {.Bearer = ownerToken}};
  auto got = Service().handleReports(ctx, c, {.issue = " " + managedIssue.id + " "});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->dir, "alpha/docs/" + managedIssue.identifier);
  std::vector<std::string> names;
  for (const auto& r : got->reports) names.push_back(r["name"]);
  // Newest first, by created_at where there is one and otherwise by file time. The last two have
  // the same time and are ordered by name.
  EXPECT_THAT(names, ElementsAre("a.md", "quoted.md", "notes/B.MD", "a/b/c/d/ok.md", "plain.md"));
  const auto& a = got->reports[0];
  EXPECT_EQ(a["path"], got->dir + "/a.md");
  EXPECT_EQ(a["title"], "Study");
  EXPECT_EQ(a["report_type"], "ablation");
  EXPECT_EQ(a["created_at"], "2026-03-01T00:00:00Z");
  EXPECT_EQ(got->reports[1]["created_at"], "2026-02-01");
  EXPECT_EQ(got->reports[2]["title"], "Baseline");
  // "#NoBlank" has no blank after the sign and so is no heading. The title falls back to the file
  // name without its extension.
  EXPECT_EQ(got->reports[4]["title"], "plain");
  EXPECT_EQ(got->reports[4]["size"], 9);

  // An issue outside the managed projects has no reports; a malformed ref is refused.
  got = Service().handleReports(ctx, c, {.issue = unmanagedIssue.identifier});
  // The request succeeds with an empty folder name, so a caller can tell this from a malformed
  // reference, which is an error.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dir, "");
  EXPECT_TRUE(got->reports.empty());
  got = Service().handleReports(ctx, c, {.issue = "../x"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().As<apiError>()->Message, "issue 参数必须是 issue 的 id 或编号（如 DEV-12）。");
}

// Members edit the doc space: a linked issue folder or sub-folder lists nothing from wherever it
// points.
TEST_F(Results, ReportsFollowNoLink) {
  auto projects = Core().layout().LoadProjects();
  const project::Project* alpha = projects.ByName("alpha");
  ASSERT_NE(alpha, nullptr);
  const std::string docs = Core().layout().Space(*alpha).Path;
  const std::string elsewhere = root + "/elsewhere";
  writeAt(elsewhere + "/secret.md", "# Secret\n");
  std::filesystem::create_directories(docs);
  // Here the issue folder itself is the link. The second half of the test puts a link inside a
  // real folder.
  std::filesystem::create_symlink(elsewhere, docs + "/" + managedIssue.identifier);
  core::caller c{.Credential = {.Bearer = ownerToken}};
  auto got = Service().handleReports(ctx, c, {.issue = managedIssue.identifier});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->reports.empty()) << got->reports.dump();

  // Removes the link and not what it points to, so secret.md is still there for the second half.
  std::filesystem::remove(docs + "/" + managedIssue.identifier);
  writeAt(docs + "/" + managedIssue.identifier + "/own.md", "# Own\n");
  std::filesystem::create_symlink(elsewhere, docs + "/" + managedIssue.identifier + "/linked");
  got = Service().handleReports(ctx, c, {.issue = managedIssue.identifier});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->reports.size(), 1u) << got->reports.dump();
  EXPECT_EQ(got->reports[0]["name"], "own.md");
}

TEST_F(Results, IssueFolderTakesOnlyIssueKeys) {
  auto projects = Core().layout().LoadProjects();
  const project::Project* alpha = projects.ByName("alpha");
  ASSERT_NE(alpha, nullptr);
  // The second part is the folder as shown in answers, relative to the projects. It has the same
  // form as dir in the reports answer.
  EXPECT_EQ(issueFolder(Core().layout(), *alpha, "DEV-12")->second, "alpha/docs/DEV-12");
  // The platform's identifier is joined to a path: anything but a key could leave the docs.
  for (const char* bad : {"../../../etc", "..", "DEV-12/../../x", "/abs", "", "DEV-1x"}) {
    EXPECT_FALSE(issueFolder(Core().layout(), *alpha, bad)) << bad;
  }
}

TEST(ReportTime, LayoutsInOrder) {
  // A fraction of a second and a zone offset are both accepted.
  EXPECT_TRUE(parseReportTime("2026-03-01T10:00:00.5+08:00"));
  // The zone and the seconds may be missing, the date may stand alone, and blanks around the text
  // are ignored.
  for (const char* ok : {"2026-03-01T10:00:00", "2026-03-01 10:00:00", " 2026-03-01 10:00 ", "2026-03-01"}) {
    EXPECT_TRUE(parseReportTime(ok)) << ok;
  }
  // Month and day need two digits, and a month of 13 is refused instead of running over into the
  // next year.
  for (const char* bad : {"2026-3-1", "yesterday", "2026-13-01", ""}) EXPECT_FALSE(parseReportTime(bad)) << bad;
  // The start of 2026 is 1767225600, and 59 days of 86400 seconds later is 1772323200.
  EXPECT_EQ(*parseReportTime("2026-03-01T00:00:00Z"),
            base::Time(std::chrono::seconds(1772323200)));
}

TEST_F(Results, SummaryRouteFormats) {
  lineage.thread = {.ID = "t", .Identifier = "DEV-20", .Title = "Empty", .NorthStar = metricSpec{"acc", "", "max"}};
  core::routeKit k(log.log(), {}, &Core());
  auto router = testing::routerOf(routes(k, &Service(), nullptr));
  // The query goes into the URL as it stands, so callers must escape it themselves, as with %20
  // below.
  auto call = [&](const std::string& query) {
    auto r = Get("/dovrel/api/results/summary?" + query, ownerToken);
    base::http::ResponseRecorder w;
    router->AsHandler()(*r, w);
    return std::make_pair(w.header().Get("Content-Type"), w.body());
  };
  auto [type, body] = call("thread=DEV-20&format=CSV");
  EXPECT_EQ(type, "text/csv; charset=utf-8");
  EXPECT_EQ(body, "experiment,title,state,run_id,runs,acc,step,last,delta\n");
  std::tie(type, body) = call("thread=DEV-20&format=markdown");
  EXPECT_EQ(type, "text/markdown; charset=utf-8");
  EXPECT_THAT(body, HasSubstr("| 实验 | acc ↑ | 运行 |"));
  // The format is matched without regard to case but is not trimmed, so " csv" is an unknown
  // format and gets the JSON answer.
  std::tie(type, body) = call("thread=DEV-20&format=%20csv");
  EXPECT_EQ(type, "application/json; charset=utf-8");
  EXPECT_THAT(body, HasSubstr(R"("source":"thread")"));
  std::tie(type, body) = call("thread=DEV-21&format=csv");  // errors are JSON whatever was asked
  EXPECT_EQ(type, "application/json; charset=utf-8");
  EXPECT_THAT(body, HasSubstr("not_thread"));
  // Without the service the routes answer the disabled error.
  core::routeKit off(log.log(), {.work = errDisabled()}, nullptr);
  // The service pointer is null here, so the routes must answer with the error of the kit before
  // they touch the service.
  auto offRouter = testing::routerOf(routes(off, nullptr, nullptr));
  auto r = Get("/dovrel/api/results/metrics?run=a&issue=DEV-1", ownerToken);
  auto a = testing::Call(offRouter->AsHandler(), *r);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().As<apiError>()->Status, 503);
}

}  // namespace
}  // namespace dovrel::dovreld::results
