// lab's entry: dispatch, usage, the flag conventions and the label tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "research/cmd/lab/lab_testing.h"

namespace dovrel::lab {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Lab;

using Dispatch = Lab;

// Compares exit code and both output streams exactly, which also pins down which stream the usage
// text goes to: standard output for a bare `lab` or a help word, standard error for flag help and
// mistakes.
TEST_F(Dispatch, UsageAndWordsThatNeedNoService) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string usage = usageText();
  const std::vector<Case> cases = {
      {{}, 1, usage, ""},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      // Options come after the command word.
      {{"--json", "whoami"}, 1, "", "lab: 没有 \"--json\" 这个命令\n\n" + usage},
      {{"Whoami"}, 1, "", "lab: 没有 \"Whoami\" 这个命令\n\n" + usage},
      {{"whoami", "extra", "more"}, 1, "", "lab whoami: 多余的参数 extra more\n"},
      {{"status", "--issue", "DEV-1", "x"}, 1, "", "lab status: 多余的参数 x\n"},
      {{"status", "-h"}, 0, "", usage},
      {{"checkout", "--help"}, 0, "", usage},
      {{"remote"}, 1, "", "lab remote: 缺少要执行的命令，例如：lab remote -- nvidia-smi\n"},
      {{"data"}, 1, "", usage},
      {{"data", "pull"}, 1, "", usage},
      {{"data", "push", "--nope"}, 1, "", "flag provided but not defined: -nope\n" + usage},
      {{"data", "push", "-h"}, 0, "", usage},
  };
  for (const Case& c : cases) {
    testing::ran r = lab(c.args);
    const std::string name = base::Join(c.args, " ");
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
  // The requests are not cleared between cases, so this single check covers the whole table.
  EXPECT_TRUE(requests().empty());
}

TEST_F(Dispatch, TheUsageTextKeepsItsFrame) {
  const std::string& usage = usageText();
  EXPECT_THAT(usage, StartsWith("用法：\n  lab checkout [--issue DEV-12] [--label 标签] [--base 分支]"));
  // Two newlines come before the closing note: one ends the last row and the other makes the blank
  // line.
  EXPECT_TRUE(usage.ends_with("\n\n不给 --issue 时按当前目录判断。--json 输出协作服务的原始响应。\n"));
  EXPECT_THAT(usage, HasSubstr("\n  lab hook idle "));
  // This mode can be run but is deliberately kept out of the text.
  EXPECT_THAT(usage, ::testing::Not(HasSubstr("sysrun-supervise")));
  // A form too wide for its column puts its purpose on the lines below, at the purpose column.
  size_t remote = usage.find("  lab remote [--gpu");
  // Stops the test here, because the position is used to slice the text next.
  ASSERT_NE(remote, std::string::npos);
  // Moves to the line after the one holding the form, where the first purpose of a too-wide form
  // must begin.
  std::string_view after = std::string_view(usage).substr(usage.find('\n', remote) + 1);
  // The 46 repeats kPurposeColumn, which is private to cli.cc, so changing that constant means
  // changing this number too.
  EXPECT_THAT(std::string(after), StartsWith(std::string(46, ' ') + "在你手上"));
}

TEST_F(Dispatch, FlagFormsAndProblems) {
  // Both routes are registered up front, so the successful cases below have answers to read.
  on("GET", "/dovrel/api/whoami", 200, {{"enabled", true}, {"caller", {{"role", "owner"}}}});
  on("GET", "/dovrel/api/work-copies", 200, {{"work_copies", nlohmann::json::array()}});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string query;  // of the last request, when there is one
  };
  // One or two dashes and "=value" or a separate value are equivalent. The issue "DEV 2" must
  // arrive as "DEV+2", since a query string writes a space as a plus sign.
  const std::vector<Case> cases = {
      {{"whoami", "--json"}, 0, ""},
      {{"whoami", "-json"}, 0, ""},
      {{"whoami", "--json=true"}, 0, ""},
      {{"whoami", "--json=false"}, 0, ""},
      {{"status", "--issue=DEV-1"}, 0, "issue=DEV-1"},
      {{"status", "-issue", "DEV 2"}, 0, "issue=DEV+2"},
      {{"status", "--", "x"}, 1, ""},
      {{"whoami", "--json=maybe"}, 1, ""},
      {{"status", "--issue"}, 1, ""},
      {{"status", "-x"}, 1, ""},
      {{"whoami", "--issue", "DEV-1"}, 1, ""},  // whoami takes --json alone
  };
  for (const Case& c : cases) {
    // Clearing first makes the last request seen below belong to this case.
    srv_.ClearRequests();
    testing::ran r = lab(c.args);
    const std::string name = base::Join(c.args, " ");
    EXPECT_EQ(r.code, c.code) << name << "\n" << r.err;
    auto got = requests();
    if (c.code == 0) {
      // Guards the call to back(), which needs at least one request.
      ASSERT_FALSE(got.empty()) << name;
      EXPECT_EQ(got.back().raw_query, c.query) << name;
    } else if (c.args.size() > 1 && c.args[1] != "--") {
      // A flag problem: one line naming it, then the usage text; nothing was asked.
      EXPECT_TRUE(got.empty()) << name;
      // The "--" case is kept out of this branch: there x is a leftover argument, which runSimple
      // reports without the usage text.
      EXPECT_TRUE(r.err.ends_with(usageText())) << name << "\n" << r.err;
      // One line with its newline splits into the text and an empty piece, so a size of 2 means
      // exactly one line before the usage text.
      EXPECT_EQ(base::Split(r.err.substr(0, r.err.size() - usageText().size()), "\n").size(), 2u) << r.err;
    }
  }
}

TEST_F(Dispatch, FlagsAreCheckedBeforeTheService) {
  // An address that serviceBase refuses, so any step that creates a client fails visibly.
  vars_["DOVRELD_URL"] = "ftp://example.test";
  testing::ran bad = lab({"checkout", "--nope"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("-nope"));
  EXPECT_THAT(bad.err, ::testing::Not(HasSubstr("DOVRELD_URL")));

  // With valid flags the address error does appear. newClient resolves the token first, so this
  // exact message also shows that a token was found.
  testing::ran r = lab({"checkout", "--issue", "DEV-12"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "lab: DOVRELD_URL \"ftp://example.test\" 不是有效的 http 地址\n");
}

// These modes return 2 for usage errors where the other commands return 1, and run must not
// flatten that difference.
TEST_F(Dispatch, InternalModesKeepTheirUsageExit) {
  EXPECT_EQ(lab({"exec"}).code, 2);
  EXPECT_EQ(lab({"exec", "--run-dir", "relative"}).code, 2);
  EXPECT_EQ(lab({"session-hold", "--nope"}).code, 2);
  EXPECT_EQ(lab({"sysrun-supervise"}).code, 2);
}

// A state the tables lack, such as "archived", is shown unchanged, so a new state from the service
// stays readable.
TEST(Labels, UnknownWordsShowAsTheyAre) {
  EXPECT_EQ(labelOf(workCopyStateLabels(), "pending_cleanup"), "待清理（issue 已关闭）");
  EXPECT_EQ(labelOf(workCopyStateLabels(), "archived"), "archived");
  EXPECT_EQ(labelOf(publishStateLabels(), "cached"), "已收进缓存，待链接");
  EXPECT_EQ(labelOf(runStateLabels(), "lost"), "已中断");
  EXPECT_EQ(labelOf(pullStateLabels(), ""), "");
  EXPECT_EQ(labelOf(useKindLabels(), "always"), "总在");
  EXPECT_EQ(labelOf(cardStateLabels(), "ready"), "待核");
}

}  // namespace
}  // namespace dovrel::lab
