#include "research/internal/metrics/tail.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dovrel::metrics {

class TailPeer {
 public:
  static std::vector<Point> kept(const Tail& t, const Key& k) {
    auto it = t.series_.find(k);
    return it == t.series_.end() ? std::vector<Point>{} : it->second.kept;
  }
};

namespace {

class TailTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "/tail_" + testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/metrics.jsonl";
  }
  void append(const std::string& text) { std::ofstream(path_, std::ios::app) << text; }
  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  static std::string row(int64_t step, double value, const std::string& name = "loss") {
    return "{\"step\":" + std::to_string(step) + ",\"name\":\"" + name + "\",\"value\":" + std::to_string(value) +
           "}\n";
  }
  static std::vector<int64_t> stepsOf(const std::vector<Point>& pts) {
    std::vector<int64_t> s;
    for (const Point& p : pts) s.push_back(p.Step);
    return s;
  }
  std::string dir_, path_;
};

TEST_F(TailTest, ThinsByDoublingTheStride) {
  // keep 2: a series holds at most 4 points. Rows 0..4 are all kept until the fifth thins them to
  // 0,2,4 (stride 2); 5 is kept, 6 is not, 7 is kept and thins the series to 0,4,7 (stride 4).
  Tail t(path_, 2);
  std::vector<std::vector<int64_t>> want = {
      {0}, {0, 1}, {0, 1, 2}, {0, 1, 2, 3}, {0, 2, 4}, {0, 2, 4, 5}, {0, 2, 4, 5}, {0, 4, 7},
  };
  for (int64_t s = 0; s < 8; ++s) {
    append(row(s, static_cast<double>(s)));
    ASSERT_TRUE(t.Update());
    EXPECT_EQ(stepsOf(TailPeer::kept(t, {"loss", ""})), want[s]) << "after step " << s;
    // The curve has at most keep points, the newest row last even when it was not kept.
    std::vector<Point> pts = t.Points("loss", "");
    EXPECT_LE(pts.size(), 2u);
    EXPECT_EQ(pts.back().Step, s);
  }
}

TEST_F(TailTest, ReadsOnlyCompleteLinesAndGoesBackOnResume) {
  Tail t(path_, 40);
  write("{\"__meta__\":{\"run_id\":\"r\"}}\n");
  for (int s = 100; s <= 800; s += 100) append(row(s, s));
  append("{\"step\":900,\"name\":\"loss\",");  // still being written
  ASSERT_TRUE(t.Update());
  EXPECT_EQ(t.LastStep(), 800);
  append("\"value\":9}\n");
  ASSERT_TRUE(t.Update());
  EXPECT_EQ(t.LastStep(), 900);
  // A resumed run logs again from step 500: later kept points go, the curve continues from there.
  append(row(500, 5) + row(600, 6));
  ASSERT_TRUE(t.Update());
  EXPECT_EQ(stepsOf(t.Points("loss", "")), (std::vector<int64_t>{100, 200, 300, 400, 500, 600}));
  EXPECT_EQ(t.Points("loss", "").back().Value, 6);
  // The same step twice: the second replaces the first.
  append(row(600, 7));
  ASSERT_TRUE(t.Update());
  EXPECT_EQ(t.Points("loss", "").back(), (Point{600, 7}));
  EXPECT_EQ(t.Keys(), (std::vector<Key>{{"loss", ""}}));  // the header was no row
  EXPECT_TRUE(t.Points("acc", "").empty());
}

TEST_F(TailTest, StartsOverWhenTheFileIsTruncatedReplacedOrRewritten) {
  Tail t(path_, 40);
  write("{\"__meta__\":{}}\n" + row(1, 1) + row(2, 2) + row(3, 3));
  ASSERT_TRUE(t.Update());
  EXPECT_EQ(t.LastStep(), 3);

  write("{\"__meta__\":{}}\n" + row(7, 1));  // truncated: shorter than what was read
  ASSERT_TRUE(t.Update());
  EXPECT_EQ(stepsOf(t.Points("loss", "")), (std::vector<int64_t>{7}));

  // Replaced by another file of the same size: a new inode.
  std::string other = dir_ + "/other";
  std::ofstream(other) << "{\"__meta__\":{}}\n" << row(8, 1);
  std::filesystem::rename(other, path_);
  ASSERT_TRUE(t.Update());
  EXPECT_EQ(stepsOf(t.Points("loss", "")), (std::vector<int64_t>{8}));

  // Rewritten in place, longer, with other bytes before the offset: the mark no longer matches.
  {
    std::fstream f(path_, std::ios::in | std::ios::out);
    f.seekp(0, std::ios::end);
    f << row(9, 1);
    f.seekp(static_cast<std::streamoff>(std::string("{\"__meta__\":{}}\n{\"step\":8,\"name\":\"loss\",\"value\":").size()));
    f << "5";  // the value of step 8 becomes 5
  }
  ASSERT_TRUE(t.Update());
  EXPECT_EQ(t.Points("loss", ""), (std::vector<Point>{{8, 5}, {9, 1}}));

  // A missing file: the error, and nothing left.
  std::filesystem::remove(path_);
  base::Status s = t.Update();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kNotExist));
  EXPECT_TRUE(t.Keys().empty());
}

TEST_F(TailTest, FollowsAtMost64SeriesBesidesThePinnedOne) {
  std::string text;
  for (int i = 0; i < 65; ++i) text += row(1, 1, "m" + std::to_string(100 + i));
  write(text);
  Tail t(path_, 40);
  ASSERT_TRUE(t.Update());
  EXPECT_EQ(t.Keys().size(), 64u);
  EXPECT_FALSE(t.Last({"m164", ""}));
  t.Pin({"m164", ""});
  EXPECT_TRUE(t.Keys().empty());  // a new pin starts over
  ASSERT_TRUE(t.Update());
  EXPECT_EQ(t.Keys().size(), 65u);
  t.Pin({"m164", ""});  // the same pin changes nothing
  EXPECT_EQ(t.Keys().size(), 65u);
}

TEST_F(TailTest, SkipsTooLongLinesAndOneLongerThanTheWindow) {
  Tail t(path_, 40);
  write(row(1, 1) + std::string(2 << 20, 'x') + "\n" + row(2, 2));
  ASSERT_TRUE(t.Update());
  EXPECT_EQ(t.LastStep(), 2);

  // A line longer than one update's window would stop every later update before it.
  append(std::string(kTailWindow + 10, 'y'));
  ASSERT_TRUE(t.Update());
  append("\n" + row(3, 3));
  ASSERT_TRUE(t.Update());
  EXPECT_EQ(t.LastStep(), 3);
  append(row(4, 4));
  ASSERT_TRUE(t.Update());
  EXPECT_EQ(stepsOf(t.Points("loss", "")), (std::vector<int64_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace dovrel::metrics
