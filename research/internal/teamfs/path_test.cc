/*
 * Checks the path rules and the name order on plain strings, without touching a disk. Clean and
 * PlaceOf are driven by tables of paths and expected results, the copy functions by single calls.
 * The ordering test uses one sorted list both for comparing neighbours and for a full sort.
 */
#include "research/internal/teamfs/path.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dovrel::teamfs {
namespace {

TEST(Clean, AcceptsCleanPathsAndNamesTheFirstBadSegment) {
  struct {
    std::string path;
    // Holds the expected error code, so a case checks which rule refused the path as well as that
    // it was refused.
    std::string_view code;  // "" for clean
  } cases[] = {
      {"", ""},
      {"p/code/c/x.txt", ""},
      {"a/.GIT", ""},
      {"a/.gitignore", ""},
      {"a/.../b", ""},
      {"a/.hidden", ""},
      {"数据/v1", ""},
      {"a//b", kNotClean},
      {"/a", kNotClean},
      {"a/", kNotClean},
      {"a/./b", kNotClean},
      {"a/../b", kNotClean},
      {"a/.git/b", kGitPath},
      {".git", kGitPath},
      {"a/.git/../b", kGitPath},  // .git comes first
      {"a/../.git", kNotClean},   // .. comes first
      {"a\\b", kNotClean},
      {"a/\xff", kNotClean},
      {std::string("a\0b", 3), kNotClean},
  };
  for (const auto& c : cases) {
    base::Status s = Clean(c.path);
    if (c.code.empty()) {
      EXPECT_TRUE(s) << c.path;
    } else {
      // ASSERT rather than EXPECT, so that the test stops before reading the error of a status
      // that has none.
      ASSERT_FALSE(s) << c.path;
      EXPECT_TRUE(s.error().Is(c.code)) << c.path << ": " << s.error().message();
    }
  }
  // The message texts are pinned as well as the codes.
  EXPECT_EQ(ErrGitPath().message(), "path through .git");
  EXPECT_EQ(ErrNotClean().message(), "not a clean relative path");
}

TEST(Places, CopyPrefixWritableAndSameCopy) {
  EXPECT_EQ(CopyOf("p/code/c/x"), "p/code/c");
  // The copy folder is its own prefix, though Writable refuses it below: writes go strictly
  // inside.
  EXPECT_EQ(CopyOf("p/code/c"), "p/code/c");
  EXPECT_EQ(CopyOf("p/code/main/x"), std::nullopt);
  EXPECT_EQ(CopyOf("p/code"), std::nullopt);
  EXPECT_EQ(CopyOf(""), std::nullopt);

  EXPECT_FALSE(Writable("p/code/c"));
  EXPECT_TRUE(Writable("p/code/c/x"));
  EXPECT_TRUE(Writable("p/code/c/a/b"));
  EXPECT_FALSE(Writable("p/code/main/x"));
  EXPECT_FALSE(Writable("p/docs/x"));
  // CopyOf alone would find the prefix p/code/c here; the cleanness check is what refuses the
  // path.
  EXPECT_FALSE(Writable("p/code/c/../x"));
  EXPECT_FALSE(Writable("p/code/c/.git/x"));

  EXPECT_TRUE(SameCopy("p/code/c", "p/code/c/x"));
  EXPECT_FALSE(SameCopy("p/code/c/x", "p/code/d/x"));
  // Identical paths still fail when they lie in no work copy, as under docs or main.
  EXPECT_FALSE(SameCopy("p/docs/x", "p/docs/x"));
  EXPECT_FALSE(SameCopy("p/code/main/x", "p/code/main/x"));
}

TEST(Places, PlaceOf) {
  struct {
    std::string path;
    // Members a case does not name keep their defaults, and the comparison covers the whole
    // struct, so a field set by mistake fails the case.
    PathPlace want;
  } cases[] = {
      {"", {}},
      {"p", {}},
      {"p/code", {.AtCode = true}},
      {"p/code/main", {.HistoryRepo = "p/code/main"}},
      {"p/code/main/src", {.HistoryRepo = "p/code/main", .HistoryRel = "src"}},
      {"p/code/main/src/a.py", {.HistoryRepo = "p/code/main", .HistoryRel = "src/a.py"}},
      {"p/code/c", {.CopyDir = "p/code/c"}},
      {"p/code/c/a/b", {.CopyDir = "p/code/c", .CopyRel = "a/b"}},
      {"p/docs", {.HistoryRepo = "p/docs", .AtDocs = true}},
      {"p/docs/DEV-1", {.HistoryRepo = "p/docs", .HistoryRel = "DEV-1", .AtDocsChild = true}},
      {"p/docs/DEV-1/plan.md", {.HistoryRepo = "p/docs", .HistoryRel = "DEV-1/plan.md"}},
      {"p/outputs/x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PlaceOf(c.path), c.want) << c.path;
}

TEST(NaturalOrder, SortsNamesAsPeopleReadThem) {
  // Each name sorts strictly before the next.
  std::vector<std::string> order = {
      "0", "00", "1", "9", "10", "_", "A", "a", "abc", "abcd", "B", "file2", "file10",
      // 25-digit runs compare by value without overflow.
      "n0999999999999999999999999", "n1000000000000000000000000", "n1000000000000000000000001",
      "x1", "x01", "x001", "x2", "x10",
  };
  // Checks each pair of neighbours in both directions, so a tie would fail as well as a wrong
  // order. For "0" and "00" the value is the same and the shorter run goes first; the 25-digit
  // n0999... loses its zero and has 24 digits against 25.
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_TRUE(NaturalLess(order[i], order[i + 1])) << order[i] << " < " << order[i + 1];
    EXPECT_FALSE(NaturalLess(order[i + 1], order[i])) << order[i + 1] << " !< " << order[i];
  }
  std::vector<std::string> shuffled(order.rbegin(), order.rend());
  // Starting from the reversed list makes std::sort compare names that are not neighbours, which
  // the loop above does not do.
  std::sort(shuffled.begin(), shuffled.end(), NaturalLess);
  EXPECT_EQ(shuffled, order);

  EXPECT_EQ(naturalCmp("A", "a"), 0);  // equal ignoring case; NaturalLess falls back to bytes
  // Case folding reaches beyond ASCII.
  EXPECT_EQ(naturalCmp("Ä", "ä"), 0);
  // An invalid UTF-8 byte must still move the comparison forward to the end of both names.
  EXPECT_EQ(naturalCmp("a\xff", "a\xff"), 0);
  // Both runs are worth 1, so the shorter one wins before the "b" is reached.
  EXPECT_EQ(naturalCmp("a1b", "a01b"), -1);
  EXPECT_EQ(naturalCmp("abc", "ab"), 1);
  // A name must not sort before itself, as std::sort requires of its comparison.
  EXPECT_FALSE(NaturalLess("same", "same"));
}

}  // namespace
}  // namespace dovrel::teamfs
