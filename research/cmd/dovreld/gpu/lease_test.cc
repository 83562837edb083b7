/*
 * Tests how a remote call obtains a GPU machine, and what is left behind when it cannot. A typical
 * case arranges machine rows, leases and stock or faults at the rental service, runs Prepare on a
 * remoteCall, then checks four places: the call itself, the stored rows and leases, the requests
 * that reached the rental service, and the phase lines shown to the user. Cases that change gcfg
 * do so before Start(), and request logs are cleared where an assertion counts only what follows.
 * The last cases leave Prepare aside and check project uses, route refusals and the fits predicate
 * directly.
 */
#include "research/cmd/dovreld/gpu/gpu_testing.h"

namespace dovrel::dovreld::gpu {
namespace {

using namespace testing;

// With A and B out of stock, the call walks its spec list in order and lands on C. Each step down
// must be announced as a phase naming both the spec refused and the one tried next.
TEST_F(MachineTest, NewMachineFallsBackThroughSpecsOutOfStock) {
  rental.SetStock(kA.ID, false);
  rental.SetStock(kB.ID, false);
  remoteCall c = Call();
  ASSERT_TRUE(Prepare(c)) << base::Join(log.lines(), "\n");
  EXPECT_TRUE(c.created);
  EXPECT_FALSE(c.poweredOn);
  EXPECT_TRUE(HasPhase("instance: 规格 A-24G 暂无库存，试 B-48G…"));
  EXPECT_TRUE(HasPhase("instance: 规格 B-48G 暂无库存，试 C-80G…"));
  ordered_json row = RowOf(c.inst.id);
  EXPECT_EQ(row["spec"], kC.ID);
  EXPECT_EQ(row["state"], "ready");
  EXPECT_TRUE(row["name"].get<std::string>().starts_with("kq-alpha-"));
  EXPECT_EQ(c.lease.holder, "workcopy:wc-1");
  EXPECT_EQ(c.lease.instance_id, c.inst.id);
  EXPECT_EQ(c.lease.member_name, "zhang");
  EXPECT_EQ(c.lease.idle_minutes, 10);
  // The two refused specs must leave nothing at the rental service, so exactly one machine exists.
  ASSERT_EQ(rental.Instances().size(), 1u);
  EXPECT_EQ(rental.Instances()[0].spec, kC.ID);

  // No spec at all: the row fails with the list, the answer is 503.
  rental.SetStock(kC.ID, false);
  remoteCall none = Call("workcopy:wc-2");
  none.specs = {kA, kB};
  apiError e = API(Prepare(none));
  EXPECT_EQ(e.Status, 503);
  EXPECT_EQ(e.Code, "gpu_no_stock");
  EXPECT_EQ(e.Message, "所有候选规格都暂无库存：A-24G、B-48G。稍后再试。");
  int failed = 0;
  // Two specs were refused but only one failed row is expected: the walk through the specs reuses
  // a single row. The ready row from the first call is still in the table, hence the filter on
  // state.
  for (auto& r : fake.Rows("gpu_instances")) {
    if (r["state"] == "failed") {
      ++failed;
      EXPECT_EQ(r["note"], "所有候选规格都暂无库存：A-24G、B-48G");
    }
  }
  EXPECT_EQ(failed, 1);
}

// Two separate fallbacks meet here: A is out of stock, then the saved image is refused at B. The
// image fallback writes a second row and keeps the position in the spec list, so the rows read B
// failed, B ready, and A is not tried again.
TEST_F(MachineTest, SavedImageRefusedFallsBackToTheBaseImage) {
  rental.SetStock(kA.ID, false);
  rental.SetImageUnusable("saved-uuid");
  fake.PutRow("gpu_images", {{"id", "img-1"}, {"workspace_id", ws.id}, {"name", "kq-img"}, {"state", "ready"}});
  remoteCall c = Call();
  c.image = "saved-uuid";
  c.imageRow = dovrelapi::GpuImage{.id = "img-1", .name = "kq-img"};
  ASSERT_TRUE(Prepare(c)) << base::Join(log.lines(), "\n");
  EXPECT_TRUE(HasPhase("instance: 加速镜像 kq-img 不可用，改用公共镜像…"));
  EXPECT_EQ(c.image, "base-image");
  EXPECT_FALSE(c.imageRow);
  std::vector<ordered_json> rows = fake.Rows("gpu_instances");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["state"], "failed");
  EXPECT_EQ(rows[0]["spec"], kB.ID);  // the refusal came at B
  EXPECT_EQ(rows[1]["state"], "ready");
  EXPECT_EQ(rows[1]["spec"], kB.ID);  // the second row starts at the same spec
  EXPECT_EQ(rows[1]["image"], "base-image");
  // The refused image is marked failed too, which changes the ready state it was stored with.
  EXPECT_EQ(fake.Rows("gpu_images")[0]["state"], "failed");
}

// Seven of the nine machines are usable, and seven calls drain them one by one, so the order of
// names is the ranking itself.
TEST_F(MachineTest, PoolRanksByAffinityThenSpecThenLastUse) {
  fake.PutRow("gpu_images", {{"id", "img-fit"}, {"workspace_id", ws.id}, {"state", "ready"}, {"recipe_hash", "h1"}});
  Machine("b-recent", kB, {{"last_used_at", "2026-12-15T09:00:00Z"}});
  Machine("a-never", kA);
  Machine("a-image", kA, {{"image_id", "img-fit"}});
  Machine("a-old", kA, {{"last_used_at", "2026-12-01T09:00:00Z"}});
  Machine("a-env", kA, {{"env_hash", "h1"}});
  // The stored id is upper case while the calls use wc-1, so the match must ignore case. This
  // machine also has the second-choice spec, which shows that affinity outranks spec.
  Machine("b-mine", kB, {{"last_work_copy_id", "WC-1"}});
  Machine("a-recent", kA, {{"last_used_at", "2026-12-14T09:00:00Z"}});
  Machine("other-region", kA, {{"region", "beijingDC1"}});
  Machine("other-amount", kA, {{"gpu_amount", 2}});
  std::vector<std::string> order;
  for (int i = 0; i < 7; ++i) {
    // A new holder for each round keeps the previous machine leased to someone else, so the next
    // call has to take the next in rank. The work copy id and recipe hash stay equal, so affinity
    // is judged alike each time.
    remoteCall c = Call("workcopy:h" + std::to_string(i));
    c.wc.id = "wc-1";
    c.recipe.Hash = "h1";
    ASSERT_TRUE(Prepare(c)) << base::Join(log.lines(), "\n");
    EXPECT_FALSE(c.created);
    order.push_back(c.inst.name);
  }
  // Last use only breaks ties within a spec: b-recent has the latest date, 15 December, yet comes
  // after a-never, which has none. The machines with another region or amount do not appear.
  EXPECT_EQ(order, (std::vector<std::string>{"b-mine", "a-env", "a-image", "a-recent", "a-old", "a-never",
                                             "b-recent"}));
  EXPECT_TRUE(rental.RequestsTo(fr::kCreate).empty());
}

TEST_F(MachineTest, OwnMachinesBusyAndHolderLimit) {
  std::string fit = Machine("kq-fit", kA);
  std::string misfit = Machine("kq-misfit", kA, {{"gpu_amount", 4}});
  std::string gone = Machine("kq-gone", kA, {{"state", "released"}});
  Lease(fit, "workcopy:wc-1");
  Lease(misfit, "workcopy:wc-1");
  Lease(gone, "workcopy:wc-1");

  // Free: the own fitting machine is taken and touched; the lease of a released row is closed.
  remoteCall c = Call();
  ASSERT_TRUE(Prepare(c));
  EXPECT_EQ(c.inst.id, fit);
  EXPECT_TRUE(HasPhase("instance: 正在准备 GPU 实例（kq-fit）…"));
  EXPECT_EQ(LeaseOf("lease-" + gone)["closed_reason"], "instance_lost");

  // Busy: a command is refused with the holder's machines; a data push shares it.
  std::function<void()> other = svc->claim(fit);
  remoteCall cmd = Call();
  apiError busy = API(Prepare(cmd));
  EXPECT_EQ(busy.Status, 409);
  EXPECT_EQ(busy.Code, "gpu_all_busy");
  // Only two machines are listed, since the lease on the released row was closed by the first
  // call.
  ASSERT_EQ(busy.Details["machines"].size(), 2u);
  EXPECT_EQ(busy.Details["machines"][0]["name"], "kq-fit");
  EXPECT_EQ(busy.Details["machines"][0]["calls"], 1);
  EXPECT_FALSE(busy.Details["machines"][0].contains("busy_by"));
  EXPECT_EQ(busy.Details["machines"][1]["busy_by"], "空闲");
  remoteCall push = Call();
  push.mode = callPush;
  ASSERT_TRUE(Prepare(push));
  EXPECT_EQ(push.inst.id, misfit);  // a push needs no fit: the free one first
  std::function<void()> both = svc->claim(misfit);
  ASSERT_TRUE(Prepare(push));
  EXPECT_EQ(push.inst.id, fit);  // all busy: the first
  both();

  // A run start goes on, and meets the holder limit.
  gcfg.MaxPerHolder = 2;
  Start();
  other = svc->claim(fit);
  remoteCall run = Call();
  run.mode = callRun;
  apiError limit = API(Prepare(run));
  EXPECT_EQ(limit.Code, "gpu_holder_limit");
  EXPECT_EQ(limit.Message,
            "你手上已有 2 台 GPU 机器（每个会话最多 2 台），请等运行结束或 lab run stop，需要更多请找管理员。");
  EXPECT_EQ(limit.Details["machines"].size(), 2u);
  other();
}

TEST_F(MachineTest, NamedMachines) {
  std::string exact = Machine("a1", kA);
  Machine("kq-x-a1", kA);
  Machine("kq-y-a1", kA);
  std::string theirs = Machine("kq-theirs", kA);
  Lease(theirs, "workcopy:someone", "li");

  // "-a1" equals no full name but matches the end of two, so the call is refused and lists both.
  // "a1" below also ends those two names, yet it resolves, because an exact match wins over
  // partial ones.
  remoteCall ambiguous = Call();
  ambiguous.machine = "-a1";
  apiError e = API(Prepare(ambiguous));
  EXPECT_EQ(e.Status, 400);
  EXPECT_EQ(e.Message, "\"-a1\" 对应多台 GPU 机器：kq-x-a1、kq-y-a1，请写全名。");

  remoteCall named = Call();
  named.machine = "a1";
  ASSERT_TRUE(Prepare(named));
  EXPECT_EQ(named.inst.id, exact);

  remoteCall missing = Call();
  missing.machine = "zz";
  EXPECT_EQ(API(Prepare(missing)).Code, "instance_not_found");

  remoteCall notMine = Call();
  notMine.machine = "theirs";
  apiError held = API(Prepare(notMine));
  EXPECT_EQ(held.Code, "machine_not_yours");
  EXPECT_EQ(held.Message, "GPU 实例 kq-theirs 正在被 li（DEV-9） 使用，不能登上去。");
  EXPECT_EQ(held.Details, (JSON{{"instance", "kq-theirs"}, {"holder", "workcopy:someone"}}));

  // Naming a run on that machine works under the lease that holds it.
  remoteCall run = Call();
  run.runRef = "r1";
  run.runInst = theirs;
  // Clearing first makes entry 0 below the touch sent by this call.
  fake.ClearRequests();
  ASSERT_TRUE(Prepare(run));
  EXPECT_EQ(run.lease.id, "lease-" + theirs);
  EXPECT_EQ(fake.RequestsTo("PATCH /api/dovrel/internal/gpu/leases/{id}")[0].body, R"({"touch":true})");

  // A machine marked as releasing is refused even to a call that names it exactly.
  svc->setReleasing(exact, true);
  remoteCall releasing = Call();
  releasing.machine = "a1";
  EXPECT_EQ(API(Prepare(releasing)).Code, "instance_in_use");
}

TEST_F(MachineTest, PowerOnOutOfStockMovesOn) {
  std::string stopped = Machine("kq-stopped", kA, {}, "shutdown");
  Lease(stopped, "workcopy:wc-1");
  // The shortage is simulated by machine name before the request goes out, which is why no
  // power-on reaches the rental service.
  gcfg.FakeNoStock = "kq-stopped";
  Start();
  remoteCall c = Call();
  ASSERT_TRUE(Prepare(c)) << base::Join(log.lines(), "\n");
  EXPECT_TRUE(rental.RequestsTo(fr::kPowerOn).empty());
  EXPECT_EQ(LeaseOf("lease-" + stopped)["closed_reason"], "no_stock");
  EXPECT_TRUE(HasPhase("instance: 实例 kq-stopped 开机缺货，换一台…"));
  EXPECT_TRUE(c.created);  // the only other way was a new machine
  EXPECT_TRUE(RowOf(stopped)["note"].get<std::string>().starts_with("开机缺货："));

  // Skipped by later calls while the skip lasts; named, it is refused.
  remoteCall named = Call("workcopy:wc-2");
  named.machine = "kq-stopped";
  apiError e = API(Prepare(named));
  EXPECT_EQ(e.Status, 503);
  EXPECT_EQ(e.Code, "gpu_no_stock");
  EXPECT_TRUE(rental.RequestsTo(fr::kPowerOn).empty());
}

TEST_F(MachineTest, PowerOnRetriesRefusals) {
  std::string stopped = Machine("kq-stopped", kA, {{"running_since", "2026-12-15T09:00:00Z"}}, "shutdown");
  Lease(stopped, "workcopy:wc-1");
  // The refusal arrives as HTTP 200 with an error code in the body, so the status alone does not
  // show it. Two faults mean two retries and success on the third request.
  rental.SetFault(fr::kPowerOn, {.status = 200, .body = R"({"code":"Busy","msg":"稍后"})", .times = 2});
  remoteCall c = Call();
  ASSERT_TRUE(Prepare(c)) << base::Join(log.lines(), "\n");
  EXPECT_TRUE(c.poweredOn);
  EXPECT_FALSE(c.created);
  EXPECT_EQ(rental.RequestsTo(fr::kPowerOn).size(), 3u);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "boot: 开机请求被拒绝，10s 后重试…"), 2);
  EXPECT_FALSE(HasPhase("boot: 等待 GPU 实例启动（一般要一到几分钟）…"));  // the power-on said it
  EXPECT_EQ(Lines("gpu instance powered on").size(), 1u);

  // A third refusal is the rental failure, noted on the row.
  remoteCall again = Call("workcopy:wc-2");
  std::string off = Machine("kq-off", kA, {}, "shutdown");
  Lease(off, "workcopy:wc-2");
  // Three faults use up all the attempts. The user sees only the service's message, while the
  // row's note also keeps its code, Busy.
  rental.SetFault(fr::kPowerOn, {.status = 200, .body = R"({"code":"Busy","msg":"稍后"})", .times = 3});
  apiError e = API(Prepare(again));
  EXPECT_EQ(e.Code, "platform_error");
  EXPECT_EQ(e.Message, "开机失败：稍后");
  EXPECT_EQ(RowOf(off)["note"], "开机被拒绝：Busy: 稍后");
}

TEST_F(MachineTest, BootTimeoutAndLoss) {
  // With 1000 reads needed to boot, the machine stays in init past the ten minute limit.
  fr::Rental slow({.boot_reads = 1000});
  gcfg.BaseURL = slow.URL();
  gcfg.token = slow.Token();
  Start();
  remoteCall c = Call();
  apiError e = API(Prepare(c));
  EXPECT_EQ(e.Status, 504);
  EXPECT_EQ(e.Code, "gpu_boot_timeout");
  EXPECT_NE(e.Message.find("在 10m0s 内没有启动完成"), std::string::npos) << e.Message;
  EXPECT_EQ(RowOf(fake.Rows("gpu_instances")[0]["id"])["note"], "10m0s 内没有启动完成（最后状态 init）");

  // A pool machine the rental service no longer has is released, and one new allocation follows.
  std::string ghost = Machine("kq-ghost", kA);
  slow.ClearRequests();
  // The result is dropped on purpose: the replacement machine comes from the same slow service and
  // cannot boot in time either. What matters is that the ghost row is closed and exactly one new
  // creation is tried.
  remoteCall lostCall = Call("workcopy:wc-2");
  (void)Prepare(lostCall);
  EXPECT_EQ(RowOf(ghost)["state"], "released");
  EXPECT_EQ(RowOf(ghost)["note"], "平台上已不存在");
  EXPECT_EQ(Lines("gpu: instance lost, allocating again").size(), 1u);
  EXPECT_EQ(slow.RequestsTo(fr::kCreate).size(), 1u);  // the second allocation made a machine
}

// A remote command ships the used projects' main-branch heads; one without a repository stops
// the call before any machine is touched.
TEST_F(MachineTest, UsesNowNeedsEveryMainBranch) {
  dovrelapi::WorkCopy wc{.project = "alpha"};
  base::Result<std::vector<dovrelapi::RunUse>> uses = svc->usesNow(ctx, wc);
  ASSERT_FALSE(uses);
  apiError e = API(base::Status(base::Fail(uses.error())));
  EXPECT_EQ(e.Status, 422);
  EXPECT_EQ(e.Message, "vision 的主分支目录不存在或不是 git 仓库，没法送到 GPU 实例。");
  wc.project = "cyc-a";  // uses only cyc-b, which has no main branch either
  EXPECT_EQ(API(base::Status(base::Fail(svc->usesNow(ctx, wc).error()))).Message,
            "cyc-b 的主分支目录不存在或不是 git 仓库，没法送到 GPU 实例。");
  // A project that uses nothing gives an empty list, which is a success and not an error.
  wc.project = "datasets";
  EXPECT_TRUE(svc->usesNow(ctx, wc).value().empty());
}

// What the remote-command route refuses before its stream begins.
TEST_F(MachineTest, RemoteRouteRefusals) {
  core::routeKit kit(log.log(), core::gateSet{}, &Core());
  auto router = T::routerOf(routes(kit, svc.get()));
  auto handler = router->AsHandler();
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::string outside = R"({"cwd":")" + root + R"(/projects/alpha/notes","argv":["true"]})";
  // The oversized body is 1048576 spaces plus "{}", two bytes over 1 MiB. Leading spaces are legal
  // JSON, so only the size check can refuse it. The last path is well formed but lies in the
  // project directory, not in a work copy.
  const Case cases[] = {
      {"{", 400, "请求内容不是有效的 JSON。"},
      {std::string(1 << 20, ' ') + "{}", 400, "请求内容太大。"},
      {R"({"cwd":"relative","argv":["true"]})", 400, "cwd 必须是规范的绝对路径。"},
      {outside, 404, "当前目录不在你的工作副本里，没有可同步的代码：先 `lab checkout` 再用 `lab remote`。"},
  };
  for (const Case& c : cases) {
    auto r = Get("/dovrel/api/remote", ownerToken, "POST");
    r->SetBody(c.body);
    Answer a = T::Call(handler, *r);
    ASSERT_FALSE(a) << c.message;
    const apiError* e = a.error().As<apiError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status) << c.message;
    EXPECT_EQ(e->Message, c.message);
  }
}

TEST(GPUFits, ComparesRegionAmountBaseAndSpec) {
  remoteCall c;
  c.region = "r";
  c.amount = 1;
  c.base = "img";
  c.specs = {kA};
  dovrelapi::GpuInstance row{.region = "r", .spec = kA.ID, .gpu_amount = 1, .base_image = "img"};
  EXPECT_TRUE(fits(row, c));
  // Each change alters one field of a matching row, so every field must be able to cause a
  // mismatch by itself. Region is compared exactly: "R" does not fit "r".
  for (auto change : std::vector<std::function<void(dovrelapi::GpuInstance&)>>{
           [](auto& r) { r.region = "R"; }, [](auto& r) { r.gpu_amount = 2; },
           [](auto& r) { r.base_image = "other"; }, [](auto& r) { r.spec = kB.ID; }}) {
    dovrelapi::GpuInstance r = row;
    change(r);
    EXPECT_FALSE(fits(r, c));
  }
}

}  // namespace
}  // namespace dovrel::dovreld::gpu
