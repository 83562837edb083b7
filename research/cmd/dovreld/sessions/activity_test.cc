// The hooks' busy and idle reports and the end check, with a real holder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/request.h"
#include "base/json.h"
#include "research/cmd/dovreld/sessions/sessions_testing.h"
#include "testkit/holdclient/holdclient.h"

namespace dovrel::dovreld::sessions {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace testing;

// The field order must match the braces in recordingSpaces::activity, since every field is a
// string and a swap would still compile.
struct spaceReport {
  std::string session, member, state, event, tool, path, summary;
};

// Keeps each report exactly as the handler passed it on, so a test can tell raw names from trimmed
// ones. mu guards got and is also taken by the test that reads it.
class recordingSpaces final : public spaceActivity {
 public:
  void activity(const std::string& sessionID, const std::string& member, const std::string& state,
                const std::string& event, const std::string& tool, const std::string& path,
                const std::string& summary) override {
    std::lock_guard lock(mu);
    got.push_back({sessionID, member, state, event, tool, path, summary});
  }
  std::mutex mu;
  std::vector<spaceReport> got;
};

// Runs of one project, in memory; the state is the manifest's own.
class fixedRuns final : public sessionRuns {
 public:
  // Filters by project alone, so the session and state filters of activeRuns are left for the code
  // under test to apply.
  std::vector<std::pair<dovrelapi::Manifest, std::string>> listManifests(const std::string& project) const override {
    std::vector<std::pair<dovrelapi::Manifest, std::string>> out;
    for (const dovrelapi::Manifest& m : runs) {
      if (m.project == project) out.emplace_back(m, "/runs/" + m.run_id);
    }
    return out;
  }
  std::string state(const base::Context&, const std::string&, dovrelapi::Manifest& m) const override { return m.state; }
  std::vector<dovrelapi::Manifest> runs;
};

// Fixture that runs the real handlers through Route with recorded doc spaces, in-memory runs and a
// clock that can be moved. The end check thus works on a real holder while the tests control time
// and runs.
class Activity : public Sessions {
 protected:
  void SetUp() override {
    // The base set-up comes first because it provides the owner and the fake platform used on the
    // next line. The parts, timings and clock are changed before build(), so that the service is
    // built with them.
    Sessions::SetUp();
    ownerToken = fake.AddToken(owner.id);
    parts.spaces = &spaces;
    parts.runs = &runs;
    // With these values a still terminal is settled for 100ms and then compared six times, 50ms
    // apart, so an end check that finds it still takes about 400ms.
    timings.busySettle = 100ms;
    timings.busyWatch = 300ms;
    timings.busyPoll = 50ms;
    clock = &shifted;
    build();
  }

  // Calls a handler as the route table would, as the session's owner.
  std::pair<int, std::string> call(const std::string& route, const std::string& id, const std::string& body = "") {
    base::http::Request r = routeRequest(route, id);
    r.headers().Set("Authorization", "Bearer " + ownerToken);
    if (!body.empty()) r.SetBody(body);
    Answer a = Route(r);
    // Folds the outcome into one status and one string: the JSON of a reply, or the code, a space
    // and the message of an apiError. Refusals can then be compared by prefix.
    if (a) return {a->Status, base::MarshalJSON(a->Value).value()};
    const apiError* e = a.error().As<apiError>();
    // An error that is no apiError shows up as 500, so it cannot be mistaken for an expected
    // refusal.
    if (e == nullptr) return {500, a.error().message()};
    return {e->Status, e->Code + " " + e->Message};
  }

  // Reads the holder directly, past the service. If it does not answer, the test is marked as
  // failed but continues with an empty record.
  dovrelapi::HolderWork work(const std::shared_ptr<liveSession>& l) {
    auto w = holderWork(l->socket);
    EXPECT_TRUE(w) << w.error().message();
    return w.value_or(dovrelapi::HolderWork{});
  }

  std::string ownerToken;
  recordingSpaces spaces;
  fixedRuns runs;
  dovreld::testing::shiftedClock shifted;  // the end check's clock, moved a minute on by one test
};

// Sends refused and accepted reports and checks where each accepted one arrives: the holder's busy
// flag, the last tool of the live session and the doc spaces.
TEST_F(Activity, ReportsReachTheDocSpacesTheDisplayStateAndTheHolder) {
  launchRequest req = request("--commands\n");
  auto l = startLive(req);
  ASSERT_TRUE(l);
  const std::string id = req.session.id;

  // Refusals: a session not running here is refused before its body is read.
  launchRequest idle = request("--commands\n");
  struct Refusal {
    std::string id, body;
    int status;
    std::string want;
  };
  for (const Refusal& c : {Refusal{idle.session.id, "{", 409, "session_not_running 这个会话没有在运行。"},
                           Refusal{id, R"({"state":"Busy"})", 400, "invalid_request state 只能是 busy 或 idle。"},
                           Refusal{id, R"({"state":""})", 400, "invalid_request state 只能是 busy 或 idle。"},
                           Refusal{id, "[1]", 400, "invalid_request"}}) {
    auto [status, got] = call("POST /dovrel/api/sessions/{id}/activity", c.id, c.body);
    EXPECT_EQ(status, c.status) << c.body << " " << got;
    EXPECT_THAT(got, ::testing::StartsWith(c.want)) << c.body;
  }
  // None of the four refused reports changed the holder.
  EXPECT_FALSE(work(l).busy);

  auto [status, got] = call("POST /dovrel/api/sessions/{id}/activity", id, R"({"state":"busy"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, R"({"ok":true,"busy":true})");
  EXPECT_TRUE(work(l).busy);

  // Longer than the limit of 64 runes, so the cut copy and the raw one can be told apart below.
  const std::string longTool(100, 'T');
  const std::string body = base::MarshalJSON(nlohmann::json{{"state", "busy"},
                                                            {"hook_event_name", "  PreToolUse "},
                                                            {"tool_name", longTool},
                                                            {"path", " /w/notes.md "},
                                                            {"summary", "edit notes"}})
                               .value();
  std::tie(status, got) = call("POST /dovrel/api/sessions/{id}/activity", id, body);
  EXPECT_EQ(got, R"({"ok":true,"busy":true})");
  // The live session keeps the cut name, while the doc spaces, checked further down, receive all
  // 100 letters.
  EXPECT_EQ(l->lastTool().name, std::string(64, 'T'));
  EXPECT_EQ(l->lastTool().summary, "edit notes");
  std::tie(status, got) = call("POST /dovrel/api/sessions/{id}/activity", id, R"({"state":"idle","hook_event_name":"Stop"})");
  EXPECT_EQ(got, R"({"ok":true,"busy":false})");
  EXPECT_FALSE(work(l).busy);

  std::lock_guard lock(spaces.mu);
  // One entry for each of the three accepted reports; the refused ones never got as far as the doc
  // spaces.
  ASSERT_EQ(spaces.got.size(), 3u);
  const spaceReport& r = spaces.got[1];
  EXPECT_EQ(r.session, id);
  EXPECT_EQ(r.member, "zhang");
  EXPECT_EQ(r.event, "  PreToolUse ") << "as the hook sent it";
  EXPECT_EQ(r.tool, longTool);
  // Unlike the event and the tool, the path is passed on trimmed.
  EXPECT_EQ(r.path, "/w/notes.md");
  EXPECT_EQ(spaces.got[2].state, "idle");
}

// The list entry joins two sources: the blocked state and its kind come from the terminal, the
// waiting tool and its summary from the hook.
TEST_F(Activity, APermissionPromptIsListedWithTheToolThatWaits) {
  launchRequest req = request("--commands\n");
  auto l = startLive(req);
  ASSERT_TRUE(l);
  const std::string id = req.session.id;
  // The agent reports "blocked" through its terminal, the hook reports the tool that waits.
  auto agent = testkit::holdclient::Client::Dial(l->socket);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->Send(dovrelapi::HoldRequest{.op = "attach", .proto = 1}));
  ASSERT_TRUE(agent->SendInput("status state=blocked:kind=permission:msg=Q2xhdWRlIG5lZWRzIHlvdXIgcGVybWlzc2lvbiB0byB1c2UgQmFzaA==\r"));
  // The input travels through the holder and its terminal, so the display state appears some time
  // later and has to be waited for.
  ASSERT_TRUE(Eventually([&] { return l->displayState().has_value(); }));
  EXPECT_EQ(l->displayState()->msg, "Claude needs your permission to use Bash");
  const std::string body = R"({"state":"busy","hook_event_name":"PermissionRequest","tool_name":"Bash",)"
                           R"("summary":"pytest -q tests/"})";
  // PermissionRequest is one of the two events whose tool the handler notes; with another event
  // the list would have no tool from this report.
  ASSERT_EQ(call("POST /dovrel/api/sessions/{id}/activity", id, body).first, 200);

  auto [status, got] = call("GET /dovrel/api/sessions", id);
  ASSERT_EQ(status, 200) << got;
  nlohmann::json list = nlohmann::json::parse(got)["sessions"];
  ASSERT_EQ(list.size(), 1u) << got;
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["state"], "blocked");
  EXPECT_EQ(list[0]["kind"], "permission");
  EXPECT_EQ(list[0]["tool"], "Bash");
  // The message is now made of the tool and its summary, in place of the general prompt text seen
  // above.
  EXPECT_EQ(list[0]["msg"], "Bash: pytest -q tests/");
}

// Takes one session through four end checks: idle, busy with a still terminal, busy with output,
// and busy but seen a minute later. Only the third lets the busy report stand.
TEST_F(Activity, EndCheckWeighsTheBusyReportAgainstTheTerminal) {
  launchRequest req = request("--commands\n");
  auto l = startLive(req);
  ASSERT_TRUE(l);
  const std::string id = req.session.id;
  // The end check loads this row for the owner test; its project and member name then decide
  // whether and where activeRuns looks for runs.
  fake.PutRow("sessions", nlohmann::ordered_json{{"id", id},
                                                 {"workspace_id", ws.id},
                                                 {"member_user_id", owner.id},
                                                 {"member_name", "zhang"},
                                                 {"project", "alpha"},
                                                 {"status", "running"}});
  // Two active runs of the session (ordered by time, not text), one finished, one of another
  // session, one of another project.
  auto run = [](std::string rid, std::string project, std::string session, std::string state, std::string started) {
    dovrelapi::Manifest m;
    m.run_id = std::move(rid);
    m.project = std::move(project);
    m.session_id = std::move(session);
    m.state = std::move(state);
    m.started_at = std::move(started);
    m.mode = "local";
    return m;
  };
  // Each entry tests one rule. The first has the id in lower case, and its 03:00Z is later than
  // the second's 10:00+08:00, which is 02:00Z, although its text sorts first.
  runs.runs = {run("r-late", "alpha", base::ToLower(id), "running", "2026-12-15T03:00:00Z"),
               run("r-early", "alpha", id, "starting", "2026-12-15T10:00:00+08:00"),
               run("r-done", "alpha", id, "finished", "2026-12-15T00:00:00Z"),
               run("r-other", "alpha", newUUID(), "running", "2026-12-15T00:00:00Z"),
               run("r-beta", "beta", id, "running", "2026-12-15T00:00:00Z")};

  auto check = [&] {
    auto [status, got] = call("GET /dovrel/api/sessions/{id}/end-check", id);
    EXPECT_EQ(status, 200) << got;
    return nlohmann::json::parse(got);
  };
  // The holder reports idle here, so neither the quiet test nor the still watch is used.
  nlohmann::json c = check();
  EXPECT_EQ(c["session_id"], id);
  EXPECT_EQ(c["running"], true);
  EXPECT_EQ(c["checked"], true);
  EXPECT_EQ(c["busy"], false);
  EXPECT_EQ(c["busy_since"], nullptr);
  EXPECT_EQ(c["background_processes"], nlohmann::json::array());
  // Of five manifests two remain: r-done falls out by state, r-other by session and r-beta by
  // project.
  ASSERT_EQ(c["active_runs"].size(), 2u);
  EXPECT_EQ(c["active_runs"][0]["run_id"], "r-early");
  EXPECT_EQ(c["active_runs"][1]["run_id"], "r-late");
  EXPECT_EQ(c["active_runs"][1]["state"], "running");

  // Busy, with a quiet background command: the terminal stays still, so the report is ignored.
  ASSERT_EQ(call("POST /dovrel/api/sessions/{id}/activity", id, R"({"state":"busy","hook_event_name":"UserPromptSubmit"})").first,
            200);
  auto agent = testkit::holdclient::Client::Dial(l->socket);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->Send(dovrelapi::HoldRequest{.op = "attach", .proto = 1}));
  ASSERT_TRUE(agent->SendInput("spawn sleep 600\r"));
  // Until the child has replaced itself with sleep, it still carries the agent's name.
  ASSERT_TRUE(Eventually([&] {
    auto p = work(l).processes;
    return p.size() == 1 && p[0].command == "sleep 600";
  }));
  // The report is still busy at the holder; only the answer of the end check drops it.
  c = check();
  EXPECT_EQ(c["busy"], false);
  EXPECT_EQ(c["busy_since"], nullptr);
  ASSERT_EQ(c["background_processes"].size(), 1u);
  EXPECT_EQ(c["background_processes"][0]["command"], "sleep 600");
  // The log line tells the two ways of ignoring a report apart: this one was dropped by the still
  // watch and not by the quiet test.
  EXPECT_THAT(lines("end check: busy report ignored, terminal still"), Contains(HasSubstr("watched=300ms")));

  // Output during the watch: the report stands.
  ASSERT_TRUE(agent->SendInput("spawn while :; do echo tick; sleep 0.02; done\r"));
  // At least two, not exactly two, because the loop starts sleep processes of its own that may be
  // listed as well.
  ASSERT_TRUE(Eventually([&] { return work(l).processes.size() >= 2; }));
  // A tick about every 20ms is more frequent than the 50ms poll, so a later look finds a newer
  // activity time than the first.
  c = check();
  EXPECT_EQ(c["busy"], true);
  EXPECT_NE(c["busy_since"], nullptr);

  // Seen from a minute later the terminal has been quiet for long enough.
  shifted.Shift(1min);
  // The loop is still printing, so the still watch would keep the report. The quiet test comes
  // first and measures from the shifted clock, which puts the last output a minute back.
  c = check();
  EXPECT_EQ(c["busy"], false);
  EXPECT_EQ(c["busy_since"], nullptr);
  // The quiet time is rounded to whole seconds for the log, so the few milliseconds above a minute
  // do not show.
  EXPECT_THAT(lines("end check: busy report ignored, terminal quiet"), Contains(HasSubstr("quiet=1m0s")));
}

// Covers a session that counts as running here although its holder cannot be reached: reports are
// answered, the warning comes once, and the end check says that it checked nothing.
TEST_F(Activity, AHolderThatCannotAnswerIsLoggedOnceAndChecksNothing) {
  launchRequest req = request("--commands\n");
  fake.PutRow("sessions", nlohmann::ordered_json{{"id", req.session.id},
                                                 {"workspace_id", ws.id},
                                                 {"member_user_id", owner.id},
                                                 {"member_name", "zhang"},
                                                 {"project", "alpha"},
                                                 {"status", "running"}});
  dovrelapi::Manifest m;
  m.run_id = "r1";
  m.project = "alpha";
  m.session_id = req.session.id;
  m.state = "running";
  runs.runs = {m};
  // A live session whose holder socket is gone.
  dovrelapi::HolderStatus st{.session_id = req.session.id, .nonce = "0123abcd", .member = "zhang", .owner_id = owner.id};
  auto l = svc->newLive(st, dir + "/s/gone/sock", dir + "/exit.json", 1h, false, nullptr);
  reservation none;
  // The session must be in the table, or the activity route would refuse it as not running before
  // it ever tried the holder.
  ASSERT_TRUE(svc->addLive(l, none));

  // Sent twice so that the second failure can show that the warning is not repeated.
  for (int i = 0; i < 2; ++i) {
    auto [status, got] = call("POST /dovrel/api/sessions/{id}/activity", req.session.id, R"({"state":"idle"})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(got, R"({"ok":false,"busy":false})");
  }
  EXPECT_EQ(lines("session holder did not take a busy report").size(), 1u);

  auto [status, got] = call("GET /dovrel/api/sessions/{id}/end-check", req.session.id);
  ASSERT_EQ(status, 200) << got;
  nlohmann::json c = nlohmann::json::parse(got);
  EXPECT_EQ(c["running"], true);
  // Tells the reader of the answer that busy false and the empty process list below are defaults
  // and not findings.
  EXPECT_EQ(c["checked"], false);
  EXPECT_EQ(c["busy"], false);
  EXPECT_EQ(c["background_processes"], nlohmann::json::array());
  // Runs are read from their manifests and need no holder, so they are listed all the same.
  EXPECT_EQ(c["active_runs"].size(), 1u);
  EXPECT_EQ(lines("end check: the session holder did not answer work").size(), 1u);
  // The entry was put into the table by hand, with no holder behind it, so it is taken out by hand
  // too.
  svc->table().removeLive(l);
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
