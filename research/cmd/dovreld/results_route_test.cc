// The result routes of the real dovreld over the stand-in platform and run folders laid out by
// the test in the fixture team root.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/http/test_util.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld {
namespace {

using namespace std::chrono_literals;
namespace fp = testkit::fakeplatform;

TEST(ResultRoutes, MetricsAndReportsOfTheRealService) {
  testing::fixtureService s;
  ASSERT_NO_FATAL_FAILURE(s.Prepare());
  fp::Issue issue = s.fake.AddIssue(s.seed.workspace.id, "Tune the model", s.alpha.id);
  fp::Issue other = s.fake.AddIssue(s.seed.workspace.id, "Another", s.alpha.id);

  // Two runs of the issue and one of another issue, in alpha's outputs.
  auto lay = [&](const std::string& id, const std::string& key, const std::string& metricsText) {
    const std::string dir = s.root + "/projects/alpha/outputs/" + id;
    ASSERT_TRUE(base::MkdirAll(dir, 0755).has_value());
    std::ofstream(dir + "/manifest.json") << R"({"run_id":")" << id << R"(","state":"finished","issue":{"identifier":")"
                                          << key << R"("},"exit_status":0,"mode":"local"})";
    if (!metricsText.empty()) std::ofstream(dir + "/metrics.jsonl") << metricsText;
  };
  lay("20260301-100000-ab12", issue.identifier,
      "{\"__meta__\":{\"schema\":1,\"run_id\":\"20260301-100000-ab12\"}}\n"
      "{\"step\":5,\"name\":\"loss\",\"value\":1000000,\"split\":\"train\"}\n"
      "{\"step\":6,\"name\":\"loss\",\"value\":1e-400,\"split\":\"train\"}\n"
      "{\"step\":7,\"name\":\"loss\",\"value\":1e400,\"split\":\"train\"}\n");
  lay("20260301-110000-cd34", issue.identifier, "");
  lay("20260301-120000-ef56", other.identifier, "{\"step\":1,\"name\":\"acc\",\"value\":1}\n");
  const std::string docs = s.root + "/projects/alpha/docs/" + issue.identifier;
  ASSERT_TRUE(base::MkdirAll(docs + "/notes", 0755).has_value());
  std::ofstream(docs + "/a.md") << "---\ntitle: Study\ncreated_at: 2026-03-01\n---\n";
  std::ofstream(docs + "/notes/B.MD") << "# Baseline\n";
  std::ofstream(docs + "/x.txt") << "x";

  ASSERT_NO_FATAL_FAILURE(s.Start());

  // Runs are served even while runs are off; another issue's run is not found in this scope.
  auto r = s.Call("GET", "/dovrel/api/results/metrics?issue=" + issue.identifier +
               "&run=20260301-100000-ab12,20260301-110000-cd34&run=20260301-120000-ef56");
  ASSERT_EQ(r.status, 200) << r.body << s.d->Log();
  EXPECT_NE(r.body.find(R"("points":[[5,1e+06],[6,0]])"), std::string::npos) << r.body;
  auto v = base::ParseJSON(r.body).value_or(nlohmann::json());
  ASSERT_EQ(v["runs"].size(), 3u) << r.body;
  EXPECT_EQ(v["runs"][0]["header"], true);
  EXPECT_EQ(v["runs"][0]["total_rows"], 3);
  EXPECT_EQ(v["runs"][0]["invalid_rows"], 1);
  EXPECT_EQ(v["runs"][1]["found"], true);
  EXPECT_EQ(v["runs"][1]["has_metrics"], false);
  EXPECT_EQ(v["runs"][2]["found"], false);
  r = s.Call("GET", "/dovrel/api/results/metrics?issue=" + issue.identifier + "&run=&max_points=1");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("run 参数要给 1 到 20 个运行编号。"), std::string::npos) << r.body;

  r = s.Call("GET", "/dovrel/api/results/reports?issue=" + issue.id);
  ASSERT_EQ(r.status, 200) << r.body << s.d->Log();
  v = base::ParseJSON(r.body).value_or(nlohmann::json());
  EXPECT_EQ(v["dir"], "alpha/docs/" + issue.identifier);
  ASSERT_EQ(v["reports"].size(), 2u) << r.body;
  // Newest first: B.MD by its modification time (today), a.md by its front matter's date.
  EXPECT_EQ(v["reports"][0]["name"], "notes/B.MD");
  EXPECT_EQ(v["reports"][0]["title"], "Baseline");
  EXPECT_EQ(v["reports"][1]["title"], "Study");
  EXPECT_EQ(v["reports"][1]["created_at"], "2026-03-01T00:00:00Z");
}

// Returns the number of threads of process pid (-1 when unknown).
int threadsOf(pid_t pid) {
  base::Result<std::string> status = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/status", 1 << 16);
  if (!status) return -1;
  for (std::string_view line : base::Split(*status, "\n")) {
    if (line.starts_with("Threads:")) return base::Atoi(base::TrimSpace(line.substr(8))).value_or(-1);
  }
  return -1;
}

// Run folders are written by the runs themselves: a FIFO or a link to /dev/zero under the names
// the metrics readers take must neither hold a request nor leave a thread behind.
TEST(ResultRoutes, RunFilesThatAreNoRegularFilesHoldNothing) {
  testing::fixtureService s;
  ASSERT_NO_FATAL_FAILURE(s.Prepare());
  fp::Issue issue = s.fake.AddIssue(s.seed.workspace.id, "Tune the model", s.alpha.id);
  struct Kind {
    std::string run;
    std::function<int(const std::string&)> make;
  };
  const Kind kinds[] = {
      {"20260301-100000-f1f0", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"20260301-110000-2e20", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }},
  };
  std::vector<std::string> ids;
  for (const Kind& k : kinds) {
    const std::string dir = s.root + "/projects/alpha/outputs/" + k.run;
    ASSERT_TRUE(base::MkdirAll(dir, 0755).has_value());
    std::ofstream(dir + "/manifest.json") << R"({"run_id":")" << k.run << R"(","state":"running","issue":{"identifier":")"
                                          << issue.identifier << R"("},"mode":"local"})";
    for (const char* file : {"metrics.jsonl", "params.json", "anomalies.jsonl"}) {
      ASSERT_EQ(k.make(dir + "/" + file), 0) << file;
    }
    s.fake.PutRow("runs",
                  {{"run_id", k.run}, {"workspace_id", s.seed.workspace.id}, {"project", "alpha"}, {"name", k.run},
                   {"mode", "local"}, {"state", "running"}, {"dir", dir}, {"issue_identifier", issue.identifier},
                   {"started_at", base::FormatRFC3339Nano(base::Now() - std::chrono::hours(1), base::Zone::kUTC)}},
                  "run_id");
    ids.push_back(k.run);
  }
  ASSERT_NO_FATAL_FAILURE(s.Start());

  // A hang shows as the client's time limit running out, so every call must simply come back.
  const std::string metricsPath =
      "/dovrel/api/results/metrics?issue=" + issue.identifier + "&run=" + base::Join(ids, ",");
  auto poll = [&] {
    auto r = s.Call("GET", "/dovrel/api/home/running");
    ASSERT_EQ(r.status, 200) << r.body << s.d->Log();
    auto v = base::ParseJSON(r.body).value_or(nlohmann::json());
    ASSERT_EQ(v["runs"].size(), 2u) << r.body;
    for (const auto& run : v["runs"]) EXPECT_FALSE(run.contains("curve") && !run["curve"].is_null()) << r.body;
    r = s.Call("GET", metricsPath);
    ASSERT_EQ(r.status, 200) << r.body << s.d->Log();
    v = base::ParseJSON(r.body).value_or(nlohmann::json());
    ASSERT_EQ(v["runs"].size(), 2u) << r.body;
    for (const auto& run : v["runs"]) {
      EXPECT_EQ(run["found"], true) << r.body;
      EXPECT_EQ(run["has_metrics"], false) << r.body;
    }
  };
  ASSERT_NO_FATAL_FAILURE(poll());
  const int before = threadsOf(s.d->Pid());
  ASSERT_GT(before, 0);
  for (int i = 0; i < 40; i++) ASSERT_NO_FATAL_FAILURE(poll());
  // Connection threads may take a moment to end; stuck readers never would (one per poll).
  int after = 0;
  EXPECT_TRUE(base::Eventually([&] { return (after = threadsOf(s.d->Pid())) <= before + 2; }, std::chrono::seconds(10)))
      << before << " threads before the polls, " << after << " after";
}

// Returns the CPU time process pid has used, in clock ticks (-1 when unknown).
int64_t cpuOf(pid_t pid) {
  base::Result<std::string> stat = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 1 << 12);
  if (!stat) return -1;
  // The fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
  const std::string rest = stat->substr(stat->rfind(')') + 1);
  std::vector<std::string_view> f = base::Fields(rest);
  if (f.size() < 13) return -1;
  return base::Atoi(f[11]).value_or(-1) + base::Atoi(f[12]).value_or(-1);
}

// A huge metrics.jsonl (a sparse terabyte) costs CPU only while someone waits for its answer.
TEST(ResultRoutes, AMetricsReadEndsWhenItsClientLeaves) {
  testing::fixtureService s;
  ASSERT_NO_FATAL_FAILURE(s.Prepare());
  fp::Issue issue = s.fake.AddIssue(s.seed.workspace.id, "Tune the model", s.alpha.id);
  const std::string id = "20260301-100000-5a5e";
  const std::string dir = s.root + "/projects/alpha/outputs/" + id;
  ASSERT_TRUE(base::MkdirAll(dir, 0755).has_value());
  std::ofstream(dir + "/manifest.json") << R"({"run_id":")" << id << R"(","state":"finished","issue":{"identifier":")"
                                        << issue.identifier << R"("},"exit_status":0,"mode":"local"})";
  { std::ofstream(dir + "/metrics.jsonl") << ""; }
  ASSERT_EQ(::truncate((dir + "/metrics.jsonl").c_str(), off_t{1} << 40), 0);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  const pid_t pid = s.d->Pid();

  // The client asks, waits until the reading is under way, and leaves.
  {
    base::http::testing::RawConn c(s.addr);
    ASSERT_TRUE(c.ok());
    const int64_t before = cpuOf(pid);
    c.Send("GET /dovrel/api/results/metrics?issue=" + issue.identifier + "&run=" + id + " HTTP/1.1\r\nHost: " +
           s.addr + "\r\nAuthorization: Bearer " + s.seed.owner_token + "\r\n\r\n");
    ASSERT_TRUE(base::Eventually([&] { return cpuOf(pid) > before + 20; }));
    EXPECT_FALSE(c.Readable()) << "a terabyte was read at once";
  }
  // Reading it all would take minutes of CPU; the service stops at once instead.
  auto idle = [&] {
    const int64_t a = cpuOf(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return cpuOf(pid) - a <= 2;
  };
  EXPECT_TRUE(base::Eventually(idle)) << "the service still reads";
}

}  // namespace
}  // namespace dovrel::dovreld
