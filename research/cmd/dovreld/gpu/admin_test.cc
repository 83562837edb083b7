// The administrators' machine list, release and power-off against the stand-in platform and
// rental service.
#include "research/cmd/dovreld/gpu/gpu_testing.h"

namespace dovrel::dovreld::gpu {
namespace {

using namespace testing;

class AdminTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    admin.Caller.short_name = "boss";
  }

  // A rental machine in the given status with a ready row of the workspace; returns the row id.
  std::string Rented(const std::string& name, const std::string& status, ordered_json more = ordered_json::object()) {
    return Machine(name, kA, std::move(more), status);
  }
  std::string UUIDOf(const std::string& id) { return RowOf(id)["platform_uuid"]; }
  // A lease used at the given offset from now.
  void LeaseUsed(const std::string& machine, base::Duration ago) {
    Lease(machine, "workcopy:wc-1");
    ordered_json l = LeaseOf("lease-" + machine);
    l["last_active_at"] = base::FormatRFC3339Nano(base::In(jump.Now() - ago, base::Zone::kUTC));
    l["agent_name"] = "helper";
    fake.PutRow("gpu_leases", l);
  }
  size_t Calls(std::string_view route) { return rental.RequestsTo(route).size(); }

  base::Result<machineAnswer> Release(const std::string& id, bool force = false) {
    return svc->handleRelease(ctx, admin, {.id = id, .force = force});
  }
  base::Result<machineAnswer> PowerOff(const std::string& id, bool force = false) {
    return svc->handlePowerOff(ctx, admin, {.id = id, .force = force});
  }
  static apiError Refusal(const base::Result<machineAnswer>& r) {
    return API(r ? base::Ok() : base::Status(base::Fail(r.error())));
  }

  caller admin;
};

TEST_F(AdminTest, LiveListMergesTheRentalView) {
  gcfg.IgnorePrefixes = {"kq-keep-"};
  std::string a = Rented("kq-a", "running");
  Lease(a, "workcopy:wc-1");
  // A row without a platform id is found by its name.
  fake.PutRow("gpu_instances", {{"id", "id-kq-b"}, {"workspace_id", ws.id}, {"name", "kq-b"}, {"state", "ready"},
                                {"spec", kA.ID}, {"gpu_amount", 1}});
  rental.AddInstance({.name = "kq-b", .status = "shutdown", .spec = kA.ID, .gpus = 2});
  fake.PutRow("gpu_instances", {{"id", "id-old"}, {"workspace_id", ws.id}, {"name", "kq-old"}, {"state", "released"}});
  for (std::string n : {"kq-stray", "kq-keep-1", "other-1"}) rental.AddInstance({.name = n, .spec = kB.ID});
  rental.SetBalance({{"assets", 80456}});

  base::Result<instancesAnswer> got = svc->handleInstances(ctx, admin, {.live = " YES "});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->instances.size(), 2u);
  EXPECT_EQ(got->instances[0]["name"], "kq-a");
  EXPECT_EQ(got->instances[0]["lease"]["id"], "lease-" + a);
  EXPECT_EQ(got->instances[0]["platform"], ordered_json({{"status", "running"}, {"name", "kq-a"}, {"gpu_amount", 1},
                                                         {"region", "westDC3"}}));
  EXPECT_FALSE(got->instances[0]["platform_checked_at"].is_null());  // observed
  EXPECT_EQ(got->instances[1]["platform"]["status"], "shutdown");
  EXPECT_EQ(got->instances[1]["platform"]["gpu_amount"], 2);
  EXPECT_TRUE(RowOf("id-kq-b")["platform_checked_at"].is_null());  // no platform id: not recorded
  EXPECT_TRUE(got->instances[1]["lease"].is_null());
  ASSERT_EQ(got->unclaimed.size(), 1u);
  EXPECT_EQ(got->unclaimed[0]["name"], "kq-stray");
  EXPECT_EQ(got->prefix, "kq-");
  EXPECT_EQ(got->balance, 80.456);

  // Released rows on request; without live nothing is asked of the rental service.
  rental.ClearRequests();
  got = svc->handleInstances(ctx, admin, {.include_released = "1"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->instances.size(), 3u);
  EXPECT_TRUE(got->instances[0]["platform"].is_null());
  EXPECT_EQ(got->unclaimed, ordered_json::array());
  EXPECT_TRUE(got->balance.is_null());
  EXPECT_TRUE(rental.Requests().empty());

  // A balance that cannot be read is null and a warning; a list that cannot be read fails.
  rental.SetFault(fr::kBalance, {.status = 502, .body = "<html>"});
  got = svc->handleInstances(ctx, admin, {.live = "true"});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->balance.is_null());
  EXPECT_FALSE(Lines("gpu: balance unavailable").empty());
  rental.SetFault(fr::kList, {.status = 502, .body = "<html>"});
  got = svc->handleInstances(ctx, admin, {.live = "true"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().As<apiError>()->Code, "platform_error");

  base::Result<leasesAnswer> leases = svc->handleLeases(ctx, admin, {});
  ASSERT_TRUE(leases);
  ASSERT_EQ(leases->leases.size(), 1u);
  EXPECT_EQ(leases->leases[0].instance_id, a);
}

TEST_F(AdminTest, ReleaseRunsTheSequence) {
  // A running machine: power-off, wait for the stop, release; the lease closes first.
  std::string id = Rented("kq-run", "running");
  LeaseUsed(id, 10min);
  base::Result<machineAnswer> r = Release(" KQ-RUN ");
  EXPECT_FALSE(r) << "names are exact";
  r = Release(" " + base::ToUpper(id) + " ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->lease_closed);
  EXPECT_EQ(r->instance.state, "released");
  EXPECT_EQ(LeaseOf("lease-" + id)["closed_reason"], "admin");
  EXPECT_EQ(Calls(fr::kPowerOff), 1u);
  EXPECT_EQ(Calls(fr::kRelease), 1u);
  EXPECT_FALSE(rental.Get(UUIDOf(id)));
  EXPECT_FALSE(Lines("gpu instance released").empty());

  // Released already: the row as it is, no rental call. An older released row of the same name
  // does not hide the live one.
  rental.ClearRequests();
  r = Release(id);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->lease_closed);
  EXPECT_TRUE(rental.Requests().empty());
  fake.PutRow("gpu_instances", {{"id", "id-0old"}, {"workspace_id", ws.id}, {"name", "kq-twin"}, {"state", "released"}});
  std::string twin = Rented("kq-twin", "shutdown");
  r = Release("kq-twin");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->instance.id, twin);
  EXPECT_EQ(Calls(fr::kPowerOff), 0u) << "a stopped machine is released at once";

  // A failed row is only recorded, its lease closed.
  fake.PutRow("gpu_instances", {{"id", "id-f"}, {"workspace_id", ws.id}, {"name", "kq-f"}, {"state", "failed"},
                                {"platform_uuid", "u-f"}});
  Lease("id-f", "workcopy:wc-9");
  rental.ClearRequests();
  r = Release("kq-f");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->lease_closed);
  EXPECT_EQ(RowOf("id-f")["state"], "released");
  EXPECT_TRUE(rental.Requests().empty());

  // A machine the rental service no longer has is released with a note.
  std::string gone = Machine("kq-gone", kA);
  rental.SetFault(fr::kStatus, {.status = 200, .body = R"({"code":"InstanceNotFound","msg":"Instance Not Found"})", .times = 1});
  r = Release(gone);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(RowOf(gone)["note"], "平台上已不存在");
}

TEST_F(AdminTest, ReleaseRefusals) {
  std::string busy = Rented("kq-busy", "running");
  LeaseUsed(busy, 90s);
  std::string idle = Rented("kq-idle", "running");  // busy but without a lease
  std::function<void()> claim = svc->claim(idle);
  fake.PutRow("gpu_instances", {{"id", "id-p"}, {"workspace_id", ws.id}, {"name", "kq-p"}, {"state", "pending_create"}});
  std::string saving = Rented("kq-save", "running");
  fake.PutRow("gpu_images", {{"id", "img-1"}, {"workspace_id", ws.id}, {"name", "kq-img-1"}, {"state", "saving"},
                             {"source_instance_id", saving}});
  std::string releasing = Rented("kq-rel", "running");
  svc->setReleasing(releasing, true);

  struct Case {
    std::string id;
    int status;
    std::string code, message;
    ordered_json details;
  };
  const Case cases[] = {
      {"nope", 404, "instance_not_found", "找不到 GPU 实例 nope。", nullptr},
      {"kq-p", 409, "instance_pending", "实例 kq-p 还在等对账确认，请稍后。", nullptr},
      {"kq-busy", 409, "instance_in_use",
       "实例 kq-busy 正在被 li/helper 使用（有调用或运行在进行，或最近 2 分钟内用过）；确认要释放请加 --force。",
       {{"lease_id", "lease-" + busy}, {"holder", "workcopy:wc-1"}}},
      {"kq-save", 409, "instance_in_use", "实例 kq-save 正在保存环境镜像；确认要释放请加 --force", {{"image", "kq-img-1"}}},
      {"kq-rel", 409, "instance_in_use", "实例 kq-rel 正在释放中。", nullptr},
  };
  for (const Case& c : cases) {
    apiError e = Refusal(Release(c.id));
    EXPECT_EQ(e.Status, c.status) << c.id;
    EXPECT_EQ(e.Code, c.code) << c.id;
    EXPECT_EQ(e.Message, c.message) << c.id;
    if (!c.details.is_null()) {
      EXPECT_EQ(e.Details, c.details) << c.id;
    }
  }
  EXPECT_EQ(Calls(fr::kPowerOff) + Calls(fr::kRelease), 0u);
  EXPECT_EQ(Refusal(PowerOff("kq-rel", true)).Message, "实例 kq-rel 正在释放中。");

  // Busy without a lease is not refused; force lifts the lease and image checks.
  EXPECT_TRUE(Release("kq-idle"));
  claim();
  EXPECT_TRUE(Release("kq-busy", true));
  EXPECT_TRUE(Release("kq-save", true));
}

TEST_F(AdminTest, ReleaseGivesUpWhenTheMachineDoesNotStop) {
  std::string id = Rented("kq-slow", "running");
  rental.SetFault(fr::kPowerOff, {.status = 200, .body = R"({"code":"Fail","msg":"实例已关机"})"});
  // Already off by the rental's word, yet it keeps reporting running: the wait ends at 2 minutes.
  base::Result<machineAnswer> r = Release(id);
  apiError e = Refusal(r);
  EXPECT_EQ(e.Status, 504);
  EXPECT_EQ(e.Code, "gpu_boot_timeout");
  EXPECT_EQ(e.Message, "实例 kq-slow 关机后 2m0s 内没有停下，没有释放；请稍后再试。");
  EXPECT_EQ(RowOf(id)["state"], "ready");
  EXPECT_EQ(RowOf(id)["note"], "关机后 2m0s 内没有停下，没有释放");
  EXPECT_EQ(Calls(fr::kRelease), 0u);
  // The machine left the releasing mark: a second try is not refused as running.
  rental.ClearFaults();
  EXPECT_TRUE(Release(id));
}

TEST_F(AdminTest, PowerOff) {
  std::string busy = Rented("kq-busy", "running");
  std::function<void()> claim = svc->claim(busy);
  fake.PutRow("runs", {{"run_id", "r1"}, {"workspace_id", ws.id}, {"state", "running"}, {"mode", "remote"},
                       {"name", "train"}, {"issue_identifier", "DEV-3"}, {"instance_id", busy}},
              "run_id");
  apiError e = Refusal(PowerOff("kq-busy", true));
  EXPECT_EQ(e.Message, "实例 kq-busy 上有运行或调用在进行，现在关机会中断它们。");
  EXPECT_EQ(e.Details, ordered_json({{"why", "busy"}, {"runs", {{{"run_id", "r1"}, {"name", "train"}, {"issue", "DEV-3"}}}}}));
  claim();
  std::function<void()> pull = svc->beginPull(busy);
  EXPECT_EQ(Refusal(PowerOff("kq-busy", true)).Details, ordered_json({{"why", "pull"}}));
  pull();

  // Recently used: refused without force; with force the machine is powered off and its lease closed.
  LeaseUsed(busy, 30s);
  e = Refusal(PowerOff(busy));
  EXPECT_EQ(e.Message, "实例 kq-busy 刚被 li/helper 用过（最近 2 分钟内）。");
  EXPECT_EQ(e.Details["why"], "recent");
  base::Result<machineAnswer> r = PowerOff(busy, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->lease_closed);
  EXPECT_EQ(r->instance.platform_status, "stopping");
  EXPECT_EQ(r->instance.state, "ready");
  EXPECT_EQ(Calls(fr::kPowerOff), 1u);

  // Already off: no power-off request.
  std::string off = Rented("kq-off", "shutdown");
  rental.ClearRequests();
  ASSERT_TRUE(PowerOff("kq-off"));
  EXPECT_EQ(Calls(fr::kPowerOff), 0u);

  // Gone at the rental service: the row is released with a note, the lease closed.
  std::string gone = Machine("kq-gone", kA);
  Lease(gone, "workcopy:wc-1");
  rental.SetFault(fr::kStatus, {.status = 200, .body = R"({"code":"InstanceNotFound","msg":"Instance Not Found"})", .times = 1});
  r = PowerOff("kq-gone");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->lease_closed);
  EXPECT_EQ(RowOf(gone)["state"], "released");
  EXPECT_EQ(LeaseOf("lease-" + gone)["closed_reason"], "instance_lost");

  fake.PutRow("gpu_instances", {{"id", "id-p"}, {"workspace_id", ws.id}, {"name", "kq-p"}, {"state", "pending_create"}});
  EXPECT_EQ(Refusal(PowerOff("kq-p")).Message, "实例 kq-p 现在不是可关机的状态。");
  EXPECT_EQ(Refusal(PowerOff("kq-gone")).Code, "instance_not_found");
}

}  // namespace
}  // namespace dovrel::dovreld::gpu
