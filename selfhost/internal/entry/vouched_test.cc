#include "selfhost/internal/entry/vouched.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace lumbrant::entry {
namespace {

namespace http = base::http;

// The credential dovreld would judge the request by, and nothing else, gives the key.
TEST(VouchedTest, KeyIsTheCredentialDovreldReads) {
  auto key = [](std::initializer_list<std::pair<const char*, const char*>> fields) {
    http::Headers h;
    for (const auto& [k, v] : fields) h.Add(k, v);
    return Vouched::KeyOf(h);
  };
  const std::string token = key({{"Authorization", "Bearer tok-1"}});
  EXPECT_EQ(token, base::Sha256("b:tok-1")) << "hashed, never the token itself";
  struct Case {
    const char* name;
    std::string got, want;
  };
  for (const Case& c : {
           Case{"spaces and the scheme's case", key({{"authorization", "  bearer   tok-1 "}}), token},
           Case{"the token wins over the cookie", key({{"Cookie", "talvora_auth=jwt"}, {"Authorization", "Bearer tok-1"}}), token},
           Case{"the login cookie", key({{"Cookie", "a=1; talvora_auth=jwt; b=2"}}), base::Sha256("c:jwt")},
           Case{"a cookie with the token's text is another key", key({{"Cookie", "talvora_auth=tok-1"}}), base::Sha256("c:tok-1")},
           Case{"no credential", key({{"Accept", "*/*"}}), ""},
           Case{"another cookie", key({{"Cookie", "session=jwt"}}), ""},
           Case{"an empty login cookie", key({{"Cookie", "talvora_auth="}}), ""},
           Case{"Basic: dovreld reads no cookie then", key({{"Authorization", "Basic eA=="}, {"Cookie", "talvora_auth=jwt"}}), ""},
           Case{"an empty bearer", key({{"Authorization", "Bearer "}}), ""},
       }) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(VouchedTest, BoundedPerPersonInAllAndInTime) {
  base::ManualClock clock(base::Now());
  Vouched v(VouchedLimits{.expiry = std::chrono::minutes(10), .per_person = 3, .total = 5}, &clock);
  auto k = [](const std::string& s) { return base::Sha256(s); };

  // One person's fresh credentials push out only that person's oldest.
  v.Learn(k("bob-1"), "u:bob");
  for (int i = 1; i <= 5; i++) v.Learn(k("amy-" + std::to_string(i)), "u:amy");
  EXPECT_EQ(v.Person(k("bob-1")), "u:bob");
  EXPECT_EQ(v.Person(k("amy-1")), "");
  EXPECT_EQ(v.Person(k("amy-2")), "");
  for (int i = 3; i <= 5; i++) EXPECT_EQ(v.Person(k("amy-" + std::to_string(i))), "u:amy") << i;

  // A word renewed moves to the back; past the whole table's bound the oldest of all goes.
  v.Learn(k("bob-1"), "u:bob");
  v.Learn(k("cat-1"), "u:cat");
  v.Learn(k("dan-1"), "u:dan");
  EXPECT_EQ(v.size(), 5u);
  EXPECT_EQ(v.Person(k("amy-3")), "");
  EXPECT_EQ(v.Person(k("bob-1")), "u:bob");

  // A credential named for another person now belongs to that person only.
  v.Learn(k("cat-1"), "u:eve");
  EXPECT_EQ(v.Person(k("cat-1")), "u:eve");

  // Forgotten at once; nothing to learn from an empty key or person.
  v.Forget(k("dan-1"));
  EXPECT_EQ(v.Person(k("dan-1")), "");
  v.Learn("", "u:x");
  v.Learn(k("x"), "");
  EXPECT_EQ(v.Person(k("x")), "");
  EXPECT_EQ(v.Person(""), "");

  // The word lasts its expiry past dovreld's last answer naming the credential, and the expired
  // ones are swept as new ones come.
  clock.Advance(std::chrono::minutes(6));
  v.Learn(k("bob-1"), "u:bob");
  clock.Advance(std::chrono::minutes(5));
  EXPECT_EQ(v.Person(k("amy-5")), "");
  EXPECT_EQ(v.Person(k("bob-1")), "u:bob");
  v.Learn(k("fay-1"), "u:fay");
  EXPECT_EQ(v.size(), 2u);
}

}  // namespace
}  // namespace lumbrant::entry
