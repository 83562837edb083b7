#include "research/internal/vt/terminal.h"

#include <utf8proc.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace dovrel::vt {
namespace {

constexpr int kGraphics = 1;  // DEC special graphics in a G0/G1 slot

// The mutually exclusive mouse tracking modes: setting one turns the others off.
constexpr int kMouseModes[] = {9, 1000, 1002, 1003};

int charWidth(char32_t c) {
  if (c < 0x300) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 0 ? 0 : w;
}

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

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
  from = std::max(from, 0);
  to = std::min(to, cols_);
  if (from >= to) return;
  // Erasing half of a wide character erases all of it.
  if (from > 0 && l.cells[from].width == 0) l.cells[from - 1] = blank();
  if (to < cols_ && l.cells[to].width == 0) l.cells[to] = blank();
  std::fill(l.cells.begin() + from, l.cells.begin() + to, blank());
  if (from == 0 && to == cols_) l.clusters_.clear();
}

// Prepares cells x..x+w-1 of l for new content: a wide character partly overwritten leaves its
// other half as an empty cell in the current pen, as browser terminals leave it.
void Terminal::fixWideAt(Line& l, int x, int w) {
  if (l.cells[x].width == 0 && x > 0 && l.cells[x - 1].width == 2) l.cells[x - 1] = Cell{0, link_, pen_, 1};
  int last = x + w - 1;
  if (l.cells[last].width == 2 && last + 1 < cols_) l.cells[last + 1] = Cell{0, link_, pen_, 1};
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

void Terminal::PrintASCII(std::string_view run) {
  if (run.empty()) return;
  if (charset_[gl_] == kGraphics || insert_) {
    for (char ch : run) Print(static_cast<unsigned char>(ch));
    return;
  }
  if (last_ >= 0x80) {
    // The first character after a non-ASCII one may still belong to its cluster.
    Print(static_cast<unsigned char>(run[0]));
    run.remove_prefix(1);
  }
  for (char ch : run) {
    if (wrapNext_) wrapLine();
    Line& l = active_->lines[y_];
    Cell& c = l.cells[x_];
    if (c.width != 1) fixWideAt(l, x_, 1);
    c.ch = static_cast<unsigned char>(ch);
    c.link = link_;
    c.style = pen_;
    c.width = 1;
    if (x_ + 1 >= cols_) {
      wrapNext_ = autowrap_;
    } else {
      x_++;
    }
  }
  if (!run.empty()) {
    last_ = static_cast<unsigned char>(run.back());
    graphemeState_ = 0;
  }
}

void Terminal::Print(char32_t c) {
  if (c < 0x80 && charset_[gl_] == kGraphics) c = decGraphics(c);
  int w = charWidth(c);
  bool join = false;
  if (last_ != 0) {
    bool brk = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(last_),
                                                static_cast<utf8proc_int32_t>(c), &graphemeState_);
    join = w == 0 || !brk;
  } else {
    graphemeState_ = 0;
    join = w == 0;  // a zero-width character always belongs to the cell before the cursor
  }
  if (join) {
    joinPrevious(c);
  } else {
    put(c, w);
  }
  last_ = c;
}

bool Terminal::previousCell(int* px) const {
  int x = wrapNext_ ? x_ : x_ - 1;
  if (x < 0) return false;
  const Line& l = active_->lines[y_];
  if (l.cells[x].width == 0 && x > 0 && l.cells[x - 1].width == 2) x--;
  *px = x;
  return true;
}

void Terminal::joinPrevious(char32_t c) {
  int x;
  if (!previousCell(&x)) return;
  Line& l = active_->lines[y_];
  Cell& cell = l.cells[x];
  if (cell.ch == 0) {
    cell.ch = c;
    return;
  }
  std::string text = l.Content(cell);
  char32_t first = (cell.ch & Cell::kCluster) ? base::DecodeRune(text).rune : cell.ch;
  base::AppendRune(text, c);
  setCluster(l, cell, std::move(text));
  // A pair of regional indicators is one flag, two cells wide.
  if (isRegionalIndicator(first) && isRegionalIndicator(c) && cell.width == 1 && x + 1 < cols_ &&
      !(wrapNext_ && x == x_)) {
    Cell& next = l.cells[x + 1];
    if (next.width == 2 && x + 2 < cols_) l.cells[x + 2] = blank();
    next = Cell{0, cell.link, cell.style, 0};
    cell.width = 2;
    if (x_ + 1 >= cols_) {
      wrapNext_ = autowrap_;
    } else {
      x_++;
    }
  }
}

void Terminal::put(char32_t c, int w) {
  if (w > cols_) w = cols_;
  if (wrapNext_) wrapLine();
  if (w == 2 && x_ == cols_ - 1) {
    if (!autowrap_) return;  // no room, and no line to move to
    Line& l = active_->lines[y_];
    fixWideAt(l, x_, 1);
    l.cells[x_] = Cell{0, link_, pen_, 1};
    wrapLine();
  }
  Line& l = active_->lines[y_];
  if (insert_) {
    std::move_backward(l.cells.begin() + x_, l.cells.end() - w, l.cells.end());
    if (l.cells[cols_ - 1].width == 2) l.cells[cols_ - 1] = blank();
  }
  fixWideAt(l, x_, w);
  l.cells[x_] = Cell{c, link_, pen_, static_cast<uint8_t>(w)};
  if (w == 2) l.cells[x_ + 1] = Cell{0, link_, pen_, 0};
  if (x_ + w >= cols_) {
    x_ = cols_ - 1;
    wrapNext_ = autowrap_;
  } else {
    x_ += w;
  }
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

void Terminal::scrollDown(int n) {
  Screen& s = *active_;
  n = std::min(n, s.bottom - s.top + 1);
  for (int i = 0; i < n; i++) {
    Line gone = std::move(s.lines[s.bottom]);
    std::move_backward(s.lines.begin() + s.top, s.lines.begin() + s.bottom, s.lines.begin() + s.bottom + 1);
    resetLine(gone);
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
  last_ = 0;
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
  last_ = 0;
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
    case '(':
    case ')':
      charset_[seq.inter[0] == '(' ? 0 : 1] = seq.final == '0' ? kGraphics : 0;
      break;
    case '#':
      if (seq.final == '8') {  // DECALN: fill the screen with E
        Style keep = pen_;
        pen_ = Style{};
        for (Line& l : active_->lines) {
          resetLine(l);
          for (Cell& c : l.cells) c.ch = U'E';
        }
        pen_ = keep;
        active_->top = 0;
        active_->bottom = rows_ - 1;
        moveTo(0, 0);
      }
      break;
    default: break;
  }
}

void Terminal::OscDispatch(std::string_view data) {
  last_ = 0;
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
  char32_t repeat = last_;
  last_ = 0;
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
      if (seq.count <= 1) scrollDown(p(0, 1));  // with more parameters it is mouse tracking
      break;
    case 'X': {
      wrapNext_ = false;
      clearLine(active_->lines[y_], x_, x_ + p(0, 1));
      break;
    }
    case 'Z': backTab(p(0, 1)); break;
    case 'b':
      if (repeat != 0) {
        int w = charWidth(repeat);
        for (int i = std::min(p(0, 1), 65535); i > 0 && w > 0; i--) put(repeat, w);
        last_ = repeat;
      }
      break;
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
  bool mouse = std::find(std::begin(kMouseModes), std::end(kMouseModes), mode) != std::end(kMouseModes);
  if (on && mouse) {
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
  pen_ = s.pen;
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
      scrollback_.clear();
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
  Line& l = active_->lines[y_];
  n = std::min(n, cols_ - x_);
  if (l.cells[x_].width == 0) fixWideAt(l, x_, 1);
  std::move_backward(l.cells.begin() + x_, l.cells.end() - n, l.cells.end());
  std::fill(l.cells.begin() + x_, l.cells.begin() + x_ + n, blank());
  if (l.cells[cols_ - 1].width == 2) l.cells[cols_ - 1] = blank();
}

void Terminal::deleteChars(int n) {
  wrapNext_ = false;
  Line& l = active_->lines[y_];
  n = std::min(n, cols_ - x_);
  if (l.cells[x_].width == 0) fixWideAt(l, x_, 1);
  if (x_ + n < cols_ && l.cells[x_ + n].width == 0) l.cells[x_ + n] = blank();
  std::move(l.cells.begin() + x_ + n, l.cells.end(), l.cells.begin() + x_);
  std::fill(l.cells.end() - n, l.cells.end(), blank());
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

// Reads an extended colour (38, 48 or 58) at params[i]; returns the index of its last parameter.
int extendedColor(const Sequence& seq, int i, Color* out) {
  int n = seq.count;
  if (i + 1 < n && seq.sub[i + 1]) {
    // Colon form: 38:5:n, 38:2:r:g:b or 38:2:colourspace:r:g:b.
    int j = i + 1;
    while (j < n && seq.sub[j]) j++;
    int subs = j - i - 1;
    const int* v = seq.values + i + 1;
    if (subs >= 2 && v[0] == 5 && v[1] <= 255) {
      *out = Color::indexed(static_cast<uint8_t>(v[1]));
    } else if (v[0] == 2 && subs >= 4) {
      const int* c = subs >= 5 ? v + 2 : v + 1;
      if (c[0] <= 255 && c[1] <= 255 && c[2] <= 255) {
        *out = Color::rgb(static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[2]));
      }
    }
    return j - 1;
  }
  if (i + 1 >= n) return i;
  int kind = seq.values[i + 1];
  if (kind == 5) {
    if (i + 2 >= n) return n - 1;
    if (seq.values[i + 2] <= 255) *out = Color::indexed(static_cast<uint8_t>(seq.values[i + 2]));
    return i + 2;
  }
  if (kind == 2) {
    if (i + 4 >= n) return n - 1;
    int r = seq.values[i + 2], g = seq.values[i + 3], b = seq.values[i + 4];
    if (r <= 255 && g <= 255 && b <= 255) {
      *out = Color::rgb(static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b));
    }
    return i + 4;
  }
  return i + 1;
}

}  // namespace

void Terminal::sgr(const Sequence& seq) {
  if (seq.count == 0) {
    pen_ = Style{};
    return;
  }
  Style& s = pen_;
  for (int i = 0; i < seq.count; i++) {
    int v = seq.values[i];
    int next = i;  // index of the last parameter this one used
    switch (v) {
      case 0: s = Style{}; break;
      case 1: s.attrs |= kBold; break;
      case 2: s.attrs |= kFaint; break;
      case 3: s.attrs |= kItalic; break;
      case 4:
        if (i + 1 < seq.count && seq.sub[i + 1]) {
          int k = seq.values[i + 1];
          if (k <= 5) s.underline = static_cast<Underline>(k);
          next = i + 1;
        } else {
          s.underline = Underline::Single;
        }
        break;
      case 5: s.attrs |= kBlink; break;
      case 6: s.attrs |= kRapidBlink; break;
      case 7: s.attrs |= kReverse; break;
      case 8: s.attrs |= kConceal; break;
      case 9: s.attrs |= kStrike; break;
      case 21: s.underline = Underline::Double; break;
      case 22: s.attrs &= ~(kBold | kFaint); break;
      case 23: s.attrs &= ~kItalic; break;
      case 24: s.underline = Underline::None; break;
      case 25: s.attrs &= ~(kBlink | kRapidBlink); break;
      case 27: s.attrs &= ~kReverse; break;
      case 28: s.attrs &= ~kConceal; break;
      case 29: s.attrs &= ~kStrike; break;
      case 38: next = extendedColor(seq, i, &s.fg); break;
      case 39: s.fg = Color{}; break;
      case 48: next = extendedColor(seq, i, &s.bg); break;
      case 49: s.bg = Color{}; break;
      case 58: next = extendedColor(seq, i, &s.ul); break;
      case 59: s.ul = Color{}; break;
      default:
        if (v >= 30 && v <= 37) s.fg = Color::basic(static_cast<uint8_t>(v - 30));
        else if (v >= 40 && v <= 47) s.bg = Color::basic(static_cast<uint8_t>(v - 40));
        else if (v >= 90 && v <= 97) s.fg = Color::basic(static_cast<uint8_t>(v - 90 + 8));
        else if (v >= 100 && v <= 107) s.bg = Color::basic(static_cast<uint8_t>(v - 100 + 8));
        break;
    }
    // Sub-parameters that this parameter did not use are skipped.
    i = next;
    while (i + 1 < seq.count && seq.sub[i + 1]) i++;
  }
}

// --- resets and replies ---

void Terminal::fullReset() {
  bool wasAlt = AltScreen();
  std::vector<std::pair<int, bool>> changes;
  for (auto [mode, on] : decModes_) {
    bool def = mode == 7 || mode == 25;
    if (on != def) changes.emplace_back(mode, def);
  }
  pen_ = Style{};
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
  origin_ = insert_ = newline_ = hidden_ = false;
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
  active_->top = 0;
  active_->bottom = rows_ - 1;
  pen_ = Style{};
  active_->saved = Saved{};
  charset_[0] = charset_[1] = 0;
  gl_ = 0;
}

void Terminal::reply(std::string_view s) {
  if (onReply) onReply(s);
}

}  // namespace dovrel::vt
