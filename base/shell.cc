/*
 * Quotes in one pass: it's becomes 'it'\''s', adjacent pieces the shell joins into one word.
 */
#include "base/shell.h"

namespace base {

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace base
