// `lab run` against the scripted dovreld: what each form sends, the texts it prints, following a
// run's log, and the remote start's progress stream with its interrupt.
#include "research/cmd/lab/run.h"

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/eventually.h"
#include "base/files.h"
#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/lab_testing.h"
#include "research/cmd/lab/stream.h"

namespace dovrel::lab {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using testing::Answer;
using Piece = testkit::fakedovreld::Piece;
using RunCmd = testing::Lab;
using testing::interruptOn;
using testing::line;
using namespace std::chrono_literals;

// Builds one run in the service's JSON form, by default a local run still in progress: the finish
// fields are null, and the directory, unit and tag are derived from id. Tests overwrite single
// keys on the returned copy to get finished or remote runs. The 16-digit snapshot lets the report
// test see it cut to seven digits.
json runJSON(std::string id, std::string state) {
  return {{"run_id", id},
          {"state", state},
          {"name", ""},
          {"member", "zhang"},
          {"issue_identifier", "DEV-1"},
          {"work_copy_dir", "dev-1"},
          {"dir", "/runs/" + id},
          {"unit", "lab-run-" + id},
          {"command", {{"argv", {"python3", "train.py"}}, {"cwd", "/home/m/code/x"}}},
          {"repos", json::array({{{"dir", "."}, {"tag", "run/" + id}, {"snapshot", "0123456789abcdef"},
                                  {"snapshot_is_head", false}, {"pushed", true}, {"excluded", 2}}})},
          {"started_at", "2026-12-15T09:30:05+08:00"},
          {"finished_at", nullptr},
          {"exit_status", nullptr},
          {"signal", ""},
          {"notes", json::array()},
          {"mode", "local"},
          {"success", nullptr},
          {"instance", nullptr},
          {"remote_dir", ""},
          {"pull", nullptr},
          {"stalled_suspect", false}};
}

TEST_F(RunCmd, LocalStartSendsTheRequestAndReports) {
  // The spaces around the id are deliberate: the body below must carry it trimmed, as "s-1".
  vars_["DOVREL_SESSION_ID"] = " s-1 ";
  // Each entry is split at its first "=", so B keeps "x=y". The entry with an empty name and the
  // one without "=" are dropped, and the later A=2 replaces A=1.
  tweak_ = [](env& e) { e.environment = [] { return std::vector<std::string>{"A=1", "B=x=y", "=bad", "junk", "A=2"}; }; };
  on("POST", "/dovrel/api/runs", 201, {{"run", runJSON("20261215-093005-ab12", "running")}});
  testing::ran r = lab({"run", "--smoke", "--env", "K=v", "--", "python3", "train.py", "--lr", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Arguments after "--" pass through untouched, so "--lr" is not read as a flag of lab. K=v from
  // --env goes to remote_env only, while --smoke puts LAB_SMOKE=1 into both environments and also
  // supplies the name.
  EXPECT_EQ(onlyBody(), nlohmann::json({{"cwd", "/home/m/code/x"},
                                        {"argv", {"python3", "train.py", "--lr", "1"}},
                                        {"name", "smoke"},
                                        {"env", {{"A", "2"}, {"B", "x=y"}, {"LAB_SMOKE", "1"}}},
                                        {"session_id", "s-1"},
                                        {"cols", 120},
                                        {"rows", 40},
                                        {"remote_env", {{"K", "v"}, {"LAB_SMOKE", "1"}}},
                                        {"smoke", true}}));
  // A start may be answered by a single JSON object, as here, or by a stream of JSON lines, as in
  // RemoteStartShowsProgress, so the request has to accept both.
  EXPECT_EQ(requests()[0].Header("Accept"), "application/x-ndjson, application/json");
  EXPECT_EQ(r.out,
            "已启动运行 20261215-093005-ab12（单元 lab-run-20261215-093005-ab12）\n"
            "运行目录：/runs/20261215-093005-ab12\n"
            "  代码 run/20261215-093005-ab12 = 0123456（已推送，排除 2 个大文件）\n"
            "日志：tail -f /runs/20261215-093005-ab12/output.log\n"
            "状态：lab run status 20261215-093005-ab12  停止：lab run stop 20261215-093005-ab12\n");

  // A refusal is explained; --json prints the raw answer instead of the report.
  srv_.On("POST", "/dovrel/api/runs", Answer::Error(404, "not_found", "当前目录不在你的工作副本里，先 lab checkout。"));
  // With --json the error body goes to stdout for scripts, while the readable message still goes
  // to stderr and the exit code stays 1.
  r = lab({"run", "--json", "--", "true"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("\"not_found\""));
  EXPECT_EQ(r.err, "lab: 当前目录不在你的工作副本里，先 lab checkout。\n");
}

TEST_F(RunCmd, UsageErrorsSendNothing) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run"}, "lab run: 缺少要运行的命令，例如：lab run -- python train.py\n"},
      {{"run", "--gpu", "4090-24G:5", "--", "x"}, "lab run: --gpu 的卡数要是 1 到 4，例如 --gpu 4090-24G:2\n"},
      {{"run", "--env", "1A=x", "--", "x"}, "lab run: --env 的变量名 \"1A\" 不合法（字母、数字、下划线，不以数字开头）\n"},
      {{"run", "--env", "UNSET_HERE=", "--", "x"}, "lab run: --env UNSET_HERE= 要取本机环境变量 UNSET_HERE 的值，但它没有设置\n"},
      {{"run", "status", "a", "b"}, "用法：lab run status <运行编号> [--issue DEV-12]\n"},
      {{"run", "stop", "--issue", "DEV-1"}, "用法：lab run stop <运行编号> [--issue DEV-12]\n"},
      {{"run", "pull"}, "用法：lab run pull <运行编号> [--all | --include 模式…] [--issue DEV-12]\n"},
      {{"run", "pull", "r1", "--all", "--include", "*.pt"}, "lab run pull: --all 与 --include 只能用一个\n"},
      {{"run", "list", "x", "y"}, "lab run list: 多余的参数 x y\n"},
  };
  for (const auto& c : cases) {
    testing::ran r = lab(c.args);
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after the loop, so a request sent by any of the cases would show up here.
  EXPECT_TRUE(requests().empty());
  // Asking for help is not an error: the code is 0, though the usage text still goes to stderr.
  testing::ran help = lab({"run", "list", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, usageText());
}

// Covers how a run is looked up: --issue names the issue in the query or body, and without it the
// current directory is sent as cwd. The two are not sent together.
TEST_F(RunCmd, FormsSendTheirScope) {
  json run = runJSON("r1", "finished");
  run["exit_status"] = 0;
  run["finished_at"] = "2026-12-15T10:00:00+08:00";
  on("GET", "/dovrel/api/runs/r1", 200, {{"run", run}});
  on("POST", "/dovrel/api/runs/r1/stop", 200, {{"run", run}});
  on("POST", "/dovrel/api/runs/r1/pull", 200, {{"run", run}});
  // The run id may stand before or after the flags.
  for (const auto& args : {std::vector<std::string>{"run", "status", "--issue", "DEV-12", "r1"},
                           std::vector<std::string>{"run", "status", "r1", "--issue", "DEV-12"}}) {
    // Cleared on each pass so that the size check and requests()[0] refer to this invocation
    // alone.
    srv_.ClearRequests();
    testing::ran r = lab(args);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].path, "/dovrel/api/runs/r1");
    // The status form adds pull=1 to its query; the polling done by --wait sends no such
    // parameter.
    EXPECT_EQ(requests()[0].raw_query, "issue=DEV-12&pull=1");
  }
  srv_.ClearRequests();
  testing::ran r = lab({"run", "stop", "r1"});
  EXPECT_EQ(r.out, "已停止运行 r1：运行结束，退出状态 0\n");
  EXPECT_EQ(onlyBody(), nlohmann::json({{"cwd", "/home/m/code/x"}}));
  srv_.ClearRequests();
  r = lab({"run", "pull", "r1", "--include", "a/*.pt", "--include", "b", "--issue", "DEV-1"});
  EXPECT_EQ(r.out, "拉取完成\n运行目录：/runs/r1\n");
  // Repeated --include flags collect into one list in the order given, and cwd is absent because
  // --issue was used.
  EXPECT_EQ(onlyBody(), nlohmann::json({{"issue", "DEV-1"}, {"include", {"a/*.pt", "b"}}}));
}

// Pins the mapping from a run's end to the text and to lab's own exit code. Codes above 255 are
// capped, so 300 gives 255. A known signal with no usable exit status gives 128 plus its number,
// so SIGKILL gives 137, while an unknown name such as SIG16 gives 1. A recorded status of 143 wins
// over the signal beside it, and a lost run gives 1 even when its exit status is 0.
TEST(RunText, EndTextAndExitCode) {
  struct {
    std::string state, mode;
    std::optional<int64_t> exit;
    std::string signal;
    std::string text;
    int code;
  } cases[] = {
      {"finished", "local", 0, "", "运行结束，退出状态 0", 0},
      {"finished", "local", 300, "", "运行结束，退出状态 300", 255},
      {"finished", "local", 143, "SIGTERM", "运行结束，退出状态 143（收到 SIGTERM 后退出）", 143},
      {"finished", "local", std::nullopt, "SIGKILL", "运行结束，被信号 SIGKILL 终止", 137},
      {"finished", "local", -1, "SIGKILL", "运行结束，被信号 SIGKILL 终止", 137},
      {"finished", "local", std::nullopt, "SIG16", "运行结束，被信号 SIG16 终止", 1},
      {"finished", "local", std::nullopt, "", "运行结束，程序没有运行起来（见 lab run status 的说明）", 1},
      {"lost", "remote", 0, "", "运行已中断：协作服务联系不上运行（实例已停止或释放，或长时间连不上）", 1},
      {"lost", "local", std::nullopt, "", "运行已中断：单元不在运行，清单里没有记录结束（包装进程被杀或机器重启）", 1},
  };
  for (const auto& c : cases) {
    dovrelapi::Run r{.state = c.state, .exit_status = c.exit, .signal = c.signal, .mode = c.mode};
    EXPECT_EQ(endText(r), std::make_pair(c.text, c.code)) << c.text;
  }
}

TEST(RunText, ListCutsLongCommandsAndAligns) {
  dovrelapi::Run a{.run_id = "r1", .state = "running", .name = "基线", .started_at = "2026-12-15T09:30:05+08:00"};
  // Exactly 60 characters is the longest command that is shown whole.
  a.command.argv = {std::string(60, 'x')};
  dovrelapi::Run b{.run_id = "r22", .state = "odd", .started_at = "bad", .mode = "remote", .success = false};
  // This is 61 characters, so it is cut to 59 plus the ellipsis: the Chinese character and 58 of
  // the y's. The count is by character, as that first one alone takes three bytes in UTF-8.
  b.command.argv = {"说" + std::string(60, 'y')};
  // Padding also counts characters, not screen columns: "编号" and "r1" both get one space to match
  // the three of "r22", plus the gap of two. An unknown state or an unparsable time is printed as
  // it came, and an unset success shows as "-".
  EXPECT_EQ(runTable({a, b}),
            "编号   状态   模式  成功  开始时间                 名称  命令\n"
            "r1   运行中  本机  -   2026-12-15 09:30:05  基线  " + std::string(60, 'x') + "\n"
            "r22  odd  远端  否   bad                      说" + std::string(58, 'y') + "…\n");
}

TEST(RunText, DetailShowsTenRemoteOnlyFiles) {
  dovrelapi::Run r{.run_id = "r1", .state = "running", .dir = "/runs/r1", .started_at = "2026-12-15T09:30:05Z"};
  r.pull = dovrelapi::RunPullSum{.state = "partial", .count = 3, .remote_only = 12};
  json files = json::array();
  // Twelve files are two more than the listing shows, so entries 0 to 9 appear and the rest become
  // a count. 1536 bytes divided by 1024 gives the 1.5 KiB expected below.
  for (int i = 0; i < 12; ++i) files.push_back({{"path", "ckpt/" + std::to_string(i) + ".pt"}, {"size", 1536}});
  // The branches are given with b before a, yet they must print sorted by name. The commit is cut
  // to seven digits and an empty one prints as "（无）".
  r.manifest = {{"pid", 42}, {"pull", {{"remote_only", files}}}, {"main_branches", {{"b/code", ""}, {"a/code", "abcdef123"}}}};
  const std::string text = printRun(r);
  EXPECT_THAT(text, HasSubstr("  拉取：运行中定期拉取，已拉取 3 次\n"
                              "  留在远端：12 个文件（lab run pull r1 --all 或 --include 模式 拉回）\n"
                              "    ckpt/0.pt（1.5 KiB）\n"));
  EXPECT_THAT(text, HasSubstr("    ckpt/9.pt（1.5 KiB）\n    ……还有 2 个\n  进程号：42\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("ckpt/10.pt")));
  EXPECT_THAT(text, HasSubstr("  主分支：a/code=abcdef1 b/code=（无）\n"));
}

TEST_F(RunCmd, WaitFollowsTheGrowingLogAndExitsWithTheRunsCode) {
  testing::TempDir dir;
  const std::string id = "20261215-093005-ab12";
  json started = runJSON(id, "running");
  // The command reads output.log from the directory named in the start answer, so that directory
  // must be the one this test writes to.
  started["dir"] = dir.path();
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/output.log", "step 1\n", 0644));
  on("POST", "/dovrel/api/runs", 201, {{"run", started}});
  on("GET", "/dovrel/api/runs/" + id, 200, {{"run", started}});
  tweak_ = [](env& e) { e.run_poll = 5ms; };

  testing::ran r;
  // The command blocks until the run ends, so it runs on its own thread while the test plays the
  // service. r belongs to that thread until the join.
  std::thread cmd([&] { r = lab({"run", "--wait", "--", "python3", "train.py"}); });
  // The start itself is one request, so a count of two means that polling has begun.
  ASSERT_TRUE(base::Eventually([&] { return requests().size() >= 2; }));
  {
    // Append mode leaves "step 1" in place, as a growing log would; truncating it would break the
    // follower's position.
    std::ofstream log(dir.path() + "/output.log", std::ios::app);
    log << "step 2\n";
  }
  ASSERT_TRUE(base::Eventually([&] { return requests().size() >= 4; }));
  json ended = started;
  ended["state"] = "finished";
  // exit_status stays null, so the exit code must come from the signal: 128 + 9 = 137.
  ended["signal"] = "SIGKILL";
  ended["finished_at"] = "2026-12-15T10:00:00+08:00";
  ended["success"] = false;
  // Replaces the earlier answer for the same path; the next poll sees the finished state, which
  // lets the command return.
  on("GET", "/dovrel/api/runs/" + id, 200, {{"run", ended}});
  cmd.join();
  EXPECT_EQ(r.code, 137) << r.err;
  EXPECT_THAT(r.out, HasSubstr("step 1\nstep 2\n运行结束，被信号 SIGKILL 终止，失败\n"));
  EXPECT_EQ(requests().back().raw_query, "cwd=%2Fhome%2Fm%2Fcode%2Fx");
}

TEST_F(RunCmd, RemoteStartShowsProgress) {
  json frames[] = {
      {{"type", "phase"}, {"phase", "run_id"}, {"message", " r9 "}},
      {{"type", "phase"}, {"phase", "gpu"}, {"message", "正在准备 GPU 实例…"}},
      {{"type", "phase"}, {"phase", "quiet"}, {"message", ""}},
      {{"type", "ping"}},
      {{"type", "instance"}, {"name", "kq-7"}, {"spec", "4090-24G"}, {"gpu_amount", 2},
       {"gpus", {"GPU 0: NVIDIA GeForce RTX 4090 (UUID: GPU-1)"}}, {"powered_on", true}},
  };
  std::vector<Piece> lines;
  // Each frame becomes one line with no delay. These lines are the shared opening of the
  // successful, failed and cut-off streams below.
  for (const json& f : frames) lines.push_back({0ms, line(f)});
  json run = runJSON("r9", "running");
  run["mode"] = "remote";
  run["instance"] = {{"name", "kq-7"}, {"spec", "4090-24G"}, {"gpu_amount", 2}};
  run["remote_dir"] = "/root/runs/r9";
  std::vector<Piece> ok = lines;
  ok.push_back({0ms, line({{"type", "run"}, {"run", run}})});
  srv_.On("POST", "/dovrel/api/runs", Answer::NDJSON(ok));
  testing::ran r = lab({"run", "--gpu", "4090-24G:2", "--", "python3", "train.py"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Progress goes to stderr and leaves stdout to the final report. The run id is trimmed, the
  // empty message and the ping print nothing, and the card name is taken from the GPU line without
  // its index and UUID.
  EXPECT_EQ(r.err,
            "[lab] 运行 r9\n[lab] 正在准备 GPU 实例…\n"
            "[lab] 实例 kq-7（4090-24G ×2，NVIDIA GeForce RTX 4090，已开机）\n");
  EXPECT_THAT(r.out, HasSubstr("GPU：kq-7（4090-24G ×2），远端目录 /root/runs/r9\n"));

  // A failed start names the run recorded as failed.
  std::vector<Piece> failed = lines;
  failed.push_back({0ms, line({{"type", "error"},
                               {"error", {{"code", "gpu_ssh_failed"}, {"message", "连不上 GPU 实例 kq-7：超时"},
                                          {"details", {{"run_id", "r9"}}}}}})});
  srv_.On("POST", "/dovrel/api/runs", Answer::NDJSON(failed));
  // No --gpu here: the answer is read as a stream because of what the service sent, not because of
  // the flags.
  r = lab({"run", "--", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("lab: 连不上 GPU 实例 kq-7：超时\n运行 r9 已记为失败（lab run status r9 查看）\n"));

  // A stream that ends without its final frame is a broken connection, or a detach after the
  // user's interrupt; a line that does not decode ends it at once.
  srv_.On("POST", "/dovrel/api/runs", Answer::NDJSON(lines));
  r = lab({"run", "--", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("lab: 与协作服务的连接中断，运行可能还在准备；用 lab run status r9 查看。\n"));

  // The second piece is held back for 60 seconds, so the stream is still open when the interrupt
  // comes and the command must leave without waiting for it.
  std::vector<Piece> slow = {lines[0], {60s, line({{"type", "ping"}})}};
  srv_.On("POST", "/dovrel/api/runs", Answer::NDJSON(slow));
  base::Context ctx = base::Context::Background().WithCancel();
  // The command's own first progress line sets off the interrupt through ctx, so the interrupt
  // cannot come before the run id is known and no timing is guessed.
  interruptOn errBuf("[lab] 运行 r9", ctx);
  std::ostream err(&errBuf);
  tweak_ = [&](env& e) {
    e.err = &err;
    e.notify = [&] { return interrupt{ctx, [ctx] { ctx.Cancel(); }}; };
  };
  r = lab({"run", "--", "x"});
  // Detaching is the user's choice and the run goes on, so this is success, unlike the broken
  // connection above.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(errBuf.str(), "[lab] 运行 r9\n已断开显示，运行继续准备；用 lab run status r9 查看。\n");
  // The hook refers to err and to the cancelled ctx; left in place, it would start the next
  // command already interrupted and keep its messages out of r.err.
  tweak_ = nullptr;

  srv_.On("POST", "/dovrel/api/runs", Answer::NDJSON({{0ms, "  "}, {0ms, "{not json"}}));
  r = lab({"run", "--", "x"});
  EXPECT_EQ(r.code, 1);
  // Only the start is compared, since the decoder's own detail follows it.
  EXPECT_THAT(r.err, ::testing::StartsWith("lab: 协作服务发来无法解析的内容："));
}

}  // namespace
}  // namespace dovrel::lab
