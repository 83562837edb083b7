// `lab card` and `lab probe` against the scripted dovreld; the probes run for real with python3
// in a worktree of a real git repository.
#include "research/cmd/lab/card.h"

#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/cmd/lab/lab_testing.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's variable.
extern char** environ;

namespace dovrel::lab {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using Card = testing::Lab;
using namespace std::chrono_literals;

// Builds one list entry in the flat form the service sends, with the card's keys beside behind and
// abs_dir.
json card(std::string id, std::string sha, std::string state, bool verified, int behind, std::string dir) {
  return {{"id", id},         {"sha", sha},          {"state", state}, {"verified", verified},
          {"behind", behind}, {"abs_dir", dir}};
}

TEST_F(Card, ListNotesAndCheck) {
  testing::TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/c2", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tmp.path() + "/c2/notes.md", "图 2 的坐标轴不对。\n", 0644));
  // The three cards cover the label cases: ready and verified, ready but unverified, and an
  // unknown state whose commit left the branch. The first two share the prefix abcdef, and the
  // last sha is shorter than the eight characters normally shown.
  json list = {{"experiment", {{"slug", "e1"}, {"identifier", "DEV-2"}}},
               {"card_mode", "hard"},
               {"source", "work_copy"},
               {"cards",
                {card("c1", "abcdef0123", "ready", true, 0, tmp.path() + "/c1"),
                 card("c2", "abcdef9999", "ready", false, 3, tmp.path() + "/c2"),
                 card("c3", "1234", "odd", false, -1, tmp.path() + "/c3")}}};
  on("GET", "/dovrel/api/cards", 200, list);
  testing::ran r = lab({"card", "list", "--issue", "DEV-2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(requests()[0].raw_query, "cwd=%2Fhome%2Fm%2Fcode%2Fx&issue=DEV-2");
  EXPECT_EQ(r.out, "实验 e1（DEV-2）的方法卡（硬档）：\n"
                   "  abcdef01  已核             最新         " + tmp.path() + "/c1\n"
                   "  abcdef99  待核             落后 3 个提交   " + tmp.path() + "/c2\n"
                   "  1234                 提交已不在分支上   " + tmp.path() + "/c3\n");

  // A prefix picks the first matching card in list order; a card without notes is not a failure.
  EXPECT_EQ(lab({"card", "notes", "--sha", "abcdef"}).out, "方法卡 abcdef01 还没有批注。\n");
  // The seventh character separates the two cards, 9 against 0, so this reaches the second card,
  // which has a notes file.
  EXPECT_EQ(lab({"card", "notes", "--sha", "abcdef9"}).out, "图 2 的坐标轴不对。\n");
  r = lab({"card", "notes", "--sha", "ffff"});
  EXPECT_EQ(r.err, "lab: 实验 e1 在提交 ffff 没有方法卡。\n");

  // The service answers 200 although the card has problems; the exit code 1 expected below comes
  // from the list of problems alone.
  on("POST", "/dovrel/api/cards/check", 200,
     {{"card", {{"sha", "abcdef0123"}}},
      {"problems", {{{"file", "card.md"}, {"where", ""}, {"message", "缺图"}},
                    {{"file", "config.md"}, {"where", "第 3 行"}, {"message", "来源不明"}}}}});
  r = lab({"card", "check", "--sha", "abc"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(base::ParseJSON(requests().back().body).value(),
            nlohmann::json({{"cwd", "/home/m/code/x"}, {"issue", ""}, {"sha", "abc"}}));
  EXPECT_EQ(r.out, "方法卡（abcdef01）没通过检查，2 处要改：\n  - card.md：缺图\n  - config.md 第 3 行：来源不明\n");
  EXPECT_EQ(r.err, "lab: 改完再 lab card check（改了探针先 lab probe）。\n");
  // This answer has no "problems" key at all. It must read as an empty list, so the card passes
  // while two cells are still open.
  on("POST", "/dovrel/api/cards/check", 200, {{"card", {{"sha", "abcdef0123"}}}, {"unverified", {"lr", "bs"}}});
  r = lab({"card", "check"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "方法卡（abcdef01）通过检查，现在待核：请用户在网页节点页的\"卡\"标签核对。\n"
                   "注意：这些格子的探针还没有结果，显示\"未核\"：lr、bs（lab probe）\n");
}

TEST_F(Card, CommandLine) {
  const std::string usage = lab({"card", "help"}).out;
  EXPECT_THAT(usage, HasSubstr("\n  lab card list                  这个实验的卡"));
  // The word after the flags is a leftover argument, not a subcommand, so the usage goes to
  // standard error and no card is checked.
  testing::ran r = lab({"card", "--sha", "x", "check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, usage);
  // Asking for help by flag succeeds with 0, yet the text goes to standard error, where cardFlags
  // sends all flag output.
  r = lab({"card", "-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, usage);
  // With an agent id but no token the client can't be made. The message is about the token and not
  // about the unknown word, and no request goes out.
  vars_.erase("TALVORA_TOKEN");
  vars_["TALVORA_AGENT_ID"] = "a1";
  r = lab({"card", "bogus"});
  EXPECT_EQ(r.err, "lab: 在 agent 运行环境里需要 TALVORA_TOKEN（任务令牌）\n");
  EXPECT_TRUE(requests().empty());
}

// A failed assertion returns from this helper only; the calling test marks itself failed but
// carries on.
void sh(const std::string& line) { ASSERT_EQ(std::system(line.c_str()), 0) << line; }

TEST_F(Card, ProbesRunInACleanCheckoutAndArePosted) {
  testing::TempDir tmp;
  const std::string repo = tmp.path() + "/repo";
  const std::string cardDir = tmp.path() + "/card";
  // The commit holds V = 7 and the working tree V = 8, so the value a probe reports shows which of
  // the two it ran against. The name and mail given to git make the commit work on a machine
  // without a git identity.
  sh("git init -q -b main " + repo + " && cd " + repo + " && echo 'V = 7' > mod.py && git add mod.py && "
     "git -c user.name=T -c user.email=t@x commit -qm one && echo 'V = 8' > mod.py");  // uncommitted change
  base::Result<base::ProcessResult> head = base::Run(
      base::Context::Background(),
      base::ProcessSpec{.argv = {"git", "-C", repo, "rev-parse", "HEAD"}, .stdout_to = base::Output::Capture()});
  ASSERT_TRUE(head);
  const std::string sha(base::TrimSpace(head->stdout_text));
  const std::string probes = cardDir + "/probes";
  // A directory with a probe's suffix, which must not be taken for a script. Creating it also
  // creates the probes folder.
  ASSERT_TRUE(base::MkdirAll(probes + "/x.py", 0755));
  auto put = [&](std::string name, std::string text) {
    ASSERT_TRUE(base::WriteFileAtomic(probes + "/" + name, text, 0644));
  };
  put("notes.txt", "not a probe");
  // Prints a line of noise before its JSON, so the values must be found among other output. It
  // also reports whether LAB_PROBE is set and the token is gone. Its capital letter puts it ahead
  // of a.py in byte order.
  put("B.py",
      "import json, os, mod\n"
      "ok = os.environ.get('LAB_PROBE') == '1' and 'TALVORA_TOKEN' not in os.environ\n"
      "print('noise')\nprint(json.dumps({'v': mod.V, 'env_ok': ok}))\n");
  // Valid JSON but an array, and values must be an object, so they are expected to be null. Exit
  // code 1 means the probe failed.
  put("a.py", "import sys\nprint('[1, 2]')\nsys.exit(1)\n");
  // Writes 5008 bytes, "{broken" with its newline and 5000 x's, to be cut to 2048. The broken JSON
  // yields no values, and exit code 2 means unknown.
  put("b.py", "import sys\nprint('{broken')\nsys.stdout.write('x' * 5000)\nsys.exit(2)\n");
  // A process ended by a signal has no exit code of its own; -1 stands in for it and the status is
  // an error.
  put("c.py", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n");
  // An exit code with no meaning of its own, here 3, counts as an error but is reported unchanged.
  put("d.py", "raise SystemExit(3)\n");

  on("GET", "/dovrel/api/cards", 200,
     {{"experiment", {{"slug", "e1"}}}, {"source", "work_copy"}, {"work_copy", repo},
      {"cards", {card("c/1", sha, "drafting", false, 0, cardDir)}}});
  on("POST", "/dovrel/api/cards/c/1/probes", 200, {{"card", {{"sha", sha}}}});
  // Puts a token in front of the real environment, so B.py can show that it was removed. The rest
  // is kept because python3 has to be found through it. The short wait keeps the test quick.
  tweak_ = [](env& e) {
    e.environment = [] {
      std::vector<std::string> out = {"TALVORA_TOKEN=secret"};
      for (char** p = environ; *p != nullptr; ++p) out.emplace_back(*p);
      return out;
    };
    e.probe_wait_delay = 200ms;
  };
  testing::ran r = lab({"probe"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  for (std::string_view l : base::Split(base::TrimRight(r.out, "\n"), "\n")) lines.emplace_back(l);
  // Five probes, the line naming the results file and the one-line check report. The directory and
  // notes.txt add none.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_THAT(lines[0], ::testing::StartsWith("  通过      B.py（"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("  失败      a.py（"));
  EXPECT_THAT(lines[2], ::testing::StartsWith("  没法核     b.py（"));
  EXPECT_THAT(lines[3], ::testing::StartsWith("  出错      c.py（"));
  EXPECT_EQ(lines[5], "探针结果写进了 " + probes + "/results.json。");

  const auto post = requests().back();
  ASSERT_EQ(post.path, "/dovrel/api/cards/c/1/probes");
  nlohmann::json body = base::ParseJSON(post.body).value();
  EXPECT_EQ(body["sha"], sha);
  EXPECT_TRUE(base::ParseRFC3339(body["ran_at"].get<std::string>()));
  const nlohmann::json& p = body["probes"];
  ASSERT_EQ(p.size(), 5u);
  // V is 7 and not 8, and env_ok confirms both environment checks made inside the probe.
  EXPECT_EQ(p[0]["values"], nlohmann::json({{"v", 7}, {"env_ok", true}}));  // the commit's code, not the copy's
  EXPECT_EQ(p[1]["values"], nullptr);
  EXPECT_EQ(p[2]["status"], "unknown");
  EXPECT_EQ(p[2]["output"].get<std::string>().size(), 2048u);
  EXPECT_EQ(p[2]["values"], nullptr);
  EXPECT_EQ(p[3]["exit_code"], -1);
  EXPECT_EQ(p[4]["name"], "d.py");
  EXPECT_EQ(p[4]["status"], "error");
  EXPECT_EQ(p[4]["exit_code"], 3);

  // Nothing is left behind: no worktree, no checkout directory.
  base::Result<base::ProcessResult> wt = base::Run(
      base::Context::Background(),
      base::ProcessSpec{.argv = {"git", "-C", repo, "worktree", "list"}, .stdout_to = base::Output::Capture()});
  ASSERT_TRUE(wt);
  // Git prints one line for each worktree, so a single newline means that only the repository
  // itself remains.
  EXPECT_EQ(std::count(wt->stdout_text.begin(), wt->stdout_text.end(), '\n'), 1) << wt->stdout_text;

  // A card of the main checkout is refused before anything is checked out.
  on("GET", "/dovrel/api/cards", 200,
     {{"experiment", {{"slug", "e1"}}}, {"source", "main"}, {"work_copy", repo},
      {"cards", {card("c/1", sha, "drafting", false, 0, cardDir)}}});
  r = lab({"probe"});
  EXPECT_EQ(r.err, "lab: 实验 e1 没有工作副本，探针要在工作副本的仓库里检出提交来跑。\n");
}

TEST(ProbeScript, ASleeperIsStoppedAtTheLimitAndAMissingInterpreterIsAnError) {
  testing::TempDir tmp;
  const std::string script = tmp.path() + "/sleep.py";
  // The child process inherits standard output and holds it open for 60 seconds, so stopping
  // python alone would not end the reading; the 100 ms wait bounds it. The flush gets "waiting"
  // out before the script is stopped.
  ASSERT_TRUE(base::WriteFileAtomic(
      script, "import subprocess, time\nsubprocess.Popen(['sleep', '60'])\nprint('waiting', flush=True)\ntime.sleep(60)\n",
      0644));
  // However slow the machine, the sleeper outlives a one-second limit.
  probeOutcome out = runProbeScript("python3", script, tmp.path(), {"PATH=/usr/bin:/bin"}, 1s, 100ms);
  EXPECT_EQ(out.status, "error");
  EXPECT_EQ(out.exit_code, -1);
  EXPECT_THAT(out.output, ::testing::EndsWith("\n（超过 1s，停掉了）"));
  // The measured time includes the whole limit, so it can't be under one second.
  EXPECT_GE(out.seconds, 1.0);

  // The interpreter does not exist, so nothing starts. The 60-second limit is far away and can't
  // be the cause of the error, whose text must name the program.
  out = runProbeScript(tmp.path() + "/no-python", script, tmp.path(), {}, 60s, 100ms);
  EXPECT_EQ(out.status, "error");
  EXPECT_EQ(out.exit_code, -1);
  EXPECT_THAT(out.output, HasSubstr("no-python"));
}

}  // namespace
}  // namespace dovrel::lab
