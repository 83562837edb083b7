/*
 * Pins the results, error texts and error codes of the number and boolean conversions. The tables
 * stream the failing input into the message, so a broken row can be told from its neighbours. Many
 * rows sit at the limit of a type or one past it, where the parsers' overflow checks decide.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Atoi, AcceptsSignedDecimalOnly) {
  struct Case {
    std::string_view in;
    int64_t want;
  };
  // The last row has a magnitude of 2^63, one more than kMax; it passes because the limit for
  // negatives is one higher.
  const Case cases[] = {
      {"0", 0}, {"+5", 5}, {"-42", -42}, {"-0", 0}, {"007", 7},
      {"9223372036854775807", kMax}, {"-9223372036854775808", kMin},
  };
  for (const auto& c : cases) {
    auto got = Atoi(c.in);
    // Ends the test on failure, since the next line dereferences got.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Atoi, ErrorTexts) {
  struct Case {
    std::string_view in;
    std::string_view message;
    std::string_view code;
  };
  // The base is fixed at 10, so x, e and _ are refused rather than read as prefix, exponent or
  // separator. The Arabic digit is two bytes outside 0-9 and a-z; being printable, it appears
  // unescaped in the message, while the line feed appears as \n.
  const Case cases[] = {
      {"", R"(strconv.Atoi: parsing "": invalid syntax)", kErrSyntax},
      {" 5", R"(strconv.Atoi: parsing " 5": invalid syntax)", kErrSyntax},
      {"5 ", R"(strconv.Atoi: parsing "5 ": invalid syntax)", kErrSyntax},
      {"1.5", R"(strconv.Atoi: parsing "1.5": invalid syntax)", kErrSyntax},
      {"1e6", R"(strconv.Atoi: parsing "1e6": invalid syntax)", kErrSyntax},
      {"0x10", R"(strconv.Atoi: parsing "0x10": invalid syntax)", kErrSyntax},
      {"1_000", R"(strconv.Atoi: parsing "1_000": invalid syntax)", kErrSyntax},
      {"+", R"(strconv.Atoi: parsing "+": invalid syntax)", kErrSyntax},
      {"--1", R"(strconv.Atoi: parsing "--1": invalid syntax)", kErrSyntax},
      {"٣", R"(strconv.Atoi: parsing "٣": invalid syntax)", kErrSyntax},
      {"a\n", R"(strconv.Atoi: parsing "a\n": invalid syntax)", kErrSyntax},
      {"9223372036854775808", R"(strconv.Atoi: parsing "9223372036854775808": value out of range)", kErrRange},
      {"-9223372036854775809", R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)", kErrRange},
      // Overflow is found before the stray letter.
      {"99999999999999999999x", R"(strconv.Atoi: parsing "99999999999999999999x": value out of range)", kErrRange},
  };
  for (const auto& c : cases) {
    auto got = Atoi(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.message);
    // Callers tell the two kinds of failure apart by code, so it is checked besides the text.
    EXPECT_TRUE(got.error().Is(c.code)) << c.in;
  }
}

TEST(ParseInt, BasesAndSizes) {
  struct Case {
    std::string_view in;
    int base, bits;
    int64_t want;
  };
  // With base 0 the leading 0 makes 017 octal, 1 * 8 + 7 = 15. Zz in base 36 is 35 * 36 + 35 =
  // 1295, whatever the case of the letters.
  const Case cases[] = {
      {"0x1f", 0, 64, 31},  {"0X1F", 0, 64, 31}, {"0b101", 0, 64, 5}, {"0o17", 0, 64, 15},
      {"017", 0, 64, 15},   {"0", 0, 64, 0},     {"-0x10", 0, 64, -16}, {"1_000", 0, 64, 1000},
      {"0x_1f", 0, 64, 31}, {"ff", 16, 64, 255}, {"Zz", 36, 64, 1295}, {"127", 10, 8, 127},
      {"-128", 10, 8, -128}, {"-2147483648", 10, 32, -2147483648LL}, {"12", 10, 0, 12},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in, c.base, c.bits);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseInt, Errors) {
  struct Case {
    std::string_view in;
    int base, bits;
    std::string_view message;
  };
  // The underscore rows fail for different reasons: 1__0 on the second of the pair, _1 for want of
  // a digit before, 1_ for want of one after, and 1_0 because base 10 takes none. In 08 the
  // leading 0 selects octal, where 8 is no digit. The last row keeps its sign in the message
  // although the unsigned parser reports it.
  const Case cases[] = {
      {"128", 10, 8, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-129", 10, 8, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"1__0", 0, 64, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"_1", 0, 64, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1_", 0, 64, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"1_0", 10, 64, R"(strconv.ParseInt: parsing "1_0": invalid syntax)"},
      {"0x", 0, 64, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"08", 0, 64, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"-", 10, 64, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"g", 16, 64, R"(strconv.ParseInt: parsing "g": invalid syntax)"},
      {"1", 1, 64, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {"1", 37, 64, R"(strconv.ParseInt: parsing "1": invalid base 37)"},
      {"-1", 10, 65, R"(strconv.ParseInt: parsing "-1": invalid bit size 65)"},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in, c.base, c.bits);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ParseUint, RefusesSignsAndChecksRange) {
  EXPECT_EQ(ParseUint("18446744073709551615", 10, 64).value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("255", 10, 8).value(), 255u);
  // The signed parser strips signs; here they meet the digit check and fail.
  EXPECT_EQ(ParseUint("+1", 10, 64).error().message(), R"(strconv.ParseUint: parsing "+1": invalid syntax)");
  EXPECT_EQ(ParseUint("-1", 10, 64).error().message(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  // One past the maximum: 1844674407370955161 * 10 still fits, but adding the last 6 wraps to 0.
  auto big = ParseUint("18446744073709551616", 10, 64);
  EXPECT_EQ(big.error().message(), R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  EXPECT_TRUE(big.error().Is(kErrRange));
  EXPECT_TRUE(ParseUint("256", 10, 8).error().Is(kErrRange));
}

TEST(ParseBool, AcceptsTheTwelveWords) {
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(s).value()) << s;
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(ParseBool(s).value()) << s;
  // Matching is by whole word and exact case, so mixed case and a leading blank fail.
  for (std::string_view s : {"", "yes", "on", "tRUE", " true", "2"}) {
    auto got = ParseBool(s);
    ASSERT_FALSE(got.has_value()) << s;
    EXPECT_TRUE(got.error().Is(kErrSyntax));
  }
  EXPECT_EQ(ParseBool("yes").error().message(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

TEST(FormatInt, Bases) {
  EXPECT_EQ(FormatInt(0), "0");
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  // Negating kMin as int64_t would overflow, so this covers the unsigned negation in FormatInt.
  EXPECT_EQ(FormatInt(kMin), "-9223372036854775808");
  EXPECT_EQ(FormatUint(std::numeric_limits<uint64_t>::max(), 36), "3w5e11264sgsf");
  EXPECT_EQ(FormatBool(true), "true");
}

// The unit is chosen by whole division before rounding: 1048575 / 1024 is 1023, so the count stays
// in KiB though it prints as 1024.0. As a double kMax rounds to 2^63, hence 8.0 EiB. A lower
// largest unit lets the number grow: 3 * 2^40 capped at G is 3072.0.
TEST(FormatSize, UnitFollowsTheWholeQuotientUpToTheLargest) {
  struct Case {
    int64_t bytes;
    char largest;
    std::string_view want;
  } cases[] = {
      {0, 'E', "0 B"},
      {1023, 'E', "1023 B"},
      {1024, 'E', "1.0 KiB"},
      {1536, 'E', "1.5 KiB"},
      {1048575, 'E', "1024.0 KiB"},
      {1048576, 'E', "1.0 MiB"},
      {int64_t(5) << 30, 'E', "5.0 GiB"},
      {5492165909, 'E', "5.1 GiB"},
      {int64_t(1) << 60, 'E', "1.0 EiB"},
      {kMax, 'E', "8.0 EiB"},
      {int64_t(1) << 60, 'P', "1024.0 PiB"},
      {kMax, 'P', "8192.0 PiB"},
      {int64_t(3) << 40, 'G', "3072.0 GiB"},
      {1048576, 'K', "1024.0 KiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSize(c.bytes, c.largest), c.want) << c.bytes << " " << c.largest;
}

}  // namespace
}  // namespace base
