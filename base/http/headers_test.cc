#include "base/http/headers.h"

#include <gtest/gtest.h>

namespace base::http {
namespace {

// Names match whatever the case of their letters, and only then: bytes that differ in the case
// bit but are no letters stay different.
TEST(EqualFoldTest, MatchesLettersOfEitherCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true}, {"X-FORWARDED-FOR", "x-Forwarded-for", true},
      {"", "", true},  {"Date", "Dates", false}, {"Host", "Hose", false},
      {"a@", "a`", false}, {"[", "{", false},   {"]", "}", false}, {"^", "~", false},
      {"\x01", "!", false}, {"A1", "a1", true},  {"\xc0", "\xe0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// Names are compared a word at a time: every pair of bytes, at every place in a word and in the
// bytes after the last, must match as the two cases of a letter or not at all.
TEST(EqualFoldTest, AgreesWithTheByteRuleAtEveryPlace) {
  auto byteRule = [](unsigned char x, unsigned char y) {
    const auto l = static_cast<unsigned char>(x | 0x20);
    return x == y || ((x ^ y) == 0x20 && l >= 'a' && l <= 'z');
  };
  for (size_t len : {4, 8, 15}) {
    for (size_t at : {size_t{0}, len / 2, len - 1}) {
      std::string a(len, 'k'), b(len, 'K');
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          ASSERT_EQ(EqualFold(a, b), byteRule(x, y)) << "len " << len << " at " << at << ": " << x << " / " << y;
        }
      }
    }
  }
}

TEST(ParseSetCookie, NameValueAndAttributes) {
  auto c = ParseSetCookie(
      " sid=\"abc\"; Path=/app; DOMAIN=.example.test; Max-Age=60; Expires=Sun, 06 Nov 1994 08:49:37 GMT;"
      " Secure; HttpOnly; SameSite=Strict; Partitioned");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "sid");
  EXPECT_EQ(c->value, "abc");
  EXPECT_EQ(c->path, "/app");
  EXPECT_EQ(c->domain, ".example.test");
  EXPECT_EQ(c->max_age, 60);
  EXPECT_EQ(c->expires, 784111777);
  EXPECT_TRUE(c->secure);
  EXPECT_TRUE(c->http_only);
  EXPECT_EQ(c->same_site, Cookie::SameSite::kStrict);

  auto plain = ParseSetCookie("a=");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->value, "");
  EXPECT_TRUE(plain->domain.empty());
  EXPECT_EQ(plain->max_age, std::nullopt);
  // Attributes that do not parse are skipped, not the cookie.
  auto odd = ParseSetCookie("a=1; Max-Age=soon; Expires=tomorrow; Domain=\"x;");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->max_age, std::nullopt);
  EXPECT_EQ(odd->expires, std::nullopt);

  for (const char* bad : {"", "no equals sign", "=value", "a b=1", "a=x\"y", "a=\\1", "; a=1"}) {
    EXPECT_EQ(ParseSetCookie(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace base::http
