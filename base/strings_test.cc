/*
 * Checks the text helpers by example, from decoding and repair through quoting, character classes
 * and case mapping to trimming, splitting and cutting. The tests share no state and can run in any
 * order. Larger ones loop over a table of inputs and wanted results. Invalid input is spelled with
 * \x escapes, and a literal is broken in two, as in "\xff" "b", where the next letter would
 * otherwise be read as one more hex digit.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

using Views = std::vector<std::string_view>;

// The rows sit at the edges of the valid ranges: C2 80 is the smallest two-byte form, while C1 BF
// would spell U+007F, which fits one byte. The size tells a real U+FFFD (3) from an invalid byte
// (1) and from the end of the text (0).
TEST(DecodeRune, FollowsShortestFormRules) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc2\x80", 0x80, 2},
      {"\xef\xbf\xbd", kRuneError, 3},      // a real U+FFFD is three bytes
      {"\xf0\x9f\x98\x80x", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc1\xbf", kRuneError, 1},          // overlong two-byte form
      {"\xe0\x9f\xbf", kRuneError, 1},      // overlong three-byte form
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe6\x97", kRuneError, 1},          // cut short
      {"\x80", kRuneError, 1},              // stray continuation byte
      {"\xf5\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
}

TEST(DecodeLastRune, FindsTheLastCharacter) {
  EXPECT_EQ(DecodeLastRune("a\xe6\x97\xa5").rune, 0x65E5u);
  EXPECT_EQ(DecodeLastRune("a\xe6\x97\xa5").size, 3u);
  // 97 is a continuation byte with no complete character around it, so it counts alone: size 1,
  // not 2.
  EXPECT_EQ(DecodeLastRune("\xe6\x97").size, 1u);
  EXPECT_EQ(DecodeLastRune("\x80\x80\x80\x80\x80").rune, kRuneError);
  EXPECT_EQ(DecodeLastRune("").size, 0u);
}

TEST(AppendRune, EncodesAndReplacesInvalid) {
  EXPECT_EQ(EncodeRune('a'), "a");
  EXPECT_EQ(EncodeRune(0xE9), "\xc3\xa9");
  EXPECT_EQ(EncodeRune(0x10FFFF), "\xf4\x8f\xbf\xbf");
  EXPECT_EQ(EncodeRune(0xD800), "\uFFFD");
  EXPECT_EQ(EncodeRune(0x110000), "\uFFFD");
}

// RuneCount counts invalid bytes one by one while ToValidUTF8 merges a run, so the two can differ:
// "a\xff\xfe" "b" counts 4 characters, but its repaired text has 3.
TEST(ValidUTF8, CountsAndRepairs) {
  struct Case {
    std::string_view in;
    bool valid;
    size_t runes;
    std::string_view repaired;  // ToValidUTF8 with the default replacement
    std::string_view removed;   // ToValidUTF8 with ""
  };
  const Case cases[] = {
      {"", true, 0, "", ""},
      {"héllo 日本 😀", true, 10, "héllo 日本 😀", "héllo 日本 😀"},
      {"a\xff" "b", false, 3, "a\uFFFD" "b", "ab"},
      {"a\xff\xfe" "b", false, 4, "a\uFFFD" "b", "ab"},            // one replacement per run
      {"a\xff" "b\xfe", false, 4, "a\uFFFD" "b\uFFFD", "ab"},
      {"\xe6\x97", false, 2, "\uFFFD", ""},                        // cut-short character
      {"\xed\xa0\x80", false, 3, "\uFFFD", ""},                    // surrogate
      {"x\xef\xbf\xbd", true, 2, "x\xef\xbf\xbd", "x\xef\xbf\xbd"},  // real U+FFFD is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.repaired) << Quote(c.in);
    EXPECT_EQ(ToValidUTF8(c.in, ""), c.removed) << Quote(c.in);
  }
}

TEST(Quote, MatchesPeerQuoting) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xe6\x97", R"("a\xe6\x97")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"日本語 😀 é e\u0301 \uFFFD", "\"日本語 😀 é e\u0301 \uFFFD\""},
      {"\u00a0", R"("\u00a0")"},        // no-break space is not printable
      {"\u0085", R"("\u0085")"},        // C1 control
      {"\u00ad", R"("\u00ad")"},        // soft hyphen (format)
      {"\u200b\ufeff", R"("\u200b\ufeff")"},
      {"\u2028", R"("\u2028")"},
      {"\ue000", R"("\ue000")"},        // private use
      {"\u0378", R"("\u0378")"},        // unassigned
      {"\U000e0001", R"("\U000e0001")"},
      {"\U000f0000", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteRune, QuotesOneCharacter) {
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0), R"('\x00')");
  EXPECT_EQ(QuoteRune(0xFF), "'ÿ'");
  EXPECT_EQ(QuoteRune(0xA0), R"('\u00a0')");
  EXPECT_EQ(QuoteRune(0x1F600), "'😀'");
  EXPECT_EQ(QuoteRune(0xD800), "'\uFFFD'");
  EXPECT_EQ(QuoteRune(0x110000), "'\uFFFD'");
}

TEST(CharacterClasses, UseUnicodeCategories) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_FALSE(IsPrint(0x3000));
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_FALSE(IsPrint(0x110000));
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'\u200b', U'\u180e', U'\ufeff', U'x', kRuneError}) EXPECT_FALSE(IsSpace(r));
  EXPECT_TRUE(IsControl(0x85));
  EXPECT_FALSE(IsControl(0xA0));
  EXPECT_TRUE(IsFormat(0x200B));
  EXPECT_FALSE(IsFormat('a'));
  EXPECT_TRUE(IsLetter(0x65E5));
  EXPECT_TRUE(IsUpper(0xC9));
  EXPECT_TRUE(IsLower(0xE9));
  EXPECT_FALSE(IsUpper(0x65E5));
  // U+0663 is an Arabic-Indic three, so digits are not limited to ASCII; U+00BD, one half, is a
  // number but no decimal digit.
  EXPECT_TRUE(IsDigit(0x663));
  EXPECT_FALSE(IsDigit(0xBD));
  EXPECT_TRUE(IsNumber(0xBD));
  EXPECT_TRUE(IsPunct(0xFF0C));
}

// Simple mappings turn one character into one character. ß would need two letters in upper case
// and so stays, and ς goes to Σ, whose lower-case form is σ, so lower-casing an upper-cased text
// need not give the original back.
TEST(CaseMapping, UsesSimpleMappings) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"Hello, World", "hello, world", "HELLO, WORLD"},
      {"ÉCOLE école", "école école", "ÉCOLE ÉCOLE"},
      {"ΑΒΓ αβγ ς", "αβγ αβγ ς", "ΑΒΓ ΑΒΓ Σ"},
      {"İ", "i", "İ"},
      {"ß ﬁ", "ß ﬁ", "ß ﬁ"},  // no simple upper-case form
      {"ǅ", "ǆ", "Ǆ"},
      {"日本", "日本", "日本"},
      {"A\xff" "b", "a\uFFFD" "b", "A\uFFFD" "B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
  EXPECT_TRUE(EqualFold("Go", "GO"));
  // Comparing ToLower results would miss this pair: ς is already lower case and stays, while Σ
  // becomes σ.
  EXPECT_TRUE(EqualFold("ς", "Σ"));
  EXPECT_TRUE(EqualFold("\u212a", "k"));  // Kelvin sign
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("a", "b"));
}

// Trimming goes by decoded characters, not bytes. E3 80 is the start of U+3000 (E3 80 80) but on
// its own decodes as two invalid bytes, which are no space; \xff likewise stops the trimming, so
// the spaces behind it stay.
TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {" \t hello world \r\n", "hello world"},
      {"\u3000\u00a0x\u0085\u2029", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is a format character
      {"\xff x \xff", "\xff x \xff"},
      {" x\xe3\x80", "x\xe3\x80"},  // a cut-short ideographic space is no space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

// Trim treats cutset as a set, so the order in "yx" does not matter and "xyhixy" loses both ends.
// TrimPrefix and TrimSuffix remove one whole text instead.
TEST(Trim, TrimsCutsetCharacters) {
  EXPECT_EQ(TrimRight("a/b///", "/"), "a/b");
  EXPECT_EQ(TrimLeft("///", "/"), "");
  EXPECT_EQ(Trim("xyhixy", "yx"), "hi");
  EXPECT_EQ(Trim("日日本日", "日"), "本");
  EXPECT_EQ(Trim("abc", ""), "abc");
  EXPECT_EQ(TrimPrefix("http://x", "http://"), "x");
  EXPECT_EQ(TrimPrefix("x", "http://"), "x");
  EXPECT_EQ(TrimSuffix("a.git", ".git"), "a");
}

TEST(Fields, SplitsAtWhiteSpaceRuns) {
  EXPECT_EQ(Fields(" a  b\u3000c\xff" "d \n"), (Views{"a", "b", "c\xff" "d"}));
  EXPECT_EQ(Fields("one"), (Views{"one"}));
  EXPECT_TRUE(Fields("").empty());
  EXPECT_TRUE(Fields(" \t\u00a0").empty());
}

TEST(Split, KeepsEmptyPieces) {
  EXPECT_EQ(Split("a,b,,c", ","), (Views{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (Views{""}));
  EXPECT_EQ(Split(",", ","), (Views{"", ""}));
  EXPECT_EQ(Split("a::b", "::"), (Views{"a", "b"}));
  EXPECT_EQ(Split("日\xff" "b", ""), (Views{"日", "\xff", "b"}));
  EXPECT_TRUE(Split("", "").empty());
  // n counts pieces, not cuts: 2 allows one cut, and the rest keeps its separators.
  EXPECT_EQ(SplitN("a=b=c", "=", 2), (Views{"a", "b=c"}));
  EXPECT_EQ(SplitN("abc", "", 2), (Views{"a", "bc"}));
  EXPECT_EQ(SplitN("a=b", "=", -1), (Views{"a", "b"}));
  EXPECT_TRUE(SplitN("a=b", "=", 0).empty());

  CutResult c = Cut("key=value=x", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.before, "key");
  EXPECT_EQ(c.after, "value=x");
  c = Cut("key", "=");
  // found tells a missing separator from one at the very end, since after is empty in both cases.
  EXPECT_FALSE(c.found);
  EXPECT_EQ(c.before, "key");
  EXPECT_EQ(c.after, "");
}

TEST(JoinAndReplace, Work) {
  EXPECT_EQ(Join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(Views{}, ","), "");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  // Matches are taken from the left without overlap: the first two letters become b and the last
  // one remains.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
}

TEST(CutRunes, CountsCharactersNotBytes) {
  struct Case {
    std::string_view in;
    size_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {"日本語", 2, "日本"},
      {"日本語", 3, "日本語"},
      {"日本語", 10, "日本語"},
      {"😀😀", 1, "😀"},
      {"abc", 0, ""},
      {"a\xff" "bc", 2, "a\xff"},  // an invalid byte is one character
      {"e\u0301x", 1, "e"},        // code points, not clusters
  };
  for (const auto& c : cases) EXPECT_EQ(CutRunes(c.in, c.n), c.want) << Quote(c.in) << " " << c.n;
}

// The cut moves back only when it would fall inside a valid character. "日本" at 5 bytes would end
// within the second character, so 3 bytes are kept; stray continuation bytes are characters of
// their own and are kept up to the budget.
TEST(CutBytes, NeverSplitsACharacter) {
  struct Case {
    std::string_view in;
    size_t budget;
    std::string_view want;
  };
  const Case cases[] = {
      {"hello", 100, "hello"},
      {"hello", 5, "hello"},
      {"hello", 0, ""},
      {"h\xc3\xa9llo", 1, "h"},
      {"h\xc3\xa9llo", 2, "h"},
      {"h\xc3\xa9llo", 3, "h\xc3\xa9"},
      {"日本", 5, "日"},
      {"日本", 3, "日"},
      {"a😀b", 2, "a"},
      {"a😀b", 4, "a"},
      {"a😀b", 5, "a😀"},
      {"\xff\xff\xff", 2, "\xff\xff"},
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},  // stray continuation bytes stand alone
      {"\xe6" "abc", 1, "\xe6"},              // a lead byte without its tail stands alone
  };
  for (const auto& c : cases) EXPECT_EQ(CutBytes(c.in, c.budget), c.want) << Quote(c.in) << " " << c.budget;
}

}  // namespace
}  // namespace base
