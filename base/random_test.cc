/*
 * Checks the random, hash, hex and Base64 helpers. Random output has no known text to compare
 * with, so those checks look at length, alphabet, layout and repeats; the others compare with
 * exact digests, encodings and error messages. The tests share no state and can run in any order.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

bool IsLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Random, BytesHexAndUUIDs) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  std::string hex = RandomHex(16);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_TRUE(IsLowerHex(hex)) << hex;

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = NewUUID();
    // ASSERT ends the test on a wrong length, because the fixed indexes and substr calls below
    // need all 36 characters.
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-') << id;
    std::string digits = id.substr(0, 8) + id.substr(9, 4) + id.substr(14, 4) + id.substr(19, 4) + id.substr(24);
    EXPECT_TRUE(IsLowerHex(digits)) << id;
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
    // the top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Hash, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

TEST(Hex, DecodeErrors) {
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once.
  EXPECT_EQ(HexDecode("00fFa0").value(), std::string("\x00\xff\xa0", 3));
  EXPECT_EQ(HexDecode("0g").error().message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(HexDecode("\n0").error().message(), "encoding/hex: invalid byte: U+000A");
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  // Three characters are an odd length as well, but the bad byte is the error reported.
  EXPECT_EQ(HexDecode("abz").error().message(), "encoding/hex: invalid byte: U+007A 'z'");
}

TEST(Base64, EncodesAllAlphabets) {
  struct Case {
    std::string_view in, std, raw, url;
  };
  // The last row has the bits 111110 111111 111111 111110, that is 62 63 63 62, the two values
  // whose characters differ between the alphabets: + and / against - and _.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64RawEncode(c.in), c.raw);
    EXPECT_EQ(Base64URLRawEncode(c.in), c.url);
    EXPECT_EQ(Base64Decode(c.std).value(), c.in);
    EXPECT_EQ(Base64RawDecode(c.raw).value(), c.in);
    EXPECT_EQ(Base64URLRawDecode(c.url).value(), c.in);
  }
}

TEST(Base64, DecodeRulesAndErrorOffsets) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==\n").value(), "foob");  // line breaks are skipped
  // Z and h stand for 25 and 33, bits 011001 100001: the first eight make 'f', the last four are
  // dropped.
  EXPECT_EQ(Base64Decode("Zh==").value(), "f");                // spare bits are ignored
  struct Case {
    std::string_view in;
    size_t offset;
  };
  const Case padded[] = {
      {"Zg", 0},        // padding missing
      {"Zg=", 3},       // half the padding
      {"Z===", 1},
      {"Zm9v!", 4},
      {"Zg==Zg==", 4},  // data after padding
      {"Zg=x", 2},
      {"Z", 0},
  };
  for (const auto& c : padded) {
    auto got = Base64Decode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
  }
  // To the raw form '=' is one more byte outside the alphabet, so the first one is the error.
  EXPECT_EQ(Base64RawDecode("Zg==").error().message(), "illegal base64 data at input byte 2");
  EXPECT_EQ(Base64RawDecode("Z").error().message(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64URLRawDecode("+w").error().message(), "illegal base64 data at input byte 0");
}

}  // namespace
}  // namespace base
