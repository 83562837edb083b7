// The research notes of the real dovreld over the stand-in platform, with a thread and its
// experiments on the platform and their run folders (manifests, metrics, params, output.log)
// laid out by the test in the fixture team root.
#include <chrono>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fp = testkit::fakeplatform;

// Everything is written to the fake platform and to disk before the service starts; after that the
// test works through its HTTP API alone. The data is picked for its edges: a mean too large for a
// double, a run that failed without a metric, and log text with control sequences.
TEST(NotesProgram, NotesSummaryAndNoteRoutesOfTheRealService) {
  testing::fixtureService s;
  ASSERT_NO_FATAL_FAILURE(s.Prepare());

  // A thread with a base experiment, a kept child whose two seeds' mean overflows, and a crashed
  // one whose log has terminal escapes.
  auto node = [&](const fp::Issue& issue, const std::string& kind, const std::string& slug) {
    // A full lineage row in its plainest form: active, with no metric, thread or card. Callers
    // overwrite only the fields their case is about, so a column added to the table needs its
    // default here once.
    nlohmann::ordered_json n = {{"issue_id", issue.id}, {"identifier", issue.identifier}, {"title", issue.title},
                                {"status", "todo"}, {"parent_issue_id", nullptr}, {"project_id", s.alpha.id},
                                {"kind", kind}, {"slug", slug}, {"state", "active"}, {"thread_issue_id", nullptr},
                                {"metric_name", ""}, {"metric_goal", ""}, {"card", nullptr}, {"op", ""},
                                {"intent", ""}, {"ai_note", ""}, {"reason", ""},
                                {"created_at", "2026-03-01T00:00:00Z"}, {"updated_at", "2026-03-01T00:00:00Z"},
                                {"finalized_at", nullptr}};
    return n;
  };
  fp::Issue threadIssue = s.fake.AddIssue(s.seed.workspace.id, "Faster loader", s.alpha.id);
  nlohmann::ordered_json thread = node(threadIssue, "thread", "loader");
  thread["metric_name"] = "val/acc";
  thread["metric_goal"] = "max";
  // Lineage rows have no id of their own, so the key column is named: the issue's id identifies
  // the row.
  s.fake.PutRow("lineage", thread, "issue_id");
  struct exp {
    std::string slug, state, op, created;
    std::string parent;
  };
  std::map<std::string, fp::Issue> issues;
  // A parent must come before its children, because the edge below looks the parent's issue up in
  // the map and operator[] would quietly insert an empty issue for a slug not added yet. The
  // created dates rise by a day each, which gives the notes their newest-to-oldest order: crash,
  // huge, base.
  for (const exp& e : {exp{"base", "finalized", "base", "2026-03-02T00:00:00Z", ""},
                       exp{"huge", "finalized", "tune", "2026-03-03T00:00:00Z", "base"},
                       exp{"crash", "running", "fix", "2026-03-04T00:00:00Z", "base"}}) {
    fp::Issue issue = s.fake.AddIssue(s.seed.workspace.id, e.slug, s.alpha.id);
    issues[e.slug] = issue;
    nlohmann::ordered_json n = node(issue, "experiment", e.slug);
    // The crash experiment stays "running" in its row. Only its run folder, with exit status 137,
    // shows that it ended, and the expectations below count it as crashed.
    n["state"] = e.state;
    n["op"] = e.op;
    n["intent"] = "try " + e.slug;
    n["thread_issue_id"] = threadIssue.id;
    n["created_at"] = n["updated_at"] = e.created;
    if (e.state == "finalized") n["finalized_at"] = e.created;
    s.fake.PutRow("lineage", n, "issue_id");
    if (!e.parent.empty()) {
      // The edge points from the child to the parent it was derived from, so base, which has no
      // parent, gets none.
      s.fake.PutRow("lineage_edges", {{"id", base::NewUUID()}, {"from_issue", issue.id},
                                      {"to_issue", issues[e.parent].id}, {"kind", "derived_from"}, {"note", ""},
                                      {"op", e.op}, {"created_at", e.created}});
    }
  }
  // Writes one run folder. An empty value, params or log leaves that file out altogether, which is
  // how a run without metrics or seed is made. The metric is stored as split "val" and name "acc",
  // and the thread's "val/acc" has to match the two joined.
  auto lay = [&](const std::string& id, const std::string& slug, int exitStatus, const std::string& value,
                 const std::string& params, const std::string& log) {
    const std::string dir = s.root + "/projects/alpha/outputs/" + id;
    ASSERT_TRUE(base::MkdirAll(dir, 0755).has_value());
    std::ofstream(dir + "/manifest.json") << R"({"run_id":")" << id << R"(","state":"finished","issue":{"identifier":")"
                                          << issues[slug].identifier << R"("},"exit_status":)" << exitStatus
                                          << R"(,"mode":"local","started_at":"2026-03-01T00:00:00Z"})";
    if (!value.empty()) {
      std::ofstream(dir + "/metrics.jsonl") << "{\"step\":1,\"name\":\"acc\",\"split\":\"val\",\"value\":" << value
                                            << "}\n";
    }
    if (!params.empty()) std::ofstream(dir + "/params.json") << params;
    if (!log.empty()) std::ofstream(dir + "/output.log") << log;
  };
  lay("20260302-100000-aa01", "base", 0, "0.5", "", "");
  // Two seeds of 1.7e308 each fit in a double, whose largest value is about 1.8e308, but their sum
  // of 3.4e308 becomes infinity, and so does a mean taken from that sum.
  lay("20260303-100000-bb01", "huge", 0, "1.7e308", R"({"seed":1})", "");
  lay("20260303-110000-bb02", "huge", 0, "1.7e308", R"({"seed":2})", "");
  // Exit status 137 is 128 + 9, a process ended by SIGKILL. The log wraps its last message in
  // colour codes and a bell and ends in an empty line, so the quoted line has to be found and
  // stripped of these.
  lay("20260304-100000-cc01", "crash", 137, "", "", "step 1\n\x1b[31mCUDA out of memory\x1b[0m\x07\n\n");

  ASSERT_NO_FATAL_FAILURE(s.Start());

  // The blanks around the text are deliberate: the match on " check the loader" followed directly
  // by a line break holds only if the trailing ones were cut.
  auto r = s.Call("POST", "/dovrel/api/lineage/threads/loader/notes", R"({"project":"alpha","text":"  check the loader  "})");
  ASSERT_EQ(r.status, 201) << r.body << s.d->Log();

  r = s.Call("GET", "/dovrel/api/lineage/threads/loader/notes?project=alpha&format=text");
  ASSERT_EQ(r.status, 200) << r.body << s.d->Log();
  auto v = base::ParseJSON(r.body).value_or(nlohmann::json());
  const std::string text = v.value("text", "");
  // One match covers the whole block, so the order of the lines counts as well as their words.
  // Numbers that overflowed print as a dash, and the comparison of huge with base warns of unequal
  // seeds, 2 against 1.
  EXPECT_THAT(text, HasSubstr("线 loader（" + threadIssue.identifier + "）：Faster loader · 进行中\n"
                              "北极星指标：val/acc（越大越好）\n"
                              "目前最好：huge val/acc —（比基线 —；2 个种子 ±—；种子数不同（2 对 1））\n"
                              "尝试（新到旧）：\n"
                              "- crash [修 bug] try crash → 没有数值 · 崩溃：「CUDA out of memory」\n"
                              "- huge [调参] try huge → val/acc —（比父实验 —；2 个种子 ±—；种子数不同（2 对 1）） · 保留\n"
                              "- base [基线] try base → val/acc 0.5（基线；1 个种子） · 保留\n"
                              "人写的笔记：\n"))
      << text;
  EXPECT_THAT(text, HasSubstr(" check the loader\n"));

  // JSON: the overflowing mean, its spread and its delta are null, and the log reads clean.
  r = s.Call("GET", "/dovrel/api/lineage/threads/loader/notes?project=alpha");
  ASSERT_EQ(r.status, 200) << r.body;
  v = base::ParseJSON(r.body).value_or(nlohmann::json());
  // Three experiments and one note make four. A body that is not JSON was turned into null, which
  // has size 0 here, so the test stops before it indexes entries.
  ASSERT_EQ(v["notes"].size(), 4u) << r.body;
  EXPECT_EQ(v["notes"][0]["kind"], "note") << "the note is the newest entry";
  // The JSON reason keeps both log lines, while the text form above quotes only the last one with
  // content.
  EXPECT_EQ(v["notes"][1]["reason"], "退出码 137：\nstep 1\nCUDA out of memory");
  // JSON has no infinity, so a result that is not finite must be sent as null. The seed count does
  // not depend on the mean and stays 2.
  EXPECT_EQ(v["notes"][2]["result"]["value"], nullptr);
  EXPECT_EQ(v["notes"][2]["result"]["spread"], nullptr);
  EXPECT_EQ(v["notes"][2]["result"]["delta"], nullptr);
  EXPECT_EQ(v["notes"][2]["result"]["seeds"], 2);

  r = s.Call("GET", "/dovrel/api/lineage/summary");
  ASSERT_EQ(r.status, 200) << r.body;
  v = base::ParseJSON(r.body).value_or(nlohmann::json());
  ASSERT_EQ(v["threads"].size(), 1u) << r.body;
  // With the goal "max" the overflowed mean still ranks above base's 0.5, so huge is the best even
  // though its value can't be shown.
  EXPECT_EQ(v["threads"][0]["best"]["experiment"]["slug"], "huge");
  EXPECT_EQ(v["threads"][0]["best"]["value"], nullptr);
  EXPECT_EQ(v["threads"][0]["last"]["experiment"]["slug"], "crash");
  // Kept are the finalized base and huge. The crashed run is counted once, under crashed and not
  // under running, so the groups add up to the total: 2 + 0 + 1 + 0 = 3.
  EXPECT_EQ(v["threads"][0]["attempts"], nlohmann::json({{"total", 3}, {"kept", 2}, {"abandoned", 0},
                                                         {"crashed", 1}, {"running", 0}}));

  // A new session of the member on the crashed experiment starts with the thread's notes.
  const std::string session = base::ToUpper(base::NewUUID());
  // The session names only the issue and the member. The request below gives no project or thread,
  // so the service has to get from the crash issue to its thread.
  s.fake.PutRow("sessions", {{"id", session}, {"workspace_id", s.seed.workspace.id}, {"issue_id", issues["crash"].id},
                             {"member_user_id", s.seed.owner.id}, {"member_name", "zhang"}, {"status", "running"},
                             {"claude_session_ids", nlohmann::ordered_json::array()}});
  r = s.Call("GET", "/dovrel/api/sessions/" + session + "/context");
  ASSERT_EQ(r.status, 200) << r.body << s.d->Log();
  v = base::ParseJSON(r.body).value_or(nlohmann::json());
  EXPECT_THAT(v.value("text", ""), HasSubstr("[lumbrant 研究笔记]\n"));
  EXPECT_THAT(v.value("text", ""), HasSubstr("你现在在实验 crash（崩溃，从 base 开始，修 bug）。\n"));

  // This route is called with the issue's identifier, where the thread routes above used the slug.
  r = s.Call("POST", "/dovrel/api/lineage/experiments/" + issues["crash"].identifier + "/note",
           R"({"project":"alpha","text":"OOM at batch 64"})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = s.Call("GET", "/dovrel/api/lineage/threads/loader/notes?project=alpha&format=text");
  // The match is on the raw body, so it also needs the Chinese text to arrive unescaped. The
  // closing quote in front ties the AI note to the crash line, right after the quoted log.
  EXPECT_THAT(r.body, HasSubstr("」 ｜AI：OOM at batch 64")) << r.body;
}

}  // namespace
}  // namespace dovrel::dovreld
