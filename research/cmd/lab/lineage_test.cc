// `lab thread` and `lab exp` against the scripted dovreld: the request of every subcommand, the
// checks made before sending, the reports and the lineage views.
#include "research/cmd/lab/lineage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "research/cmd/lab/lab_testing.h"

namespace dovrel::lab {
namespace {

using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using Lineage = testing::Lab;

// Runs whole `lab` command lines against a scripted server and compares the requests, exit codes
// and output text exactly. Each test registers answers with `on`, calls `lab` and inspects the
// result; registering a route again replaces its answer, which the view tests use to change data
// between runs. The node helper builds the JSON of one thread or experiment, with an identifier
// made from its id ("2" gives "DEV-2") and two runs, one of them successful. Keys in `more` are
// added last and override those defaults.
json node(std::string id, std::string kind, std::string slug, std::string state, json more = json::object()) {
  json n = {{"issue_id", id}, {"identifier", "DEV-" + id}, {"title", "T" + id}, {"kind", kind},
            {"slug", slug},   {"state", state},           {"runs", {{"total", 2}, {"succeeded", 1}}}};
  for (auto& [k, v] : more.items()) n[k] = v;
  return n;
}

TEST_F(Lineage, EachSubcommandSendsItsRequest) {
  // One answer serves all the cases: each handler reads the key it needs and ignores the rest.
  // Fields that are absent, such as the counts of an export, keep their defaults and the command
  // still succeeds.
  const json answer = {{"node", node("1", "thread", "t1", "active")}, {"thread", node("1", "thread", "t1", "active")},
                       {"experiment", node("2", "experiment", "e1", "planned")}, {"text", ""}};
  struct {
    std::vector<std::string> args;
    // The query is compared in its raw form, so parameter order and escaping matter. The path is
    // compared unescaped, which is why "t 1" appears with its space.
    std::string method, path, query;
    // The plain nlohmann::json type, unlike the ordered alias above, compares objects without
    // regard to key order. A null skips the body comparison.
    nlohmann::json body;  // null: none
  } cases[] = {
      {{"thread", "new", "t1", "--metric", " val/acc "}, "POST", "/dovrel/api/lineage/threads", "",
       {{"project", ""}, {"cwd", "/home/m/code/x"}, {"slug", "t1"}, {"title", ""}, {"description", ""},
        {"metric_name", "val/acc"}, {"metric_goal", "max"}}},
      {{"thread", "new", "--desc", " d ", "t1"}, "POST", "/dovrel/api/lineage/threads", "",
       {{"project", ""}, {"cwd", "/home/m/code/x"}, {"slug", "t1"}, {"title", ""}, {"description", " d "},
        {"metric_name", ""}, {"metric_goal", ""}}},
      {{"thread", "mode", "hard"}, "POST", "/dovrel/api/lineage/threads/-/mode", "",
       {{"project", ""}, {"cwd", "/home/m/code/x"}, {"mode", "hard"}}},
      {{"thread", "abandon", "t1", "--reason", "走不通"}, "POST", "/dovrel/api/lineage/threads/t1/state", "",
       {{"project", ""}, {"cwd", "/home/m/code/x"}, {"to", "abandoned"}, {"reason", "走不通"}, {"merge", false},
        {"note", ""}}},
      {{"exp", "finalize", "--merge", "--note", "n", "--project", "p"}, "POST",
       "/dovrel/api/lineage/experiments/-/state", "",
       {{"project", "p"}, {"cwd", "/home/m/code/x"}, {"to", "finalized"}, {"reason", ""}, {"merge", true},
        {"note", "n"}}},
      // Flags may follow the text; "--" protects only the one argument after it.
      {{"exp", "note", "a", "--", "-b", "--project", "p"}, "POST", "/dovrel/api/lineage/experiments/a/note", "",
       {{"project", "p"}, {"cwd", "/home/m/code/x"}, {"text", "-b"}}},
      {{"exp", "note", "好", "--project", "p"}, "POST", "/dovrel/api/lineage/experiments/-/note", "",
       {{"project", "p"}, {"cwd", "/home/m/code/x"}, {"text", "好"}}},
      {{"exp", "new", "e1", "--thread", "t1", "--from", "e0", "--op", "tune"}, "POST",
       "/dovrel/api/lineage/experiments", "",
       {{"project", ""}, {"cwd", "/home/m/code/x"}, {"thread", "t1"}, {"from", "e0"}, {"slug", "e1"}, {"title", ""},
        {"decision", ""}, {"op", "tune"}, {"change", ""}}},
      {{"exp", "link", "supersedes", "e2", "--note", "x"}, "POST", "/dovrel/api/lineage/edges", "",
       {{"project", ""}, {"cwd", "/home/m/code/x"}, {"from", ""}, {"to", "e2"}, {"kind", "supersedes"}, {"note", "x"}}},
      {{"thread", "export"}, "POST", "/dovrel/api/lineage/export", "", {{"project", ""}, {"cwd", "/home/m/code/x"}}},
      {{"thread", "notes", "t 1"}, "GET", "/dovrel/api/lineage/threads/t 1/notes",
       "cwd=%2Fhome%2Fm%2Fcode%2Fx&format=text&project=", nullptr},
      {{"exp", "status"}, "GET", "/dovrel/api/lineage/issue", "cwd=%2Fhome%2Fm%2Fcode%2Fx&project=&ref=", nullptr},
      {{"thread", "list", "--project", "p q"}, "GET", "/dovrel/api/lineage/tree", "cwd=%2Fhome%2Fm%2Fcode%2Fx&project=p+q",
       nullptr},
  };
  for (const auto& c : cases) {
    // Clears the previous case's request, so that the count of one and requests()[0] refer to this
    // command.
    srv_.ClearRequests();
    on(c.method, c.path, 200, answer);
    testing::ran r = lab(c.args);
    EXPECT_EQ(r.code, 0) << c.path << ": " << r.err;
    // An ASSERT because the next line indexes the list; with no request it has to stop the test
    // here.
    ASSERT_EQ(requests().size(), 1u) << c.path;
    const auto req = requests()[0];
    EXPECT_EQ(req.method + " " + req.path, c.method + " " + c.path);
    EXPECT_EQ(req.raw_query, c.query) << c.path;
    if (!c.body.is_null()) {
      EXPECT_EQ(base::ParseJSON(req.body).value(), c.body) << c.path;
    }
  }
}

TEST_F(Lineage, CommandLineFaultsSendNothing) {
  // The full texts come from the `help` commands and serve as expected values below. The three
  // checks that follow pin real content and alignment, so the comparisons cannot pass on empty or
  // misaligned usage.
  const std::string threadUsage = lab({"thread", "help"}).out;
  const std::string expUsage = lab({"exp", "help"}).out;
  ASSERT_THAT(threadUsage, ::testing::StartsWith("用法：\n  lab thread new <名字>"));
  // The synopsis with its indent is 34 columns wide, each Chinese character counting two, so 7
  // spaces bring the help to its column. In the next check it is 32 wide and needs 9.
  EXPECT_THAT(threadUsage, HasSubstr("\n  lab thread list [--project 项目]       项目里的线\n"));
  EXPECT_THAT(expUsage, HasSubstr("\n  lab exp note [<实验>] \"一句话\"         事后补（或改）对结果的解读\n"));
  // Out and err are both listed because the stream depends on the case: a bare group and `help`
  // print the usage to standard output, while a wrong argument count or a -h after the subcommand
  // prints it to standard error. That -h still exits with 0.
  struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"thread"}, 1, threadUsage, ""},
      {{"thread", "new"}, 1, "", threadUsage},
      {{"thread", "new", "a", "b"}, 1, "", threadUsage},
      {{"thread", "new", "t", "--goal", "min"}, 1, "", "lab: --goal 要和 --metric 一起给。\n"},
      {{"thread", "mode", "t1", "Hard"}, 1, "", "lab: 档位只能是 soft 或 hard。\n"},
      {{"thread", "bogus"}, 1, "", "lab thread: 没有 \"bogus\" 这个子命令\n\n" + threadUsage},
      {{"exp", "--json", "list"}, 1, "", "lab exp: 没有 \"--json\" 这个子命令\n\n" + expUsage},
      {{"exp", "new", "e1"}, 1, "", "lab: 请用 --thread 指定实验所属的线。\n"},
      {{"exp", "link", "supersedes"}, 1, "", expUsage},
      {{"exp", "note", "a", "b", "c"}, 1, "", expUsage},
      {{"exp", "list", "-h"}, 0, "", expUsage},
  };
  vars_["DOVRELD_URL"] = "http://127.0.0.1:1";  // nothing may be sent, so nothing may fail to connect
  for (const auto& c : cases) {
    testing::ran r = lab(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(Lineage, ReportsOfChanges) {
  // The node carries no ai_note, so the report ends with the reminder to write one. The
  // 12-character hash must come out as its first 8, and the notes must stand between the merge
  // line and the reminder.
  on("POST", "/dovrel/api/lineage/experiments/e1/state", 200,
     {{"node", node("2", "experiment", "e1", "finalized", {{"branch", "exp/e1"}, {"final_sha", "0123456789ab"}})},
      {"changed", true}, {"merged", true}, {"notes", {"文档没写"}}});
  testing::ran r = lab({"exp", "finalize", "e1", "--merge"});
  EXPECT_EQ(r.out,
            "实验 e1（DEV-2）现在是「已定稿」。\n已把分支 exp/e1 快进合到 main（01234567）。\n注意：文档没写\n"
            "笔记里还缺一句你对结果的解读：lab exp note e1 \"一句话\"（学到了什么；页面上标 AI）。\n");

  // Covers the lines that may be left out: the operation "odd" has no label and the work copy is
  // null, so neither is printed. The hash "abc" is shorter than 8 characters and appears whole.
  on("POST", "/dovrel/api/lineage/experiments", 201,
     {{"experiment", node("3", "experiment", "e2", "planned", {{"branch", "exp/e2"}, {"code_sha", "abc"}, {"op", "odd"}})},
      {"work_copy", nullptr}, {"decision_path", "threads/t1/decisions/e2.md"}, {"resumed", true}, {"notes", json::array()}});
  r = lab({"exp", "new", "e2", "--thread", "t1"});
  EXPECT_EQ(r.out,
            "接着建好了实验 e2（DEV-3），分支 exp/e2，起点 abc。\n分叉理由记在 docs/threads/t1/decisions/e2.md。\n"
            "在工作副本里改代码、lab run；第一次运行会把实验推进到「进行中」。\n");

  // The directory ends in a slash, yet the expected paths have a single one. The answer has no
  // `notes` key, which must read as an empty list.
  on("POST", "/dovrel/api/lineage/threads", 201,
     {{"thread", node("1", "thread", "t1", "active")}, {"docs", {"idea.md", "plan.md"}}, {"docs_dir", "/d/threads/t1/"}});
  r = lab({"thread", "new", "t1"});
  EXPECT_EQ(r.out,
            "建好了线 t1（DEV-1）。\n  写了 /d/threads/t1/idea.md\n  写了 /d/threads/t1/plan.md\n"
            "下一步：把想法和计划写进 idea.md、plan.md，然后 lab exp new <实验名> --thread t1。\n");

  // --json prints the raw refusal and still fails with the explanation.
  srv_.On("POST", "/dovrel/api/lineage/experiments/-/state",
          testing::Answer::Error(422, "no_successful_run", "实验 e1 还没有一次成功的运行。"));
  r = lab({"exp", "finalize", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("\"no_successful_run\""));
  EXPECT_EQ(r.err, "lab: 实验 e1 还没有一次成功的运行。\n");
}

TEST_F(Lineage, Views) {
  // Builds a running experiment. The thread id and creation time are written into `more` after the
  // caller's values, so the two parameters win over keys of the same name.
  auto exp = [](std::string id, std::string slug, std::string thread, std::string created, json more = json::object()) {
    more["thread_issue_id"] = thread;
    more["created_at"] = created;
    return node(id, "experiment", slug, "running", more);
  };
  // The experiments are listed out of order on purpose of the checks below: late-child precedes
  // base, its parent. A derived_from edge runs from child to parent. The parent of foreign-parent
  // belongs to the other thread, and the compares_to edge must not shape the tree.
  json tree = {
      {"project", "lab"},
      {"tree",
       {{"threads", {node("1", "thread", "t1", "active"), node("9", "thread", "t9", "paused")}},
        {"experiments",
         {exp("12", "late-child", "1", "2026-03-02"), exp("11", "base", "1", "2026-01-01"),
          exp("13", "early-child", "1", "2026-02-01", {{"is_fork", true}}), exp("14", "grandchild", "1", "2026-04-01"),
          exp("15", "foreign-parent", "1", "2026-05-01"), exp("91", "other", "9", "2026-01-01")}},
        {"edges",
         {{{"from_issue", "12"}, {"to_issue", "11"}, {"kind", "derived_from"}},
          {{"from_issue", "13"}, {"to_issue", "11"}, {"kind", "derived_from"}},
          {{"from_issue", "14"}, {"to_issue", "13"}, {"kind", "derived_from"}},
          {{"from_issue", "15"}, {"to_issue", "91"}, {"kind", "derived_from"}},
          {{"from_issue", "11"}, {"to_issue", "91"}, {"kind", "compares_to"}}}}}}};
  on("GET", "/dovrel/api/lineage/tree", 200, tree);
  // The counts come from the experiments' thread ids: 11 to 15 belong to thread 1 and 91 to thread
  // 9, hence 5 and 1.
  testing::ran r = lab({"thread", "list"});
  EXPECT_EQ(r.out,
            "DEV-1      t1                       进行中        实验 5  T1\n"
            "DEV-9      t9                       暂停         实验 1  T9\n");
  // The issue key matches in any case, "dev-1" for DEV-1. Siblings are ordered by creation time,
  // so early-child (February) precedes late-child (March) and brings its own child along. An
  // experiment whose parent is outside the thread is shown as a root.
  r = lab({"exp", "list", "--thread", "dev-1"});
  EXPECT_EQ(r.out,
            "线 t1（DEV-1，进行中）\n"
            "  base  DEV-11  进行中  运行 2（成功 1）\n"
            "    early-child ◆  DEV-13  进行中  运行 2（成功 1）\n"
            "      grandchild  DEV-14  进行中  运行 2（成功 1）\n"
            "    late-child  DEV-12  进行中  运行 2（成功 1）\n"
            "  foreign-parent  DEV-15  进行中  运行 2（成功 1）\n");
  // Thread names, unlike issue keys, are matched with their case: "T1" does not find t1.
  r = lab({"exp", "list", "--thread", "T1"});
  EXPECT_EQ(r.out, "没有符合的线。\n");
  // The edges stay in the answer although their experiments are gone. They must be ignored, and
  // each thread shows the placeholder line instead of a tree.
  tree["tree"]["experiments"] = json::array();
  on("GET", "/dovrel/api/lineage/tree", 200, tree);
  r = lab({"exp", "list"});
  EXPECT_EQ(r.out, "线 t1（DEV-1，进行中）\n  （还没有实验）\n线 t9（DEV-9，暂停）\n  （还没有实验）\n");

  // Three edges for three rules of the status view: a known kind prints its label and the target's
  // name; an unknown kind whose target 77 is not among the experiments prints the raw kind and no
  // name; an edge that points at e13 is not listed. The node has no branch or start commit, so
  // both show "-".
  json issue = {{"kind", "experiment"},
                {"node", exp("13", "e13", "1", "x", {{"is_fork", true}, {"decision_path", "d.md"}, {"final_sha", "abc"}})},
                {"thread", node("1", "thread", "t1", "active", {{"metric_name", "val/acc"}, {"metric_goal", "min"}})},
                {"experiments", {exp("11", "e11", "1", "a")}},
                {"edges",
                 {{{"from_issue", "13"}, {"to_issue", "11"}, {"kind", "reproduces"}},
                  {{"from_issue", "13"}, {"to_issue", "77"}, {"kind", "inspired_by_far"}},
                  {{"from_issue", "11"}, {"to_issue", "13"}, {"kind", "compares_to"}}}}};
  on("GET", "/dovrel/api/lineage/issue", 200, issue);
  r = lab({"exp", "status", "e13"});
  EXPECT_EQ(r.out,
            "实验 e13（DEV-13）：进行中，T13\n"
            "  线      t1\n"
            "  复现      e11\n"
            "  inspired_by_far \n"
            "  分叉理由 docs/d.md\n"
            "  分支    -\n"
            "  起点    -\n"
            "  定稿    abc\n"
            "  运行    2 次，成功 1，失败 0，进行中 0\n");
  // Uses the same scripted answer, whose node is an experiment. The thread view is chosen by the
  // subcommand and is filled from the `thread` object, with the goal "min" worded as smaller is
  // better.
  r = lab({"thread", "status"});
  EXPECT_EQ(r.out, "线 t1（DEV-1）：进行中，T1\n  北极星指标 val/acc（越小越好）\n  e11  DEV-11  进行中  运行 2（成功 1）\n");
  // A null node means the ref names neither a thread nor an experiment; the command must turn that
  // successful answer into an error that quotes the ref.
  issue["node"] = nullptr;
  on("GET", "/dovrel/api/lineage/issue", 200, issue);
  r = lab({"exp", "status", "zz"});
  EXPECT_EQ(r.err, "lab: zz 既不是线也不是实验。\n");
}

}  // namespace
}  // namespace dovrel::lab
