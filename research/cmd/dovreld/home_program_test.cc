// The home feed from outside: the real dovreld over the stand-in platform (run index, sessions, a
// recording inbox), a real session whose agent stand-in reports through its terminal that it
// waits for an answer, and run folders in the team root. The notifier runs once at every start of
// the program, which is how the test reaches a pass without waiting for the next tick.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/random.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/holdclient/holdclient.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
namespace fp = testkit::fakeplatform;

class HomeProgram : public ::testing::Test, protected testing::sessionStage {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareSessionStage());
    ASSERT_TRUE(base::MkdirAll(ownerHome() + "/.fakeagent", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(ownerHome() + "/.fakeagent/args", "--commands\n", 0644));
  }

  void TearDown() override {
    if (dovreld_) {
      for (const auto& r : fake_.Rows("sessions")) {
        if (r.value("status", "") == "running") (void)call("POST", "/dovrel/api/sessions/" + r["id"].get<std::string>() + "/end");
      }
    }
    dovreld_.reset();
  }

  void start() {
    addr_ = testing::freeAddr();
    launch(testing::sessionEnv(addr_, root_, home_, dir_));
  }
  void stop() {
    dovreld_->Signal(SIGTERM);
    ASSERT_TRUE(dovreld_->WaitExit(20s)) << dovreld_->Log();
    dovreld_.reset();
  }

  // Returns the holder socket of a session.
  std::string socketOf(const std::string& id) {
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/s")) {
      if (e.path().filename().string().starts_with(id)) return e.path().string() + "/sock";
    }
    return "";
  }
  // Puts a run's index row and its folder in alpha's outputs.
  std::string putRun(const std::string& id, const std::string& state, nlohmann::ordered_json extra) {
    const std::string d = root_ + "/projects/alpha/outputs/" + id;
    EXPECT_TRUE(base::MkdirAll(d, 0755));
    const std::string at = base::FormatRFC3339Nano(base::Now() - 1h, base::Zone::kUTC);
    nlohmann::ordered_json row = {{"run_id", id},       {"workspace_id", ws_.id}, {"project", "alpha"},
                                  {"name", "r" + id.substr(16)}, {"mode", "local"}, {"state", state},
                                  {"dir", d},           {"started_at", at}};
    if (state == "finished") row["finished_at"] = base::FormatRFC3339Nano(base::Now() - 30min, base::Zone::kUTC);
    for (auto& [k, v] : extra.items()) row[k] = v;
    fake_.PutRow("runs", std::move(row), "run_id");
    return d;
  }
  std::vector<std::string> keysOf(const json& items) {
    std::vector<std::string> out;
    for (const auto& it : items) out.push_back(it["key"]);
    return out;
  }
};

TEST_F(HomeProgram, WaitingSeenRunningAndTheNotifierAcrossRestarts) {
  const std::string failed = putRun("20260310-100000-0001", "finished", {{"success", false}, {"exit_status", 1}});
  std::ofstream(failed + "/output.log") << "Traceback\nValueError: bad shape\n";
  putRun("20260310-110000-0002", "finished", {{"success", true}});
  const std::string running = putRun("20260310-120000-0003", "running", {});
  std::ofstream(running + "/metrics.jsonl") << R"({"step":10,"name":"loss","value":0.5})" "\n";
  std::ofstream(running + "/params.json") << R"({"total_steps":40})";

  // The first pass of a fresh team root records what waits and pushes nothing.
  start();
  const std::string notified = root_ + "/var/home/notified.json";
  ASSERT_TRUE(base::Eventually([&] { return base::Stat(notified).has_value(); }, 20s)) << dovreld_->Log();
  EXPECT_THAT(base::ReadRegularFile(notified).value_or(""), HasSubstr("run:20260310-100000-0001"));
  EXPECT_TRUE(fake_.Inbox().empty());

  // The agent stops for a question.
  const std::string session = openSession();
  ASSERT_FALSE(session.empty());
  auto agent = testkit::holdclient::Client::Dial(socketOf(session));
  ASSERT_TRUE(agent) << agent.error().message();
  ASSERT_TRUE(agent->Send(dovrelapi::HoldRequest{.op = "attach", .proto = 1}));
  ASSERT_TRUE(agent->SendInput("status state=blocked:kind=question\r"));
  reply w;
  ASSERT_TRUE(base::Eventually([&] {
    w = call("GET", "/dovrel/api/home/waiting");
    return w.status == 200 && !w.body["items"].empty() && w.body["items"][0]["kind"] == "session_blocked";
  }, 20s)) << w.body;
  EXPECT_EQ(w.body["sources"].dump(), R"({"cards":"ok","gpu":"off","inbox":"ok","runs":"ok","sessions":"ok"})");
  EXPECT_EQ(keysOf(w.body["items"]), (std::vector<std::string>{"session:" + session, "run:20260310-100000-0001",
                                                               "run:20260310-110000-0002"}));
  EXPECT_EQ(w.body["items"][0]["extra"]["reason"], "question");
  EXPECT_EQ(w.body["items"][0]["issue"]["identifier"], issue_.identifier);
  EXPECT_EQ(w.body["items"][1]["extra"]["error"], "ValueError: bad shape");

  reply seen = call("POST", "/dovrel/api/home/seen", {{"run_ids", {"20260310-110000-0002"}}});
  EXPECT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(seen.body["marked"], 1);
  EXPECT_EQ(call("POST", "/dovrel/api/home/seen", {{"run_ids", {"x"}}}).status, 400);

  reply r = call("GET", "/dovrel/api/home/running");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.body["runs"].size(), 1u) << r.body;
  EXPECT_EQ(r.body["runs"][0]["progress"]["fraction"], 0.25);
  EXPECT_EQ(r.body["sources"].dump(), R"({"runs":"ok","sessions":"ok"})");

  // A restart keeps the seen mark, adopts the session and pushes the question once.
  stop();
  start();
  ASSERT_TRUE(base::Eventually([&] { return !fake_.Inbox().empty(); }, 20s)) << dovreld_->Log();
  std::vector<nlohmann::ordered_json> inbox = fake_.Inbox();
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["type"], "dovrel_waiting");
  EXPECT_EQ(inbox[0]["title"], "会话等你回答");
  EXPECT_EQ(inbox[0]["body"], issue_.identifier + " " + issue_.title + " · alpha");
  w = call("GET", "/dovrel/api/home/waiting");
  EXPECT_THAT(keysOf(w.body["items"]), Not(Contains("run:20260310-110000-0002")));
  // The pass remembers the push and forgets the run that no longer waits.
  EXPECT_TRUE(base::Eventually([&] {
    std::string text = base::ReadRegularFile(notified).value_or("");
    return text.find("session:" + session) != std::string::npos && text.find("run:20260310-110000-0002") == std::string::npos;
  }, 20s)) << base::ReadRegularFile(notified).value_or("");
}

}  // namespace
}  // namespace dovrel::dovreld
