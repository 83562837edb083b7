// Package vt: a terminal emulator that turns the output of a program into a screen of cells.
//
// Terminal parses VT output (parser.h) into a main and an alternate screen of cells. A cell holds
// what one column shows: a character with the zero-width characters that joined it, its style
// (style.h) and its OSC 8 hyperlink. Widths and joining follow the browser terminal that shows the
// same output (widths.inc, generated from it): a character takes 0, 1 or 2 columns by its Unicode 11
// width; a zero-width character joins the character printed just before it, and with nothing to
// join (after a control, an escape sequence or a cursor move) it takes a column of its own with
// width 0. There is no other clustering: emoji sequences, flags and skin tones take one cell per
// code point, as the browser shows them. Where an edit leaves half of a wide character behind, the
// cells keep what the browser keeps.
//
// The emulator keeps what current terminals keep and agent programs use: SGR colours (basic, 256
// and true colour) and attributes including faint, rapid blink, the underline styles and the
// underline colour; cursor movement, erase, insert and delete; scroll regions and scrolling with a
// bounded scrollback of the main screen; tab stops; the alternate screen; the cursor's shape,
// blinking and visibility; autowrap, origin and insert modes; the DEC special graphics character
// set; and answers to the usual queries.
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
// character moved away from its first (no content, width 0), a wide character whose second half
// was reset (width 2 followed by a cell of width 1).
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
  // Returns true iff the alternate screen is active.
  bool AltScreen() const { return active_ == &alt_; }
  // Returns row y (0-based) of the active screen.
  const Line& Row(int y) const { return active_->lines[y]; }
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

 private:
  struct Saved {
    int x = 0, y = 0;
    Style pen;
    bool underlined = false;  // ulFlag_ when saved
    bool origin = false;
    int charset[2] = {0, 0};
    int gl = 0;
  };
  struct Screen {
    std::vector<Line> lines;
    int top = 0, bottom = 0;  // scroll region, inclusive
    Saved saved;
  };

  // ParserHandler.
  void Print(char32_t c) override;
  void PrintASCII(std::string_view run) override;
  void Execute(char32_t c) override;
  void CsiDispatch(const Sequence& seq) override;
  void EscDispatch(const Sequence& seq) override;
  void OscDispatch(std::string_view data) override;

  // Drawing.
  void startRun();
  // Anything but a printable character ends a run and leaves nothing for REP or a zero-width
  // character to join.
  void endRun() {
    inRun_ = false;
    joinWidth_ = 0;
  }
  void put(char32_t c, int width);
  void joinPrevious(char32_t c);
  void wrapLine();
  void setCluster(Line& l, Cell& cell, std::string text);
  // Line edits that shift or replace cells, with the browser's repairs of wide characters cut in
  // two: fill is the cell that empty and repaired cells become.
  void insertCells(Line& l, int pos, int n, const Cell& fill);
  void deleteCells(Line& l, int pos, int n, const Cell& fill);
  void replaceCells(Line& l, int from, int to, const Cell& fill);
  // The current pen as an empty cell of width 1.
  Cell penCell() const { return Cell{0, link_, pen_, 1}; }

  // Blank cells and lines in the current erase style (the pen's background).
  Cell blank() const;
  void clearLine(Line& l, int from, int to);
  void resetLine(Line& l);

  // Cursor movement and scrolling.
  void index();
  void reverseIndex();
  void scrollUp(int n, bool keep);
  // Scrolls the region down by n lines; the new lines are blank in the erase style, or with
  // plain in the default style (as SD makes them in the browser).
  void scrollDown(int n, bool plain = false);
  void moveTo(int x, int y);
  void clampCursor();
  void tab(int n);
  void backTab(int n);

  // Sequences.
  void sgr(const Sequence& seq);
  void setMode(const Sequence& seq, bool on);
  void setDecMode(int mode, bool on);
  void eraseDisplay(int how);
  void eraseLine(int how);
  void insertChars(int n);
  void repeatPrevious(int joined, int n);
  void deleteChars(int n);
  void insertLines(int n);
  void deleteLines(int n);
  void saveCursor();
  void restoreCursor();
  void switchScreen(bool alt);
  void fullReset();
  void softReset();
  void reply(std::string_view s);
  void report(int mode, bool on);
  uint32_t internLink(std::string url, std::string params);
  void collectLinks();
  void compactClusters(Line& l);

  Parser parser_;
  int cols_, rows_;
  Screen main_, alt_;
  Screen* active_ = &main_;
  std::deque<Line> scrollback_;
  size_t scrollbackLimit_ = 0;

  // The cursor and the pen.
  int x_ = 0, y_ = 0;
  // The cursor stands past the last column (x_ is then the last column): the next character wraps
  // first, or with autowrap off overwrites the last column.
  bool wrapNext_ = false;
  // With wrapNext_: the cursor went one further, past a zero-width character dropped there. The
  // next one then wraps instead of being dropped too.
  bool far_ = false;
  Style pen_;
  // Underlining as the browser keeps it: a flag that a cursor restore brings back, and a style that
  // it does not. pen_.underline is the style while the flag is on, else none.
  Underline ulStyle_ = Underline::None;
  bool ulFlag_ = false;
  uint32_t link_ = 0;
  int charset_[2] = {0, 0};  // G0 and G1: 0 ASCII, 1 DEC special graphics
  int gl_ = 0;               // which of G0 and G1 is in use
  CursorShape shape_ = CursorShape::Block;
  bool steady_ = false;

  // Modes the emulator acts on.
  bool autowrap_ = true, origin_ = false, insert_ = false, newline_ = false, hidden_ = false;
  std::map<int, bool> decModes_;

  std::vector<bool> tabs_;

  // The width of the last printed character (1 or 2) while a zero-width character may still join
  // it and REP may repeat it; 0 after anything else and after a zero-width character of its own.
  int joinWidth_ = 0;
  // Characters are being printed without anything in between since the last control or sequence.
  bool inRun_ = false;

  // Hyperlinks by id (index + 1); ids are dropped only by collectLinks.
  std::vector<Hyperlink> links_;
  std::unordered_map<std::string, uint32_t> linkIds_;
};

}  // namespace dovrel::vt
