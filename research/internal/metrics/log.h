// A run's output.log as people read it: its last lines, cleaned of what only a terminal acts on.
// Log text reaches people and agents as a record, never as terminal commands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovrel::metrics {

// Returns text as a terminal would have left it, line by line (a line feed ends every sequence
// and stays): of a line redrawn with carriage returns only its last state that shows something;
// control sequences (ESC [ … final byte), string commands (ESC ] and its kin, to the first BEL or
// ESC \) and other escapes dropped; so are control characters but tab. An escape that its line
// ends before finishing takes the rest of the line with it.
std::string StripTerminal(std::string_view text);

// Returns the last n non-blank lines of the last 8 KiB of a log, each cleaned by StripTerminal and
// trimmed at its end, at most 300 characters ("…" in front when cut); "" when the path is no
// regular file (a FIFO is not waited on) or cannot be read.
std::string LogTail(const std::string& path, size_t n);

}  // namespace dovrel::metrics
