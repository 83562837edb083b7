/*
 * Tests the path from terminal bytes to session state in three stages: scanning escapes, parsing
 * report text and tracking reporters. The scanner and parser tests are mostly tables of named
 * cases, while the tracker tests replay sequences of reports. Where since or the announcement
 * limit matters, times are offsets from a fixed start, so results do not depend on the clock.
 */
#include "research/internal/ptyhold/status.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace dovrel::ptyhold {
namespace {

using namespace std::chrono_literals;

// What the scanner finds in the chunks, one text per escape: "?" and the terminator for a query,
// the report text otherwise.
std::vector<std::string> scan(std::initializer_list<std::string> chunks) {
  // One scanner takes all the chunks, so an escape split between them is still found.
  statusScanner s;
  std::vector<statusEscape> found;
  for (const std::string& c : chunks) s.feed(c, &found);
  std::vector<std::string> out;
  for (const auto& e : found) out.push_back(e.query ? "?" + e.text : e.text);
  return out;
}

TEST(StatusScanner, FindsEscapesAnywhereInTheStream) {
  using v = std::vector<std::string>;
  // Together with the five bytes of "7501;" this makes a body of exactly 8192 bytes, the longest
  // one accepted.
  const std::string big(8192 - 5, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    v want;
  };
  // The abandoned cases still end in BEL, to show that a terminator arriving after the escape was
  // dropped reports nothing. In the query cases only the terminator comes back, so the "v1" after
  // the question mark is lost.
  const Case cases[] = {
      {"BEL", {"out\x1b]7501;state=working\aput"}, v{"state=working"}},
      {"ESC backslash", {"\x1b]7501;state=done\x1b\\"}, v{"state=done"}},
      {"split everywhere", {"a\x1b", "]75", "01;sta", "te=idle\x1b", "\\b"}, v{"state=idle"}},
      {"two in one chunk", {"\x1b]7501;a\a\x1b]7501;b\a"}, v{"a", "b"}},
      {"queries keep their terminator", {"\x1b]7501;?\a", "\x1b]7501;?v1\x1b\\"}, v{"?\a", "?\x1b\\"}},
      {"empty report", {"\x1b]7501;\a"}, v{""}},
      {"other OSC numbers", {"\x1b]0;title\a\x1b]75010;x\a\x1b]750;x\a"}, v{}},
      {"CAN abandons", {"\x1b]7501;state=working\x18\a"}, v{}},
      {"SUB abandons", {"\x1b]7501;state=working\x1a\a"}, v{}},
      {"ESC other abandons", {"\x1b]7501;state=working\x1bX\a"}, v{}},
      {"ESC ] restarts the OSC", {"\x1b]0;junk\x1b]7501;b\a"}, v{"b"}},
      {"ESC ESC waits for ]", {"\x1b\x1b]7501;c\a"}, v{"c"}},
      {"ESC then ESC inside OSC is a new ESC", {"\x1b]9;x\x1b\x1b]7501;d\a"}, v{"d"}},
      {"body of 8192 bytes", {"\x1b]7501;" + big + "\a"}, v{big}},
      {"body of 8193 bytes", {"\x1b]7501;" + big + "y\a"}, v{}},
      {"the next escape after an overlong one", {"\x1b]7501;" + big + "yy\a\x1b]7501;e\a"}, v{"e"}},
      {"high bytes and controls are collected", {"\x1b]7501;\xff\x01\a"}, v{"\xff\x01"}},
  };
  for (const Case& c : cases) {
    // A fresh scanner for each case keeps an unfinished escape from leaking into the next one.
    statusScanner s;
    std::vector<statusEscape> found;
    for (const std::string& chunk : c.chunks) s.feed(chunk, &found);
    v got;
    for (const auto& e : found) got.push_back(e.query ? "?" + e.text : e.text);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A body of exactly 8192 bytes split over many chunks is still accepted.
  statusScanner s;
  std::vector<statusEscape> found;
  const std::string whole = "\x1b]7501;" + big + "\a";
  // The 8195 bytes go in as eight chunks of 1000 and one of 195, so the room left in the body is
  // worked out again on each feed.
  for (size_t i = 0; i < whole.size(); i += 1000) s.feed(whole.substr(i, 1000), &found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, big);
  EXPECT_EQ(scan({"plain output"}), v{});
}

TEST(StatusReport, ParsesItems) {
  const std::string title = base::Base64Encode("Build ✓");
  std::string unpadded = base::Base64Encode("ab");  // "YWI="
  // Without its "=" the text fails the padded decoder and has to pass through the unpadded one.
  unpadded.pop_back();
  struct Case {
    const char* name;
    std::string text;
    std::optional<statusReport> want;
  };
  // Bad items are dropped one by one: an undecodable title or a progress of 101 leaves the rest of
  // the report usable. Only a missing or unknown state rejects the whole report.
  const Case cases[] = {
      {"working with progress", "state=working:id=a:progress=40",
       statusReport{.state = "working", .id = "a", .progress = 40}},
      {"title and msg", "state=done:title=" + title + ":msg=" + unpadded,
       statusReport{.state = "done", .title = "Build ✓", .msg = "ab"}},
      {"undecodable title", "state=done:title=%%%", statusReport{.state = "done"}},
      {"kind kept only when blocked", "state=blocked:kind=question", statusReport{.state = "blocked", .kind = "question"}},
      {"kind of working dropped", "state=working:kind=permission", statusReport{.state = "working"}},
      {"unknown kind dropped", "state=blocked:kind=other", statusReport{.state = "blocked"}},
      {"progress 101", "state=working:progress=101", statusReport{.state = "working"}},
      {"progress -1", "state=working:progress=-1", statusReport{.state = "working"}},
      {"progress x", "state=working:progress=x", statusReport{.state = "working"}},
      {"a bad progress keeps the earlier", "state=working:progress=7:progress=x",
       statusReport{.state = "working", .progress = 7}},
      {"later key wins", "state=idle:state=error:id=a:id=b", statusReport{.state = "error", .id = "b"}},
      {"value split at the first =", "state=idle:id=a=b", statusReport{.state = "idle", .id = "a=b"}},
      {"items without = and unknown keys", "junk:state=clear:color=red", statusReport{.state = "clear"}},
      {"no state", "id=a:progress=1", std::nullopt},
      {"unknown state", "state=busy", std::nullopt},
      {"keys are case-sensitive", "State=working", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseReport(c.text);
    // This must be fatal, because the comparisons below read both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->state, c.want->state);
    EXPECT_EQ(got->id, c.want->id);
    EXPECT_EQ(got->kind, c.want->kind);
    EXPECT_EQ(got->progress, c.want->progress);
    EXPECT_EQ(got->title, c.want->title);
    EXPECT_EQ(got->msg, c.want->msg);
  }
}

TEST(StatusReport, DecodedTextsAreCutAndValid) {
  // The 300 decoded bytes exceed the title limit of 192, so the last 108 are cut.
  EXPECT_EQ(decodeText(base::Base64Encode(std::string(300, 'a')), kStatusTitleMax), std::string(192, 'a'));
  // A character cut at the limit disappears whole.
  EXPECT_EQ(decodeText(base::Base64Encode(std::string(191, 'a') + "é"), kStatusTitleMax), std::string(191, 'a'));
  // The literal is in two pieces because a hex escape would otherwise take the following b as
  // another digit.
  EXPECT_EQ(decodeText(base::Base64Encode("a\xff" "b"), 10), "ab");
  EXPECT_EQ(decodeText("", 10), "");
}

// The default empty id makes the report come from the default reporter.
statusReport rep(std::string state, std::string id = "", std::optional<int64_t> progress = std::nullopt,
                 std::string kind = "") {
  return statusReport{.state = std::move(state), .id = std::move(id), .kind = std::move(kind), .progress = progress};
}

TEST(StatusTracker, DerivesOneStateAndAnnouncesChanges) {
  const base::Time t0 = base::Time(std::chrono::seconds(1'800'000'000));
  statusTracker tr;

  // Nothing is in force yet, so the first report counts as a new state: it is announced and since
  // is set to its time.
  auto a = tr.apply(t0, rep("working", "a", 40));
  EXPECT_TRUE(a.changed);
  ASSERT_TRUE(a.state);
  EXPECT_EQ(a.state->state, "working");
  EXPECT_EQ(a.state->progress, 40);
  EXPECT_EQ(a.state->since, t0);

  // Progress alone within a second: in force, not announced; after a second: announced.
  a = tr.apply(t0 + 500ms, rep("working", "a", 41));
  EXPECT_FALSE(a.changed);
  EXPECT_EQ(tr.current()->progress, 41);
  EXPECT_EQ(tr.current()->since, t0);
  // The last announcement was at t0, as the update at 500 ms was held back. 1500 ms have therefore
  // passed, and 42 is announced.
  a = tr.apply(t0 + 1500ms, rep("working", "a", 42));
  EXPECT_TRUE(a.changed);
  // The progress is the same as before, so this is no change at all and the one-second limit is
  // not even consulted.
  a = tr.apply(t0 + 1600ms, rep("working", "a", 42));
  EXPECT_FALSE(a.changed);

  // Another reporter's block wins whatever the order; its clear brings back a's state, anew.
  a = tr.apply(t0 + 2s, rep("blocked", "b", std::nullopt, "question"));
  EXPECT_TRUE(a.changed);
  EXPECT_EQ(a.state->state, "blocked");
  EXPECT_EQ(a.state->kind, "question");
  EXPECT_EQ(a.state->since, t0 + 2s);
  // The report is stored under a, but b's block still decides the state, so nothing visible
  // changes.
  a = tr.apply(t0 + 3s, rep("working", "a", 42));
  EXPECT_FALSE(a.changed);
  EXPECT_EQ(tr.current()->state, "blocked");
  a = tr.apply(t0 + 4s, rep("clear", "b"));
  EXPECT_TRUE(a.changed);
  EXPECT_EQ(a.state->state, "working");
  // The state went from blocked back to working, so since restarts here although a has reported
  // working since t0.
  EXPECT_EQ(a.state->since, t0 + 4s);

  // Clearing the last report leaves no state, announced once.
  a = tr.apply(t0 + 5s, rep("clear", "a"));
  EXPECT_TRUE(a.changed);
  EXPECT_FALSE(a.state);
  EXPECT_FALSE(tr.current());
  // Erasing an id that is not stored does nothing, and with no current state left there is no
  // change to announce.
  a = tr.apply(t0 + 6s, rep("clear", "a"));
  EXPECT_FALSE(a.changed);
}

TEST(StatusTracker, EffectivePicksBlockedThenDefaultThenBySeverity) {
  struct Case {
    const char* name;
    std::vector<statusReport> reports;
    std::string want;  // empty: none
  };
  // Named reporters are ranked by state, not by id or arrival: in the working case, c wins
  // although idle a and done b come before it both ways.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"the default reporter's done beats another's error", {rep("error", "x"), rep("done", "")}, "done"},
      {"blocked beats the default reporter", {rep("done", ""), rep("blocked", "z")}, "blocked"},
      {"error, then working", {rep("working", "a"), rep("error", "b")}, "error"},
      {"working before done and idle", {rep("idle", "a"), rep("done", "b"), rep("working", "c")}, "working"},
      {"done before idle", {rep("idle", "a"), rep("done", "b")}, "done"},
  };
  for (const Case& c : cases) {
    statusTracker tr;
    // The real clock is fine here, since effective looks only at the stored reports and not at
    // their times.
    for (const auto& r : c.reports) tr.apply(base::Now(), r);
    auto e = tr.effective();
    EXPECT_EQ(e ? e->state : "", c.want) << c.name;
  }
  // Among several blocked reporters the first id in byte order wins.
  statusTracker tr;
  // b reports first, so a result of "permission" shows that id order decides and not arrival
  // order. The kinds differ only to tell the two apart.
  tr.apply(base::Now(), rep("blocked", "b", std::nullopt, "auth"));
  tr.apply(base::Now(), rep("blocked", "a", std::nullopt, "permission"));
  EXPECT_EQ(tr.effective()->kind, "permission");
}

TEST(StatusTracker, SameStateWithNewTitleKeepsSince) {
  const base::Time t0 = base::Time(std::chrono::seconds(1'800'000'000));
  statusTracker tr;
  tr.apply(t0, rep("working"));
  statusReport r = rep("working");
  r.title = "step 2";
  // At 100 ms a change of progress alone would be held back, but a new title is not. State and
  // kind are unchanged, so since stays at t0.
  auto a = tr.apply(t0 + 100ms, r);
  EXPECT_TRUE(a.changed);  // a new title is announced at once
  EXPECT_EQ(a.state->since, t0);
}

}  // namespace
}  // namespace dovrel::ptyhold
