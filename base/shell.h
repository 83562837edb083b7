// Quoting for the POSIX shell, for the few commands that must go through `sh -c`.
//
// Pure functions; safe to call from several threads.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Returns s as one word for a POSIX shell: in single quotes, each "'" written as '\''. Whatever s
// holds (blanks, ";", "$", quotes, line feeds), the shell reads it back as exactly s.
std::string ShellQuote(std::string_view s);

}  // namespace base
