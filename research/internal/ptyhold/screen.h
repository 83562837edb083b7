// screen: the holder's model of the terminal screen, and the texts derived from it.
//
// The model is a terminal emulator (package vt) fed lazily from the output ring: output only goes
// into the ring, and the model reads the ring up to the holder's output count when a snapshot,
// peek, history or resize needs it. A change of size builds a new emulator and replays the whole
// ring into it, after a carry text that restores the modes and the alternate screen whose setting
// sequences have already left the ring.
//
// From the model the holder derives the snapshot (a repaint text that reproduces the screen in a
// fresh terminal), the peek (the screen as plain lines) and the history (the lines scrolled off the
// top, rendered with their attributes).
//
// screen methods lock its own mutex and may be called from several threads; the holder calls them
// with its state lock held (lock order: holder, then screen). historyBuild and historyCache are
// plain values owned by one task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "research/internal/ptyhold/ring.h"
#include "research/internal/vt/terminal.h"

namespace dovrel::ptyhold {

// A DEC private mode that repaints restore, whether it is on at power-up, and the group of modes
// of which at most one is on (0 for none): resetting any mode of a group turns them all off.
struct trackedMode {
  int mode;
  bool powerUp;
  int group = 0;
};

// The modes a snapshot and a carry text restore, in the order they are written: cursor keys,
// autowrap, keypad, mouse tracking and encoding, focus reports, bracketed paste, origin, reverse
// wraparound. Insert mode (the ANSI mode 4) is restored with them.
inline constexpr trackedMode trackedModes[] = {
    {1, false},       {7, true},        {66, false},      {9, false, 1},  {1000, false, 1}, {1001, false},
    {1002, false, 1}, {1003, false, 1}, {1006, false, 2}, {1004, false},  {2004, false},    {6, false},
    {45, false},      {1016, false, 2},
};

// The sequences that switch to the alternate screen.
inline constexpr std::string_view altScreenEnters[] = {"\x1b[?1049h", "\x1b[?1047h", "\x1b[?47h"};

// Scrollback of a history screen.
inline constexpr size_t kHistoryLines = 5000;

// The screen as plain text lines.
struct peekResult {
  int cols = 0;
  int rows = 0;
  std::vector<std::string> lines;  // trailing spaces and trailing empty rows cut
};

// Appends one row of cells: trailing blanks left out, runs of more than four blanks as one cursor
// move, hyperlinks opened and closed, the pen changed only where the style changes. With plain,
// styles and hyperlinks are left out. The row gets no line end; it is written from its first
// column with the default pen and leaves the default pen. Cells that left-to-right printing cannot
// make (a zero-width character with nothing to join, half of a wide character without the other,
// a cell of width 2 that is no wide character) are made with cursor moves, inserts, deletes and
// prints at the right margin within the row, as the browser comes to hold them; autowrap is the
// mode the text leaves in force (it may turn autowrap off for a moment).
void writeLine(std::string& b, const vt::Terminal& em, const vt::Line& line, bool plain = false,
               bool autowrap = true);

// Appends what leaves the cursor just past the last column of a painted row (numbered as a cursor
// position sequence counts it), where the next character wraps: the last cell printed again.
// Returns false, appending nothing, where the row ends in cells that printing cannot make again.
bool leaveWrapPending(std::string& b, const vt::Terminal& em, const vt::Line& line, bool plain, bool autowrap,
                      int row);

// Returns the number of bytes s takes inside a JSON string of the holder's JSON writer (which
// escapes <, > and &).
size_t jsonLen(std::string_view s);

class screen {
 public:
  // Makes a screen of cols x rows with the power-up modes. keepLines makes a history screen:
  // 5000 lines of scrollback, emptied by ESC[3J; otherwise one line, and ESC[3J is ignored.
  screen(int cols, int rows, bool keepLines);
  screen(const screen&) = delete;
  screen& operator=(const screen&) = delete;

  // Rebuilds the model at a new size from the ring; nothing when the size is unchanged.
  void resize(int cols, int rows, const ring& r, uint64_t seq);
  // Brings the model up to output count seq, rebuilding it when output left the ring unseen.
  void catchUp(const ring& r, uint64_t seq);
  // Returns the carry text for replaying bytes into a new emulator.
  std::string carry(std::string_view bytes);
  // Returns (cols, rows).
  std::pair<int, int> size();
  // Returns the repaint text and whether the alternate screen is active. reset: the client resets
  // its terminal first; plain: no colours, attributes or hyperlinks; lines > 0: only the bottom
  // lines rows are painted.
  std::pair<std::string, bool> snapshotWith(bool reset, bool plain, int lines);
  // Returns the visible screen as text lines.
  peekResult peek();
  // Feeds bytes directly (history screens, which are not tied to a ring).
  void feed(std::string_view bytes);
  // Returns the main screen's scrollback, oldest first, each line rendered with writeLine.
  std::vector<std::string> scrollbackLines();

 private:
  std::unique_ptr<vt::Terminal> newEmulator(int cols, int rows);
  void rebuildLocked(int cols, int rows, const ring& r, uint64_t seq);
  std::string carryLocked(std::string_view bytes);
  bool isOnLocked(int mode) const;
  // Returns true iff a mode of the group other than mode is on.
  bool otherInGroupLocked(const trackedMode& m) const;

  std::mutex mu_;
  std::unique_ptr<vt::Terminal> em_;  // never null
  int cols_, rows_;
  std::map<int, bool> set_;  // every DEC private mode the program set or reset
  bool alt_ = false;
  const bool keepLines_;
  uint64_t pos_ = 0;  // output count up to which em_ has been fed
};

// A history screen being built for one history answer.
struct historyBuild {
  std::unique_ptr<screen> s;
  uint64_t seq = 0;  // output count up to which s has been fed

  // Feeds the output since the build's count up to seq. Returns false when seq is behind the
  // build or the ring no longer holds all of that output.
  bool catchUp(const ring& r, uint64_t seq);
  // Returns the history screen's scrollback lines, oldest first.
  std::vector<std::string> lines() { return s->scrollbackLines(); }
};

// Starts a history screen of cols x rows fed the carry text and then bytes, at output count seq.
historyBuild startHistory(int cols, int rows, std::string_view carry, std::string_view bytes, uint64_t seq);

// The last history the holder computed.
struct historyCache {
  uint64_t seq = 0;
  int cols = 0, rows = 0;
  std::vector<std::string> lines;  // oldest first

  // The newest lines that fit one answer.
  struct newestResult {
    std::string text;  // the lines joined with CR LF
    int64_t count = 0;
    bool more = false;  // every requested line fitted and older ones exist
  };
  // Returns up to n (1 to 5000, else 5000) newest lines within the answer's JSON budget.
  newestResult newest(int64_t n) const;
};

}  // namespace dovrel::ptyhold
