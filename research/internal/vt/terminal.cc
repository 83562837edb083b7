#include "research/internal/vt/terminal.h"

#include <algorithm>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"

namespace dovrel::vt {
namespace {

constexpr int kGraphics = 1;  // DEC special graphics in a G0/G1 slot

// The mutually exclusive mouse tracking modes: setting one turns the others off.
constexpr int kMouseModes[] = {9, 1000, 1002, 1003};

struct CodeRange {
  char32_t lo, hi;
};

#include "research/internal/vt/widths.inc"

// Display widths by code point in two stages: blocks of 256 code points, identical blocks shared.
class widthTable {
 public:
  widthTable() {
    std::vector<uint8_t> block(256);
    std::map<std::vector<uint8_t>, uint16_t> seen;
    size_t i0 = 0, i2 = 0;
    for (char32_t b = 0; b < kBlocks; b++) {
      for (char32_t i = 0; i < 256; i++) {
        char32_t c = b << 8 | i;
        while (i0 < std::size(kWidth0) && kWidth0[i0].hi < c) i0++;
        while (i2 < std::size(kWidth2) && kWidth2[i2].hi < c) i2++;
        uint8_t w = 1;
        if (i0 < std::size(kWidth0) && kWidth0[i0].lo <= c) w = 0;
        if (i2 < std::size(kWidth2) && kWidth2[i2].lo <= c) w = 2;
        block[i] = w;
      }
      auto [it, added] = seen.emplace(block, static_cast<uint16_t>(blocks_.size() / 256));
      if (added) blocks_.insert(blocks_.end(), block.begin(), block.end());
      index_[b] = it->second;
    }
  }
  int of(char32_t c) const { return c > base::kMaxRune ? 1 : blocks_[size_t{index_[c >> 8]} << 8 | (c & 0xFF)]; }

 private:
  static constexpr char32_t kBlocks = (base::kMaxRune + 1) >> 8;
  uint16_t index_[kBlocks];
  std::vector<uint8_t> blocks_;
};

// Returns the number of columns c takes in the browser terminal.
int charWidth(char32_t c) {
  if (c < 0x300) return c < 0x20 || (c >= 0x7F && c < 0xA0) ? 0 : 1;
  static const widthTable table;
  return table.of(c);
}

// DEC special graphics for 0x60-0x7E: the line-drawing set.
char32_t decGraphics(char32_t c) {
  static constexpr char32_t table[] = {
      0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518, 0x2510,
      0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534, 0x252C,
      0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
  };
  if (c >= 0x60 && c <= 0x7E) return table[c - 0x60];
  return c;
}

}  // namespace

void Line::AppendContent(std::string& out, const Cell& c) const {
  if (c.ch == 0) return;
  if (c.ch & Cell::kCluster) {
    out += clusters_[c.ch & ~Cell::kCluster];
    return;
  }
  if (c.ch < 0x80) {
    out += static_cast<char>(c.ch);
    return;
  }
  base::AppendRune(out, c.ch);
}

std::string Line::Content(const Cell& c) const {
  std::string s;
  AppendContent(s, c);
  return s;
}

Terminal::Terminal(int cols, int rows) : cols_(std::max(cols, 1)), rows_(std::max(rows, 1)) {
  for (Screen* s : {&main_, &alt_}) {
    s->lines.resize(rows_);
    for (Line& l : s->lines) resetLine(l);
    s->top = 0;
    s->bottom = rows_ - 1;
  }
  tabs_.assign(cols_, false);
  for (int i = 8; i < cols_; i += 8) tabs_[i] = true;
}

void Terminal::SetScrollback(size_t limit, size_t capacity) {
  scrollbackLimit_ = limit;
  while (scrollback_.size() > limit) scrollback_.pop_front();
  (void)capacity;  // a deque grows in blocks; nothing to reserve
}

void Terminal::Feed(std::string_view bytes) { parser_.Feed(bytes, *this); }

Cursor Terminal::GetCursor() const { return Cursor{x_, y_, shape_, steady_, hidden_}; }

const Hyperlink* Terminal::Link(uint32_t id) const {
  if (id == 0 || id > links_.size()) return nullptr;
  return &links_[id - 1];
}

bool Terminal::Mode(int mode) const {
  auto it = decModes_.find(mode);
  if (it != decModes_.end()) return it->second;
  return mode == 7 || mode == 25;
}

// --- drawing ---

Cell Terminal::blank() const {
  Cell c;
  c.style.bg = pen_.bg;
  return c;
}

void Terminal::resetLine(Line& l) {
  l.cells.assign(cols_, blank());
  l.clusters_.clear();
}

void Terminal::clearLine(Line& l, int from, int to) {
  replaceCells(l, from, to, blank());
  if (from <= 0 && to >= cols_) l.clusters_.clear();
}

// The three line edits repair wide characters the way the browser terminal does, and only there:
// a wide character whose first half is just left of the edit loses it (the cell becomes fill),
// and so does one cut at the right end of the line. Halves moved by a shift stay as they are.

void Terminal::insertCells(Line& l, int pos, int n, const Cell& fill) {
  std::vector<Cell>& c = l.cells;
  if (pos > 0 && c[pos - 1].width == 2) c[pos - 1] = fill;
  if (n < cols_ - pos) {
    std::move_backward(c.begin() + pos, c.end() - n, c.end());
    std::fill(c.begin() + pos, c.begin() + pos + n, fill);
  } else {
    std::fill(c.begin() + pos, c.end(), fill);
  }
  if (c[cols_ - 1].width == 2) c[cols_ - 1] = fill;
}

void Terminal::deleteCells(Line& l, int pos, int n, const Cell& fill) {
  std::vector<Cell>& c = l.cells;
  if (n < cols_ - pos) {
    std::move(c.begin() + pos + n, c.end(), c.begin() + pos);
    std::fill(c.end() - n, c.end(), fill);
  } else {
    std::fill(c.begin() + pos, c.end(), fill);
  }
  if (pos > 0 && c[pos - 1].width == 2) c[pos - 1] = fill;
  if (c[pos].width == 0 && c[pos].ch == 0) c[pos] = fill;
}

void Terminal::replaceCells(Line& l, int from, int to, const Cell& fill) {
  std::vector<Cell>& c = l.cells;
  from = std::max(from, 0);
  to = std::min(to, cols_);
  if (from > 0 && c[from - 1].width == 2) c[from - 1] = fill;
  if (to < cols_ && to > 0 && c[to - 1].width == 2) c[to] = fill;
  if (from < to) std::fill(c.begin() + from, c.begin() + to, fill);
}

void Terminal::compactClusters(Line& l) {
  std::vector<std::string> kept;
  for (Cell& c : l.cells) {
    if (c.ch & Cell::kCluster) {
      kept.push_back(std::move(l.clusters_[c.ch & ~Cell::kCluster]));
      c.ch = Cell::kCluster | static_cast<char32_t>(kept.size() - 1);
    }
  }
  l.clusters_ = std::move(kept);
}

void Terminal::setCluster(Line& l, Cell& cell, std::string text) {
  if (cell.ch & Cell::kCluster) {
    l.clusters_[cell.ch & ~Cell::kCluster] = std::move(text);
    return;
  }
  if (l.clusters_.size() >= static_cast<size_t>(cols_) * 2) {
    // Overwritten cells leave their clusters behind; keep only the referenced ones.
    compactClusters(l);
  }
  l.clusters_.push_back(std::move(text));
  cell.ch = Cell::kCluster | static_cast<char32_t>(l.clusters_.size() - 1);
}

void Terminal::wrapLine() {
  wrapNext_ = false;
  x_ = 0;
  index();
}

// A run of characters printed without a control or sequence in between starts by resetting a
// wide character whose second half the cursor stands on, as the browser does; inside a run it
// does not, which matters only where autowrap is off and a wide character did not fit.
void Terminal::startRun() {
  if (inRun_) return;
  inRun_ = true;
  int x = wrapNext_ ? cols_ + far_ : x_;
  if (x > 0 && x <= cols_) {
    Cell& prev = active_->lines[y_].cells[x - 1];
    if (prev.width == 2) prev = penCell();
  }
}

void Terminal::PrintASCII(std::string_view run) {
  if (run.empty()) return;
  if (charset_[gl_] == kGraphics || insert_ || wrapNext_ || !inRun_) {
    // The first character takes the general path: it starts the run and settles a pending wrap.
    Print(static_cast<unsigned char>(run[0]));
    run.remove_prefix(1);
    if (charset_[gl_] == kGraphics || insert_) {
      for (char ch : run) Print(static_cast<unsigned char>(ch));
      return;
    }
    if (run.empty()) return;
  }
  Line* l = &active_->lines[y_];
  for (char ch : run) {
    if (wrapNext_) {
      if (autowrap_) {
        wrapLine();
        l = &active_->lines[y_];
      } else {
        wrapNext_ = false;
      }
    }
    Cell& c = l->cells[x_];
    c.ch = static_cast<unsigned char>(ch);
    c.link = link_;
    c.style = pen_;
    c.width = 1;
    if (x_ + 1 >= cols_) {
      wrapNext_ = true;
      far_ = false;
    } else {
      x_++;
    }
  }
  joinWidth_ = 1;
  if (!wrapNext_) {
    // The second half of a wide character whose first half was just overwritten.
    Cell& next = l->cells[x_];
    if (next.width == 0 && next.ch == 0) next = penCell();
  }
}

void Terminal::Print(char32_t c) {
  if (c < 0x80 && charset_[gl_] == kGraphics) c = decGraphics(c);
  int w = charWidth(c);
  startRun();
  if (w == 0) {
    if (joinWidth_ != 0) {
      joinPrevious(c);
      return;
    }
    // Nothing to join: the character takes a column of width 0, except just past the last
    // column, where the browser drops it (and the next one wraps).
    if (wrapNext_ && !far_) {
      far_ = true;
      return;
    }
  }
  put(c, w);
}

// Adds a zero-width character to the cell of the character printed last. That cell takes the
// width of that character, which differs from its own only where a wide character was dropped at
// the right margin with autowrap off.
void Terminal::joinPrevious(char32_t c) {
  int x = (wrapNext_ ? cols_ : x_) - 1;
  if (x < 0) return;
  Line& l = active_->lines[y_];
  if (l.cells[x].width == 0 && x > 0) x--;
  Cell& cell = l.cells[x];
  cell.width = static_cast<uint8_t>(joinWidth_);
  if (cell.ch == 0) {
    cell.ch = c;
    return;
  }
  std::string text = l.Content(cell);
  base::AppendRune(text, c);
  setCluster(l, cell, std::move(text));
}

// Prints c of width w (0 for a zero-width character with nothing to join) at the cursor.
void Terminal::put(char32_t c, int w) {
  if (w > cols_) w = cols_;
  int x = wrapNext_ ? cols_ + far_ : x_;
  if (x + w > cols_) {
    if (autowrap_) {
      // What is left of the line after the cursor is emptied in the current pen.
      Line& old = active_->lines[y_];
      for (int i = x; i < cols_; i++) old.cells[i] = penCell();
      wrapLine();
    } else {
      wrapNext_ = false;
      x_ = cols_ - 1;
      if (w == 2) {
        // No room, and no line to move to: the character is dropped, and the cursor, now on the
        // last column, resets the second half of a wide character there.
        Cell& last = active_->lines[y_].cells[x_];
        if (last.width == 0 && last.ch == 0) last = penCell();
        joinWidth_ = 2;
        return;
      }
    }
  }
  wrapNext_ = false;
  Line& l = active_->lines[y_];
  if (insert_) insertCells(l, x_, w, penCell());
  l.cells[x_] = Cell{c, link_, pen_, static_cast<uint8_t>(w)};
  if (w == 2) l.cells[x_ + 1] = Cell{0, link_, pen_, 0};
  int next = x_ + (w == 0 ? 1 : w);
  if (next >= cols_) {
    x_ = cols_ - 1;
    wrapNext_ = true;
    far_ = false;
  } else {
    x_ = next;
    // The second half of a wide character whose first half was just overwritten.
    Cell& after = l.cells[x_];
    if (after.width == 0 && after.ch == 0) after = penCell();
  }
  joinWidth_ = w;
}

// --- cursor and scrolling ---

void Terminal::index() {
  if (y_ == active_->bottom) {
    scrollUp(1, true);
  } else if (y_ < rows_ - 1) {
    y_++;
  }
}

void Terminal::reverseIndex() {
  if (y_ == active_->top) {
    scrollDown(1);
  } else if (y_ > 0) {
    y_--;
  }
}

void Terminal::scrollUp(int n, bool keep) {
  Screen& s = *active_;
  n = std::min(n, s.bottom - s.top + 1);
  bool toScrollback = keep && active_ == &main_ && s.top == 0 && scrollbackLimit_ > 0;
  for (int i = 0; i < n; i++) {
    Line gone = std::move(s.lines[s.top]);
    if (toScrollback) {
      if (scrollback_.size() >= scrollbackLimit_) {
        Line recycled = std::move(scrollback_.front());
        scrollback_.pop_front();
        scrollback_.push_back(std::move(gone));
        gone = std::move(recycled);
      } else {
        scrollback_.push_back(std::move(gone));
        gone = Line();
      }
    }
    std::move(s.lines.begin() + s.top + 1, s.lines.begin() + s.bottom + 1, s.lines.begin() + s.top);
    resetLine(gone);
    s.lines[s.bottom] = std::move(gone);
  }
}

void Terminal::scrollDown(int n, bool plain) {
  Screen& s = *active_;
  n = std::min(n, s.bottom - s.top + 1);
  for (int i = 0; i < n; i++) {
    Line gone = std::move(s.lines[s.bottom]);
    std::move_backward(s.lines.begin() + s.top, s.lines.begin() + s.bottom, s.lines.begin() + s.bottom + 1);
    resetLine(gone);
    if (plain) gone.cells.assign(cols_, Cell{});
    s.lines[s.top] = std::move(gone);
  }
}

void Terminal::moveTo(int x, int y) {
  wrapNext_ = false;
  x_ = std::clamp(x, 0, cols_ - 1);
  if (origin_) {
    y_ = std::clamp(y + active_->top, active_->top, active_->bottom);
  } else {
    y_ = std::clamp(y, 0, rows_ - 1);
  }
}

void Terminal::clampCursor() {
  x_ = std::clamp(x_, 0, cols_ - 1);
  y_ = std::clamp(y_, 0, rows_ - 1);
}

// With a wrap pending the tab movements do nothing: the next character still wraps.
void Terminal::tab(int n) {
  if (wrapNext_) return;
  while (n-- > 0 && x_ < cols_ - 1) {
    do {
      x_++;
    } while (x_ < cols_ - 1 && !tabs_[x_]);
  }
}

void Terminal::backTab(int n) {
  if (wrapNext_) return;
  while (n-- > 0 && x_ > 0) {
    do {
      x_--;
    } while (x_ > 0 && !tabs_[x_]);
  }
}

// --- controls ---

void Terminal::Execute(char32_t c) {
  endRun();
  switch (c) {
    case 0x08:  // BS
      wrapNext_ = false;
      if (x_ > 0) x_--;
      break;
    case 0x09: tab(1); break;
    case 0x0A: case 0x0B: case 0x0C:  // LF, VT, FF
    case 0x84:                        // IND
      wrapNext_ = false;
      index();
      if (newline_ && c != 0x84) x_ = 0;
      break;
    case 0x0D:
      wrapNext_ = false;
      x_ = 0;
      break;
    case 0x0E: gl_ = 1; break;  // SO
    case 0x0F: gl_ = 0; break;  // SI
    case 0x85:                  // NEL
      wrapNext_ = false;
      x_ = 0;
      index();
      break;
    case 0x88: tabs_[x_] = true; break;  // HTS
    case 0x8D:                           // RI
      wrapNext_ = false;
      reverseIndex();
      break;
    default: break;
  }
}

void Terminal::EscDispatch(const Sequence& seq) {
  endRun();
  if (seq.interCount == 0) {
    switch (seq.final) {
      case '7': saveCursor(); break;
      case '8': restoreCursor(); break;
      case 'D': Execute(0x84); break;
      case 'E': Execute(0x85); break;
      case 'H': Execute(0x88); break;
      case 'M': Execute(0x8D); break;
      case 'c': fullReset(); break;
      case '=': setDecMode(66, true); break;   // DECKPAM is the keypad mode 66
      case '>': setDecMode(66, false); break;  // DECKPNM
      case 'Z': reply("\x1b[?1;2c"); break;
      default: break;
    }
    return;
  }
  if (seq.interCount != 1) return;
  switch (seq.inter[0]) {
    case '%':  // select the default character set: G0 as ASCII, in use
      if (seq.final == '@' || seq.final == 'G') {
        charset_[0] = 0;
        gl_ = 0;
      }
      break;
    case '(':
    case ')':
      charset_[seq.inter[0] == '(' ? 0 : 1] = seq.final == '0' ? kGraphics : 0;
      break;
    case '#':
      if (seq.final == '8') {  // DECALN: fill the screen with E in the pen's colours and attributes
        Cell e{U'E', 0, pen_, 1};
        e.style.underline = Underline::None;
        e.style.ul = Color{};
        for (Line& l : active_->lines) {
          l.cells.assign(cols_, e);
          l.clusters_.clear();
        }
        moveTo(0, 0);
      }
      break;
    default: break;
  }
}

void Terminal::OscDispatch(std::string_view data) {
  endRun();
  // OSC 8 ; params ; url: a hyperlink for the cells that follow; an empty url ends it.
  if (data.size() < 2 || data[0] != '8' || data[1] != ';') return;
  data.remove_prefix(2);
  size_t semi = data.find(';');
  if (semi == std::string_view::npos) return;
  std::string_view params = data.substr(0, semi), url = data.substr(semi + 1);
  link_ = url.empty() ? 0 : internLink(std::string(url), std::string(params));
}

uint32_t Terminal::internLink(std::string url, std::string params) {
  std::string key = params;
  key += '\0';
  key += url;
  if (auto it = linkIds_.find(key); it != linkIds_.end()) return it->second;
  if (links_.size() >= 4096) collectLinks();
  links_.push_back(Hyperlink{std::move(url), std::move(params)});
  uint32_t id = static_cast<uint32_t>(links_.size());
  linkIds_.emplace(std::move(key), id);
  return id;
}

// Drops hyperlinks no cell refers to any more and renumbers the rest.
void Terminal::collectLinks() {
  std::vector<uint32_t> remap(links_.size() + 1, 0);
  auto mark = [&](uint32_t id) {
    if (id != 0) remap[id] = 1;
  };
  auto eachLine = [&](auto fn) {
    for (Line& l : main_.lines) fn(l);
    for (Line& l : alt_.lines) fn(l);
    for (Line& l : scrollback_) fn(l);
  };
  eachLine([&](Line& l) {
    for (const Cell& c : l.cells) mark(c.link);
  });
  mark(link_);
  std::vector<Hyperlink> kept;
  linkIds_.clear();
  for (uint32_t id = 1; id <= links_.size(); id++) {
    if (!remap[id]) continue;
    kept.push_back(std::move(links_[id - 1]));
    remap[id] = static_cast<uint32_t>(kept.size());
    const Hyperlink& h = kept.back();
    linkIds_.emplace(h.params + '\0' + h.url, remap[id]);
  }
  links_ = std::move(kept);
  eachLine([&](Line& l) {
    for (Cell& c : l.cells) c.link = remap[c.link];
  });
  link_ = remap[link_];
}

// --- CSI ---

void Terminal::CsiDispatch(const Sequence& seq) {
  int joined = joinWidth_;  // REP repeats what a zero-width character would join
  endRun();
  auto p = [&](int i, int def) { return seq.param(i, def); };

  if (seq.prefix == '?') {
    if (seq.interCount == 0) {
      switch (seq.final) {
        case 'h': setMode(seq, true); break;
        case 'l': setMode(seq, false); break;
        case 'J': eraseDisplay(seq.param(0, 0)); break;  // selective erase: nothing is protected
        case 'K': eraseLine(seq.param(0, 0)); break;
        case 'n':
          if (p(0, 0) == 6) reply(fmt::format("\x1b[?{};{}R", y_ + 1, x_ + 1));
          break;
        default: break;
      }
    } else if (seq.intermediate('$') && seq.final == 'p') {  // DECRQM
      int m = p(0, 0);
      auto it = decModes_.find(m);
      int state = it == decModes_.end() ? (m == 7 || m == 25 ? 1 : 2) : (it->second ? 1 : 2);
      reply(fmt::format("\x1b[?{};{}$y", m, state));
    }
    return;
  }
  if (seq.prefix == '>') {
    if (seq.final == 'c' && seq.interCount == 0) reply("\x1b[>0;276;0c");
    return;
  }
  if (seq.prefix != 0) return;

  if (seq.interCount == 1) {
    char in = seq.inter[0];
    if (in == ' ' && seq.final == 'q') {  // DECSCUSR
      int k = p(0, 0);
      if (k <= 6) {
        shape_ = k <= 2 ? CursorShape::Block : k <= 4 ? CursorShape::Underline : CursorShape::Bar;
        steady_ = k != 0 && k % 2 == 0;
      }
    } else if (in == '!' && seq.final == 'p') {
      softReset();
    } else if (in == '$' && seq.final == 'p') {
      int m = p(0, 0);
      int state = m == 4 ? (insert_ ? 1 : 2) : m == 20 ? (newline_ ? 1 : 2) : 0;
      reply(fmt::format("\x1b[{};{}$y", m, state));
    }
    return;
  }
  if (seq.interCount != 0) return;

  switch (seq.final) {
    case '@': insertChars(p(0, 1)); break;
    case 'A': {
      int top = y_ >= active_->top ? active_->top : 0;
      wrapNext_ = false;
      y_ = std::max(y_ - p(0, 1), top);
      break;
    }
    case 'B':
    case 'e': {
      int bottom = y_ <= active_->bottom ? active_->bottom : rows_ - 1;
      wrapNext_ = false;
      y_ = std::min(y_ + p(0, 1), bottom);
      break;
    }
    case 'C':
    case 'a':
      wrapNext_ = false;
      x_ = std::min(x_ + p(0, 1), cols_ - 1);
      break;
    case 'D':
      wrapNext_ = false;
      x_ = std::max(x_ - p(0, 1), 0);
      break;
    case 'E': {
      int bottom = y_ <= active_->bottom ? active_->bottom : rows_ - 1;
      wrapNext_ = false;
      y_ = std::min(y_ + p(0, 1), bottom);
      x_ = 0;
      break;
    }
    case 'F': {
      int top = y_ >= active_->top ? active_->top : 0;
      wrapNext_ = false;
      y_ = std::max(y_ - p(0, 1), top);
      x_ = 0;
      break;
    }
    case 'G':
    case '`':
      wrapNext_ = false;
      x_ = std::clamp(p(0, 1) - 1, 0, cols_ - 1);
      break;
    case 'H':
    case 'f': moveTo(p(1, 1) - 1, p(0, 1) - 1); break;
    case 'I': tab(p(0, 1)); break;
    case 'J':
      if (onEraseDisplay && onEraseDisplay(seq)) break;
      eraseDisplay(p(0, 0));
      break;
    case 'K': eraseLine(p(0, 0)); break;
    case 'L': insertLines(p(0, 1)); break;
    case 'M': deleteLines(p(0, 1)); break;
    case 'P': deleteChars(p(0, 1)); break;
    case 'S': scrollUp(p(0, 1), false); break;
    case 'T':
      if (seq.count <= 1) scrollDown(p(0, 1), true);  // with more parameters it is mouse tracking
      break;
    case 'X': {
      wrapNext_ = false;
      clearLine(active_->lines[y_], x_, x_ + std::min(p(0, 1), cols_));
      break;
    }
    case 'Z': backTab(p(0, 1)); break;
    case 'b': repeatPrevious(joined, p(0, 1)); break;
    case 'c':
      if (p(0, 0) == 0) reply("\x1b[?1;2c");
      break;
    case 'd':
      moveTo(x_, p(0, 1) - 1);
      break;
    case 'g':
      if (p(0, 0) == 0) {
        tabs_[x_] = false;
      } else if (p(0, 0) == 3) {
        std::fill(tabs_.begin(), tabs_.end(), false);
      }
      break;
    case 'h': setMode(seq, true); break;
    case 'l': setMode(seq, false); break;
    case 'm': sgr(seq); break;
    case 'n':
      if (p(0, 0) == 5) reply("\x1b[0n");
      if (p(0, 0) == 6) {
        int row = origin_ ? y_ - active_->top : y_;
        reply(fmt::format("\x1b[{};{}R", row + 1, x_ + 1));
      }
      break;
    case 'r': {
      int top = p(0, 1) - 1, bottom = p(1, rows_) - 1;
      bottom = std::min(bottom, rows_ - 1);
      if (top < bottom) {
        active_->top = top;
        active_->bottom = bottom;
        moveTo(0, 0);
      }
      break;
    }
    case 's': saveCursor(); break;
    case 'u': restoreCursor(); break;
    default: break;
  }
}

void Terminal::setMode(const Sequence& seq, bool on) {
  for (int i = 0; i < seq.count; i++) {
    int m = seq.values[i];
    if (seq.prefix == '?') {
      setDecMode(m, on);
    } else if (m == 4) {
      insert_ = on;
    } else if (m == 20) {
      newline_ = on;
    }
  }
}

void Terminal::report(int mode, bool on) {
  decModes_[mode] = on;
  if (onMode) onMode(mode, on);
}

void Terminal::setDecMode(int mode, bool on) {
  switch (mode) {
    case 6:
      origin_ = on;
      moveTo(0, 0);
      break;
    case 7:
      autowrap_ = on;
      if (!on) wrapNext_ = false;
      break;
    case 25: hidden_ = !on; break;
    case 47:
    case 1047:
      switchScreen(on);
      break;
    case 1048:
      if (on) {
        saveCursor();
      } else {
        restoreCursor();
      }
      break;
    case 1049:
      if (on) {
        saveCursor();
        switchScreen(true);
      } else {
        switchScreen(false);
        restoreCursor();
      }
      break;
    default: break;
  }
  // Mouse tracking is one setting in browser terminals: setting a mode replaces the one in force,
  // and resetting any of them turns tracking off.
  bool mouse = std::find(std::begin(kMouseModes), std::end(kMouseModes), mode) != std::end(kMouseModes);
  if (mouse) {
    for (int other : kMouseModes) {
      if (other != mode && Mode(other)) report(other, false);
    }
  }
  report(mode, on);
}

void Terminal::switchScreen(bool alt) {
  if (alt == AltScreen()) return;
  active_ = alt ? &alt_ : &main_;
  if (alt) {
    // Every entry starts on a clean alternate screen.
    for (Line& l : alt_.lines) resetLine(l);
  }
  clampCursor();
  if (onAltScreen) onAltScreen(alt);
}

void Terminal::saveCursor() {
  Saved& s = active_->saved;
  s.x = x_;
  s.y = y_;
  s.pen = pen_;
  s.underlined = ulFlag_;
  s.origin = origin_;
  s.charset[0] = charset_[0];
  s.charset[1] = charset_[1];
  s.gl = gl_;
}

void Terminal::restoreCursor() {
  const Saved& s = active_->saved;
  x_ = s.x;
  y_ = s.y;
  wrapNext_ = false;
  // Colours and attributes come back; the underline style and colour stay as they are.
  Color ul = pen_.ul;
  pen_ = s.pen;
  pen_.ul = ul;
  ulFlag_ = s.underlined;
  pen_.underline = ulFlag_ ? ulStyle_ : Underline::None;
  origin_ = s.origin;
  charset_[0] = s.charset[0];
  charset_[1] = s.charset[1];
  gl_ = s.gl;
  clampCursor();
}

// Erasing leaves a pending wrap in place; the cursor then stands just past the last column.
void Terminal::eraseDisplay(int how) {
  Screen& s = *active_;
  switch (how) {
    case 0:
      clearLine(s.lines[y_], wrapNext_ ? cols_ : x_, cols_);
      for (int y = y_ + 1; y < rows_; y++) clearLine(s.lines[y], 0, cols_);
      break;
    case 1:
      for (int y = 0; y < y_; y++) clearLine(s.lines[y], 0, cols_);
      clearLine(s.lines[y_], 0, x_ + 1);
      break;
    case 2:
      for (Line& l : s.lines) clearLine(l, 0, cols_);
      break;
    case 3:
      // Only the main screen has scrollback; on the alternate screen there is nothing to erase.
      if (active_ == &main_) scrollback_.clear();
      break;
    default: break;
  }
}

void Terminal::eraseLine(int how) {
  Line& l = active_->lines[y_];
  switch (how) {
    case 0: clearLine(l, wrapNext_ ? cols_ : x_, cols_); break;
    case 1: clearLine(l, 0, x_ + 1); break;
    case 2: clearLine(l, 0, cols_); break;
    default: break;
  }
}

void Terminal::insertChars(int n) {
  wrapNext_ = false;
  insertCells(active_->lines[y_], x_, n, blank());
}

void Terminal::deleteChars(int n) {
  wrapNext_ = false;
  deleteCells(active_->lines[y_], x_, n, blank());
}

// Prints the cell that a zero-width character would join (the one before the cursor by the width
// of the character printed last) n times over, marks included.
void Terminal::repeatPrevious(int joined, int n) {
  int x = (wrapNext_ ? cols_ : x_) - joined;
  if (joined == 0 || x < 0) return;
  const Line& l = active_->lines[y_];
  std::string text = l.Content(l.cells[x]);
  std::vector<char32_t> cps;
  for (std::string_view rest = text; !rest.empty();) {
    base::DecodedRune d = base::DecodeRune(rest);
    cps.push_back(d.rune);
    rest.remove_prefix(d.size);
  }
  joinWidth_ = joined;
  for (int i = std::min(n, 65535); i > 0 && !cps.empty(); i--) {
    for (char32_t c : cps) Print(c);
  }
}

void Terminal::insertLines(int n) {
  Screen& s = *active_;
  if (y_ < s.top || y_ > s.bottom) return;
  int top = s.top;
  s.top = y_;
  scrollDown(n);
  s.top = top;
  wrapNext_ = false;
  x_ = 0;
}

void Terminal::deleteLines(int n) {
  Screen& s = *active_;
  if (y_ < s.top || y_ > s.bottom) return;
  int top = s.top;
  s.top = y_;
  scrollUp(n, false);
  s.top = top;
  wrapNext_ = false;
  x_ = 0;
}

// --- SGR ---

namespace {

// The parameters of an SGR sequence as the browser terminal groups them: each top-level parameter
// with the sub-parameters that follow it after colons. An empty sub-parameter reads -1.
struct sgrParams {
  const Sequence& seq;
  int top[Sequence::kMaxParams];  // index in seq.values of each top-level parameter
  int n = 0;

  explicit sgrParams(const Sequence& s) : seq(s) {
    for (int i = 0; i < s.count; i++) {
      if (!s.sub[i] || n == 0) top[n++] = i;
    }
  }
  int value(int k) const { return seq.values[top[k]]; }
  // Returns the sub-parameters of top-level parameter k as [first, last).
  std::pair<int, int> subs(int k) const {
    int first = top[k] + 1, last = k + 1 < n ? top[k + 1] : seq.count;
    return {first, last};
  }
  int sub(int i) const { return seq.empty[i] ? -1 : seq.values[i]; }
};

// Applies an extended colour (38, 48 or 58) starting at top-level parameter k, in the browser's
// reading of the forms with semicolons (38;5;n, 38;2;r;g;b, also cut short) and with colons
// (38:5:n, 38:2::r:g:b, 38:2:r:g:b with the first value as colour space). Returns the number of
// further top-level parameters it took.
int extendedColor(const sgrParams& ps, int k, Color* out) {
  int accu[6] = {0, 0, -1, 0, 0, 0};
  int space = 0, advance = 0;
  do {
    accu[advance + space] = ps.value(k + advance);
    auto [first, last] = ps.subs(k + advance);
    if (first < last) {
      int i = 0;
      do {
        if (accu[1] == 5) space = 1;
        accu[advance + i + 1 + space] = ps.sub(first + i);
      } while (++i < last - first && i + advance + 1 + space < 6);
      break;
    }
    if ((accu[1] == 5 && advance + space >= 2) || (accu[1] == 2 && advance + space >= 5)) break;
    if (accu[1] != 0) space = 1;
  } while (++advance + k < ps.n && advance + space < 6);
  for (int i = 2; i < 6; i++) {
    if (accu[i] == -1) accu[i] = 0;
  }
  auto byte = [](int v) { return static_cast<uint8_t>(v & 0xFF); };
  if (accu[1] == 2) {
    *out = Color::rgb(byte(accu[3]), byte(accu[4]), byte(accu[5]));
  } else if (accu[1] == 5) {
    *out = Color::indexed(byte(accu[3]));
  }
  return advance;
}

}  // namespace

void Terminal::sgr(const Sequence& seq) {
  if (seq.count == 0) {
    pen_ = Style{};
    ulStyle_ = Underline::None;
    ulFlag_ = false;
    return;
  }
  Style& s = pen_;
  sgrParams ps(seq);
  for (int k = 0; k < ps.n; k++) {
    int v = ps.value(k);
    switch (v) {
      case 0:
        s = Style{};
        ulStyle_ = Underline::None;
        ulFlag_ = false;
        break;
      case 1: s.attrs |= kBold; break;
      case 2: s.attrs |= kFaint; break;
      case 3: s.attrs |= kItalic; break;
      case 4: {
        auto [first, last] = ps.subs(k);
        int style = first < last ? ps.sub(first) : 1;
        if (style < 0 || style > 5) style = 1;  // unknown styles underline once
        ulStyle_ = static_cast<Underline>(style);
        ulFlag_ = style != 0;
        break;
      }
      case 5: s.attrs |= kBlink; break;
      case 6: s.attrs |= kRapidBlink; break;
      case 7: s.attrs |= kReverse; break;
      case 8: s.attrs |= kConceal; break;
      case 9: s.attrs |= kStrike; break;
      case 21:
        ulStyle_ = Underline::Double;
        ulFlag_ = true;
        break;
      case 22: s.attrs &= ~(kBold | kFaint); break;
      case 23: s.attrs &= ~kItalic; break;
      case 24:
        ulStyle_ = Underline::None;
        ulFlag_ = false;
        break;
      case 25: s.attrs &= ~(kBlink | kRapidBlink); break;
      case 27: s.attrs &= ~kReverse; break;
      case 28: s.attrs &= ~kConceal; break;
      case 29: s.attrs &= ~kStrike; break;
      case 38: k += extendedColor(ps, k, &s.fg); break;
      case 39: s.fg = Color{}; break;
      case 48: k += extendedColor(ps, k, &s.bg); break;
      case 49: s.bg = Color{}; break;
      case 58: k += extendedColor(ps, k, &s.ul); break;
      case 59: s.ul = Color{}; break;
      default:
        if (v >= 30 && v <= 37) s.fg = Color::basic(static_cast<uint8_t>(v - 30));
        else if (v >= 40 && v <= 47) s.bg = Color::basic(static_cast<uint8_t>(v - 40));
        else if (v >= 90 && v <= 97) s.fg = Color::basic(static_cast<uint8_t>(v - 90 + 8));
        else if (v >= 100 && v <= 107) s.bg = Color::basic(static_cast<uint8_t>(v - 100 + 8));
        break;
    }
  }
  s.underline = ulFlag_ ? ulStyle_ : Underline::None;
}

// --- resets and replies ---

void Terminal::fullReset() {
  bool wasAlt = AltScreen();
  std::vector<std::pair<int, bool>> changes;
  // The browser keeps the cursor's visibility through a full reset.
  for (auto [mode, on] : decModes_) {
    bool def = mode == 7 || mode == 25;
    if (on != def && mode != 25) changes.emplace_back(mode, def);
  }
  pen_ = Style{};
  ulStyle_ = Underline::None;
  ulFlag_ = false;
  link_ = 0;
  for (Screen* s : {&main_, &alt_}) {
    for (Line& l : s->lines) resetLine(l);
    s->top = 0;
    s->bottom = rows_ - 1;
    s->saved = Saved{};
  }
  active_ = &main_;
  scrollback_.clear();
  x_ = y_ = 0;
  wrapNext_ = false;
  charset_[0] = charset_[1] = 0;
  gl_ = 0;
  shape_ = CursorShape::Block;
  steady_ = false;
  autowrap_ = true;
  origin_ = insert_ = newline_ = false;
  tabs_.assign(cols_, false);
  for (int i = 8; i < cols_; i += 8) tabs_[i] = true;
  for (auto [mode, on] : changes) report(mode, on);
  if (wasAlt && onAltScreen) onAltScreen(false);
}

void Terminal::softReset() {
  auto reset = [&](int mode, bool on) {
    if (Mode(mode) != on) report(mode, on);
  };
  hidden_ = false;
  reset(25, true);
  insert_ = false;
  origin_ = false;
  reset(6, false);
  autowrap_ = true;
  reset(7, true);
  reset(66, false);
  reset(1, false);
  reset(2004, false);
  reset(1004, false);
  shape_ = CursorShape::Block;
  steady_ = false;
  active_->top = 0;
  active_->bottom = rows_ - 1;
  pen_ = Style{};
  ulStyle_ = Underline::None;
  ulFlag_ = false;
  link_ = 0;
  active_->saved = Saved{};
  charset_[0] = charset_[1] = 0;
  gl_ = 0;
}

void Terminal::reply(std::string_view s) {
  if (onReply) onReply(s);
}

}  // namespace dovrel::vt
