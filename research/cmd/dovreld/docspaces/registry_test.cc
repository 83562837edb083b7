// The registry of the doc spaces: which written paths are recorded under which space, the busy
// marks, the rate-limited warnings, and the small texts of the engine.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "research/cmd/dovreld/docspaces/docspaces_testing.h"

namespace dovrel::dovreld::docspaces {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SpaceTest;

class Registry : public SpaceTest {
 protected:
  // Returns the recorded relative paths of the alpha space with their sessions.
  std::map<std::string, std::string> Recorded() {
    std::map<std::string, std::string> out;
    for (const auto& [rel, r] : Spaces().snapshotRecords(docs).records) out[rel] = r.Session;
    return out;
  }
};

// Each case goes through locate, which compares both the cleaned and the link-resolved text of the
// path with both forms of every space's root.
TEST_F(Registry, WrittenPathsAreRecordedUnderTheirSpace) {
  // The team root reached through a link, and a space whose own path is a link elsewhere.
  ASSERT_EQ(::symlink(root.c_str(), (tmp.path() + "/via").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/elsewhere/visiondocs", 0755));
  ASSERT_EQ(::symlink((tmp.path() + "/elsewhere/visiondocs").c_str(), (root + "/projects/vision/docs").c_str()), 0);
  struct Case {
    std::string path;
    std::string space;  // "" when nothing is recorded
    std::string rel;
  };
  // Records are keyed by the space's configured path, not by the folder its link leads to, so a
  // write through elsewhere is expected under this key as well.
  const std::string vision = root + "/projects/vision/docs";
  for (const Case& c : std::vector<Case>{
           {"projects/alpha/docs/a.md", "", ""},                              // relative
           {docs, "", ""},                                                    // the root itself
           {docs + "/", "", ""},
           {docs + "/.git/config", "", ""},
           {docs + "/.git", "", ""},
           {root + "/projects/alpha/code/dev-12/x.md", "", ""},               // a work copy
           {docs + "/.github/x", docs, ".github/x"},
           {docs + "/DEV-12//./plan.md", docs, "DEV-12/plan.md"},
           {docs + "/new/deeper/idea.md", docs, "new/deeper/idea.md"},        // folders to come
           {tmp.path() + "/via/projects/alpha/docs/DEV-12/log.md", docs, "DEV-12/log.md"},
           {tmp.path() + "/elsewhere/visiondocs/v.md", vision, "v.md"},
           {vision + "/w.md", vision, "w.md"},
       }) {
    // A session of its own per case keeps spacesOf from seeing records left by earlier cases,
    // which share one service.
    const std::string session = "s-" + c.path;
    Spaces().record(session, "zhang", c.path);
    const std::vector<std::string> got = Spaces().spacesOf(session);
    if (c.space.empty()) {
      EXPECT_THAT(got, IsEmpty()) << c.path;
      continue;
    }
    EXPECT_THAT(got, ElementsAre(c.space)) << c.path;
    auto recs = Spaces().snapshotRecords(c.space).records;
    ASSERT_TRUE(recs.contains(c.rel)) << c.path;
    EXPECT_EQ(recs[c.rel].Session, session);
    EXPECT_EQ(recs[c.rel].Member, "zhang");
  }
}

TEST_F(Registry, AFullSpaceTakesNoNewPathButUpdatesKnownOnes) {
  // The service copies its limits when it is constructed, so this has to be set before the service
  // is first used.
  limits.maxRecords = 3;
  for (std::string name : {"a", "b", "c", "d"}) Spaces().record("s1", "zhang", docs + "/" + name + ".md");
  // When d.md arrives the space holds 3 records and 3 < 3 is false, so it is dropped without an
  // error.
  EXPECT_EQ(Recorded(), (std::map<std::string, std::string>{{"a.md", "s1"}, {"b.md", "s1"}, {"c.md", "s1"}}));
  // A later report replaces an earlier one, whoever made it.
  Spaces().record("s2", "mira", docs + "/b.md");
  // b.md is already known, so the full space still accepts it and its size stays 3.
  EXPECT_EQ(Recorded()["b.md"], "s2");
  EXPECT_EQ(Spaces().snapshotRecords(docs).records["b.md"].Member, "mira");
}

TEST_F(Registry, SpacesOfASessionAreSortedAndBusyMarksExpire) {
  ASSERT_TRUE(base::MkdirAll(root + "/projects/vision/docs", 0755));
  // Recorded before alpha on purpose: the sorted result comes from the map's key order, not from
  // the order of the reports.
  Spaces().record("s1", "zhang", root + "/projects/vision/docs/v.md");
  Spaces().record("s1", "zhang", docs + "/a.md");
  Spaces().record("s1", "zhang", docs + "/b.md");
  EXPECT_THAT(Spaces().spacesOf("s1"), ElementsAre(docs, root + "/projects/vision/docs"));

  Spaces().setBusy("s1", true);
  EXPECT_TRUE(Spaces().snapshotRecords(docs).busyAt("s1"));
  EXPECT_FALSE(Spaces().snapshotRecords(docs).busyAt("s2"));
  // The mark counts while its age is strictly below busyWait: at 14:59 the session is busy, at
  // 15:00 it is idle.
  manual.Advance(15min - 1s);
  EXPECT_TRUE(Spaces().snapshotRecords(docs).busyAt("s1"));
  manual.Advance(1s);  // a session that stopped reporting counts as idle
  EXPECT_FALSE(Spaces().snapshotRecords(docs).busyAt("s1"));
  // Marked again first, since the old mark has expired and clearing it would prove nothing.
  Spaces().setBusy("s1", true);
  Spaces().setBusy("s1", false);
  EXPECT_FALSE(Spaces().snapshotRecords(docs).busyAt("s1"));

  // Pruning sees the current busy flag and drops an emptied space.
  Spaces().setBusy("s1", true);
  std::vector<bool> seen;
  // The callback runs once per record while the registry's lock is held, so it only collects flags
  // and must not call back into the service. Alpha holds a.md and b.md, hence two entries.
  Spaces().pruneRecords(docs, [&](const std::string&, const std::string&, const std::string&, base::Time, bool busy) {
    seen.push_back(busy);
    return true;
  });
  EXPECT_THAT(seen, ElementsAre(true, true));
  // Returning true for both records empties alpha, whose key is then erased; vision was not named
  // and keeps its record.
  EXPECT_THAT(Spaces().spacesOf("s1"), ElementsAre(root + "/projects/vision/docs"));
}

TEST_F(Registry, TheListOfSpacesIsCachedUntilForgotten) {
  // This first call fills the cache and starts its 30 s of life.
  EXPECT_EQ(Spaces().spaces().size(), testkit::teamroot::kLoaded.size());
  ASSERT_TRUE(base::MkdirAll(root + "/projects/zeta/docs", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/projects/zeta/project.yaml", "version: 1\nname: zeta\ntalvora_project: Zeta\n", 0644));
  // Loads straight from the layout, past the cache. Without this check, a project file that failed
  // to load would also explain the empty result below.
  ASSERT_EQ(Core().layout().LoadProjects().List.size(), testkit::teamroot::kLoaded.size() + 1)
      << "the fixture's project file must load";
  Spaces().record("s1", "zhang", root + "/projects/zeta/docs/z.md");
  EXPECT_THAT(Spaces().spacesOf("s1"), IsEmpty()) << "the cached list does not know zeta yet";
  Spaces().forgetSpaces();
  // The earlier report was dropped, not queued, so the path has to be reported again once the list
  // is fresh.
  Spaces().record("s1", "zhang", root + "/projects/zeta/docs/z.md");
  EXPECT_THAT(Spaces().spacesOf("s1"), ElementsAre(root + "/projects/zeta/docs"));
  // Without forgetting, a list older than 30 s is loaded again.
  ASSERT_TRUE(base::RemoveAll(root + "/projects/zeta"));
  // The list was reloaded after forgetSpaces at this same manual time, so its age is now exactly
  // 30 s, which already counts as stale.
  manual.Advance(30s);
  EXPECT_EQ(Spaces().spaces().size(), testkit::teamroot::kLoaded.size());
}

TEST_F(Registry, IdenticalWarningsAreLoggedOnceAnHour) {
  // The key alone decides what is held back, not the message text; it is also logged as an
  // attribute so that the last check can search for it.
  auto warn = [&](const std::string& key) { Spaces().warnLimited(key, "doc space: test warning", {{"key", key}}); };
  warn("big:a");
  warn("big:a");
  warn("big:b");
  manual.Advance(59min);
  warn("big:a");
  // One line for big:a and one for big:b; the repeats at 0 and 59 minutes were held back.
  EXPECT_EQ(Warnings("test warning").size(), 2u);
  // A suppressed warning does not restart the hour, so 60 minutes after the logged one big:a goes
  // out again.
  manual.Advance(1min);
  warn("big:a");
  EXPECT_EQ(Warnings("key=big:a").size(), 2u);
}

TEST(SpaceTexts, ErrorsMessagesAndLists) {
  // Trimming removes the outer blanks and the final line break, so only the inner newline turns
  // into a separator.
  EXPECT_EQ(spaceErr(base::Error("  git push: failed\nremote: no\r\n")), "git push: failed | remote: no");
  const std::string longText(600, 'x');
  // 600 bytes exceed the limit of 500, so the text is cut there and the dots are added on top, 503
  // bytes in all.
  EXPECT_EQ(spaceErr(base::Error(longText)), std::string(500, 'x') + "...");

  struct Case {
    std::vector<std::string> paths;
    std::string want;
  };
  // Top folders are named once each in sorted order, at most five, and the rest are counted: seven
  // folders give five names and +2 more. Files at the root add to the count but name no folder.
  for (const Case& c : std::vector<Case>{
           {{"notes.md"}, "docs: 1 file"},
           {{"DEV-12/log.md", "DEV-12/plan.md", "threads/x/idea.md"}, "docs: 3 files (DEV-12, threads)"},
           {{"a/1", "b/1", "c/1", "d/1", "e/1", "f/1", "g/1"}, "docs: 7 files (a, b, c, d, e, +2 more)"},
           {{"top.md", "z/1", "b/1"}, "docs: 3 files (b, z)"},
       }) {
    std::vector<spaceChange> changes;
    for (const std::string& p : c.paths) changes.push_back({p, false});
    EXPECT_EQ(commitMessage(changes), c.want);
  }
  // The length is given because the text holds NUL bytes, at which a plain literal would end: 10 +
  // 3 + 1 for the first entry and 10 + 1 + 1 for the second make 26.
  EXPECT_EQ(nulList(":(literal)", {"a b", "c"}), std::string(":(literal)a b\0:(literal)c\0", 26));
}

}  // namespace
}  // namespace dovrel::dovreld::docspaces
