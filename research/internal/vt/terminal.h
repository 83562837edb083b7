// Package vt: a terminal emulator that turns the output of a program into a screen of cells.
//
// Terminal parses VT output (parser.h) into a main and an alternate screen of cells. A cell holds
// what one column shows: a character with the zero-width characters that joined it, its style
// (style.h) and its OSC 8 hyperlink.
//
// The screen it keeps is the one the browser terminal that shows the same output keeps, down to
// the corner cases, because that is what the researcher sees: widths from the browser's Unicode 11
// table (widths.inc, generated from it); a zero-width character joins the character printed just
// before it, and with nothing to join (after a control, an escape sequence or a cursor move) takes
// a column of its own with width 0; no other clustering (emoji sequences, flags and skin tones take
// one cell per code point); the browser's repairs of wide characters cut by edits and margins, and
// the cells they leave; its cursor past the last column; its pen, whose underline style and link a
// cursor restore leaves alone; its saved cursor, which keeps its line while lines scroll off; its
// cursor moves in origin mode; its tab stops per screen; and its character sets.
//
// The emulator keeps what current terminals keep and programs use: SGR colours (basic, 256 and
// true colour) and attributes including faint, rapid blink, overline, the underline styles and the
// underline colour; cursor movement, erase, insert and delete of characters, lines and columns;
// scroll regions and scrolling with a bounded scrollback of the main screen; tab stops; the
// alternate screen; the cursor's shape, blinking and visibility; autowrap, origin, insert, newline
// and reverse-wraparound modes; the DEC special graphics and national character sets; protected
// cells, which a selective erase keeps; and answers to the usual queries.
//
// The owner learns of every DEC private mode change, of the alternate screen switching, and may
// take over CSI J (erase in display) before the default handling. There is no resize: a screen of
// another size is a new Terminal.
//
// Not synchronized: one thread at a time may use a Terminal, including its callbacks, which run
// inside Feed.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "research/internal/vt/parser.h"
#include "research/internal/vt/style.h"

namespace dovrel::vt {

// An OSC 8 hyperlink: its target and its parameters (such as "id=x"), as the program sent them.
struct Hyperlink {
  std::string url;
  std::string params;
  bool operator==(const Hyperlink&) const = default;
};

// One cell of a line. An erased cell has no content and width 1; the second cell of a wide
// character has no content and width 0. Edits can leave unusual cells that the browser keeps too:
// a zero-width character that had nothing to join (content, width 0), the second half of a wide
// character moved away from its first (no content, width 0), and a cell of width 2 that is no wide
// character (a zero-width character joined it after a wide character found no room at the right
// margin), followed by whatever cell was there.
struct Cell {
  char32_t ch = 0;    // the code point, 0 when empty, or kCluster|i for the line's cluster i
  uint32_t link = 0;  // hyperlink id (Terminal::Link), 0 for none
  Style style;
  uint8_t width = 1;  // 2: first cell of a wide character; 0: the cell it covers; else 1

  static constexpr char32_t kCluster = 0x80000000;
};

// One row of cells, always as wide as the screen it was made on.
class Line {
 public:
  std::vector<Cell> cells;
  // The line continues the one above it: autowrap moved the cursor onto it.
  bool wrapped = false;

  // Returns true iff the cell has content.
  bool HasContent(const Cell& c) const { return c.ch != 0; }
  // Returns true iff the cell's content is exactly one space.
  bool IsSpace(const Cell& c) const { return c.ch == U' '; }
  // Appends the cell's content as UTF-8.
  void AppendContent(std::string& out, const Cell& c) const;
  // Returns the cell's content as UTF-8.
  std::string Content(const Cell& c) const;

 private:
  friend class Terminal;
  // Multi-code-point clusters of this line's cells, referred to by kCluster|index. Entries are
  // not reused while the line lives; Terminal compacts them when they pile up.
  std::vector<std::string> clusters_;
};

// Returns the number of columns (0, 1 or 2) the browser gives character c.
int CharWidth(char32_t c);

enum class CursorShape : uint8_t { Block, Underline, Bar };

struct Cursor {
  int x = 0;  // 0-based column, always inside the screen
  int y = 0;  // 0-based row
  CursorShape shape = CursorShape::Block;
  bool steady = false;  // not blinking
  bool hidden = false;
};

class Terminal : private ParserHandler {
 public:
  // Makes a terminal of cols x rows (each at least 1) with no scrollback.
  Terminal(int cols, int rows);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Keeps up to limit lines scrolled off the top of the main screen (0 keeps none), reserving
  // room for capacity of them at once.
  void SetScrollback(size_t limit, size_t capacity);

  // The scrollback of the browser page that shows the output. A saved cursor keeps its line while
  // lines scroll off into that scrollback, so a restore lands on another row until it is full.
  static constexpr uint64_t kViewerScrollback = 5000;

  // Called with a DEC private mode's number whenever a program sets or resets it (also when it
  // was already in that state, and for modes the emulator does not act on), and for the modes a
  // reset (RIS, DECSTR) changes.
  std::function<void(int mode, bool on)> onMode;
  // Called when the alternate screen becomes active (true) or the main screen again (false).
  std::function<void(bool alt)> onAltScreen;
  // Offered every CSI J without prefix or intermediates; returning true skips the default erase.
  std::function<bool(const Sequence& seq)> onEraseDisplay;
  // Receives the answers to queries in the output (device attributes, cursor reports, ...).
  std::function<void(std::string_view reply)> onReply;

  // Interprets program output.
  void Feed(std::string_view bytes);

  int Cols() const { return cols_; }
  int Rows() const { return rows_; }
  // Returns the cursor of the active screen.
  Cursor GetCursor() const;
  // Returns true iff the next printed character goes one column past the last one: it wraps
  // first (or, with autowrap off, lands on the last column).
  bool WrapPending() const { return x_ >= cols_; }
  // Returns true iff the alternate screen is active.
  bool AltScreen() const { return active_ == &alt_; }
  // Returns row y (0-based) of the active screen.
  const Line& Row(int y) const { return active_->lines[y]; }
  // Returns the scroll region of the active screen as 0-based first and last rows.
  std::pair<int, int> ScrollRegion() const { return {active_->top, active_->bottom}; }
  // Returns the number of scrollback lines of the main screen.
  size_t ScrollbackSize() const { return scrollback_.size(); }
  // Returns scrollback line i, oldest first.
  const Line& ScrollbackLine(size_t i) const { return scrollback_[i]; }
  // Forgets every scrollback line.
  void ClearScrollback() { scrollback_.clear(); }
  // Returns the hyperlink of a cell's link id (nullptr for 0 or an unknown id).
  const Hyperlink* Link(uint32_t id) const;
  // Returns whether a DEC private mode is set (as last set or reset; unknown modes are off).
  bool Mode(int mode) const;
  // Returns whether insert mode (the ANSI mode 4) is on.
  bool InsertMode() const { return insert_; }

 private:
  // The pen as the browser keeps it: colours and attributes, and apart from them the underline
  // style, underline colour and link, which cells take only while extended is set. A cursor
  // restore brings back the first part (with the extended flag) and leaves the second as it is.
  struct Pen {
    Color fg, bg;
    uint16_t attrs = 0;
    bool extended = false;
  };
  struct PenExtra {
    Underline underline = Underline::None;
    Color ul;
    uint32_t link = 0;
  };
  // A character set: replacements for some of the characters 0x20-0x7E (nullptr: none).
  using Charset = const char32_t*;
  struct Saved {
    int x = 0;
    uint64_t y = 0;  // row plus the lines in the viewer's scrollback at the time
    Pen pen;
    Charset charset = nullptr;
  };
  struct Screen {
    std::vector<Line> lines;
    int top = 0, bottom = 0;  // scroll region, inclusive
    std::vector<bool> tabs;
    Saved saved;
  };

  // ParserHandler.
  void Print(char32_t c) override;
  void PrintASCII(std::string_view run) override;
  void EndRun() override;
  void Execute(char32_t c) override;
  void CsiDispatch(const Sequence& seq) override;
  void EscDispatch(const Sequence& seq) override;
  void OscEnd(std::string_view data, bool ok) override;
  void DcsEnd() override { joinWidth_ = 0; }

  // Printing. A run of text is printed as the browser prints one piece of text: at its start a
  // wide character whose second half the cursor stands on is reset, and at its end (eagerly after
  // each part, undone when the run goes on) a second half left alone at the cursor.
  void beginPrint();
  void endPrint();
  void put(char32_t c);
  void wrapLine();
  void setCluster(Line& l, Cell& cell, std::string text);
  void addToCell(Line& l, int x, char32_t c, int width);
  // Line edits that shift or replace cells, with the browser's repairs of wide characters cut in
  // two: fill is the cell that empty and repaired cells become.
  void insertCells(Line& l, int pos, int n, const Cell& fill);
  void deleteCells(Line& l, int pos, int n, const Cell& fill);
  void replaceCells(Line& l, int from, int to, const Cell& fill, bool keepProtected = false);
  // The pen as a cell, and as an empty cell of width 1.
  void updatePen();
  Cell penCell() const { return Cell{0, penCell_.link, penCell_.style, 1}; }
  // The empty cell that erasing leaves: the pen's background only.
  Cell blank() const;
  void resetLine(Line& l, const Cell& fill, bool keepProtected = false);

  // Cursor movement and scrolling, in the browser's terms: x may stand one or two columns past
  // the last; restrict brings it back (to maxCol) and, in origin mode, the row into the region.
  void restrict(int maxCol);
  void restrict() { restrict(cols_ - 1); }
  void setCursor(int64_t x, int64_t y);
  void moveCursor(int64_t dx, int64_t dy);
  void lineFeed();
  void index();
  void reverseIndex();
  void scroll();  // one line up at the bottom of the region, into the scrollback where it applies
  void scrollUp(int n);
  void scrollDown(int n);
  void resetTabs(Screen& s);
  int nextStop(int x) const;
  int prevStop(int x) const;

  // Sequences.
  void sgr(const Sequence& seq);
  void setMode(const Sequence& seq, bool on);
  void setDecMode(int mode, bool on);
  void eraseDisplay(int how, bool selective = false);
  void eraseLine(int how, bool selective = false);
  void repeatPrevious(int n);
  void insertLines(int n);
  void deleteLines(int n);
  void shiftColumns(int n, bool right, bool atCursor);
  void saveCursor();
  void restoreCursor();
  void switchScreen(bool alt);
  void fullReset();
  void softReset();
  void selectCharset(int slot, Charset set);
  void shiftTo(int level);
  void setHyperlink(std::string_view data);
  void reply(std::string_view s);
  void report(int mode, bool on);
  uint32_t internLink(std::string url, std::string params);
  void collectLinks();
  void compactClusters(Line& l);
  uint64_t ybase() const { return active_ == &main_ ? ybase_ : 0; }

  Parser parser_;
  int cols_, rows_;
  Screen main_, alt_;
  Screen* active_ = &main_;
  std::deque<Line> scrollback_;
  size_t scrollbackLimit_ = 0;
  // Lines the viewer keeps in its scrollback (up to kViewerScrollback).
  uint64_t ybase_ = 0;

  // The cursor: x runs to cols_ (the next character wraps first) and cols_ + 1 (a zero-width
  // character was put past the last column).
  int x_ = 0, y_ = 0;
  Pen pen_;
  PenExtra extra_;
  Cell penCell_;  // what printed cells take from the pen
  Charset charsets_[4] = {};
  int glevel_ = 0;
  Charset charset_ = nullptr;  // in use: usually charsets_[glevel_], a restored one after ESC 8
  CursorShape shape_ = CursorShape::Block;
  bool steady_ = false;

  // Modes the emulator acts on.
  bool autowrap_ = true, origin_ = false, insert_ = false, newline_ = false, hidden_ = false;
  std::map<int, bool> decModes_;

  // The width (1 or 2) of the character printed last, which a zero-width character joins and REP
  // repeats; 0 after anything else and after a zero-width character that joined nothing.
  int joinWidth_ = 0;
  // Text is being printed without anything in between since the last control or sequence.
  bool inRun_ = false;
  // The end-of-run repair made after the last part of the run, to undo when the run goes on.
  bool repaired_ = false;
  int repairedX_ = 0;
  Cell repairedCell_;

  // Hyperlinks by id (index + 1); ids are dropped only by collectLinks.
  std::vector<Hyperlink> links_;
  std::unordered_map<std::string, uint32_t> linkIds_;
};

}  // namespace dovrel::vt
