#include "research/internal/ptyhold/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrel::ptyhold {
namespace {

// A live screen with its own ring, fed the way the holder feeds it.
struct live {
  ring r;
  uint64_t seq = 0;
  screen s;
  live(int cols, int rows, size_t buffer = 1 << 20) : r(buffer), s(cols, rows, false) {}
  void out(std::string_view bytes) {
    r.Write(bytes);
    seq += bytes.size();
  }
  std::string snap(bool reset = false, bool plain = false, int lines = 0) {
    s.catchUp(r, seq);
    return s.snapshotWith(reset, plain, lines).first;
  }
  std::vector<std::string> peek() {
    s.catchUp(r, seq);
    return s.peek().lines;
  }
};

// Renders the first row of a terminal fed bytes.
std::string line(std::string_view bytes, bool plain = false, int cols = 20) {
  vt::Terminal t(cols, 1);
  t.Feed(bytes);
  std::string b;
  writeLine(b, t, t.Row(0), plain);
  return b;
}

TEST(screen, SnapshotOfAnEmptyScreen) {
  live l(80, 24);
  std::string want =
      "\x1b[m\x1b[?25l\x1b[?1049l\x1b[r\x1b[4l"
      "\x1b[?1l\x1b[?7h\x1b[?66l\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1004l\x1b[?2004l"
      "\x1b[?6l\x1b[?45l\x1b[?1016l\x1b[2J\x1b[H";
  for (int r = 2; r <= 24; r++) want += "\x1b[" + std::to_string(r) + ";1H";
  want += "\x1b[m\x1b[H\x1b[1 q\x1b[?25h";
  EXPECT_EQ(l.snap(), want);

  std::string reset = "\x1b[m\x1b[?25l\x1b[r\x1b[?7h\x1b[2J\x1b[H";
  for (int r = 2; r <= 24; r++) reset += "\x1b[" + std::to_string(r) + ";1H";
  reset += "\x1b[m\x1b[H\x1b[1 q\x1b[?25h";
  EXPECT_EQ(l.snap(true), reset);
}

TEST(screen, SnapshotCarriesModesAltScreenAndCursor) {
  live l(10, 3);
  l.out("\x1b[?2004h\x1b[?1000h\x1b[?7lhome\x1b[?1049h\x1b[2;3H\x1b[1;31mx\x1b[6 q\x1b[?25l");
  auto [text, alt] = l.s.snapshotWith(true, false, 0);
  EXPECT_FALSE(alt);  // not caught up yet: the model reads the ring only when asked
  l.s.catchUp(l.r, l.seq);
  std::tie(text, alt) = l.s.snapshotWith(true, false, 0);
  EXPECT_TRUE(alt);
  EXPECT_EQ(text,
            "\x1b[m\x1b[?25l\x1b[r\x1b[?7l\x1b[?1000h\x1b[?2004h\x1b[?1049h\x1b[2J"
            "\x1b[H\x1b[2;1H  \x1b[31;1mx\x1b[m\x1b[3;1H"
            "\x1b[m\x1b[2;4H\x1b[6 q");
  // Bottom rows only, and plain.
  EXPECT_EQ(l.snap(true, true, 2).substr(std::string_view("\x1b[m\x1b[?25l\x1b[r\x1b[?7l\x1b[?1000h\x1b[?2004h"
                                                          "\x1b[?1049h\x1b[2J").size()),
            "\x1b[2;1H  x\x1b[3;1H\x1b[m\x1b[2;4H\x1b[6 q");
}

TEST(screen, LineRendering) {
  struct Case {
    const char* in;
    const char* want;
    bool plain = false;
  } cases[] = {
      {"ab\x1b[5Cc", "ab\x1b[5Cc"},                      // more than four blanks: one cursor move
      {"ab\x1b[4Cc", "ab    c"},                         // four or fewer: spaces
      {"ab   ", "ab"},                                   // trailing blanks are never written
      {"\xe4\xb8\x96x", "\xe4\xb8\x96x"},                // the covered half of a wide character is skipped
      {"\x1b[31mX\x1b[mY", "\x1b[31mX\x1b[mY"},
      {"\x1b[1mab", "\x1b[1mab\x1b[m"},
      {"a\x1b[41m \x1b[m  b", "a\x1b[41m \x1b[m  b"},    // a blank with a background is written
      {"\x1b]8;id=1;http://x\x07" "ab\x1b]8;;\x07" "c", "\x1b]8;id=1;http://x\x07" "ab\x1b]8;;\x07" "c"},
      {"\x1b]8;;u\x07\x1b[4:3m\x1b[58;5;2mab", "\x1b]8;;u\x07\x1b[58;5;2;4:3mab\x1b]8;;\x07\x1b[m"},
      {"\x1b]8;;u\x07" "a  \x1b[3mb", "\x1b]8;;u\x07" "a  \x1b[3mb\x1b]8;;\x07\x1b[m"},  // linked blanks are written
      {"\x1b]8;;u\x07\x1b[1;31ma\x1b[m\x1b[6Cb", "a\x1b[6Cb", true},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.in, c.plain), c.want) << c.in;
}

TEST(screen, Peek) {
  live l(8, 4);
  l.out("ab  \x1b[41m  \x1b[m\r\n\r\n\xe4\xb8\x96x\x1b[3;8Hz");
  EXPECT_EQ(l.peek(), (std::vector<std::string>{"ab", "", "\xe4\xb8\x96x    z"}));
  live empty(8, 4);
  EXPECT_TRUE(empty.peek().empty());
}

TEST(screen, EraseScrollbackOnlyEmptiesAHistoryScreen) {
  live l(4, 2);
  l.out("1\r\n2\r\n3\x1b[3J");
  EXPECT_EQ(l.peek(), (std::vector<std::string>{"2", "3"}));

  std::string out = "1\r\n2\r\n3\r\n4";
  historyBuild h = startHistory(4, 2, "", out, out.size());
  EXPECT_EQ(h.lines(), (std::vector<std::string>{"1", "2"}));
  h.s->feed("\x1b[3J");
  EXPECT_TRUE(h.lines().empty());
}

TEST(screen, ResizeRedrawsTheRingAtTheNewSize) {
  live l(10, 2);
  l.out("abcdefgh");
  l.s.catchUp(l.r, l.seq);
  l.s.resize(10, 2, l.r, l.seq);  // the same size: nothing
  l.s.resize(4, 3, l.r, l.seq);
  EXPECT_EQ(l.s.size(), (std::pair<int, int>{4, 3}));
  EXPECT_EQ(l.s.peek().lines, (std::vector<std::string>{"abcd", "efgh"}));
  l.out("!");
  EXPECT_EQ(l.peek(), (std::vector<std::string>{"abcd", "efgh", "!"}));  // only the new byte was fed
}

TEST(screen, ModesAndAltScreenSurviveOverflow) {
  // The bracketed paste mode, a hidden cursor and the alternate screen were set by bytes that
  // have left the ring when the model next looks.
  live l(20, 3, 64);
  l.out("\x1b[?2004h\x1b[?1049h\x1b[?25l");
  l.s.catchUp(l.r, l.seq);
  for (int i = 0; i < 10; i++) l.out("\x1b[H\x1b[2Kline " + std::to_string(i) + "\r\n");
  auto [text, alt] = (l.s.catchUp(l.r, l.seq), l.s.snapshotWith(false, false, 0));
  EXPECT_TRUE(alt);
  EXPECT_NE(text.find("\x1b[?2004h"), std::string::npos);
  EXPECT_NE(text.find("\x1b[?1049h"), std::string::npos);
  EXPECT_EQ(text.find("\x1b[?25h"), std::string::npos);
  EXPECT_EQ(l.s.peek().lines.front(), "line 9");
  // The same through a resize.
  l.s.resize(30, 3, l.r, l.seq);
  std::tie(text, alt) = l.s.snapshotWith(false, false, 0);
  EXPECT_TRUE(alt);
  EXPECT_NE(text.find("\x1b[?2004h"), std::string::npos);
  EXPECT_EQ(text.find("\x1b[?25h"), std::string::npos);
}

TEST(screen, CarryText) {
  live l(10, 2);
  std::string modesOff = "\x1b[?1l\x1b[?7h\x1b[?66l\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1006l";
  std::string rest = "\x1b[?2004l\x1b[?6l\x1b[?45l\x1b[?1016l";
  EXPECT_EQ(l.s.carry(""), modesOff + "\x1b[?1004l" + rest + "\x1b[4l");
  l.out("\x1b[?1004h\x1b[?47h\x1b[4h");
  l.s.catchUp(l.r, l.seq);
  EXPECT_EQ(l.s.carry("x"), modesOff + "\x1b[?1004h" + rest + "\x1b[4h\x1b[?1049h");
  // The ring's own enter sequence switches again on replay.
  EXPECT_EQ(l.s.carry("a\x1b[?1047hb"), modesOff + "\x1b[?1004h" + rest + "\x1b[4h");
  // Of the two mouse encodings one at most is on: the other is not reset after it.
  l.out("\x1b[?1016h");
  l.s.catchUp(l.r, l.seq);
  EXPECT_EQ(l.s.carry("x").substr(modesOff.size() - std::string_view("\x1b[?1006l").size()),
            "\x1b[?1004h\x1b[?2004l\x1b[?6l\x1b[?45l\x1b[?1016h\x1b[4h\x1b[?1049h");
}

TEST(screen, SnapshotLeavesWhatTheNextOutputNeeds) {
  // Insert mode, origin mode and the scroll region come back after the rows; the cursor is left
  // past the last column when a wrap is pending there.
  live l(6, 4);
  l.out("\x1b[?7l\x1b[4habcdefgh\x1b[2;3r\x1b[?6h\x1b[2;6H\x1b[31mxy");
  EXPECT_EQ(l.snap(true),
            "\x1b[m\x1b[?25l\x1b[r\x1b[?7l\x1b[2J\x1b[Habcdeh\x1b[2;1H\x1b[3;1H\x1b[5C\x1b[31my\x1b[m\x1b[4;1H"
            "\x1b[m\x1b[2;3r\x1b[?6h\x1b[2;6H\x1b[31my\x1b[m\x1b[1 q\x1b[4h\x1b[?25h");
}

TEST(screen, HistoryBuildCatchUp) {
  ring r(16);
  std::string first = "a\r\nb\r\nc\r\n";
  r.Write(first);
  historyBuild h = startHistory(4, 2, "", first, first.size());
  EXPECT_FALSE(h.catchUp(r, first.size() - 1));  // behind the build
  r.Write("d\r\n");
  EXPECT_TRUE(h.catchUp(r, first.size() + 3));
  EXPECT_EQ(h.lines(), (std::vector<std::string>{"a", "b", "c"}));
  r.Write(std::string(20, 'x'));  // more than the ring holds since the build's count
  EXPECT_FALSE(h.catchUp(r, first.size() + 23));
}

TEST(screen, NewestLines) {
  historyCache c;
  for (int i = 0; i < 6000; i++) c.lines.push_back("l" + std::to_string(i));
  for (int64_t n : {0, 9000, -1}) {
    auto r = c.newest(n);
    EXPECT_EQ(r.count, 5000);
    EXPECT_TRUE(r.more);
    EXPECT_EQ(r.text.substr(0, 7), "l1000\r\n");
  }
  auto r = c.newest(2);
  EXPECT_EQ(r.text, "l5998\r\nl5999");
  EXPECT_TRUE(r.more);
  r = c.newest(6000 - 1);
  EXPECT_EQ(r.count, 5000);

  historyCache few{0, 0, 0, {"a", "b"}};
  r = few.newest(10);
  EXPECT_EQ(r.text, "a\r\nb");
  EXPECT_FALSE(r.more);

  // 1000 lines of 1000 bytes: each counts 1004, so 917 fit 921,600 and the oldest are cut.
  historyCache big;
  big.lines.assign(1000, std::string(1000, 'x'));
  big.lines.back() = std::string(500, '<');  // 3000 in JSON
  r = big.newest(1000);
  EXPECT_EQ(r.count, 915);
  EXPECT_FALSE(r.more);
}

TEST(screen, JsonLen) {
  struct Case {
    std::string s;
    size_t want;
  } cases[] = {
      {"", 0},          {"abc", 3},   {"\t\n\r\b\f\"\\", 14}, {std::string("\x01\x1b", 2), 12},
      {"<>&", 18},      {"\xc3\xa9", 2}, {"\xe2\x80\xa8\xe2\x80\xa9", 12}, {"\xff\xfe", 12},
      {"\xf0\x9f\x98\x80", 4}, {"\x7f", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonLen(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace dovrel::ptyhold
