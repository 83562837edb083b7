// The home feed's test fixture: the core over the stand-in platform with a clock the test sets,
// stand-ins for the live sessions' states and the GPU machines in use, and helpers that put run,
// session, machine and card rows on the platform.
#pragma once

#include <filesystem>
#include <set>

#include "base/files.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/results/results.h"

namespace dovrel::dovreld::results {

// Live sessions' states as the test sets them.
class fakeStates final : public sessionStates {
 public:
  std::map<std::string, sessionState> states() const override { return m; }
  std::map<std::string, sessionState> m;
};

// Machines in use as the test sets them.
class fakeGpu final : public gpuBusy {
 public:
  bool instBusy(const std::string& id) const override { return busy.count(id) > 0; }
  std::set<std::string> busy;
};

// Card changes and thread results as the test sets them, counting the questions.
class fakeLineageParts final : public cardComparer, public threadResults {
 public:
  std::optional<cardChanges> compareCard(const base::Context&, const caller&, const std::string& id) const override {
    ++compared;
    auto it = changes.find(id);
    return it == changes.end() ? std::nullopt : std::optional<cardChanges>(it->second);
  }
  base::Result<std::vector<attemptResult>> attempts(const base::Context&, const caller&,
                                                    const std::string& thread) const override {
    ++asked;
    auto it = results.find(thread);
    if (it == results.end()) return base::Fail(base::Error("no notes"));
    return it->second;
  }
  std::map<std::string, cardChanges> changes;
  std::map<std::string, std::vector<attemptResult>> results;
  mutable int compared = 0, asked = 0;
};

class homeTest : public dovreld::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    clock = &clk;
  }
  void TearDown() override { home_.reset(); }

  // The home service; built anew when asked with other parts than the last one.
  homeService& Home(bool withSessions = true, bool withGpu = true) {
    if (!home_ || withSessions != withSessions_ || withGpu != withGpu_) {
      withSessions_ = withSessions;
      withGpu_ = withGpu;
      homeParts parts{.sessions = withSessions ? &states : nullptr, .gpu = withGpu ? &gpu : nullptr,
                      .cards = &lineage, .results = &lineage};
      home_ = std::make_unique<homeService>(cfg_, Core(), parts, log.log());
    }
    return *home_;
  }
  // The routes of the home feed.
  std::shared_ptr<base::http::Router> Router() {
    core::routeKit k(log.log(), {}, &Core());
    return dovreld::testing::routerOf(routes(k, nullptr, &Home()));
  }
  // The owner as a route's caller check establishes it.
  caller Owner() { return core::anyCaller(Core(), *Get("/", ownerToken)).value(); }
  // The member (mira) likewise.
  caller Member() { return core::anyCaller(Core(), *Get("/", memberToken)).value(); }

  // A time as the platform writes it.
  static std::string At(base::Time t) { return base::FormatRFC3339Nano(t, base::Zone::kUTC); }
  // Returns the folder of a run of project alpha, made.
  std::string RunDir(const std::string& id) {
    std::string d = root + "/projects/alpha/outputs/" + id;
    std::filesystem::create_directories(d);
    return d;
  }
  // Puts a run's index row: project alpha, ended a minute after the time its id names.
  void PutRun(const std::string& id, const std::string& state, nlohmann::ordered_json extra) {
    nlohmann::ordered_json row = {{"run_id", id}, {"workspace_id", ws.id}, {"project", "alpha"}, {"name", "run " + id},
                                  {"mode", "local"}, {"state", state}};
    base::Result<base::ZonedTime> t =
        base::ParseRFC3339(id.substr(0, 4) + "-" + id.substr(4, 2) + "-" + id.substr(6, 2) + "T" + id.substr(9, 2) +
                           ":" + id.substr(11, 2) + ":" + id.substr(13, 2) + "Z");
    row["started_at"] = At(t->time);
    if (state != "starting" && state != "running") row["finished_at"] = At(t->time + std::chrono::minutes(1));
    for (auto& [k, v] : extra.items()) row[k] = v;
    fake.PutRow("runs", std::move(row), "run_id");
  }
  // Puts a running session of the owner in the managed issue.
  void PutSession(const std::string& id) {
    fake.PutRow("sessions", {{"id", id}, {"workspace_id", ws.id}, {"status", "running"}, {"project", "alpha"},
                             {"issue_id", managedIssue.id}, {"issue_identifier", managedIssue.identifier},
                             {"issue_title", managedIssue.title}, {"member_user_id", owner.id}});
  }
  // Puts a ready, running machine.
  void PutMachine(const std::string& id, nlohmann::ordered_json extra) {
    nlohmann::ordered_json row = {{"id", id}, {"workspace_id", ws.id}, {"name", "name-" + id}, {"state", "ready"},
                                  {"platform_status", "running"}, {"project", "alpha"}, {"gpu_amount", 1}};
    for (auto& [k, v] : extra.items()) row[k] = v;
    fake.PutRow("gpu_instances", std::move(row));
  }
  // Puts an experiment of Alpha with a ready card waiting for review.
  void PutCardExp(const std::string& issue, const std::string& thread, const std::string& updated) {
    nlohmann::ordered_json row = {{"issue_id", issue},  {"identifier", "DEV-" + issue}, {"project_id", alpha.id},
                                  {"kind", "experiment"}, {"slug", issue},            {"state", "running"},
                                  {"updated_at", updated},
                                  {"card", {{"id", "c-" + issue}, {"sha", "abc1234"}, {"state", "ready"}}}};
    if (!thread.empty()) row["thread_issue_id"] = thread;
    fake.PutRow("lineage", std::move(row), "issue_id");
  }

  const base::Time now = base::Time(std::chrono::seconds(1773144000));  // 2026-03-10T12:00:00Z
  dovreld::testing::settableClock clk{now};
  fakeStates states;
  fakeGpu gpu;
  fakeLineageParts lineage;
  homeConfig cfg_{.GPUIdle = std::chrono::minutes(45), .RunAge = std::chrono::hours(336),
                  .NotifyEvery = std::chrono::seconds(15)};

 private:
  std::unique_ptr<homeService> home_;
  bool withSessions_ = true, withGpu_ = true;
};

}  // namespace dovrel::dovreld::results
