// The lineage routes over the stand-in platform and the fixture team root: the project of a
// request, the read routes, threads and experiment creation. The work copies are a stand-in that
// makes a Git repository where the real feature would clone, and registers it on the platform.
#include <unistd.h>

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "base/record.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/lineage/docs.h"
#include "research/cmd/dovreld/lineage/internal.h"
#include "research/cmd/dovreld/lineage/lineage.h"
#include "research/cmd/dovreld/lineage/lineage_testing.h"

namespace dovrel::dovreld::lineage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The table gives the same project in four ways: local name, platform id in upper case, platform
// title, and a directory inside it. The refusals separate a request that names nothing usable
// (project_required) from a name that leads nowhere (not_found). " nope " comes back in the
// message as "nope", so blanks are trimmed before the lookup.
TEST_F(Lineage, ScopeOfARequest) {
  const std::string link = tmp.path() + "/link";
  // The link lies outside the projects folder, so link + "/dev-12/src" belongs to alpha only once
  // the link is resolved. Comparing the path text with the projects folder would not find it.
  ASSERT_EQ(::symlink((root + "/projects/alpha/code").c_str(), link.c_str()), 0);
  std::string upperID = alpha.id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& ch : upperID) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct {
    const char* name;
    std::string project, cwd;
    std::string code, message;  // empty code: alpha
  } cases[] = {
      {"local name", "alpha", "", "", ""},
      {"platform id in another case", upperID, "", "", ""},
      {"platform title", "Alpha", "", "", ""},
      {"cwd through a link", "", link + "/dev-12/src", "", ""},
      {"several projects, none named", "", "", "project_required", "请用 --project 指定项目（或者在项目目录里运行）。"},
      {"cwd is the projects folder", "", root + "/projects", "project_required", ""},
      {"unknown project", " nope ", "", "not_found", "找不到项目 nope（或者它没有 project.yaml）。"},
      {"bound to no platform project", "vision", "", "not_found", "项目 vision 对应的 Talvora 项目「Vision Lab」不存在。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = Service().handleLineageTree(ctx, Owner(), {.project = c.project, .cwd = c.cwd});
    if (c.code.empty()) {
      ASSERT_TRUE(tree) << tree.error().message();
      EXPECT_EQ(tree->project, "alpha");
      EXPECT_EQ(tree->tree.project_id, alpha.id);
      continue;
    }
    ASSERT_FALSE(tree);
    EXPECT_EQ(errOf(tree.error()).Code, c.code);
    // An empty message in a row means that the wording is left open and only the code is checked,
    // as for the cwd that is the projects folder itself.
    if (!c.message.empty()) {
      EXPECT_EQ(errOf(tree.error()).Message, c.message);
    }
  }

  auto where = Service().handleLineageDocs(ctx, Owner(), {.project = "alpha"});
  ASSERT_TRUE(where);
  // The comparison is on the serialized text, and ordered_json keeps insertion order, so this
  // fixes the order of the fields as well as their values. A reordered reply record fails here.
  EXPECT_EQ(base::WriteRecord(*where).dump(),
            nlohmann::ordered_json({{"project", "alpha"}, {"dir", docs()}, {"path", "alpha/docs"}}).dump());

  // With one local project, naming none is naming it.
  cfg.TeamRoot = tmp.path() + "/one";
  ASSERT_TRUE(testkit::teamroot::MakeOne(cfg.TeamRoot, "solo", "Alpha"));
  // The service is dropped before the core is built again, so that the next Service() call answers
  // for the new team root and not for the one with several projects.
  svc.reset();
  NewCore();
  auto solo = Service().handleLineageDocs(ctx, Owner(), {});
  ASSERT_TRUE(solo);
  EXPECT_EQ(solo->path, "solo/docs");
}

// How a failed lookup is reported depends on what the platform sent. A plain 404 without a code
// gets the lineage's own message with the ref in it, and a refusal with a code keeps its status,
// code and text. A 401 becomes not_logged_in whatever code came with it.
TEST_F(Lineage, LookupRefusals) {
  const std::string route = "GET /api/dovrel/lineage/issues/{ref}";
  struct {
    const char* name;
    std::optional<fp::Fault> fault;
    std::string ref, cwd;
    int status;
    std::string code, message;
  } cases[] = {
      {"neither ref nor cwd", {}, "", "", 400, "invalid_request", "请指定线或实验（slug 或 issue 编号）。"},
      {"cwd in no work copy", {}, "", "/tmp", 404, "not_found", "当前目录不在某个实验的工作副本里，请指定实验。"},
      {"platform 404 without a code", fp::Fault{.status = 404, .body = "no such issue", .content_type = "text/plain"},
       "nope", "", 404, "not_found", "找不到 nope。"},
      {"platform refusal with a code", fp::Fault{.status = 409, .body = R"({"error":"线已结题","code":"concluded"})"},
       "nope", "", 409, "concluded", "线已结题"},
      {"platform 401 is the core's", fp::Fault{.status = 401, .body = R"({"error":"x","code":"expired"})"}, "nope", "",
       401, "not_logged_in", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault stays set on its route until it is cleared. Without this a row that sets none would
    // depend on the rows before it.
    fake.ClearFaults();
    if (c.fault) fake.SetFault(route, *c.fault);
    auto got = Service().handleLineageIssue(ctx, Owner(), {.project = "", .cwd = c.cwd, .ref = c.ref});
    ASSERT_FALSE(got);
    EXPECT_EQ(errOf(got.error()).Status, c.status);
    EXPECT_EQ(errOf(got.error()).Code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(errOf(got.error()).Message, c.message);
    }
  }
}

// The limits of the lineage rule: 63 characters pass and 64 do not, and a hyphen may be doubled or
// come last but not first. Work copies have a narrower rule, so a slug accepted here, such as
// "a--b", can still be refused for an experiment.
TEST_F(Lineage, SlugRule) {
  struct {
    std::string slug;
    bool ok;
  } cases[] = {
      {std::string(63, 'a'), true}, {std::string(64, 'a'), false}, {"a--b", true}, {"a-", true}, {"0", true},
      {"-a", false},                {"A", false},                  {"a_b", false}, {"", false},  {"a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validLineageSlug(c.slug), c.ok) << c.slug;

  // A bad slug is refused before anything is asked of the platform; blanks around it are not
  // part of it.
  fake.ClearRequests();
  auto bad = Service().handleThreadCreate(ctx, Owner(), {.project = "alpha", .slug = "A_b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(errOf(bad.error()).Code, "invalid_slug");
  EXPECT_EQ(errOf(bad.error()).Message, "线的名字 \"A_b\" 只能用小写字母、数字和连字符，以字母或数字开头，最长 63 个字符。");
  EXPECT_EQ(fake.RequestsTo("GET /api/projects").size(), 0u);
  EXPECT_EQ(Thread(" padded ").slug, "padded");
}

// One thread goes from creation to conclusion. The state is kept twice, as the lineage state and
// as the status of the platform issue, and both are checked after a change: in_progress after
// creation, done after concluding.
TEST_F(Lineage, ThreadLifecycle) {
  auto made = Service().handleThreadCreate(ctx, Owner(), {.project = "alpha", .slug = "lr", .title = " 学习率 "});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->thread.slug, "lr");
  EXPECT_EQ(made->thread.title, "学习率");
  EXPECT_EQ(fake.FindIssue(made->thread.issue_id)->status, "in_progress");
  EXPECT_THAT(made->docs, ElementsAre("threads/lr/idea.md", "threads/lr/plan.md"));
  EXPECT_EQ(made->docs_dir, docs());
  EXPECT_THAT(made->notes, IsEmpty());
  EXPECT_EQ(*base::ReadFileLimited(docs() + "/threads/lr/plan.md", 1000), planText("学习率"));

  // The slug is what must be unique within the project. The refusal quotes the identifier of the
  // thread that already holds it, so the caller can find that one.
  auto again = Service().handleThreadCreate(ctx, Owner(), {.project = "alpha", .slug = "lr"});
  ASSERT_FALSE(again);
  EXPECT_EQ(errOf(again.error()).Status, 409);
  EXPECT_EQ(errOf(again.error()).Message, "这个项目里已经有叫 lr 的线（" + made->thread.identifier + "）。");

  // Concluding waits for a conclusion that says something and cites a run.
  const uint64_t gen = Service().notes().generation();
  auto early = Service().handleThreadState(ctx, Owner(), {.ref = "lr", .project = "alpha", .to = "concluded"});
  ASSERT_FALSE(early);
  EXPECT_EQ(errOf(early.error()).Code, "no_conclusion");
  EXPECT_EQ(fake.Rows("lineage")[0]["state"], "active");
  auto odd = Service().handleThreadState(ctx, Owner(), {.ref = "lr", .to = "done"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(errOf(odd.error()).Message, "线的状态只能改成 active、paused、concluded 或 abandoned。");
  // Both the ref and the state are wrong here, and the answer is 404. The thread is therefore
  // looked up before the state is judged, while "lr" with the same state got the message about
  // allowed states.
  auto unknown = Service().handleThreadState(ctx, Owner(), {.ref = "nope", .to = "done"});
  EXPECT_EQ(errOf(unknown.error()).Status, 404);
  EXPECT_EQ(Service().notes().generation(), gen);

  ASSERT_TRUE(base::WriteFileAtomic(docs() + "/threads/lr/conclusion.md",
                                    "# 结论\n学习率 3e-4 在三个种子上都最好，比基线高两个点，详见运行 20260301-101500-ab12 的曲线。\n", 0644));
  // The ref arrives as a path segment that is still escaped: "lr%20" decodes to "lr " and is then
  // trimmed to "lr". The state is trimmed too. No project is given, although the root holds
  // several, so a ref is enough to find a thread.
  auto done = Service().handleThreadState(ctx, Owner(), {.ref = "lr%20", .to = " concluded "});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->node.state, "concluded");
  EXPECT_EQ(done->issue_status, "done");
  EXPECT_EQ(done->node.status, "done");
  EXPECT_EQ(fake.FindIssue(made->thread.issue_id)->status, "done");
  EXPECT_THAT(done->notes, IsEmpty());
  EXPECT_EQ(Service().notes().generation(), gen + 1);

  auto mode = Service().handleThreadMode(ctx, Owner(), {.ref = "lr", .mode = " hard "});
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->node.card_mode, "hard");
  // A new card mode is not a change of state, so the generation stays where concluding left it.
  EXPECT_EQ(Service().notes().generation(), gen + 1);
}

// From inside an experiment's work copy, "-" names the experiment's thread; and a browser
// caller without its CSRF cookie gets the lineage change, with the issue status as a note.
TEST_F(Lineage, ThreadOfTheCurrentDirectoryAndCookieCallers) {
  dovrelapi::LineageNode t = Thread("t");
  auto exp = Experiment({.slug = "base"});
  ASSERT_TRUE(exp) << exp.error().message();
  // The key is the top folder of the work copy, while the request below comes from src inside it.
  // The lookup therefore has to accept a directory below the copy.
  finder.at[root + "/projects/alpha/code/base"] = exp->work_copy;

  fp::Login login = fake.AddLogin(owner.id);
  auto r = Get("/x", "");
  r->headers().Set("Cookie", "talvora_auth=" + login.cookie);
  // The request carries the login cookie alone. It still yields a caller, so the lack of a CSRF
  // cookie shows only later, when the issue status is to be changed.
  auto cookie = Core().csrfCaller(*r);
  ASSERT_TRUE(cookie) << cookie.error().message();
  auto paused = Service().handleThreadState(
      ctx, *cookie, {.ref = "-", .cwd = root + "/projects/alpha/code/base/src", .to = "abandoned"});
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_EQ(paused->node.issue_id, t.issue_id);
  EXPECT_EQ(paused->node.state, "abandoned");
  // The two halves now differ: the lineage state is abandoned, but the issue keeps in_progress.
  // The request still succeeds, and the note is what tells the caller that canceled was not set.
  EXPECT_EQ(paused->node.status, "in_progress");
  ASSERT_EQ(paused->notes.size(), 1u);
  EXPECT_THAT(paused->notes[0], HasSubstr("issue " + t.identifier + " 的状态没能改成 canceled："));

  auto notThread = Service().handleThreadMode(ctx, Owner(), {.ref = "base", .mode = "soft"});
  ASSERT_FALSE(notThread);
  EXPECT_EQ(errOf(notThread.error()).Message, "base 不是一条线。");
}

// The plain case, with no parent. The experiment hangs under its thread's issue and keeps a
// snapshot of the plan text, and its branch is the slug behind "exp/".
TEST_F(Lineage, ExperimentFromMain) {
  dovrelapi::LineageNode t = Thread("t");
  auto exp = Experiment({.slug = "base", .op = "base", .change = "更大的\n  batch\tsize"});
  ASSERT_TRUE(exp) << exp.error().message();
  EXPECT_FALSE(exp->resumed);
  EXPECT_EQ(exp->decision_path, "");
  EXPECT_EQ(exp->experiment.branch, "exp/base");
  EXPECT_EQ(exp->experiment.code_sha.size(), 40u);
  // Each run of white space becomes one blank: the newline with its two spaces, and the tab, both
  // shrink, so the intent fits on one line.
  EXPECT_EQ(exp->experiment.intent, "更大的 batch size");
  EXPECT_EQ(exp->experiment.plan_path, "threads/t/plan.md");
  EXPECT_EQ(exp->experiment.plan_snapshot.value_or(""), planText("t"));
  EXPECT_EQ(exp->experiment.parent_issue_id.value_or(""), t.issue_id);
  EXPECT_EQ(exp->work_copy.branch, "exp/base");
  // An entry in created reads identifier, slug, base branch. The blank at the end is an empty base
  // branch, which stands for a start from main. With no parent there is also nothing to push.
  EXPECT_THAT(copies->created, ElementsAre(exp->experiment.identifier + " base "));
  EXPECT_THAT(copies->pushed, IsEmpty());
  EXPECT_EQ(fake.FindIssue(exp->experiment.issue_id)->status, "in_progress");
  EXPECT_EQ(Service().notes().generation(), 1u);
}

// All these checks have to come before the issue is made, because an issue left over from a
// refused request would have no experiment behind it.
TEST_F(Lineage, ExperimentRefusalsLeaveNothingBehind) {
  Thread("t");
  copies->remote.insert("alpha/exp/old");
  copies->remoteFails.reset();
  struct {
    const char* name;
    experimentCreateIn in;
    int status;
    std::string code, message;
  } cases[] = {
      {"lineage slug rule", {.slug = "Base"}, 400, "invalid_slug",
       "实验的名字 \"Base\" 只能用小写字母、数字和连字符，以字母或数字开头，最长 63 个字符。"},
      {"no work copy can take it", {.slug = "a--b"}, 400, "invalid_slug",
       "slug \"a--b\" 只能用小写字母、数字和单个连字符，最长 40 个字符，不能是 main。"},
      {"too long for a work copy", {.slug = std::string(41, 'a')}, 400, "invalid_slug", ""},
      {"no thread", {.thread = " ", .slug = "x"}, 400, "invalid_request", "请用 --thread 指定实验所属的线。"},
      {"change too long", {.slug = "x", .change = std::string(301, 'c')}, 400, "invalid_request",
       "--change 太长，写一句话（300 个字以内）。"},
      {"not a thread", {.thread = "nope", .slug = "x"}, 404, "not_found", ""},
      {"branch left on Gitea", {.slug = "old"}, 409, "branch_exists", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // issuesMade() counts from the recorded requests, so clearing them makes the count below speak
    // for this row alone.
    fake.ClearRequests();
    auto got = Experiment(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(errOf(got.error()).Status, c.status);
    EXPECT_EQ(errOf(got.error()).Code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(errOf(got.error()).Message, c.message);
    }
    EXPECT_EQ(issuesMade(), 0u);
  }
  auto old = Experiment({.slug = "old"});
  EXPECT_EQ(errOf(old.error()).Details.dump(), R"({"branch":"exp/old"})");
  EXPECT_THAT(errOf(old.error()).Message, HasSubstr("/alpha/alpha-code/branches"));
  EXPECT_THAT(copies->created, IsEmpty());

  // When the remote cannot be asked, the branch is not taken to be free. The request ends with 502
  // and the cause in the message, again before an issue exists.
  copies->remoteFails = base::Error("ls-remote: connection refused");
  auto unreachable = Experiment({.slug = "x"});
  EXPECT_EQ(errOf(unreachable.error()).Status, 502);
  EXPECT_EQ(errOf(unreachable.error()).Message, "查不了 Gitea 上有没有分支 exp/x：ls-remote: connection refused");
  EXPECT_EQ(issuesMade(), 0u);
}

// Whether a new experiment is a fork depends on its parent. Main and the thread's latest finalized
// experiment are the normal starting points, and another parent makes a fork that needs a
// decision.
TEST_F(Lineage, ForksAndDecisions) {
  Thread("t");
  auto base = Experiment({.slug = "base"});
  ASSERT_TRUE(base);
  ASSERT_TRUE(Experiment({.slug = "wide"}));
  // Only base is finalized. That makes it the latest finalized experiment although wide was
  // created after it, so the order of creation does not decide.
  ASSERT_TRUE(Core().api().PatchLineage(ctx, base->experiment.issue_id, {.to = "finalized"}));
  const std::string latest = "base", other = "wide";

  // From the latest finalized experiment: no fork, a decision is dropped with a note.
  auto child = Experiment({.from = latest, .slug = "c1", .decision = "因为"});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->decision_path, "");
  EXPECT_THAT(child->notes, ElementsAre("这不是分叉（从线里最新的定稿实验或从主分支开始），--decision 没有记下。"));
  // The parent's work copy is pushed first, so that the child can start from its newest commits.
  // Base and wide started from main and pushed nothing, which leaves this one entry.
  EXPECT_THAT(copies->pushed, ElementsAre(latest));

  // From any other: a fork, which needs its reason, written before the registration.
  fake.ClearRequests();
  auto refused = Experiment({.from = other, .slug = "c2"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errOf(refused.error()).Code, "decision_required");
  EXPECT_EQ(errOf(refused.error()).Message,
            other + " 不是线 t 里最新的定稿实验（最新的是 " + latest + "），从它分叉要写一句理由：--decision \"…\"。");
  EXPECT_EQ(issuesMade(), 0u);

  // Two troubles at once, a failed push and a parent branch absent from the remote. Neither stops
  // the creation; each turns into a note, in the order in which they are listed below.
  copies->pushFails = base::Error("push rejected");
  copies->missing.insert("exp/" + other);
  auto fork = Experiment({.from = other, .slug = "c2", .decision = "  试试更宽的层  "});
  ASSERT_TRUE(fork) << fork.error().message();
  // The number is D001 because the decision dropped for c1 used none up. The slug follows the
  // number in the file name.
  EXPECT_EQ(fork->decision_path, "threads/t/decisions/D001-c2.md");
  EXPECT_EQ(fork->experiment.decision_path, "threads/t/decisions/D001-c2.md");
  auto text = base::ReadFileLimited(docs() + "/" + fork->decision_path, 4096);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("# 决定：从 " + other + " 分出 c2\n\n试试更宽的层\n\n- 实验：c2（" +
                                   fork->experiment.identifier + "）\n- 父实验：" + other +
                                   "\n- 当时最新的定稿实验：" + latest + "\n"));
  EXPECT_THAT(fork->notes, ElementsAre("父实验 " + other + " 的工作副本没能推送（push rejected），新实验从它上次推送的提交开始。",
                                       "父实验的分支 exp/" + other + " 不在远端，新实验是从 main 开始的。"));
  // The parent's branch is still what the work copy was asked to start from. The start from main
  // is the outcome, and only the note tells of it.
  EXPECT_EQ(copies->created.back(), fork->experiment.identifier + " c2 exp/" + other);
}

// A registration whose work copy failed is resumed by the same request: no second issue, the
// registered parent kept, the branch recorded.
TEST_F(Lineage, ResumesAStoppedCreation) {
  Thread("t");
  // The inner 409 does not reach the caller as such. It becomes 502 work_copy_failed with the
  // inner message inside, and the details carry the registered experiment, whose branch is still
  // empty because no work copy was made.
  copies->createFails = apiErr(409, "dir_exists", "目录已经存在。");
  auto stopped = Experiment({.slug = "r", .decision = "x"});
  ASSERT_FALSE(stopped);
  const apiError& e = errOf(stopped.error());
  EXPECT_EQ(e.Status, 502);
  EXPECT_EQ(e.Code, "work_copy_failed");
  ASSERT_TRUE(e.Details.contains("experiment"));
  const std::string ident = e.Details["experiment"]["identifier"];
  EXPECT_EQ(e.Message, "实验 r（" + ident + "）已经登记，但工作副本没建成：目录已经存在。 修好后再运行同一条命令即可接着做。");
  EXPECT_EQ(e.Details["experiment"]["branch"], "");

  copies->createFails.reset();
  fake.ClearRequests();
  // "elsewhere" names no experiment in this test, yet the request succeeds: the slug finds the
  // registration, whose parent is used, and --from is only mentioned in a note.
  auto resumed = Experiment({.from = "elsewhere", .slug = "r", .decision = "x"});
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_TRUE(resumed->resumed);
  EXPECT_EQ(resumed->decision_path, "");
  EXPECT_EQ(resumed->experiment.identifier, ident);
  EXPECT_EQ(resumed->experiment.branch, "exp/r");
  EXPECT_THAT(resumed->notes, ElementsAre("接着建已登记的实验 r：沿用登记时的父实验（主分支），这次的 --from 没有用。"));
  EXPECT_EQ(issuesMade(), 0u);
}

// The work copy that stands for an experiment: the caller's own when there is one, else the
// first active one of anybody; removed copies never.
TEST_F(Lineage, WorkCopyOfAnExperiment) {
  auto put = [&](const std::string& id, const std::string& user, std::optional<std::string> agent,
                 const std::string& status) {
    dovrelapi::WorkCopy c{.id = id, .workspace_id = ws.id, .issue_id = managedIssue.id, .project = "alpha",
                          .owner_user_id = user, .agent_id = std::move(agent), .dir_name = id,
                          .path = root + "/projects/alpha/code/" + id, .status = status};
    fake.PutWorkCopy(base::WriteRecord(c));
  };
  // The order of these calls matters. "agents" belongs to the same user but is an agent's copy, so
  // it does not count as the caller's own. It is chosen because it is the first active one, ahead
  // of "members". Once "own" exists it wins, although it was added last.
  put("removed-own", owner.id, std::nullopt, "removed");
  put("agents", owner.id, agent.id, "active");
  put("members", member.id, std::nullopt, "active");
  core::caller me = Owner();
  auto first = Service().experimentWorkCopy(ctx, me.Credential, me.Caller, managedIssue.id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "agents");
  put("own", owner.id, std::nullopt, "active");
  EXPECT_EQ(Service().experimentWorkCopy(ctx, me.Credential, me.Caller, managedIssue.id)->id, "own");
  EXPECT_FALSE(Service().experimentWorkCopy(ctx, me.Credential, me.Caller, looseIssue.id));

  // A failed listing gives the same empty result as an experiment without a copy. The log line is
  // what tells the two apart.
  fake.SetFault("GET /api/dovrel/work-copies", fp::Fault{.status = 500, .body = "{}"});
  EXPECT_FALSE(Service().experimentWorkCopy(ctx, me.Credential, me.Caller, managedIssue.id));
  EXPECT_EQ(Lines("lineage: cannot list work copies").size(), 1u);
}

// A parent's branch comes from the platform: one that Git could read as an option never
// reaches it.
TEST_F(Lineage, ParentBranchMustBeABranchName) {
  Thread("t");
  auto parent = Experiment({.slug = "p"});
  ASSERT_TRUE(parent);
  ASSERT_TRUE(Core().api().PatchLineage(ctx, parent->experiment.issue_id, {.branch = "--upload-pack=touch x"}));
  // Creating the parent left an entry of its own, which has to go before the check that the child
  // made none.
  copies->created.clear();
  auto child = Experiment({.from = "p", .slug = "c"});
  ASSERT_FALSE(child);
  // The code is the one for an experiment whose work copy could not be made. The branch name is
  // checked before the parent is pushed, so pushed stays empty as well as created.
  EXPECT_EQ(errOf(child.error()).Code, "work_copy_failed");
  EXPECT_THAT(errOf(child.error()).Message, HasSubstr("基准分支名 \"--upload-pack=touch x\" 无效。"));
  EXPECT_THAT(copies->created, IsEmpty());
  EXPECT_THAT(copies->pushed, IsEmpty());
}

}  // namespace
}  // namespace dovrel::dovreld::lineage
