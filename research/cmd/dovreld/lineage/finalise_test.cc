// The end of an experiment over the stand-in platform and real Git: finalisation with and without
// a fast-forward of main (a bare origin stands in for Gitea), its refusals, the refresh of run
// counts, abandoning; edges between experiments; and the report of a run start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "research/cmd/dovreld/lineage/lineage_testing.h"

namespace dovrel::dovreld::lineage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The runs as finalisation sees them: a refresh that lets the test change the platform's counts.
class countsDouble final : public runCounts {
 public:
  // Records the call before running the hook, so a test can check both who was asked about and
  // what the handler read afterwards.
  void refreshIssueRuns(const base::Context&, const std::string& workspaceID, const std::string& issueID) override {
    asked.push_back(workspaceID + " " + issueID);
    if (then) then();
  }
  // Optional; when empty, a refresh changes no counts.
  std::function<void()> then;
  // One "workspace issue" entry per refresh, in call order.
  std::vector<std::string> asked;
};

// Sets up a thread t with one experiment e, whose work copy is a real Git repository with a bare
// origin beside it. The platform's rows are changed through Node, and State runs the handler
// against them.
class Finalise : public Lineage {
 protected:
  void SetUp() override {
    Lineage::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    Thread("t");
    auto e = Experiment({.slug = "e"});
    ASSERT_TRUE(e) << e.error().message();
    issue = e->experiment.issue_id;
    wc = e->work_copy.path;
    origin = tmp.path() + "/origin.git";
    shellIn(tmp.path(), "git init -q --bare origin.git");
    // Main is pushed before the training commit is made, so the copy's head ends up one commit
    // ahead of it and a fast-forward is possible.
    sh("git remote add origin " + origin + "; git push -q origin HEAD:refs/heads/main");
    sh("echo 'lr = 0.1' > train.py; git add .; git commit -qm train");
    head = sh("git rev-parse HEAD");
    // The least that finalisation asks of the node: an open state and one successful run. The card
    // is left to each test.
    Node([](nlohmann::ordered_json& n) {
      n["state"] = "running";
      n["runs"]["succeeded"] = 1;
    });
  }
  std::string sh(const std::string& script) { return shellIn(wc, script); }
  std::string mainOf() { return shellIn(origin, "git rev-parse main"); }
  // Changes a copy of the experiment's row and puts it back, matched on issue_id, so other nodes
  // keep their rows. Editing what Rows returns would not be enough without the PutRow.
  void Node(const std::function<void(nlohmann::ordered_json&)>& change) {
    for (auto n : fake.Rows("lineage")) {
      if (n.value("issue_id", "") != issue) continue;
      change(n);
      fake.PutRow("lineage", n, "issue_id");
    }
  }
  // Gives null when the experiment has no row.
  nlohmann::ordered_json NodeRow() {
    for (const auto& n : fake.Rows("lineage")) {
      if (n.value("issue_id", "") == issue) return n;
    }
    return nullptr;
  }
  // A card of sha for the experiment, ready (and reviewed when verified).
  void CardOf(const std::string& sha, bool verified = false) {
    // A new id each time, so cards for several commits can stand side by side, as the moved-main
    // test needs.
    fake.PutRow("cards", {{"id", base::NewUUID()}, {"issue_id", issue}, {"sha", sha}, {"dir", "exp/e/card/x"},
                          {"state", "ready"}, {"problems", nullptr}, {"probe_summary", nullptr}, {"verified", verified},
                          {"verified_at", nullptr}, {"created_at", ""}, {"updated_at", ""}});
  }
  // An empty ref means e, so a case names one only to aim elsewhere.
  base::Result<stateAnswer> State(stateIn in) {
    if (in.ref.empty()) in.ref = "e";
    return Service().handleExperimentState(ctx, Owner(), in);
  }

  // The experiment's issue id, its work copy, the bare origin, and the copy's head after SetUp.
  // The last is not updated when a test commits more.
  std::string issue, wc, origin, head;
};

// The card is ready but not reviewed, so outside hard mode finalisation goes ahead with the single
// note that the card awaits review.
TEST_F(Finalise, MergeFastForwardsMainToTheGatedCommit) {
  CardOf(head);
  auto done = State({.to = "finalized", .reason = "好", .merge = true, .note = "  学习率\n 0.1 最好 "});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->merged);
  EXPECT_TRUE(done->changed);
  EXPECT_EQ(done->issue_status, "done");
  EXPECT_EQ(done->node.state, "finalized");
  EXPECT_EQ(done->node.final_sha, head);
  // The line break and the spaces around it fold into one space, and the ends are trimmed.
  EXPECT_EQ(done->node.ai_note, "学习率 0.1 最好");
  EXPECT_THAT(done->notes, ElementsAre("提交 " + head.substr(0, 8) + " 的方法卡待核（节点页的\"卡\"标签）"));
  EXPECT_EQ(mainOf(), head);
  EXPECT_THAT(copies->pushed, ElementsAre("e"));
  EXPECT_EQ(shellIn(origin, "git rev-list --merges --count main"), "0") << "no merge commit";
  // A second finalisation is no transition.
  auto again = State({.to = "finalized"});
  ASSERT_FALSE(again);
  EXPECT_EQ(errOf(again.error()).Code, "invalid_transition");
  EXPECT_EQ(errOf(again.error()).Message, "实验 e 现在是 finalized，不能定稿。");
}

// The refusal has to leave both sides alone: origin's main stays at the other commit and the node
// stays running with no final commit.
TEST_F(Finalise, AMainThatMovedIsRefusedUntilMergedIn) {
  // Someone else's commit lands on main after the experiment began.
  const std::string other = tmp.path() + "/other";
  shellIn(tmp.path(), "git clone -q -b main " + origin + " other");
  // This commit is not in the experiment's history, so main is no longer an ancestor of the gated
  // commit.
  shellIn(other, "echo x > other.txt; git add .; git commit -qm other; git push -q origin HEAD:main");
  const std::string moved = mainOf();
  CardOf(head);
  auto refused = State({.to = "finalized", .merge = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errOf(refused.error()).Status, 409);
  EXPECT_EQ(errOf(refused.error()).Code, "merge_not_fast_forward");
  EXPECT_EQ(mainOf(), moved);
  EXPECT_EQ(NodeRow()["state"], "running");
  EXPECT_EQ(NodeRow()["final_sha"], "");

  // Merged into the copy and committed, with a card of that commit, main moves forward to it.
  sh("git -c user.name=a -c user.email=a@x fetch -q origin main; git -c user.name=a -c user.email=a@x merge -q --no-edit FETCH_HEAD");
  const std::string merged = sh("git rev-parse HEAD");
  // The merge made a new head, and the gate matches cards by exact hash, so the earlier card does
  // not cover it.
  CardOf(merged);
  auto done = State({.to = "finalized", .merge = true});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(mainOf(), merged);
  EXPECT_EQ(done->node.final_sha, merged);
}

// The push hook is the gap between the gate and the reading of HEAD, which makes the race
// repeatable.
TEST_F(Finalise, RecordsTheGatedCommitWhenTheCopyMovesMeanwhile) {
  CardOf(head);
  // A commit lands in the work copy after the gate has passed its head.
  copies->onPush = [&] { sh("echo late >> train.py; git commit -qam late"); };
  auto done = State({.to = "finalized", .merge = true});
  ASSERT_TRUE(done) << done.error().message();
  const std::string late = sh("git rev-parse HEAD");
  ASSERT_NE(late, head);
  EXPECT_EQ(done->node.final_sha, head);
  EXPECT_EQ(mainOf(), head) << "the unchecked commit never reaches main";
  // The gate's note on the unreviewed card comes first, then the one about the moved HEAD.
  ASSERT_EQ(done->notes.size(), 2u);
  EXPECT_EQ(done->notes[1],
            "工作副本的 HEAD 在检查方法卡之后变成了 " + late.substr(0, 8) + "，定稿的仍是通过检查的提交 " + head.substr(0, 8) + "。");
}

// The cases share one fixture and run in order, so a change made by one case's before is still
// there for the next. The counts after the loop show that none of them reached the platform write
// or pushed the copy.
TEST_F(Finalise, RefusalsChangeNothing) {
  // One character over the limit of 300.
  const std::string longNote(301, 'x');
  struct {
    const char* name;
    stateIn in;
    std::function<void()> before;
    int status;
    std::string code, message;
  } cases[] = {
      {"note too long", {.to = "abandoned", .note = longNote}, {}, 400, "invalid_request",
       "--note 太长，写一句话（300 个字以内）。"},
      {"abandon with merge", {.to = "abandoned", .merge = true}, {}, 400, "invalid_request", "放弃的实验不能合并。"},
      {"unknown target", {.to = "done"}, {}, 400, "invalid_request", "实验的状态只能改成 finalized 或 abandoned。"},
      {"a thread", {.ref = "t", .to = "finalized"}, {}, 422, "not_experiment", "t 不是一个实验。"},
      {"no successful run", {.to = "finalized"},
       [&] { Node([](nlohmann::ordered_json& n) { n["runs"]["succeeded"] = 0; }); }, 422, "no_successful_run",
       "实验 e 还没有一次成功的运行，不能定稿（先 lab run，或者 lab exp abandon）。"},
      {"no card of the commit", {.to = "finalized", .merge = true},
       [&] {
         // Undoes the zero left by the case before; otherwise this one would stop at the run count
         // and never reach the gate.
         Node([](nlohmann::ordered_json& n) { n["runs"]["succeeded"] = 2; });
         // A reviewed card, but of another commit: it must not speak for the copy's head.
         CardOf(std::string(40, 'a'), true);
       },
       422,
       "card_required", "定稿前要有这个提交（" + head.substr(0, 8) + "）通过检查的方法卡：先 lab card，写完 lab card check。"},
  };
  // Taken before the loop so that only requests made by the cases count.
  const size_t patches = fake.RequestsTo("PATCH /api/dovrel/internal/lineage/issues/{id}").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    auto got = State(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(errOf(got.error()).Status, c.status);
    EXPECT_EQ(errOf(got.error()).Code, c.code);
    EXPECT_EQ(errOf(got.error()).Message, c.message);
  }
  EXPECT_EQ(NodeRow()["state"], "running");
  EXPECT_EQ(fake.RequestsTo("PATCH /api/dovrel/internal/lineage/issues/{id}").size(), patches);
  EXPECT_THAT(copies->pushed, IsEmpty());

  // A 300-character note abandons.
  auto gone = State({.to = "abandoned", .reason = "不行", .note = std::string(300, 'y')});
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(gone->node.state, "abandoned");
  EXPECT_EQ(gone->issue_status, "canceled");
  EXPECT_FALSE(gone->merged);
  EXPECT_EQ(gone->node.final_sha, "");
}

// With the work copy gone, the commit to check has to come from the experiment's branch, and
// finalizeCode has no copy to record or merge from.
TEST_F(Finalise, WithoutAWorkCopyTheBranchDecidesAndNothingIsMerged) {
  // The rows stay but are marked removed, so they no longer serve as a work copy.
  for (const auto& wcRow : fake.WorkCopies()) {
    fake.UpdateWorkCopy(wcRow["id"], [](nlohmann::ordered_json& r) { r["status"] = "removed"; });
  }
  // A branch name from the platform that Git would read as an option never reaches Git.
  const std::string planted = tmp.path() + "/planted";
  // If Git took this as an option, touch would create the planted file; its absence below shows
  // that it did not.
  Node([&](nlohmann::ordered_json& n) { n["branch"] = "--upload-pack=touch " + planted; });
  auto odd = State({.to = "finalized"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(errOf(odd.error()).Status, 404);
  EXPECT_EQ(errOf(odd.error()).Code, "no_work_copy");
  EXPECT_FALSE(base::Lstat(planted));

  // The branch on the remote, fetched into the main checkout, is what the gate sees; nothing is
  // recorded as final and a merge is refused.
  sh("git push -q origin HEAD:refs/heads/exp/e");
  // The project's main checkout, which here starts with only an origin and no commits, so the
  // branch has to be fetched before it can be resolved.
  const std::string mainDir = root + "/projects/alpha/code/main";
  ASSERT_TRUE(base::MkdirAll(mainDir, 0755));
  shellIn(mainDir, "git init -q . && git remote add origin " + origin);
  Node([](nlohmann::ordered_json& n) { n["branch"] = "exp/e"; });
  // The branch was pushed from the copy's head, so this card lets the gate pass and the merge
  // refusal comes from finalizeCode.
  CardOf(head);
  auto merge = State({.to = "finalized", .merge = true});
  ASSERT_FALSE(merge);
  EXPECT_EQ(errOf(merge.error()).Code, "no_work_copy");
  EXPECT_EQ(errOf(merge.error()).Message, "实验 e 没有工作副本，没法合并。");
  auto done = State({.to = "finalized"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->node.final_sha, "");
  // The last note, because the gate's note on the unreviewed card is placed ahead of it.
  EXPECT_EQ(done->notes.back(), "实验没有工作副本，定稿时的提交没有记下。");
}

// The same node is finalised twice, first by a service without the runs part and then by one with
// it, to show that the refresh is what changes the outcome.
TEST_F(Finalise, CountsAreRefreshedWhenARunMayHaveEnded) {
  // Reviewed, so the gate adds no note and the list can be expected empty at the end.
  CardOf(head, true);
  // No success but one run active is the one combination that asks for a refresh.
  Node([](nlohmann::ordered_json& n) {
    n["runs"]["succeeded"] = 0;
    n["runs"]["active"] = 1;
  });
  // Without the runs feature the platform's counts alone decide.
  auto none = State({.to = "finalized"});
  ASSERT_FALSE(none);
  EXPECT_EQ(errOf(none.error()).Code, "no_successful_run");

  countsDouble counts;
  // Stands for the run ending well: the count rises only when the handler asks, so success proves
  // that it read the node again after the refresh.
  counts.then = [&] { Node([](nlohmann::ordered_json& n) { n["runs"]["succeeded"] = 1; }); };
  // The fixture's service has no runs part, so a new one is put in its place for the second
  // attempt.
  svc = std::make_unique<lineageService>(Core(), *copies, finder, log.log(), lineageParts{.runs = &counts});
  auto done = State({.to = "finalized"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_THAT(counts.asked, ElementsAre(ws.id + " " + issue));
  EXPECT_FALSE(done->merged);
  EXPECT_THAT(done->notes, IsEmpty());
  EXPECT_EQ(done->node.final_sha, head);
  EXPECT_EQ(mainOf(), shellIn(origin, "git rev-parse main")) << "main untouched without merge";
}

// The source can be named by from or worked out from the directory; the first call uses the
// directory, the refusals use names.
TEST_F(Finalise, EdgesLinkTwoExperiments) {
  auto e2 = Experiment({.slug = "e2"});
  ASSERT_TRUE(e2) << e2.error().message();
  // Ties the copy's path to the experiment, so a directory below it, src, leads to e although the
  // request names neither project nor source.
  finder.at[wc] = dovrelapi::WorkCopy{.issue_id = issue};
  auto edge = Service().handleEdgeCreate(ctx, Owner(), {.cwd = wc + "/src", .to = "e2", .kind = "compares_to", .note = "n"});
  ASSERT_TRUE(edge) << edge.error().message();
  EXPECT_EQ(edge->from.slug, "e");
  EXPECT_EQ(edge->to.slug, "e2");
  EXPECT_EQ(edge->edge.from_issue, issue);
  EXPECT_EQ(edge->edge.to_issue, e2->experiment.issue_id);
  EXPECT_EQ(edge->edge.kind, "compares_to");
  EXPECT_EQ(base::WriteRecord(*edge).begin().key(), "edge");

  struct {
    edgeIn in;
    int status;
    std::string code;
  } refusals[] = {
      {{.project = "alpha", .from = "e", .to = ""}, 400, "invalid_request"},
      {{.project = "alpha", .from = "e", .to = "t"}, 422, "not_experiment"},
      {{.project = "alpha", .from = "t", .to = "e2"}, 422, "not_experiment"},
  };
  // Both ends are checked: an empty target, a thread as target and a thread as source are each
  // turned away.
  for (const auto& r : refusals) {
    auto got = Service().handleEdgeCreate(ctx, Owner(), r.in);
    ASSERT_FALSE(got) << r.in.to;
    EXPECT_EQ(errOf(got.error()).Status, r.status);
    EXPECT_EQ(errOf(got.error()).Code, r.code);
  }
  // Only the first edge was sent to the platform; the refusals stopped before the request.
  EXPECT_EQ(fake.RequestsTo("POST /api/dovrel/internal/lineage/edges").size(), 1u);
}

// A run start moves the node from planned to running and sets the issue's status once. It gives
// the caller no error, so the log is where a failure shows.
TEST_F(Finalise, ARunStartMovesAPlannedExperimentOn) {
  Node([](nlohmann::ordered_json& n) { n["state"] = "planned"; });
  // Creating the experiment may already have set a status, so the test compares with this count
  // and not with zero.
  const size_t statusCalls = fake.RequestsTo("PUT /api/issues/{id}").size();
  Service().lineageRunStarted(ctx, Owner().Credential, issue);
  EXPECT_EQ(NodeRow()["state"], "running");
  EXPECT_EQ(fake.RequestsTo("PUT /api/issues/{id}").size(), statusCalls + 1);
  // Nothing for no issue, for an issue outside the lineage, and a failure is only logged.
  const size_t asked = fake.RequestsTo("POST /api/dovrel/internal/lineage/issues/{id}/run-started").size();
  Service().lineageRunStarted(ctx, Owner().Credential, "");
  EXPECT_EQ(fake.RequestsTo("POST /api/dovrel/internal/lineage/issues/{id}/run-started").size(), asked);
  Service().lineageRunStarted(ctx, Owner().Credential, managedIssue.id);
  // An issue outside the lineage is an ordinary case and must not fill the log.
  EXPECT_TRUE(log.With("lineage:").empty());
  fake.SetFault("POST /api/dovrel/internal/lineage/issues/{id}/run-started", {.status = 500, .body = "{}"});
  Service().lineageRunStarted(ctx, Owner().Credential, issue);
  // The call returns normally in spite of the 500, with a single line logged.
  EXPECT_EQ(log.With("lineage: run-started failed").size(), 1u);
}

}  // namespace
}  // namespace dovrel::dovreld::lineage
