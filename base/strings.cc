/*
 * Reads and rewrites UTF-8 text one character at a time, tolerating malformed input. Most of it
 * rests on the decoders, which return a character and its byte length: 1 for a byte that fits no
 * valid sequence, 0 for empty input, so a loop over a non-empty string advances. Character
 * categories and non-ASCII case mapping come from utf8proc. Trimming, cutting and splitting return
 * views into the caller's string, which must outlive them; functions that change text build a new
 * string.
 */
#include "base/strings.h"

#include <utf8proc.h>

namespace base {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The range the second byte must fall in for a lead byte, which keeps out overlong forms,
// surrogates and code points above U+10FFFF.
struct SecondRange {
  unsigned char lo, hi;
};

// The bytes just outside the narrowed ranges show the reason: E0 9F would encode less than 0x800,
// ED A0 starts the surrogates at U+D800, F0 8F stays below 0x10000 and F4 90 reaches 0x110000.
SecondRange SecondByteRange(unsigned char lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

utf8proc_category_t Category(char32_t r) {
  // Surrogates and values past the last code point count as unassigned, which falls outside the
  // ranges used below.
  if (!ValidRune(r)) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

// Depends on the order of utf8proc's enum, where related categories are adjacent: LU to LO covers
// the letters, ND to NO the numbers.
bool InCategories(char32_t r, utf8proc_category_t lo, utf8proc_category_t hi) {
  utf8proc_category_t c = Category(r);
  return c >= lo && c <= hi;
}

// Returns true iff cutset holds r; an invalid byte in cutset stands for U+FFFD.
bool CutsetHas(std::string_view cutset, char32_t r) {
  while (!cutset.empty()) {
    DecodedRune d = DecodeRune(cutset);
    if (d.rune == r) return true;
    cutset.remove_prefix(d.size);
  }
  return false;
}

// Maps every character of s through f; invalid bytes become U+FFFD.
template <typename F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unsigned char c = s[0];
    if (c < 0x80) {
      // Writes one byte, so f must map ASCII to ASCII, as both case functions do.
      out.push_back(static_cast<char>(f(c)));
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    AppendRune(out, f(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

const char kLowerHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Comes before the printable test, since the quote and the backslash are printable and would
  // pass through bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (!ValidRune(r)) {
    out += "\\u";
    AppendHex(out, kRuneError, 4);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t size;
  char32_t r;
  // C0 and C1 could begin nothing but overlong forms, and F5 upwards would exceed U+10FFFF, so
  // they fall to the last branch along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    r = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    r = b0 & 0x07;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < size) {
    // A cut-short sequence is still one invalid byte at a time.
    return {kRuneError, 1};
  }
  SecondRange range = SecondByteRange(b0);
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < range.lo || b1 > range.hi) return {kRuneError, 1};
  // Appends six payload bits per byte: for E2 82 AC, r goes from 2 to 0x82 to 0x20AC.
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, size};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRune(s.substr(start, end - start));
  // The sequence found must end exactly where s ends. For A followed by 80, the scan stops at A,
  // whose length 1 falls short, so 80 is reported as one invalid byte.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so the replacement character goes out
  // instead.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // Length 1 past the ASCII check means an invalid byte; a genuine U+FFFD has length 3 and
    // passes.
    if (d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// An invalid byte counts as one character, so a cut-short E2 82 counts as two.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<unsigned char>(s[0]) < 0x80 ? 1 : DecodeRune(s).size);
    ++n;
  }
  return n;
}

// Collapses a run of invalid bytes into one replacement: a, FF, FE, b with ? becomes a?b.
std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid_run = false;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.size == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      if (!in_invalid_run) out.append(replacement);
      in_invalid_run = true;
    } else {
      out.append(s.substr(0, d.size));
      in_invalid_run = false;
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool IsPrint(char32_t r) {
  // The plain space is a separator by category, so it needs its own test; other spaces, such as
  // U+00A0, are not printable.
  if (r == ' ') return true;
  return InCategories(r, UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_SO);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }
bool IsFormat(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_CF; }
bool IsLetter(char32_t r) { return InCategories(r, UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_LO); }
bool IsUpper(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_LU; }
bool IsLower(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_LL; }
bool IsDigit(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_ND; }
bool IsNumber(char32_t r) { return InCategories(r, UTF8PROC_CATEGORY_ND, UTF8PROC_CATEGORY_NO); }
bool IsPunct(char32_t r) { return InCategories(r, UTF8PROC_CATEGORY_PC, UTF8PROC_CATEGORY_PO); }

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // U+00DF has no simple upper-case mapping; utf8proc maps it to U+1E9E anyway.
  if (!ValidRune(r) || r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune x = DecodeRune(a);
    DecodedRune y = DecodeRune(b);
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
    if (x.rune == y.rune) continue;
    // Both directions are needed: the Kelvin sign U+212A meets k in lower case alone, and the long
    // s U+017F meets s in upper case alone.
    if (ToLowerRune(x.rune) == ToLowerRune(y.rune)) continue;
    if (ToUpperRune(x.rune) == ToUpperRune(y.rune)) continue;
    return false;
  }
  return a.empty() && b.empty();
}

// Invalid bytes decode to U+FFFD, which is no space, so trimming stops at them.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune) || d.size == 0) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// cutset is a set of characters, not a prefix: xyxa with cutset xy gives a.
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!CutsetHas(cutset, d.rune)) break;
    s.remove_prefix(d.size);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!CutsetHas(cutset, d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // npos means that no field is open. For two blanks, a, a blank and bc, start becomes 2, npos and
  // 4, so runs of blanks yield no empty fields.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// A negative n sets no limit; a positive n gives at most n pieces, the last holding the unsplit
// rest: a,b,c at commas with n 2 gives a and b,c. An empty sep splits between characters.
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  if (sep.empty()) {
    while (!s.empty()) {
      if (n > 0 && out.size() + 1 == static_cast<size_t>(n)) {
        out.push_back(s);
        break;
      }
      size_t size = DecodeRune(s).size;
      out.push_back(s.substr(0, size));
      s.remove_prefix(size);
    }
    return out;
  }
  while (n < 0 || out.size() + 1 < static_cast<size_t>(n)) {
    size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.push_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  out.push_back(s);
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

// Splits at the first sep: a=b=c at = gives a and b=c. Without a match, the whole of s comes first
// and the flag is false.
CutResult Cut(std::string_view s, std::string_view sep) {
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view replacement) {
  std::string out;
  if (old.empty()) {
    // An empty old matches before, between and after the characters: ab with - becomes -a-b-.
    out.append(replacement);
    while (!s.empty()) {
      size_t size = DecodeRune(s).size;
      out.append(s.substr(0, size));
      out.append(replacement);
      s.remove_prefix(size);
    }
    return out;
  }
  while (true) {
    size_t i = s.find(old);
    if (i == std::string_view::npos) break;
    out.append(s.substr(0, i));
    out.append(replacement);
    // Resumes behind the match, so replacements are not searched again: in aaa, turning aa into b
    // gives ba.
    s.remove_prefix(i + old.size());
  }
  out.append(s);
  return out;
}

std::string_view CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < s.size(); ++count) i += DecodeRune(s.substr(i)).size;
  return s.substr(0, i);
}

std::string_view CutBytes(std::string_view s, size_t budget) {
  if (s.size() <= budget) return s;
  // Find the last lead byte before the cut; when the character it starts reaches past the cut,
  // cut before it. Stray continuation bytes are characters of their own and may be cut between.
  size_t lim = budget >= 3 ? budget - 3 : 0;
  // For 61 E2 82 AC with budget 3, 82 is skipped, E2 at index 1 needs bytes up to 4, and the cut
  // moves back to 1.
  for (size_t start = budget; start > lim;) {
    --start;
    if (IsContinuation(static_cast<unsigned char>(s[start]))) continue;
    if (start + DecodeRune(s.substr(start)).size > budget) return s.substr(0, start);
    break;
  }
  return s.substr(0, budget);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // Length separates a broken byte, shown by its own hex value, from a genuine U+FFFD, which is
    // printable and is copied.
    if (d.size == 1 && d.rune == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r) {
  // Replaced up front, so a surrogate comes out as the printable U+FFFD, not as an escape.
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace base
