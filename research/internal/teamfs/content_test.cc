/*
 * Checks the range parser, the date functions and the decision built on them, using plain values
 * in place of a file or a server. The first two tests pin down the parsers; the last runs a table
 * of requests through PlanContent against one fixed tag, modification time and size. A failure in
 * the parsers is therefore best settled before reading failures of the table.
 */
#include "research/internal/teamfs/content.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace dovrel::teamfs {
namespace {

TEST(Content, ParsesRanges) {
  using R = std::vector<ByteRange>;
  EXPECT_EQ(*ParseRange("", 100), R{});
  // The second number of a ByteRange is its length, not its last position.
  EXPECT_EQ(*ParseRange("bytes=0-9", 100), (R{{0, 10}}));
  EXPECT_EQ(*ParseRange("bytes=90-", 100), (R{{90, 10}}));
  EXPECT_EQ(*ParseRange("bytes=-10", 100), (R{{90, 10}}));
  EXPECT_EQ(*ParseRange("bytes=-200", 100), (R{{0, 100}}));
  EXPECT_EQ(*ParseRange("bytes=50-500", 100), (R{{50, 50}}));
  // Blanks around a range and the empty item after the last comma are ignored.
  EXPECT_EQ(*ParseRange("bytes= 0-1 , 5-6,", 100), (R{{0, 2}, {5, 2}}));
  EXPECT_EQ(*ParseRange("bytes=0-1,200-300", 100), (R{{0, 2}}));  // the range past the end is dropped
  // The value is cut at its first "-". That leaves "-1" as the suffix length of "bytes=--1" and
  // "1-" as that of "bytes=-1-", and neither is accepted.
  for (const char* bad : {"bits=0-1", "bytes=1", "bytes=5-1", "bytes=x-1", "bytes=--1", "bytes=-1-"}) {
    auto r = ParseRange(bad, 100);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid range") << bad;
  }
  // Position 100 is the first one past the end, since the last byte is 99.
  auto past = ParseRange("bytes=100-", 100);
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(kNoOverlap));
  EXPECT_EQ(past.error().message(), "invalid range: failed to overlap");
  EXPECT_EQ((ByteRange{0, 10}.contentRange(100)), "bytes 0-9/100");
}

TEST(Content, HTTPDates) {
  base::Time t = base::Time(std::chrono::seconds(1136214245));  // 2006-01-02 15:04:05 UTC
  // The 700 ms are dropped, not rounded up to the next second.
  EXPECT_EQ(HTTPDate(t + std::chrono::milliseconds(700)), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(*ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT"), t);
  EXPECT_EQ(*ParseHTTPDate("Monday, 02-Jan-06 15:04:05 GMT"), t);
  EXPECT_EQ(*ParseHTTPDate("Mon Jan  2 15:04:05 2006"), t);
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

TEST(Content, PlansConditionalAndRangedAnswers) {
  // PlanContent compares the tag as text, so it need not agree with the time and size used here.
  const std::string etag = "\"1700000000000000000-100\"";
  // The extra 123 ns put the file slightly after the date in `at`. The rows that send `at` expect
  // it to count as the same time, so they fail if the fraction is not cut off.
  const base::Time mod = base::Time(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(123);
  const std::string at = HTTPDate(mod), before = HTTPDate(mod - std::chrono::hours(1));
  struct {
    std::string method;
    std::map<std::string, std::string> headers;
    int status;
    // The number of ranges expected; it stays 0 in the rows whose status is not 206.
    size_t ranges = 0;
  } cases[] = {
      {"GET", {}, 200},
      {"GET", {{"If-None-Match", etag}}, 304},
      {"GET", {{"If-None-Match", "W/" + etag}}, 304},  // weak comparison
      {"GET", {{"If-None-Match", "\"other\", " + etag}}, 304},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", etag}}, 412},
      {"GET", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", at}}, 200},  // the tags decide
      {"GET", {{"If-Modified-Since", at}}, 304},
      {"GET", {{"If-Modified-Since", before}}, 200},
      {"GET", {{"If-Match", "\"other\""}}, 412},
      {"GET", {{"If-Match", "W/" + etag}}, 412},  // strong comparison
      {"GET", {{"If-Match", etag}, {"Range", "bytes=0-9"}}, 206, 1},
      {"GET", {{"If-Unmodified-Since", before}}, 412},
      {"GET", {{"If-Unmodified-Since", at}}, 200},
      {"GET", {{"Range", "bytes=0-9"}}, 206, 1},
      {"HEAD", {{"Range", "bytes=0-9,20-29"}}, 206, 2},
      {"GET", {{"Range", "bytes=0-60,10-70"}}, 200},  // more than the file in all
      {"GET", {{"Range", "bytes=100-"}}, 416},
      {"GET", {{"Range", "bytes=9-1"}}, 416},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", etag}}, 206, 1},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}}, 200},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", at}}, 206, 1},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", before}}, 200},
  };
  for (const auto& c : cases) {
    // An absent header is reported as an empty string, which PlanContent takes as not sent. Names
    // are matched by exact case here.
    auto header = [&](std::string_view name) {
      auto it = c.headers.find(std::string(name));
      return it == c.headers.end() ? std::string() : it->second;
    };
    // With 100 bytes, "bytes=100-" starts past the end, and 0-60 with 10-70 asks for 122 bytes.
    ContentPlan plan = PlanContent(c.method, header, etag, mod, 100);
    std::string what = c.method + " " + testing::PrintToString(c.headers);
    EXPECT_EQ(plan.status, c.status) << what;
    EXPECT_EQ(plan.ranges.size(), c.ranges) << what;
    // Covers both kinds of refusal in the table, past the end and malformed: the client gets a
    // text either way.
    if (plan.status == 416) {
      EXPECT_FALSE(plan.error.empty()) << what;
    }
  }
}

}  // namespace
}  // namespace dovrel::teamfs
