#include "research/internal/ptyhold/screen.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace dovrel::ptyhold {
namespace {

// The JSON size of one history answer's lines, so the answer fits one frame.
constexpr size_t kHistoryBudget = 921600;

void appendNumber(std::string& b, int n) { fmt::format_to(std::back_inserter(b), "{}", n); }

// Appends the cursor position sequence for 1-based column c and row r.
void appendCursor(std::string& b, int c, int r) {
  if (c == 1 && r == 1) {
    b += "\x1b[H";
    return;
  }
  b += "\x1b[";
  appendNumber(b, r);
  b += ';';
  appendNumber(b, c);
  b += 'H';
}

void appendMode(std::string& b, int mode, bool on) {
  b += "\x1b[?";
  appendNumber(b, mode);
  b += on ? 'h' : 'l';
}

}  // namespace

namespace {

// A wide character to print where only its columns matter: it fills two cells, or is dropped
// when it finds no room at the right margin.
constexpr std::string_view kWide = "\xe4\xb8\x80";

// Writes one row of cells, left to right. Most cells are printed where they are; the unusual ones
// are made the way the browser itself comes to hold them (see writeLine).
class lineWriter {
 public:
  lineWriter(std::string& b, const vt::Terminal& em, const vt::Line& line, bool plain, bool autowrap)
      : b_(b), em_(em), line_(line), cells_(line.cells), n_(static_cast<int>(line.cells.size())), plain_(plain),
        autowrap_(autowrap) {}

  void write() {
    int end = n_;
    while (end > 0 && blank(end - 1) && !unusual(end - 1)) end--;
    for (int i = 0; i < end; i++) {
      if (covered(i)) continue;
      if (orphanHalf(i)) {
        if (i == n_ - 1) {
          lastHalf();
        } else if (i >= 1) {
          half(i, cells_[i], styleOf(cells_[i - 1]).bg);
        }
        continue;
      }
      if (tripleStart(i)) {
        triple(i);
        i += 2;  // made with it
        continue;
      }
      if (pairStart(i)) {
        pair(i, false);
        i++;  // its neighbour is made with it
        continue;
      }
      if (!orphanMark(i) && blank(i) && pen_.empty() && link_ == 0) {
        pending_++;
        continue;
      }
      if (moved_ || orphanMark(i)) {
        // A zero-width character with nothing to join is printed right after a cursor move,
        // which leaves nothing for it to join.
        column(i);
      } else if (pending_ > 4) {
        b_ += "\x1b[";
        appendNumber(b_, pending_);
        b_ += 'C';
      } else {
        b_.append(pending_, ' ');
      }
      pending_ = 0;
      print(cells_[i]);
    }
    finish();
  }

  // Leaves the cursor past the last column of the painted row, on 1-based row `row` as a cursor
  // position counts it, by printing the end of the row again. Returns false where the row ends in
  // a second half without its first, which no print leaves before the cursor.
  bool leaveWrapPending(int row) {
    int last = n_ - 1;
    if (last < 0 || orphanHalf(last)) return false;
    row_ = row;
    if (last >= 1 && pairStart(last - 1)) {
      pair(last - 1, true);
    } else {
      int at = covered(last) ? last - 1 : last;
      column(at);
      print(cells_[at]);
    }
    finish();
    return true;
  }

 private:
  const vt::Style& styleOf(const vt::Cell& c) const { return plain_ ? kEmpty : c.style; }
  uint32_t linkOf(const vt::Cell& c) const { return plain_ ? 0 : c.link; }
  bool content(int i) const { return line_.HasContent(cells_[i]); }
  bool blank(int i) const {
    const vt::Cell& c = cells_[i];
    return styleOf(c).empty() && linkOf(c) == 0 && (!content(i) || line_.IsSpace(c));
  }
  // A cell without content or width, which looks like the second half of a wide character.
  bool halfLike(int i) const { return i < n_ && cells_[i].width == 0 && !content(i); }
  // The second cell of a wide character, painted with it.
  bool covered(int i) const { return halfLike(i) && i >= 1 && cells_[i - 1].width == 2; }
  // A second half away from its first.
  bool orphanHalf(int i) const { return halfLike(i) && !covered(i); }
  // A zero-width character that joined nothing.
  bool orphanMark(int i) const { return cells_[i].width == 0 && content(i); }
  // A cell of width 2 that is no wide character followed by its second half: the cell of a
  // zero-width character that joined it after a wide character was dropped at the right margin
  // (autowrap off), or a wide character whose second half was then overwritten or reset.
  bool pairStart(int i) const { return cells_[i].width == 2 && (firstWidth(cells_[i]) != 2 || !halfLike(i + 1)); }
  // A wide character whose second half a zero-width character joined (so it took width 2) after
  // a wide character was dropped with a zero-width character before the margin.
  bool tripleStart(int i) const {
    return cells_[i].width == 2 && firstWidth(cells_[i]) == 2 && i + 2 < n_ && cells_[i + 1].width == 2 &&
           firstWidth(cells_[i + 1]) == 0 && orphanMark(i + 2);
  }
  bool unusual(int i) const { return orphanHalf(i) || orphanMark(i) || pairStart(i); }

  int firstWidth(const vt::Cell& c) const {
    if (!(c.ch & vt::Cell::kCluster)) return c.ch == 0 ? 0 : vt::CharWidth(c.ch);
    std::string text = line_.Content(c);
    if (text.empty()) return 0;
    return vt::CharWidth(base::DecodeRune(text).rune);
  }

  void setLink(uint32_t l) {
    if (l == link_) return;
    const vt::Hyperlink* h = em_.Link(l);
    if (h == nullptr) {
      b_ += "\x1b]8;;\x07";
    } else {
      b_ += "\x1b]8;";
      b_ += h->params;
      b_ += ';';
      b_ += h->url;
      b_ += '\x07';
    }
    link_ = l;
  }
  void setPen(const vt::Style& s) {
    vt::AppendSgrChange(b_, pen_, s);
    pen_ = s;
  }
  // Moves to 0-based column col of the row: with a column move while the row is painted, with a
  // cursor position when a row number is set.
  void column(int col) {
    b_ += "\x1b[";
    if (row_ > 0) {
      appendNumber(b_, row_);
      b_ += ';';
      appendNumber(b_, col + 1);
      b_ += 'H';
    } else {
      appendNumber(b_, col + 1);
      b_ += 'G';
    }
    pending_ = 0;
    moved_ = false;
  }
  // Prints a cell's content in its style (a space for an empty cell).
  void print(const vt::Cell& c) {
    setLink(linkOf(c));
    setPen(styleOf(c));
    if (line_.HasContent(c)) {
      line_.AppendContent(b_, c);
    } else {
      b_ += ' ';
    }
  }
  void finish() {
    if (link_ != 0) b_ += "\x1b]8;;\x07";
    if (!pen_.empty()) b_ += "\x1b[m";
    link_ = 0;
    pen_ = kEmpty;
  }

  // Makes a second half without its first at column i (at least 1), the cell before it empty with
  // background bg, as the browser leaves them: a wide character printed over both, an insert on
  // its second half (which empties the first and moves the half right) and a delete that closes
  // the gap.
  void half(int i, const vt::Cell& h, const vt::Color& bg) {
    if (i < 1) return;
    column(i - 1);
    setLink(linkOf(h));
    setPen(styleOf(h));
    b_ += kWide;
    vt::Style fill;
    fill.bg = bg;
    setPen(fill);
    column(i);
    b_ += "\x1b[@";
    setPen(kEmpty);
    column(i - 1);
    b_ += "\x1b[P";
    moved_ = true;
  }

  // Makes a second half without its first on the last column, as the last thing on the row (the
  // inserts of the other cells push the last cell out): a wide character on the two columns
  // before, an insert on its second half, then the cell two columns from the margin printed again.
  void lastHalf() {
    const int i = n_ - 1;
    if (i < 2) return;
    column(i - 2);
    setLink(linkOf(cells_[i]));
    setPen(styleOf(cells_[i]));
    b_ += kWide;
    vt::Style fill;
    fill.bg = styleOf(cells_[i - 1]).bg;
    setPen(fill);
    column(i - 1);
    b_ += "\x1b[@";
    int at = covered(i - 2) ? i - 3 : i - 2;
    if (!pairStart(at) && !orphanHalf(at)) {
      column(at);
      print(cells_[at]);
    }
    moved_ = true;
  }

  // Makes the cell of width 2 at i and its neighbour at the right margin, where the browser makes
  // them with autowrap off, then moves them into place with a delete. With wrapPending the pair
  // is the end of the row and the cursor is left past it.
  //  - A wide character: printed on the last two columns, then the neighbour over its second half.
  //  - A narrow character or none: its cell one column from the margin (the character, or an
  //    empty cell in its style: a wide character there loses its first half when a print starts
  //    just after it) and the neighbour on the last; then a wide character finds no room and the
  //    zero-width characters join the cell before the cursor, which takes the dropped width.
  //  - Likewise two columns from the margin when the neighbour looks like a second half: then the
  //    cell was the empty one before a second half without its first.
  void pair(int i, bool wrapPending) {
    const vt::Cell& t = cells_[i];
    vt::Cell n = i + 1 < n_ ? cells_[i + 1] : vt::Cell{};
    std::string text = line_.Content(t);
    std::vector<std::string_view> points;
    for (std::string_view rest = text; !rest.empty();) {
      size_t size = base::DecodeRune(rest).size;
      points.push_back(rest.substr(0, size));
      rest.remove_prefix(size);
    }
    const int first = firstWidth(t);
    const bool nextIsHalf = halfLike(i + 1);
    const int at = nextIsHalf ? n_ - 3 : n_ - 2;
    if (at < i || points.empty()) return;  // not a pair the browser can hold
    if (autowrap_) b_ += "\x1b[?7l";
    if (first == 2) {
      column(at);
      print(t);
      // The neighbour overwrites the second half. A zero-width character, which must join
      // nothing (a sequence sees to that), is dropped past the last column once before it lands.
      setLink(linkOf(n));
      if (n.width == 0 && line_.HasContent(n)) {
        b_ += "\x1b[m";
        pen_ = kEmpty;
        setPen(styleOf(n));
        line_.AppendContent(b_, n);
        line_.AppendContent(b_, n);
      } else {
        print(n);
      }
    } else {
      size_t marks = 0;  // the characters that join after the drop
      if (nextIsHalf) {
        half(at + 1, n, styleOf(t).bg);
        column(n_ - 1);
      } else {
        column(at);
        if (first == 1) {
          setLink(linkOf(t));
          setPen(styleOf(t));
          b_ += points[0];
          marks = 1;
        } else {
          b_ += kWide;
          column(at + 1);
          setLink(linkOf(t));
          setPen(styleOf(t));
          b_ += ' ';
        }
        column(at + 1);
        print(n);  // leaves the cursor past the last column
      }
      b_ += kWide;
      for (size_t k = marks; k < points.size(); k++) b_ += points[k];
      // In the same run, a narrow neighbour printed again leaves the cursor past it.
      if (wrapPending && !nextIsHalf && n.width == 1) print(n);
    }
    if (autowrap_) b_ += "\x1b[?7h";
    if (at > i) {
      setPen(kEmpty);
      column(i);
      b_ += "\x1b[";
      appendNumber(b_, at - i);
      b_ += 'P';
    }
    moved_ = true;
  }

  // Makes the wide character at i, the cell of width 2 its second half became and the zero-width
  // character after that, as the browser comes to hold them: the wide character four columns from
  // the margin, the zero-width character two from it, then a wide character dropped and the
  // joining characters, which join the cell before the zero-width one.
  void triple(int i) {
    const int at = n_ - 4;
    if (at < i) return;
    if (autowrap_) b_ += "\x1b[?7l";
    column(at);
    print(cells_[i]);
    column(at + 2);
    print(cells_[i + 2]);
    column(n_ - 1);
    b_ += kWide;
    line_.AppendContent(b_, cells_[i + 1]);
    if (autowrap_) b_ += "\x1b[?7h";
    if (at > i) {
      setPen(kEmpty);
      column(i);
      b_ += "\x1b[";
      appendNumber(b_, at - i);
      b_ += 'P';
    }
    moved_ = true;
  }

  static inline const vt::Style kEmpty{};

  std::string& b_;
  const vt::Terminal& em_;
  const vt::Line& line_;
  const std::vector<vt::Cell>& cells_;
  const int n_;
  const bool plain_, autowrap_;
  vt::Style pen_;
  uint32_t link_ = 0;
  int pending_ = 0;     // blank cells not written yet
  bool moved_ = false;  // the cursor is not where the next cell goes
  int row_ = 0;         // the 1-based row for cursor positions; 0: column moves
};

}  // namespace

void writeLine(std::string& b, const vt::Terminal& em, const vt::Line& line, bool plain, bool autowrap) {
  lineWriter(b, em, line, plain, autowrap).write();
}

bool leaveWrapPending(std::string& b, const vt::Terminal& em, const vt::Line& line, bool plain, bool autowrap,
                      int row) {
  return lineWriter(b, em, line, plain, autowrap).leaveWrapPending(row);
}

size_t jsonLen(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    char32_t r = d.rune;
    if (r == base::kRuneError && d.size == 1) {
      n += 6;
    } else if (r == '\b' || r == '\t' || r == '\n' || r == '\f' || r == '\r' || r == '"' || r == '\\') {
      n += 2;
    } else if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      n += 6;
    } else {
      n += d.size;
    }
    s.remove_prefix(d.size);
  }
  return n;
}

// --- screen ---

screen::screen(int cols, int rows, bool keepLines) : cols_(cols), rows_(rows), keepLines_(keepLines) {
  for (const trackedMode& m : trackedModes) {
    if (m.powerUp) set_[m.mode] = true;
  }
  em_ = newEmulator(cols, rows);
}

std::unique_ptr<vt::Terminal> screen::newEmulator(int cols, int rows) {
  auto em = std::make_unique<vt::Terminal>(cols, rows);
  if (keepLines_) {
    em->SetScrollback(kHistoryLines, 1000);
  } else {
    em->SetScrollback(1, 1);
  }
  em->onMode = [this](int mode, bool on) { set_[mode] = on; };
  em->onAltScreen = [this](bool alt) { alt_ = alt; };
  vt::Terminal* self = em.get();
  em->onEraseDisplay = [this, self](const vt::Sequence& seq) {
    if (seq.param(0, 0) != 3) return false;
    // The live screen keeps its one line; a history screen forgets what the program erased.
    if (keepLines_ && !self->AltScreen()) self->ClearScrollback();
    return true;
  };
  // Answers to queries are dropped: only the holder answers the program.
  return em;
}

void screen::resize(int cols, int rows, const ring& r, uint64_t seq) {
  std::lock_guard lock(mu_);
  if (cols == cols_ && rows == rows_) return;
  rebuildLocked(cols, rows, r, seq);
}

void screen::rebuildLocked(int cols, int rows, const ring& r, uint64_t seq) {
  std::string bytes = r.Bytes();
  bool hidden = em_->GetCursor().hidden;
  std::string carry = carryLocked(bytes);
  cols_ = cols;
  rows_ = rows;
  auto old = std::move(em_);
  em_ = newEmulator(cols, rows);
  em_->Feed(carry);
  em_->Feed(bytes);
  if (hidden) em_->Feed("\x1b[?25l");
  pos_ = seq;
}

void screen::catchUp(const ring& r, uint64_t seq) {
  std::lock_guard lock(mu_);
  if (pos_ >= seq) return;
  if (r.Len() < seq - pos_) {
    rebuildLocked(cols_, rows_, r, seq);
    return;
  }
  em_->Feed(r.Tail(seq - pos_));
  pos_ = seq;
}

std::string screen::carry(std::string_view bytes) {
  std::lock_guard lock(mu_);
  return carryLocked(bytes);
}

std::string screen::carryLocked(std::string_view bytes) {
  std::string b;
  for (const trackedMode& m : trackedModes) {
    bool on = isOnLocked(m.mode);
    if (!on && otherInGroupLocked(m)) continue;
    appendMode(b, m.mode, on);
  }
  b += em_->InsertMode() ? "\x1b[4h" : "\x1b[4l";
  if (alt_ && std::none_of(std::begin(altScreenEnters), std::end(altScreenEnters),
                           [&](std::string_view e) { return bytes.find(e) != std::string_view::npos; })) {
    b += "\x1b[?1049h";
  }
  return b;
}

bool screen::isOnLocked(int mode) const {
  auto it = set_.find(mode);
  return it != set_.end() && it->second;
}

// In the browser, resetting any mode of a group turns the one that is on off, so a repaint leaves
// out the resets of the others while one is on.
bool screen::otherInGroupLocked(const trackedMode& m) const {
  if (m.group == 0) return false;
  return std::any_of(std::begin(trackedModes), std::end(trackedModes), [&](const trackedMode& o) {
    return o.group == m.group && o.mode != m.mode && isOnLocked(o.mode);
  });
}

std::pair<int, int> screen::size() {
  std::lock_guard lock(mu_);
  return {cols_, rows_};
}

std::pair<std::string, bool> screen::snapshotWith(bool reset, bool plain, int lines) {
  std::lock_guard lock(mu_);
  std::string b;
  b.reserve(static_cast<size_t>(cols_) * rows_ + 512);
  b += "\x1b[m\x1b[?25l";
  if (!reset) b += "\x1b[?1049l";
  b += "\x1b[r";
  // The rows are painted over what is there, from the screen's top: insert and origin mode come
  // back after them.
  if (!reset) b += "\x1b[4l";
  const bool origin = isOnLocked(6);
  for (const trackedMode& m : trackedModes) {
    bool on = isOnLocked(m.mode);
    if (m.mode == 6) on = false;
    if (!on && otherInGroupLocked(m)) continue;
    if (on || !reset || m.powerUp) appendMode(b, m.mode, on);
  }
  if (alt_) b += "\x1b[?1049h";
  b += "\x1b[2J";
  int first = lines > 0 && lines < rows_ ? rows_ - lines : 0;
  for (int r = first; r < rows_; r++) {
    appendCursor(b, 1, r + 1);
    writeLine(b, *em_, em_->Row(r), plain, isOnLocked(7));
  }
  vt::Cursor cur = em_->GetCursor();
  b += "\x1b[m";
  // The scroll region, then origin mode, each of which homes the cursor.
  auto [top, bottom] = em_->ScrollRegion();
  if (top != 0 || bottom != rows_ - 1) {
    b += "\x1b[";
    appendNumber(b, top + 1);
    b += ';';
    appendNumber(b, bottom + 1);
    b += 'r';
  }
  if (origin) b += "\x1b[?6h";
  int row = origin ? cur.y - top + 1 : cur.y + 1;
  if (!em_->WrapPending() || cur.y < first || !leaveWrapPending(b, *em_, em_->Row(cur.y), plain, isOnLocked(7), row)) {
    appendCursor(b, cur.x + 1, row);
  }
  int k = cur.shape == vt::CursorShape::Block ? 1 : cur.shape == vt::CursorShape::Underline ? 3 : 5;
  if (cur.steady) k++;
  b += "\x1b[";
  appendNumber(b, k);
  b += " q";
  if (em_->InsertMode()) b += "\x1b[4h";
  if (!cur.hidden) b += "\x1b[?25h";
  return {std::move(b), alt_};
}

peekResult screen::peek() {
  std::lock_guard lock(mu_);
  peekResult p{cols_, rows_, {}};
  for (int r = 0; r < rows_; r++) {
    const vt::Line& line = em_->Row(r);
    std::string s;
    for (int x = 0; x < cols_; x++) {
      if (x >= static_cast<int>(line.cells.size())) {
        s += ' ';
        continue;
      }
      const vt::Cell& c = line.cells[x];
      if (line.HasContent(c)) {
        line.AppendContent(s, c);
      } else if (c.width != 0) {
        s += ' ';
      }
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    p.lines.push_back(std::move(s));
  }
  while (!p.lines.empty() && p.lines.back().empty()) p.lines.pop_back();
  return p;
}

void screen::feed(std::string_view bytes) {
  std::lock_guard lock(mu_);
  em_->Feed(bytes);
}

std::vector<std::string> screen::scrollbackLines() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(em_->ScrollbackSize());
  for (size_t i = 0; i < em_->ScrollbackSize(); i++) {
    std::string b;
    writeLine(b, *em_, em_->ScrollbackLine(i));
    out.push_back(std::move(b));
  }
  return out;
}

// --- history ---

historyBuild startHistory(int cols, int rows, std::string_view carry, std::string_view bytes, uint64_t seq) {
  historyBuild h;
  h.s = std::make_unique<screen>(cols, rows, true);
  h.s->feed(carry);
  h.s->feed(bytes);
  h.seq = seq;
  return h;
}

bool historyBuild::catchUp(const ring& r, uint64_t to) {
  if (to < seq || r.Len() < to - seq) return false;
  if (to > seq) s->feed(r.Tail(to - seq));
  seq = to;
  return true;
}

historyCache::newestResult historyCache::newest(int64_t n) const {
  if (n < 1 || n > static_cast<int64_t>(kHistoryLines)) n = kHistoryLines;
  size_t total = lines.size();
  size_t start = total > static_cast<size_t>(n) ? total - n : 0;
  size_t sum = 0, i = total;
  while (i > start) {
    size_t add = jsonLen(lines[i - 1]) + 4;
    if (sum + add > kHistoryBudget) break;
    sum += add;
    i--;
  }
  newestResult res;
  for (size_t j = i; j < total; j++) {
    if (j > i) res.text += "\r\n";
    res.text += lines[j];
  }
  res.count = static_cast<int64_t>(total - i);
  res.more = i == start && start > 0;
  return res;
}

}  // namespace dovrel::ptyhold
