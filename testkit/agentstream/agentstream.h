// agentstream: terminal output shaped like an agent program's, for tests and benchmarks.
//
// Generate writes what a coding agent's terminal interface writes: status lines redrawn in place,
// frames erased and drawn again line by line, coloured and faint text in basic, 256 and true
// colours, underline styles and colours, hyperlinks over file names, long lines that wrap, wide
// and combining characters and emoji, tabs, erase/insert/delete, scroll regions and now and then a
// full-screen program on the alternate screen. The same seed gives the same bytes.
//
// Pure functions; may be called from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dovrel::agentstream {

struct Options {
  int cols = 80;
  int rows = 24;
  bool wide = true;        // CJK, emoji and combining characters
  bool clusters = false;   // emoji sequences: ZWJ, skin tones, flags
  bool links = true;       // OSC 8 hyperlinks
  bool altScreen = true;   // full-screen episodes on the alternate screen
  bool rapidBlink = true;  // SGR 6, which not every terminal keeps
};

// Returns at least bytes bytes of output (ending after the piece that passed the count).
std::string Generate(uint64_t seed, size_t bytes, const Options& o = {});

// The kinds of output Edgy mixes, by name: text, wide, emoji, marks (combining and other
// zero-width characters, also with nothing to join), moves, edits (insert, delete, erase, repeat),
// columns (scrolling and inserting columns), modes (autowrap, insert, origin, reverse wraparound,
// alternate screens, mouse, ...), align (ESC#8), sgr (colours in long, short and colon forms,
// out-of-range values, overline), region, links, charset (DEC graphics and national sets in G0-G3,
// shifts), protect (protected cells and selective erase), tabs, resets, junk (invalid UTF-8, C1
// controls, DEL, unknown, broken and cut-off sequences and strings), origin (origin mode) and
// restore (cursor restores: ESC 8, CSI u, modes 1048 and 1049 reset).
inline constexpr const char* kEdgyKinds[] = {"text",   "wide",    "emoji",   "marks", "moves",  "edits",
                                             "columns", "modes",  "align",   "sgr",   "region", "links",
                                             "charset", "protect", "tabs",   "resets", "junk",  "origin",
                                             "restore"};

// Returns at least bytes bytes of output that mixes every kind of kEdgyKinds in small pieces,
// dense in the corner cases of a screen of cols x rows: wide characters cut by edits and margins,
// zero-width characters after moves and sequences, wraps with autowrap off. The same seed gives
// the same bytes.
std::string Edgy(uint64_t seed, size_t bytes, int cols, int rows);

}  // namespace dovrel::agentstream
