/*
 * Checks the client side of the data push against a scripted server that replies with chosen
 * frames. Each test registers an answer for the push address, runs the command in-process through
 * the fixture, and compares its exit code, both output streams or the request body. The cases
 * cover argument parsing, the shortened object names, the printed lines, raw JSON output,
 * refusals, streams that stop early and an interrupt. The answer must be registered before the
 * command runs, and registering again replaces it for the next run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/lab_testing.h"

namespace dovrel::lab {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using testing::Answer;
using Piece = testkit::fakedovreld::Piece;
using DataPush = testing::Lab;
using namespace std::chrono_literals;

std::string frameLine(const json& frame) { return base::MarshalJSON(frame).value(); }

TEST(ShortObject, KeepsShortNamesAndTheDirSuffix) {
  struct row {
    std::string in, want;
  } rows[] = {
      {"0123456789abcdef0123456789abcdef.dir", "01234567…ef.dir"},
      {"0123456789abcdef0123456789abcdef", "01234567…ef"},
      {"0123456789ab", "0123456789ab"},
      {"0123456789ab.dir", "0123456789ab.dir"},
  };
  for (const row& r : rows) EXPECT_EQ(shortObject(r.in), r.want) << r.in;
}

TEST_F(DataPush, FlagsAndPathsMixAndTheRequestCarriesTheSession) {
  // The blanks around both values are there to be trimmed; the body below must carry "s-1" and
  // "t-2".
  vars_["DOVREL_SESSION_ID"] = " s-1 ";
  vars_["TALVORA_TASK_ID"] = "t-2 ";
  srv_.On("POST", "/dovrel/api/data/push", Answer::NDJSON({{0ms, frameLine({{"type", "exit"}, {"status", 0}})}}));
  struct row {
    std::vector<std::string> args;
    json paths;
    bool dry;
  } rows[] = {
      {{"push"}, json::array(), false},
      {{"push", "a", "--dry-run", "b"}, {"a", "b"}, true},
      {{"push", "--", "--dry-run"}, {"--dry-run"}, false},
  };
  for (const row& r : rows) {
    // Drops the previous row's request, so the body read below belongs to this row.
    srv_.ClearRequests();
    srv_.On("POST", "/dovrel/api/data/push", Answer::NDJSON({{0ms, frameLine({{"type", "exit"}, {"status", 0}})}}));
    testing::ran got = lab([&] {
      std::vector<std::string> a = {"data"};
      a.insert(a.end(), r.args.begin(), r.args.end());
      return a;
    }());
    EXPECT_EQ(got.code, 0) << got.err;
    json body = onlyBody();
    EXPECT_EQ(body["paths"], r.paths) << base::Join(r.args, " ");
    EXPECT_EQ(body["dry_run"], r.dry);
    EXPECT_EQ(body["cwd"], "/home/m/code/x");
    EXPECT_EQ(body["session_id"], "s-1");
    EXPECT_EQ(body["task_id"], "t-2");
  }
}

TEST_F(DataPush, ShowsOneLinePerObjectAndTheSummary) {
  const std::string dir = "0123456789abcdef0123456789abcdef.dir";
  std::vector<Piece> lines;
  for (const json& f : std::vector<json>{
           {{"type", "phase"}, {"phase", "data"}, {"message", "正在检查 GPU 机器上的数据…"}},
           {{"type", "instance"}, {"name", "kq-7"}, {"spec", "4090-24G"}, {"gpu_amount", 1}},
           {{"type", "object"}, {"message", "共享缓存里没有对象 x"}, {"object", "ffff"}, {"path", "raw/lost"},
            {"kind", "file"}, {"size", 5}, {"nfiles", 1}, {"state", "missing"}},
           {{"type", "object"}, {"object", dir}, {"path", "data/imgs"}, {"kind", "dir"}, {"size", 1536},
            {"nfiles", 2}, {"state", "pushing"}},
           {{"type", "ping"}},
           {{"type", "object"}, {"object", dir}, {"path", "data/imgs"}, {"kind", "dir"}, {"size", 1536},
            {"nfiles", 2}, {"state", "pushed"}},
           {{"type", "summary"}, {"pushed", 1}, {"missing", 1}, {"bytes", 1536}},
           {{"type", "exit"}, {"status", 1}},
       }) {
    // Delay 0 for every piece: the frames arrive back to back, and the order of the list alone
    // decides the output.
    lines.push_back({0ms, frameLine(f)});
  }
  srv_.On("POST", "/dovrel/api/data/push", Answer::NDJSON(lines));
  testing::ran r = lab({"data", "push"});
  EXPECT_EQ(r.code, 1);
  // Eight frames arrive and two object lines come out, because "pushing" and "ping" print nothing
  // on stdout. The gap after the first label is its own two padding spaces plus the two of the
  // separator, and 1536 bytes are shown as 1.5 KiB.
  EXPECT_EQ(r.out,
            "缺失    raw/lost  ffff  5 B  1 个文件  共享缓存里没有对象 x\n"
            "已推送  data/imgs  01234567…ef.dir  1.5 KiB  2 个文件\n");
  EXPECT_EQ(r.err,
            "[lab] 正在检查 GPU 机器上的数据…\n[lab] 实例 kq-7（4090-24G ×1）\n"
            "[lab] 推送 1，已存在 0，缺失 1，失败 0（1.5 KiB）\n");

  // --json prints the raw frames alone; an error frame is still explained.
  std::vector<Piece> failing(lines.begin(), lines.begin() + 3);
  failing.push_back({0ms, frameLine({{"type", "error"},
                                {"error", {{"code", "data_root_not_mounted"}, {"message", "不是挂载点"}}}})});
  srv_.On("POST", "/dovrel/api/data/push", Answer::NDJSON(failing));
  r = lab({"data", "push", "--json"});
  EXPECT_EQ(r.code, 1);
  std::string want;
  // frameLine gives no line ending; the command writes one after each frame.
  for (const Piece& p : failing) want += p.data + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "lab: 不是挂载点\n");
}

TEST_F(DataPush, RefusalsAndBrokenStreams) {
  on("POST", "/dovrel/api/data/push", 422,
     {{"error", {{"code", "no_dvc_output"}, {"message", "a 不是 DVC 管理的数据（没有对应的 .dvc 文件）。"}}}});
  testing::ran r = lab({"data", "push", "a"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: a 不是 DVC 管理的数据（没有对应的 .dvc 文件）。\n");

  // The stream closes after a ping without an exit frame, so no code was ever settled and the run
  // counts as cut off.
  srv_.On("POST", "/dovrel/api/data/push", Answer::NDJSON({{0ms, frameLine({{"type", "ping"}})}}));
  r = lab({"data", "push"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: 与协作服务的连接中断，推送已被终止。\n");

  srv_.On("POST", "/dovrel/api/data/push", Answer::NDJSON({{0ms, frameLine({{"type", "error"}})}}));
  r = lab({"data", "push"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: 推送数据失败（协作服务没有给出原因）\n");

  // The user's interrupt ends the stream: 130 and the line that says a later push goes on.
  srv_.On("POST", "/dovrel/api/data/push",
          Answer::NDJSON({{0ms, frameLine({{"type", "phase"}, {"phase", "data"}, {"message", "go"}})},
                          {60s, frameLine({{"type", "ping"}})}}));
  base::Context ctx = base::Context::Background().WithCancel();
  // The command gets this test's own context in place of real signal handling, so cancelling ctx
  // from the thread acts like Ctrl-C.
  tweak_ = [&](env& e) { e.notify = [&] { return interrupt{ctx, [ctx] { ctx.Cancel(); }}; }; };
  std::thread stop([&] {
    while (srv_.Requests().empty()) std::this_thread::yield();
    ctx.Cancel();
  });
  r = lab({"data", "push"});
  stop.join();
  EXPECT_EQ(r.code, 130);
  // Only the common start is matched: depending on timing the cancel lands before or after the
  // answer begins, and the two messages differ after this prefix.
  EXPECT_THAT(r.err, HasSubstr("[lab] 已取消"));
}

}  // namespace
}  // namespace dovrel::lab
