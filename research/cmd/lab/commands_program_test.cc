// lab's research commands end to end: the real lab and dovreld (runs on) against the stand-in
// platform and the Git host, on a project made through the project route. Threads, experiments
// and the tree, cards, results and local runs, each as a member types them in a work copy.
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/dovreld/dovreld_testing.h"
#include "research/cmd/lab/lab_testing.h"
#include "testkit/dvc/dvc.h"
#include "testkit/fakeplatform/fakeplatform.h"
#include "testkit/githost/githost.h"

// A namespace of its own: the tests of this folder share translation units in unity builds.
namespace dovrel::lab::commands_program {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using json = nlohmann::json;
namespace fp = testkit::fakeplatform;

const std::string kBin = DOVREL_BIN_DIR;

class Commands : public ::testing::Test, protected dovreld::testing::projectStage {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrepareStage());
    addr_ = dovreld::testing::freeAddr();
    dovreld::testing::ServiceEnv env = stageEnv(addr_);
    env.runs = "true";
    env.more.insert(env.more.end(), {"DOVREL_BIN_DIR=" + kBin, "DOVRELD_SPACE_SWEEP=0"});
    dovreld_ = std::make_unique<dovreld::testing::Dovreld>(tmp_.path(), dovreld::testing::programEnv(platform_, env));
    ASSERT_TRUE(dovreld_->AwaitHealthy()) << dovreld_->Log();
    ASSERT_EQ(post("/dovrel/api/projects", {{"name", "alpha"}, {"title", "Alpha"}}), 201) << dovreld_->Log();
    project_ = root_ + "/projects/alpha";
  }

  void TearDown() override {
    dovreld_.reset();
    EndStage();
  }

  int post(const std::string& path, const json& body) {
    return dovreld::testing::callJSON(client_, addr_, token_, "POST", path, body).status;
  }

  base::ProcessSpec labSpec(std::vector<std::string> args, const std::string& dir) const {
    return testing::labSpec({kBin, addr_, token_, home_}, dir, args);
  }

  // Runs lab in dir to its end.
  testing::ran lab(std::vector<std::string> args, const std::string& dir) {
    return testing::runLab(labSpec(std::move(args), dir), false, base::Context::Background().WithTimeout(2min));
  }

  // Starts lab in dir with both its streams going to the file out (made afresh), so that a test can
  // follow what it writes while it runs.
  base::Result<base::Process> startLab(std::vector<std::string> args, const std::string& dir, const std::string& out) {
    base::Result<base::UniqueFd> fd = base::Open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return base::Fail(fd.error());
    base::ProcessSpec spec = labSpec(std::move(args), dir);
    spec.stdout_to = base::Output::Fd(fd->get());
    spec.stderr_to = base::Output::Fd(fd->get());
    return base::Process::Start(spec);
  }

  // Runs git in dir; the trimmed output.
  std::string gitIn(const std::string& dir, std::vector<std::string> args) {
    base::ProcessSpec spec{.argv = {"git"}, .env = {"PATH=/usr/bin:/bin", "HOME=" + home_, "GIT_CONFIG_NOSYSTEM=1"}};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = dir;
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Capture();
    auto out = base::Run(base::Context::Background().WithTimeout(1min), spec);
    return out ? std::string(base::TrimSpace(out->stdout_text)) : "<" + out.error().message() + ">";
  }

  // Commits a file in a work copy.
  void commit(const std::string& dir, const std::string& file, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + file, text, 0644));
    gitIn(dir, {"add", file});
    gitIn(dir, {"-c", "user.name=z", "-c", "user.email=z@x", "commit", "--quiet", "-m", file});
  }

  // Makes thread lr and experiment slug through lab; the experiment's work copy.
  std::string experiment(const std::string& slug) {
    if (!threadMade_) {
      testing::ran t = lab({"thread", "new", "lr", "--metric", "val/acc"}, project_);
      EXPECT_EQ(t.code, 0) << t.err << dovreld_->Log();
      threadMade_ = true;
    }
    testing::ran e = lab({"exp", "new", slug, "--thread", "lr", "--json"}, project_);
    EXPECT_EQ(e.code, 0) << e.err << dovreld_->Log();
    return base::ParseJSON(e.out).value_or(json::object())["work_copy"].value("path", "");
  }

  std::string addr_, project_;
  std::unique_ptr<dovreld::testing::Dovreld> dovreld_;
  bool threadMade_ = false;
  base::http::Client client_{base::http::ClientOptions{.timeout = 2min, .env_proxy = false, .keep_alive = false}};
};

TEST_F(Commands, ThreadsExperimentsAndTheTree) {
  testing::ran r = lab({"thread", "new", "lr", "--title", "学习率", "--metric", "val/acc"}, project_);
  ASSERT_EQ(r.code, 0) << r.err << dovreld_->Log();
  threadMade_ = true;
  EXPECT_THAT(r.out, MatchesRegex("建好了线 lr（LAB-[0-9]+）。\n"
                                  "  写了 " + project_ + "/docs/threads/lr/idea.md\n"
                                  "  写了 " + project_ + "/docs/threads/lr/plan.md\n"
                                  "下一步：.*\n"));
  EXPECT_TRUE(base::Stat(project_ + "/docs/threads/lr/idea.md"));

  r = lab({"exp", "new", "base", "--thread", "lr", "--change", "学习率 1e-4"}, project_);
  ASSERT_EQ(r.code, 0) << r.err << dovreld_->Log();
  EXPECT_THAT(r.out, StartsWith("建好了实验 base（LAB-"));
  EXPECT_THAT(r.out, HasSubstr("，分支 exp/base，起点 "));
  const std::string other = experiment("other");
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(gitIn(other, {"rev-parse", "--abbrev-ref", "HEAD"}), "exp/other");

  // An edge made from inside a work copy starts at that copy's experiment.
  r = lab({"exp", "link", "compares_to", "base", "--note", "同一数据"}, other);
  EXPECT_EQ(r.code, 0) << r.err << dovreld_->Log();

  // A child of base, and commands whose experiment or thread is the work copy's own ("-").
  r = lab({"exp", "new", "child", "--thread", "lr", "--from", "base"}, project_);
  ASSERT_EQ(r.code, 0) << r.err << dovreld_->Log();
  r = lab({"exp", "note", "--", "--lr 要小", "--project", "alpha"}, other);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "记下了你对实验 other 的解读。\n");
  r = lab({"thread", "mode", "hard"}, other);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "线 lr 现在是硬档：非冒烟的 lab run 和定稿都要求当前提交有已核的方法卡。\n");
  r = lab({"thread", "notes"}, other);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "线 lr（LAB-1）：学习率 · 进行中\n"
            "北极星指标：val/acc（越大越好）\n"
            "目前最好：还没有保留的实验有数值\n"
            "尝试（新到旧）：\n"
            "- child → 还没有结果 · 在做\n"
            "- other → 还没有结果 · 在做 ｜AI：--lr 要小\n"
            "- base 学习率 1e-4 → 还没有结果 · 在做\n");

  // The views from the project and from inside a work copy.
  r = lab({"thread", "list"}, project_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "LAB-1      lr                       进行中        实验 3  学习率\n");
  r = lab({"exp", "list"}, other);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "线 lr（LAB-1，进行中）\n"
            "  base  LAB-2  计划中  运行 0（成功 0）\n"
            "    child  LAB-4  计划中  运行 0（成功 0）\n"
            "  other  LAB-3  计划中  运行 0（成功 0）\n");
  r = lab({"exp", "status"}, other);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("实验 other（LAB-3）：计划中，other\n  线      lr\n  对比      base\n  分支    exp/other\n"))
      << r.out;

  // The service's refusals reach the member as its messages.
  struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"thread", "new", "lr"}, "lab: 这个项目里已经有叫 lr 的线（LAB-1）。\n"},
      {{"exp", "new", "main", "--thread", "lr"},
       "lab: slug \"main\" 只能用小写字母、数字和单个连字符，最长 40 个字符，不能是 main。\n"},
      {{"exp", "new", "x", "--thread", "nope"}, "lab: "},
  };
  for (const auto& c : refusals) {
    r = lab(c.args, project_);
    EXPECT_EQ(r.code, 1) << c.args[2];
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.args[2];
  }
}


// The id a run start reported, or "".
std::string startedID(const std::string& out) {
  const std::string head = "已启动运行 ";
  const size_t at = out.find(head);
  if (at == std::string::npos) return "";
  const size_t from = at + head.size();
  return out.substr(from, out.find("（", from) - from);
}

TEST_F(Commands, LocalRunsWaitListAndStop) {
  const std::string wc = experiment("e");
  ASSERT_FALSE(wc.empty());
  // Where the run's program can see it: its sandbox hides the machine's /tmp.
  const std::string go = wc + "/.go";

  // --wait copies the log as it grows and ends with the code of a killed program.
  const std::string outFile = tmp_.path() + "/lab.out";
  base::Result<base::Process> p = startLab(
      {"run", "--wait", "--", "sh", "-c", "echo step 1; while [ ! -e " + go + " ]; do sleep 0.1; done; echo step 2; kill -9 $$"},
      wc, outFile);
  ASSERT_TRUE(p) << p.error().message();
  auto written = [&] { return base::ReadRegularFile(outFile).value_or(""); };
  ASSERT_TRUE(base::Eventually([&] { return written().find("step 1\n") != std::string::npos; }))
      << written() << dovreld_->Log();
  EXPECT_EQ(written().find("step 2"), std::string::npos);
  ASSERT_TRUE(base::WriteFileAtomic(go, "", 0644));
  base::Result<base::ExitStatus> st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 137) << written() << dovreld_->Log();
  EXPECT_THAT(written(), HasSubstr("step 1\nstep 2\n运行结束，被信号 SIGKILL 终止，失败\n"));
  const std::string killed = startedID(written());
  ASSERT_FALSE(killed.empty()) << written();

  // A run left going: started at once, listed with the ended one, then stopped.
  testing::ran r = lab({"run", "--name", "长跑", "--", "sleep", "300"}, wc);
  ASSERT_EQ(r.code, 0) << r.err << dovreld_->Log();
  const std::string id = startedID(r.out);
  ASSERT_FALSE(id.empty()) << r.out;
  EXPECT_THAT(r.out, HasSubstr("运行目录：" + project_ + "/outputs/" + id + "\n"));
  r = lab({"run", "list"}, wc);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("编号"));
  EXPECT_THAT(r.out, MatchesRegex("(.|\n)*" + id + " +运行中 +本机 +- +[-0-9: ]+ +长跑 +sleep 300\n(.|\n)*")) << r.out;
  EXPECT_THAT(r.out, MatchesRegex("(.|\n)*" + killed + " +\\S+ +本机 +否 .*\n(.|\n)*")) << r.out;
  r = lab({"run", "stop", id}, wc);
  EXPECT_EQ(r.code, 0) << r.err << dovreld_->Log();
  EXPECT_THAT(r.out, StartsWith("已停止运行 " + id + "：运行结束")) << r.out;
  r = lab({"run", "status", id}, wc);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("运行 " + id + "  [已结束]\n  名称：长跑\n")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\n  成功：否\n")) << r.out;

  // A folder outside every work copy, or an unknown run, is the service's refusal.
  r = lab({"run", "--", "true"}, project_);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: 没有找到包含当前目录的工作副本（" + project_ + "）。\n");
  r = lab({"run", "stop", "20000101-000000-0000"}, wc);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: 找不到运行 20000101-000000-0000。\n");
}

// Ctrl-C while lab run --wait follows a run ends the wait, not the run: lab says so and how to
// stop it, and ends with the interrupt's status; the run goes on until it is stopped.
TEST_F(Commands, InterruptedWaitLeavesTheRunGoing) {
  const std::string wc = experiment("e");
  ASSERT_FALSE(wc.empty());
  const std::string outFile = tmp_.path() + "/lab.out";
  base::Result<base::Process> p = startLab({"run", "--wait", "--", "sh", "-c", "echo going; sleep 300"}, wc, outFile);
  ASSERT_TRUE(p) << p.error().message();
  auto written = [&] { return base::ReadRegularFile(outFile).value_or(""); };
  ASSERT_TRUE(base::Eventually([&] { return written().find("going\n") != std::string::npos; }))
      << written() << dovreld_->Log();
  const std::string id = startedID(written());
  ASSERT_FALSE(id.empty()) << written();
  ASSERT_TRUE(p->Signal(SIGINT));
  base::Result<base::ExitStatus> st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, 0) << written();
  EXPECT_EQ(st->code, 130) << written();
  EXPECT_THAT(written(), HasSubstr("[lab] 不再等待；运行 " + id + " 还在继续（lab run status " + id +
                                   " 查看）。要停止它：lab run stop " + id + "\n"));

  testing::ran r = lab({"run", "status", id}, wc);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("运行 " + id + "  [运行中]\n")) << r.out;
  r = lab({"run", "stop", id}, wc);
  EXPECT_EQ(r.code, 0) << r.err << dovreld_->Log();
}

TEST_F(Commands, ResultsOfARunThatUsedTheMetricsModule) {
  const std::string wc = experiment("e");
  ASSERT_FALSE(wc.empty());
  testing::ran r = lab({"results", "logger"}, wc);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lab({"results", "logger"}, wc).out.find("已是最新") != std::string::npos, true);
  r = lab({"run", "--wait", "--", "python3", "-c",
           "from lumbrant_metrics import Run\n"
           "r = Run()\n"
           "r.params(lr=0.1)\n"
           "r.log(1, split='train', loss=0.5)\n"
           "r.log(2, split='train', loss=0.25)\n"},
          wc);
  ASSERT_EQ(r.code, 0) << r.out << r.err << dovreld_->Log();
  const std::string id = startedID(r.out);
  ASSERT_FALSE(id.empty()) << r.out;
  r = lab({"results", "metrics", id, "20000101-000000-0000"}, wc);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex(id + "：2 行\n"
                                       "  train/loss +2 点  最后 0.25（第 2 步）  最大 0.5（第 1 步）  最小 0.25（第 2 步）\n"
                                       "  参数：lr=0.1\n"
                                       "\n20000101-000000-0000：找不到这次运行。\n"))
      << r.out;
  r = lab({"results", "summary", "--thread", "LAB-1", "--metric", "train/loss", "--goal", "min", "--all"}, wc);
  // The thread's summary takes the experiment's latest successful run.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "| 实验 | train/loss ↓ | 运行 |\n| --- | --- | --- |\n| LAB-2 e | 0.25 | " + id + " |\n\n"
            "其余参数相同：lr=0.1。\n\n"
            "指标取每个实验最近一次成功运行中 train/loss 的最小值；括号里是相对派生来源的差。\n");
}

TEST_F(Commands, CardsOfAnExperimentCommit) {
  const std::string wc = experiment("e");
  ASSERT_FALSE(wc.empty());
  commit(wc, "train.py", "lr = 0.1\n");
  const std::string head = gitIn(wc, {"rev-parse", "HEAD"});

  testing::ran r = lab({"card", "list"}, wc);
  ASSERT_EQ(r.code, 0) << r.err << dovreld_->Log();
  EXPECT_THAT(r.out, MatchesRegex("实验 e（LAB-[0-9]+）的方法卡（软档）：\n  （还没有，lab card 开一张）\n")) << r.out;
  r = lab({"card", "notes"}, wc);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: 实验 e 还没有方法卡，先 lab card。\n");

  // Opening prints the writing instructions; the card is then listed at the head commit.
  r = lab({"card"}, wc);
  ASSERT_EQ(r.code, 0) << r.err << dovreld_->Log();
  EXPECT_FALSE(r.out.empty());
  r = lab({"card", "list"}, wc);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n  " + head.substr(0, 8) + "  ")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("最新")) << r.out;
  EXPECT_EQ(lab({"card", "notes"}, wc).out, "方法卡 " + head.substr(0, 8) + " 还没有批注。\n");

  // An unwritten card does not pass its check.
  r = lab({"card", "check"}, wc);
  EXPECT_EQ(r.code, 1) << r.out << dovreld_->Log();
  EXPECT_THAT(r.out, StartsWith("方法卡（" + head.substr(0, 8) + "）没通过检查，")) << r.out;
  EXPECT_EQ(r.err, "lab: 改完再 lab card check（改了探针先 lab probe）。\n");
}

}  // namespace
}  // namespace dovrel::lab::commands_program
