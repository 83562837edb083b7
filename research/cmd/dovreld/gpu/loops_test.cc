// The patrol and the reconciliation passes, with back-dated times on the service's clock, and the
// loops' start and end.
#include "research/cmd/dovreld/gpu/gpu_testing.h"

namespace dovrel::dovreld::gpu {
namespace {

using namespace testing;

// Each test writes leases and machine rows straight into the fake server, runs one pass of the
// service by hand, then reads the outcome from the same rows, the rental's recorded requests and
// the log. No loop runs in the background, so a pass sees exactly the state the test left.
class LoopTest : public MachineTest {
 protected:
  // Counts back from the clock that jump.Sleep moves, so an age can sit exactly on a limit.
  std::string Ago(base::Duration d) { return base::FormatRFC3339Nano(base::In(jump.Now() - d, base::Zone::kUTC)); }

  // A lease of machine by holder, in state, idle after idle minutes, last used ago (none: never).
  void LeaseOn(const std::string& machine, const std::string& holder, std::string state,
               std::optional<base::Duration> ago, int64_t idle = 30) {
    // The id is built from the machine's, which is how LeaseState finds the lease again; a second
    // LeaseOn for one machine would reuse the same id.
    ordered_json l{{"id", "lease-" + machine}, {"workspace_id", ws.id}, {"instance_id", machine},
                   {"holder", holder},         {"member_name", "li"},   {"state", state},
                   {"idle_minutes", idle}};
    // Without a time the field is left out altogether, which is how a lease that was never used
    // looks.
    if (ago) l["last_active_at"] = Ago(*ago);
    fake.PutRow("gpu_leases", l);
  }
  // Joins state and reason with a space, so an open lease without a reason reads "active " with
  // the space at its end.
  std::string LeaseState(const std::string& machine) {
    ordered_json l = LeaseOf("lease-" + machine);
    return l["state"].get<std::string>() + " " + l.value("closed_reason", "");
  }
  std::string UUIDOf(const std::string& id) { return RowOf(id)["platform_uuid"]; }
  // Looks for the machine's platform uuid in each power-off body, so requests for other machines
  // in the same pass are not counted.
  size_t PowerOffs(const std::string& id) {
    size_t n = 0;
    for (const auto& r : rental.RequestsTo(fr::kPowerOff)) n += r.body.find(UUIDOf(id)) != std::string::npos;
    return n;
  }
  // Puts a row as given, for states in which there may be no machine on the rental yet. Fields the
  // caller leaves out stay missing, such as created_at.
  void Row(ordered_json row) {
    row["workspace_id"] = ws.id;
    fake.PutRow("gpu_instances", row);
  }
  void WorkCopy(const std::string& id, const std::string& status) {
    fake.PutWorkCopy({{"id", id}, {"workspace_id", ws.id}, {"project", "alpha"}, {"owner_user_id", owner.id},
                      {"dir_name", id}, {"path", "/x/" + id}, {"status", status}});
  }
};

// One pass over eight leases, each with its own reason to close or stay, so that a wrong rule for
// one shows beside the others.
TEST_F(LoopTest, PatrolClosesLeasesAndStopsIdleMachines) {
  WorkCopy("wc-1", "active");
  WorkCopy("wc-old", "archived");
  const std::string session = "0b7e7d2e-1111-4222-8333-444455556666";
  fake.PutRow("sessions", {{"id", session}, {"workspace_id", ws.id}, {"status", "running"}});

  std::string inactive = Machine("kq-inactive", kA);
  // One minute past the limit of 30: closed, and the running machine is powered off.
  LeaseOn(inactive, "workcopy:wc-1", "active", 31min);
  std::string fresh = Machine("kq-fresh", kA);  // exactly at its limit: not yet
  LeaseOn(fresh, "workcopy:wc-1", "active", 30min);
  std::string gone = Machine("kq-gone", kA, {}, "shutdown");  // holder gone, already off
  LeaseOn(gone, "workcopy:wc-old", "active", std::nullopt);
  std::string unknownWC = Machine("kq-unknown", kA);  // work copy not found: gone
  LeaseOn(unknownWC, "workcopy:wc-none", "active", std::nullopt);
  std::string live = Machine("kq-live", kA);  // never used, holder there: kept
  LeaseOn(live, "session:" + session, "active", std::nullopt);
  std::string idleLease = Machine("kq-idle", kA);
  // Its state alone releases it: 1 minute is far below the limit of 30, and no power-off is sent.
  LeaseOn(idleLease, "workcopy:wc-1", "idle", 1min);
  // Only the lease is put, with no machine row behind it, so it closes as instance_lost.
  LeaseOn("id-none", "workcopy:wc-1", "active", 1min);
  std::string busy = Machine("kq-busy", kA);
  // Its holder is archived and 5 hours are far past 30 minutes, so either rule would close it; the
  // claim taken next is what keeps it open.
  LeaseOn(busy, "workcopy:wc-old", "active", 5h);
  std::function<void()> claim = svc->claim(busy);

  svc->patrolOnce(ctx);
  EXPECT_EQ(LeaseState(inactive), "closed idle_released");
  EXPECT_EQ(PowerOffs(inactive), 1u);
  EXPECT_EQ(RowOf(inactive)["platform_status"], "stopping");
  EXPECT_EQ(LeaseState(fresh), "active ");
  EXPECT_EQ(LeaseState(gone), "closed holder_gone");
  EXPECT_EQ(PowerOffs(gone), 0u);
  EXPECT_EQ(LeaseState(unknownWC), "closed holder_gone");
  EXPECT_EQ(LeaseState(live), "active ");
  EXPECT_EQ(LeaseState(idleLease), "closed idle_released");
  EXPECT_EQ(PowerOffs(idleLease), 0u);
  EXPECT_EQ(LeaseState("id-none"), "closed instance_lost");
  EXPECT_EQ(LeaseState(busy), "active ");
  // With the default idle action machines are switched off but stay rented.
  EXPECT_EQ(rental.RequestsTo(fr::kRelease).size(), 0u);
  EXPECT_FALSE(Lines("action=power_off").empty()) << base::Join(log.lines(), "\n");

  // A minute later the fresh one is idle; its refused power-off keeps the lease with a note.
  (void)jump.Sleep(ctx, 1min);
  // The rental reports a refusal in the body's code while the HTTP status stays 200, so the status
  // alone does not tell success.
  rental.SetFault(fr::kPowerOff, {.status = 200, .body = R"({"code":"Busy","msg":"稍后再试"})"});
  svc->patrolOnce(ctx);
  EXPECT_EQ(LeaseState(fresh), "active ");
  EXPECT_EQ(RowOf(fresh)["note"], "空闲关机失败：Busy: 稍后再试");
  // Also an error code, but the message says the machine is already off. That is the wanted
  // result, so the lease closes.
  rental.SetFault(fr::kPowerOff, {.status = 200, .body = R"({"code":"Fail","msg":"实例已关机"})"});
  svc->patrolOnce(ctx);
  EXPECT_EQ(LeaseState(fresh), "closed idle_released");

  // A platform server that cannot be reached is no sign of a holder gone.
  EXPECT_FALSE(svc->holderGone(ctx, "session:" + session));
  // A well-formed session id without a row means gone, while the next holder, of no known kind, is
  // left alone.
  EXPECT_TRUE(svc->holderGone(ctx, "session:0b7e7d2e-1111-4222-8333-000000000000"));
  EXPECT_FALSE(svc->holderGone(ctx, "someone"));
  claim();
}

// The requests made while setting up the machine are cleared first, so the empty lists speak of
// the patrol alone.
TEST_F(LoopTest, PatrolWithoutLeasesListsNothingElse) {
  Machine("kq-a", kA);
  fake.ClearRequests();
  svc->patrolOnce(ctx);
  EXPECT_TRUE(fake.RequestsTo("GET /api/dovrel/internal/gpu/instances").empty());
  EXPECT_TRUE(rental.Requests().empty());
}

TEST_F(LoopTest, IdleReleaseAction) {
  // Set before Start, so that the service under test is started with this action.
  gcfg.IdleAction = "release";
  Start();
  std::string id = Machine("kq-r", kA);
  LeaseOn(id, "workcopy:wc-gone", "active", std::nullopt);
  svc->patrolOnce(ctx);
  EXPECT_EQ(LeaseState(id), "closed holder_gone");
  EXPECT_EQ(RowOf(id)["state"], "released");
  EXPECT_FALSE(rental.Get(UUIDOf(id)));
  EXPECT_FALSE(Lines("action=release").empty()) << base::Join(log.lines(), "\n");
}

// Each row stands for one way in which the service's rows and the rental's list can disagree, and
// one pass must settle them all without touching the claimed machine.
TEST_F(LoopTest, ReconcileSettlesRowsWithTheRentalList) {
  gcfg.BalanceWarn = 100;
  Start();
  std::string listed = Machine("kq-listed", kA, {}, "shutdown");
  std::string vanished = Machine("kq-vanished", kA);
  LeaseOn(vanished, "workcopy:wc-1", "active", 1min);
  std::string held = Machine("kq-held", kA);
  for (const std::string& id : {vanished, held}) {
    ordered_json row = RowOf(id);
    row["platform_uuid"] = "u-" + id;  // no longer on the rental's list
    fake.PutRow("gpu_instances", row);
  }
  std::function<void()> claim = svc->claim(held);
  rental.AddInstance({.name = "kq-late", .status = "running", .spec = kA.ID});
  // Has no uuid but shares its name with the instance just added, so the pass adopts that one and
  // fills the uuid in.
  Row({{"id", "p-late"}, {"name", "kq-late"}, {"state", "pending_create"}, {"created_at", Ago(11min)}});
  Row({{"id", "p-lost"}, {"name", "kq-lost"}, {"state", "pending_create"}, {"created_at", Ago(11min)}});
  // At 5 minutes the create may still land, so it is left pending, while the same row at 11
  // minutes is settled.
  Row({{"id", "p-young"}, {"name", "kq-young"}, {"state", "pending_create"}, {"created_at", Ago(5min)}});
  // Without a creation time its age is unknown, so it is not given up.
  Row({{"id", "p-undated"}, {"name", "kq-undated"}, {"state", "pending_create"}});
  Row({{"id", "f-old"}, {"name", "kq-f"}, {"state", "failed"}, {"note", "无库存"}, {"created_at", Ago(11min)}});
  // Has a uuid, so unlike f-old it stays failed even after an hour.
  Row({{"id", "f-uuid"}, {"name", "kq-fu"}, {"state", "failed"}, {"platform_uuid", "u-x"}, {"created_at", Ago(1h)}});
  rental.AddInstance({.name = "kq-stray", .spec = kB.ID});
  // Must count as below the warning level of 100, so the raw number is not compared as it stands.
  rental.SetBalance({{"assets", 80456}});

  svc->reconcileOnce(ctx);
  EXPECT_EQ(RowOf(listed)["platform_status"], "shutdown");
  EXPECT_EQ(RowOf(vanished)["state"], "released");
  EXPECT_EQ(RowOf(vanished)["note"], "平台上已不存在（对账）");
  EXPECT_EQ(LeaseState(vanished), "closed instance_lost");
  EXPECT_EQ(RowOf(held)["state"], "ready");
  // A claimed machine is not even asked for its status, although its uuid is missing from the
  // list.
  for (const auto& r : rental.RequestsTo(fr::kStatus)) EXPECT_EQ(r.raw_query.find("u-" + held), std::string::npos);
  ordered_json late = RowOf("p-late");
  EXPECT_EQ(late["state"], "ready");
  // kq-late was added just before kq-stray, hence the second from the end.
  EXPECT_EQ(late["platform_uuid"], rental.Instances()[rental.Instances().size() - 2].uuid);
  EXPECT_EQ(late["note"], "创建接口超时后按名对账找到");
  EXPECT_EQ(RowOf("p-lost")["state"], "failed");
  EXPECT_EQ(RowOf("p-lost")["note"], "创建没有落地（对账）");
  EXPECT_EQ(RowOf("p-young")["state"], "pending_create");
  EXPECT_EQ(RowOf("p-undated")["state"], "pending_create");
  EXPECT_EQ(RowOf("f-old")["state"], "released");
  EXPECT_EQ(RowOf("f-old")["note"], "无库存");
  EXPECT_EQ(RowOf("f-uuid")["state"], "failed");
  std::vector<platformItem> stray = svc->unclaimed();
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_EQ(stray[0].Name, "kq-stray");
  EXPECT_FALSE(Lines("autodl balance low").empty());
  EXPECT_FALSE(Lines("adopted=1").empty()) << base::Join(log.lines(), "\n");

  // The balance is read at most once an hour.
  svc->reconcileOnce(ctx);
  EXPECT_EQ(rental.RequestsTo(fr::kBalance).size(), 1u);
  (void)jump.Sleep(ctx, 1h);
  // Exactly one hour after the first reading is enough for a second.
  svc->reconcileOnce(ctx);
  EXPECT_EQ(rental.RequestsTo(fr::kBalance).size(), 2u);
  claim();
}

TEST_F(LoopTest, LoopsRunAtOnceAndStopWithTheirContext) {
  base::Context loops = base::Context::Background().WithCancel();
  loops.Cancel();
  // Each task runs its work once; an ended context makes each pass a no-op and ends the wait.
  waitFunc wait = svc->startLoops(loops);
  // Returns only when the loops have ended, so one that ignored its context would hang the test
  // here.
  wait();
  EXPECT_EQ(Lines("job stopped").size(), 3u);
  EXPECT_TRUE(svc->life().Done());  // the loops' context is the service's life
  EXPECT_TRUE(rental.Requests().empty());
}

}  // namespace
}  // namespace dovrel::dovreld::gpu
