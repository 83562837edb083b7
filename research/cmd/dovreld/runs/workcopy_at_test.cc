// Finding the work copy that holds a directory.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record.h"
#include "research/cmd/dovreld/core/core_testing.h"
#include "research/cmd/dovreld/runs/runs.h"

namespace dovrel::dovreld::runs {
namespace {

// Puts work copy records straight into the fake platform, so a test can hold combinations a normal
// create would not leave behind, such as two records on one path.
class WorkCopyAt : public dovreld::testing::CoreTest {
 protected:
  // Registers a work copy of alpha at dir_name with the given status and workspace.
  void registerCopy(const std::string& id, const std::string& dir, const std::string& path, const std::string& status,
                    const std::string& workspace) {
    dovrelapi::WorkCopy c{.id = id, .workspace_id = workspace, .issue_id = managedIssue.id, .project = "alpha",
                          .owner_user_id = member.id, .dir_name = dir, .path = path, .branch = "exp/" + dir,
                          .status = status};
    fake.PutWorkCopy(base::WriteRecord(c));
  }
};

TEST_F(WorkCopyAt, FindsTheActiveCopyOfTheWorkspace) {
  const std::string code = root + "/projects/alpha/code";
  ASSERT_TRUE(base::MkdirAll(code + "/other", 0755));
  // The removed and the foreign record share their path with c-mine. Expecting c-mine therefore
  // shows that both status and workspace take part in the choice.
  registerCopy("c-removed", "dev-12", code + "/dev-12", "removed", ws.id);
  registerCopy("c-foreign", "dev-12", code + "/dev-12", "active", "another-workspace");
  // Registered with a "/./" in it, while the expected answer is the plain code + "/dev-12".
  registerCopy("c-mine", "dev-12", code + "/./dev-12", "active", ws.id);
  // dir_name is zzz but the path ends in other; this mismatch is what the 500 case runs into.
  registerCopy("c-bad", "zzz", code + "/other", "active", ws.id);
  // A second name for the code directory, so link + "/dev-12" must lead to the path registered
  // under code.
  const std::string link = tmp.path() + "/link";
  ASSERT_EQ(::symlink(code.c_str(), link.c_str()), 0);

  runLookup lookup(Core(), log.log());
  dovrelapi::Caller who;
  who.workspace.id = ws.id;
  struct {
    const char* name;
    std::string cwd;
    int status;  // 0: found c-mine
    std::string message;
  } cases[] = {
      {"inside the copy", code + "/dev-12/src", 0, ""},
      {"through a link", link + "/dev-12", 0, ""},
      {"not clean", code + "/dev-12/../dev-12", 400, "cwd 必须是规范的绝对路径。"},
      {"relative", "projects/alpha", 400, "cwd 必须是规范的绝对路径。"},
      {"outside every copy", root + "/projects/alpha/docs", 404, "不在这里"},
      {"registered path breaks the rule", code + "/other", 500, "工作副本的登记路径与命名规则不符。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message argument comes back only in the 404 case; the 400 and 500 cases carry fixed
    // texts of their own.
    auto got = lookup.workCopyAt(ctx, who, c.cwd, "不在这里");
    if (c.status == 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->first.id, "c-mine");
      EXPECT_EQ(got->second, code + "/dev-12");
      continue;
    }
    ASSERT_FALSE(got);
    ASSERT_NE(got.error().As<apiError>(), nullptr);
    EXPECT_EQ(got.error().As<apiError>()->Status, c.status);
    EXPECT_EQ(got.error().As<apiError>()->Message, c.message);
  }
}

}  // namespace
}  // namespace dovrel::dovreld::runs
