/*
 * Feeds JSON bodies through ErrorBody::FromJSON and writes the ones that were read back out. Null
 * or absent members must give an empty error, and members of the wrong type must make the read
 * fail.
 */
#include "research/internal/dovrelapi/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace dovrel::dovrelapi {
namespace {

TEST(ErrorBodyTest, ReadsWhatLabReceives) {
  struct Case {
    const char* body;
    std::string code, message;
    std::string written;  // the error written back, or "" when reading fails
  };
  const Case cases[] = {
      {R"({"error":{"code":"not_found","message":"m","details":{"id":"x"}}})", "not_found", "m",
       R"({"error":{"code":"not_found","message":"m","details":{"id":"x"}}})"},
      // null members leave the error as it was: no details, no code.
      {R"({"error":{"code":"c","message":"m","details":null}})", "c", "m",
       R"({"error":{"code":"c","message":"m"}})"},
      {R"({"error":{"code":null,"message":"m"}})", "", "m", R"({"error":{"code":"","message":"m"}})"},
      {R"({"error":null})", "", "", R"({"error":{"code":"","message":""}})"},
      {R"({"other":1})", "", "", R"({"error":{"code":"","message":""}})"},
      {R"({"error":{"code":"c","message":"m","details":[1]}})", "", "", ""},
      {R"({"error":"plain text"})", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The parse result is dereferenced unchecked, so every body in the table has to be valid JSON;
    // only its shape may be wrong.
    auto got = ErrorBody::FromJSON(*base::ParseJSON(c.body));
    if (std::string(c.written).empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    // The assertion ends the test here, because the lines below dereference got.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->error.Code, c.code);
    EXPECT_EQ(got->error.Message, c.message);
    // Comparing text rather than values also pins the order of the members.
    EXPECT_EQ(*base::MarshalJSON(got->ToJSON()), c.written);
  }
}

}  // namespace
}  // namespace dovrel::dovrelapi
