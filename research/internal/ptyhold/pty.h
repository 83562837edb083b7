// Starting a program on a new pseudo-terminal.
//
// The child gets a new session (its pid is also its process group id), the terminal as its
// controlling terminal and as standard input, output and error, exactly the environment given,
// and no other descriptor of ours.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/process.h"

namespace dovrel::ptyhold {

// What to start. A program name without "/" is looked up in this process's PATH.
struct PtyCommand {
  std::vector<std::string> argv;
  std::string dir;               // working directory; empty keeps ours
  std::vector<std::string> env;  // "name=value" entries: the whole environment
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// A started child and the controller side of its terminal.
struct PtyChild {
  base::Process process;
  base::UniqueFd ptmx;
};

// Starts cmd on a new pseudo-terminal. Fails when the terminal cannot be made or the program
// cannot be started; nothing is left running then.
base::Result<PtyChild> StartOnPty(const PtyCommand& cmd);

// Sets the terminal's window size (no pixel size).
base::Status SetWindowSize(int ptmx, uint16_t cols, uint16_t rows);

}  // namespace dovrel::ptyhold
