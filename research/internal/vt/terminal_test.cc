#include "research/internal/vt/terminal.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace dovrel::vt {
namespace {

// Returns row y as text: covered cells are skipped, empty cells are spaces, trailing spaces cut.
std::string rowText(const Terminal& t, int y) {
  const Line& l = t.Row(y);
  std::string s;
  for (const Cell& c : l.cells) {
    if (c.width == 0) continue;
    if (c.ch == 0) {
      s += ' ';
    } else {
      l.AppendContent(s, c);
    }
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string screenText(const Terminal& t) {
  std::string s;
  for (int y = 0; y < t.Rows(); y++) s += rowText(t, y) + "|";
  return s;
}

std::string scrollbackText(const Terminal& t) {
  std::string s;
  for (size_t i = 0; i < t.ScrollbackSize(); i++) {
    const Line& l = t.ScrollbackLine(i);
    std::string r;
    for (const Cell& c : l.cells) {
      if (c.width == 0) continue;
      if (c.ch == 0) r += ' '; else l.AppendContent(r, c);
    }
    while (!r.empty() && r.back() == ' ') r.pop_back();
    s += r + "|";
  }
  return s;
}

TEST(ParserTest, SplitFeedsGiveTheSameScreen) {
  // Every byte boundary: inside UTF-8 characters, CSI parameters, OSC strings and ESC pairs.
  std::string stream =
      "h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80\x1b[1;31mred\x1b[m\r\n"
      "\x1b]8;id=7;http://a/b\x1b\\link\x1b]8;;\x07 \x1b[38:2::10:20:30mrgb\x1b[2;5H@\x1b[?2004h"
      "e\xcc\x81\x1bP1$r0m\x1b\\\x1b_apc\x1b\\z";
  Terminal whole(20, 4);
  whole.Feed(stream);
  Terminal bytes(20, 4);
  for (char c : stream) bytes.Feed(std::string_view(&c, 1));
  EXPECT_EQ(screenText(whole), screenText(bytes));
  EXPECT_EQ(screenText(whole), "h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80red|"
                               "link@e\xcc\x81zb|||");
  for (int y = 0; y < 2; y++) {
    for (int x = 0; x < 20; x++) {
      const Cell &a = whole.Row(y).cells[x], &b = bytes.Row(y).cells[x];
      EXPECT_EQ(a.style, b.style) << y << "," << x;
      EXPECT_EQ(a.link, b.link) << y << "," << x;
      EXPECT_EQ(a.width, b.width) << y << "," << x;
    }
  }
  EXPECT_TRUE(bytes.Mode(2004));
}

TEST(ParserTest, InvalidUTF8IsDropped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\xff" "b", "ab"},
      {"\xe0\x80\x80x", "x"},          // overlong
      {"\xed\xa0\x80x", "x"},          // surrogate
      {"\xe2\x82x", "x"},               // cut short
      {"\xf4\x90\x80\x80y", "y"},     // above U+10FFFF
      {"\xe2\x82\xac\x80", "\u20AC"},  // a stray continuation byte
  };
  for (const auto& c : cases) {
    Terminal t(20, 1);
    t.Feed(c.in);
    EXPECT_EQ(rowText(t, 0), c.want) << c.in;
  }
}

TEST(ParserTest, UnknownAndOverlongSequencesAreSwallowed) {
  Terminal t(30, 1);
  std::string longOsc = "\x1b]2;" + std::string(Parser::kMaxOsc + 10, 'x') + "\x07";
  t.Feed("a\x1b[?1;2;3$zb\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31;"
         "32;33;34;35mc\x1b]7501;x\x07" + longOsc + "d\x1b[<1;2;3M\x1b#3e\x18\x1b[1\x1a" "f");
  EXPECT_EQ(rowText(t, 0), "abcdef");
}

TEST(ParserTest, BrowserTransitions) {
  // Where the sequence diagram leaves room, the browser's choices: a non-ASCII character inside a
  // sequence (or an SOS/PM/APC string) goes back to text without being printed; CAN ends an OSC
  // without running it; a byte order mark is dropped; DEL ends a run of text (so the next
  // character resets the wide character before it) but not what a mark joins.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\x1b\xc3\xa9" "b", "ab"},
      {"a\x1b[1\xc3\xa9" "2mb", "a2mb"},
      {"a\x1b_x\xc3\xa9yz\x1b\\b", "ayzb"},
      {"a\x1b]8;;http://x/\x18" "b", "ab"},
      {"a\xef\xbb\xbf" "b", "ab"},
      {"\x1b[?7labcdefgh\xe4\xb8\x96\xe7\x95\x8cz", "abcdefgh\xe4\xb8\x96z"},
      {"\x1b[?7labcdefgh\xe4\xb8\x96\xe7\x95\x8c\x7fz", "abcdefgh z"},
      {"e\x7f\xcc\x81x", "e\xcc\x81x"},
  };
  for (const auto& c : cases) {
    Terminal t(10, 1);
    t.Feed(c.in);
    EXPECT_EQ(rowText(t, 0), c.want) << c.in;
  }
  Terminal t(10, 1);
  t.Feed("a\x1b]8;;http://x/\x18" "b");
  EXPECT_EQ(t.Row(0).cells[1].link, 0u);
}

Style sgrOf(std::string_view seq) {
  Terminal t(5, 1);
  t.Feed(std::string(seq) + "x");
  return t.Row(0).cells[0].style;
}

TEST(TerminalTest, SgrParameters) {
  auto with = [](auto fn) {
    Style s;
    fn(s);
    return s;
  };
  struct Case {
    const char* seq;
    Style want;
  } cases[] = {
      {"\x1b[31m", with([](Style& s) { s.fg = Color::basic(1); })},
      {"\x1b[38;5;1m", with([](Style& s) { s.fg = Color::indexed(1); })},
      {"\x1b[38:5:200m", with([](Style& s) { s.fg = Color::indexed(200); })},
      {"\x1b[38;2;1;2;3m", with([](Style& s) { s.fg = Color::rgb(1, 2, 3); })},
      {"\x1b[48:2::1:2:3m", with([](Style& s) { s.bg = Color::rgb(1, 2, 3); })},
      {"\x1b[48:2:4:5:6m", with([](Style& s) { s.bg = Color::rgb(5, 6, 0); })},  // 4 is a colour space
      {"\x1b[38;2;1;2m", with([](Style& s) { s.fg = Color::rgb(1, 2, 0); })},   // short forms fill with 0
      {"\x1b[38;5m", with([](Style& s) { s.fg = Color::indexed(0); })},
      {"\x1b[97;104m", with([](Style& s) { s.fg = Color::basic(15), s.bg = Color::basic(12); })},
      {"\x1b[4:3;58:2::9:8:7m", with([](Style& s) { s.underline = Underline::Curly, s.ul = Color::rgb(9, 8, 7); })},
      {"\x1b[58;5;3;4:4m", with([](Style& s) { s.ul = Color::indexed(3), s.underline = Underline::Dotted; })},
      {"\x1b[21m", with([](Style& s) { s.underline = Underline::Double; })},
      {"\x1b[4;4:0m", Style{}},
      {"\x1b[4:6m", with([](Style& s) { s.underline = Underline::Single; })},
      {"\x1b[4:m", with([](Style& s) { s.underline = Underline::Single; })},
      {"\x1b[1;2;3;5;6;7;8;9m",
       with([](Style& s) { s.attrs = kBold | kFaint | kItalic | kBlink | kRapidBlink | kReverse | kConceal | kStrike; })},
      {"\x1b[1;2;22;5;6;25;3;23;7;27;8;28;9;29m", Style{}},
      {"\x1b[1;31;0;2m", with([](Style& s) { s.attrs = kFaint; })},
      {"\x1b[31;39;41;49;58;5;1;59m", Style{}},
      {"\x1b[38;5;300;1m", with([](Style& s) { s.fg = Color::indexed(44), s.attrs = kBold; })},  // modulo 256
      {"\x1b[38:2:1:2m\x1b[1m", with([](Style& s) { s.fg = Color::rgb(2, 0, 0), s.attrs = kBold; })},
  };
  for (const auto& c : cases) EXPECT_EQ(sgrOf(c.seq), c.want) << c.seq + 1;
}

TEST(StyleTest, SgrChange) {
  auto st = [](auto fn) {
    Style s;
    fn(s);
    return s;
  };
  Style red = st([](Style& s) { s.fg = Color::basic(1); });
  Style boldFaint = st([](Style& s) { s.attrs = kBold | kFaint; });
  Style faint = st([](Style& s) { s.attrs = kFaint; });
  struct Case {
    Style a, b;
    const char* want;
  } cases[] = {
      {red, red, ""},
      {red, Style{}, "\x1b[m"},
      {Style{}, red, "\x1b[31m"},
      {Style{}, st([](Style& s) { s.fg = Color::basic(9), s.bg = Color::basic(14); }), "\x1b[91;106m"},
      {Style{}, st([](Style& s) { s.fg = Color::indexed(1), s.bg = Color::rgb(1, 2, 3); }), "\x1b[38;5;1;48;2;1;2;3m"},
      {red, st([](Style& s) { s.attrs = kBold; }), "\x1b[39;1m"},
      {boldFaint, faint, "\x1b[22;2m"},
      {faint, boldFaint, "\x1b[1m"},
      {st([](Style& s) { s.attrs = kBlink | kRapidBlink | kItalic; }), st([](Style& s) { s.attrs = kRapidBlink; }),
       "\x1b[23;25;6m"},
      {st([](Style& s) { s.underline = Underline::Curly, s.attrs = kReverse; }),
       st([](Style& s) { s.underline = Underline::Single, s.attrs = kStrike; }), "\x1b[27;4;9m"},
      {st([](Style& s) { s.underline = Underline::Single, s.attrs = kConceal | kStrike | kBold; }),
       st([](Style& s) { s.underline = Underline::Dashed; s.attrs = kBold; }), "\x1b[28;29;4:5m"},
      {st([](Style& s) { s.underline = Underline::Double, s.attrs = kBold; }), st([](Style& s) { s.attrs = kBold; }),
       "\x1b[24m"},
      {Style{}, st([](Style& s) { s.ul = Color::basic(3), s.underline = Underline::Double; }), "\x1b[58;5;3;4:2m"},
      {st([](Style& s) { s.ul = Color::basic(3), s.attrs = kItalic; }),
       st([](Style& s) { s.ul = Color::rgb(1, 2, 3), s.attrs = kItalic; }), "\x1b[58;2;1;2;3m"},
      {st([](Style& s) { s.ul = Color::basic(3), s.attrs = kItalic; }), st([](Style& s) { s.attrs = kItalic; }),
       "\x1b[59m"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendSgrChange(out, c.a, c.b);
    EXPECT_EQ(out, c.want);
  }
}

TEST(TerminalTest, AutowrapAndPendingWrap) {
  Terminal t(5, 3);
  t.Feed("abcde");
  EXPECT_EQ(t.GetCursor().x, 4);  // on the last column, the wrap still pending
  EXPECT_EQ(t.GetCursor().y, 0);
  t.Feed("f");
  EXPECT_EQ(screenText(t), "abcde|f||");

  Terminal cr(5, 2);
  cr.Feed("abcde\rX");  // a carriage return cancels the pending wrap
  EXPECT_EQ(screenText(cr), "Xbcde||");

  Terminal wide(5, 2);
  wide.Feed("abcd\xe4\xb8\x96");  // a wide character that does not fit moves to the next line
  EXPECT_EQ(screenText(wide), "abcd|\xe4\xb8\x96|");
  EXPECT_EQ(wide.GetCursor().x, 2);

  Terminal off(5, 2);
  off.Feed("\x1b[?7labcdefg");
  EXPECT_EQ(screenText(off), "abcdg||");
}

TEST(TerminalTest, WhatAPendingWrapSurvives) {
  // After the last column is written: which sequences keep the wrap pending (X goes to the next
  // line) and which move the cursor back onto the line, as browser terminals do.
  struct Case {
    const char* seq;
    const char* want;
  } cases[] = {
      {"\t", "0123456789|X|"},          {"\x1b[I", "0123456789|X|"},     {"\x1b[Z", "0123456789|X|"},
      {"\x1b[K", "0123456789|X|"},      {"\x1b[1K", "|X|"},               {"\x1b[J", "0123456789|X|"},
      {"\x1b[m\x1b[?25l", "0123456789|X|"}, {"\x1b[C", "012345678X||"},  {"\x08", "01234567X9||"},
      {"\x1b[X", "012345678X||"},       {"\x1b[P", "012345678X||"},       {"\x1b" "7\x1b" "8", "012345678X||"},
      {"\x1b[G", "X123456789||"},       {"\x1b[?7l", "012345678X||"},     {"\x1b[2b", "0123456789|99X|"},
  };
  for (const auto& c : cases) {
    Terminal t(10, 2);
    t.Feed(std::string("0123456789") + c.seq + "X");
    EXPECT_EQ(screenText(t), c.want) << c.seq;
  }
  Terminal alt(10, 3);
  alt.Feed("0123456789\x1b[?1049hX");  // the switch keeps it too
  EXPECT_EQ(screenText(alt), "|X||");
}

// Returns row y as "content/width" per cell, cells joined by spaces, trailing empty cells cut.
std::string rowCells(const Terminal& t, int y) {
  const Line& l = t.Row(y);
  std::vector<std::string> cells;
  for (const Cell& c : l.cells) cells.push_back(l.Content(c) + "/" + std::to_string(c.width));
  while (!cells.empty() && cells.back() == "/1") cells.pop_back();
  std::string s;
  for (const std::string& c : cells) s += (s.empty() ? "" : " ") + c;
  return s;
}

TEST(TerminalTest, WidthsAndJoiningFollowTheBrowser) {
  struct Case {
    int cols;
    const char* in;
    int row;
    const char* want;
    int cursor;
  } cases[] = {
      // Zero-width characters join the character before; emoji sequences, skin tones and flags
      // take one cell per code point, the joiner staying on the cell before it.
      {20, "e\u0301|\U0001F468\u200D\U0001F469\u200D\U0001F467|\U0001F44D\U0001F3FB|\U0001F1FA\U0001F1F8x", 0,
       "e\u0301/1 |/1 \U0001F468\u200D/2 /0 \U0001F469\u200D/2 /0 \U0001F467/2 /0 |/1 \U0001F44D/2 /0 "
       "\U0001F3FB/2 /0 |/1 \U0001F1FA/1 \U0001F1F8/1 x/1", 17},
      // With nothing to join, after a control, a sequence or a move, a mark takes a column of width 0.
      {10, "ab\r\n\u0301st", 1, "\u0301/0 s/1 t/1", 3},
      {10, "ab\x1b[31m\u0301\u0302x", 0, "a/1 b/1 \u0301/0 \u0302/0 x/1", 5},
      {10, "ab\x1b[Cc\x1b[D\u0301", 0, "a/1 b/1 /1 \u0301/0", 4},
      // Past the last column a lone mark is dropped and the wrap stays pending.
      {4, "abcd\x1b[m\u0301", 0, "a/1 b/1 c/1 d/1", 3},
      {4, "ab\u4E16\u0301", 0, "a/1 b/1 \u4E16\u0301/2 /0", 3},
      // Autowrap off: a wide character with no room is dropped, and its second half is reset.
      {10, "\x1b[?7labcdefgh\u4E16\u754C", 0, "a/1 b/1 c/1 d/1 e/1 f/1 g/1 h/1 \u4E16/2", 9},
      {10, "\x1b[?7labcdefgh\u4E16x", 0, "a/1 b/1 c/1 d/1 e/1 f/1 g/1 h/1 \u4E16/2 x/1", 9},
      // Inserting on the second half of a wide character moves that half away from its first.
      {10, "\u4E16\u754C\u4E16\x1b[1;2H\x1b[@", 0, "/1 /1 /0 \u754C/2 /0 \u4E16/2 /0", 1},
  };
  for (const auto& c : cases) {
    Terminal t(c.cols, 2);
    t.Feed(c.in);
    EXPECT_EQ(rowCells(t, c.row), c.want) << c.in;
    EXPECT_EQ(t.GetCursor().x, c.cursor) << c.in;
  }

  // Overwriting either half of a wide character empties the other half.
  Terminal o(6, 2);
  o.Feed("\xe4\xb8\x96\xe7\x95\x8c\r\x1b[Ca\r\nb\xe4\xb8\x96\r\x1b[2Cc");
  EXPECT_EQ(screenText(o), " a\xe7\x95\x8c|b c|");
  EXPECT_EQ(o.Row(0).cells[0].width, 1);
  EXPECT_EQ(o.Row(1).cells[1].width, 1);
  Terminal p(4, 1);
  p.Feed("\x1b[41m\xe4\xb8\x96\x1b[m\r\x1b[33mx");  // the orphaned half takes the pen
  EXPECT_EQ(p.Row(0).cells[1].style.fg, Color::basic(3));
  EXPECT_EQ(p.Row(0).cells[1].style.bg, Color{});
}

TEST(TerminalTest, ScrollbackAndScrollRegions) {
  Terminal t(4, 3);
  t.SetScrollback(2, 2);
  t.Feed("1\r\n2\r\n3\r\n4\r\n5");
  EXPECT_EQ(scrollbackText(t), "1|2|");
  EXPECT_EQ(screenText(t), "3|4|5|");
  t.Feed("\r\n6");  // the limit drops the oldest line
  EXPECT_EQ(scrollbackText(t), "2|3|");

  // A region that starts at the top still feeds the scrollback; lines below it stay.
  t.Feed("\x1b[2J\x1b[1;2r\x1b[Ha\r\nb\r\nc");
  EXPECT_EQ(scrollbackText(t), "3|a|");
  EXPECT_EQ(screenText(t), "b|c||");
  // A region below the top scrolls without keeping anything.
  t.Feed("\x1b[2;3r\x1b[3;1Hx\r\n\r\ny");
  EXPECT_EQ(scrollbackText(t), "3|a|");
  EXPECT_EQ(screenText(t), "b||y|");
  // Reverse index at the top of the region scrolls it down.
  t.Feed("\x1b[2;1H\x1bMz");
  EXPECT_EQ(screenText(t), "b|z||");
  // SU and SD move the region's lines only.
  t.Feed("\x1b[r\x1b[2J\x1b[Hp\r\nq\r\nr\x1b[S");
  EXPECT_EQ(screenText(t), "q|r||");
  t.Feed("\x1b[2T");
  EXPECT_EQ(screenText(t), "||q|");
  EXPECT_EQ(scrollbackText(t), "3|a|");

  // The alternate screen keeps no scrollback.
  Terminal a(3, 2);
  a.SetScrollback(10, 10);
  a.Feed("\x1b[?1049h1\r\n2\r\n3\r\n4");
  EXPECT_EQ(a.ScrollbackSize(), 0u);
}

TEST(TerminalTest, EraseInsertDeleteUseTheBackground) {
  Terminal t(6, 3);
  t.Feed("abcdef\r\nghijkl\r\nmnopqr\x1b[2;3H\x1b[41m\x1b[K");
  EXPECT_EQ(screenText(t), "abcdef|gh|mnopqr|");
  EXPECT_EQ(t.Row(1).cells[4].style.bg, Color::basic(1));
  EXPECT_EQ(t.Row(1).cells[1].style.bg, Color{});
  t.Feed("\x1b[m\x1b[1;2H\x1b[2@");
  EXPECT_EQ(rowText(t, 0), "a  bcd");
  t.Feed("\x1b[3P");
  EXPECT_EQ(rowText(t, 0), "acd");
  t.Feed("\x1b[3;2H\x1b[2X");
  EXPECT_EQ(rowText(t, 2), "m  pqr");
  t.Feed("\x1b[1;4H\x1b[1K");
  EXPECT_EQ(rowText(t, 0), "");
  t.Feed("\x1b[3;4H\x1b[1J");
  EXPECT_EQ(screenText(t), "||    qr|");
  t.Feed("\x1b[Hx\r\ny\r\nz\x1b[2;1H\x1b[L");
  EXPECT_EQ(screenText(t), "x||y|");
  t.Feed("\x1b[M\x1b[M");
  EXPECT_EQ(screenText(t), "x|||");
  t.Feed("\x1b[Hab\x1b[0J");
  EXPECT_EQ(screenText(t), "ab|||");
}

TEST(TerminalTest, TabStops) {
  Terminal t(30, 1);
  t.Feed("a\tb\tc");
  EXPECT_EQ(rowText(t, 0), "a       b       c");
  t.Feed("\r\x1b[3g\x1b[4G\x1bH\r\tX\x1b[Z\x1b[ZY\x1b[2IZ");
  EXPECT_EQ(rowText(t, 0), "Y  X    b       c            Z");
}

TEST(TerminalTest, ModesAreReported) {
  Terminal t(10, 2);
  std::vector<std::pair<int, bool>> seen;
  t.onMode = [&](int m, bool on) { seen.emplace_back(m, on); };
  t.Feed("\x1b[?2004;1h\x1b[?1000h\x1b[?1003h\x1b[?1006h\x1b=\x1b[?7l\x1b[?1234h");
  using P = std::pair<int, bool>;
  EXPECT_EQ(seen, (std::vector<P>{{2004, true}, {1, true}, {1000, true}, {1000, false}, {1003, true}, {1006, true},
                                  {66, true}, {7, false}, {1234, true}}));
  EXPECT_TRUE(t.Mode(1003));
  EXPECT_FALSE(t.Mode(1000));
  t.Feed("\x1b[?1049h");
  seen.clear();
  t.Feed("\x1b" "c");  // a full reset restores the power-up modes
  std::map<int, bool> after(seen.begin(), seen.end());
  EXPECT_EQ(after, (std::map<int, bool>{{1, false}, {7, true}, {66, false}, {1003, false}, {1006, false},
                                        {1049, false}, {1234, false}, {2004, false}}));
  EXPECT_FALSE(t.AltScreen());
}

TEST(TerminalTest, AlternateScreen) {
  Terminal t(6, 3);
  std::vector<bool> alt;
  t.onAltScreen = [&](bool on) { alt.push_back(on); };
  t.Feed("main\x1b[2;3H\x1b[?1049h");
  EXPECT_TRUE(t.AltScreen());
  EXPECT_EQ(screenText(t), "|||");
  EXPECT_EQ(t.GetCursor().x, 2);
  t.Feed("\x1b[Halt\x1b[?1049l");
  EXPECT_EQ(screenText(t), "main|||");
  EXPECT_EQ(t.GetCursor().x, 2);
  EXPECT_EQ(t.GetCursor().y, 1);
  t.Feed("\x1b[?47hx\x1b[?47l\x1b[?1047h");
  EXPECT_EQ(screenText(t), "|||");  // each entry starts clean
  EXPECT_EQ(alt, (std::vector<bool>{true, false, true, false, true}));
}

TEST(TerminalTest, EraseDisplayHook) {
  Terminal t(4, 2);
  t.SetScrollback(5, 5);
  std::vector<int> seen;
  t.onEraseDisplay = [&](const Sequence& s) {
    seen.push_back(s.param(0, 0));
    return s.param(0, 0) == 3;
  };
  t.Feed("a\r\nb\r\nc\x1b[3J");
  EXPECT_EQ(t.ScrollbackSize(), 1u);  // claimed: no default erase
  t.Feed("\x1b[2J\x1b[?3J");            // DECSED is not offered
  EXPECT_EQ(seen, (std::vector<int>{3, 2}));
  EXPECT_EQ(t.ScrollbackSize(), 0u);
  EXPECT_EQ(screenText(t), "||");

  Terminal d(4, 2);
  d.SetScrollback(5, 5);
  d.Feed("a\r\nb\r\nc\x1b[3J");  // without a hook, 3J empties the scrollback
  EXPECT_EQ(d.ScrollbackSize(), 0u);
  EXPECT_EQ(screenText(d), "b|c|");
}

TEST(TerminalTest, Hyperlinks) {
  Terminal t(12, 1);
  t.Feed("a\x1b]8;id=1;https://x.test/a\x07lk\x1b[0m\x1b]8;;\x1b\\b\x1b]8;;file:///tmp\x1b\\f\x1b]8;;\x07");
  const Line& l = t.Row(0);
  EXPECT_EQ(l.cells[0].link, 0u);
  ASSERT_NE(t.Link(l.cells[1].link), nullptr);
  EXPECT_EQ(*t.Link(l.cells[1].link), (Hyperlink{"https://x.test/a", "id=1"}));
  EXPECT_EQ(l.cells[2].link, l.cells[1].link);  // SGR 0 keeps the link
  EXPECT_EQ(l.cells[3].link, 0u);
  EXPECT_EQ(*t.Link(l.cells[4].link), (Hyperlink{"file:///tmp", ""}));
}

TEST(TerminalTest, ManyLinksAreCollected) {
  Terminal t(4, 1);
  for (int i = 0; i < 10000; i++) t.Feed("\r\x1b]8;;u" + std::to_string(i) + "\x07x");
  EXPECT_EQ(t.Link(t.Row(0).cells[0].link)->url, "u9999");
}

TEST(TerminalTest, CursorShapeAndVisibility) {
  struct Case {
    const char* seq;
    CursorShape shape;
    bool steady;
  } cases[] = {
      {"", CursorShape::Block, false},         {"\x1b[2 q", CursorShape::Block, true},
      {"\x1b[3 q", CursorShape::Underline, false}, {"\x1b[4 q", CursorShape::Underline, true},
      {"\x1b[5 q", CursorShape::Bar, false},   {"\x1b[6 q", CursorShape::Bar, true},
      {"\x1b[6 q\x1b[0 q", CursorShape::Block, false},
      {"\x1b[5 q\x1b[?12l", CursorShape::Bar, false},  // browser terminals leave blinking to DECSCUSR
  };
  for (const auto& c : cases) {
    Terminal t(4, 1);
    t.Feed(c.seq);
    EXPECT_EQ(t.GetCursor().shape, c.shape) << c.seq;
    EXPECT_EQ(t.GetCursor().steady, c.steady) << c.seq;
  }
  Terminal t(4, 1);
  t.Feed("\x1b[?25l");
  EXPECT_TRUE(t.GetCursor().hidden);
  t.Feed("\x1b[!p");  // soft reset shows it again
  EXPECT_FALSE(t.GetCursor().hidden);
}

TEST(TerminalTest, CursorMovement) {
  struct Case {
    const char* seq;
    int x, y;
  } cases[] = {
      {"\x1b[3;4H", 3, 2},   {"\x1b[99;99H", 9, 4},  {"\x1b[3;4H\x1b[2A", 3, 0}, {"\x1b[9A", 0, 0},
      {"\x1b[2B\x1b[3C", 3, 2}, {"\x1b[5G\x1b[2D", 2, 0}, {"\x1b[3d", 0, 2}, {"\x1b[2E", 0, 2},
      {"\x1b[5;5H\x1b[2F", 0, 2}, {"\x1b[2;4r\x1b[?6h\x1b[9;3H", 2, 3},  // origin mode stays in the region
      {"\x1b[2;4r\x1b[3H\x1b[5B", 0, 3},                               // CUD stops at the bottom margin
      {"\x1b[3;7H\x1b" "7\x1b[H\x1b" "8", 6, 2}, {"\x1b[2;2H\x1b[s\x1b[H\x1b[u", 1, 1},
      {"ab\x08\x08\x08", 0, 0},
  };
  for (const auto& c : cases) {
    Terminal t(10, 5);
    t.Feed(c.seq);
    EXPECT_EQ(t.GetCursor().x, c.x) << c.seq + 1;
    EXPECT_EQ(t.GetCursor().y, c.y) << c.seq + 1;
  }
}

TEST(TerminalTest, RepeatInsertModeAndGraphics) {
  Terminal t(12, 4);
  t.Feed("ab\x1b[3b\r\n\x1b[4hxyz\r\x31\x1b[4l\r\n\x1b(0lqk\x1b(B\r\n"
         "e\u0301\x1b[2b\u4E16\x1b[b\x1b[m\x1b[2b");  // REP repeats marks too, and nothing after SGR
  EXPECT_EQ(screenText(t), "abbbb|1xyz|\u250C\u2500\u2510|e\u0301e\u0301e\u0301\u4E16\u4E16|");
}

TEST(TerminalTest, ScreenAlignmentUsesThePen) {
  Terminal t(3, 2);
  t.Feed("\x1b[1;31;44;4m\x1b]8;;http://x/\x07\x1b#8");
  Style want;
  want.fg = Color::basic(1);
  want.bg = Color::basic(4);
  want.attrs = kBold;
  for (int y = 0; y < 2; y++) {
    EXPECT_EQ(rowText(t, y), "EEE");
    EXPECT_EQ(t.Row(y).cells[2].style, want);  // no underline, no link
    EXPECT_EQ(t.Row(y).cells[2].link, 0u);
  }
}

TEST(TerminalTest, QueriesAreAnswered) {
  Terminal t(10, 5);
  std::string replies;
  t.onReply = [&](std::string_view r) { replies += r; };
  t.Feed("\x1b[2;3H\x1b[6n\x1b[5n\x1b[c\x1b[?2004h\x1b[?2004$p");
  EXPECT_EQ(replies, "\x1b[2;3R\x1b[0n\x1b[?1;2c\x1b[?2004;1$y");
}

TEST(TerminalTest, CursorRestoreLeavesUnderlineAndLink) {
  // The browser's restore brings back colours and attributes; the underline style and colour and
  // the link stay as they are, and cells show them only while the restored pen had one of them
  // (or until an underline or link sequence says so again).
  Terminal t(12, 1);
  t.Feed("\x1b[31m\x1b" "7\x1b[4:3;58;5;2m\x1b]8;;http://x/\x07\x1b[6Ga\x1b" "8b\x1b[1mc\x1b[24md\x1b]8;;\x07" "e");
  const Line& l = t.Row(0);
  EXPECT_EQ(l.cells[5].style.underline, Underline::Curly);
  EXPECT_NE(l.cells[5].link, 0u);
  EXPECT_EQ(l.cells[0].style.underline, Underline::None);  // restored: red, nothing extended
  EXPECT_EQ(l.cells[0].link, 0u);
  EXPECT_EQ(l.cells[0].style.fg, Color::basic(1));
  EXPECT_EQ(l.cells[1].link, 0u);                          // SGR 1 changes nothing of that
  EXPECT_EQ(l.cells[2].link, l.cells[5].link);             // SGR 24 brings the link back
  EXPECT_EQ(l.cells[3].link, 0u);
}

TEST(TerminalTest, SavedCursorKeepsItsLine) {
  // A saved cursor's row moves up with the lines that scroll off into the page's scrollback.
  struct Case {
    const char* in;
    int y;
  } cases[] = {
      {"\x1b[3;2H\x1b" "7\n\x1b" "8", 2},             // nothing scrolled
      {"\x1b[3;2H\x1b" "7\r\n\r\n\x1b" "8", 1},        // one line scrolled off
      {"\x1b[2;2H\x1b" "7\n\n\n\n\n\n\x1b" "8", 0},     // more than the row: the top
      {"\x1b[3;2H\x1b" "7\x1b[2S\x1b" "8", 2},          // SU keeps no scrollback
      {"\x1b[2;2H\x1b" "7\n\n\n\n\x1b[3J\x1b" "8", 1},  // an emptied scrollback: the old row
      {"\x1b[?1049h\x1b[3;2H\x1b" "7\n\n\n\x1b" "8", 2},  // the alternate screen has none
  };
  for (const auto& c : cases) {
    Terminal t(5, 4);
    t.SetScrollback(100, 100);
    t.Feed(c.in);
    EXPECT_EQ(t.GetCursor().y, c.y) << c.in + 1;
  }
}

TEST(TerminalTest, OriginModeMovesAsTheBrowserMoves) {
  // In origin mode every move is relative to the region's top, relative moves once more.
  struct Case {
    const char* seq;
    int x, y;
  } cases[] = {
      {"", 0, 2},              {"\x1b[2;3H", 2, 3},   {"\x1b[B", 0, 5},   {"\x1b[A", 0, 4},
      {"\x1b[3G", 2, 4},       {"\x1b[9d", 0, 5},     {"\x1b[2C", 2, 4},  {"\x1b[?6l", 0, 0},
      {"\x1b[?6l\x1b[8;1H\x1b" "7\x1b[?6h\x1b" "8", 0, 5},  // a restore lands in the region
  };
  for (const auto& c : cases) {
    Terminal t(10, 8);
    t.Feed(std::string("\x1b[3;6r\x1b[?6h") + c.seq);
    EXPECT_EQ(t.GetCursor().x, c.x) << c.seq;
    EXPECT_EQ(t.GetCursor().y, c.y) << c.seq;
  }
}

TEST(TerminalTest, CharacterSets) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\x1b(A#\x1b(B#", "\u00a3#"},
      {"\x1b(K@[\\]{|}~", "\u00a7\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc\u00df"},
      {"\x1b)0q\x0eq\x0fq", "q\u2500q"},
      {"\x1b*0\x1b+A\x1bnq\x1bo#\x0fq", "\u2500\u00a3q"},   // G2 and G3 by LS2 and LS3
      {"\x1b(0\x1b" "7\x1b(Bq\x1b" "8q\x0fq", "\u2500q"},   // a restore brings the set in use
      {"\x1b(0q\x1b%Gq", "\u2500q"},
      {"\x1b(4[", "i"},                                     // of "ij" the first letter
  };
  for (const auto& c : cases) {
    Terminal t(10, 1);
    t.Feed(c.in);
    EXPECT_EQ(rowText(t, 0), c.want) << c.in;
  }
}

TEST(TerminalTest, ProtectedCellsAndColumnShifts) {
  Terminal t(8, 3);
  t.Feed("ab\x1b[1\"qCD\x1b[0\"qef\x1b[?2K\r\n12\x1b[1\"q34\x1b[m56\x1b[?1J");
  EXPECT_EQ(screenText(t), "  CD|  34||");
  EXPECT_TRUE(t.Row(0).cells[2].style.has(kProtected));
  t.Feed("\x1b[2K\x1b[J");  // a plain erase erases them
  EXPECT_EQ(screenText(t), "  CD|||");

  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"abcdef\x1b[2 @", "cdef"},        // SL
      {"abcdef\x1b[2 A", "  abcdef"},    // SR
      {"abcdef\x1b[3G\x1b[2'}", "ab  cdef"},
      {"abcdef\x1b[3G\x1b['~", "abdef"},
      {"abcdefgh\x1b[2'}", "  abcdef"},  // past the last column the cursor counts from the first
  };
  for (const auto& c : cases) {
    Terminal s(8, 1);
    s.Feed(c.in);
    EXPECT_EQ(rowText(s, 0), c.want) << c.in;
  }
}

TEST(TerminalTest, ReverseWraparound) {
  Terminal t(4, 3);
  t.Feed("\x1b[?45habcdef\b\b\bX\r\nij\b\b\bY");
  EXPECT_EQ(screenText(t), "abcX|Yj||");  // back over a wrap only
  Terminal off(4, 3);
  off.Feed("abcdef\b\b\bX");
  EXPECT_EQ(screenText(off), "abcd|Xf||");
}

}  // namespace
}  // namespace dovrel::vt
