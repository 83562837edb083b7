/*
 * Checks that writing, parsing and field lookup follow Go's JSON rules, mostly by comparing exact
 * output text and error messages. The write tests build values in code and pass them through
 * Compact; the parse tests read text and often write the result back, so they lean on the writer
 * being right. The decode tests look up members of parsed objects and check what the getters do to
 * variables that already hold something. The tests share no state, and most are tables of input
 * and expected result, so a new case is usually one more row.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/random.h"

namespace base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A failed marshal is recorded as a test failure and gives "<error>", which is not JSON, so the
// caller's comparison against real output fails as well instead of reading an absent value.
template <typename J>
std::string Compact(const J& v, JSONOptions o = {}) {
  auto r = MarshalJSON(v, o);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("<error>");
}

TEST(JSONWriteTest, StringsEscapedAsGo) {
  struct Case {
    std::string in;
    std::string html_safe;  // Go's default
    std::string plain;      // escaping of <, >, & turned off
  };
  // The row with the control bytes passes a length of 4, since a std::string made from the bare
  // literal would end at its leading \x00. It also shows that 0x7f goes out as it is, while the
  // bytes below 0x20 are escaped.
  const Case cases[] = {
      {"plain text / ok", R"("plain text / ok")", R"("plain text / ok")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\"",
       R"("\u0000\u0001\u001f)" "\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")", R"("line\u2028para\u2029")"},
      {"中文 é 😀", "\"中文 é 😀\"", "\"中文 é 😀\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as is
      // Invalid UTF-8: every bad byte becomes one \ufffd, good text around it is kept.
      {"a\xffz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"cut\xE4\xB8", R"("cut\ufffd\ufffd")", R"("cut\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},              // overlong '/'
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compact(json(c.in)), c.html_safe) << c.in;
    // Turning escape_html off frees just '<', '>' and '&'; U+2028 and U+2029 are escaped in both
    // columns.
    EXPECT_EQ(Compact(json(c.in), {.escape_html = false}), c.plain) << c.in;
    // QuoteJSON takes the string without a JSON value around it and has to agree with the writer's
    // default.
    EXPECT_EQ(QuoteJSON(c.in), c.html_safe);
  }
  // Keys follow the same rules.
  EXPECT_EQ(Compact(ordered_json{{"<k\xff>", 1}}), R"({"\u003ck\ufffd\u003e":1})");
}

TEST(JSONWriteTest, NumbersAsGo) {
  // The pairs 1e20 and 1e21, and 1e-6 and 1e-7, sit on both sides of the switch between plain and
  // exponent form. 1152921504606846976 has the 16 shortest digits 1152921504606847 and needs 19
  // places, so three zeros are added.
  const std::pair<double, std::string> floats[] = {
      {0.1, "0.1"},
      {100, "100"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.234e-10, "1.234e-10"},
      {-0.0, "-0"},
      {0.0, "0"},
      {123456789.125, "123456789.125"},
      // Shortest digits, padded with zeros, not the exact binary value.
      {1152921504606846976.0, "1152921504606847000"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [f, want] : floats) EXPECT_EQ(Compact(json(f)), want) << want;

  // The extremes of both integer types must keep all their digits; passing through a double would
  // turn the second into 18446744073709552000.
  EXPECT_EQ(Compact(json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Compact(json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");

  for (double bad : {NAN, INFINITY, -INFINITY}) {
    std::string out = "keep";
    // ordered_json writes "a" before it meets the bad "f", so output has already been appended
    // when the call fails. The text put in out beforehand shows that the cut goes back to the
    // caller's length and not to zero.
    auto s = AppendJSON(&out, ordered_json{{"a", 1}, {"f", bad}});
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find("json: unsupported value: "), std::string::npos);
    EXPECT_EQ(out, "keep");  // nothing half-written
  }
}

TEST(JSONWriteTest, MemberOrderAndLayouts) {
  // A record keeps its declared order; a map inside it comes out sorted byte-wise.
  ordered_json rec;
  rec["zeta"] = 1;
  // The inner json sorts its keys when it is built, before it is converted to ordered_json, which
  // then keeps that order. Byte-wise, "B" (0x42) comes before "a" (0x61), and "é", starting with
  // 0xC3, comes last.
  rec["alpha"] = json{{"b", true}, {"B", nullptr}, {"a", json::array()}, {"é", 1}};
  // The empty object inside the list must stay "{}" in the indented form, with no line break
  // between its braces.
  rec["list"] = ordered_json::array({ordered_json{{"y", 1}, {"x", 2}}, ordered_json::object()});
  EXPECT_EQ(Compact(rec),
            R"({"zeta":1,"alpha":{"B":null,"a":[],"b":true,"é":1},"list":[{"y":1,"x":2},{}]})");
  EXPECT_EQ(Compact(rec, kJSONLine), Compact(rec) + "\n");
  EXPECT_EQ(Compact(rec, kJSONFile),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": {\n"
            "    \"B\": null,\n"
            "    \"a\": [],\n"
            "    \"b\": true,\n"
            "    \"é\": 1\n"
            "  },\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"y\": 1,\n"
            "      \"x\": 2\n"
            "    },\n"
            "    {}\n"
            "  ]\n"
            "}\n");
  // A scalar at the top has nothing to indent, but the file layout still ends it with a newline.
  EXPECT_EQ(Compact(json("x"), kJSONFile), "\"x\"\n");
}

TEST(JSONWriteTest, RawJSONIsCheckedAndLaidOut) {
  ordered_json rec;
  rec["details"] = RawJSON(" { \"b\" : [ 1.50 , \"<\\u0041>\" , {} , [ ] ], \"a\":null } ");
  rec["none"] = RawJSON("");
  // Kept: member order, duplicates, number literals and escapes; HTML characters escaped.
  EXPECT_EQ(Compact(rec),
            R"({"details":{"b":[1.50,"\u003c\u0041\u003e",{},[]],"a":null},"none":null})");
  EXPECT_EQ(Compact(rec, {.escape_html = false}),
            R"({"details":{"b":[1.50,"<\u0041>",{},[]],"a":null},"none":null})");
  EXPECT_EQ(Compact(rec, kJSONFile),
            "{\n"
            "  \"details\": {\n"
            "    \"b\": [\n"
            "      1.50,\n"
            "      \"\\u003c\\u0041\\u003e\",\n"
            "      {},\n"
            "      []\n"
            "    ],\n"
            "    \"a\": null\n"
            "  },\n"
            "  \"none\": null\n"
            "}\n");
  EXPECT_EQ(Compact(ordered_json::array({RawJSON("{\"k\":1,\"k\":2}"), RawJSON("\"a\xff\"")})),
            R"([{"k":1,"k":2},"a\ufffd"])");

  // In order: an unclosed object, a trailing comma, a second value, and a literal cut short. "1 2"
  // begins with a complete value, so it is the check for leftover text that has to refuse it.
  for (const char* bad : {"{", "[1,]", "1 2", "nul"}) {
    auto r = MarshalJSON(ordered_json{{"x", RawJSON(bad)}});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().message().find("json: invalid raw JSON: "), std::string::npos);
  }
  // All three nodes hold the same three characters, and only the one made by RawJSON counts as raw
  // text; a string and a byte node give nullopt.
  EXPECT_EQ(RawJSONText(RawJSON("[1]")), "[1]");
  EXPECT_EQ(RawJSONText(ordered_json("[1]")), std::nullopt);
  EXPECT_EQ(RawJSONText(BytesJSON("[1]")), std::nullopt);
}

TEST(JSONWriteTest, BytesAsBase64) {
  // Lengths 0 to 4 cover no padding, two '=' and one '='. The bytes 00 ff fe split into the
  // six-bit groups 0, 15, 63 and 62, which reach the last two characters of the alphabet, '/' and
  // '+'.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [data, b64] : cases) {
    EXPECT_EQ(Compact(BytesJSON(data)), "\"" + b64 + "\"");
    EXPECT_EQ(Base64Encode(data), b64);
    EXPECT_EQ(Base64Decode(b64).value_or("<error>"), data);
  }
  // Line breaks inside the text are skipped when decoding.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==").value_or("<error>"), "foob");
  // Covers absent, short and surplus padding, data after padding, a character outside the
  // alphabet, and a single character left over after a full group of four.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zm9v=", "Zg==Zg==", "Z*==", "Zm9vY"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(JSONWriteTest, OmitEmptyMeansGo) {
  // Starts as null, and a first member would make it an object, so the "null" expected below
  // proves that none of the calls stored anything.
  ordered_json rec;
  SetOmitEmpty(rec, "zero", 0);
  SetOmitEmpty(rec, "zero_float", -0.0);
  SetOmitEmpty(rec, "empty", std::string());
  SetOmitEmpty(rec, "no", false);
  SetOmitEmpty(rec, "null", nullptr);
  SetOmitEmpty(rec, "list", std::vector<int>{});
  SetOmitEmpty(rec, "map", json::object());
  SetOmitEmpty(rec, "raw", RawJSON(""));
  SetOmitEmpty(rec, "unset", std::optional<int>());
  EXPECT_EQ(Compact(rec), "null");  // nothing was set

  rec = ordered_json::object();
  SetOmitEmpty(rec, "n", 7);
  SetOmitEmpty(rec, "s", "x");
  SetOmitEmpty(rec, "yes", true);
  SetOmitEmpty(rec, "set_zero", std::optional<int>(0));  // a set pointer is always written
  // A list is judged by its length and raw text by its bytes, so a list holding one empty string
  // and the raw text 0 are both written, though a plain 0 was left out above.
  SetOmitEmpty(rec, "list", std::vector<std::string>{""});
  SetOmitEmpty(rec, "raw", RawJSON("0"));
  EXPECT_EQ(Compact(rec), R"({"n":7,"s":"x","yes":true,"set_zero":0,"list":[""],"raw":0})");
}

TEST(JSONParseTest, ValuesAndOrder) {
  auto v = ParseJSON<ordered_json>(
      " {\"b\":1,\"a\":[true,false,null,-5,18446744073709551615,1.5,\"x\"],\"b\":2} \n");
  // ASSERT rather than EXPECT, because the lines below dereference v, which holds no value after a
  // failure.
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // Duplicate key: first position, last value.
  EXPECT_EQ(Compact(*v), R"({"b":2,"a":[true,false,null,-5,18446744073709551615,1.5,"x"]})");
  EXPECT_TRUE((*v)["a"][3].is_number_integer());
  // The largest uint64_t does not fit int64_t. is_number_integer is true of unsigned values too,
  // so this check is the one that tells the two apart.
  EXPECT_TRUE((*v)["a"][4].is_number_unsigned());

  // Without a type argument the result is nlohmann::json, which sorts its keys and loses the order
  // of the text.
  auto sorted = ParseJSON(R"({"b":1,"a":2})");
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(Compact(*sorted), R"({"a":2,"b":1})");

  // Numbers beyond 64 bits are floats, -0 stays negative, 1e400 does not fit.
  EXPECT_EQ(Compact(*ParseJSON("[18446744073709551616,-0,1E2,-9223372036854775809]")),
            "[18446744073709552000,-0,100,-9223372036854776000]");
  // Valid JSON whose number is too large for a double, so the error is of the type kind and not
  // the syntax kind.
  auto huge = ParseJSON("[1e400]");
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().Is(kJSONType));
  EXPECT_EQ(huge.error().message(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  // The text is checked as a whole first, so a later syntax error wins.
  EXPECT_EQ(ParseJSON("[1e400] x").error().message(), "invalid character 'x' after top-level value");
  // The input ends inside the array after the refused number, so the second scan runs out of text
  // and its error replaces the one about 1e400.
  EXPECT_EQ(ParseFirstJSON("[1e400,").error().message(), "unexpected EOF");
}

TEST(JSONParseTest, StringsDecodeAsGo) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4E2D\ud83d\ude00")", "é中😀"},
      {R"("\ud800")", "\xEF\xBF\xBD"},                 // lone high surrogate
      {R"("\udc00x")", "\xEF\xBF\xBDx"},               // lone low surrogate
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},       // high then not-low
      {"\"a\xffz\"", "a\xEF\xBF\xBDz"},                // invalid UTF-8 read as U+FFFD
      {"\"\xE4\xB8\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& [text, want] : cases) {
    auto v = ParseJSON(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), want) << text;
  }
}

TEST(JSONParseTest, ErrorsInGoWords) {
  // Some messages name a place that may surprise: in "01" the 0 is a complete number and the 1 is
  // text after it, and for "\xc3\xa9" the first byte alone is reported, as U+00C3, which takes the
  // two bytes c3 83 in UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1}x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"fals e", "invalid character ' ' in literal false (expecting 'e')"},
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
  };
  for (const auto& [text, want] : cases) {
    auto v = ParseJSON(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().message(), want) << text;
    EXPECT_TRUE(v.error().Is(kJSONSyntax)) << text;
  }
  // The deepest nesting allowed reads and writes back (also as raw text) without deep recursion.
  const std::string deepest = std::string(10000, '[') + std::string(10000, ']');
  auto nested = ParseJSON(deepest);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(Compact(*nested), deepest);
  // Dropping the outer brackets leaves 9999 levels of raw text, and the array around it restores
  // the 10000th, so the output equals the full string again.
  EXPECT_EQ(Compact(json::array({RawJSON<json>(deepest.substr(1, deepest.size() - 2))})), deepest);
  // One level more than allowed: the 10001st '[' is the character named in the error.
  auto deep = ParseJSON(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "invalid character '[' exceeded max depth");
}

TEST(JSONParseTest, FirstValueIgnoresTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {" {\"a\":1} trailing garbage", R"({"a":1})"},
      {"[1,2][3]", "[1,2]"},
      {"123abc", "123"},
      {"truex", "true"},
      {"\"s\"\n{\"next\":1}", "\"s\""},
  };
  for (const auto& [text, want] : cases) {
    size_t used = 0;
    auto v = ParseFirstJSON(text, {}, &used);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message();
    EXPECT_EQ(Compact(*v), want);
    // The first used bytes must form a complete document by themselves. For "123abc" that is 3,
    // and for the first row it is 8, the leading space included.
    EXPECT_EQ(Compact(*ParseJSON(text.substr(0, used))), want);
  }
  // Blank input gives kEOF and a value cut short gives kUnexpectedEOF, so a caller reading value
  // after value can tell a finished stream from a broken one.
  EXPECT_TRUE(ParseFirstJSON(" \t\n").error().Is(kEOF));
  auto cut = ParseFirstJSON("{\"a\":[1,");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Is(kUnexpectedEOF));
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
  EXPECT_EQ(ParseFirstJSON("[x]").error().message(),
            "invalid character 'x' looking for beginning of value");
}

TEST(JSONParseTest, KeepNumberTextRoundTrips) {
  // Each number here would change if read as a number: 1.0 and 0.10 would lose a zero, 1E3 its
  // exponent form, and the 23-digit one its last digits.
  const std::string text = R"({"b":1.0,"a":[1E3,-0,0.10,12345678901234567890123]})";
  auto v = ParseJSON<ordered_json>(text, {.keep_number_text = true});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Compact(*v), text);
  EXPECT_EQ(RawJSONText((*v)["b"]), "1.0");

  int64_t n = 0;
  double f = 0;
  // The member is stored as raw text at this point, so the getter has to convert it itself.
  EXPECT_TRUE(GetFloat(*v, "b", &f).has_value());
  EXPECT_EQ(f, 1.0);
  EXPECT_FALSE(GetInt(*v, "b", &n).has_value());  // 1.0 is no whole number for Go
  auto w = ParseJSON<ordered_json>(R"({"n":42})", {.keep_number_text = true});
  EXPECT_TRUE(GetInt(*w, "n", &n).has_value());
  EXPECT_EQ(n, 42);
}

TEST(JSONDecodeTest, FindKeyFold) {
  auto v = ParseJSON<ordered_json>(
      R"({"Name":"first","NAME":"second","nAmE":null,"other":1,"ſkip":2,"Ünï":3})");
  ASSERT_TRUE(v.has_value());
  // The last non-null match wins, as Go's decoder stores each matching member in turn.
  ASSERT_NE(FindKeyFold(*v, "name"), nullptr);
  // Three keys match. The last one holds null and is passed over, so the second one wins.
  EXPECT_EQ(*FindKeyFold(*v, "name"), "second");
  // The whole key has to match: neither a shorter nor a longer name finds "Name".
  EXPECT_EQ(FindKeyFold(*v, "nam"), nullptr);
  EXPECT_EQ(FindKeyFold(*v, "names"), nullptr);
  EXPECT_EQ(*FindKeyFold(*v, "OTHER"), 1);
  EXPECT_EQ(*FindKeyFold(*v, "skip"), 2);  // ſ folds to S
  EXPECT_EQ(*FindKeyFold(*v, "üNÏ"), 3);
  // A value that is not an object gives nullptr and no error.
  EXPECT_EQ(FindKeyFold(ordered_json::array({1}), "name"), nullptr);
}

TEST(JSONDecodeTest, GettersFollowGoRules) {
  auto v = ParseJSON(R"({
    "Name": "x", "count": 300, "neg": -1, "big": 18446744073709551615, "ratio": 2.5,
    "ok": true, "tags": ["a", null, "b"], "data": "aGk=", "gone": null, "Extra": {"k": 1}
  })");
  ASSERT_TRUE(v.has_value());

  std::string name = "keep";
  ASSERT_TRUE(GetString(*v, "name", &name).has_value());
  EXPECT_EQ(name, "x");

  // Three targets of different width and sign; big fits uint64_t alone, and neg needs a signed
  // type.
  int32_t count = 0;
  uint64_t big = 0;
  int64_t neg = 0;
  ASSERT_TRUE(GetInt(*v, "count", &count).has_value());
  ASSERT_TRUE(GetInt(*v, "big", &big).has_value());
  ASSERT_TRUE(GetInt(*v, "neg", &neg).has_value());
  EXPECT_EQ(count, 300);
  EXPECT_EQ(big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(neg, -1);

  double ratio = 0;
  bool ok = false;
  std::vector<std::string> tags;
  std::string data;
  ASSERT_TRUE(GetFloat(*v, "ratio", &ratio).has_value());
  ASSERT_TRUE(GetBool(*v, "ok", &ok).has_value());
  ASSERT_TRUE(GetStrings(*v, "tags", &tags).has_value());
  ASSERT_TRUE(GetBytes(*v, "data", &data).has_value());
  EXPECT_EQ(ratio, 2.5);
  EXPECT_TRUE(ok);
  // A null inside the list still takes a place, as an empty string, so the positions of the others
  // hold.
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(data, "hi");

  json extra;
  ASSERT_TRUE(GetValue(*v, "extra", &extra).has_value());
  EXPECT_EQ(extra, json({{"k", 1}}));

  // Absent and null leave plain fields alone; null resets optionals and clears lists.
  std::string gone = "kept";
  // The optionals start out set, so a reset by null and an untouched value after an absent key can
  // be told apart.
  std::optional<int> opt = 5;
  std::optional<std::string> opt_absent = "stays";
  std::vector<std::string> list = {"x"};
  ASSERT_TRUE(GetString(*v, "gone", &gone).has_value());
  ASSERT_TRUE(GetString(*v, "missing", &gone).has_value());
  ASSERT_TRUE(GetInt(*v, "gone", &opt).has_value());
  ASSERT_TRUE(GetString(*v, "missing", &opt_absent).has_value());
  ASSERT_TRUE(GetStrings(*v, "gone", &list).has_value());
  EXPECT_EQ(gone, "kept");
  EXPECT_FALSE(opt.has_value());
  EXPECT_EQ(opt_absent, "stays");
  EXPECT_TRUE(list.empty());

  // Wrong types and numbers out of range are errors that name the field, and change nothing.
  int8_t small = 7;
  uint32_t unsigned_count = 7;
  int whole = 7;
  // 300 is above 127, the most an int8_t holds. The checks after it try a negative number for an
  // unsigned target, a fraction, and a string.
  auto e1 = GetInt(*v, "count", &small);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().message(), "json: cannot unmarshal number 300 into field count of type int8");
  EXPECT_TRUE(e1.error().Is(kJSONType));
  EXPECT_FALSE(GetInt(*v, "neg", &unsigned_count).has_value());
  EXPECT_FALSE(GetInt(*v, "ratio", &whole).has_value());
  EXPECT_FALSE(GetInt(*v, "name", &whole).has_value());
  // The starting value 7 occurs nowhere in the input, so finding it here shows that the failed
  // calls wrote nothing.
  EXPECT_EQ(small, 7);
  EXPECT_EQ(unsigned_count, 7u);
  EXPECT_EQ(whole, 7);
  auto e2 = GetString(*v, "ok", &name);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().message(), "json: cannot unmarshal bool into field ok of type string");
  EXPECT_FALSE(GetBool(*v, "name", &ok).has_value());
  EXPECT_FALSE(GetStrings(*v, "extra", &tags).has_value());
  EXPECT_FALSE(GetBytes(*v, "name", &data).has_value());  // "x" is not Base64
  // Numbers kept as text are binary nodes inside, yet the message must still call them numbers and
  // quote them as written, "1.0" and not "1".
  auto raw = ParseJSON(R"({"n":1.0,"list":[1]})", {.keep_number_text = true});
  EXPECT_EQ(GetString(*raw, "n", &name).error().message(),
            "json: cannot unmarshal number 1.0 into field n of type string");
  EXPECT_EQ(GetInt(*raw, "list", &whole).error().message(),
            "json: cannot unmarshal array into field list of type int32");

  EXPECT_TRUE(ExpectObject(*v, "request").has_value());
  EXPECT_FALSE(ExpectObject(json::array(), "request").has_value());
}

}  // namespace
}  // namespace base
