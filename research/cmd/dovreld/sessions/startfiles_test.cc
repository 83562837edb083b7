/*
 * Checks the start files at three levels: the hook settings as JSON values, the two files as
 * written to a temporary home, and the prompt data together with the text rendered from it. The
 * quoting of the program path is compared with expected strings and also run through a real
 * /bin/sh. File tests tell a kept file from a replaced one by its inode number, and look at
 * permission bits apart from content. Each fixture builds its own temporary directory, so no test
 * depends on another.
 */
#include "research/cmd/dovreld/sessions/startfiles.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/process.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "testkit/teamroot/teamroot.h"

namespace dovrel::dovreld::sessions {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives no trailing newline, so the comparison with the settings file has to add one.
std::string compact(const JSON& v) { return base::MarshalJSON(v).value(); }

// The mask keeps the set-ID and sticky bits beside the permission bits; with 0777 the folder's
// 02770 would read as 0770. Lstat looks at the path itself and does not follow a symbolic link.
mode_t modeOf(const std::string& path) { return base::Lstat(path).value().st_mode & 07777; }

TEST(HookSettings, OneCommandHookPerEventThePermissionHookOnlyWhenAsked) {
  // Ends inside the command string; each event below completes it with its hook word, timeout and
  // closing brackets.
  const std::string hook = R"([{"hooks":[{"type":"command","command":"/srv/team/bin/lab hook )";
  const std::string without = R"({"hooks":{)"
                              R"("SessionStart":)" + hook + R"(session-start","timeout":15}]}],)"
                              R"("UserPromptSubmit":)" + hook + R"(busy","timeout":5}]}],)"
                              R"("PreToolUse":)" + hook + R"(busy","timeout":5}]}],)"
                              R"("Stop":)" + hook + R"(idle","timeout":5}]}]}})";
  // Comparing the whole text also pins the order of the events and the absence of further keys.
  EXPECT_EQ(compact(hookSettings("/srv/team/bin", false)), without);

  const JSON with = hookSettings("/srv/team/bin", true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : with["hooks"].items()) keys.push_back(k);
  // PermissionRequest belongs between PreToolUse and Stop, not at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse", "PermissionRequest",
                                            "Stop"}));
  EXPECT_EQ(compact(with["hooks"]["PermissionRequest"]), R"([{"hooks":[{"type":"command","command":)"
                                                         R"("/srv/team/bin/lab hook busy","timeout":5}]}])");
}

TEST(HookSettings, TheProgramPathIsOneShellWord) {
  struct Case {
    std::string binDir;
    std::string command;
  };
  // One path that needs no quoting, then a blank, a command substitution and a single quote. The
  // last shows the close, escape and reopen form.
  for (const Case& c : {Case{"/opt/team-1/bin", "/opt/team-1/bin/lab hook idle"},
                        Case{"/srv/my team/bin", "'/srv/my team/bin/lab' hook idle"},
                        Case{"/srv/$(reboot)/bin", "'/srv/$(reboot)/bin/lab' hook idle"},
                        Case{"/srv/it's/bin", R"('/srv/it'\''s/bin/lab' hook idle)"}}) {
    EXPECT_EQ(hookSettings(c.binDir, false)["hooks"]["Stop"][0]["hooks"][0]["command"], c.command) << c.binDir;
  }
  // What a shell makes of the quoted word is the path itself.
  auto out = base::Run(base::Context::Background(),
                       base::ProcessSpec{.argv = {"/bin/sh", "-c", "printf %s " + shellWord("/a b/it's $(x)`y`")},
                                         .stdout_to = base::Output::Capture()});
  ASSERT_TRUE(out) << out.error().message();
  // printf repeats %s for each argument, so a word split at its blank would print "/ab/it's…" and
  // fail here.
  EXPECT_EQ(out->stdout_text, "/a b/it's $(x)`y`");
}

class SessionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() + "/home";
    // writeSessionFiles makes the session's own folder but not its parents, so they have to exist
    // first.
    ASSERT_TRUE(base::MkdirAll(home_ + "/.dovrel/sessions", 0700));
    data_.DisplayName = "张三";
    data_.Identifier = "DEV-12";
    // The angle brackets and the ampersand would show up changed if the template escaped its
    // values as HTML.
    data_.Title = "Try a <smaller> model & see";
    data_.WorkCopy.Path = "/srv/team/projects/alpha/code/dev-12";
  }

  dovreld::testing::TempDir tmp_;
  std::string home_;
  templates::SessionData data_;
  // Upper-case letters make the lower-casing of the folder name visible.
  const std::string id_ = "ABCDEF01-2345-4678-9ABC-DEF012345678";
};

TEST_F(SessionFiles, WrittenIntoTheLowerCasedSessionFolderSettingsClosedToOthers) {
  auto files = writeSessionFiles(home_, "/srv/team/bin", id_, data_, true);
  ASSERT_TRUE(files) << files.error().message();
  const std::string dir = home_ + "/.dovrel/sessions/abcdef01-2345-4678-9abc-def012345678";
  EXPECT_EQ(files->systemPrompt, dir + "/system.md");
  EXPECT_EQ(files->settings, dir + "/settings.json");
  // The leading 2 is the set-group-ID bit, with full access for owner and group and none for
  // others.
  EXPECT_EQ(modeOf(dir), 02770u);
  EXPECT_EQ(modeOf(files->systemPrompt), 0660u);
  // Stricter than the prompt beside it: the group may read and write system.md but has no access
  // to the settings.
  EXPECT_EQ(modeOf(files->settings), 0600u);

  const std::string settings = base::ReadRegularFile(files->settings).value();
  EXPECT_EQ(settings, compact(hookSettings("/srv/team/bin", true)) + "\n");
  const std::string prompt = base::ReadRegularFile(files->systemPrompt).value();
  EXPECT_THAT(prompt, HasSubstr("DEV-12 Try a <smaller> model & see"));
  EXPECT_THAT(prompt, HasSubstr("`/srv/team/projects/alpha/code/dev-12`"));
  // Not part of data_, so it has to come from the template's own text.
  EXPECT_THAT(prompt, HasSubstr("/clear"));
}

TEST_F(SessionFiles, AContinueRewritesChangedFilesAndLeavesEqualOnes) {
  ASSERT_TRUE(writeSessionFiles(home_, "/srv/team/bin", id_, data_, false));
  const std::string dir = sessionFolder(home_, id_);
  // Both inode numbers are taken before the second call; an unchanged number afterwards means the
  // file was left in place.
  const ino_t prompt = base::Lstat(dir + "/system.md").value().st_ino;
  const ino_t settings = base::Lstat(dir + "/settings.json").value().st_ino;
  // Loosened so that the check for 0600 below cannot pass merely because the first write had set
  // it.
  ASSERT_EQ(::chmod((dir + "/settings.json").c_str(), 0664), 0);

  // Claude Code was updated meanwhile: the permission hook joins, the prompt stays.
  ASSERT_TRUE(writeSessionFiles(home_, "/srv/team/bin", id_, data_, true));
  // data_ is the same in both calls, so the prompt renders to equal bytes and its file is kept.
  EXPECT_EQ(base::Lstat(dir + "/system.md").value().st_ino, prompt);
  EXPECT_NE(base::Lstat(dir + "/settings.json").value().st_ino, settings);
  EXPECT_THAT(base::ReadRegularFile(dir + "/settings.json").value(), HasSubstr("PermissionRequest"));
  EXPECT_EQ(modeOf(dir + "/settings.json"), 0600u);

  // Same input again: both stay, and a loosened mode is closed again.
  ASSERT_EQ(::chmod((dir + "/settings.json").c_str(), 0664), 0);
  // chmod does not change the inode, so the two checks below together show the mode being repaired
  // on the existing file.
  const ino_t second = base::Lstat(dir + "/settings.json").value().st_ino;
  ASSERT_TRUE(writeSessionFiles(home_, "/srv/team/bin", id_, data_, true));
  EXPECT_EQ(base::Lstat(dir + "/settings.json").value().st_ino, second);
  EXPECT_EQ(modeOf(dir + "/settings.json"), 0600u);
}

TEST_F(SessionFiles, FailuresAreErrors) {
  // Something else where the folder belongs.
  ASSERT_TRUE(base::WriteFileAtomic(sessionFolder(home_, id_), "x", 0600));
  EXPECT_FALSE(writeSessionFiles(home_, "/srv/team/bin", id_, data_, false));

  // No sessions folder to make it in.
  dovreld::testing::TempDir bare;
  auto files = writeSessionFiles(bare.path(), "/srv/team/bin", id_, data_, false);
  ASSERT_FALSE(files);
  // The error of the folder step is passed on unchanged, so a caller can still tell a missing
  // parent from other failures.
  EXPECT_TRUE(files.error().Is(base::kNotExist)) << files.error().message();
}

// Sets up a team root on disk and a caller, issue, session row and work copy that fit together.
// Tests change single fields before calling promptData.
class PromptData : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    ASSERT_TRUE(testkit::teamroot::Make(root_));
    layout_.Root = root_;
    cfg_.PublicURL = "https://lab.example.com";
    // Differs from the caller's slug "team" below, so the issue URL shows which of the two was
    // used.
    cfg_.WorkspaceSlug = "lab";
    // The blanks around the name are there to be trimmed.
    caller_.user = {.id = "u-1", .name = "  张三 ", .email = "z@example.com"};
    caller_.short_name = "zhang";
    caller_.workspace = {.id = "w-1", .slug = "team", .issue_prefix = "DEV"};
    res_.Issue.id = "1f0e0d0c-0b0a-4988-8776-655443322110";
    res_.Issue.identifier = "DEV-12";
    res_.Issue.title = "Smaller model";
    row_.project = "alpha";
    copy_.project = "alpha";
    copy_.dir_name = "dev-12";
    copy_.branch = "exp/dev-12";
  }

  // Uses EXPECT because ASSERT needs a function returning void. After a failed render it returns
  // an empty string, so the caller's checks still run.
  std::string render(const templates::SessionData& d) {
    auto files = templates::Render("session", d);
    EXPECT_TRUE(files) << files.error().message();
    return files ? files->at("system.md") : "";
  }

  dovreld::testing::TempDir tmp_;
  std::string root_;
  workcopy::Layout layout_;
  workConfig cfg_;
  dovrelapi::Caller caller_;
  core::resolved res_;
  dovrelapi::Session row_;
  dovrelapi::WorkCopy copy_;
};

TEST_F(PromptData, AWorkCopyWithItsSpaceAndUsedProjects) {
  placement place{.wc = copy_, .startDir = layout_.ExpDir("alpha", "dev-12")};
  // Only the path is set; the issue's folder in it is derived by promptData.
  place.space = workcopy::SpaceSpec{.Path = root_ + "/projects/alpha/docs"};
  templates::SessionData d = promptData(cfg_, layout_, caller_, res_, row_, place);
  EXPECT_EQ(d.DisplayName, "张三");
  EXPECT_EQ(d.IssueURL, "https://lab.example.com/team/issues/1f0e0d0c-0b0a-4988-8776-655443322110");
  EXPECT_EQ(d.ProjectDir, root_ + "/projects/alpha");
  EXPECT_EQ(d.ProjectsDir, root_ + "/projects");
  EXPECT_EQ(d.WorkCopy.Path, root_ + "/projects/alpha/code/dev-12");
  EXPECT_EQ(d.WorkCopy.Branch, "exp/dev-12");
  EXPECT_EQ(d.MainDir, root_ + "/projects/alpha/code/main");
  EXPECT_EQ(d.CodeDir, root_ + "/projects/alpha/code");
  EXPECT_EQ(d.OutputsDir, root_ + "/projects/alpha/outputs");
  EXPECT_EQ(d.Space.IssueDir, root_ + "/projects/alpha/docs/DEV-12");
  EXPECT_FALSE(d.Datasets);
  // The root has no opt/bin here; the next test makes one and gets its path.
  EXPECT_EQ(d.Dev.ToolDir, "");
  // A lower bound, as only the first and last entries are checked: vision in front and datasets at
  // the end.
  ASSERT_GE(d.Uses.size(), 2u);
  EXPECT_EQ(d.Uses.front().Name, "vision");
  EXPECT_EQ(d.Uses.front().How, "直接");
  EXPECT_EQ(d.Uses.front().MainDir, root_ + "/projects/vision/code/main");
  // The project name in upper case after a fixed prefix: vision gives DOVREL_USES_VISION.
  EXPECT_EQ(d.Uses.front().EnvVar, "DOVREL_USES_VISION");
  EXPECT_EQ(d.Uses.back().Name, "datasets");

  const std::string text = render(d);
  EXPECT_THAT(text, HasSubstr("`DOVREL_USES_VISION`"));
  EXPECT_THAT(text, HasSubstr(root_ + "/projects/alpha/docs/DEV-12"));
  // Three newlines in a row would be two blank lines, as a left-out section of the template could
  // leave behind.
  EXPECT_THAT(text, Not(HasSubstr("\n\n\n")));
}

TEST_F(PromptData, WithoutAWorkCopyBlankNameDatasetsAndToolChain) {
  // Blank but not empty, so the fallback to the short name has to come after trimming.
  caller_.user.name = " \t";
  // With no slug of its own the caller gets the configured "lab" in the issue URL.
  caller_.workspace.slug = "";
  row_.project = "datasets";
  // Has to exist before promptData is called, as the tool directory depends on what is on disk
  // then.
  ASSERT_TRUE(base::MkdirAll(root_ + "/opt/bin", 0755));
  // No work copy and no space: the start directory stands in as the work copy path, with an empty
  // branch.
  placement place{.startDir = root_ + "/projects/datasets/code/dev-3", .name = "DEV-3"};
  templates::SessionData d = promptData(cfg_, layout_, caller_, res_, row_, place);
  EXPECT_EQ(d.DisplayName, "zhang");
  EXPECT_EQ(d.IssueURL, "https://lab.example.com/lab/issues/1f0e0d0c-0b0a-4988-8776-655443322110");
  EXPECT_EQ(d.WorkCopy.Path, place.startDir);
  EXPECT_EQ(d.WorkCopy.Branch, "");
  EXPECT_TRUE(d.Uses.empty());
  EXPECT_TRUE(d.Datasets);
  EXPECT_EQ(d.Space.Path, "");
  EXPECT_EQ(d.Dev.ToolDir, root_ + "/opt/bin");

  const std::string text = render(d);
  // d.Uses is empty here, so the variable's name does not come from the list of used projects.
  EXPECT_THAT(text, HasSubstr("DOVREL_USES_DATASETS"));
  EXPECT_THAT(text, HasSubstr(root_ + "/opt/bin"));
  EXPECT_THAT(text, HasSubstr("127.0.0.1"));
  EXPECT_THAT(text, Not(HasSubstr("\n\n\n")));
}

}  // namespace
}  // namespace dovrel::dovreld::sessions
