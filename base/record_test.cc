/*
 * Describes three structs with field tables and checks how they turn into JSON and back. Each
 * struct has a recordOf overload, picked by pointer type, that returns its static table. Writing
 * goes through WriteRecord and MarshalJSON to text; reading goes through ParseJSON and then
 * ReadRecord, or ReadRecordInto where the starting values matter. The tests cover key order and
 * flags, the handling of null, the wording and paths of errors, and what a failed read leaves
 * behind.
 */
#include "base/record.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace base {
namespace {

// Nested by sample in four ways: directly, as an optional, in a list and in a map.
struct inner {
  std::string name;
  int64_t n = 0;
};

// One member of every kind the records use.
struct sample {
  std::string s;
  std::string omitted;
  std::string nulled;
  std::optional<std::string> opt;
  std::optional<int64_t> optOmitted;
  bool b = false;
  uint64_t u = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> env;
  std::optional<base::ZonedTime> zoned;
  base::Time utc = base::kZeroTime;
  inner child;
  std::optional<inner> maybe;
  std::vector<inner> children;
  std::map<std::string, inner> byName;
  // Starts at a value other than zero, so that an untouched member can be told from one set to 0.
  int64_t lenient = 7;
  nlohmann::ordered_json details;
};

const Record& recordOf(const inner*) {
  static const Record r("inner", {{"name", &inner::name}, {"n", &inner::n}});
  return r;
}

const Record& recordOf(const sample*) {
  // The order of the rows is the order of the keys in the JSON text, so moving one breaks the
  // expected strings below.
  static const Record r("sample", {
      {"s", &sample::s},
      {"omitted", &sample::omitted, kOmitEmpty},
      {"nulled", &sample::nulled, kNullIfEmpty},
      {"opt", &sample::opt},
      {"opt_omitted", &sample::optOmitted, kOmitEmpty},
      {"b", &sample::b},
      {"u", &sample::u},
      {"list", &sample::list},
      {"env", &sample::env},
      {"zoned", &sample::zoned},
      {"utc", &sample::utc},
      {"child", &sample::child},
      {"maybe", &sample::maybe},
      {"children", &sample::children},
      {"by_name", &sample::byName, kOmitEmpty},
      {"lenient", &sample::lenient, kTolerant},
      {"details", &sample::details, kOmitEmpty | kObjectOnly},
  });
  return r;
}

std::string text(const sample& s) { return base::MarshalJSON(WriteRecord(s)).value(); }

// Parse errors and read errors come back in the same Result, so a test sees whichever step failed
// first.
base::Result<sample> decode(std::string_view body) {
  auto v = base::ParseJSON(body);
  if (!v) return base::Fail(v.error());
  return ReadRecord<sample>(*v);
}

TEST(RecordTest, WritesInDeclaredOrderWithTheFieldsRules) {
  // The four members under kOmitEmpty are missing from this text, while nulled shows as null.
  // child and utc are written in full, because a plain nested record and a plain time never count
  // as empty.
  EXPECT_EQ(text(sample{}),
            R"({"s":"","nulled":null,"opt":null,"b":false,"u":0,"list":[],"env":{},"zoned":null,)"
            R"("utc":"0001-01-01T00:00:00Z","child":{"name":"","n":0},"maybe":null,"children":[],"lenient":7})");

  sample full;
  full.omitted = "o";
  full.nulled = "x";
  full.opt = "";              // a set optional is written even when empty
  // A set 0 survives kOmitEmpty, because only an unset optional is empty.
  full.optOmitted = 0;
  // Given out of order on purpose: the expected text has a before b.
  full.env = {{"b", "2"}, {"a", "1"}};
  full.zoned = base::ParseRFC3339("2024-05-01T10:00:00.5+08:00").value();
  // Takes only the instant, so the text shows 10:00 at +08:00 as 02:00:00Z, while zoned keeps its
  // offset.
  full.utc = base::ParseRFC3339("2024-05-01T10:00:00+08:00")->time;
  full.maybe = inner{.name = "m"};
  full.children = {inner{.name = "c", .n = 2}};
  full.byName = {{"z", inner{}}, {"a", inner{.n = 1}}};
  full.details = {{"k", "<v>"}};
  EXPECT_EQ(text(full),
            R"({"s":"","omitted":"o","nulled":"x","opt":"","opt_omitted":0,"b":false,"u":0,"list":[],)"
            R"("env":{"a":"1","b":"2"},"zoned":"2024-05-01T10:00:00.5+08:00","utc":"2024-05-01T02:00:00Z",)"
            R"("child":{"name":"","n":0},"maybe":{"name":"m","n":0},"children":[{"name":"c","n":2}],)"
            R"("by_name":{"a":{"name":"","n":1},"z":{"name":"","n":0}},"lenient":7,"details":{"k":"\u003cv\u003e"}})");

  // What was written reads back the same.
  auto back = decode(text(full));
  ASSERT_TRUE(back) << back.error().message();
  // The structs have no operator==, so the two values are compared through their text.
  EXPECT_EQ(text(*back), text(full));
}

TEST(RecordTest, ReadsByGoRules) {
  auto got = decode(R"({"S":"upper","unknown":[1,{}],"opt":null,"b":null,"u":18446744073709551615,)"
                    R"("ENV":{"k":null},"child":{"NAME":"c"},"maybe":{"n":3},"children":[null,{"n":1}],)"
                    R"("lenient":"seven","s":null})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->s, "upper");  // keys fold; a later null leaves a plain member as it was
  EXPECT_FALSE(got->opt.has_value());
  EXPECT_FALSE(got->b);
  // The largest uint64 value, 2^64 - 1, which a detour through a signed type would not keep.
  EXPECT_EQ(got->u, 18446744073709551615u);
  // A null map value keeps its key and reads as an empty string.
  EXPECT_EQ(got->env, (std::map<std::string, std::string>{{"k", ""}}));
  EXPECT_EQ(got->child.name, "c");
  ASSERT_TRUE(got->maybe.has_value());
  EXPECT_EQ(got->maybe->n, 3);
  ASSERT_EQ(got->children.size(), 2u);
  EXPECT_EQ(got->children[0].name, "");  // a null item is a zero record
  EXPECT_EQ(got->children[1].n, 1);
  EXPECT_EQ(got->lenient, 7);  // tolerant: a value that does not fit is passed over

  // Null resets optionals, lists and maps.
  sample s;
  // These members are filled first, since a reset would not show on a default sample.
  s.opt = "x";
  s.list = {"a"};
  s.byName = {{"a", inner{}}};
  s.maybe = inner{};
  auto v = base::ParseJSON(R"({"opt":null,"list":null,"by_name":null,"maybe":null})");
  ASSERT_TRUE(ReadRecordInto(*v, &s));
  EXPECT_FALSE(s.opt.has_value());
  EXPECT_TRUE(s.list.empty());
  EXPECT_TRUE(s.byName.empty());
  EXPECT_FALSE(s.maybe.has_value());

  // A null document is not an error: the result is a default sample, with lenient still 7.
  auto zero = ReadRecord<sample>(nlohmann::json(nullptr));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->lenient, 7);
}

// Follow {"children":[{},{"n":1.5}]}: the read of the second item fails at n, and that name stays
// in the message. The list type knows the item as children[1], so the payload ends up with
// children[1].n.
TEST(RecordTest, AValueOfTheWrongTypeNamesItsField) {
  // The text names the innermost field as Go does; the payload gives the whole path to the value.
  struct Case {
    std::string body;
    std::string err;
    std::string path;
  };
  const Case cases[] = {
      {R"({"s":1})", "json: cannot unmarshal number 1 into field s of type string", "s"},
      {R"({"u":-1})", "json: cannot unmarshal number -1 into field u of type uint64", "u"},
      {R"({"child":{"n":"2"}})", "json: cannot unmarshal string into field n of type int64", "child.n"},
      {R"({"child":[]})", "json: cannot unmarshal array into field child of type inner", "child"},
      {R"({"children":{}})", "json: cannot unmarshal object into field children of type []inner", "children"},
      {R"({"children":[{},{"n":1.5}]})", "json: cannot unmarshal number 1.5 into field n of type int64",
       "children[1].n"},
      {R"({"by_name":[]})", "json: cannot unmarshal array into field by_name of type map[string]inner", "by_name"},
      {R"({"by_name":{"k":{"n":true}}})", "json: cannot unmarshal bool into field n of type int64", "by_name.k.n"},
      {R"({"env":{"a":1}})", "json: cannot unmarshal number 1 into field env of type string", "env.a"},
      {R"({"utc":5})", "json: cannot unmarshal number 5 into field utc of type time", "utc"},
      {R"({"details":"x"})", "json: cannot unmarshal string into field details of type object", "details"},
      {R"([])", "json: cannot unmarshal array into sample (want an object)", ""},
  };
  for (const Case& c : cases) {
    auto got = decode(c.body);
    // error() needs a failed result, so a body that decodes after all ends the test here.
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.err) << c.body;
    EXPECT_TRUE(got.error().Is(base::kJSONType)) << c.body;
    const base::JSONFieldError* f = got.error().As<base::JSONFieldError>();
    // Without a payload the path compares as "", which is what the last case expects: there the
    // document itself is wrong and no field is involved.
    EXPECT_EQ(f ? f->field : "", c.path) << c.body;
  }
  // The value is a string, so it passes the type check and fails in the time parser.
  EXPECT_FALSE(decode(R"({"zoned":"yesterday"})"));
}

TEST(RecordTest, AFailedNestedReadChangesNothing) {
  sample s;
  s.child = inner{.name = "kept", .n = 1};
  s.children = {inner{.name = "kept"}};
  // Both reads fail late: child has already taken the new name when n is refused, and the first
  // list item is good. The old values survive only because the work is done on a copy and on a
  // separate list.
  auto v = base::ParseJSON(R"({"child":{"name":"new","n":"x"},"children":[{"name":"new"},{"n":"x"}]})");
  ASSERT_FALSE(ReadRecordInto(*v, &s));
  EXPECT_EQ(s.child.name, "kept");
  ASSERT_EQ(s.children.size(), 1u);
  EXPECT_EQ(s.children[0].name, "kept");
}

// The shapes of command records: a small int, argument lists, an optional list, local times.
struct command {
  int pid = 0;
  std::optional<std::vector<std::string>> env;
  std::vector<std::vector<std::string>> before;
  base::Time since = base::kZeroTime;
  std::optional<base::Time> until;
};

// kLocalZone makes since and until print with the machine's offset; reading them is the same as
// for UTC.
const Record& recordOf(const command*) {
  static const Record r("command", {
      {"pid", &command::pid},
      {"env", &command::env, kOmitEmpty},
      {"before", &command::before},
      {"since", &command::since, kLocalZone},
      {"until", &command::until, kOmitEmpty | kLocalZone},
  });
  return r;
}

TEST(RecordTest, CommandShapes) {
  command c;
  c.pid = 42;
  c.env = std::vector<std::string>{};  // set but empty: still written
  c.before = {{"a", "b"}, {}};
  c.since = base::ParseRFC3339("2024-05-01T02:00:00Z")->time;
  // The expected time is formatted in the test as well, because the local offset depends on where
  // the test runs.
  EXPECT_EQ(base::MarshalJSON(WriteRecord(c)).value(),
            R"({"pid":42,"env":[],"before":[["a","b"],[]],"since":")" +
                base::FormatRFC3339Nano(c.since, base::Zone::kLocal) + R"("})");

  // The null list keeps its place as an empty one. until is 10:00 at +08:00, the same instant as
  // 02:00 UTC in c.since, so the two compare equal.
  auto back = ReadRecord<command>(*base::ParseJSON(R"({"pid":7,"before":[null,["x"]],"until":"2024-05-01T10:00:00+08:00"})"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->pid, 7);
  EXPECT_FALSE(back->env.has_value());
  EXPECT_EQ(back->before, (std::vector<std::vector<std::string>>{{}, {"x"}}));
  EXPECT_EQ(back->until, c.since);

  struct Case {
    std::string body;
    std::string err;
  };
  // A C++ int is reported as int32. For [[1]] the message gives the type wanted for the innermost
  // value, string, but still names the field before.
  const Case cases[] = {
      {R"({"pid":"1"})", "json: cannot unmarshal string into field pid of type int32"},
      {R"({"before":{}})", "json: cannot unmarshal object into field before of type [][]string"},
      {R"({"before":[[1]]})", "json: cannot unmarshal number 1 into field before of type string"},
      {R"({"env":"x"})", "json: cannot unmarshal string into field env of type []string"},
  };
  for (const Case& k : cases) {
    auto got = ReadRecord<command>(*base::ParseJSON(k.body));
    ASSERT_FALSE(got) << k.body;
    EXPECT_EQ(got.error().message(), k.err) << k.body;
  }
}

}  // namespace
}  // namespace base
