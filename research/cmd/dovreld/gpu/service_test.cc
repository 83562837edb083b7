/*
 * Runs the real gpuService, the rental error helpers, the query flag parser and the GPU routes
 * against fakes. The fixture builds one service per test over a fake rental, a settable clock and
 * a hand-filled set of busy ids, and puts platform rows in through the fake platform API. Service
 * methods update the row or lease passed to them, so the tests check that struct and, where it
 * matters, the requests and log lines left behind. The helpers that need no service are tested
 * without the fixture.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/gpu/gpu.h"
#include "testkit/fakerental/fakerental.h"

namespace dovrel::dovreld::gpu {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace T = dovrel::dovreld::testing;

// The run watcher's answer, set by the test.
struct busyRuns final : runActivity {
  // Both busyInstance and hasRun answer from this one set, so inserting an id turns both true,
  // while activeRunsOn stays empty whatever it holds.
  std::set<std::string> busy;
  bool busyInstance(std::string_view id) const override { return busy.contains(std::string(id)); }
  bool hasRun(std::string_view id) const override { return busy.contains(std::string(id)); }
  std::vector<std::string> activeRunsOn(std::string_view) const override { return {}; }
  base::Result<dovrelapi::Manifest> findRun(const std::string&, const std::string& id) const override {
    // Fails for every id, even one in busy, so no test here gets a manifest through the watcher.
    return base::Fail(apiErr(404, "not_found", "找不到运行 {}。", id));
  }
};

class GPUServiceTest : public T::CoreTest {
 protected:
  void SetUp() override {
    T::CoreTest::SetUp();
    gcfg.token = rental.Token();
    gcfg.BaseURL = rental.URL();
    gcfg.Prefix = "kq-";
    // The service's time comes from here: at.Set() in a test moves what observe takes as now.
    clock = &at;
    svc = std::make_unique<gpuService>(gcfg, NewCore(), &runs, log.log());
  }

  // Puts a machine row on the platform and returns it as the platform serves it.
  dovrelapi::GpuInstance Row(ordered_json row) {
    // Overwrites any workspace given by the test, so that the row belongs to the fixture's own
    // workspace.
    row["workspace_id"] = ws.id;
    fake.PutRow("gpu_instances", row);
    std::vector<dovrelapi::GpuInstance> rows = Core().api().ListGpuInstances(ctx, false).value();
    for (auto& r : rows) {
      if (r.id == row["id"].get<std::string>()) return r;
    }
    // ASSERT macros need a void function, so this only records the failure, and the test goes on
    // with an empty row.
    ADD_FAILURE() << "row not listed";
    return {};
  }

  base::Time At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value().time; }

  testkit::fakerental::Rental rental;
  T::settableClock at{base::Now()};
  gpuConfig gcfg;
  busyRuns runs;
  // Holds a pointer to runs, so ids inserted later are seen at once. Declared last, it is
  // destroyed before the members it was built over.
  std::unique_ptr<gpuService> svc;
};

TEST_F(GPUServiceTest, ClaimsAndPullsAreCountedOnce) {
  std::function<void()> first = svc->claim("a");
  std::function<void()> second = svc->claim("a");
  // A release works once. Called three times, the first one takes the count from 2 to 1 and leaves
  // the second claim standing.
  for (int i = 0; i < 3; ++i) first();
  EXPECT_EQ(svc->claims("a"), 1);
  EXPECT_TRUE(svc->instBusy("a"));
  second();
  EXPECT_EQ(svc->claims("a"), 0);
  EXPECT_EQ(svc->claims("never-seen"), 0);

  remoteCall call;
  svc->claimFor(call, "a");
  svc->claimFor(call, "b");  // moves: a call holds at most one claim
  EXPECT_EQ(svc->claims("a"), 0);
  EXPECT_EQ(svc->claims("b"), 1);
  call.unclaim();
  // The repeated unclaim has nothing left to give up, so the count stays at 0 instead of going
  // below it.
  call.unclaim();
  EXPECT_EQ(svc->claims("b"), 0);

  std::function<void()> pull = svc->beginPull("c");
  EXPECT_EQ(svc->pulling("c"), 1);
  EXPECT_TRUE(svc->instBusy("c"));
  pull();
  pull();
  EXPECT_EQ(svc->pulling("c"), 0);
  // With no claim and no pull left, the answer rests on the watcher alone, which does not yet know
  // c.
  EXPECT_FALSE(svc->instBusy("c"));
  runs.busy.insert("c");  // a live run on it, as the watcher knows
  EXPECT_TRUE(svc->instBusy("c"));
}

TEST_F(GPUServiceTest, ClosesLeases) {
  // No lease is a success with the value false, meaning nothing was closed, and not an error.
  EXPECT_FALSE(svc->closeLease(ctx, nullptr, "admin").value());
  dovrelapi::GpuLease lease =
      Core().api().CreateGpuLease(ctx, {.workspace_id = ws.id, .instance_id = "m1", .holder = "workcopy:w"}).value().first.value();
  std::optional<dovrelapi::GpuLease> open = svc->openLeaseOf(ctx, "m1").value();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->id, lease.id);
  EXPECT_FALSE(svc->openLeaseOf(ctx, "m2").value());

  // True means that this call closed the lease; the caller's copy then carries the new state and
  // reason.
  EXPECT_TRUE(svc->closeLease(ctx, &*open, "idle_released").value());
  EXPECT_EQ(open->state, "closed");
  EXPECT_EQ(open->closed_reason, "idle_released");
  EXPECT_FALSE(svc->openLeaseOf(ctx, "m1").value());

  // Gone or closed already counts as closed; anything else is the caller's to map.
  const std::string route = "PATCH /api/dovrel/internal/gpu/leases/{id}";
  struct Case {
    int status;
    bool error;
  };
  for (Case c : {Case{404, false}, Case{409, false}, Case{500, true}}) {
    fake.SetFault(route, {.status = c.status, .body = R"({"error":"no"})"});
    // A fresh copy for each case, taken from lease, which the successful close above did not
    // touch. None of the three answers may mark it closed.
    dovrelapi::GpuLease copy = lease;
    base::Result<bool> r = svc->closeLease(ctx, &copy, "admin");
    EXPECT_EQ(!r, c.error) << c.status;
    if (r) {
      EXPECT_FALSE(*r) << c.status;
    }
    EXPECT_NE(copy.state, "closed") << c.status;
  }
}

// observe adds the running time since the later of the running start and the last check, and
// stops the running clock on any other status.
TEST_F(GPUServiceTest, ObserveCountsRunningTime) {
  dovrelapi::GpuInstance row = Row({{"id", "m1"},
                                    {"name", "kq-a"},
                                    {"running_since", "2026-12-15T10:00:00Z"},
                                    {"platform_checked_at", "2026-12-15T10:05:00Z"},
                                    {"uptime_seconds", 100}});
  // The last check at 10:05:00 is later than the running start, so 90 seconds are added: 100 + 90
  // = 190. Counting from 10:00:00 would add 390 and give 490.
  at.Set(At("2026-12-15T10:06:30Z"));
  ASSERT_TRUE(svc->observe(ctx, row, "running"));
  EXPECT_EQ(row.uptime_seconds, 190);
  EXPECT_EQ(row.platform_status, "running");
  ASSERT_TRUE(row.running_since);
  EXPECT_EQ(row.running_since->time, At("2026-12-15T10:00:00Z"));  // left as it was

  ASSERT_TRUE(svc->observe(ctx, row, "shutdown"));
  EXPECT_FALSE(row.running_since);
  // Drops the earlier patches, so that the count below covers the repeated shutdown alone.
  fake.ClearRequests();
  ASSERT_TRUE(svc->observe(ctx, row, "shutdown"));
  auto patches = fake.RequestsTo("PATCH /api/dovrel/internal/gpu/instances/{id}");
  ASSERT_EQ(patches.size(), 1u);
  // The running clock is already stopped, so the patch carries no running start and no uptime,
  // just the status and the check.
  EXPECT_EQ(patches[0].body, R"({"platform_status":"shutdown","platform_checked":true})");

  ASSERT_TRUE(svc->observe(ctx, row, "running"));  // a new running start
  ASSERT_TRUE(row.running_since);
  // The clock has not moved since 10:06:30, and the old start of 10:00:00 does not come back.
  EXPECT_EQ(row.running_since->time, At("2026-12-15T10:06:30Z"));
}

TEST_F(GPUServiceTest, MarksReleasedAndKeepsNotes) {
  dovrelapi::GpuInstance row = Row({{"id", "m1"}, {"name", "kq-a"}, {"state", "ready"},
                                    {"running_since", "2026-12-15T10:00:00Z"}});
  ASSERT_TRUE(svc->markReleased(ctx, row, "平台上已不存在"));
  EXPECT_EQ(row.state, "released");
  EXPECT_EQ(row.platform_status, "released");
  EXPECT_EQ(row.note, "平台上已不存在");
  EXPECT_FALSE(row.running_since);
  EXPECT_TRUE(row.released_at);

  // A note over the limit keeps its first 300 characters and gains an ellipsis.
  svc->setNote(ctx, row, std::string(400, 'x'));
  EXPECT_EQ(row.note, std::string(300, 'x') + "…");
  // Never put on the platform, so each update of it fails there.
  dovrelapi::GpuInstance ghost{.id = "nope", .name = "kq-ghost"};
  svc->setNote(ctx, ghost, "n");  // never fails; the warning says why
  EXPECT_EQ(Lines("gpu: cannot record note").size(), 1u);
  base::Status missing = svc->markReleased(ctx, ghost, "");
  ASSERT_FALSE(missing);
  const apiError* e = missing.error().As<apiError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 403);  // the platform's 404 as every platform failure is mapped
}

TEST(RentalFailures, BecomePlatformErrors) {
  struct Case {
    std::string name;
    base::Error err;
    std::string message;
    ordered_json details;
  };
  // The rental's error is found through wrapping, and its own message is shown, not the wrapper's.
  // A message of blanks gives way to the code in the text but stays unchanged in the details. An
  // error from elsewhere gets a fixed text and null details.
  const Case cases[] = {
      {"service message", autodl::Error{"NoStock", "暂无库存", "r1", 200}.AsError(), "开机失败：暂无库存",
       {{"platform_code", "NoStock"}, {"platform_msg", "暂无库存"}}},
      {"blank message shows the code", autodl::Error{"InstanceLimit", " ", "", 200}.AsError(),
       "开机失败：InstanceLimit", {{"platform_code", "InstanceLimit"}, {"platform_msg", " "}}},
      {"wrapped", base::Error::Wrap(autodl::Error{"X", "m", "", 500}.AsError(), "power on"), "开机失败：m",
       {{"platform_code", "X"}, {"platform_msg", "m"}}},
      {"no answer", base::Error("autodl POST /x: connection refused"), "开机失败：平台没有回应，请稍后再试。", nullptr},
  };
  for (const Case& c : cases) {
    apiError e = platformError("开机", c.err);
    EXPECT_EQ(e.Status, 502) << c.name;
    EXPECT_EQ(e.Code, "platform_error") << c.name;
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_EQ(e.Details, c.details) << c.name;
    EXPECT_TRUE(e.Cause) << c.name;
  }
  EXPECT_EQ(platformNote(autodl::Error{"NoStock", "暂无库存", "", 200}.AsError()), "NoStock: 暂无库存");
  EXPECT_EQ(platformNote(base::Error("dial tcp: refused")), "dial tcp: refused");
  EXPECT_TRUE(isAbsent(autodl::Error{"E", "Instance Not Found", "", 404}.AsError()));
  // The same words in an error that is not an autodl::Error do not count as absent.
  EXPECT_FALSE(isAbsent(base::Error("instance not found")));
  EXPECT_TRUE(isAlreadyStopped(autodl::Error{"E", "实例已关机", "", 200}.AsError()));
}

TEST(QueryBool, Words) {
  // Case and surrounding blanks are ignored, and the first of repeated values decides. A missing
  // flag, an empty one and "on" are all false.
  const std::pair<std::string, bool> cases[] = {
      {"/x?live=TRUE", true}, {"/x?live=%201%20", true}, {"/x?live=yes&live=no", true},
      {"/x?live=on", false},  {"/x", false},             {"/x?live=", false},
  };
  for (const auto& [target, want] : cases) {
    base::http::Request r("GET", target);
    EXPECT_EQ(queryBool(r, "live"), want) << target;
  }
}

// Who may reach which GPU route, on and off.
TEST_F(GPUServiceTest, RoutesAreGated) {
  core::routeKit on(log.log(), core::gateSet{}, &Core());
  auto onRouter = T::routerOf(routes(on, svc.get()));
  auto root = onRouter->AsHandler();
  core::routeKit off(log.log(), core::gateSet{.gpu = errGPUDisabled()}, &Core());
  // Built without a service, so the gate has to answer before a handler can use one.
  auto offRouter = T::routerOf(routes(off, nullptr));
  auto offRoot = offRouter->AsHandler();
  struct Case {
    std::string target, method, token;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"/dovrel/api/gpu/leases", "GET", agentToken, 403, "forbidden"},
      {"/dovrel/api/gpu/leases", "GET", memberToken, 403, "forbidden"},
      {"/dovrel/api/gpu/instances/m1/release", "POST", agentToken, 403, "forbidden"},
      {"/dovrel/api/gpu/report", "POST", memberToken, 403, "forbidden"},
      {"/dovrel/api/gpu/images/i1/forget", "POST", agentToken, 403, "forbidden"},
      {"/dovrel/api/gpu/leases", "GET", "", 401, "not_logged_in"},
  };
  for (const Case& c : cases) {
    auto r = Get(c.target, c.token, c.method);
    Answer a = T::Call(root, *r);
    ASSERT_FALSE(a) << c.target;
    const apiError* e = a.error().As<apiError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status) << c.target << " " << c.token;
    EXPECT_EQ(e->Code, c.code) << c.target << " " << c.token;
    if (c.code == "forbidden") {
      EXPECT_EQ(e->Message, "只有工作区管理员可以管理 GPU 实例。");
    }

    auto r2 = Get(c.target, c.token, c.method);
    Answer disabled = T::Call(offRoot, *r2);
    ASSERT_FALSE(disabled);
    // Holds for the request without a token too: the feature gate comes before the login check,
    // which would have said 401.
    EXPECT_EQ(disabled.error().As<apiError>()->Code, "gpu_disabled") << c.target;
    EXPECT_EQ(disabled.error().As<apiError>()->Message, "协作服务没有启用 GPU 功能。");
  }
}

TEST_F(GPUServiceTest, SleepEndsWithItsContext) {
  base::Context c = ctx.WithCancel();
  c.Cancel();
  // The context is already cancelled, so this returns at once; a sleep that ignored it would hold
  // the test for an hour.
  base::Status st = svc->sleepCtx(c, 1h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
  EXPECT_TRUE(svc->sleepCtx(ctx, 0s));
}

TEST_F(GPUServiceTest, TheRealClientReachesTheConfiguredRental) {
  std::string uuid = rental.AddInstance({.status = "shutdown"});
  EXPECT_EQ(svc->rental().GetStatus(ctx, uuid).value(), "shutdown");
  // The header is the configured token exactly, with nothing put before it.
  EXPECT_EQ(rental.RequestsTo(testkit::fakerental::kStatus).at(0).Header("Authorization"), rental.Token());
}

}  // namespace
}  // namespace dovrel::dovreld::gpu
