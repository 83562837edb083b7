// Work copies end to end: the real dovreld against the stand-in platform, a Git host and the
// dvc stand-in.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "research/cmd/dovreld/workcopies/program_testing.h"

namespace dovrel::dovreld::workcopies {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Copies;
using testing::reply;
using base::Eventually;

// Follows one copy from its first creation through a repeated request to a push. The order
// matters: the repeat must find the registered folder, and the push needs a commit made after the
// first sync.
TEST_F(Copies, CreatesAnIssueCopyPushesItAndAnswersItAgain) {
  start();
  const std::string owner = seed_.owner_token;
  reply made = create({{"issue", "DEV-1"}}, owner);
  ASSERT_EQ(made.status, 201) << made.body.dump() << d_->Log();
  const json& wc = made.body["work_copy"];
  // The caller is the owner and no agent or label is given, so the folder name is the slug alone,
  // dev-1, and the branch is exp/ plus that name.
  EXPECT_EQ(wc["dir_name"], "dev-1");
  EXPECT_EQ(wc["branch"], "exp/dev-1");
  EXPECT_EQ(wc["path"], copyPath("dev-1"));
  EXPECT_EQ(wc["owner_name"], "zhang");
  EXPECT_EQ(wc["repos"][0]["gitea_repo"], "demo-code");
  EXPECT_EQ(wc["status"], "active");
  EXPECT_TRUE(made.body["created"].get<bool>());
  // A fresh copy answers null when create collected no notes; the repeated request below goes
  // through complete, which hands over its list even when empty, hence [] there.
  EXPECT_TRUE(made.body["notes"].is_null());
  // The first sync was reported; the new branch has nothing of its own yet, so nothing is pushed.
  std::string head = git(copyPath("dev-1"), {"rev-parse", "HEAD"});
  EXPECT_EQ(wc["sync"]["."]["head"], head);
  EXPECT_EQ(remoteHead("exp/dev-1"), "");
  EXPECT_TRUE(base::ReadRegularFile(copyPath("dev-1") + "/.git/info/exclude").has_value());
  auto dvc = testkit::dvc::Calls(home_);
  ASSERT_EQ(dvc.size(), 1u);
  EXPECT_EQ(dvc[0].cwd, copyPath("dev-1"));
  EXPECT_EQ(dvc[0].args[0], "checkout");

  reply again = create({{"issue", "DEV-1"}}, owner);
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.body["created"].get<bool>());
  EXPECT_EQ(again.body["notes"], json::array());
  EXPECT_EQ(again.body["work_copy"]["id"], wc["id"]);

  // A commit pushed on request reaches the host, and the card feature hears of the new head.
  commit(copyPath("dev-1"), "train.py");
  std::string moved = git(copyPath("dev-1"), {"rev-parse", "HEAD"});
  // Forgets the requests made while creating, so the single stale-card request counted below
  // belongs to the push.
  fake_.ClearRequests();
  reply pushed = call("POST", "/dovrel/api/work-copies/" + wc["id"].get<std::string>() + "/push", owner);
  ASSERT_EQ(pushed.status, 200) << pushed.body.dump();
  EXPECT_EQ(remoteHead("exp/dev-1"), moved);
  EXPECT_EQ(pushed.body["work_copy"]["sync"]["."]["head"], moved);
  EXPECT_FALSE(pushed.body["work_copy"]["sync"]["."]["pushed_at"].is_null());
  auto stale = fake_.RequestsTo("POST /api/dovrel/internal/cards/stale");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_NE(stale[0].body.find(moved), std::string::npos);

  // Pushing is the owner's: another member of the workspace is refused.
  reply other = call("POST", "/dovrel/api/work-copies/" + wc["id"].get<std::string>() + "/push", seed_.member_token);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.code(), "not_owner");
}

// Folder names are built from the member prefix, the agent name, the slug and the label, and the
// cases vary these parts. The steps after the loop reuse the copies it made, so they cannot run
// before it.
TEST_F(Copies, NamesCopiesByAgentLabelAndBase) {
  start();
  struct Case {
    std::string token;
    json body;
    std::string dir;
    json notes;
  } cases[] = {
      {seed_.owner_token, {{"issue", "DEV-1"}, {"label", "ablation"}}, "dev-1-ablation", nullptr},
      {seed_.agent_token, {{"issue", "DEV-1"}}, "helper-dev-1", nullptr},
      // Another member's copy of the same issue is the member's own folder and branch.
      {seed_.member_token, {{"issue", "DEV-1"}}, "mira-dev-1", nullptr},
      {seed_.owner_token, {{"issue", "DEV-2"}, {"base", "nope"}, {"slug", "warmup"}}, "warmup",
       json::array({"仓库没有分支 nope，改从 main 开出。"})},
  };
  std::string warmup;
  // The last case asks for a base branch the repository lacks: the clone falls back to main and
  // says so in a note, while the given slug replaces the one derived from DEV-2.
  for (const Case& c : cases) {
    reply r = create(c.body, c.token);
    ASSERT_EQ(r.status, 201) << c.dir << ": " << r.body.dump();
    EXPECT_EQ(r.body["work_copy"]["owner_name"], c.token == seed_.member_token ? "mira" : "zhang") << c.dir;
    EXPECT_EQ(r.body["work_copy"]["dir_name"], c.dir);
    EXPECT_EQ(r.body["work_copy"]["branch"], "exp/" + c.dir);
    EXPECT_EQ(r.body["notes"], c.notes) << c.dir;
    EXPECT_TRUE(base::Stat(copyPath(c.dir) + "/.git").has_value()) << c.dir;
    if (c.dir == "warmup") warmup = r.body["work_copy"]["id"];
  }
  // A member's copy registered before members had names of their own (the owner's name, no
  // prefix) stays the member's copy of its issue.
  ASSERT_TRUE(fake_.UpdateWorkCopy(warmup, [&](nlohmann::ordered_json& row) { row["owner_user_id"] = seed_.member.id; }));
  // The plan names mira-dev-2, but the record found by user id says folder warmup and owner zhang.
  // As both differ, create keeps the registered folder and answers 200 instead of dir_exists.
  reply legacy = create({{"issue", "DEV-2"}}, seed_.member_token);
  EXPECT_EQ(legacy.status, 200) << legacy.body.dump();
  EXPECT_EQ(legacy.body["work_copy"]["id"], warmup);
  // Inside the agent's copy, the agent plans the same copy again; the member may not.
  reply same = create({{"cwd", copyPath("helper-dev-1") + "/src"}}, seed_.agent_token);
  // The slug comes from the folder's own name: slugOf takes helper- off helper-dev-1, leaving
  // dev-1, and planning puts the prefix back, which leads to the same copy.
  EXPECT_EQ(same.status, 200) << same.body.dump();
  EXPECT_EQ(same.body["work_copy"]["dir_name"], "helper-dev-1");
  reply member = create({{"cwd", copyPath("helper-dev-1")}}, seed_.owner_token);
  // The token here is the workspace owner's, whose agent name is empty and so differs from helper;
  // planning stops before any folder is touched.
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.code(), "not_owner");
  // Another slug for a route that has a copy is refused.
  ASSERT_EQ(create({{"issue", "DEV-1"}}, seed_.owner_token).status, 201);
  // A route is the issue, owner, agent and label; the slug is not part of it. The request
  // therefore finds dev-1 registered while its plan names the folder other, and create refuses
  // rather than rename it or add a second.
  reply clash = create({{"issue", "DEV-1"}, {"slug", "other"}}, seed_.owner_token);
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.code(), "dir_exists");
}

TEST_F(Copies, RefusesALeftoverBranchAndLeavesNothingWhenRegistrationFails) {
  // A branch of an earlier issue with the same name waits on the host.
  std::string other = clone("other");
  git(other, {"checkout", "--quiet", "-b", "exp/dev-2"});
  commit(other, "old.txt");
  git(other, {"push", "--quiet", "origin", "exp/dev-2"});
  start();

  reply leftover = create({{"issue", "DEV-2"}}, seed_.owner_token);
  EXPECT_EQ(leftover.status, 409);
  EXPECT_EQ(leftover.code(), "branch_exists");
  EXPECT_EQ(leftover.body["error"]["details"]["branch"], "exp/dev-2");
  // The clone is what reveals the existing branch, so the folder did exist for a moment; create
  // removes it before refusing, which keeps the next try from failing with dir_exists.
  EXPECT_FALSE(base::Lstat(copyPath("dev-2")).has_value());

  // The fault covers registration alone: planning and cloning succeed, and the failure arrives
  // with a folder already on disk that create has to take away.
  fake_.SetFault("POST /api/dovrel/internal/work-copies", {.status = 500, .body = R"({"error":"down"})"});
  reply failed = create({{"issue", "DEV-1"}}, seed_.owner_token);
  EXPECT_EQ(failed.status, 502) << failed.body.dump();
  EXPECT_FALSE(base::Lstat(copyPath("dev-1")).has_value());
  fake_.ClearFaults();

  reply unmanaged = create({{"issue", "DEV-3"}}, seed_.owner_token);  // an issue without a project
  EXPECT_EQ(unmanaged.status, 422);
  EXPECT_EQ(unmanaged.body["error"]["details"]["unmanaged_reason"], "no_project");
  reply bad = create({{"issue", "DEV-1"}, {"label", std::string(31, 'a')}}, seed_.owner_token);
  EXPECT_EQ(bad.code(), "invalid_label");
  // A member without a short name has no name to put on a folder.
  testkit::fakeplatform::User nameless = fake_.AddUser("No Name", "noname@example.test");
  fake_.AddMember(seed_.workspace.id, nameless.id, "member");
  reply unnamed = create({{"issue", "DEV-1"}}, fake_.AddToken(nameless.id));
  EXPECT_EQ(unnamed.status, 422);
  EXPECT_EQ(unnamed.code(), "no_short_name");
}

// The refused deletions run first, as each needs the copy still in place; the forced removal and
// the remaking of the route come after them.
TEST_F(Copies, FindsListsAndDeletesOnlyWhatMayGo) {
  start();
  reply made = create({{"issue", "DEV-1"}}, seed_.owner_token);
  ASSERT_EQ(made.status, 201) << made.body.dump();
  const std::string id = made.body["work_copy"]["id"];
  const std::string path = copyPath("dev-1");
  ASSERT_TRUE(base::MkdirAll(path + "/src", 0755));
  commit(path, "work.py");
  // Pushing work.py now leaves notes.txt as the one thing that blocks deletion later, which is why
  // unpushed is 0 there.
  ASSERT_EQ(call("POST", "/dovrel/api/work-copies/" + id + "/push", seed_.owner_token).status, 200);
  ASSERT_NE(remoteHead("exp/dev-1"), "");

  reply found = get("/dovrel/api/work-copies/lookup?cwd=" + path + "/src", seed_.member_token);
  ASSERT_EQ(found.status, 200) << found.body.dump();
  EXPECT_EQ(found.body["work_copy"]["id"], id);
  for (const std::string& cwd : {std::string("/tmp"), root_ + "/projects/demo/code/main/x"}) {
    reply nowhere = get("/dovrel/api/work-copies/lookup?cwd=" + cwd, seed_.owner_token);
    EXPECT_EQ(nowhere.status, 404) << cwd;
    EXPECT_EQ(nowhere.message(), cwd + " 不在任何工作副本里。");
  }
  reply list = get("/dovrel/api/work-copies?issue=DEV-1&include_removed=maybe", seed_.owner_token);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["work_copies"].size(), 1u);

  std::string del = "/dovrel/api/work-copies/" + id;
  // An unknown force value is refused, unlike the odd include_removed above, which the listing
  // lets pass. An empty one counts as not forced, as the 409 further down shows.
  EXPECT_EQ(call("DELETE", del + "?force=yes", seed_.owner_token).status, 400);
  reply agent = call("DELETE", del, seed_.agent_token);
  EXPECT_EQ(agent.code(), "agent_not_supported");
  auto admin = fake_.AddUser("Ada Admin", "ada@example.test");
  fake_.AddMember(seed_.workspace.id, admin.id, "admin", "ada", "ada");
  reply unmerged = call("DELETE", del, fake_.AddToken(admin.id));
  EXPECT_EQ(unmerged.status, 403);
  EXPECT_EQ(unmerged.code(), "not_owner");

  std::ofstream(path + "/notes.txt") << "unsaved\n";
  reply changes = call("DELETE", del + "?force=", seed_.owner_token);
  EXPECT_EQ(changes.status, 409);
  EXPECT_EQ(changes.body["error"]["details"]["repos"], json::parse(R"([{"repo_dir":".","dirty":true,"unpushed":0}])"));
  EXPECT_TRUE(base::Stat(path + "/notes.txt").has_value());

  // A registered path that leads elsewhere is never removed.
  std::string elsewhere = tmp_.path() + "/elsewhere";
  ASSERT_TRUE(base::MkdirAll(elsewhere, 0755));
  ASSERT_TRUE(fake_.UpdateWorkCopy(id, [&](auto& w) { w["path"] = elsewhere; }));
  // Force overrides local changes but not the path check. The real path is put back afterwards, so
  // that the next deletion reaches the copy.
  reply tampered = call("DELETE", del + "?force=1", seed_.owner_token);
  EXPECT_EQ(tampered.status, 403);
  EXPECT_EQ(tampered.code(), "forbidden");
  EXPECT_TRUE(base::Stat(elsewhere).has_value());
  ASSERT_TRUE(fake_.UpdateWorkCopy(id, [&](auto& w) { w["path"] = path; }));

  reply forced = call("DELETE", del + "?force=1", seed_.owner_token);
  ASSERT_EQ(forced.status, 200) << forced.body.dump();
  EXPECT_EQ(forced.body["work_copy"]["status"], "removed");
  EXPECT_EQ(forced.body["work_copy"]["removed_reason"], "manual");
  EXPECT_FALSE(base::Lstat(path).has_value());
  EXPECT_EQ(call("DELETE", del, seed_.owner_token).status, 200);  // already removed: nothing to do

  // The route is made again on its own old branch.
  reply again = create({{"issue", "DEV-1"}}, seed_.owner_token);
  // The removed copy is still listed for the route, so registered is set in create and the
  // existing branch is taken up with a note; without that record the same branch would give
  // branch_exists.
  ASSERT_EQ(again.status, 201) << again.body.dump();
  EXPECT_EQ(again.body["notes"], json::array({"仓库在 Gitea 上已有分支 exp/dev-1，已检出它。"}));
}

// Runs the background jobs at short intervals and waits for their effects with Eventually, since
// no request here asks for a push or a removal.
TEST_F(Copies, JobsPushExpireAndReportWhatTheyFind) {
  start(env("1s", "1s"));
  reply pushedCopy = create({{"issue", "DEV-1"}}, seed_.owner_token);
  reply merged = create({{"issue", "DEV-1"}, {"label", "done"}}, seed_.owner_token);
  reply dirty = create({{"issue", "DEV-1"}, {"label", "dirty"}}, seed_.owner_token);
  for (const reply* r : {&pushedCopy, &merged, &dirty}) ASSERT_EQ(r->status, 201) << r->body.dump();

  // Left alone, a commit is pushed by the job.
  commit(copyPath("dev-1"), "a.txt");
  std::string head = git(copyPath("dev-1"), {"rev-parse", "HEAD"});
  EXPECT_TRUE(Eventually([&] { return remoteHead("exp/dev-1") == head; })) << d_->Log();

  // Merged copies past their retention go, unless they hold work.
  std::string old = base::FormatRFC3339Nano(base::Now() - std::chrono::hours(24 * 15), base::Zone::kUTC);
  for (const reply* r : {&merged, &dirty}) {
    // merged_at lies 24 * 15 hours, or 15 days, back. Both copies get the same state and date, so
    // the scratch file is what sets the kept one apart.
    ASSERT_TRUE(fake_.UpdateWorkCopy(r->body["work_copy"]["id"], [&](auto& w) {
      w["state"] = "merged";
      w["merged_at"] = old;
    }));
  }
  std::ofstream(copyPath("dev-1-dirty") + "/scratch.txt") << "x\n";
  const std::string mergedID = merged.body["work_copy"]["id"];
  EXPECT_TRUE(Eventually([&] { return fake_.WorkCopy(mergedID)->value("status", "") == "removed"; })) << d_->Log();
  EXPECT_EQ(fake_.WorkCopy(mergedID)->value("removed_reason", ""), "merged_expired");
  EXPECT_FALSE(base::Lstat(copyPath("dev-1-done")).has_value());

  // Strays under code/ are reported, never touched.
  ASSERT_TRUE(base::MkdirAll(copyPath("dev-9"), 0755));
  // Each stray has its own reason: Odd has a capital letter and fails the naming rule, dev-9 is a
  // proper name that was not registered, and stray.txt is a file.
  ASSERT_TRUE(base::MkdirAll(copyPath("Odd"), 0755));
  std::ofstream(copyPath("stray.txt")) << "x";
  json status;
  // Both counts must hold in one answer: three strays from the scan, and one copy, dev-1-dirty,
  // that cleanup kept for its local file.
  EXPECT_TRUE(Eventually([&] {
    status = get("/dovrel/api/status", seed_.member_token).body;
    return status["scan"]["unregistered"].size() == 3 && status["cleanup"]["kept_local_changes"] == 1;
  })) << status.dump() << d_->Log();
  // Array order counts in this comparison: Odd comes first because capitals sort before small
  // letters in byte order.
  EXPECT_EQ(status["scan"]["unregistered"], json::parse(R"([{"path":")" + copyPath("Odd") + R"(","reason":"bad_name"},)" +
                                                        R"({"path":")" + copyPath("dev-9") + R"(","reason":"not_registered"},)" +
                                                        R"({"path":")" + copyPath("stray.txt") + R"(","reason":"stray_entry"}])"));
  EXPECT_TRUE(base::Stat(copyPath("dev-1-dirty") + "/scratch.txt").has_value());
  EXPECT_EQ(status["autopush"]["interval_seconds"], 1);
  EXPECT_FALSE(status["autopush"]["last_run_at"].is_null());

  std::string log = d_->Log();
  EXPECT_NE(log.find("publish linking job disabled (DOVREL_PUBLISH_INTERVAL=0)"), std::string::npos);
  EXPECT_NE(log.find("doc space commit job disabled (DOVRELD_SPACE_SWEEP=0)"), std::string::npos);
}

}  // namespace
}  // namespace dovrel::dovreld::workcopies
