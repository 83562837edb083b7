// The member's home as placements prepare it.
#include <sys/stat.h>

#include <fstream>

#include "base/io.h"
#include "base/json.h"
#include "research/cmd/dovreld/workcopies/workcopies_testing.h"

namespace dovrel::dovreld::workcopies {
namespace {

using testing::WorkTest;

// Calls prepareHomeFiles on the fixture's home directory and inspects the files it leaves. Each
// test calls Service() before Prepare(), which works through svc.
class HomeTest : public WorkTest {
 protected:
  // An absent or unreadable file reads as "<missing>", so a comparison fails with a clear text.
  std::string Read(const std::string& rel) const { return base::ReadRegularFile(home + "/" + rel).value_or("<missing>"); }
  // Bypasses the applier and creates no parent folder, so .claude must exist before its settings
  // file is written.
  void Write(const std::string& rel, const std::string& text) const { std::ofstream(home + "/" + rel) << text; }
  base::Result<std::vector<std::string>> Prepare(std::vector<std::string> trusted = {}) {
    return svc->prepareHomeFiles(home, fsperm::Applier{}, trusted);
  }
};

TEST_F(HomeTest, MakesAnEmptyHomeReadyOnce) {
  Service();
  const std::string projects = root + "/projects";
  auto changes = Prepare();
  ASSERT_TRUE(changes) << changes.error().message();
  // The order is the order of the work: .claude has to exist before settings.json can go into it.
  // No "set" or "trust" entry appears, because the templates already satisfy the fixes.
  EXPECT_EQ(*changes, (std::vector<std::string>{"write .claude.json", "mkdir .claude", "mkdir .dovrel",
                                                "mkdir .dovrel/sessions", "mkdir .talvora", "write .claude/settings.json"}));
  // A missing file is the template as it stands.
  EXPECT_EQ(Read(".claude.json"), "{\n  \"hasCompletedOnboarding\": true,\n  \"theme\": \"dark\",\n  \"projects\": {\n    \"" +
                                      projects + "\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}\n");
  EXPECT_EQ(Read(".claude/settings.json"), "{\n  \"cleanupPeriodDays\": 36500\n}\n");
  struct Mode {
    const char* rel;
    mode_t mode;
  } modes[] = {{".claude.json", 0660}, {".claude", 02770}, {".dovrel/sessions", 02770}, {".talvora", 0700},
               {".claude/settings.json", 0660}};
  for (const Mode& m : modes) {
    auto st = base::Lstat(home + "/" + m.rel);
    ASSERT_TRUE(st) << m.rel;
    // The mask 07777 keeps the set-group-ID bit in the comparison, which 02770 requires.
    EXPECT_EQ(st->st_mode & 07777, m.mode) << m.rel;
  }
  auto again = Prepare();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty()) << base::Join(*again, ", ");
}

TEST_F(HomeTest, FixesOnlyWhatIsWrongAndKeepsTheRest) {
  Service();
  const std::string projects = root + "/projects";
  // Each value is nearly right: "yes" is a string and not true, and the projects path has a
  // trailing slash, so it does not match the cleaned path that gets trusted.
  Write(".claude.json", R"({"numStartups": 1.50, "hasCompletedOnboarding": "yes",
    "projects": {"/elsewhere": {"allowedTools": ["x"]}, ")" + projects + R"(/": {"hasTrustDialogAccepted": false, "keep": 1e3}}})");
  ASSERT_TRUE(base::MkdirAll(home + "/.claude", 0700));
  Write(".claude/settings.json", R"({"cleanupPeriodDays": 30, "model": "x"})");
  // "/work/a/../b" is cleaned to "/work/b" before it is stored, and the empty entry is skipped.
  auto changes = Prepare({"/work/a/../b", ""});
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(*changes, (std::vector<std::string>{"set hasCompletedOnboarding in .claude.json",
                                                "trust " + projects + " in .claude.json", "trust /work/b in .claude.json",
                                                "mkdir .dovrel", "mkdir .dovrel/sessions", "mkdir .talvora",
                                                "set cleanupPeriodDays in .claude/settings.json"}));
  auto claude = base::ParseJSON(Read(".claude.json"));
  ASSERT_TRUE(claude);
  // Compared as text, because parsing would make 1.50 equal to 1.5 and hide a rewritten number.
  EXPECT_EQ(Read(".claude.json").find("\"numStartups\": 1.50") != std::string::npos, true) << Read(".claude.json");
  EXPECT_EQ((*claude)["projects"]["/elsewhere"]["allowedTools"], nlohmann::json::array({"x"}));
  EXPECT_EQ((*claude)["projects"][projects + "/"]["keep"], 1000.0);  // another spelling is another entry
  EXPECT_EQ((*claude)["projects"][projects]["hasTrustDialogAccepted"], true);
  EXPECT_EQ((*claude)["projects"]["/work/b"]["hasTrustDialogAccepted"], true);
  // 30 is below the minimum of 36500 and is raised, while the unrelated "model" key survives.
  EXPECT_EQ(base::ParseJSON(Read(".claude/settings.json")).value(), nlohmann::json({{"cleanupPeriodDays", 36500}, {"model", "x"}}));
  // An existing directory keeps its mode.
  EXPECT_EQ(base::Stat(home + "/.claude")->st_mode & 07777, 0700u);
}

TEST_F(HomeTest, KeepsABrokenFileAsideAndRefusesWhatBlocksAFolder) {
  Service();
  Write(".claude.json", "{not json");
  auto changes = Prepare();
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(changes->front(), "replace invalid .claude.json");
  auto names = base::ReadDirNames(home).value_or(std::vector<std::string>{});
  std::vector<std::string> aside;
  for (const auto& n : names) {
    if (n.starts_with(".claude.json.broken-")) aside.push_back(n);
  }
  // Stops the test unless exactly one file was kept, since aside[0] is read next.
  ASSERT_EQ(aside.size(), 1u) << base::Join(names, " ");
  EXPECT_TRUE(RE2::FullMatch(aside[0], R"(\.claude\.json\.broken-\d{8}T\d{6}Z)")) << aside[0];
  EXPECT_EQ(base::ReadRegularFile(home + "/" + aside[0]).value_or(""), "{not json");
  EXPECT_EQ(Lines(".claude.json is not valid JSON; replaced by the template").size(), 1u);

  // The first run created this folder; a plain file now takes its place, so creating the directory
  // must fail.
  ASSERT_TRUE(base::RemoveAll(home + "/.dovrel"));
  Write(".dovrel", "a file");
  auto refused = Prepare();
  ASSERT_FALSE(refused);
  const apiError* e = refused.error().As<apiError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 500);
  EXPECT_EQ(e->Code, "internal_error");
  // The text names the folder and differs from the one cannotPrepare uses, so it shows that the
  // folder step failed and not a JSON file.
  EXPECT_EQ(e->Message, "无法创建目录 " + home + "/.dovrel。");
}

}  // namespace
}  // namespace dovrel::dovreld::workcopies
