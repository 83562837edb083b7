/*
 * Runs prepareHomeFiles against a home directory on disk and compares three results: the ordered
 * list of changes it returns, the bytes of the files, and their modes and inodes. The HomeFiles
 * tests run under a fixed clock, so the name of a file moved aside is known in full; the HomeTest
 * tests set no clock and match that name by pattern. Several tests prepare the same home more than
 * once, because a repeated run must find nothing left to do. decodeObject and encodeObject are
 * also tested directly, without a home.
 */
#include "research/cmd/dovreld/core/home.h"

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/json.h"
#include "research/cmd/dovreld/core/core_testing.h"

namespace dovrel::dovreld::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives each test a home, a fixed time and short helpers that take paths relative to the home.
class HomeFiles : public testing::CoreTest {
 protected:
  // The base class runs first because projects is built from root.
  void SetUp() override {
    CoreTest::SetUp();
    clock = &fixed;
    projects = root + "/projects";
  }

  base::Result<std::vector<std::string>> prepare(const std::vector<std::string>& trusted) {
    return Core().prepareHomeFiles(home, fsperm::Applier{}, trusted);
  }
  // A failed read comes back as the text <missing>, so a test can compare contents without
  // unwrapping a result first.
  std::string read(const std::string& rel) { return base::ReadRegularFile(home + "/" + rel).value_or("<missing>"); }
  // Creates the parent folders, so a test can place .claude/settings.json in an empty home. The
  // file starts at 0644, which differs from the 0600 expected later for the settings, so the mode
  // check shows that the preparation changed it.
  void write(const std::string& rel, const std::string& data) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(home + "/" + rel), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(home + "/" + rel, data, 0644));
  }
  // The mask drops the file type bits but keeps setgid, so a shared folder compares as 02770 and
  // not as 0770.
  mode_t mode(const std::string& rel) { return base::Lstat(home + "/" + rel).value().st_mode & 07777; }
  // The tests read a changed inode as a rewritten file and an equal one as a file left alone,
  // which a comparison of the contents could not tell apart.
  ino_t inode(const std::string& rel) { return base::Lstat(home + "/" + rel).value().st_ino; }

  // The preparation trusts this folder in every run, whether or not the caller lists it.
  std::string projects;
  // moveAside puts this time in the new name, so a broken file ends in .broken-20260301T120000Z.
  base::ManualClock fixed{base::ParseRFC3339("2026-03-01T12:00:00Z")->time};
};

// The first start folder is passed with a trailing slash and reported without one. The second run
// passes it without the slash and must still find the entry, which shows that paths are cleaned
// before they are looked up.
TEST_F(HomeFiles, AFreshHomeForASessionThenNothingMore) {
  const std::string start = root + "/projects/alpha/code/dev-12";
  auto changes = prepare({start + "/", root + "/projects/alpha/docs"});
  ASSERT_TRUE(changes) << changes.error().message();
  // ElementsAre also fixes the order: .claude.json comes first, then the folders with each parent
  // before its child, and the settings file last, once .claude exists. The projects folder gets no
  // trust line of its own when the file is new.
  EXPECT_THAT(*changes, ElementsAre("write .claude.json", "trust " + start + " in .claude.json",
                                    "trust " + root + "/projects/alpha/docs in .claude.json", "mkdir .claude",
                                    "mkdir .dovrel", "mkdir .dovrel/sessions", "mkdir .talvora",
                                    "write .claude/settings.json"));
  EXPECT_EQ(read(".claude.json"), "{\n"
                                  "  \"hasCompletedOnboarding\": true,\n"
                                  "  \"projects\": {\n"
                                  "    \"" + projects + "\": {\n"
                                  "      \"hasTrustDialogAccepted\": true\n"
                                  "    },\n"
                                  "    \"" + root + "/projects/alpha/code/dev-12\": {\n"
                                  "      \"hasTrustDialogAccepted\": true\n"
                                  "    },\n"
                                  "    \"" + root + "/projects/alpha/docs\": {\n"
                                  "      \"hasTrustDialogAccepted\": true\n"
                                  "    }\n"
                                  "  },\n"
                                  "  \"theme\": \"dark\"\n"
                                  "}\n");
  EXPECT_EQ(read(".claude/settings.json"), "{\n  \"cleanupPeriodDays\": 36500\n}\n");
  // The folders .claude and .dovrel/sessions are open to the group and carry setgid, so that new
  // entries inherit the group; .talvora and the settings file are for the owner alone.
  EXPECT_EQ(mode(".claude.json"), 0660u);
  EXPECT_EQ(mode(".claude"), 02770u);
  EXPECT_EQ(mode(".dovrel/sessions"), 02770u);
  EXPECT_EQ(mode(".talvora"), 0700u);
  EXPECT_EQ(mode(".claude/settings.json"), 0600u);

  // Taken before the second run, so that an empty change list is backed by files that were not
  // replaced with equal copies.
  const ino_t json = inode(".claude.json"), settings = inode(".claude/settings.json");
  changes = prepare({start, root + "/projects/alpha/docs"});
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_THAT(*changes, IsEmpty());
  EXPECT_EQ(inode(".claude.json"), json);
  EXPECT_EQ(inode(".claude/settings.json"), settings);
}

TEST_F(HomeFiles, APlacementTrustsOnlyTheProjectsAndWritesTheTemplateOnce) {
  auto changes = prepare({});
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(changes->front(), "write .claude.json");
  // With no folders passed there must be no trust line at all, although the projects folder is
  // present in the file, as the last check shows.
  EXPECT_EQ(std::count_if(changes->begin(), changes->end(), [](auto& c) { return c.starts_with("trust"); }), 0);
  const std::string text = read(".claude.json");
  EXPECT_THAT(text, HasSubstr("\"theme\": \"dark\""));
  EXPECT_THAT(text, HasSubstr("\"" + projects + "\""));
}

TEST_F(HomeFiles, UndecodableFilesAreMovedAsideAndReplaced) {
  // Two of these are valid JSON but not objects, two have data after a complete object, one is cut
  // short and one is empty. All must be handled alike.
  for (const std::string bad : {"[]", "null", "{} {}", "{\"a\": 1} trailing", "{broken", ""}) {
    SCOPED_TRACE(bad);
    write(".claude.json", bad);
    write(".claude/settings.json", bad);
    auto changes = prepare({"/work/x"});
    ASSERT_TRUE(changes) << changes.error().message();
    // The first and the last change are checked because the two files are handled at opposite ends
    // of the run, with the folders in between.
    EXPECT_EQ(changes->front(), "replace invalid .claude.json");
    EXPECT_EQ(changes->back(), "replace invalid .claude/settings.json");
    EXPECT_EQ(read(".claude.json.broken-20260301T120000Z"), bad);
    EXPECT_EQ(read(".claude/settings.json.broken-20260301T120000Z"), bad);
    EXPECT_THAT(read(".claude.json"), HasSubstr("\"/work/x\": {"));
    EXPECT_EQ(read(".claude/settings.json"), "{\n  \"cleanupPeriodDays\": 36500\n}\n");
    // The clock does not move, so every round produces the same two names. Removing them here
    // means that the next round's reads can only see files moved in that round.
    ASSERT_TRUE(base::Remove(home + "/.claude.json.broken-20260301T120000Z"));
    ASSERT_TRUE(base::Remove(home + "/.claude/settings.json.broken-20260301T120000Z"));
  }
  // Six bad texts give six messages for each file, counted over the whole loop.
  EXPECT_EQ(Lines(".claude.json is not valid JSON; replaced by the template").size(), 6u);
  EXPECT_EQ(Lines(".claude/settings.json is not valid JSON; replaced by the template").size(), 6u);
}

TEST_F(HomeFiles, OnlyTheOwnedKeysChangeEverythingElseKeepsItsText) {
  // Each value probes one rule. 1e400 is beyond the range of a double and 1.50 would lose its
  // zero, so both survive only as literal text. The array under projects and the string "yes" have
  // the wrong type for owned keys and must be replaced.
  write(".claude.json", R"({"zeta": 1.50, "projects": [1], "hasCompletedOnboarding": "yes", "big": 1e400,)"
                        R"( "html": "<a&b>"})");
  // Four entries give two folders: /a/b/ loses its slash, the empty one is skipped, /a/./c/../b
  // reduces to /a/b and is a duplicate, and /a/c stands.
  auto changes = prepare({"/a/b/", "", "/a/./c/../b", "/a/c"});
  ASSERT_TRUE(changes) << changes.error().message();
  // Only the first four changes concern this file; the folder and settings lines that follow are
  // covered by other tests.
  EXPECT_THAT(std::vector<std::string>(changes->begin(), changes->begin() + 4),
              ElementsAre("set hasCompletedOnboarding in .claude.json", "trust " + projects + " in .claude.json",
                          "trust /a/b in .claude.json", "trust /a/c in .claude.json"));
  // Members are in byte order at each level. The projects path is expected after /a/c, which
  // relies on the test root sorting after it.
  EXPECT_EQ(read(".claude.json"), "{\n"
                                  "  \"big\": 1e400,\n"
                                  "  \"hasCompletedOnboarding\": true,\n"
                                  "  \"html\": \"<a&b>\",\n"
                                  "  \"projects\": {\n"
                                  "    \"/a/b\": {\n"
                                  "      \"hasTrustDialogAccepted\": true\n"
                                  "    },\n"
                                  "    \"/a/c\": {\n"
                                  "      \"hasTrustDialogAccepted\": true\n"
                                  "    },\n"
                                  "    \"" + projects + "\": {\n"
                                  "      \"hasTrustDialogAccepted\": true\n"
                                  "    }\n"
                                  "  },\n"
                                  "  \"zeta\": 1.50\n"
                                  "}\n");

  // A directory entry's other keys stay; one not yet accepted is.
  write(".claude.json", R"({"hasCompletedOnboarding": true, "projects": {")" + projects +
                            R"(": {"hasTrustDialogAccepted": true}, "/a/b": {"allowedTools": ["x"],)"
                            R"( "hasTrustDialogAccepted": false}}})");
  changes = prepare({"/a/b"});
  ASSERT_TRUE(changes) << changes.error().message();
  // Onboarding and the projects folder are already as they should be, so the first line is the one
  // for /a/b, whose false has to become true.
  EXPECT_EQ(changes->front(), "trust /a/b in .claude.json");
  EXPECT_THAT(read(".claude.json"), HasSubstr("\"/a/b\": {\n      \"allowedTools\": [\n        \"x\"\n      ],\n"
                                              "      \"hasTrustDialogAccepted\": true\n"));
}

// The value is compared as a number: 36500.0 equals the floor and stays as written, and 100000 is
// above it and stays. The quoted "36500", true, null and a missing key are not numbers and are
// replaced, as is 30.
TEST_F(HomeFiles, CleanupPeriodIsRaisedOnlyWhenBelowTheFloor) {
  struct Case {
    std::string days;  // the member's text, "" for none
    bool rewritten;
  };
  for (const Case& c : {Case{"36500", false}, Case{"36500.0", false}, Case{"100000", false}, Case{"\"36500\"", true},
                        Case{"30", true}, Case{"", true}, Case{"true", true}, Case{"null", true}}) {
    SCOPED_TRACE(c.days);
    // The object is left open here so that the member can be appended; for 30 the text ends in
    // 2.50, "cleanupPeriodDays": 30 before the closing brace is added.
    std::string text = "{\"model\": \"x\", \"n\": 2.50";
    if (!c.days.empty()) text += ", \"cleanupPeriodDays\": " + c.days;
    write(".claude/settings.json", text + "}");
    // Read after the write above, since that write replaces the file too.
    const ino_t before = inode(".claude/settings.json");
    auto changes = prepare({});
    ASSERT_TRUE(changes) << changes.error().message();
    // The home is kept between rounds, so from the second round on a value that needs no change
    // can give an empty list, on which back() must not be called. In the first round the list ends
    // with a folder line instead.
    const bool said = !changes->empty() && changes->back() == "set cleanupPeriodDays in .claude/settings.json";
    EXPECT_EQ(said, c.rewritten);
    EXPECT_EQ(inode(".claude/settings.json") != before, c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(read(".claude/settings.json"),
                "{\n  \"cleanupPeriodDays\": 36500,\n  \"model\": \"x\",\n  \"n\": 2.50\n}\n");
    }
    EXPECT_EQ(mode(".claude/settings.json"), 0600u);  // also when left as it was
  }
}

// The steps before .dovrel have already run when it fails, so the preparation is not undone as a
// whole; the error must be an apiError that names the blocked folder.
TEST_F(HomeFiles, AFolderPathHoldingAFileStopsThePreparation) {
  write(".dovrel", "not a folder");
  auto changes = prepare({});
  ASSERT_FALSE(changes);
  // As gives null when the error is of another kind, so the pointer is checked before its fields
  // are read.
  const apiError* e = changes.error().As<apiError>();
  ASSERT_NE(e, nullptr) << changes.error().message();
  EXPECT_EQ(e->Status, 500);
  EXPECT_EQ(e->Code, "internal_error");
  EXPECT_EQ(e->Message, "无法创建目录 " + home + "/.dovrel。");
  EXPECT_EQ(read(".claude/settings.json"), "<missing>");  // nothing after the failed step
  EXPECT_EQ(read(".talvora"), "<missing>");
}

TEST(HomeJSON, DecodeAndEncode) {
  struct Bad {
    std::string text;
    std::string err;
  };
  // The message is matched in part, which leaves room for the parser's own wording around EOF.
  for (const Bad& b : {Bad{"null", "not a JSON object"}, Bad{"[1]", "not a JSON object"},
                       Bad{"{} x", "trailing data after the JSON object"}, Bad{"", "EOF"}}) {
    auto v = decodeObject(b.text);
    ASSERT_FALSE(v) << b.text;
    EXPECT_THAT(v.error().message(), HasSubstr(b.err)) << b.text;
  }
  // White space around the object is accepted. The numbers 1.0, -0 and 2e3 are chosen because a
  // parse into number types would not keep the spelling of each.
  auto v = decodeObject(" {\"b\": [1.0, -0, 2e3], \"a\": {\"<\": \"&\"}} \n");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(encodeObject(*v).value(),
            "{\n  \"a\": {\n    \"<\": \"&\"\n  },\n  \"b\": [\n    1.0,\n    -0,\n    2e3\n  ]\n}\n");
}

// The placement route's view of the same preparation.
class HomeTest : public testing::CoreTest {
 protected:
  std::string Read(const std::string& rel) const { return base::ReadRegularFile(home + "/" + rel).value_or("<missing>"); }
  // Writes in place and creates no folder, so the parent must exist already.
  void Write(const std::string& rel, const std::string& text) const { std::ofstream(home + "/" + rel) << text; }
  base::Result<std::vector<std::string>> Prepare(std::vector<std::string> trusted = {}) {
    return Core().prepareHomeFiles(home, fsperm::Applier{}, trusted);
  }
};

TEST_F(HomeTest, MakesAnEmptyHomeReadyOnce) {
  Core();
  const std::string projects = root + "/projects";
  auto changes = Prepare();
  ASSERT_TRUE(changes) << changes.error().message();
  // The whole list is compared, so an extra step fails the test as surely as a missing one.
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
               {".claude/settings.json", 0600}};
  for (const Mode& m : modes) {
    auto st = base::Lstat(home + "/" + m.rel);
    ASSERT_TRUE(st) << m.rel;
    EXPECT_EQ(st->st_mode & 07777, m.mode) << m.rel;
  }
  auto again = Prepare();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty()) << base::Join(*again, ", ");
}

TEST_F(HomeTest, FixesOnlyWhatIsWrongAndKeepsTheRest) {
  Core();
  const std::string projects = root + "/projects";
  // The key for the projects folder is spelled with a trailing slash here. The preparation looks
  // for the cleaned path, does not find it, and adds a second entry, leaving this one with its
  // false and its other key.
  Write(".claude.json", R"({"numStartups": 1.50, "hasCompletedOnboarding": "yes",
    "projects": {"/elsewhere": {"allowedTools": ["x"]}, ")" + projects + R"(/": {"hasTrustDialogAccepted": false, "keep": 1e3}}})");
  // Made by hand because Write needs it, and with 0700 rather than the usual 02770 so that the
  // last check can tell that the mode was left alone.
  ASSERT_TRUE(base::MkdirAll(home + "/.claude", 0700));
  Write(".claude/settings.json", R"({"cleanupPeriodDays": 30, "model": "x"})");
  auto changes = Prepare({"/work/a/../b", ""});
  ASSERT_TRUE(changes) << changes.error().message();
  // There is no line for .claude, which exists already, and none for the empty path; /work/a/../b
  // is reported as /work/b.
  EXPECT_EQ(*changes, (std::vector<std::string>{"set hasCompletedOnboarding in .claude.json",
                                                "trust " + projects + " in .claude.json", "trust /work/b in .claude.json",
                                                "mkdir .dovrel", "mkdir .dovrel/sessions", "mkdir .talvora",
                                                "set cleanupPeriodDays in .claude/settings.json"}));
  auto claude = base::ParseJSON(Read(".claude.json"));
  ASSERT_TRUE(claude);
  // Checked in the text, because 1.50 and 1.5 are equal once parsed.
  EXPECT_EQ(Read(".claude.json").find("\"numStartups\": 1.50") != std::string::npos, true) << Read(".claude.json");
  EXPECT_EQ((*claude)["projects"]["/elsewhere"]["allowedTools"], nlohmann::json::array({"x"}));
  EXPECT_EQ((*claude)["projects"][projects + "/"]["keep"], 1000.0);  // another spelling is another entry
  EXPECT_EQ((*claude)["projects"][projects]["hasTrustDialogAccepted"], true);
  EXPECT_EQ((*claude)["projects"]["/work/b"]["hasTrustDialogAccepted"], true);
  // Compares the whole object, so model must have survived and nothing else may have been added.
  EXPECT_EQ(base::ParseJSON(Read(".claude/settings.json")).value(), nlohmann::json({{"cleanupPeriodDays", 36500}, {"model", "x"}}));
  // An existing directory keeps its mode.
  EXPECT_EQ(base::Stat(home + "/.claude")->st_mode & 07777, 0700u);
}

TEST_F(HomeTest, KeepsABrokenFileAsideAndRefusesWhatBlocksAFolder) {
  Core();
  Write(".claude.json", "{not json");
  auto changes = Prepare();
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(changes->front(), "replace invalid .claude.json");
  auto names = base::ReadDirNames(home).value_or(std::vector<std::string>{});
  std::vector<std::string> aside;
  for (const auto& n : names) {
    if (n.starts_with(".claude.json.broken-")) aside.push_back(n);
  }
  // Exactly one file may be set aside; the names are printed on failure to show what was there
  // instead.
  ASSERT_EQ(aside.size(), 1u) << base::Join(names, " ");
  EXPECT_TRUE(RE2::FullMatch(aside[0], R"(\.claude\.json\.broken-\d{8}T\d{6}Z)")) << aside[0];
  EXPECT_EQ(base::ReadRegularFile(home + "/" + aside[0]).value_or(""), "{not json");
  EXPECT_EQ(Lines(".claude.json is not valid JSON; replaced by the template").size(), 1u);

  // The first run made .dovrel a folder, so it has to go before a file can take its place.
  ASSERT_TRUE(base::RemoveAll(home + "/.dovrel"));
  Write(".dovrel", "a file");
  auto refused = Prepare();
  ASSERT_FALSE(refused);
  const apiError* e = refused.error().As<apiError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 500);
  EXPECT_EQ(e->Code, "internal_error");
  EXPECT_EQ(e->Message, "无法创建目录 " + home + "/.dovrel。");
}

}  // namespace
}  // namespace dovrel::dovreld::core
