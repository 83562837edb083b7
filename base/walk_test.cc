#include "base/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "base/sanitizer.h"
#include "base/walk_testing.h"

namespace base {
namespace {

using testing::CountOpenFds;
using testing::FdHog;
using testing::MakeChain;

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir("", "walk-test-*");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_)); }

  std::string P(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  void file(std::string_view rel) { ASSERT_TRUE(WriteFileAtomic(P(rel), "x", 0644)); }

  // Walks dir_ and answers what visit and leave saw, in order ("+" marks a leave).
  std::vector<std::string> walk(const std::function<WalkStep(const WalkEntry&)>& step, Status* result = nullptr) {
    std::vector<std::string> seen;
    UniqueFd fd(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Status s = WalkTree(fd.get(), "top", {
        .visit = [&](const WalkEntry& e) -> Result<WalkStep> {
          seen.push_back(*e.path);
          return step(e);
        },
        .leave = [&](const WalkEntry& e) -> Status {
          seen.push_back("+" + *e.path);
          return Ok();
        },
    });
    if (result != nullptr) *result = s;
    return seen;
  }

  std::string dir_;
};

TEST_F(Walk, VisitsDepthFirstInByteOrderAndObeysTheVisitor) {
  ASSERT_TRUE(MkdirAll(P("b/c"), 0755));
  ASSERT_TRUE(MkdirAll(P("a"), 0755));
  file("a/z");
  file("a/y");
  file("b/c/x");
  file("b/d");
  file("b/e");
  file("B");
  ASSERT_EQ(::symlink(P("b").c_str(), P("l").c_str()), 0);
  auto any = [](const WalkEntry&) { return WalkStep::kContinue; };
  EXPECT_EQ(walk(any), (std::vector<std::string>{"top/B", "top/a", "top/a/y", "top/a/z", "+top/a", "top/b",
                                                 "top/b/c", "top/b/c/x", "+top/b/c", "top/b/d", "top/b/e", "+top/b",
                                                 "top/l"}));
  // Skipping a folder leaves it unentered; skipping a file leaves the rest of its folder.
  auto skip = [](const WalkEntry& e) {
    return *e.name == "c" || *e.name == "y" ? WalkStep::kSkip : WalkStep::kContinue;
  };
  EXPECT_EQ(walk(skip), (std::vector<std::string>{"top/B", "top/a", "top/a/y", "+top/a", "top/b", "top/b/c",
                                                  "top/b/d", "top/b/e", "+top/b", "top/l"}));
  Status result = Ok();
  auto stop = [](const WalkEntry& e) { return *e.name == "x" ? WalkStep::kStop : WalkStep::kContinue; };
  EXPECT_EQ(walk(stop, &result).back(), "top/b/c/x");
  EXPECT_TRUE(result);
}

TEST_F(Walk, TheNamesAWalkHoldsHaveABound) {
  // x and y hold ten names of 100 bytes each, and so does x's first entry, the folder 0…0.
  const std::string sub = "x/" + std::string(100, '0');
  ASSERT_TRUE(MkdirAll(P(sub), 0755));
  ASSERT_TRUE(MkdirAll(P("y"), 0755));
  for (int i = 0; i < 10; ++i) {
    const std::string name = std::to_string(i) + std::string(99, 'n');
    file(sub + "/" + name);
    file("y/" + name);
    if (i > 0) file("x/" + name);
  }
  const size_t top = 2 * (1 + kWalkNameCost), listing = 10 * (100 + kWalkNameCost);
  struct {
    size_t bound;
    size_t visited;  // entries visited before the end
    bool whole;
  } cases[] = {
      {0, 32, true},                       // no bound
      {top + 2 * listing, 32, true},       // x and x/0…0 on the way down; y only once x is left
      {top + 2 * listing - 1, 2, false},   // x/0…0 does not fit beside x: nothing in it is visited
      {top - 1, 0, false},                 // nor does the start's own listing
  };
  for (const auto& c : cases) {
    UniqueFd fd(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    size_t visited = 0;
    Status s = WalkTree(fd.get(), "top", {.visit = [&](const WalkEntry&) -> Result<WalkStep> {
                                            ++visited;
                                            return WalkStep::kContinue;
                                          }},
                        {.names = c.bound});
    EXPECT_EQ(static_cast<bool>(s), c.whole) << c.bound;
    if (!s) {
      EXPECT_TRUE(s.error().Is(kWalkTooWide)) << c.bound << ": " << s.error().message();
    }
    EXPECT_EQ(visited, c.visited) << c.bound;
  }
}

TEST_F(Walk, ADeepTreeHoldsFewDescriptors) {
  constexpr int kDepth = 3000;
  ASSERT_TRUE(MakeChain(dir_, kDepth));
  UniqueFd fd(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const size_t before = CountOpenFds();
  size_t most = 0, entries = 0, leaves = 0;
  int deepest = 0;
  Status s = WalkTree(fd.get(), "", {
      .visit = [&](const WalkEntry& e) -> Result<WalkStep> {
        if (++entries % 97 == 0 || e.depth > kDepth - 20) most = std::max(most, CountOpenFds());
        deepest = std::max(deepest, e.depth);
        if (e.depth == kDepth + 1) {
          EXPECT_EQ(e.path->size(), 2 * kDepth + 1);
          EXPECT_TRUE(e.path->ends_with("d/f"));
        }
        return WalkStep::kContinue;
      },
      .leave = [&](const WalkEntry& e) -> Status {
        // The way up reopens the folders given up on the way down.
        struct stat st {};
        EXPECT_EQ(::fstatat(e.dir, e.name->c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << *e.path;
        if (++leaves % 97 == 0) most = std::max(most, CountOpenFds());
        return Ok();
      },
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(entries, static_cast<size_t>(kDepth + 1));
  EXPECT_EQ(leaves, static_cast<size_t>(kDepth));
  EXPECT_EQ(deepest, kDepth + 1);
  EXPECT_LE(most, before + kWalkOpenDirs + 1);
  EXPECT_EQ(CountOpenFds(), before);
}

TEST_F(Walk, RunningOutOfDescriptorsFailsTheWalk) {
  // The address sanitizer needs descriptors of its own for its checks and reports nonsense without.
  if (kAddressSanitizer) GTEST_SKIP() << "no sanitizer works without descriptors";
  ASSERT_TRUE(MakeChain(dir_, 40));
  UniqueFd fd(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A few descriptors are left free: enough to start, too few to go down.
  std::optional<FdHog> hog(std::in_place, 3);
  size_t entries = 0;
  Status s = WalkTree(fd.get(), "", {.visit = [&](const WalkEntry&) -> Result<WalkStep> {
                                       ++entries;
                                       return WalkStep::kContinue;
                                     }});
  hog.reset();
  ASSERT_FALSE(s) << "walked " << entries << " entries as if whole";
  EXPECT_EQ(s.error().As<Errno>()->value, EMFILE) << s.error().message();
}

TEST_F(Walk, AnUnreadableFolderGoesToTheVisitor) {
  ASSERT_TRUE(MkdirAll(P("a/gone"), 0755));
  file("a/gone/x");
  file("b");
  std::vector<std::string> refused;
  UniqueFd fd(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  Status s = WalkTree(fd.get(), "", {
      .visit = [&](const WalkEntry& e) -> Result<WalkStep> {
        // The folder vanishes between its listing and its opening.
        if (*e.name == "gone") {
          EXPECT_TRUE(RemoveAll(P("a/gone")));
        }
        return WalkStep::kContinue;
      },
      .unreadable = [&](const WalkEntry& e, const Error& err) -> Status {
        refused.push_back(*e.path + ": " + std::to_string(err.As<Errno>()->value));
        return Ok();
      },
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(refused, std::vector<std::string>{"a/gone: " + std::to_string(ENOENT)});
}

TEST(RemoveAllDeep, RemovesATreeDeeperThanTheDescriptorLimit) {
  auto d = MakeTempDir("", "walk-test-*");
  ASSERT_TRUE(d);
  ASSERT_TRUE(MakeChain(*d, 3000));
  // Far fewer descriptors than levels.
  std::optional<FdHog> hog(std::in_place, 200);
  Status s = RemoveAll(*d);
  hog.reset();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(Lstat(*d));
}

}  // namespace
}  // namespace base
