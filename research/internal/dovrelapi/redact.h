// Display redaction: command lines and texts made safe and short enough to show to people.
//
// Agents run shell commands and people watch them. DisplayLine turns a command into one line with
// its passwords, tokens, keys, cookies and credentials replaced by a mark, cut to 120 characters;
// OneLine reduces any text to its first visible line. Only the text shown changes: the command
// and whatever is stored about it stay as they are. Where a secret cannot be told from a harmless
// word of the same shape (a long commit id, a long mixed word), the word is hidden.
//
// The masking rules are fixed regular expressions compiled once, on first use. Both functions are
// pure and may be called from any number of threads at once.
#pragma once

#include <string>
#include <string_view>

namespace dovrel::dovrelapi {

// What every hidden value is replaced by: three U+2022 BULLET characters.
inline constexpr std::string_view kRedactionMark = "\u2022\u2022\u2022";

// Returns the first line of text that has a visible character, cleaned: control and format
// characters dropped, runs of white space made one space, none at either end, each invalid UTF-8
// byte shown as U+FFFD. A line of more than max characters (code points) becomes its first max-1
// characters and "…". Empty when max < 1 or no line has a visible character.
std::string OneLine(std::string_view text, int max);

// Returns the display form of a command line: its first visible line (at most 16,384 characters
// are looked at) with every secret the masking rules find replaced by kRedactionMark, cut to 120
// characters. Empty when the command has no visible character.
std::string DisplayLine(std::string_view command);

// For tests: DisplayLine running every rule, without skipping the rules that cannot match.
std::string displayLineAllRules(std::string_view command);

}  // namespace dovrel::dovrelapi
