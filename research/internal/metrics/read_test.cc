/*
 * Exercises the metrics readers, the point helpers and the number texts, mostly through tables of
 * cases whose label or input is printed when a check fails. Tests of Read build JSON lines with
 * row and pass them through readText, so they run from memory. Tests that need sizes, missing
 * files, cancellation or special file kinds write under the test temp directory, each in a
 * subdirectory of its own. The expected counts also fix which bad lines are counted as invalid and
 * which are passed over.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "research/internal/metrics/metrics.h"
#include "research/internal/metrics/tail.h"

namespace dovrel::metrics {
namespace {

// EXPECT is used because gtest's ASSERT macros return without a value, which a function returning
// File does not allow. After a failed read the test goes on with an empty File.
File readText(const std::string& text, const Filter& filter = {}) {
  StringSource src(text);
  base::Result<File> f = Read(src, filter);
  EXPECT_TRUE(f) << f.error().message();
  return f ? *f : File{};
}

// Step and value are pasted in as raw JSON text, so a caller can pass wrong kinds or malformed
// numbers. The extra text lands before the closing brace and must bring its own leading comma. The
// line feed matters: without it Read would pass over a malformed last line instead of counting it.
std::string row(const std::string& step, const std::string& value, const std::string& extra = "") {
  return R"({"step":)" + step + R"(,"name":"loss","value":)" + value + extra + "}\n";
}

TEST(Read, CountsRowsAndInvalidRowsByTheLineRules) {
  // In the padded cases the JSON around the padding takes 43 bytes, so (1 << 20) - 43 of these
  // make exactly 1 MiB before the line feed. LineReader counts the line feed against kMaxLine too,
  // and one more byte of padding goes over it.
  const std::string big(1 << 20, 'x');  // 1 MiB of text
  struct {
    const char* what;
    std::string text;
    // The total includes the invalid rows; a header and blank lines count in neither.
    int64_t total, invalid;
    bool header;
    std::string runID;
  } cases[] = {
      {"header and two rows", "{\"__meta__\":{\"schema\":1,\"run_id\":\"r1\"}}\n" + row("1", "0.5") + row("2", "0.4"),
       2, 0, true, "r1"},
      {"header names fold, numeric run id", "{\"__META__\":{\"RUN_ID\":7}}\n" + row("1", "1"), 1, 0, true, ""},
      {"null meta is no header", "{\"__meta__\":null}\n", 1, 1, false, ""},
      {"second header is a bad row", row("1", "1") + "{\"__meta__\":{\"run_id\":\"x\"}}\n", 2, 1, false, ""},
      {"empty first line hides the header", "\n{\"__meta__\":{\"run_id\":\"x\"}}\n", 1, 1, false, ""},
      {"blank lines and CR are not rows", "  \r\n" + row("1", "1").insert(0, " ") + "\r\n", 1, 0, false, ""},
      {"null is an empty row", "null\n", 1, 1, false, ""},
      {"not JSON", "garbage\n", 1, 1, false, ""},
      {"array is not a row", "[1,2]\n", 1, 1, false, ""},
      {"unterminated bad last line not counted", row("1", "1") + "{\"step\":2,\"na", 1, 0, false, ""},
      {"the same text with its line feed", row("1", "1") + "{\"step\":2,\"na\n", 2, 1, false, ""},
      {"unterminated good last line is read", row("1", "1") + "{\"step\":2,\"name\":\"loss\",\"value\":3}", 2, 0,
       false, ""},
      {"line of 1 MiB + LF is read", "{\"step\":1,\"name\":\"loss\",\"value\":1,\"pad\":\"" +
                                         big.substr(0, (1 << 20) - 43) + "\"}\n",
       1, 0, false, ""},
      {"line one byte longer is too long, next one read",
       "{\"step\":1,\"name\":\"loss\",\"value\":1,\"pad\":\"" + big.substr(0, (1 << 20) - 42) + "\"}\n" + row("2", "2"),
       2, 1, false, ""},
      {"too long first line is no header", "{\"__meta__\":1,\"p\":\"" + big + "\"}\n" + row("1", "1"), 2, 1, false,
       ""},
  };
  for (const auto& c : cases) {
    File f = readText(c.text);
    EXPECT_EQ(f.TotalRows, c.total) << c.what;
    EXPECT_EQ(f.InvalidRows, c.invalid) << c.what;
    EXPECT_EQ(f.Header, c.header) << c.what;
    EXPECT_EQ(f.RunID, c.runID) << c.what;
  }
}

// Each line here ends in a line feed, so even broken JSON counts as one row and only its validity
// is in question. The largest int64_t, 9223372036854775807, is a valid step, while one more no
// longer converts.
TEST(Read, ChecksEachMemberOfARow) {
  struct {
    std::string line;
    bool valid;
  } cases[] = {
      {row("0", "0.5"), true},
      {row("9223372036854775807", "1"), true},
      {row("1.0", "1"), false},
      {row("\"3\"", "1"), false},
      {row("-1", "1"), false},
      {row("1e2", "1"), false},
      {row("9223372036854775808", "1"), false},
      {row("1", "\"0.5\""), false},
      {row("1", "null"), false},
      {row("1", "true"), false},
      {row("1", "[1]"), false},
      {row("1", "1e400"), false},
      {row("1", "1e-400"), true},  // underflow reads as 0
      {row("1", "1", ",\"split\":null"), true},
      {row("1", "1", ",\"split\":3"), false},
      {R"({"step":1,"name":"","value":1})" "\n", false},
      {R"({"step":1,"Name":"loss","value":1})" "\n", false},  // member names match exactly
      {R"({"step":1,"name":"loss"})" "\n", false},
      {R"({"step":1,"name":"loss","value":1,"step":"x"})" "\n", false},  // the last duplicate counts
      // Rows outside the plain shape take the full JSON reader and are judged the same way.
      {R"({"step":1,"name":"lo\u0073s","value":-0,"ts":{"a":[1]}})" "\n", true},
      {R"({"step":1,"name":"损失","value":1.5E+3,"split":"验证"})" "\n", true},
      {R"({"step":1,"name":"loss","value":1,})" "\n", false},
      {R"({"step":01,"name":"loss","value":1})" "\n", false},
      {R"({"step":1,"name":"loss","value":1} x)" "\n", false},
      {R"({"step":1,"name":"loss","value":1.})" "\n", false},
  };
  for (const auto& c : cases) {
    File f = readText(c.line);
    EXPECT_EQ(f.TotalRows, 1) << c.line;
    EXPECT_EQ(f.InvalidRows, c.valid ? 0 : 1) << c.line;
  }
  // Underflow must store a zero, not drop the row.
  EXPECT_EQ(readText(row("1", "1e-400")).Series.begin()->second[0].Value, 0.0);
}

TEST(Read, BuildsSortedSeriesWhereLaterRowsReplace) {
  File f = readText(row("30", "3") + row("10", "1") + row("20", "2", ",\"split\":\"\"") + row("10", "9") +
                    R"({"step":5,"name":"acc","value":0.5,"split":"val"})" "\n" +
                    R"({"step":5,"name":"acc","value":0.6})" "\n");
  // An absent split and an empty one give the same key, so the row at step 20 joins the other loss
  // rows.
  ASSERT_EQ(f.Keys(), (std::vector<Key>{{"acc", ""}, {"acc", "val"}, {"loss", ""}}));
  // Steps arrive as 30, 10, 20, 10; the second value for step 10 replaces the first, and the table
  // sorts them. The parentheses around Key keep its comma from splitting the macro's arguments.
  EXPECT_EQ(f.Series[(Key{"loss", ""})], (std::vector<Point>{{10, 9}, {20, 2}, {30, 3}}));
  // The largest last step over all series: acc ends at 5, loss at 30.
  EXPECT_EQ(f.LastStep(), 30);
  EXPECT_FALSE(File{}.LastStep());
}

TEST(Read, FiltersCountButDoNotStore) {
  std::string text = row("1", "1") + R"({"step":1,"name":"acc","value":1,"split":"val"})" "\n" +
                     R"({"step":1,"name":"acc","value":1})" "\n";
  // A split set to "" asks for rows without a split, while an unset one accepts them all. Read
  // applies the filter after counting, so the total stays 3.
  File f = readText(text, Filter{.names = {"acc"}, .split = ""});
  EXPECT_EQ(f.TotalRows, 3);
  EXPECT_EQ(f.Keys(), (std::vector<Key>{{"acc", ""}}));
  EXPECT_EQ(readText(text, Filter{.split = "val"}).Keys(), (std::vector<Key>{{"acc", "val"}}));
}

TEST(ReadFile, TakesTheSizeAndReportsAMissingFile) {
  std::string dir = testing::TempDir() + "/metrics_readfile";
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ReadFile opens it.
  std::ofstream(dir + "/metrics.jsonl") << row("1", "1");
  base::Result<File> f = ReadFile(dir + "/metrics.jsonl");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Bytes, static_cast<int64_t>(row("1", "1").size()));
  base::Result<File> missing = ReadFile(dir + "/none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotExist));
}

// A reader whose caller has gone stops: here a sparse terabyte of no line feeds, whose reading
// would take minutes, read under a context that ends once the reading is under way.
TEST(ReadFile, StopsWhenItsContextEnds) {
  std::string dir = testing::TempDir() + "/metrics_readfile_ctx";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/metrics.jsonl";
  std::ofstream(path) << row("1", "1");
  // The added range reads as zero bytes, so one good row is followed by one huge line. LineReader
  // drops its text past kMaxLine, so the long read costs time, not memory.
  std::filesystem::resize_file(path, uint64_t{1} << 40);
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // FdSource looks at the context before each read of at most 64 KiB, so the cancel takes effect
    // at the next one.
    ctx.Cancel();
  });
  base::Result<File> f = ReadFile(ctx, path);
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "context canceled");
  std::filesystem::remove(path);
}

// A run's programs may leave anything under these names; every reader must come back at once and
// treat what is not a regular file of the run (a FIFO, a device, a link elsewhere) as unreadable.
TEST(RunFiles, AnythingButARegularFileIsUnreadable) {
  const std::string dir = testing::TempDir() + "/metrics_kinds";
  // Leftovers of an earlier run would make mkfifo and symlink fail, since both refuse an existing
  // path.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/outside");
  const std::string good = row("1", "1");
  std::ofstream(dir + "/outside/metrics.jsonl") << good;
  std::ofstream(dir + "/outside/params.json") << R"({"lr":0.1})";
  std::ofstream(dir + "/outside/anomalies.jsonl") << R"({"step":1,"name":"loss","split":"","value":"NaN"})" << "\n";
  struct Kind {
    std::string name;
    // The path is where to create the entry; file is the bare name, which the link kind uses to
    // point at the matching good file. That link can then fail only for being a link, not for its
    // target's content.
    std::function<void(const std::string& path, const std::string& file)> make;
  };
  const Kind kinds[] = {
      {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"zero", [](const std::string& p, const std::string&) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"link",
       [&](const std::string& p, const std::string& file) {
         ASSERT_EQ(::symlink((dir + "/outside/" + file).c_str(), p.c_str()), 0);
       }},
  };
  for (const Kind& k : kinds) {
    const std::string run = dir + "/" + k.name;
    std::filesystem::create_directories(run);
    for (const char* file : {"metrics.jsonl", "params.json", "anomalies.jsonl"}) k.make(run + "/" + file, file);
    // A plain blocking open of the FIFO would hang here, since nothing opens it for writing.
    EXPECT_FALSE(ReadFile(run + "/metrics.jsonl")) << k.name;
    // An entry of the wrong kind is an error, unlike a missing file, which gives an empty list.
    EXPECT_FALSE(ReadAnomalies(run + "/anomalies.jsonl")) << k.name;
    EXPECT_FALSE(ReadParams(run)) << k.name;
    Tail tail(run + "/metrics.jsonl", 10);
    EXPECT_FALSE(tail.Update()) << k.name;
  }
  // The same files as regular files read, and params.json just over its limit counts as unreadable.
  EXPECT_EQ(ReadFile(dir + "/outside/metrics.jsonl")->Bytes, static_cast<int64_t>(good.size()));
  EXPECT_EQ(ReadAnomalies(dir + "/outside/anomalies.jsonl")->size(), 1u);
  EXPECT_TRUE(ReadParams(dir + "/outside"));
  // Valid JSON of kParamsLimit + 8 bytes, so its size is the only ground for refusing it.
  std::ofstream(dir + "/outside/params.json") << R"({"x":")" << std::string(kParamsLimit, 'a') << R"("})";
  EXPECT_FALSE(ReadParams(dir + "/outside"));
}

// Each step equals its index, so the steps that come back show which indexes were picked.
std::vector<Point> steps(int n) {
  std::vector<Point> p;
  for (int i = 0; i < n; ++i) p.push_back({i, static_cast<double>(i)});
  return p;
}

// For 10 points to 4 the stride is 9 / 3 = 3, which picks 0, 3, 6 and 9. An n below 3, even 0,
// gives the two ends, while a series of fewer than 3 points comes back whole and not reduced.
TEST(Downsample, KeepsEvenlySpacedPointsWithFirstAndLast) {
  struct {
    int count;
    size_t n;
    std::vector<int64_t> want;
    bool reduced;
  } cases[] = {
      {10, 4, {0, 3, 6, 9}, true},  {10, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
      {2, 1, {0, 1}, false},        {5, 2, {0, 4}, true},
      {11, 3, {0, 5, 10}, true},    {5, 0, {0, 4}, true},
  };
  for (const auto& c : cases) {
    auto [pts, reduced] = Downsample(steps(c.count), c.n);
    std::vector<int64_t> got;
    for (const Point& p : pts) got.push_back(p.Step);
    EXPECT_EQ(got, c.want) << c.count << " to " << c.n;
    EXPECT_EQ(reduced, c.reduced) << c.count << " to " << c.n;
  }
  // The stride is 2999 / 999, a little over 3, so no two rounded indexes coincide and exactly 1000
  // points remain.
  auto [pts, reduced] = Downsample(steps(3000), 1000);
  EXPECT_EQ(pts.size(), 1000u);
  EXPECT_EQ(pts.back().Step, 2999);
}

TEST(Summarize, EarliestExtremeWinsAndBestFollowsTheGoal) {
  // The minimum 1 stands at steps 2 and 3 and the maximum 5 at steps 4 and 5; strict comparisons
  // keep the earlier of each.
  std::vector<Point> p = {{1, 3}, {2, 1}, {3, 1}, {4, 5}, {5, 5}};
  Stat s = Summarize(p);
  EXPECT_EQ(s.Count, 5);
  EXPECT_EQ(s.Min, (Point{2, 1}));
  EXPECT_EQ(s.Max, (Point{4, 5}));
  EXPECT_EQ(s.Last, (Point{5, 5}));
  EXPECT_EQ(Best(s, "min"), (Point{2, 1}));
  // The goal is matched exactly, so "MIN" falls through to the maximum.
  EXPECT_EQ(Best(s, "MIN"), (Point{4, 5}));
  EXPECT_EQ(Summarize({}).Count, 0);
}

// A key that is zero, fractional, not a number or above 2^53 is passed over, and max_steps gets
// its turn; 1e16 is refused for its size.
TEST(TotalSteps, TakesTheFirstUsablePlannedCount) {
  struct {
    const char* params;
    std::optional<int64_t> want;
  } cases[] = {
      {R"({"total_steps":0,"max_steps":1000})", 1000},
      {R"({"total_steps":"500"})", std::nullopt},
      {R"({"total_steps":10.5})", std::nullopt},
      {R"({"total_steps":2e3})", 2000},
      {R"({"total_steps":1e16})", std::nullopt},
      {R"({"max_steps":true})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TotalSteps(*base::ParseJSON(c.params)), c.want) << c.params;
}

TEST(ReadAnomalies, KeepsTheFirstHundredValidLines) {
  std::string dir = testing::TempDir() + "/metrics_anomalies";
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir + "/anomalies.jsonl");
    // Of these five lines only the first is valid: member names match here whatever their case.
    // The others fail for a negative step, an empty name, a fractional step and text that is not
    // JSON.
    out << R"({"STEP":1,"Name":"loss","split":"train","value":"nan"})" "\n"
        << R"({"step":-1,"name":"loss","value":"inf"})" "\n"
        << R"({"step":1,"name":"","value":"inf"})" "\n"
        << R"({"step":1.5,"name":"loss","value":"inf"})" "\n"
        << "not json\n";
    // With the line above that makes 151 valid ones; reading stops at 100, so the last kept has i
    // = 98. The absent split is accepted.
    for (int i = 0; i < 150; ++i) out << R"({"step":)" << i << R"(,"name":"acc","value":"-inf"})" "\n";
  }
  base::Result<std::vector<Anomaly>> a = ReadAnomalies(dir + "/anomalies.jsonl");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 100u);
  EXPECT_EQ((*a)[0].Split, "train");
  EXPECT_EQ((*a)[0].Value, "nan");
  EXPECT_EQ((*a)[1].Name, "acc");

  {
    std::ofstream out(dir + "/long.jsonl");
    // A line of 70000 bytes is over the 64 KiB limit and ends the scan, so the good line after it
    // is not reached.
    out << R"({"step":1,"name":"a","value":"nan"})" "\n" << std::string(70000, 'x') << "\n"
        << R"({"step":2,"name":"a","value":"nan"})" "\n";
  }
  EXPECT_EQ(ReadAnomalies(dir + "/long.jsonl")->size(), 1u);
  base::Result<std::vector<Anomaly>> none = ReadAnomalies(dir + "/missing.jsonl");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Numbers, FormatFloatUsesShortestDigitsInGeneralLayout) {
  struct {
    double v;
    const char* want;
  } cases[] = {
      {0.25, "0.25"},       {3, "3"},           {123456, "123456"},     {1e6, "1e+06"},
      {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.5e-5, "1.5e-05"},
      {-0.0, "-0"},         {0.1, "0.1"},       {1e21, "1e+21"},        {-2.5e-300, "-2.5e-300"},
  };
  // The cases expect plain digits for 123456 and 0.0001 but an exponent for 1e6 and 0.00001, and
  // negative zero keeps its sign.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
  EXPECT_EQ(PointJSON({5, 1e6}), "[5,1e+06]");
  EXPECT_EQ(PointJSON({0, 0.0001}), "[0,0.0001]");
  EXPECT_EQ(PointJSON({100, 0.25}), "[100,0.25]");
}

TEST(Numbers, ParseFloatAcceptsThePeersSet) {
  // Infinities and NaN parse, which is why ParseRow tests for finite values itself. Underflow
  // passes but overflow fails, and a hexadecimal text needs its p exponent: 0x1p-2 passes, 0x10
  // does not.
  for (const char* ok : {"1", "-0.5", "+1e-4", "inf", "-Inf", "Infinity", "NaN", "0x1p-2", ".5", "5.", "1e-400"}) {
    EXPECT_TRUE(ParseFloat(ok)) << ok;
  }
  for (const char* bad : {"", " 1", "1 ", "0x10", "1e", "e5", "-nan", "1_000", "1e400", "abc", "--1"}) {
    EXPECT_FALSE(ParseFloat(bad)) << bad;
  }
}

TEST(Numbers, ParsePointReadsArraysOfNumbersOrNumberTexts) {
  // The value may be a number in a text, and the element after it is ignored.
  base::Result<Point> p = ParsePoint(*base::ParseJSON(R"([5,"1e+06",true])"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Point{5, 1e6}));
  for (const char* bad : {"[5]", "[1.5,2]", R"(["x",2])", "{}", "[1,null]"}) {
    EXPECT_FALSE(ParsePoint(*base::ParseJSON(bad))) << bad;
  }
}

}  // namespace
}  // namespace dovrel::metrics
