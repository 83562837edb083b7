// The research lineage from outside: the real dovreld against the stand-in platform and the Git
// host, on a project made through the project route (bare code and docs repositories on the
// host). Threads get their documents in the docs space; experiments get their issue,
// registration and a work copy on their branch with real Git, a fork starts from its parent's
// pushed work, and a stopped creation resumes.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/dvc/dvc.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"

namespace dovrel::dovreld {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;
namespace fp = testkit::fakeplatform;

struct lineageReply {
  int status = 0;
  json body;
  std::string code, message;
  json details;
};

class LineageProgram : public ::testing::Test, protected testing::projectStage {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareStage());
    addr_ = testing::freeAddr();
    testing::ServiceEnv env = stageEnv(addr_);
    env.runs = runs_ ? "true" : "false";
    env.more.insert(env.more.end(), {"DOVREL_BIN_DIR=" DOVREL_BIN_DIR,
                                     // No sweep: the docs space keeps what the lineage wrote,
                                     // uncommitted, for the test to read.
                                     "DOVRELD_SPACE_SWEEP=0"});
    dovreld_ = std::make_unique<testing::Dovreld>(tmp_.path(), testing::programEnv(platform_, env));
    ASSERT_TRUE(dovreld_->AwaitHealthy()) << dovreld_->Log();

    lineageReply made = call("POST", "/dovrel/api/projects", {{"name", "alpha"}, {"title", "Alpha"}});
    ASSERT_EQ(made.status, 201) << made.body << "\n" << dovreld_->Log();
    for (const fp::Project& p : platform_.Projects()) {
      if (p.title == "Alpha") alphaID_ = p.id;
    }
    ASSERT_FALSE(alphaID_.empty());
    docs_ = root_ + "/projects/alpha/docs";
  }

  void TearDown() override {
    dovreld_.reset();
    EndStage();
  }

  lineageReply call(const std::string& method, const std::string& path, const json& body = nullptr) {
    testing::jsonReply got = testing::callJSON(client_, addr_, token_, method, path, body);
    lineageReply r{.status = got.status, .body = std::move(got.body)};
    if (r.body.is_object() && r.body.contains("error")) {
      r.code = r.body["error"].value("code", "");
      r.message = r.body["error"].value("message", "");
      if (r.body["error"].contains("details")) r.details = r.body["error"]["details"];
    }
    return r;
  }
  lineageReply thread(const json& body) { return call("POST", "/dovrel/api/lineage/threads", body); }
  lineageReply experiment(json body) {
    if (!body.contains("thread")) body["thread"] = "lr";
    if (!body.contains("project")) body["project"] = "alpha";
    return call("POST", "/dovrel/api/lineage/experiments", body);
  }
  lineageReply state(const std::string& ref, const json& body) {
    return call("POST", "/dovrel/api/lineage/threads/" + ref + "/state", body);
  }

  // Runs git with args in dir (a bare repository of the host or a work tree); the trimmed
  // output, or "<error>".
  std::string gitIn(const std::string& dir, std::vector<std::string> args) {
    base::ProcessSpec spec{.argv = {"git"}, .env = {"PATH=/usr/bin:/bin", "HOME=" + home_, "GIT_CONFIG_NOSYSTEM=1"}};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = dir;
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Capture();
    auto out = base::Run(base::Context::Background().WithTimeout(1min), spec);
    return out ? std::string(base::TrimSpace(out->stdout_text)) : "<" + out.error().message() + ">";
  }
  std::string code() const { return git_->RepoDir("alpha", "alpha-code"); }
  std::string read(const std::string& rel) const { return base::ReadRegularFile(docs_ + "/" + rel).value_or("<none>"); }
  size_t issues() const { return platform_.RequestsTo("POST /api/issues").size(); }
  // Returns the platform's lineage row of an issue.
  nlohmann::ordered_json node(const std::string& issueID) const {
    for (const auto& n : platform_.Rows("lineage")) {
      if (n.value("issue_id", "") == issueID) return n;
    }
    return nullptr;
  }

  bool runs_ = false;  // runs on: set before SetUp
  std::string addr_, docs_, alphaID_;
  std::unique_ptr<testing::Dovreld> dovreld_;
  base::http::Client client_{base::http::ClientOptions{.timeout = 2min, .env_proxy = false, .keep_alive = false}};
};

TEST_F(LineageProgram, ThreadsWithTheirDocumentsAndStates) {
  // The docs route names the space; it is the project's, whatever names the project.
  for (const std::string& q : {std::string("alpha"), base::ToUpper(alphaID_), std::string("Alpha")}) {
    lineageReply d = call("GET", "/dovrel/api/lineage/docs?project=" + q);
    ASSERT_EQ(d.status, 200) << q << " " << d.body;
    EXPECT_EQ(d.body["dir"], docs_);
    EXPECT_EQ(d.body["path"], "alpha/docs");
  }

  // A platform refusal of the thread record comes back with the platform's status, code and
  // message, naming the issue that was made already.
  platform_.SetFault("POST /api/dovrel/internal/lineage/threads",
                     {.status = 422, .body = R"({"error":"metric goal must be max or min","code":"bad_goal"})",
                      .times = 1});
  lineageReply refused = thread({{"project", "alpha"}, {"slug", "lr"}, {"metric_goal", "up"}});
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(refused.code, "bad_goal");
  EXPECT_THAT(refused.message, ::testing::MatchesRegex("metric goal must be max or min（issue LAB-[0-9]+ 已经建了，可以删掉它再试。）"));
  EXPECT_EQ(read("threads/lr/idea.md"), "<none>") << "no documents for a thread that was not made";

  // A link planted where a document goes is not followed.
  const std::string outside = tmp_.path() + "/outside";
  ASSERT_TRUE(base::MkdirAll(outside, 0755));
  ASSERT_TRUE(base::MkdirAll(docs_ + "/threads", 0775));
  ASSERT_EQ(::symlink(outside.c_str(), (docs_ + "/threads/planted").c_str()), 0);
  lineageReply planted = thread({{"project", "alpha"}, {"slug", "planted"}});
  ASSERT_EQ(planted.status, 201) << planted.body;
  EXPECT_THAT(planted.body["docs"], IsEmpty());
  ASSERT_EQ(planted.body["notes"].size(), 1u) << planted.body;
  EXPECT_THAT(planted.body["notes"][0].get<std::string>(), HasSubstr("docs 里的 idea.md、plan.md 没写成："));
  EXPECT_THAT(base::ReadDirNames(outside).value_or(std::vector<std::string>{"<unreadable>"}), IsEmpty());

  // The thread: its issue in progress, its record, and both skeletons byte for byte.
  lineageReply made = thread({{"project", "alpha"}, {"slug", "lr"}, {"title", " 学习率 "}, {"description", "d"}});
  ASSERT_EQ(made.status, 201) << made.body << "\n" << dovreld_->Log();
  const std::string ident = made.body["thread"]["identifier"];
  const std::string issueID = made.body["thread"]["issue_id"];
  EXPECT_EQ(made.body["docs_dir"], docs_);
  EXPECT_EQ(made.body["docs"], json::array({"threads/lr/idea.md", "threads/lr/plan.md"}));
  EXPECT_EQ(made.body["notes"], json::array());
  EXPECT_EQ(platform_.FindIssue(issueID)->status, "in_progress");
  EXPECT_EQ(node(issueID).value("slug", ""), "lr");
  EXPECT_EQ(read("threads/lr/idea.md"),
            "# 想法：学习率\n\n> 线 lr（" + ident + "）\n\n## 动机\n\n## 假设\n\n## 成功的标准\n");
  EXPECT_EQ(read("threads/lr/plan.md"), "# 计划：学习率\n\n## 现在的认识\n\n## 接下来做什么\n");
  // The docs space was set up on the way: its Git folder now lives outside the work tree.
  EXPECT_TRUE(base::Stat(root_ + "/var/docs-git/alpha.git/HEAD"));

  // The tree by name, by the platform id in another case, by title and from inside the space.
  for (const std::string& q : {std::string("project=alpha"), "project=" + base::ToLower(alphaID_), std::string("project=Alpha"),
                               "cwd=" + docs_ + "/threads/lr"}) {
    lineageReply t = call("GET", "/dovrel/api/lineage/tree?" + q);
    ASSERT_EQ(t.status, 200) << q << " " << t.body;
    EXPECT_EQ(t.body["project"], "alpha") << q;
    EXPECT_EQ(t.body["tree"]["threads"].size(), 2u) << q << " " << t.body;  // lr and planted
  }
  EXPECT_EQ(call("GET", "/dovrel/api/lineage/tree?project=nope").code, "not_found");
  // The project creation brought the shared datasets project along: without a name or a folder
  // the project is not guessed; a folder reached through a link is the project it links into.
  EXPECT_EQ(call("GET", "/dovrel/api/lineage/tree").code, "project_required");
  EXPECT_EQ(call("GET", "/dovrel/api/lineage/docs").code, "project_required");
  const std::string link = tmp_.path() + "/alpha-link";
  ASSERT_EQ(::symlink((root_ + "/projects/alpha").c_str(), link.c_str()), 0);
  EXPECT_EQ(call("GET", "/dovrel/api/lineage/tree?cwd=" + link + "/docs").body["project"], "alpha");
  lineageReply one = call("GET", "/dovrel/api/lineage/issue?ref=" + ident);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body["kind"], "thread");

  // The slug is taken now; nothing more is made.
  const size_t before = issues();
  lineageReply again = thread({{"project", "alpha"}, {"slug", "lr"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code, "slug_taken");
  EXPECT_EQ(again.message, "这个项目里已经有叫 lr 的线（" + ident + "）。");
  EXPECT_EQ(issues(), before);

  // Pause and resume; a state outside the four is refused once the thread is found.
  EXPECT_EQ(state("lr", {{"project", "alpha"}, {"to", "paused"}}).body["node"]["state"], "paused");
  EXPECT_EQ(state(ident, {{"to", "active"}}).body["node"]["state"], "active");
  EXPECT_EQ(state("lr", {{"project", "alpha"}, {"to", "done"}}).code, "invalid_request");

  // Concluding waits for a real conclusion that cites the summary or a run.
  const std::string conclusion = docs_ + "/threads/lr/conclusion.md";
  const std::string body40 = "学习率降到三分之一以后，验证集上的损失稳定下降，训练也不再发散，这个结论在三次重复里都成立。\n";
  struct {
    std::optional<std::string> text;
    std::string message;
  } refusals[] = {
      {std::nullopt, "结题前先写 docs/threads/lr/conclusion.md（结论，引用汇总表或运行编号）。"},
      {"# 结论\n\n短。\n", "docs/threads/lr/conclusion.md 还几乎是空的，先把结论写完。"},
      {"# 结论\n" + body40 + "见 summary/other。\n",
       "docs/threads/lr/conclusion.md 要引用汇总表（链接到 summary/lr）或至少一个运行编号。"},
  };
  for (const auto& c : refusals) {
    if (c.text) {
      ASSERT_TRUE(base::WriteFileAtomic(conclusion, *c.text, 0644));
    }
    lineageReply r = state("lr", {{"project", "alpha"}, {"to", "concluded"}});
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.code, "no_conclusion");
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_EQ(node(issueID).value("state", ""), "active") << "a refused conclusion changes nothing";

  // With a run cited it passes; the issue status the platform names is applied by the caller's
  // credential, and a refusal there is a note, not a failure.
  ASSERT_TRUE(base::WriteFileAtomic(conclusion, "# 结论\n" + body40 + "最好的一次是 20260301-101500-ab12。\n", 0644));
  platform_.SetFault("PUT /api/issues/{id}", {.status = 500, .body = R"({"error":"database down"})"});
  lineageReply concluded = state("lr", {{"project", "alpha"}, {"to", "concluded"}, {"reason", "done"}});
  platform_.ClearFaults();
  ASSERT_EQ(concluded.status, 200) << concluded.body;
  EXPECT_EQ(concluded.body["node"]["state"], "concluded");
  EXPECT_EQ(concluded.body["issue_status"], "done");
  ASSERT_EQ(concluded.body["notes"].size(), 1u) << concluded.body;
  EXPECT_THAT(concluded.body["notes"][0].get<std::string>(), HasSubstr("issue " + ident + " 的状态没能改成 done："));
  EXPECT_EQ(platform_.FindIssue(issueID)->status, "in_progress");

  // The card mode is patched as sent and answered as the platform wrote it.
  lineageReply mode = call("POST", "/dovrel/api/lineage/threads/lr/mode", {{"project", "alpha"}, {"mode", " hard "}});
  ASSERT_EQ(mode.status, 200) << mode.body;
  EXPECT_EQ(mode.body["node"]["card_mode"], "hard");
  EXPECT_EQ(mode.body["changed"], true);
}

TEST_F(LineageProgram, ExperimentsGetTheirBranchAndWorkCopyAndResume) {
  ASSERT_EQ(thread({{"project", "alpha"}, {"slug", "lr"}}).status, 201);
  ASSERT_TRUE(base::WriteFileAtomic(docs_ + "/threads/lr/plan.md", "# 计划\n\n## 接下来做什么\n\n- 试 1e-4\n", 0664));

  // Refused before anything is made: a slug no work copy can take, a branch left on Gitea.
  ASSERT_EQ(gitIn(code(), {"branch", "exp/old", "main"}), "");
  const size_t before = issues();
  lineageReply mainSlug = experiment({{"slug", "main"}});
  EXPECT_EQ(mainSlug.status, 400);
  EXPECT_EQ(mainSlug.code, "invalid_slug");
  lineageReply old = experiment({{"slug", "old"}});
  EXPECT_EQ(old.status, 409) << old.body;
  EXPECT_EQ(old.code, "branch_exists");
  EXPECT_EQ(old.details, json({{"branch", "exp/old"}}));
  EXPECT_THAT(old.message, HasSubstr("Gitea 上已经有分支 exp/old"));
  EXPECT_THAT(old.message, HasSubstr("/alpha/alpha-code/branches"));
  EXPECT_EQ(issues(), before);

  // From main: issue under the thread, registration with the plan snapshot, branch and work copy.
  lineageReply base = experiment({{"slug", "base"}, {"change", "学习率\n  改成   1e-4"}, {"op", "new"}});
  ASSERT_EQ(base.status, 201) << base.body << "\n" << dovreld_->Log();
  const json& exp = base.body["experiment"];
  EXPECT_EQ(base.body["resumed"], false);
  EXPECT_EQ(base.body["decision_path"], "");
  EXPECT_EQ(exp["branch"], "exp/base");
  EXPECT_EQ(exp["intent"], "学习率 改成 1e-4");
  EXPECT_EQ(exp["plan_path"], "threads/lr/plan.md");
  EXPECT_EQ(exp["plan_snapshot"], "# 计划\n\n## 接下来做什么\n\n- 试 1e-4\n");
  EXPECT_EQ(exp["plan_docs_sha"], gitIn(docs_, {"rev-parse", "HEAD"}));
  const json& copy = base.body["work_copy"];
  const std::string copyDir = copy["path"];
  EXPECT_EQ(copy["branch"], "exp/base");
  EXPECT_EQ(gitIn(copyDir, {"rev-parse", "--abbrev-ref", "HEAD"}), "exp/base");
  EXPECT_EQ(exp["code_sha"], gitIn(copyDir, {"rev-parse", "HEAD"}));
  EXPECT_EQ(exp["code_sha"], gitIn(code(), {"rev-parse", "main"})) << "a start from main";

  // A second experiment from main; once base is the thread's latest finalised experiment, a fork
  // from b2 needs a reason, and with one it writes the decision.
  lineageReply b2 = experiment({{"slug", "b2"}});
  ASSERT_EQ(b2.status, 201) << b2.body;
  // b2's work has a commit that only its work copy holds so far.
  const std::string b2Dir = b2.body["work_copy"]["path"];
  ASSERT_TRUE(base::WriteFileAtomic(b2Dir + "/aug.py", "augment = True\n", 0644));
  gitIn(b2Dir, {"add", "aug.py"});
  gitIn(b2Dir, {"-c", "user.name=z", "-c", "user.email=z@x", "commit", "--quiet", "-m", "aug"});
  const std::string b2Head = gitIn(b2Dir, {"rev-parse", "HEAD"});
  nlohmann::ordered_json fin = node(exp["issue_id"]);
  fin["state"] = "finalized";
  fin["finalized_at"] = "2026-12-01T00:00:00Z";
  platform_.PutRow("lineage", fin, "issue_id");
  lineageReply noReason = experiment({{"slug", "fork"}, {"from", "b2"}});
  EXPECT_EQ(noReason.status, 422) << noReason.body;
  EXPECT_EQ(noReason.code, "decision_required");
  EXPECT_EQ(noReason.message, "b2 不是线 lr 里最新的定稿实验（最新的是 base），从它分叉要写一句理由：--decision \"…\"。");
  lineageReply fork = experiment({{"slug", "fork"}, {"from", "b2"}, {"decision", "\n b2 的数据增强值得单独看 \n"}});
  ASSERT_EQ(fork.status, 201) << fork.body << "\n" << dovreld_->Log();
  EXPECT_EQ(fork.body["decision_path"], "threads/lr/decisions/D001-fork.md");
  const std::string decision = read("threads/lr/decisions/D001-fork.md");
  EXPECT_THAT(decision, ::testing::StartsWith("# 决定：从 b2 分出 fork\n\nb2 的数据增强值得单独看\n\n- 实验：fork（" +
                                              fork.body["experiment"]["identifier"].get<std::string>() +
                                              "）\n- 父实验：b2\n- 当时最新的定稿实验：base\n- 日期："));
  // The parent's copy was pushed first, and the child starts from its latest commit.
  EXPECT_EQ(fork.body["notes"], json::array()) << fork.body;
  EXPECT_EQ(gitIn(code(), {"rev-parse", "exp/b2"}), b2Head);
  EXPECT_EQ(fork.body["work_copy"]["repos"][0]["base_branch"], "exp/b2");
  EXPECT_EQ(fork.body["experiment"]["code_sha"], b2Head);
  EXPECT_EQ(gitIn(fork.body["work_copy"]["path"], {"rev-parse", "--abbrev-ref", "HEAD"}), "exp/fork");

  // The registration of the work copy fails once: the experiment is registered and the same
  // call resumes it.
  platform_.SetFault("POST /api/dovrel/internal/work-copies",
                     {.status = 500, .body = R"({"error":"database down"})", .times = 1});
  lineageReply stopped = experiment({{"slug", "wd"}, {"change", "权重衰减"}});
  EXPECT_EQ(stopped.status, 502) << stopped.body;
  EXPECT_EQ(stopped.code, "work_copy_failed");
  ASSERT_TRUE(stopped.details.contains("experiment")) << stopped.body;
  const std::string wdIdent = stopped.details["experiment"]["identifier"];
  EXPECT_THAT(stopped.message, ::testing::StartsWith("实验 wd（" + wdIdent + "）已经登记，但工作副本没建成："));
  EXPECT_THAT(stopped.message, ::testing::EndsWith("修好后再运行同一条命令即可接着做。"));
  const size_t made = issues();
  lineageReply resumed = experiment({{"slug", "wd"}, {"change", "权重衰减"}});
  ASSERT_EQ(resumed.status, 201) << resumed.body << "\n" << dovreld_->Log();
  EXPECT_EQ(resumed.body["resumed"], true);
  EXPECT_EQ(resumed.body["experiment"]["identifier"], wdIdent);
  EXPECT_EQ(resumed.body["experiment"]["branch"], "exp/wd");
  EXPECT_EQ(issues(), made) << "no second issue";
  EXPECT_EQ(gitIn(resumed.body["work_copy"]["path"], {"rev-parse", "--abbrev-ref", "HEAD"}), "exp/wd");

  // The tree shows the thread's experiments and the fork's edge.
  lineageReply tree = call("GET", "/dovrel/api/lineage/tree?project=alpha");
  ASSERT_EQ(tree.status, 200);
  EXPECT_EQ(tree.body["tree"]["experiments"].size(), 4u) << tree.body;
  EXPECT_EQ(tree.body["tree"]["edges"].size(), 1u) << tree.body;

  // From inside an experiment's work copy, the issue route finds that experiment.
  lineageReply here = call("GET", "/dovrel/api/lineage/issue?cwd=" + copyDir);
  ASSERT_EQ(here.status, 200) << here.body;
  EXPECT_EQ(here.body["node"]["slug"], "base");
}

// With runs on: runs of an experiment are gated by the card of their commit and reach the
// platform, the experiment is finalised into main by fast-forward only, and the lineage export
// lands in the docs space.
class LineageRunsProgram : public LineageProgram {
 protected:
  void SetUp() override {
    runs_ = true;
    LineageProgram::SetUp();
  }
  lineageReply run(const std::string& cwd) {
    return call("POST", "/dovrel/api/runs", {{"cwd", cwd}, {"argv", {"true"}}, {"env", {{"PATH", "/usr/bin:/bin"}}}});
  }
  std::vector<std::string> runDirs() {
    return base::ReadDirNames(root_ + "/projects/alpha/outputs").value_or(std::vector<std::string>{});
  }
};

TEST_F(LineageRunsProgram, RunsAreGatedByTheirCardAndTheExperimentMergesIntoMain) {
  ASSERT_EQ(thread({{"project", "alpha"}, {"slug", "lr"}}).status, 201);
  lineageReply e = experiment({{"slug", "e"}});
  ASSERT_EQ(e.status, 201) << e.body << "\n" << dovreld_->Log();
  const std::string issue = e.body["experiment"]["issue_id"];
  const std::string wc = e.body["work_copy"]["path"];
  ASSERT_TRUE(base::WriteFileAtomic(wc + "/train.py", "lr = 0.1\n", 0644));
  gitIn(wc, {"add", "train.py"});
  gitIn(wc, {"-c", "user.name=z", "-c", "user.email=z@x", "commit", "--quiet", "-m", "train"});
  const std::string head = gitIn(wc, {"rev-parse", "HEAD"});

  // A soft thread: the run goes ahead with the note naming the commit, and its start is reported.
  lineageReply soft = run(wc);
  ASSERT_EQ(soft.status, 201) << soft.body << "\n" << dovreld_->Log();
  const std::string runID = soft.body["run"]["run_id"];
  const std::string manifest = root_ + "/projects/alpha/outputs/" + runID + "/manifest.json";
  EXPECT_THAT(base::ReadRegularFile(manifest).value_or(""), HasSubstr("提交 " + head.substr(0, 8) + " 还没有方法卡（lab card）"));
  EXPECT_EQ(platform_.RequestsTo("POST /api/dovrel/internal/lineage/issues/{id}/run-started").size(), 1u);
  EXPECT_EQ(node(issue)["state"], "running");

  // A hard thread: refused, and no run directory is made.
  ASSERT_EQ(call("POST", "/dovrel/api/lineage/threads/lr/mode", {{"project", "alpha"}, {"mode", "hard"}}).status, 200);
  nlohmann::ordered_json n = node(issue);
  n["card_mode"] = "hard";  // the stand-in answers the experiment's own mode with its cards
  platform_.PutRow("lineage", n, "issue_id");
  const size_t dirs = runDirs().size();
  lineageReply hard = run(wc);
  EXPECT_EQ(hard.status, 422) << hard.body;
  EXPECT_EQ(hard.code, "card_required");
  EXPECT_EQ(hard.message, "这条线是硬档：实验 e 在提交 " + head.substr(0, 8) +
                              " 还没有方法卡。先 lab card（写卡、lab card check），再在节点页核对后标\"已核\"。");
  EXPECT_EQ(runDirs().size(), dirs);

  // The card is written; "checked by a person" is said neither by an agent's credential (the
  // owner's own agent's) nor by a person who is not the experiment's, only by the owner.
  const std::string cardID = "7d0c2a9e-1b7d-4c1e-9a53-0d7e2c4b8a61";
  platform_.PutRow("cards", {{"id", cardID}, {"issue_id", issue}, {"sha", head},
                             {"dir", "exp/e/card/" + head.substr(0, 8)}, {"state", "ready"}, {"problems", nullptr},
                             {"probe_summary", nullptr}, {"verified", false}, {"verified_at", nullptr},
                             {"created_at", ""}, {"updated_at", ""}});
  const testkit::fakeplatform::Agent agent = platform_.AddAgent(ws_.id, owner_.id, "helper");
  const std::string agentToken = platform_.AddTaskToken(agent.id, "task-verify");
  const testkit::fakeplatform::User stranger = platform_.AddUser("Other", "other@example.org");
  platform_.AddMember(ws_.id, stranger.id, "member");
  const std::string otherToken = platform_.AddToken(stranger.id);
  auto verifyAs = [&](const std::string& token) {
    return testing::callJSON(client_, addr_, token, "POST", "/dovrel/api/cards/" + cardID + "/verify",
                             {{"verified", true}});
  };
  testing::jsonReply byAgent = verifyAs(agentToken);
  EXPECT_EQ(byAgent.status, 403) << byAgent.body;
  EXPECT_EQ(byAgent.body["error"]["code"], "agent_not_supported");
  testing::jsonReply byOther = verifyAs(otherToken);
  EXPECT_EQ(byOther.status, 403) << byOther.body;
  EXPECT_EQ(byOther.body["error"]["code"], "not_owner");
  EXPECT_EQ(platform_.Rows("cards")[0]["verified"], false);
  EXPECT_EQ(run(wc).status, 422);
  EXPECT_EQ(runDirs().size(), dirs);
  testing::jsonReply byOwner = verifyAs(token_);
  EXPECT_EQ(byOwner.status, 200) << byOwner.body;
  EXPECT_EQ(platform_.Rows("cards")[0]["verified"], true);

  // The run succeeded and the card is reviewed; main moved meanwhile, so the merge waits.
  n = node(issue);
  n["runs"]["succeeded"] = 1;
  platform_.PutRow("lineage", n, "issue_id");
  const std::string other = tmp_.path() + "/other";
  gitIn(tmp_.path(), {"clone", "--quiet", code(), other});
  ASSERT_TRUE(base::WriteFileAtomic(other + "/README.md", "moved\n", 0644));
  gitIn(other, {"add", "README.md"});
  gitIn(other, {"-c", "user.name=o", "-c", "user.email=o@x", "commit", "--quiet", "-m", "moved"});
  gitIn(other, {"push", "--quiet", "origin", "HEAD:main"});
  const std::string moved = gitIn(code(), {"rev-parse", "main"});
  lineageReply refused = call("POST", "/dovrel/api/lineage/experiments/e/state",
                              {{"project", "alpha"}, {"to", "finalized"}, {"merge", true}});
  EXPECT_EQ(refused.status, 409) << refused.body << "\n" << dovreld_->Log();
  EXPECT_EQ(refused.code, "merge_not_fast_forward");
  EXPECT_EQ(gitIn(code(), {"rev-parse", "main"}), moved);
  EXPECT_EQ(node(issue)["state"], "running");

  // Merged into the copy, committed and reviewed again: main fast-forwards to that very commit.
  gitIn(wc, {"fetch", "--quiet", "origin", "main"});
  gitIn(wc, {"-c", "user.name=z", "-c", "user.email=z@x", "merge", "--quiet", "--no-edit", "FETCH_HEAD"});
  const std::string merged = gitIn(wc, {"rev-parse", "HEAD"});
  platform_.PutRow("cards", {{"id", "8d0c2a9e-1b7d-4c1e-9a53-0d7e2c4b8a61"}, {"issue_id", issue}, {"sha", merged},
                             {"dir", "exp/e/card/" + merged.substr(0, 8)}, {"state", "ready"}, {"problems", nullptr},
                             {"probe_summary", nullptr}, {"verified", true}, {"verified_at", nullptr},
                             {"created_at", ""}, {"updated_at", ""}});
  lineageReply done = call("POST", "/dovrel/api/lineage/experiments/e/state",
                           {{"project", "alpha"}, {"to", "finalized"}, {"merge", true}, {"note", "0.1 最好"}});
  ASSERT_EQ(done.status, 200) << done.body << "\n" << dovreld_->Log();
  EXPECT_EQ(done.body["merged"], true);
  EXPECT_EQ(done.body["node"]["final_sha"], merged);
  EXPECT_EQ(done.body["notes"], json::array());
  EXPECT_EQ(gitIn(code(), {"rev-parse", "main"}), merged);

  // The export holds the experiment and its two cards.
  lineageReply exported = call("POST", "/dovrel/api/lineage/export", {{"project", "alpha"}});
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.body["path"], docs_ + "/lineage.json");
  EXPECT_EQ(exported.body["cards"], 2);
  json file = base::ParseJSON(read("lineage.json")).value_or(json());
  EXPECT_EQ(file["format"], "lumbrant-lineage/1");
  EXPECT_EQ(file["experiments"][0]["state"], "finalized");
}

}  // namespace
}  // namespace dovrel::dovreld
