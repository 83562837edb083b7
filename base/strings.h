// Text helpers with the exact rules of the peers' text handling.
//
// Strings are UTF-8 byte strings that may hold invalid bytes. Decoding follows one rule everywhere:
// a byte that does not start a valid, shortest-form encoding of a code point up to U+10FFFF (no
// surrogates) decodes as U+FFFD and advances one byte. Character classes are Unicode general
// categories (utf8proc); white space is the Unicode White_Space set. Quote() produces the same text
// as the peers' quoting of strings in messages, byte for byte.
//
// All functions are pure and may be called from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base {

// The replacement character, which stands for an invalid byte.
inline constexpr char32_t kRuneError = 0xFFFD;
// The largest code point.
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded character: its code point and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  size_t size;
};

// Decodes the first character of s; an invalid byte gives {kRuneError, 1}, an empty s {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view s);

// Decodes the last character of s with the same rules as DecodeRune.
DecodedRune DecodeLastRune(std::string_view s);

// Returns true iff r is a code point that UTF-8 may encode (not a surrogate, at most U+10FFFF).
bool ValidRune(char32_t r);

// Appends the UTF-8 encoding of r to out; an invalid r is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Returns the UTF-8 encoding of r (U+FFFD for an invalid r).
std::string EncodeRune(char32_t r);

// Returns true iff s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// Returns the number of characters in s; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// Returns s with each run of consecutive invalid bytes replaced by replacement (once per run).
// An empty replacement removes invalid bytes.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");

// Character classes. Invalid code points belong to none of them.

// Returns true iff r is a letter, mark, number, punctuation or symbol, or U+0020 (no other space).
bool IsPrint(char32_t r);
// Returns true iff r is Unicode white space (tab, LF, VT, FF, CR, space, U+0085, U+00A0, Zs, ...).
bool IsSpace(char32_t r);
// Returns true iff r is a control character (U+0000-U+001F, U+007F-U+009F).
bool IsControl(char32_t r);
// Returns true iff r is a format character (category Cf, e.g. U+200B, U+FEFF).
bool IsFormat(char32_t r);
// Returns true iff r is a letter (category L).
bool IsLetter(char32_t r);
// Returns true iff r is an upper-case letter (category Lu).
bool IsUpper(char32_t r);
// Returns true iff r is a lower-case letter (category Ll).
bool IsLower(char32_t r);
// Returns true iff r is a decimal digit (category Nd).
bool IsDigit(char32_t r);
// Returns true iff r is a number (category N).
bool IsNumber(char32_t r);
// Returns true iff r is punctuation (category P).
bool IsPunct(char32_t r);

// Returns the simple lower-case mapping of r (r itself when it has none).
char32_t ToLowerRune(char32_t r);
// Returns the simple upper-case mapping of r (r itself when it has none).
char32_t ToUpperRune(char32_t r);

// Returns s with every character lower-cased; each invalid byte becomes U+FFFD.
std::string ToLower(std::string_view s);
// Returns s with every character upper-cased; each invalid byte becomes U+FFFD.
std::string ToUpper(std::string_view s);

// Returns true iff a and b are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Returns s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Returns s without the leading and trailing characters that occur in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);
// Returns s without the leading characters that occur in cutset.
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
// Returns s without the trailing characters that occur in cutset.
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// Returns s without prefix when s starts with it, else s.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
// Returns s without suffix when s ends with it, else s.
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// Returns the words of s: the non-empty pieces between runs of Unicode white space.
std::vector<std::string_view> Fields(std::string_view s);

// Returns the pieces of s between the separators (an empty s gives one empty piece). An empty sep
// splits s into its characters, each invalid byte on its own (an empty s then gives no pieces).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Like Split, but with at most n pieces (the last holds the unsplit rest); n < 0 means no limit,
// n == 0 gives no pieces.
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n);

// The result of Cut: the text before and after the first separator, and whether there was one.
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};

// Splits s around the first sep; without sep, before is s and after is empty.
CutResult Cut(std::string_view s, std::string_view sep);

// Returns the parts joined by sep. A single text is no range of parts here, so that Join(dir,
// name) of base/files.h is chosen for two texts when both headers are included.
template <typename Range>
  requires(!std::is_convertible_v<const Range&, std::string_view>)
std::string Join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out.append(sep);
    out.append(std::string_view(p));
    first = false;
  }
  return out;
}

// Returns s with every non-overlapping old replaced by replacement. An empty old matches at the
// start and after each character.
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view replacement);

// Returns the first n characters of s (all of s when it has fewer). An invalid byte counts as one
// character and is kept as it is.
std::string_view CutRunes(std::string_view s, size_t n);

// Returns the longest prefix of s of at most budget bytes that does not end inside a multi-byte
// character.
std::string_view CutBytes(std::string_view s, size_t budget);

// Returns s as a double-quoted literal: printable characters as they are; \a \b \f \n \r \t \v
// \\ \" escapes; \xNN for an invalid byte and for other ASCII controls; \uNNNN or \UNNNNNNNN
// (lower-case hex) for other non-printable characters.
std::string Quote(std::string_view s);

// Returns r as a single-quoted literal with the escapes of Quote ("'" is escaped, '"' is not);
// an invalid r is written as U+FFFD.
std::string QuoteRune(char32_t r);

}  // namespace base
