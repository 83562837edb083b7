// `lab remote` against the scripted dovreld: the checks made before anything is sent, the request,
// and how the answer's stream becomes output and an exit code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.h"
#include "base/strings.h"
#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/lab_testing.h"
#include "research/cmd/lab/stream.h"

namespace dovrel::lab {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using testing::Answer;
using Piece = testkit::fakedovreld::Piece;
using RemoteCmd = testing::Lab;
using testing::interruptOn;
using testing::line;
using namespace std::chrono_literals;

// Drives the remote command in process against scripted answers, from bad flags through the
// request body to the final exit code. Tests change vars_ for the environment and tweak_ for the
// hooks in env, script an answer for the remote endpoint on srv_, and then compare the exit code
// and both output streams. Streamed answers are lists of pieces, each with a delay and one line of
// JSON; the output helper encodes bytes in Base64, since JSON text cannot carry arbitrary ones.
json output(std::string_view bytes) { return {{"type", "output"}, {"data", base::Base64Encode(bytes)}}; }

TEST_F(RemoteCmd, BadCommandLinesNeverReachTheService) {
  // Set but empty: the last case below expects this to count as not set.
  vars_["EMPTY"] = "";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Where a command line breaks several rules, the expected text fixes which one is reported: with
  // gpu, machine and run together it is the clash of machine and run.
  const std::vector<Case> cases = {
      {{"--no-sync", "--timeout", "1m"}, "lab remote: 缺少要执行的命令，例如：lab remote -- nvidia-smi\n"},
      {{"--"}, "lab remote: 缺少要执行的命令，例如：lab remote -- nvidia-smi\n"},
      {{"--timeout", "500ms", "--", "x"}, "lab remote: --timeout 至少 1s\n"},
      {{"--timeout", "-1s", "--", "x"}, "lab remote: --timeout 至少 1s\n"},
      {{"--machine", "a", "--run", "b", "--", "x"}, "lab remote: --machine 和 --run 只能用一个\n"},
      {{"--gpu", "4090-24G", "--machine", "a", "--run", "b", "--", "x"}, "lab remote: --machine 和 --run 只能用一个\n"},
      {{"--gpu", "4090-24G", "--run", "b", "--", "x"},
       "lab remote: --gpu 不能和 --run 一起用（--run 已经指定了机器，--gpu 只用来选规格）\n"},
      {{"--gpu", "4090-24G", "--machine", " kq-1 ", "--", "x"},
       "lab remote: --gpu 不能和 --machine 一起用（--machine 已经指定了机器，--gpu 只用来选规格）\n"},
      {{"--gpu", "4090-24G:9", "--", "x"}, "lab remote: --gpu 的卡数要是 1 到 4，例如 --gpu 4090-24G:2\n"},
      {{"--env", "NOEQ", "--", "x"}, "lab remote: --env 要写成 KEY=VALUE（或 KEY= 取本机环境里的值）\n"},
      {{"--env", "EMPTY=", "--", "x"}, "lab remote: --env EMPTY= 要取本机环境变量 EMPTY 的值，但它没有设置\n"},
  };
  for (const Case& c : cases) {
    // The lambda puts the subcommand in front of each case's own arguments.
    testing::ran r = lab([&] {
      std::vector<std::string> a = {"remote"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    const std::string name = base::Join(c.args, " ");
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
  // Blank values do not count as a choice; help is not a failure.
  EXPECT_TRUE(checkMachineFlags(" 4090-24G ", " ", "\t"));
  EXPECT_EQ(lab({"remote", "-h"}).code, 0);
  EXPECT_EQ(lab({"remote", "--bogus", "--", "x"}).code, 1);
  // Checked after the whole table, so it covers the refused lines, the help call and the unknown
  // flag together.
  EXPECT_TRUE(requests().empty());

  // Without a token the command must fail as well; the wording is left open beyond its prefix.
  vars_.erase("TALVORA_TOKEN");
  testing::ran r = lab({"remote", "--", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("lab: "));
}

TEST_F(RemoteCmd, RequestCarriesTheFlags) {
  // Both ids carry stray white space, which must be gone in the request body below.
  vars_["DOVREL_SESSION_ID"] = " s-1 ";
  vars_["TALVORA_TASK_ID"] = "t-9\n";
  vars_["HF_TOKEN"] = "from-here";
  tweak_ = [](env& e) { e.terminalSize = [] { return std::optional(std::pair{200, 50}); }; };
  srv_.On("POST", "/dovrel/api/remote", Answer::NDJSON({{0ms, line({{"type", "exit"}, {"status", 0}})}}));
  // Words after the double dash belong to the remote command, so the second --timeout stays in
  // argv and does not change the limit.
  testing::ran r = lab({"remote", "--timeout", "1m30.5s", "--no-sync", "--gpu", " 4090-24G:2 ", "--env", "A=1",
                        "--env", "HF_TOKEN=", "--", "python3", "-c", "print(1)", "--timeout", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The limit of 1m30.5s is 90.5 seconds and is rounded up to 91. HF_TOKEN= with nothing after the
  // sign takes its value from the local environment.
  EXPECT_EQ(onlyBody(), nlohmann::json({{"cwd", "/home/m/code/x"},
                                        {"argv", {"python3", "-c", "print(1)", "--timeout", "3"}},
                                        {"session_id", "s-1"},
                                        {"task_id", "t-9"},
                                        {"timeout_seconds", 91},
                                        {"cols", 200},
                                        {"rows", 50},
                                        {"sync", false},
                                        {"env", {{"A", "1"}, {"HF_TOKEN", "from-here"}}},
                                        {"gpu", "4090-24G:2"}}));

  // The defaults, and whole seconds for the limit; the command starts at the first word that is
  // not a flag.
  tweak_ = nullptr;
  // Whole seconds stay as they are, 1.2s becomes 2, and both an explicit 0 and a missing flag send
  // 0.
  const std::pair<std::vector<std::string>, int64_t> limits[] = {
      {{"--timeout", "90s"}, 90}, {{"--timeout", "0"}, 0}, {{}, 0}, {{"--timeout", "1.2s"}, 2}};
  for (const auto& [flags, want] : limits) {
    std::vector<std::string> args = {"remote"};
    args.insert(args.end(), flags.begin(), flags.end());
    // No double dash here: nvidia-smi is the first word that is not a flag, so -L after it goes to
    // argv instead of being parsed.
    args.insert(args.end(), {"--run", "r7", "nvidia-smi", "-L"});
    r = lab(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // Requests pile up over the loop, so the newest one is at the back.
    nlohmann::json body = base::ParseJSON(requests().back().body).value();
    EXPECT_EQ(body["timeout_seconds"], want) << base::Join(flags, " ");
    EXPECT_EQ(body["argv"], nlohmann::json({"nvidia-smi", "-L"}));
    EXPECT_EQ(body["run"], "r7");
    EXPECT_EQ(body["sync"], true);
    // With the terminal hook gone, the width falls back to 120 columns.
    EXPECT_EQ(body["cols"], 120);
    // Options that were not given are left out of the body rather than sent empty.
    EXPECT_FALSE(body.contains("env") || body.contains("gpu") || body.contains("machine"));
  }
}

TEST_F(RemoteCmd, StreamBecomesOutputAndExitCode) {
  // The length is spelled out because of the NUL in second place: without it the string would end
  // after the a. The 0xff byte is not valid UTF-8, so the case also shows that output is passed on
  // byte for byte.
  const std::string bytes("a\0b\xff\r\nc", 7);
  // Each case starts with these frames. The ping and the summary must leave no trace in either
  // stream, while the phase and the instance each become one line on standard error.
  const std::vector<Piece> lead = {
      {0ms, line({{"type", "phase"}, {"phase", "ssh"}, {"message", "正在连接 GPU 实例…"}})},
      {0ms, line({{"type", "instance"}, {"name", "kq-7"}, {"spec", "4090-24G"}, {"gpu_amount", 1}, {"reused", true}})},
      {0ms, line({{"type", "ping"}})},
      {0ms, line(output(bytes))},
      {0ms, line({{"type", "summary"}, {"pushed", 3}})},
      {0ms, line(output("tail\n"))},
  };
  struct Case {
    std::string name;
    std::vector<Piece> end;
    int code;
    std::string lastErr;
  };
  // The same frame type leads to two exit codes: the code remote_timeout gives 124, and any other
  // gives 1.
  const json timeout = {{"type", "error"},
                        {"error", {{"code", "remote_timeout"}, {"message", "命令超过 1s 没有结束，已中止。长任务请用 lab run。"}}}};
  const json failed = {{"type", "error"}, {"error", {{"code", "gpu_ssh_failed"}, {"message", "连不上 GPU 实例 kq-7"}}}};
  // In the last case the stream ends with no final frame at all, which must read as a lost
  // connection and not as success.
  const std::vector<Case> cases = {
      {"status 3", {{0ms, line({{"type", "exit"}, {"status", 3}})}}, 3, ""},
      {"status 0", {{0ms, line({{"type", "exit"}, {"status", 0}})}}, 0, ""},
      {"no status", {{0ms, line({{"type", "exit"}})}}, 1, ""},
      {"time-out", {{0ms, line(timeout)}}, 124, "lab: 命令超过 1s 没有结束，已中止。长任务请用 lab run。\n"},
      {"other error", {{0ms, line(failed)}}, 1, "lab: 连不上 GPU 实例 kq-7\n"},
      {"bare error", {{0ms, line({{"type", "error"}})}}, 1, "lab: 远端命令失败（协作服务没有给出原因）\n"},
      // Nothing after the final frame is read.
      {"after exit", {{0ms, line({{"type", "exit"}, {"status", 2}})}, {0ms, line(output("late"))}}, 2, ""},
      {"cut", {}, 1, "lab: 与协作服务的连接中断，远端命令已被终止。\n"},
  };
  for (const Case& c : cases) {
    std::vector<Piece> all = lead;
    all.insert(all.end(), c.end.begin(), c.end.end());
    srv_.On("POST", "/dovrel/api/remote", Answer::NDJSON(all));
    testing::ran r = lab({"remote", "--", "x"});
    EXPECT_EQ(r.code, c.code) << c.name;
    // Output is compared as a whole: the two output frames follow each other with nothing added
    // between them, and the late one is absent.
    EXPECT_EQ(r.out, bytes + "tail\n") << c.name;
    EXPECT_EQ(r.err, "[lab] 正在连接 GPU 实例…\n[lab] 实例 kq-7（4090-24G ×1，复用）\n" + c.lastErr) << c.name;
  }

  // Any status 200 answer is a stream, whatever its type; a line that does not decode ends it.
  Answer plain = Answer::NDJSON({{0ms, line({{"type", "exit"}, {"status", 5}})}});
  plain.content_type = "text/plain";
  srv_.On("POST", "/dovrel/api/remote", plain);
  EXPECT_EQ(lab({"remote", "--", "x"}).code, 5);
  // The exit frame with status 0 comes after the broken line, so a result of 1 shows that reading
  // stopped there.
  srv_.On("POST", "/dovrel/api/remote", Answer::NDJSON({{0ms, "{not json"}, {0ms, line({{"type", "exit"}, {"status", 0}})}}));
  testing::ran r = lab({"remote", "--", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("lab: 协作服务发来无法解析的内容："));
}

TEST_F(RemoteCmd, RefusalsAndUnreachableService) {
  // The answer also carries an error code and details, but the user sees just the message.
  srv_.On("POST", "/dovrel/api/remote",
          Answer::Error(422, "gpu_spec_unknown", "\"x\" 不是已知的 GPU 规格。", R"({"known":["4090-24G"]})"));
  testing::ran r = lab({"remote", "--gpu", "x", "--", "nvidia-smi"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: \"x\" 不是已知的 GPU 规格。\n");
  // This body is plain text and not an error object, so the message falls back to the HTTP status
  // and the body itself.
  srv_.On("POST", "/dovrel/api/remote", Answer::JSON(503, "busy"));
  r = lab({"remote", "--", "nvidia-smi"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: 协作服务返回 503：busy\n");

  // Nothing is expected to answer at this address, so the request fails before there is any
  // status. The message names the address that was tried.
  vars_["DOVRELD_URL"] = "http://127.0.0.1:9";
  r = lab({"remote", "--", "nvidia-smi"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("lab: 连不上协作服务 http://127.0.0.1:9："));
}

TEST_F(RemoteCmd, InterruptEndsWith130) {
  // Mid-stream: the connection is closed, which ends the remote command.
  srv_.On("POST", "/dovrel/api/remote",
          Answer::NDJSON({{0ms, line({{"type", "phase"}, {"phase", "run"}, {"message", "执行：sleep"}})},
                          {60s, line({{"type", "exit"}, {"status", 0}})}}));
  base::Context ctx = base::Context::Background().WithCancel();
  // The buffer watches standard error for this text and cancels the context when it appears. The
  // interrupt therefore falls after the first frame and well before the exit frame, which is 60
  // seconds away.
  interruptOn errBuf("执行：sleep", ctx);
  std::ostream err(&errBuf);
  // The hook hands out the test's own context in place of real signal handling, so no signal has
  // to be sent to the test process.
  tweak_ = [&](env& e) {
    e.err = &err;
    e.notify = [&] { return interrupt{ctx, [ctx] { ctx.Cancel(); }}; };
  };
  testing::ran r = lab({"remote", "--", "sleep", "100"});
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(errBuf.str(), "[lab] 执行：sleep\n[lab] 已取消，远端命令已被终止。\n");

  // Before any answer.
  srv_.On("POST", "/dovrel/api/remote", Answer::JSON(200, "{}", 60s));
  base::Context early = base::Context::Background().WithCancel();
  // Cancelled before the command starts, so the request fails without an answer. The message then
  // says nothing of a remote command having been ended, unlike the one above.
  early.Cancel();
  tweak_ = [&](env& e) { e.notify = [&] { return interrupt{early, [] {}}; }; };
  r = lab({"remote", "--", "sleep", "100"});
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.err, "[lab] 已取消。\n");
}

}  // namespace
}  // namespace dovrel::lab
