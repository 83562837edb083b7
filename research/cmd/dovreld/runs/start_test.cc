// Local runs through the routes: the real run wrapper in process units, a work copy with a bare
// origin, and the stand-in platform.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/eventually.h"
#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/cmd/dovreld/runs/runs_testing.h"

namespace dovrel::dovreld::runs {
namespace {

using dovreld::testing::Call;
using JSONValue = nlohmann::ordered_json;

// The directory of the built binaries, given by the build; the tests start the real "lab" from it,
// as supervisor and as wrapper.
const std::string kBin = DOVREL_BIN_DIR;
using testing::kCopyID;

class LocalRuns : public testing::workCopyTest {
 protected:
  void SetUp() override {
    clock = &shifted;  // before the core is made: run ids take their second from it
    workCopyTest::SetUp();
    if (HasFatalFailure()) return;
    // Units run as plain processes, with their records in a private directory, so the tests need
    // no systemd.
    cfg.Units.Proc = procConfig{.Dir = tmp.path() + "/units", .Supervisor = kBin + "/lab"};
    ASSERT_TRUE(base::MkdirAll(cfg.Units.Proc->Dir, 0700).has_value());
    rc.BinDir = kBin;
    rc.Mode = "local";
  }

  // The time the core sees. It moves when a test calls Shift, so run ids of different seconds need
  // no real waiting.
  dovreld::testing::shiftedClock shifted;

  // Builds the service over the settings as they are now and serves its routes in process.
  void build() {
    // The service is given the lookup and the watch by reference, so both are made before it, and
    // the routes come last. The lineage pointer is passed on here: setting it after build() has no
    // effect.
    lookup = std::make_unique<runLookup>(Core(), log.log());
    watch = std::make_unique<runWatch>(log.log());
    svc = std::make_unique<runService>(rc, Core(), *lookup, *watch, log.log(), "127.0.0.1:8090", lineage);
    core::routeKit k(log.log(), core::gateSet{}, &Core());
    router = dovreld::testing::routerOf(routes(k, svc.get()));
  }

  // Acts as the owner unless a token is given. A POST always gets a body, even an empty one, so
  // that the case of an empty request reaches the JSON check.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& token = "") {
    auto r = Get(target, token.empty() ? ownerToken : token, method);
    if (!body.empty() || method == "POST") r->SetBody(body);
    return Call(router->AsHandler(), *r);
  }

  Answer start(const JSONValue& body, const std::string& token = "") {
    return call("POST", "/dovrel/api/runs", base::MarshalJSON(body).value(), token);
  }

  // Reads one run as the owner. A refusal fails the test and gives null JSON, so the caller's own
  // checks then fail too rather than crash on a missing answer.
  JSONValue run(const std::string& id) {
    auto got = call("GET", "/dovrel/api/runs/" + id + "?cwd=" + wc);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? got->Value["run"] : JSONValue();
  }

  // Waits until the run's live state is no longer running.
  JSONValue ended(const std::string& id) {
    JSONValue r;
    // Each try asks the route anew. When the time runs out, the test is marked failed and the last
    // answer is still returned, which helps to see where the run was stuck.
    EXPECT_TRUE(base::Eventually([&] {
      r = run(id);
      return r["state"] != "running";
    }));
    return r;
  }

  // Null when the call succeeded or failed with another kind of error, so tests assert on it
  // before reading its fields.
  static const apiError* refusal(const Answer& a) { return a ? nullptr : a.error().As<apiError>(); }

  // Null means that starts are neither gated nor reported; a test that wants a gate sets it before
  // build().
  runLineage* lineage = nullptr;
  runConfig rc;
  // Declared in the order they depend on each other: members are destroyed in reverse, so the
  // router and the service go before the watch and the lookup they use.
  std::unique_ptr<runLookup> lookup;
  std::unique_ptr<runWatch> watch;
  std::unique_ptr<runService> svc;
  std::shared_ptr<base::http::Router> router;
};

// Follows one run from the request to its end: the answer, the private environment file, the tag
// on origin, the wrapper's results, the platform's index and the lists.
TEST_F(LocalRuns, ARunRecordsItsCodeRunsUnderTheWrapperAndFinishes) {
  build();
  sh(wc, "printf 'print(2)\\n' > train.py");  // uncommitted: the snapshot still holds it
  // The request carries things that must not come through unchanged: an upper-case session id, a
  // platform token and a TERM. Later checks look for what became of them.
  auto started = start({{"cwd", wc},
                        {"argv", {"sh", "-c", "echo hello; echo \"$TALVORA_TOKEN\"; exit 0"}},
                        {"name", "first try"},
                        {"session_id", "0E1B6C2A-3F4D-4B5C-8D9E-0A1B2C3D4E5F"},
                        {"env", {{"PATH", "/usr/bin:/bin"}, {"TALVORA_TOKEN", "s3cret"}, {"TERM", "xterm"}}}});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->Status, 201);
  const JSONValue& r = started->Value["run"];
  const std::string id = r["run_id"];
  const std::string dir = root + "/projects/alpha/outputs/" + id;
  EXPECT_EQ(r["state"], "running");
  EXPECT_EQ(r["dir"], dir);
  EXPECT_EQ(r["unit"], "dovrel-run-" + id + ".service");
  EXPECT_EQ(r["member"], "zhang");
  EXPECT_EQ(r["repos"][0]["dir"], ".");
  EXPECT_EQ(r["repos"][0]["pushed"], true);

  // The program's environment is private and carries no platform token.
  EXPECT_EQ(base::Lstat(dir + "/env.json")->st_mode & 0777, 0600);
  // Read from the file the wrapper uses, not from the answer. TALVORA_TOKEN falls to a prefix rule
  // and TERM to the list of names, while the caller's PATH is kept.
  auto env = base::ParseJSON(base::ReadRegularFile(dir + "/env.json").value()).value();
  EXPECT_FALSE(env.contains("TALVORA_TOKEN"));
  EXPECT_FALSE(env.contains("TERM"));
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
  EXPECT_EQ(env["DOVREL_RUN_ID"], id);
  EXPECT_EQ(env["DOVRELD_URL"], "http://127.0.0.1:8090");
  EXPECT_EQ(env["USER"], "zhang");

  // The exact tree is tagged on origin.
  const std::string snap = r["repos"][0]["snapshot"];
  // The "^{}" form asks for the commit behind an annotated tag, not the tag object. The line
  // starts with that commit's 40 hex digits, followed by a tab and the name, hence the substr.
  EXPECT_EQ(sh(wc, "git ls-remote origin refs/tags/run/" + id + "^{}").substr(0, 40), snap);
  // The commit in the copy still says print(1), so this answer can come only from the uncommitted
  // change.
  EXPECT_EQ(sh(wc, "git show " + snap + ":train.py"), "print(2)");

  JSONValue done = ended(id);
  EXPECT_EQ(done["state"], "finished");
  EXPECT_EQ(done["exit_status"], 0);
  EXPECT_EQ(done["success"], true);
  // The session id was sent in upper case; uuidOrEmpty lowers it.
  EXPECT_EQ(done["manifest"]["session_id"], "0e1b6c2a-3f4d-4b5c-8d9e-0a1b2c3d4e5f");
  EXPECT_EQ(done["manifest"]["issue"]["title"], managedIssue.title);
  // handleCreate sets no pid, so a positive one shows the wrapper has updated the manifest.
  EXPECT_GT(done["manifest"]["pid"].get<int64_t>(), 0) << "the wrapper wrote it";
  // The second newline is the echo of $TALVORA_TOKEN: the variable was empty in the program, so
  // nothing stands before the line's end.
  EXPECT_EQ(base::ReadRegularFile(dir + "/output.log").value_or(""), "hello\n\n");

  // Indexed on the platform: forced at the start, again once finished.
  auto rows = fake.Rows("runs");
  // Both reports went to the same row: two PUTs, one row, and the later state stands.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["state"], "finished");
  EXPECT_EQ(fake.RequestsTo("PUT /api/dovrel/internal/runs/{run_id}").size(), 2u);

  // Listed newest first, also through the issue and the work copy.
  auto second = start({{"cwd", wc + "/."}, {"argv", {"true"}}});
  EXPECT_EQ(refusal(second)->Message, "cwd 必须是规范的绝对路径。");
  // Run ids order by their second, then by chance: the second run starts a second later.
  shifted.Shift(std::chrono::seconds(1));
  second = start({{"cwd", wc}, {"argv", {"true"}}, {"smoke", true}});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  const std::string id2 = second->Value["run"]["run_id"];
  // The three filters reach the same two runs by path, by issue and by work copy, and the order
  // must agree in all of them.
  for (const std::string& q : {"cwd=" + wc, "issue=" + managedIssue.identifier, "work_copy=" + std::string(kCopyID)}) {
    auto list = call("GET", "/dovrel/api/runs?" + q);
    ASSERT_TRUE(list.has_value()) << q << ": " << list.error().message();
    ASSERT_EQ(list->Value["runs"].size(), 2u) << q;
    EXPECT_EQ(list->Value["runs"][0]["run_id"], id2);
    EXPECT_EQ(list->Value["runs"][1]["run_id"], id);
    // Lists leave the manifest out; a single run's answer has it, as the checks on done above
    // show.
    EXPECT_FALSE(list->Value["runs"][0].contains("manifest"));
  }
  // Two runs exist, so a single entry shows that the limit was applied.
  auto one = call("GET", "/dovrel/api/runs?limit=1&cwd=" + wc);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Value["runs"].size(), 1u);
}

// Whoever did not start a run is refused, and the refusals must not disturb it: the same run is
// then stopped by its owner.
TEST_F(LocalRuns, StoppingARunAndWhoMayStopIt) {
  build();
  // Sleeps far longer than the test lasts, so the run ends by the stop and not by itself.
  auto started = start({{"cwd", wc}, {"argv", {"sleep", "600"}}, {"env", {{"PATH", "/usr/bin:/bin"}}}});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const std::string id = started->Value["run"]["run_id"];
  const std::string stop = "/dovrel/api/runs/" + id + "/stop";
  const std::string body = JSONValue{{"cwd", wc}}.dump();

  // The agent works for the same owner, yet this run was started by the owner in person, so the
  // agent is refused too, with a message of its own.
  struct {
    std::string token, message;
  } refused[] = {
      {memberToken, "只有发起这次运行的成员（zhang）可以停止它。"},
      {agentToken, "这次运行不是你（agent helper）发起的。"},
  };
  for (const auto& c : refused) {
    auto got = call("POST", stop, body, c.token);
    ASSERT_NE(refusal(got), nullptr);
    EXPECT_EQ(refusal(got)->Status, 403);
    EXPECT_EQ(refusal(got)->Message, c.message);
  }

  // The pid shows that the wrapper is up. A stop sent earlier could arrive before there is a
  // program to signal, and the recorded signal would then depend on timing.
  ASSERT_TRUE(base::Eventually([&] { return run(id)["manifest"]["pid"].get<int64_t>() > 0; }));
  auto stopped = call("POST", stop, body);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  // Checked on the stop's own answer, without waiting: the route answers once the run has ended.
  EXPECT_EQ(stopped->Value["run"]["state"], "finished");
  EXPECT_EQ(stopped->Value["run"]["signal"], "SIGTERM");
  EXPECT_EQ(stopped->Value["run"]["success"], false);
  EXPECT_EQ(Lines("msg=\"run stopped\"").size(), 1u);

  // A second stop is a conflict (409) and not a quiet success, so a client learns that it changed
  // nothing.
  auto again = call("POST", stop, body);
  ASSERT_NE(refusal(again), nullptr);
  EXPECT_EQ(refusal(again)->Status, 409);
  EXPECT_EQ(refusal(again)->Message, "运行 " + id + " 没有在运行。");
}

TEST_F(LocalRuns, AUnitThatCannotStartLeavesAFinishedRun) {
  // Without process units the service falls back to the systemd-run command, and /bin/false stands
  // in for one that always fails. The settings are changed before build().
  cfg.Units.Proc.reset();
  rc.SystemdRun = "/bin/false";
  build();
  auto started = start({{"cwd", wc}, {"argv", {"true"}}});
  ASSERT_NE(refusal(started), nullptr);
  EXPECT_EQ(refusal(started)->Status, 422);
  EXPECT_EQ(refusal(started)->Code, "run_start_failed");
  // The refusal itself names the run, which is how a client learns the id of a run that never got
  // a 201.
  const std::string id = refusal(started)->Details["run_id"];
  EXPECT_EQ(refusal(started)->Details["dir"], root + "/projects/alpha/outputs/" + id);

  auto list = call("GET", "/dovrel/api/runs?cwd=" + wc);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // The run is found again through the ordinary list, as an ended one with exit status -1.
  const JSONValue& r = list->Value["runs"][0];
  EXPECT_EQ(r["state"], "finished");
  EXPECT_EQ(r["exit_status"], -1);
  EXPECT_EQ(r["success"], false);
  // The reason is appended after the notes of the preparation, so it is the last one.
  EXPECT_TRUE(r["notes"].back().get<std::string>().starts_with("单元启动失败：")) << r["notes"];
  EXPECT_EQ(fake.Rows("runs").at(0)["state"], "finished");
}

// Sends each kind of bad request through the route, then tries the limits directly, then two
// starts that are refused for reasons outside the request. At the end neither a run directory nor
// an index row may exist.
TEST_F(LocalRuns, RefusedStartsLeaveNothingBehind) {
  build();
  // A full MiB of spaces before "{}" is still valid JSON, so the refusal can come only from the
  // size.
  const std::string big(1 << 20, ' ');
  // The value is sized to hit the limit exactly: 262135 bytes, plus 1 for the name A, plus the
  // fixed 2 and 6 that validateRunRequest adds, makes 262144.
  std::map<std::string, std::string> hugeEnv{{"A", std::string(262144 - 2 - 1 - 6, 'x')}};
  // The explicit length in std::string("b\0c", 3) matters, as the literal would otherwise end at
  // the NUL and the argument would be a plain "b". The 404 is for a path in no copy; a missing
  // directory inside the copy passes the lookup and gets a 400.
  struct {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "请求内容不是有效的 JSON（env 的值必须是字符串）。"},
      {big + "{}", 400, "请求内容太大。"},
      {JSONValue{{"cwd", wc}, {"argv", {"true"}}, {"env", {{"A", 1}}}}.dump(), 400,
       "请求内容不是有效的 JSON：字段 env.A 应为文本，收到的是 1。"},
      {JSONValue{{"cwd", "/nowhere/at/all"}, {"argv", {"true"}}}.dump(), 404,
       "没有找到包含当前目录的工作副本（/nowhere/at/all）。"},
      {JSONValue{{"cwd", wc}, {"argv", {"", "x"}}}.dump(), 400, "缺少要运行的命令。"},
      {JSONValue{{"cwd", wc}, {"argv", {"a", std::string("b\0c", 3)}}}.dump(), 400, "命令参数里不能有 NUL 字符。"},
      {JSONValue{{"cwd", wc}, {"argv", {"true"}}, {"name", std::string(81 * 3, 'x')}}.dump(), 400,
       "名称最多 80 个字符。"},
      {JSONValue{{"cwd", wc}, {"argv", {"true"}}, {"env", {{"A=B", "x"}}}}.dump(), 400, "环境变量 \"A=B\" 无效。"},
      {JSONValue{{"cwd", wc}, {"argv", {"true"}}, {"env", {{"A", "x"}, {"B", std::string(262144, 'x')}}}}.dump(), 400,
       "环境变量太多（超过 256 KiB）。"},
      {JSONValue{{"cwd", wc + "/missing"}, {"argv", {"true"}}}.dump(), 400, "当前目录 " + wc + "/missing 不存在。"},
  };
  for (const auto& c : cases) {
    auto got = call("POST", "/dovrel/api/runs", c.body);
    ASSERT_NE(refusal(got), nullptr) << c.message;
    EXPECT_EQ(refusal(got)->Status, c.status) << c.message;
    EXPECT_EQ(refusal(got)->Message, c.message);
  }
  // A name of 80 Chinese characters (240 bytes) and an environment of exactly 256 KiB pass the checks.
  std::string name;
  // Three bytes each in UTF-8, so a limit counted in bytes would refuse this name.
  for (int i = 0; i < 80; i++) name += "名";
  EXPECT_TRUE(validateRunRequest({.argv = {"true"}, .name = name, .env = hugeEnv}).has_value());
  // One byte more makes 262145, which tells "over the limit" from "at the limit".
  hugeEnv["A"] += "x";
  EXPECT_FALSE(validateRunRequest({.argv = {"true"}, .env = hugeEnv}).has_value());

  // Another member may not run in the owner's copy.
  auto other = start({{"cwd", wc}, {"argv", {"true"}}}, memberToken);
  // The request itself is in order, so the refusal comes from the check on who may act in the
  // copy.
  ASSERT_NE(refusal(other), nullptr);
  EXPECT_EQ(refusal(other)->Code, "not_owner");

  // A repository without any commit: refused with the note, and the run directory is gone.
  sh(wc, "rm -rf .git && git init -q .");
  // The new repository has no commit, so its snapshot is skipped with a note; as it is the only
  // one, nothing was saved and the start is refused.
  auto empty = start({{"cwd", wc}, {"argv", {"true"}}});
  ASSERT_NE(refusal(empty), nullptr);
  EXPECT_EQ(refusal(empty)->Code, "snapshot_failed");
  EXPECT_EQ(refusal(empty)->Message, "工作副本里没有能保存快照的仓库：dev-7 还没有任何提交，没有保存快照");
  // The "?" fallback makes a missing outputs directory fail the check: it must exist and be empty,
  // which shows that the run directory was made and then removed.
  EXPECT_EQ(base::ReadDirNames(root + "/projects/alpha/outputs").value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
  EXPECT_TRUE(fake.Rows("runs").empty());
}

// The lineage as a run start sees it: a gate that answers what the test says, and the reports.
class gateDouble final : public runLineage {
 public:
  // The question is recorded before the refusal, so a refused start shows up in asked too. An
  // entry reads "<issue id> <commit> dirty" or ends in "clean".
  base::Result<std::vector<std::string>> cardGate(const base::Context&, const dovrelapi::Credential&,
                                                  const std::string& issueID, const std::string& commit,
                                                  bool dirty) override {
    asked.push_back(issueID + " " + commit + (dirty ? " dirty" : " clean"));
    if (refuse) return base::Fail(apiErr(422, "card_required", "先写卡"));
    return std::vector<std::string>{"提交 " + commit.substr(0, 8) + " 还没有方法卡（lab card）"};
  }
  // Keeps the issues in the order they were reported, so a test can tell a missing report from a
  // doubled one.
  void runStarted(const base::Context&, const dovrelapi::Credential&, const std::string& issueID) override {
    started.push_back(issueID);
  }
  // A test may flip this between starts, since the service holds a pointer to the double and not a
  // copy.
  bool refuse = false;
  std::vector<std::string> asked, started;
};

// Takes one service through a refused start, a passed one and a smoke run, and checks after each
// what the gate was asked and which starts were reported.
TEST_F(LocalRuns, TheCardGateDecidesBeforeTheRunDirectoryAndTheStartIsReported) {
  gateDouble gate;
  // Must come before build(), which hands the pointer to the service.
  lineage = &gate;
  build();
  const std::string head = sh(wc, "git rev-parse HEAD");
  const std::string outputs = root + "/projects/alpha/outputs";

  // Refused: no run directory, no index row, no start reported.
  gate.refuse = true;
  auto refused = start({{"cwd", wc}, {"argv", {"true"}}});
  ASSERT_NE(refusal(refused), nullptr);
  EXPECT_EQ(refusal(refused)->Status, 422);
  EXPECT_EQ(refusal(refused)->Code, "card_required");
  // The fallback here is an empty list, so a missing outputs directory is fine: the gate is asked
  // before anything is made on disk.
  EXPECT_EQ(base::ReadDirNames(outputs).value_or(std::vector<std::string>{}), std::vector<std::string>{});
  EXPECT_TRUE(fake.Rows("runs").empty());
  EXPECT_TRUE(gate.started.empty());

  // Passed: the gate saw the head and the dirty tree, its note is the run's, and the start is told.
  gate.refuse = false;
  sh(wc, "echo more >> train.py");
  auto passed = start({{"cwd", wc}, {"argv", {"true"}}});
  ASSERT_TRUE(passed.has_value()) << passed.error().message();
  const std::string id = passed->Value["run"]["run_id"];
  // Taken from the back because the refused start has already left a "clean" entry. HEAD is the
  // same as before, as the change was not committed.
  EXPECT_EQ(gate.asked.back(), managedIssue.id + " " + head + " dirty");
  // Read from disk rather than from the answer, to show that the gate's note is part of the
  // lasting record.
  auto m = readManifest(outputs + "/" + id);
  ASSERT_TRUE(m.has_value());
  EXPECT_NE(std::find(m->notes.begin(), m->notes.end(), "提交 " + head.substr(0, 8) + " 还没有方法卡（lab card）"),
            m->notes.end());
  // Exactly one entry: the refused start was not reported.
  EXPECT_EQ(gate.started, std::vector<std::string>{managedIssue.id});

  // A smoke run is neither gated nor reported.
  const size_t asked = gate.asked.size();
  auto smoke = start({{"cwd", wc}, {"argv", {"true"}}, {"smoke", true}});
  ASSERT_TRUE(smoke.has_value()) << smoke.error().message();
  EXPECT_EQ(gate.asked.size(), asked);
  EXPECT_EQ(gate.started.size(), 1u);
  // Waits for both programs, so none is still writing to its run directory when the fixture is
  // taken down.
  ended(id);
  ended(smoke->Value["run"]["run_id"]);
}

TEST_F(LocalRuns, ARefreshIndexesTheIssuesRunsFromTheirOwnDirectoriesOnly) {
  build();
  // Three made-up runs: one of the issue in its proper place, one of the issue whose row points
  // elsewhere, and one of another issue. A refresh of the issue may touch the first only.
  const std::string own = "20261215-101500-0a0a", planted = "20261215-101501-0b0b", other = "20261215-101502-0c0c";
  const std::string elsewhere = tmp.path() + "/elsewhere/" + planted;
  ASSERT_TRUE(base::MkdirAll(root + "/projects/alpha/outputs/" + own, 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0755).has_value());
  ASSERT_TRUE(base::MkdirAll(root + "/projects/alpha/outputs/" + other, 0755).has_value());
  // The manifest says "finished" while the platform's row says "running", so a refreshed run shows
  // itself by the change of its row.
  auto put = [&](const std::string& id, const std::string& dir, const std::string& issue) {
    ASSERT_TRUE(lookup->writeManifest(dir, dovrelapi::Manifest{.run_id = id,
                                                               .state = "finished",
                                                               .issue = {.id = issue},
                                                               .project = "alpha",
                                                               .work_copy = {.id = std::string(kCopyID)},
                                                               .exit_status = 0}));
    fake.PutRow("runs", JSONValue{{"run_id", id}, {"workspace_id", ws.id}, {"project", "alpha"}, {"issue_id", issue},
                                  {"dir", dir}, {"state", "running"}},
                "run_id");
  };
  put(own, root + "/projects/alpha/outputs/" + own, managedIssue.id);
  put(planted, elsewhere, managedIssue.id);  // a row whose directory is not the run's
  put(other, root + "/projects/alpha/outputs/" + other, looseIssue.id);
  // Forgets earlier requests, so the PUTs counted below are those of the refresh.
  fake.ClearRequests();
  svc->refreshIssueRuns(ctx, ws.id, managedIssue.id);
  std::vector<std::string> indexed;
  for (const auto& r : fake.RequestsTo("PUT /api/dovrel/internal/runs/{run_id}")) indexed.push_back(r.path);
  // Compared as a whole list, so an extra PUT for either of the other two runs fails the test as
  // surely as a missing one for the first.
  EXPECT_EQ(indexed, std::vector<std::string>{"/api/dovrel/internal/runs/" + own});
  for (const auto& row : fake.Rows("runs")) {
    if (row["run_id"] == own) {
      EXPECT_EQ(row["state"], "finished");
    }
  }

  // A platform that cannot list the runs must not break the caller: the refresh logs one warning
  // and returns.
  fake.SetFault("GET /api/dovrel/internal/runs", {.status = 500, .body = "{}"});
  svc->refreshIssueRuns(ctx, ws.id, managedIssue.id);
  EXPECT_EQ(log.With("lineage: cannot list runs to refresh").size(), 1u);
}

// Calls programEnv directly, without a service or a fixture, since it works from its input alone.
TEST(ProgramEnv, WhatAProgramGets) {
  // With no projects loaded and a null project there are no used paths, so the PYTHONPATH expected
  // below consists of the caller's kept entries alone.
  workcopy::Projects none;
  programEnvIn in{.request = {{"PATH", "/opt/bin"},
                              {"CUDA_VISIBLE_DEVICES", "1"},
                              {"LANG", "de_DE.UTF-8"},
                              {"DOVREL_SERVICE_KEY", "k"},
                              {"ANTHROPIC_API_KEY", "a"},
                              {"CLAUDE_CONFIG_DIR", "/c"},
                              {"TALVORA_TOKEN", "t"},
                              {"DOVREL_USES_OLD", "/x"},
                              {"TERM", "xterm"},
                              {"PYTHONPATH", "/opt/x::/root/projects/a/code/main/:/root/projects/a/code/dev"}},
                  .member = "zhang",
                  .home = "/home/z",
                  .runID = "20261215-101500-0a0a",
                  .runDir = "/root/projects/a/outputs/20261215-101500-0a0a",
                  .workCopyPath = "/root/projects/a/code/dev",
                  .teamRoot = "/root",
                  .binDir = "/root/bin",
                  .addr = "127.0.0.1:8090",
                  .projects = none,
                  .project = nullptr};
  // The whole map is compared, so a variable that slips through fails the test as well as a
  // missing one. LC_ALL gets the default although the caller chose a LANG: each is filled in on
  // its own.
  std::map<std::string, std::string> want = {
      {"PATH", "/opt/bin"},
      {"CUDA_VISIBLE_DEVICES", "1"},
      {"LANG", "de_DE.UTF-8"},
      {"LC_ALL", "C.UTF-8"},
      {"PYTHONPATH", "/opt/x:/root/projects/a/code/dev"},
      {"HOME", "/home/z"},
      {"USER", "zhang"},
      {"LOGNAME", "zhang"},
      {"DOVREL_RUN_ID", "20261215-101500-0a0a"},
      {"DOVREL_RUN_DIR", "/root/projects/a/outputs/20261215-101500-0a0a"},
      {"DOVRELD_URL", "http://127.0.0.1:8090"},
      {"GIT_CEILING_DIRECTORIES", "/tmp:/var/tmp:/dev/shm"},
  };
  EXPECT_EQ(programEnv(in), want);

  // An empty PATH is replaced by the default one, with the service's binaries first; an empty
  // value is not taken as the caller's choice.
  in.request = {{"PATH", ""}};
  auto env = programEnv(in);
  EXPECT_EQ(env["PATH"], "/root/bin:/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(env["LANG"], "C.UTF-8");
  // Absent, not empty, when there is neither a used project nor a caller's path.
  EXPECT_FALSE(env.contains("PYTHONPATH"));
}

// A member's run in its own copy, after the owner's home got its token: the program runs as the
// member, in the member's home and sandbox. The owner's token, the service's secrets, the service's
// own processes and the owner's copy are out of its reach; its own copy and run folder are its to
// write. An agent's run carries the agent's task token, and its person's token is hidden from it.
TEST_F(LocalRuns, AMembersRunSeesOnlyWhatIsTheirs) {
  build();
  // Homes are kept per person under the service's home, named by the lower-cased user id. The
  // files planted here give the program something real to find if the sandbox let it.
  const std::string ownerHome = home + "/.dovrel/homes/" + base::ToLower(owner.id);
  const std::string memberHome = home + "/.dovrel/homes/" + base::ToLower(member.id);
  ASSERT_TRUE(base::MkdirAll(ownerHome + "/.talvora", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(ownerHome + "/.talvora/config.json", R"({"token":"tlp_owner"})", 0600));
  ASSERT_TRUE(base::MkdirAll(root + "/etc", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/etc/gitea-token", "gitea-secret\n", 0600));
  // Lies outside both the home and the team root, so it has to be named to the core as hidden for
  // the probe below to mean anything.
  const std::string sockets = tmp.path() + "/sockets";
  ASSERT_TRUE(base::MkdirAll(sockets + "/abc", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(sockets + "/abc/holder.json", "{}", 0600));
  Core().hideFromSandboxes(sockets);

  // A second copy, owned by the member, because a member cannot start runs in the owner's. It
  // shares the bare origin, where its run is tagged as well.
  const std::string mine = root + "/projects/alpha/code/dev-7-mira";
  ASSERT_TRUE(base::MkdirAll(mine, 0755));
  sh(mine, "git init -q -b exp/dev-7-mira . && git remote add origin " + origin +
               " && printf 'print(1)\\n' > train.py && git add -A && "
               "git -c user.name=Dev -c user.email=dev@example.test commit -q -m first");
  fake.PutWorkCopy(nlohmann::ordered_json{{"id", "7c1f2a3b-4d5e-4f60-8a1b-2c3d4e5f6a7b"},
                                          {"workspace_id", ws.id},
                                          {"issue_id", managedIssue.id},
                                          {"issue_identifier", managedIssue.identifier},
                                          {"project", "alpha"},
                                          {"owner_user_id", member.id},
                                          {"owner_name", "mira"},
                                          {"dir_name", "dev-7-mira"},
                                          {"path", mine},
                                          {"branch", "exp/dev-7-mira"},
                                          {"repos", nlohmann::ordered_json::array({{{"dir", "."}, {"gitea_repo", "alpha-code"}}})},
                                          {"status", "active"}});
  // A probe prints its marker only if the access worked, and ";" lets the script go on after one
  // that failed. The final exit 0 keeps the exit status free of the last probe's result. The pid
  // is this test's own, since the service runs inside the test process.
  const std::string script =
      "echo home=$HOME; "
      "cat " + ownerHome + "/.talvora/config.json && echo OWNER-TOKEN-READ; "
      "cat " + root + "/etc/gitea-token && echo GITEA-TOKEN-READ; "
      "cat " + sockets + "/abc/holder.json && echo HOLDER-SPEC-READ; "
      "test -e /proc/" + std::to_string(::getpid()) + " && echo SERVICE-PROCESS-SEEN; "
      "touch " + wc + "/member-was-here && echo OWNER-COPY-WRITTEN; "
      "touch " + mine + "/mine && echo MINE-WRITTEN; "
      "echo ok > \"$DOVREL_RUN_DIR/probe\" && echo RUN-DIR-WRITTEN; "
      "exit 0";
  auto started = start({{"cwd", mine}, {"argv", {"sh", "-c", script}}, {"env", {{"PATH", "/usr/bin:/bin"}}}},
                       memberToken);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const std::string id = started->Value["run"]["run_id"];
  JSONValue done = ended(id);
  const std::string out = base::ReadRegularFile(root + "/projects/alpha/outputs/" + id + "/output.log").value_or("");
  EXPECT_EQ(done["exit_status"], 0) << out;
  EXPECT_NE(out.find("home=" + memberHome + "\n"), std::string::npos) << out;
  // Looks for the files' contents and for the markers, so a partial read counts as a leak too.
  for (const char* leak : {"tlp_owner", "OWNER-TOKEN-READ", "gitea-secret", "GITEA-TOKEN-READ", "HOLDER-SPEC-READ",
                           "SERVICE-PROCESS-SEEN", "OWNER-COPY-WRITTEN"}) {
    EXPECT_EQ(out.find(leak), std::string::npos) << leak << "\n" << out;
  }
  // These two must succeed. They also show that the script got through its probes, without which
  // the missing markers above would prove nothing.
  EXPECT_NE(out.find("MINE-WRITTEN"), std::string::npos) << out;
  EXPECT_NE(out.find("RUN-DIR-WRITTEN"), std::string::npos) << out;
  // Checked from outside the sandbox, where a file that had reached the owner's copy would be
  // seen.
  EXPECT_FALSE(base::Lstat(wc + "/member-was-here").has_value());
  EXPECT_EQ(base::Lstat(memberHome)->st_mode & 0777, 0700u);

  // The owner's agent: its task token, and its person's token file out of sight.
  auto agents = start({{"cwd", wc},
                       {"argv", {"sh", "-c", "echo token=$TALVORA_TOKEN; cat $HOME/.talvora/config.json || echo HIDDEN"}},
                       {"env", {{"PATH", "/usr/bin:/bin"}}}},
                      agentToken);
  ASSERT_TRUE(agents.has_value()) << agents.error().message();
  const std::string aid = agents->Value["run"]["run_id"];
  (void)ended(aid);
  const std::string aout = base::ReadRegularFile(root + "/projects/alpha/outputs/" + aid + "/output.log").value_or("");
  // The request sent no TALVORA_TOKEN; handleCreate adds the bearer token that the start itself
  // was made with.
  EXPECT_NE(aout.find("token=" + agentToken + "\n"), std::string::npos) << aout;
  EXPECT_NE(aout.find("HIDDEN"), std::string::npos) << aout;
  EXPECT_EQ(aout.find("tlp_owner"), std::string::npos) << aout;
}

// Where bubblewrap cannot run, a member's local run is refused naming what is missing, before any
// snapshot or run folder; the owner's still runs.
TEST_F(LocalRuns, WithoutBubblewrapOnlyTheOwnersRunsStart) {
  // A path where nothing exists stands for a machine without bubblewrap. It is set before build().
  cfg.Bwrap = tmp.path() + "/no-such-bwrap";
  build();
  // The agent works for the owner, but its runs need the sandbox all the same; only the owner in
  // person is exempt.
  auto refused = start({{"cwd", wc}, {"argv", {"true"}}, {"env", {{"PATH", "/usr/bin:/bin"}}}}, agentToken);
  ASSERT_NE(refusal(refused), nullptr);
  EXPECT_EQ(refusal(refused)->Status, 503);
  EXPECT_EQ(refusal(refused)->Code, "sandbox_unavailable");
  EXPECT_EQ(refusal(refused)->Details["missing"], "bubblewrap is not installed");
  // The refusal comes from validateCreate, before any run directory is made, so a missing outputs
  // directory is as good as an empty one.
  EXPECT_TRUE(base::ReadDirNames(root + "/projects/alpha/outputs").value_or(std::vector<std::string>{}).empty());

  auto owners = start({{"cwd", wc}, {"argv", {"sh", "-c", "echo home=$HOME"}}, {"env", {{"PATH", "/usr/bin:/bin"}}}});
  ASSERT_TRUE(owners.has_value()) << owners.error().message();
  const std::string id = owners->Value["run"]["run_id"];
  EXPECT_EQ(ended(id)["exit_status"], 0);
  // Even without a sandbox the owner's program gets the owner's home under the service's home, not
  // the service's home itself.
  EXPECT_EQ(base::ReadRegularFile(root + "/projects/alpha/outputs/" + id + "/output.log").value_or(""),
            "home=" + home + "/.dovrel/homes/" + base::ToLower(owner.id) + "\n");
  // Two starts met the missing tool, and the log holds one line about it.
  EXPECT_EQ(Lines("sandbox unavailable").size(), 1u);
}

}  // namespace
}  // namespace dovrel::dovreld::runs
