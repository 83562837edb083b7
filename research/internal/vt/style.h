// Cell styles of the terminal emulator: colours, attributes and their SGR form.
//
// Plain values; every function is pure and may be called from several threads.
#pragma once

#include <cstdint>
#include <string>

namespace dovrel::vt {

// A foreground, background or underline colour. Basic colours keep the form the program chose
// (SGR 31 is Basic 1, SGR 38;5;1 is Indexed 1), so a repaint gives a terminal the same cells.
struct Color {
  enum class Kind : uint8_t { None, Basic, Indexed, RGB };
  Kind kind = Kind::None;
  uint8_t r = 0;  // Basic (0-15) or Indexed (0-255) colour number, or the red component
  uint8_t g = 0;
  uint8_t b = 0;

  static constexpr Color basic(uint8_t n) { return {Kind::Basic, n, 0, 0}; }
  static constexpr Color indexed(uint8_t n) { return {Kind::Indexed, n, 0, 0}; }
  static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {Kind::RGB, r, g, b}; }
  bool none() const { return kind == Kind::None; }
  bool operator==(const Color&) const = default;
};

enum class Underline : uint8_t { None, Single, Double, Curly, Dotted, Dashed };

// Attribute bits of a style.
enum Attr : uint16_t {
  kBold = 1 << 0,
  kFaint = 1 << 1,
  kItalic = 1 << 2,
  kBlink = 1 << 3,  // slow blink
  kRapidBlink = 1 << 4,
  kReverse = 1 << 5,
  kConceal = 1 << 6,
  kStrike = 1 << 7,
  kOverline = 1 << 8,
  kProtected = 1 << 9,  // kept by a selective erase (DECSCA); not drawn
};

// The look of one cell.
struct Style {
  Color fg, bg, ul;  // ul: underline colour
  uint16_t attrs = 0;
  Underline underline = Underline::None;

  // Returns true iff the style is the terminal's default (no colour, no attribute).
  bool empty() const { return *this == Style{}; }
  bool has(Attr a) const { return (attrs & a) != 0; }
  bool operator==(const Style&) const = default;
};

// Appends the SGR sequence that changes the pen from style a to style b: nothing when they are
// equal, ESC[m when b is empty, else one ESC[...m with only the changes, followed by the DECSCA
// sequence when only protection changes (SGR 0 clears it with the rest).
void AppendSgrChange(std::string& out, const Style& a, const Style& b);

}  // namespace dovrel::vt
