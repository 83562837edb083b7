// Stopping the real dovreld at any moment: while it starts, while its run watcher indexes
// thousands of runs, while requests are answered. Every stop ends as asked: exit status 0, no
// crash, every thread returned within the program's shutdown limit, every manifest whole and
// every index row the platform received whole.
//
// The platform answers each index write slowly, so that the watcher of every start is still in
// its first pass over the runs when the stop comes: a watcher that goes on after the stop keeps
// the process past its limit.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "research/cmd/dovreld/dovreld_testing.h"

namespace dovrel::dovreld::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRuns = 3000;         // finished runs the watcher indexes
constexpr int kLive = 100;          // runs recorded as running whose unit is gone: indexed as lost
constexpr auto kLimit = 4s;         // DOVRELD_SHUTDOWN_TIMEOUT
constexpr auto kIndexWrite = 20ms;  // how long the platform takes for one index write
constexpr const char* kCopyID = "5f0c2a9e-1b7d-4c1e-9a53-0d7e2c4b8a61";

std::string runID(int i) {
  return fmt::format("2026{:02d}{:02d}-{:02d}{:02d}{:02d}-{:04x}", 1 + i / 2000 % 12, 1 + i / 100 % 20, i / 60 % 24,
                     i % 60, i % 60, i % 65536);
}

std::string manifest(const std::string& id, const std::string& state) {
  return R"({"run_id":")" + id + R"(","state":")" + state + R"(","initiator":{"member":"zhang"},)" +
         R"("project":"demo","work_copy":{"id":")" + kCopyID +
         R"(","dir_name":"c"},"command":{"argv":["python3","train.py"],"cwd":"/x"},"unit":"dovrel-run-)" + id +
         R"(.service","exit_status":)" + (state == "finished" ? "0" : "null") +
         R"(,"signal":"","notes":[],"mode":"local","started_at":"2026-01-01T00:00:00Z"})";
}

class StopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(home_, 0755).has_value());
    ASSERT_TRUE(base::MkdirAll(root_ + "/projects/demo/code/c", 0755).has_value());
    ASSERT_TRUE(base::MkdirAll(root_ + "/projects/demo/code/main", 0755).has_value());
    std::ofstream(root_ + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";
    ASSERT_TRUE(platform_.Start().has_value());
    seed_ = testkit::fakeplatform::SeedLocal(platform_, "lab", "DEV");
    platform_.PutWorkCopy(nlohmann::ordered_json{{"id", kCopyID},
                                                 {"workspace_id", seed_.workspace.id},
                                                 {"project", "demo"},
                                                 {"owner_user_id", seed_.owner.id},
                                                 {"owner_name", "zhang"},
                                                 {"dir_name", "c"},
                                                 {"path", root_ + "/projects/demo/code/c"},
                                                 {"status", "active"}});
    platform_.SetFault("PUT /api/dovrel/internal/runs/{run_id}", {.delay = kIndexWrite});
    for (int i = 0; i < kRuns + kLive; ++i) {
      const std::string dir = outputs_ + "/" + runID(i);
      ASSERT_TRUE(base::MkdirAll(dir, 0770).has_value());
      std::ofstream(dir + "/manifest.json") << manifest(runID(i), i < kRuns ? "finished" : "running");
    }
  }

  std::vector<std::string> env(std::chrono::seconds limit = kLimit) {
    ServiceEnv s{.addr = addr_, .root = root_, .home = home_, .sockets = tmp_.path(), .runs = "true", .debug = false};
    s.more = {"DOVREL_RUNS_MODE=local", "DOVREL_RUN_WATCH_INTERVAL=1s", "DOVREL_PUBLISH_INTERVAL=0",
              "DOVRELD_SPACE_SWEEP=0", "DOVRELD_AUTOPUSH_INTERVAL=1h", "DOVRELD_CLEANUP_INTERVAL=1h",
              "DOVREL_UNITS_DIR=" + tmp_.path() + "/u", "DOVREL_BIN_DIR=" DOVREL_BIN_DIR,
              fmt::format("DOVRELD_SHUTDOWN_TIMEOUT={}s", limit.count())};
    return programEnv(platform_, s);
  }

  TempDir tmp_;
  const std::string root_ = tmp_.path() + "/root", home_ = tmp_.path() + "/home";
  const std::string outputs_ = root_ + "/projects/demo/outputs";
  const std::string addr_ = freeAddr();
  testkit::fakeplatform::Platform platform_;
  testkit::fakeplatform::Seeded seed_;
};

// Returns true once the process blocks SIGINT and SIGTERM: its main has begun and takes them as
// the stop. Before that the signals end it the way they end any program.
bool takesStopSignals(pid_t pid) {
  const std::string status = base::ReadRegularFile(fmt::format("/proc/{}/status", pid)).value_or("");
  const size_t at = status.find("SigBlk:");
  if (at == std::string::npos) return false;
  const uint64_t mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  const uint64_t want = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
  return (mask & want) == want;
}

// Callers that list runs and ask for health until told to stop; the program going away under
// them is expected.
class busyCallers {
 public:
  busyCallers(const std::string& addr, const std::string& token) {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this, addr, token, i] {
        base::http::Client client(base::http::ClientOptions{.timeout = 10s, .env_proxy = false});
        const std::string path =
            i % 2 == 0 ? std::string("/dovrel/api/runs?work_copy=") + kCopyID : std::string("/dovrel/healthz");
        while (!stop_.load()) {
          base::http::ClientRequest req{.url = "http://" + addr + path};
          req.headers.Set("Authorization", "Bearer " + token);
          (void)client.Do(base::Context::Background(), req);
          answered_.fetch_add(1);
        }
      });
    }
  }
  ~busyCallers() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  // Waits until n calls have come back.
  void awaitAnswers(int n) const {
    while (answered_.load() < n) std::this_thread::sleep_for(1ms);
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::vector<std::thread> threads_;
};

TEST_F(StopProgram, EveryStopEndsAsAskedWhateverIsRunning) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  auto pick = [&](std::chrono::milliseconds most) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, most.count())(rnd));
  };
  enum class moment { kStarting, kIndexing, kServing };
  struct round {
    moment when;
    const char* name;
    int stops;
  };
  const round rounds[] = {{moment::kStarting, "while starting", 17},
                          {moment::kIndexing, "while indexing", 17},
                          {moment::kServing, "while serving requests", 17}};
  for (const round& r : rounds) {
    for (int n = 0; n < r.stops; ++n) {
      SCOPED_TRACE(fmt::format("stop {} {}", n, r.name));
      Dovreld d(tmp_.path(), env());
      std::optional<busyCallers> callers;
      switch (r.when) {
        case moment::kStarting:
          ASSERT_TRUE(base::Eventually([&] { return takesStopSignals(d.Pid()); }, 20s)) << d.Log();
          std::this_thread::sleep_for(pick(600ms));
          break;
        case moment::kIndexing:
          ASSERT_TRUE(d.AwaitHealthy()) << d.Log();
          std::this_thread::sleep_for(pick(400ms));
          break;
        case moment::kServing:
          ASSERT_TRUE(d.AwaitHealthy()) << d.Log();
          callers.emplace(addr_, seed_.owner_token);
          callers->awaitAnswers(4);
          std::this_thread::sleep_for(pick(100ms));
          break;
      }
      d.Signal(n % 2 == 0 ? SIGTERM : SIGINT);
      // The program ends within its limit (cutting off what still runs then); the rest is room
      // for the process to go.
      std::optional<base::ExitStatus> st = d.WaitExit(kLimit + 4s);
      callers.reset();
      ASSERT_TRUE(st.has_value()) << "still running past its shutdown limit\n" << d.Log();
      ASSERT_TRUE(st->success()) << st->String() << "\n" << d.Log();
      const std::string log = d.Log();
      EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
      // Every thread returned: none was cut off at the limit.
      EXPECT_EQ(log.find("did not stop in time"), std::string::npos) << log;
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    }
  }

  // Whatever the stops cut short, every manifest is whole.
  for (int i = 0; i < kRuns + kLive; ++i) {
    base::Result<std::string> text = base::ReadRegularFile(outputs_ + "/" + runID(i) + "/manifest.json");
    ASSERT_TRUE(text.has_value()) << runID(i);
    base::Result<nlohmann::json> v = base::ParseJSON(*text);
    ASSERT_TRUE(v.has_value() && v->is_object()) << runID(i) << ": " << *text;
    EXPECT_EQ((*v)["run_id"], runID(i));
  }
  // And so is every index row the platform received.
  for (const auto& req : platform_.RequestsTo("PUT /api/dovrel/internal/runs/{run_id}")) {
    base::Result<nlohmann::json> v = base::ParseJSON(req.body);
    ASSERT_TRUE(v.has_value() && v->is_object()) << req.body;
  }
}

// An index write that outlasts the limit (it completes even after a stop, so that no row is
// left half-sent) holds the watcher: the stop is cut off at the limit with one line naming what
// still runs, and the process ends at once, as a stop that did its part.
TEST_F(StopProgram, AStopCutOffAtItsLimitNamesWhatStillRunsAndEnds) {
  const std::string route = "PUT /api/dovrel/internal/runs/{run_id}";
  platform_.SetFault(route, {.delay = 6s});
  std::vector<std::string> e = env(1s);
  // The threads a cut-off stop gives up on are left unjoined on purpose; under the thread
  // sanitizer one that ends just before the process would be reported as leaked.
  e.push_back("TSAN_OPTIONS=report_thread_leaks=0");
  Dovreld d(tmp_.path(), std::move(e));
  ASSERT_TRUE(d.AwaitHealthy()) << d.Log();
  ASSERT_TRUE(base::Eventually([&] { return !platform_.RequestsTo(route).empty(); }, 20s)) << d.Log();
  d.Signal(SIGTERM);
  std::optional<base::ExitStatus> st = d.WaitExit(1s + 10s);
  ASSERT_TRUE(st.has_value()) << d.Log();
  EXPECT_TRUE(st->success()) << st->String() << "\n" << d.Log();
  const std::vector<std::string> cut = d.Lines("did not stop in time");
  ASSERT_EQ(cut.size(), 1u) << d.Log();
  EXPECT_NE(cut[0].find("level=WARN"), std::string::npos) << cut[0];
  EXPECT_NE(cut[0].find(R"(waiting_for="run watcher, memory trim, services")"), std::string::npos) << cut[0];
  EXPECT_EQ(d.Log().find("terminate called"), std::string::npos) << d.Log();
}

}  // namespace
}  // namespace dovrel::dovreld::testing
