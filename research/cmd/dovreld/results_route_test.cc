// The result routes of the real dovreld over the stand-in platform and run folders laid out by
// the test in the fixture team root.
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json.h"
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

}  // namespace
}  // namespace dovrel::dovreld
