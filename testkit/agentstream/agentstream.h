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

namespace dovrel::agentstream {

struct Options {
  int cols = 80;
  int rows = 24;
  bool wide = true;        // CJK, emoji and combining characters
  bool clusters = false;   // emoji joined by ZWJ and flags (multi-code-point clusters of width 2)
  bool links = true;       // OSC 8 hyperlinks
  bool altScreen = true;   // full-screen episodes on the alternate screen
  bool rapidBlink = true;  // SGR 6, which not every terminal keeps
};

// Returns at least bytes bytes of output (ending after the piece that passed the count).
std::string Generate(uint64_t seed, size_t bytes, const Options& o = {});

}  // namespace dovrel::agentstream
