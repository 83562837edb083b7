// The member's view of the pool and the inbox notices: the weekly report (its body, the state
// file that keeps it weekly) and the low-balance notice.
#include "base/files.h"
#include "research/cmd/dovreld/gpu/gpu_testing.h"

namespace dovrel::dovreld::gpu {
namespace {

using namespace testing;

// Gives each test a service with its own empty state directory and a clock the test moves by hand,
// so that intervals of days pass at once.
class ReportTest : public MachineTest {
 protected:
  // The state directory is set and created before Start, so the service under test finds it in
  // place.
  void SetUp() override {
    MachineTest::SetUp();
    gcfg.StateDir = tmp.path() + "/gpu";
    ASSERT_TRUE(base::MkdirAll(gcfg.StateDir, 0700));
    Start();
  }

  // Counts back from the test clock, the one the service is measured against, so day counts come
  // out exact.
  std::string Ago(base::Duration d) { return base::FormatRFC3339Nano(base::In(jump.Now() - d, base::Zone::kUTC)); }
  // Resolves the owner's token the way a request would. If that fails, the test is marked failed
  // and goes on with an empty caller.
  caller Owner() {
    base::Result<caller> c = core::anyCaller(Core(), *Get("/", ownerToken));
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(caller{});
  }
  // Fills in the workspace and the ready state only where the test left them out, so a row can
  // override either.
  void Row(ordered_json row) {
    if (!row.contains("workspace_id")) row["workspace_id"] = ws.id;
    if (!row.contains("state")) row["state"] = "ready";
    fake.PutRow("gpu_instances", row);
  }
  // The notices sent, as their request bodies (the platform makes one item per member).
  std::vector<ordered_json> Inbox() {
    std::vector<ordered_json> out;
    for (const auto& r : fake.RequestsTo("POST /api/dovrel/internal/inbox")) out.push_back(ordered_json::parse(r.body));
    return out;
  }
};

TEST_F(ReportTest, MemberSeesHeldAndPool) {
  const std::string wcPath = root + "/projects/alpha/code/DEV-1-zhang";
  ASSERT_TRUE(base::MkdirAll(wcPath + "/src", 0755));
  fake.PutWorkCopy({{"id", "wc-1"}, {"workspace_id", ws.id}, {"project", "alpha"}, {"owner_user_id", owner.id},
                    {"dir_name", "DEV-1-zhang"}, {"path", wcPath}, {"status", "active"}});
  // Asked from a subdirectory, the answer is still for the copy that contains it.
  dovrelapi::GpuMine empty = svc->handleMine(ctx, Owner(), {.cwd = wcPath + "/src"}).value();
  EXPECT_EQ(empty.holder, "workcopy:wc-1");
  EXPECT_TRUE(empty.held.empty());
  EXPECT_TRUE(empty.pool.empty());
  EXPECT_EQ(empty.max_per_holder, 10);

  std::string mine = Machine("kq-mine", kA);
  Lease(mine, "workcopy:wc-1");
  std::string theirs = Machine("kq-theirs", kA);
  Lease(theirs, "session:0b7e7d2e-1111-4222-8333-444455556666");  // same copy, another holder
  // The rows differ in last use: never, 24 hours ago and 1 hour ago. The last two must stay out of
  // the pool, one for its workspace and one for its state.
  Row({{"id", "p-never"}, {"name", "kq-never"}});
  Row({{"id", "p-used"}, {"name", "kq-used"}, {"last_used_at", Ago(24h)}, {"stopped_at", Ago(23h)}});
  Row({{"id", "p-new"}, {"name", "kq-new"}, {"last_used_at", Ago(1h)}});
  Row({{"id", "p-other"}, {"name", "kq-other"}, {"workspace_id", "elsewhere"}});
  Row({{"id", "p-off"}, {"name", "kq-off"}, {"state", "failed"}});
  // An open claim is what makes the held machine show one call and count as busy below.
  std::function<void()> claim = svc->claim(mine);

  base::Result<dovrelapi::GpuMine> got = svc->handleMine(ctx, Owner(), {.cwd = wcPath});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->held.size(), 1u);
  EXPECT_EQ(got->held[0].instance.name, "kq-mine");
  EXPECT_EQ(got->held[0].calls, 1);
  EXPECT_TRUE(got->held[0].busy);
  std::vector<std::string> pool;
  for (const auto& p : got->pool) pool.push_back(p.instance.name);
  // Most recently used first, never used last. The machine leased to the other holder is in
  // neither list.
  EXPECT_EQ(pool, (std::vector<std::string>{"kq-new", "kq-used", "kq-never"}));
  EXPECT_TRUE(got->pool[1].stopped_at);
  claim();

  // An absolute path outside any copy is not found, while a relative path is a bad request.
  apiError e = API(base::Status(base::Fail(svc->handleMine(ctx, Owner(), {.cwd = root + "/projects/alpha/code/nope"}).error())));
  EXPECT_EQ(e.Status, 404);
  EXPECT_EQ(e.Message, "当前目录不在你的工作副本里：先 `lab checkout` 再用 `lab gpu`。");
  EXPECT_EQ(API(base::Status(base::Fail(svc->handleMine(ctx, Owner(), {.cwd = "rel/x"}).error()))).Status, 400);
}

// The rows go in as beta, alpha, no project, so the expected body also proves the sorting.
TEST_F(ReportTest, WeeklyReportBody) {
  gcfg.StaleDays = 10;
  Start();
  Row({{"id", "b"}, {"name", "kq-b"}, {"project", "beta"}, {"spec", "v-48g"}, {"spec_display", "4090-48G"},
       {"gpu_amount", 2}, {"platform_status", "running"}, {"last_member_name", "li"}, {"last_issue_identifier", "DEV-3"}});
  // 240 hours are exactly 10 days, the limit set above, so this machine must count as stale.
  Row({{"id", "a"}, {"name", "kq-a"}, {"project", "alpha"}, {"spec", "v-48g"}, {"gpu_amount", 1},
       {"platform_status", "shutdown"}, {"stopped_at", Ago(240h)}, {"last_member_name", "wang"}});
  // With no time at all, the line has no day count and the machine is not stale.
  Row({{"id", "n"}, {"name", "kq-n"}, {"spec", "h800"}, {"spec_display", "H800-80G"}, {"gpu_amount", 1},
       {"platform_status", "shutdown"}});
  // Covers three fallbacks: the upper-case workspace id is lowered, the plain spec stands in for
  // the missing display name, and the age comes from created_at, 49 hours giving 2 days.
  Row({{"id", "o"}, {"name", "kq-o"}, {"workspace_id", "OTHER-WS"}, {"spec", "h800"}, {"gpu_amount", 1},
       {"platform_status", "shutdown"}, {"created_at", Ago(49h)}});
  // Not ready, so the title must say 3 machines, not 4.
  Row({{"id", "gone"}, {"name", "kq-gone"}, {"state", "failed"}});

  std::vector<poolReport> reports = svc->buildReports(ctx).value();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].workspace_id, base::ToLower(ws.id));
  EXPECT_EQ(reports[0].title, "GPU 机器池周报：3 台，其中 1 台关机超过 10 天");
  EXPECT_EQ(reports[0].severity, "attention");
  EXPECT_EQ(reports[0].body,
            "（不属于任何项目）：\n"
            "- kq-n · H800-80G×1 · 关机\n"
            "\n项目 alpha 建的：\n"
            "- kq-a · v-48g×1 · 关机 10 天 · 上次 wang 用\n"
            "\n项目 beta 建的：\n"
            "- kq-b · 4090-48G×2 · 开着 · 上次 li 在 DEV-3 用\n"
            "\n关机超过 10 天的机器（不再需要就释放；平台对长期关机的实例也会自动释放）：\n"
            "- ops gpu release kq-a\n");
  EXPECT_EQ(reports[1].workspace_id, "other-ws");
  EXPECT_EQ(reports[1].severity, "info");
  EXPECT_EQ(reports[1].body, "（不属于任何项目）：\n- kq-o · h800×1 · 关机 2 天\n");

  // A known balance below the warning line ends the body and calls for attention.
  rental.SetBalance({{"assets", 80456}});
  // The reports use the last balance the service has seen, so a reconcile pass has to fetch it
  // first. 80456 is shown as 80.46.
  svc->reconcileOnce(ctx);
  reports = svc->buildReports(ctx).value();
  // This workspace has no stale machine and was "info" before, so the balance alone must have
  // raised it.
  EXPECT_TRUE(reports[1].body.ends_with("\nAutoDL 余额：¥80.46（低于 ¥100，请充值）\n")) << reports[1].body;
  EXPECT_EQ(reports[1].severity, "attention");
}

TEST_F(ReportTest, ReportsAreSentWeeklyAndOnDemand) {
  gcfg.ReportInterval = 168h;
  Start();
  Row({{"id", "a"}, {"name", "kq-a"}, {"platform_status", "running"}});
  const std::string state = gcfg.StateDir + "/gpu-report.json";

  // Shown without sending: nothing sent, the state untouched.
  base::Result<reportAnswer> shown = svc->handleReport(ctx, caller{}, {});
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->sent);
  EXPECT_EQ(shown->reports.size(), 1u);
  EXPECT_EQ(shown->stale_days, 10);
  EXPECT_TRUE(Inbox().empty());
  EXPECT_FALSE(base::Lstat(state));

  // The second pass runs at the same clock time, inside the interval, and must send nothing.
  svc->reportOnce(ctx);
  svc->reportOnce(ctx);
  ASSERT_EQ(Inbox().size(), 1u);
  EXPECT_EQ(Inbox()[0]["type"], "dovrel_gpu_report");
  EXPECT_EQ(Inbox()[0]["details"],
            ordered_json({{"kind", "weekly"}, {"instances", 1}, {"stale", 0}, {"stale_days", 10}}));
  EXPECT_EQ(base::Lstat(state)->st_mode & 0777, 0600u);
  (void)jump.Sleep(ctx, 168h);
  // Exactly one interval later the workspace is due again.
  svc->reportOnce(ctx);
  EXPECT_EQ(Inbox().size(), 2u);
  // A broken state file counts as empty: every workspace is due.
  ASSERT_TRUE(base::WriteFileAtomic(state, "{broken", 0600));
  svc->reportOnce(ctx);
  EXPECT_EQ(Inbox().size(), 3u);

  // On demand the interval does not apply.
  base::Result<reportAnswer> sent = svc->handleReport(ctx, caller{}, {.send = true});
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->sent);
  EXPECT_EQ(Inbox().size(), 4u);
  reportState st = svc->loadReportState();
  // An on-demand report also restarts the weekly interval. Equality shows that the time comes back
  // from the file unchanged.
  EXPECT_EQ(st.weekly.at(base::ToLower(ws.id)), jump.Now());
}

// Two ready machines share one workspace, ws-b has one, and the only machine of ws-c has failed,
// so two notices are expected.
TEST_F(ReportTest, BalanceNoticeOncePerDayPerWorkspace) {
  Row({{"id", "a"}, {"name", "kq-a"}});
  Row({{"id", "a2"}, {"name", "kq-a2"}});
  Row({{"id", "b"}, {"name", "kq-b"}, {"workspace_id", "ws-b"}});
  Row({{"id", "c"}, {"name", "kq-c"}, {"workspace_id", "ws-c"}, {"state", "failed"}});
  svc->balanceNotice(ctx, 80.456);
  std::vector<ordered_json> inbox = Inbox();
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0]["severity"], "attention");
  EXPECT_EQ(inbox[0]["title"], "AutoDL 余额不足：¥80.46");
  EXPECT_EQ(inbox[0]["body"], "AutoDL 账号余额 ¥80.46，低于提醒线 ¥100。余额用完后实例无法开机或新建，请尽快充值。");
  EXPECT_EQ(inbox[1]["workspace_id"], "ws-b");
  // No time has passed, so a lower balance alone does not bring a second notice.
  svc->balanceNotice(ctx, 50);
  EXPECT_EQ(Inbox().size(), 2u);
  (void)jump.Sleep(ctx, 24h);
  // After exactly 24 hours both workspaces are due, which makes four in all.
  svc->balanceNotice(ctx, 50);
  EXPECT_EQ(Inbox().size(), 4u);
}

}  // namespace
}  // namespace dovrel::dovreld::gpu
