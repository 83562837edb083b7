#include "research/internal/vt/terminal.h"

#include <algorithm>
#include <iterator>
#include <initializer_list>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"

namespace dovrel::vt {
namespace {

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

}  // namespace

int CharWidth(char32_t c) {
  if (c < 0x300) return c < 0x20 || (c >= 0x7F && c < 0xA0) ? 0 : 1;
  static const widthTable table;
  return table.of(c);
}

namespace {

// A character set: the replacement of each of the characters 0x20-0x7E (0: none).
struct charsetTable {
  char32_t map[95] = {};
  charsetTable(std::initializer_list<std::pair<char, char32_t>> pairs) {
    for (auto [from, to] : pairs) map[from - 0x20] = to;
  }
};

// The character sets the browser knows, by the final byte that designates them.
const char32_t* charsetFor(char final) {
  static const charsetTable graphics{
      {'`', 0x25C6}, {'a', 0x2592}, {'b', 0x2409}, {'c', 0x240C}, {'d', 0x240D}, {'e', 0x240A}, {'f', 0x00B0},
      {'g', 0x00B1}, {'h', 0x2424}, {'i', 0x240B}, {'j', 0x2518}, {'k', 0x2510}, {'l', 0x250C}, {'m', 0x2514},
      {'n', 0x253C}, {'o', 0x23BA}, {'p', 0x23BB}, {'q', 0x2500}, {'r', 0x23BC}, {'s', 0x23BD}, {'t', 0x251C},
      {'u', 0x2524}, {'v', 0x2534}, {'w', 0x252C}, {'x', 0x2502}, {'y', 0x2264}, {'z', 0x2265}, {'{', 0x03C0},
      {'|', 0x2260}, {'}', 0x00A3}, {'~', 0x00B7}};
  static const charsetTable uk{{'#', U'£'}};
  // Dutch: '[' is "ij", of which the browser keeps the i.
  static const charsetTable dutch{{'#', U'£'}, {'@', U'¾'}, {'[', U'i'}, {'\\', U'½'}, {']', U'|'},
                                  {'{', U'¨'}, {'|', U'f'}, {'}', U'¼'}, {'~', U'´'}};
  static const charsetTable finnish{{'[', U'Ä'}, {'\\', U'Ö'}, {']', U'Å'}, {'^', U'Ü'}, {'`', U'é'},
                                    {'{', U'ä'}, {'|', U'ö'}, {'}', U'å'}, {'~', U'ü'}};
  static const charsetTable french{{'#', U'£'}, {'@', U'à'}, {'[', U'°'}, {'\\', U'ç'}, {']', U'§'},
                                   {'{', U'é'}, {'|', U'ù'}, {'}', U'è'}, {'~', U'¨'}};
  static const charsetTable frenchCanadian{{'@', U'à'}, {'[', U'â'}, {'\\', U'ç'}, {']', U'ê'}, {'^', U'î'},
                                           {'`', U'ô'}, {'{', U'é'}, {'|', U'ù'}, {'}', U'è'}, {'~', U'û'}};
  static const charsetTable german{{'@', U'§'}, {'[', U'Ä'}, {'\\', U'Ö'}, {']', U'Ü'},
                                   {'{', U'ä'}, {'|', U'ö'}, {'}', U'ü'}, {'~', U'ß'}};
  static const charsetTable italian{{'#', U'£'}, {'@', U'§'}, {'[', U'°'}, {'\\', U'ç'}, {']', U'é'},
                                    {'`', U'ù'}, {'{', U'à'}, {'|', U'ò'}, {'}', U'è'}, {'~', U'ì'}};
  static const charsetTable norwegian{{'@', U'Ä'}, {'[', U'Æ'}, {'\\', U'Ø'}, {']', U'Å'}, {'^', U'Ü'},
                                      {'`', U'ä'}, {'{', U'æ'}, {'|', U'ø'}, {'}', U'å'}, {'~', U'ü'}};
  static const charsetTable spanish{{'#', U'£'}, {'@', U'§'}, {'[', U'¡'}, {'\\', U'Ñ'},
                                    {']', U'¿'}, {'{', U'°'}, {'|', U'ñ'}, {'}', U'ç'}};
  static const charsetTable swedish{{'@', U'É'}, {'[', U'Ä'}, {'\\', U'Ö'}, {']', U'Å'}, {'^', U'Ü'},
                                    {'`', U'é'}, {'{', U'ä'}, {'|', U'ö'}, {'}', U'å'}, {'~', U'ü'}};
  static const charsetTable swiss{{'#', U'ù'}, {'@', U'à'}, {'[', U'é'}, {'\\', U'ç'}, {']', U'ê'}, {'^', U'î'},
                                  {'_', U'è'}, {'`', U'ô'}, {'{', U'ä'}, {'|', U'ö'}, {'}', U'ü'}, {'~', U'û'}};
  switch (final) {
    case '0': return graphics.map;
    case 'A': return uk.map;
    case '4': return dutch.map;
    case 'C': case '5': return finnish.map;
    case 'R': return french.map;
    case 'Q': return frenchCanadian.map;
    case 'K': return german.map;
    case 'Y': return italian.map;
    case 'E': case '6': return norwegian.map;
    case 'Z': return spanish.map;
    case 'H': case '7': return swedish.map;
    case '=': return swiss.map;
    default: return nullptr;
  }
}

// Returns true iff the browser knows the character set of this final byte (B is ASCII).
bool knownCharset(char final) { return final == 'B' || charsetFor(final) != nullptr; }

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

namespace {

// Returns the width of cell x of a line, 0 beyond its ends (where the browser reads nothing).
int widthAt(const Line& l, int x) { return x >= 0 && x < static_cast<int>(l.cells.size()) ? l.cells[x].width : 0; }

}  // namespace

Terminal::Terminal(int cols, int rows) : cols_(std::max(cols, 1)), rows_(std::max(rows, 1)) {
  for (Screen* s : {&main_, &alt_}) {
    s->lines.resize(rows_);
    for (Line& l : s->lines) resetLine(l, Cell{});
    s->top = 0;
    s->bottom = rows_ - 1;
    resetTabs(*s);
  }
  updatePen();
}

// Tab stops every eight columns from the first. The cursor may stand up to two columns past the
// last, where a stop may be set too.
void Terminal::resetTabs(Screen& s) {
  s.tabs.assign(cols_ + 2, false);
  for (int i = 0; i < cols_; i += 8) s.tabs[i] = true;
}

void Terminal::SetScrollback(size_t limit, size_t capacity) {
  scrollbackLimit_ = limit;
  while (scrollback_.size() > limit) scrollback_.pop_front();
  (void)capacity;  // a deque grows in blocks; nothing to reserve
}

void Terminal::Feed(std::string_view bytes) { parser_.Feed(bytes, *this); }

Cursor Terminal::GetCursor() const { return Cursor{std::min(x_, cols_ - 1), y_, shape_, steady_, hidden_}; }

const Hyperlink* Terminal::Link(uint32_t id) const {
  if (id == 0 || id > links_.size()) return nullptr;
  return &links_[id - 1];
}

bool Terminal::Mode(int mode) const {
  auto it = decModes_.find(mode);
  if (it != decModes_.end()) return it->second;
  return mode == 7 || mode == 25;
}

// --- cells ---

void Terminal::updatePen() {
  Style& s = penCell_.style;
  s.fg = pen_.fg;
  s.bg = pen_.bg;
  s.attrs = pen_.attrs;
  s.underline = pen_.extended ? extra_.underline : Underline::None;
  s.ul = pen_.extended ? extra_.ul : Color{};
  penCell_.link = pen_.extended ? extra_.link : 0;
  penCell_.width = 1;
  penCell_.ch = 0;
}

Cell Terminal::blank() const {
  Cell c;
  c.style.bg = pen_.bg;
  return c;
}

void Terminal::resetLine(Line& l, const Cell& fill, bool keepProtected) {
  if (keepProtected) {
    for (Cell& c : l.cells) {
      if (!c.style.has(kProtected)) c = fill;
    }
  } else {
    l.cells.assign(cols_, fill);
    l.clusters_.clear();
  }
  l.wrapped = false;
}

// The line edits repair wide characters the way the browser does, and only there: a wide
// character whose first half is just left of the edit loses it (the cell becomes fill), and so
// does one cut at the right end of the line. Halves moved by a shift stay as they are.

void Terminal::insertCells(Line& l, int pos, int n, const Cell& fill) {
  std::vector<Cell>& c = l.cells;
  pos %= cols_;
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
  pos %= cols_;
  if (n < cols_ - pos) {
    std::move(c.begin() + pos + n, c.end(), c.begin() + pos);
    std::fill(c.end() - n, c.end(), fill);
  } else {
    std::fill(c.begin() + pos, c.end(), fill);
  }
  if (pos > 0 && c[pos - 1].width == 2) c[pos - 1] = fill;
  if (c[pos].width == 0 && c[pos].ch == 0) c[pos] = fill;
}

void Terminal::replaceCells(Line& l, int from, int to, const Cell& fill, bool keepProtected) {
  std::vector<Cell>& c = l.cells;
  auto kept = [&](int x) { return keepProtected && c[x].style.has(kProtected); };
  if (from > 0 && widthAt(l, from - 1) == 2 && !kept(from - 1)) c[from - 1] = fill;
  // The browser looks at the cell after the range for protection, not the wide character's.
  if (to < cols_ && widthAt(l, to - 1) == 2 && !kept(to)) c[to] = fill;
  to = std::min(to, cols_);
  for (int x = std::max(from, 0); x < to; x++) {
    if (!kept(x)) c[x] = fill;
  }
  if (from <= 0 && to >= cols_ && !keepProtected) l.clusters_.clear();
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
    // Cells move within a line but are never copied, so the cluster is this cell's alone.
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

// Adds a zero-width character to cell x, which takes the given width. An empty cell takes the
// character alone. Nothing happens beyond the line's ends.
void Terminal::addToCell(Line& l, int x, char32_t c, int width) {
  if (x < 0 || x >= cols_) return;
  Cell& cell = l.cells[x];
  if (cell.ch == 0) {
    cell.ch = c;
    cell.width = 1;
  } else {
    std::string text = l.Content(cell);
    base::AppendRune(text, c);
    setCluster(l, cell, std::move(text));
  }
  if (width != 0) cell.width = static_cast<uint8_t>(width);
}

// --- printing ---

// The start of a run: the first half of a wide character just left of the cursor loses its
// second half to the text, so it is reset.
void Terminal::beginPrint() {
  if (inRun_) {
    if (repaired_) active_->lines[y_].cells[repairedX_] = repairedCell_;
    repaired_ = false;
    return;
  }
  inRun_ = true;
  repaired_ = false;
  if (x_ > 0 && widthAt(active_->lines[y_], x_ - 1) == 2) active_->lines[y_].cells[x_ - 1] = penCell();
}

// The end of a run: a second half at the cursor whose first half the text overwrote is reset.
// The repair is made after every part of a run, and undone by beginPrint when the run goes on, so
// that the model shows the same whether or not the rest has come yet.
void Terminal::endPrint() {
  if (x_ >= cols_) return;
  Cell& c = active_->lines[y_].cells[x_];
  if (c.width != 0 || c.ch != 0) return;
  repaired_ = true;
  repairedX_ = x_;
  repairedCell_ = c;
  c = penCell();
}

void Terminal::EndRun() {
  inRun_ = false;
  repaired_ = false;
}

void Terminal::wrapLine() {
  x_ = 0;
  y_++;
  if (y_ == active_->bottom + 1) {
    y_--;
    scroll();
    active_->lines[y_].wrapped = true;
  } else {
    if (y_ >= rows_) y_ = rows_ - 1;
    active_->lines[y_].wrapped = true;
  }
}

void Terminal::PrintASCII(std::string_view run) {
  if (run.empty()) return;
  beginPrint();
  if (charset_ != nullptr || insert_) {
    for (char ch : run) put(static_cast<unsigned char>(ch));
    endPrint();
    return;
  }
  Line* l = &active_->lines[y_];
  const uint32_t link = penCell_.link;
  const Style style = penCell_.style;
  for (char ch : run) {
    if (x_ >= cols_) {
      if (autowrap_) {
        wrapLine();
        l = &active_->lines[y_];
      } else {
        x_ = cols_ - 1;
      }
    }
    Cell& c = l->cells[x_];
    c.ch = static_cast<unsigned char>(ch);
    c.link = link;
    c.style = style;
    c.width = 1;
    x_++;
  }
  joinWidth_ = 1;
  endPrint();
}

void Terminal::Print(char32_t c) {
  beginPrint();
  put(c);
  endPrint();
}

// Prints one character as the browser does: the character set's replacement, its width, joining
// the character before when it has no width of its own, wrapping or (autowrap off) staying on the
// last column, where a wide character that does not fit is dropped.
void Terminal::put(char32_t c) {
  if (c < 0x7F && charset_ != nullptr && charset_[c - 0x20] != 0) c = charset_[c - 0x20];
  int w = CharWidth(c);
  bool join = false;
  if (w == 0 && joinWidth_ != 0) {
    join = true;
    w = joinWidth_;
  }
  joinWidth_ = w;
  const int oldWidth = join ? w : 0;
  Line* l = &active_->lines[y_];
  if (x_ + w - oldWidth > cols_) {
    if (autowrap_) {
      // What is left of the line after the cursor takes the pen.
      for (int i = std::max(x_ - oldWidth, 0); i < cols_; i++) l->cells[i] = penCell();
      wrapLine();
      x_ = oldWidth;
      l = &active_->lines[y_];
    } else {
      x_ = cols_ - 1;
      if (w == 2) return;
    }
  }
  if (join && x_ > 0) {
    // Onto the cell before the cursor, or the one before that when the cursor follows a wide
    // character (or any cell without width).
    addToCell(*l, x_ - (widthAt(*l, x_ - 1) != 0 ? 1 : 2), c, w);
    return;
  }
  if (insert_) {
    insertCells(*l, x_, w - oldWidth, penCell());
    if (l->cells[cols_ - 1].width == 2) l->cells[cols_ - 1] = penCell();
  }
  if (x_ < cols_) l->cells[x_] = Cell{c, penCell_.link, penCell_.style, static_cast<uint8_t>(w)};
  x_++;
  for (int i = 1; i < w; i++) {
    if (x_ < cols_) l->cells[x_] = Cell{0, penCell_.link, penCell_.style, 0};
    x_++;
  }
}

// --- cursor and scrolling ---

void Terminal::restrict(int maxCol) {
  x_ = std::clamp(x_, 0, maxCol);
  if (origin_) {
    y_ = std::clamp(y_, active_->top, active_->bottom);
  } else {
    y_ = std::clamp(y_, 0, rows_ - 1);
  }
}

// Moves to column x and row y, both 0-based, the row counted from the region's top in origin mode.
void Terminal::setCursor(int64_t x, int64_t y) {
  if (origin_) y += active_->top;
  x_ = static_cast<int>(std::clamp<int64_t>(x, 0, cols_ - 1));
  y_ = static_cast<int>(std::clamp<int64_t>(y, 0, rows_ - 1));
  restrict();
}

// Relative moves go through setCursor, so in origin mode they count from the region's top twice,
// as the browser counts them.
void Terminal::moveCursor(int64_t dx, int64_t dy) {
  restrict();
  setCursor(x_ + dx, y_ + dy);
}

void Terminal::lineFeed() {
  if (newline_) x_ = 0;
  y_++;
  if (y_ == active_->bottom + 1) {
    y_--;
    scroll();
  } else if (y_ >= rows_) {
    y_ = rows_ - 1;
  } else {
    active_->lines[y_].wrapped = false;
  }
  if (x_ >= cols_) x_--;
}

void Terminal::index() {
  restrict();
  y_++;
  if (y_ == active_->bottom + 1) {
    y_--;
    scroll();
  } else if (y_ >= rows_) {
    y_ = rows_ - 1;
  }
  restrict();
}

void Terminal::reverseIndex() {
  restrict();
  if (y_ == active_->top) {
    Screen& s = *active_;
    Line gone = std::move(s.lines[s.bottom]);
    std::move_backward(s.lines.begin() + s.top, s.lines.begin() + s.bottom, s.lines.begin() + s.bottom + 1);
    resetLine(gone, blank());
    s.lines[s.top] = std::move(gone);
  } else {
    y_--;
    restrict();
  }
}

void Terminal::scroll() {
  Screen& s = *active_;
  bool toScrollback = active_ == &main_ && s.top == 0;
  Line gone = std::move(s.lines[s.top]);
  if (toScrollback) {
    if (ybase_ < kViewerScrollback) ybase_++;
    if (scrollbackLimit_ > 0) {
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
  }
  std::move(s.lines.begin() + s.top + 1, s.lines.begin() + s.bottom + 1, s.lines.begin() + s.top);
  resetLine(gone, blank());
  s.lines[s.bottom] = std::move(gone);
}

void Terminal::scrollUp(int n) {
  Screen& s = *active_;
  n = std::min(n, s.bottom - s.top + 1);
  for (int i = 0; i < n; i++) {
    Line gone = std::move(s.lines[s.top]);
    std::move(s.lines.begin() + s.top + 1, s.lines.begin() + s.bottom + 1, s.lines.begin() + s.top);
    resetLine(gone, blank());
    s.lines[s.bottom] = std::move(gone);
  }
}

// Scrolls the region down; the new lines are blank in the default style, as SD makes them.
void Terminal::scrollDown(int n) {
  Screen& s = *active_;
  n = std::min(n, s.bottom - s.top + 1);
  for (int i = 0; i < n; i++) {
    Line gone = std::move(s.lines[s.bottom]);
    std::move_backward(s.lines.begin() + s.top, s.lines.begin() + s.bottom, s.lines.begin() + s.bottom + 1);
    resetLine(gone, Cell{});
    s.lines[s.top] = std::move(gone);
  }
}

int Terminal::nextStop(int x) const {
  const std::vector<bool>& tabs = active_->tabs;
  while (++x < cols_ && !tabs[x]) {
  }
  return x >= cols_ ? cols_ - 1 : std::max(x, 0);
}

int Terminal::prevStop(int x) const {
  const std::vector<bool>& tabs = active_->tabs;
  while (--x > 0 && !tabs[x]) {
  }
  return x >= cols_ ? cols_ - 1 : std::max(x, 0);
}

// --- controls ---

void Terminal::Execute(char32_t c) {
  switch (c) {
    case 0x08: {  // BS
      if (!Mode(45)) {
        restrict();
        if (x_ > 0) x_--;
        break;
      }
      // Reverse wraparound: from the first column back onto the end of the line this one
      // continues, within the scroll region.
      restrict(cols_);
      Screen& s = *active_;
      if (x_ > 0) {
        x_--;
      } else if (y_ > s.top && y_ <= s.bottom && s.lines[y_].wrapped) {
        s.lines[y_].wrapped = false;
        y_--;
        x_ = cols_ - 1;
        const Cell& last = s.lines[y_].cells[x_];
        if (last.width != 0 && last.ch == 0) x_--;
      }
      restrict();
      break;
    }
    case 0x09:  // HT
      if (x_ < cols_) x_ = nextStop(x_);
      break;
    case 0x0A: case 0x0B: case 0x0C: lineFeed(); break;  // LF, VT, FF
    case 0x0D: x_ = 0; break;
    case 0x0E: shiftTo(1); break;  // SO
    case 0x0F: shiftTo(0); break;  // SI
    case 0x84: index(); break;     // IND
    case 0x85:                     // NEL
      x_ = 0;
      index();
      break;
    case 0x88: active_->tabs[x_] = true; break;  // HTS
    default: break;
  }
  joinWidth_ = 0;
}

void Terminal::EscDispatch(const Sequence& seq) {
  if (seq.interCount == 0) {
    switch (seq.final) {
      case '7': saveCursor(); break;
      case '8': restoreCursor(); break;
      case 'D': index(); break;
      case 'E':
        x_ = 0;
        index();
        break;
      case 'H': active_->tabs[x_] = true; break;
      case 'M': reverseIndex(); break;
      case 'c': fullReset(); break;
      case '=': setDecMode(66, true); break;   // DECKPAM is the keypad mode 66
      case '>': setDecMode(66, false); break;  // DECKPNM
      case 'n': shiftTo(2); break;             // LS2
      case 'o': case '|': shiftTo(3); break;   // LS3, LS3R
      case '}': shiftTo(2); break;             // LS2R
      case '~': shiftTo(1); break;             // LS1R
      default: break;
    }
  } else if (seq.interCount == 1) {
    switch (seq.inter[0]) {
      case '%':  // select the default character set
        if (seq.final == '@' || seq.final == 'G') {
          shiftTo(0);
          selectCharset(0, nullptr);
        }
        break;
      case '(': case ')': case '*': case '+': case '-': case '.': {
        if (!knownCharset(seq.final)) break;
        static constexpr std::pair<char, int> slots[] = {{'(', 0}, {')', 1}, {'*', 2}, {'+', 3}, {'-', 1}, {'.', 2}};
        for (auto [in, slot] : slots) {
          if (in == seq.inter[0]) selectCharset(slot, charsetFor(seq.final));
        }
        break;
      }
      case '#':
        if (seq.final == '8') {  // DECALN: fill with E in the pen's colours and attributes
          Cell e{U'E', 0, Style{pen_.fg, pen_.bg, Color{}, pen_.attrs, Underline::None}, 1};
          // From the cursor's home (the region's top in origin mode) on, screen-many lines of
          // the browser's buffer, which counts on past its end from its start when it is full:
          // the alternate screen always, the main screen once the scrollback is.
          setCursor(0, 0);
          for (int y = y_; y < rows_; y++) resetLine(active_->lines[y], e);
          if (active_ == &alt_) {
            for (int y = 0; y < y_; y++) resetLine(active_->lines[y], e);
          } else if (ybase_ == kViewerScrollback && scrollback_.size() == kViewerScrollback) {
            for (int y = 0; y < y_; y++) resetLine(scrollback_[y], e);
          }
          setCursor(0, 0);
        }
        break;
      default: break;
    }
  }
  joinWidth_ = 0;
}

void Terminal::selectCharset(int slot, Charset set) {
  charsets_[slot] = set;
  if (glevel_ == slot) charset_ = set;
}

void Terminal::shiftTo(int level) {
  glevel_ = level;
  charset_ = charsets_[level];
}

void Terminal::OscEnd(std::string_view data, bool ok) {
  joinWidth_ = 0;
  if (!ok) return;
  // The command's number is its leading digits (8 may be written 08); anything else before the
  // first ';' leaves the command unknown.
  size_t i = 0;
  int64_t number = -1;
  for (; i < data.size() && data[i] != ';'; i++) {
    if (data[i] < '0' || data[i] > '9') return;
    number = (number < 0 ? 0 : number * 10) + (data[i] - '0');
    if (number > INT32_MAX) return;
  }
  if (number != 8) return;
  setHyperlink(i < data.size() ? data.substr(i + 1) : std::string_view());
}

// OSC 8 ; params ; url: a hyperlink for the cells that follow; an empty url ends it, unless
// params are given (then nothing changes).
void Terminal::setHyperlink(std::string_view data) {
  size_t semi = data.find(';');
  if (semi == std::string_view::npos) return;
  std::string_view params = data.substr(0, semi), url = data.substr(semi + 1);
  if (url.empty()) {
    if (!base::TrimSpace(params).empty()) return;
    extra_.link = 0;
    pen_.extended = extra_.underline != Underline::None;
  } else {
    extra_.link = internLink(std::string(url), std::string(params));
    pen_.extended = true;
  }
  updatePen();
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
  mark(extra_.link);
  mark(repairedCell_.link);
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
  extra_.link = remap[extra_.link];
  repairedCell_.link = remap[repairedCell_.link];
  updatePen();
}

// --- CSI ---

void Terminal::CsiDispatch(const Sequence& seq) {
  auto p = [&](int i, int def) { return seq.param(i, def); };
  Screen& s = *active_;

  if (seq.prefix == '?') {
    if (seq.interCount == 0) {
      switch (seq.final) {
        case 'h': setMode(seq, true); break;
        case 'l': setMode(seq, false); break;
        case 'J': eraseDisplay(p(0, 0), true); break;
        case 'K': eraseLine(p(0, 0), true); break;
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
    joinWidth_ = 0;
    return;
  }
  if (seq.prefix == '>') {
    if (seq.final == 'c' && seq.interCount == 0 && p(0, 0) == 0) reply("\x1b[>0;276;0c");
    joinWidth_ = 0;
    return;
  }
  if (seq.prefix != 0) {
    joinWidth_ = 0;
    return;
  }

  if (seq.interCount == 1) {
    char in = seq.inter[0];
    if (in == ' ' && seq.final == 'q') {  // DECSCUSR
      int k = seq.values[0];
      if (k == 0) {
        shape_ = CursorShape::Block;
        steady_ = false;
      } else {
        if (k <= 2) {
          shape_ = CursorShape::Block;
        } else if (k <= 4) {
          shape_ = CursorShape::Underline;
        } else if (k <= 6) {
          shape_ = CursorShape::Bar;
        }
        steady_ = k % 2 == 0;
      }
    } else if (in == ' ' && (seq.final == '@' || seq.final == 'A')) {  // SL, SR
      shiftColumns(p(0, 1), seq.final == 'A', false);
    } else if (in == '\'' && (seq.final == '}' || seq.final == '~')) {  // DECIC, DECDC
      shiftColumns(p(0, 1), seq.final == '}', true);
    } else if (in == '"' && seq.final == 'q') {  // DECSCA
      if (seq.values[0] == 1) pen_.attrs |= kProtected;
      if (seq.values[0] == 0 || seq.values[0] == 2) pen_.attrs &= ~kProtected;
      updatePen();
    } else if (in == '!' && seq.final == 'p') {
      softReset();
    } else if (in == '$' && seq.final == 'p') {
      int m = p(0, 0);
      int state = m == 4 ? (insert_ ? 1 : 2) : m == 20 ? (newline_ ? 1 : 2) : 0;
      reply(fmt::format("\x1b[{};{}$y", m, state));
    }
    joinWidth_ = 0;
    return;
  }
  if (seq.interCount != 0) {
    joinWidth_ = 0;
    return;
  }

  switch (seq.final) {
    case '@':
      restrict();
      insertCells(s.lines[y_], x_, p(0, 1), blank());
      break;
    case 'A': {
      int n = p(0, 1);
      int toTop = y_ - s.top;
      moveCursor(0, toTop >= 0 ? -std::min(toTop, n) : -static_cast<int64_t>(n));
      break;
    }
    case 'B':
    case 'E': {
      int n = p(0, 1);
      int toBottom = s.bottom - y_;
      moveCursor(0, toBottom >= 0 ? std::min(toBottom, n) : n);
      if (seq.final == 'E') x_ = 0;
      break;
    }
    case 'C':
    case 'a': moveCursor(p(0, 1), 0); break;
    case 'D': moveCursor(-static_cast<int64_t>(p(0, 1)), 0); break;
    case 'F': {
      int n = p(0, 1);
      int toTop = y_ - s.top;
      moveCursor(0, toTop >= 0 ? -std::min(toTop, n) : -static_cast<int64_t>(n));
      x_ = 0;
      break;
    }
    case 'G':
    case '`': setCursor(p(0, 1) - 1, y_); break;
    case 'H':
    case 'f': setCursor(seq.count >= 2 ? p(1, 1) - 1 : 0, p(0, 1) - 1); break;
    case 'I':
      if (x_ < cols_) {
        for (int n = p(0, 1); n > 0 && x_ < cols_ - 1; n--) x_ = nextStop(x_);
      }
      break;
    case 'J': {
      int how = p(0, 0);
      restrict(cols_);
      // The page's scrollback empties, and with it the lines a saved cursor counts, whoever
      // handles the erase here.
      if (how == 3 && active_ == &main_) ybase_ = 0;
      if (onEraseDisplay && onEraseDisplay(seq)) break;
      eraseDisplay(how);
      break;
    }
    case 'K': eraseLine(p(0, 0)); break;
    case 'L': insertLines(p(0, 1)); break;
    case 'M': deleteLines(p(0, 1)); break;
    case 'P':
      restrict();
      deleteCells(s.lines[y_], x_, p(0, 1), blank());
      break;
    case 'S': scrollUp(p(0, 1)); break;
    case 'T': scrollDown(p(0, 1)); break;
    case 'X': {
      restrict();
      int64_t to = int64_t{x_} + p(0, 1);
      replaceCells(s.lines[y_], x_, static_cast<int>(std::min<int64_t>(to, cols_ + 1)), blank());
      break;
    }
    case 'Z':
      if (x_ < cols_) {
        for (int n = p(0, 1); n > 0 && x_ > 0; n--) x_ = prevStop(x_);
      }
      break;
    case 'b': repeatPrevious(p(0, 1)); break;
    case 'c':
      if (p(0, 0) == 0) reply("\x1b[?1;2c");
      break;
    case 'd': setCursor(x_, p(0, 1) - 1); break;
    case 'e': moveCursor(0, p(0, 1)); break;
    case 'g':
      if (seq.values[0] == 0) {
        s.tabs[x_] = false;
      } else if (seq.values[0] == 3) {
        std::fill(s.tabs.begin(), s.tabs.end(), false);
      }
      break;
    case 'h': setMode(seq, true); break;
    case 'l': setMode(seq, false); break;
    case 'm':
      sgr(seq);
      break;
    case 'n':
      if (p(0, 0) == 5) reply("\x1b[0n");
      if (p(0, 0) == 6) reply(fmt::format("\x1b[{};{}R", y_ + 1, x_ + 1));
      break;
    case 'r': {
      int top = p(0, 1);
      int bottom = seq.count < 2 || seq.values[1] > rows_ || seq.values[1] == 0 ? rows_ : seq.values[1];
      if (bottom > top) {
        s.top = top - 1;
        s.bottom = bottom - 1;
        setCursor(0, 0);
      }
      break;
    }
    case 's': saveCursor(); break;
    case 'u': restoreCursor(); break;
    default: break;
  }
  joinWidth_ = 0;
}

// SL and SR shift the region's lines left or right from the first column; DECIC and DECDC from
// the cursor's column. The cursor may stand past the last column, which counts from the first.
void Terminal::shiftColumns(int n, bool right, bool atCursor) {
  Screen& s = *active_;
  if (y_ > s.bottom || y_ < s.top) return;
  int pos = atCursor ? x_ : 0;
  for (int y = s.top; y <= s.bottom; y++) {
    if (right) {
      insertCells(s.lines[y], pos, n, blank());
    } else {
      deleteCells(s.lines[y], pos, n, blank());
    }
    s.lines[y].wrapped = false;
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
    case 2:
      if (on) {
        for (int slot = 0; slot < 4; slot++) selectCharset(slot, nullptr);
      }
      break;
    case 6:
      origin_ = on;
      setCursor(0, 0);
      break;
    case 7: autowrap_ = on; break;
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
  // Mouse tracking is one setting in the browser: setting a mode replaces the one in force, and
  // resetting any of them turns tracking off. Likewise for the two SGR encodings.
  auto exclusive = [&](std::initializer_list<int> group) {
    if (std::find(group.begin(), group.end(), mode) == group.end()) return;
    for (int other : group) {
      if (other != mode && Mode(other)) report(other, false);
    }
  };
  exclusive({9, 1000, 1002, 1003});
  exclusive({1006, 1016});
  report(mode, on);
}

void Terminal::switchScreen(bool alt) {
  if (alt == AltScreen()) return;
  if (alt) {
    // Every entry starts on a clean alternate screen.
    for (Line& l : alt_.lines) resetLine(l, blank());
    active_ = &alt_;
  } else {
    // Leaving it resets its scroll region and tab stops; its saved cursor stays.
    alt_.top = 0;
    alt_.bottom = rows_ - 1;
    resetTabs(alt_);
    active_ = &main_;
  }
  if (onAltScreen) onAltScreen(alt);
}

void Terminal::saveCursor() {
  Saved& s = active_->saved;
  s.x = x_;
  s.y = ybase() + y_;
  s.pen = pen_;
  s.charset = charset_;
}

// Colours and attributes come back; the underline style and colour and the link stay as they are,
// and cells take them again only if the saved pen had any of them.
void Terminal::restoreCursor() {
  const Saved& s = active_->saved;
  x_ = s.x;
  y_ = static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(s.y) - static_cast<int64_t>(ybase()), 0, rows_));
  pen_ = s.pen;
  charset_ = s.charset;
  updatePen();
  restrict();
}

// Erasing lets the cursor stand past the last column; in origin mode it moves into the region.
// A selective erase keeps protected cells.
void Terminal::eraseDisplay(int how, bool selective) {
  restrict(cols_);
  Screen& s = *active_;
  switch (how) {
    case 0:
      replaceCells(s.lines[y_], x_, cols_, blank(), selective);
      if (x_ == 0) s.lines[y_].wrapped = false;
      for (int y = y_ + 1; y < rows_; y++) resetLine(s.lines[y], blank(), selective);
      break;
    case 1:
      replaceCells(s.lines[y_], 0, x_ + 1, blank(), selective);
      s.lines[y_].wrapped = false;
      if (x_ + 1 >= cols_) {
        // The browser means the next row but counts it from the top of its scrollback, and on the
        // alternate screen (which it keeps in a ring of its rows) from its first row round.
        uint64_t abs = static_cast<uint64_t>(y_) + 1;
        if (active_ == &alt_) {
          s.lines[abs % rows_].wrapped = false;
        } else if (abs >= ybase_ && abs - ybase_ < static_cast<uint64_t>(rows_)) {
          s.lines[abs - ybase_].wrapped = false;
        }
      }
      for (int y = 0; y < y_; y++) resetLine(s.lines[y], blank(), selective);
      break;
    case 2:
      for (Line& l : s.lines) resetLine(l, blank(), selective);
      break;
    case 3:
      // Only the main screen has scrollback; on the alternate screen there is nothing to erase.
      if (active_ == &main_) {
        scrollback_.clear();
        ybase_ = 0;
      }
      break;
    default: break;
  }
}

void Terminal::eraseLine(int how, bool selective) {
  restrict(cols_);
  Line& l = active_->lines[y_];
  switch (how) {
    case 0:
      replaceCells(l, x_, cols_, blank(), selective);
      if (x_ == 0) l.wrapped = false;
      break;
    case 1: replaceCells(l, 0, x_ + 1, blank(), selective); break;
    case 2:
      replaceCells(l, 0, cols_, blank(), selective);
      l.wrapped = false;
      break;
    default: break;
  }
}

// Prints the cell that a zero-width character would join (the one before the cursor by the width
// of the character printed last) n times over, marks included, as one piece of text.
void Terminal::repeatPrevious(int n) {
  int w = joinWidth_;
  if (w == 0) return;
  int x = x_ - w;
  const Line& l = active_->lines[y_];
  std::string text = x >= 0 && x < cols_ ? l.Content(l.cells[x]) : std::string();
  if (text.empty()) return;
  std::vector<char32_t> cps;
  for (std::string_view rest = text; !rest.empty();) {
    base::DecodedRune d = base::DecodeRune(rest);
    cps.push_back(d.rune);
    rest.remove_prefix(d.size);
  }
  inRun_ = false;
  beginPrint();
  for (int i = std::min(n, 65535); i > 0; i--) {
    for (char32_t c : cps) put(c);
  }
  endPrint();
  EndRun();
}

void Terminal::insertLines(int n) {
  restrict();
  Screen& s = *active_;
  if (y_ < s.top || y_ > s.bottom) return;
  n = std::min(n, s.bottom - y_ + 1);
  for (int i = 0; i < n; i++) {
    Line gone = std::move(s.lines[s.bottom]);
    std::move_backward(s.lines.begin() + y_, s.lines.begin() + s.bottom, s.lines.begin() + s.bottom + 1);
    resetLine(gone, blank());
    s.lines[y_] = std::move(gone);
  }
  x_ = 0;
}

void Terminal::deleteLines(int n) {
  restrict();
  Screen& s = *active_;
  if (y_ < s.top || y_ > s.bottom) return;
  n = std::min(n, s.bottom - y_ + 1);
  for (int i = 0; i < n; i++) {
    Line gone = std::move(s.lines[y_]);
    std::move(s.lines.begin() + y_ + 1, s.lines.begin() + s.bottom + 1, s.lines.begin() + y_);
    resetLine(gone, blank());
    s.lines[s.bottom] = std::move(gone);
  }
  x_ = 0;
}

// --- SGR ---

namespace {

// Applies an extended colour (38, 48 or 58) starting at parameter k, in the browser's reading of
// the forms with semicolons (38;5;n, 38;2;r;g;b, also cut short) and with colons (38:5:n,
// 38:2::r:g:b, 38:2:r:g:b with the first value as colour space). Returns the number of further
// parameters it took.
int extendedColor(const Sequence& seq, int k, Color* out) {
  int accu[8] = {0, 0, -1, 0, 0, 0, 0, 0};
  int space = 0, advance = 0;
  do {
    accu[advance + space] = seq.values[k + advance];
    int subs = seq.subCount(k + advance);
    if (subs > 0) {
      int i = 0;
      do {
        if (accu[1] == 5) space = 1;
        accu[advance + i + 1 + space] = seq.sub(k + advance, i);
      } while (++i < subs && i + advance + 1 + space < 6);
      break;
    }
    if ((accu[1] == 5 && advance + space >= 2) || (accu[1] == 2 && advance + space >= 5)) break;
    if (accu[1] != 0) space = 1;
  } while (++advance + k < seq.count && advance + space < 6);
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
  Pen& s = pen_;
  auto underline = [&](int style) {
    if (style < 0 || style > 5) style = 1;  // unknown styles underline once
    extra_.underline = static_cast<Underline>(style);
    s.extended = extra_.underline != Underline::None || extra_.link != 0;
  };
  for (int k = 0; k < seq.count; k++) {
    int v = seq.values[k];
    if (v >= 30 && v <= 37) {
      s.fg = Color::basic(static_cast<uint8_t>(v - 30));
    } else if (v >= 40 && v <= 47) {
      s.bg = Color::basic(static_cast<uint8_t>(v - 40));
    } else if (v >= 90 && v <= 97) {
      s.fg = Color::basic(static_cast<uint8_t>(v - 90 + 8));
    } else if (v >= 100 && v <= 107) {
      s.bg = Color::basic(static_cast<uint8_t>(v - 100 + 8));
    } else {
      switch (v) {
        case 0:
          s = Pen{};
          extra_.underline = Underline::None;
          extra_.ul = Color{};
          s.extended = extra_.link != 0;  // the link stays
          break;
        case 1: s.attrs |= kBold; break;
        case 2: s.attrs |= kFaint; break;
        case 3: s.attrs |= kItalic; break;
        case 4: underline(seq.subCount(k) > 0 ? seq.sub(k, 0) : 1); break;
        case 5: s.attrs |= kBlink; break;
        case 6: s.attrs |= kRapidBlink; break;
        case 7: s.attrs |= kReverse; break;
        case 8: s.attrs |= kConceal; break;
        case 9: s.attrs |= kStrike; break;
        case 21: underline(2); break;
        case 22: s.attrs &= ~(kBold | kFaint); break;
        case 23: s.attrs &= ~kItalic; break;
        case 24: underline(0); break;
        case 25: s.attrs &= ~(kBlink | kRapidBlink); break;
        case 27: s.attrs &= ~kReverse; break;
        case 28: s.attrs &= ~kConceal; break;
        case 29: s.attrs &= ~kStrike; break;
        case 38: k += extendedColor(seq, k, &s.fg); break;
        case 39: s.fg = Color{}; break;
        case 48: k += extendedColor(seq, k, &s.bg); break;
        case 49: s.bg = Color{}; break;
        case 53: s.attrs |= kOverline; break;
        case 55: s.attrs &= ~kOverline; break;
        case 58: k += extendedColor(seq, k, &extra_.ul); break;
        case 59:
          extra_.ul = Color{};
          s.extended = extra_.underline != Underline::None || extra_.link != 0;
          break;
        default: break;
      }
    }
  }
  updatePen();
}

// --- resets and replies ---

void Terminal::fullReset() {
  bool wasAlt = AltScreen();
  std::vector<std::pair<int, bool>> changes;
  // The browser keeps the cursor's visibility and its blinking option through a full reset.
  for (auto [mode, on] : decModes_) {
    bool def = mode == 7 || mode == 25;
    if (on != def && mode != 25 && mode != 12) changes.emplace_back(mode, def);
  }
  pen_ = Pen{};
  extra_ = PenExtra{};
  updatePen();
  for (Screen* s : {&main_, &alt_}) {
    for (Line& l : s->lines) resetLine(l, Cell{});
    s->top = 0;
    s->bottom = rows_ - 1;
    s->saved = Saved{};
    resetTabs(*s);
  }
  active_ = &main_;
  scrollback_.clear();
  ybase_ = 0;
  x_ = y_ = 0;
  for (Charset& c : charsets_) c = nullptr;
  charset_ = nullptr;
  glevel_ = 0;
  shape_ = CursorShape::Block;
  steady_ = false;
  autowrap_ = true;
  origin_ = insert_ = false;
  for (auto [mode, on] : changes) report(mode, on);
  if (wasAlt && onAltScreen) onAltScreen(false);
}

void Terminal::softReset() {
  auto reset = [&](int mode, bool on) {
    if (Mode(mode) != on) report(mode, on);
  };
  hidden_ = false;
  reset(25, true);
  active_->top = 0;
  active_->bottom = rows_ - 1;
  pen_ = Pen{};
  extra_ = PenExtra{};
  updatePen();
  // The modes go back to power-up, mouse tracking and its encoding apart.
  insert_ = false;
  origin_ = false;
  autowrap_ = true;
  for (int mode : {1, 6, 45, 66, 1004, 2004, 2026}) reset(mode, false);
  reset(7, true);
  shape_ = CursorShape::Block;
  steady_ = false;
  for (Charset& c : charsets_) c = nullptr;
  charset_ = nullptr;
  glevel_ = 0;
  active_->saved = Saved{};
  active_->saved.y = ybase();
}

void Terminal::reply(std::string_view s) {
  if (onReply) onReply(s);
}

}  // namespace dovrel::vt
