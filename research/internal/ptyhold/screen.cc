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

// The mouse tracking modes, of which one at most is on: in the browser, resetting any of them turns
// tracking off, so a repaint leaves out the resets of the others while one is on.
constexpr int kMouseModes[] = {9, 1000, 1002, 1003};

bool isMouseMode(int mode) { return std::find(std::begin(kMouseModes), std::end(kMouseModes), mode) != std::end(kMouseModes); }

void appendMode(std::string& b, int mode, bool on) {
  b += "\x1b[?";
  appendNumber(b, mode);
  b += on ? 'h' : 'l';
}

}  // namespace

void writeLine(std::string& b, const vt::Terminal& em, const vt::Line& line, bool plain, bool autowrap) {
  const std::vector<vt::Cell>& cells = line.cells;
  const size_t n = cells.size();
  static const vt::Style kEmpty;
  auto styleOf = [&](const vt::Cell& c) -> const vt::Style& { return plain ? kEmpty : c.style; };
  auto linkOf = [&](const vt::Cell& c) -> uint32_t { return plain ? 0 : c.link; };
  auto blank = [&](const vt::Cell& c) {
    return styleOf(c).empty() && linkOf(c) == 0 && (!line.HasContent(c) || line.IsSpace(c));
  };
  // Cells that printing from left to right cannot make: a zero-width character with nothing to
  // join, a second half away from its first, a wide character without its second half.
  auto orphanMark = [&](size_t i) { return cells[i].width == 0 && line.HasContent(cells[i]); };
  auto orphanHalf = [&](size_t i) {
    return cells[i].width == 0 && !line.HasContent(cells[i]) && (i == 0 || cells[i - 1].width != 2);
  };
  auto halfless = [&](size_t i) {
    return cells[i].width == 2 && i + 2 < n + 1 && i + 1 < n &&
           (cells[i + 1].width != 0 || line.HasContent(cells[i + 1]));
  };
  auto unusual = [&](size_t i) { return orphanMark(i) || orphanHalf(i) || halfless(i); };

  size_t end = n;
  while (end > 0 && blank(cells[end - 1]) && !unusual(end - 1)) end--;

  vt::Style pen;
  uint32_t link = 0;
  int pending = 0;
  bool moved = false;  // the cursor is not where the next cell goes
  auto setLink = [&](uint32_t l) {
    if (l == link) return;
    const vt::Hyperlink* h = em.Link(l);
    if (h == nullptr) {
      b += "\x1b]8;;\x07";
    } else {
      b += "\x1b]8;";
      b += h->params;
      b += ';';
      b += h->url;
      b += '\x07';
    }
    link = l;
  };
  auto setPen = [&](const vt::Style& s) {
    vt::AppendSgrChange(b, pen, s);
    pen = s;
  };
  auto column = [&](size_t col) {  // 0-based column
    b += "\x1b[";
    appendNumber(b, static_cast<int>(col) + 1);
    b += 'G';
  };
  auto content = [&](const vt::Cell& c) {
    if (line.HasContent(c)) {
      line.AppendContent(b, c);
    } else {
      b += ' ';
    }
  };

  for (size_t i = 0; i < end; i++) {
    const vt::Cell& c = cells[i];
    if (c.width == 0 && !line.HasContent(c) && i >= 1 && cells[i - 1].width == 2) continue;
    if (orphanHalf(i) && i >= 2) {
      // A wide character printed over the cell before, then an insert on its second half (which
      // empties the first) and a delete that closes the gap leave the half alone.
      pending = 0;
      setLink(linkOf(c));
      setPen(styleOf(c));
      column(i - 1);
      b += "\xe4\xb8\x80";
      vt::Style fill;
      fill.bg = styleOf(cells[i - 1]).bg;
      setPen(fill);
      column(i);
      b += "\x1b[@";
      setPen(kEmpty);
      column(i - 1);
      b += "\x1b[P";
      moved = true;
      continue;
    }
    if (halfless(i) && i + 2 <= n - 1 + 1 && n >= 2) {
      // With autowrap off, the cell after a wide character on the last two columns overwrites its
      // second half without touching the first; a delete then moves the pair into place.
      const vt::Cell& next = cells[i + 1];
      pending = 0;
      b += "\x1b[?7l";
      setLink(linkOf(c));
      setPen(styleOf(c));
      column(n - 2);
      content(c);
      setLink(linkOf(next));
      setPen(styleOf(next));
      if (next.width == 1) {
        content(next);
      } else {
        b += ' ';
      }
      if (autowrap) b += "\x1b[?7h";
      if (i + 2 < n) {
        setPen(kEmpty);
        column(i);
        b += "\x1b[";
        appendNumber(b, static_cast<int>(n - 2 - i));
        b += 'P';
      }
      moved = true;
      i++;
      continue;
    }
    if (!orphanMark(i) && blank(c) && pen.empty() && link == 0) {
      pending++;
      continue;
    }
    if (moved || orphanMark(i)) {
      // A zero-width character with nothing to join is printed right after a cursor move, which
      // leaves nothing for it to join.
      column(i);
      moved = false;
    } else if (pending > 4) {
      b += "\x1b[";
      appendNumber(b, pending);
      b += 'C';
    } else {
      b.append(pending, ' ');
    }
    pending = 0;
    setLink(linkOf(c));
    setPen(styleOf(c));
    content(c);
  }
  if (link != 0) b += "\x1b]8;;\x07";
  if (!pen.empty()) b += "\x1b[m";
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
  bool tracking = mouseTrackingLocked();
  for (const trackedMode& m : trackedModes) {
    bool on = isOnLocked(m.mode);
    if (!on && tracking && isMouseMode(m.mode)) continue;
    appendMode(b, m.mode, on);
  }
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

bool screen::mouseTrackingLocked() const {
  return std::any_of(std::begin(kMouseModes), std::end(kMouseModes), [&](int m) { return isOnLocked(m); });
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
  bool tracking = mouseTrackingLocked();
  for (const trackedMode& m : trackedModes) {
    bool on = isOnLocked(m.mode);
    if (!on && tracking && isMouseMode(m.mode)) continue;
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
  appendCursor(b, cur.x + 1, cur.y + 1);
  int k = cur.shape == vt::CursorShape::Block ? 1 : cur.shape == vt::CursorShape::Underline ? 3 : 5;
  if (cur.steady) k++;
  b += "\x1b[";
  appendNumber(b, k);
  b += " q";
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
