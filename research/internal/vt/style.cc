/*
 * Turns the difference between two cell styles into the shortest list of SGR parameters this code
 * knows for it. AppendSgrChange compares the styles field by field, and the builder joins the
 * resulting codes into one sequence, opened by the first parameter and closed by finish. Colours
 * come first, then codes that switch attributes off, then those that switch them on.
 */
#include "research/internal/vt/style.h"

#include <fmt/format.h>

namespace dovrel::vt {
namespace {

// Adds one parameter (or a ;-joined group) to the sequence being built.
class sgrBuilder {
 public:
  explicit sgrBuilder(std::string& out) : out_(out) {}
  void add(int n) {
    sep();
    fmt::format_to(std::back_inserter(out_), "{}", n);
  }
  void add(const char* s) {
    sep();
    out_ += s;
  }
  // Basic colours use the short codes: with bases 30 and 90, colour 1 gives 31 and colour 9 gives
  // 90 + 9 - 8 = 91.
  void color(const Color& c, int base, int brightBase, int ext, int none) {
    switch (c.kind) {
      case Color::Kind::None: add(none); break;
      case Color::Kind::Basic: add(c.r < 8 ? base + c.r : brightBase + c.r - 8); break;
      case Color::Kind::Indexed:
        sep();
        fmt::format_to(std::back_inserter(out_), "{};5;{}", ext, c.r);
        break;
      case Color::Kind::RGB:
        sep();
        fmt::format_to(std::back_inserter(out_), "{};2;{};{};{}", ext, c.r, c.g, c.b);
        break;
    }
  }
  void underlineColor(const Color& c) {
    switch (c.kind) {
      case Color::Kind::None: add(59); break;
      // Underline colours have no short codes, so a basic colour is written by its palette number,
      // as 58;5;n.
      case Color::Kind::Basic:
      case Color::Kind::Indexed:
        sep();
        fmt::format_to(std::back_inserter(out_), "58;5;{}", c.r);
        break;
      case Color::Kind::RGB:
        sep();
        fmt::format_to(std::back_inserter(out_), "58;2;{};{};{}", c.r, c.g, c.b);
        break;
    }
  }
  void finish() {
    // With no parameter added nothing may be written, since a bare m would print as text.
    if (started_) out_ += 'm';
  }

 private:
  void sep() {
    if (!started_) {
      out_ += "\x1b[";
      started_ = true;
    } else {
      out_ += ';';
    }
  }
  std::string& out_;
  bool started_ = false;
};

}  // namespace

void AppendSgrChange(std::string& out, const Style& a, const Style& b) {
  if (a == b) return;
  if (b.empty()) {
    out += "\x1b[m";
    return;
  }
  sgrBuilder s(out);
  if (a.fg != b.fg) s.color(b.fg, 30, 90, 38, 39);
  if (a.bg != b.bg) s.color(b.bg, 40, 100, 48, 49);
  if (a.ul != b.ul) s.underlineColor(b.ul);

  uint16_t changed = a.attrs ^ b.attrs;
  auto wentOff = [&](uint16_t bits) { return (changed & bits & ~b.attrs) != 0; };
  // 22 and 25 each turn off two attributes, so the one that stays on must be turned on again.
  if (wentOff(kBold | kFaint)) {
    changed |= kBold | kFaint;
    s.add(22);
  }
  if (wentOff(kItalic)) s.add(23);
  bool ulChanged = a.underline != b.underline;
  if (ulChanged && b.underline == Underline::None) s.add(24);
  if (wentOff(kBlink | kRapidBlink)) {
    changed |= kBlink | kRapidBlink;
    s.add(25);
  }
  if (wentOff(kReverse)) s.add(27);
  if (wentOff(kConceal)) s.add(28);
  if (wentOff(kStrike)) s.add(29);
  if (wentOff(kOverline)) s.add(55);

  // Must follow the off codes, because 22 would also clear a freshly set 1 or 2. From bold and
  // faint to faint alone, changed was widened to both bits, so the output is 22;2.
  uint16_t on = changed & b.attrs;
  if (on & kBold) s.add(1);
  if (on & kFaint) s.add(2);
  if (on & kItalic) s.add(3);
  if (ulChanged && b.underline == Underline::Single) s.add(4);
  if (on & kBlink) s.add(5);
  if (on & kRapidBlink) s.add(6);
  if (on & kReverse) s.add(7);
  if (on & kConceal) s.add(8);
  if (on & kStrike) s.add(9);
  if (on & kOverline) s.add(53);
  if (ulChanged) {
    switch (b.underline) {
      // The colon keeps the style a sub-parameter of 4; written 4;2 it would mean underline and
      // faint.
      case Underline::Double: s.add("4:2"); break;
      case Underline::Curly: s.add("4:3"); break;
      case Underline::Dotted: s.add("4:4"); break;
      case Underline::Dashed: s.add("4:5"); break;
      default: break;
    }
  }
  s.finish();
  // Protection is not an SGR attribute, so it needs its own sequence after the closing m.
  if ((a.attrs ^ b.attrs) & kProtected) out += b.has(kProtected) ? "\x1b[1\"q" : "\x1b[0\"q";
}

}  // namespace dovrel::vt
