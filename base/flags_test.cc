/*
 * Checks parsing, refusals and usage text by running argument lists through a FlagSet whose output
 * goes to a string. Table cases each build a new Fixture, because bound values, set marks and
 * written text would otherwise carry over from one case to the next. Later tests define flags of
 * their own to pin the exact usage layout, and parse repeatedly to reach flags that follow plain
 * words.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace base {
namespace {

using Args = std::vector<std::string>;

// A flag set with one flag of each kind, writing to a string.
struct Fixture {
  FlagSet fs{"lab status"};
  std::ostringstream out;
  std::string s;
  int64_t n = 0;
  bool b = false;
  Duration d{};

  // The setters point at this object's members, so it must not be copied or moved; FlagSet's
  // deleted copy constructor already rules that out.
  Fixture() {
    fs.SetOutput(&out);
    fs.StringVar(&s, "s", "", "a string");
    fs.IntVar(&n, "n", 0, "a number");
    fs.BoolVar(&b, "b", false, "a switch");
    fs.DurationVar(&d, "d", Duration::zero(), "a duration");
  }
};

TEST(FlagSet, ParsesForms) {
  using std::chrono::seconds;
  // The fields after args hold the state expected after parsing. In the first case parsing stops
  // at "rest", so n stays 5 and "-n", "7" are left over; "1m30s" is 60 + 30 = 90 seconds.
  struct Case {
    Args args;
    std::string s;
    int64_t n;
    bool b;
    Duration d;
    Args rest;
  } cases[] = {
      {{"-s", "x", "-n=5", "--b", "--d", "1m30s", "rest", "-n", "7"},
       "x", 5, true, seconds(90), {"rest", "-n", "7"}},
      {{"--s=a=b", "-n", "-5"}, "a=b", -5, false, {}, {}},
      // "--" ends the flags and is dropped; "-" alone is an argument.
      {{"-n", "1", "--", "-n", "2"}, "", 1, false, {}, {"-n", "2"}},
      {{"-", "-n", "2"}, "", 0, false, {}, {"-", "-n", "2"}},
      // A bool flag takes its value only after "=".
      {{"-b=false", "x"}, "", 0, false, {}, {"x"}},
      {{"-b", "false"}, "", 0, true, {}, {"false"}},
      {{"-b=T"}, "", 0, true, {}, {}},
      {{"-b=0"}, "", 0, false, {}, {}},
      // A value is taken as it stands, even when it looks like a flag or is empty.
      {{"-s", "-n"}, "-n", 0, false, {}, {}},
      {{"-s="}, "", 0, false, {}, {}},
      // Integers with base prefixes and digit separators.
      {{"-n", "0x1f"}, "", 31, false, {}, {}},
      {{"-n", "010"}, "", 8, false, {}, {}},
      {{"-n", "0b101"}, "", 5, false, {}, {}},
      {{"-n", "+1_000"}, "", 1000, false, {}, {}},
      {{"-n", "-9223372036854775808"}, "", INT64_MIN, false, {}, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    Status st = f.fs.Parse(c.args);
    ASSERT_TRUE(st.has_value()) << c.args[0] << ": " << st.error().message();
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.n, c.n);
    EXPECT_EQ(f.b, c.b);
    EXPECT_EQ(f.d, c.d);
    EXPECT_EQ(f.fs.Args(), c.rest);
    // A successful parse must write nothing.
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagSet, RefusesWithMessageThenUsage) {
  // want is both the returned message and the first output line. Names are reported with one dash
  // and without the value, so "--x=1" gives "-x". 9223372036854775808 is one more than int64_t can
  // hold, hence the range message instead of a parse error.
  struct Case {
    Args args;
    const char* want;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=n"}, "bad flag syntax: -=n"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "x"}, R"(invalid value "x" for flag -n: parse error)"},
      {{"-n", "1.5"}, R"(invalid value "1.5" for flag -n: parse error)"},
      {{"-n", "1e6"}, R"(invalid value "1e6" for flag -n: parse error)"},
      {{"-n", "1__0"}, R"(invalid value "1__0" for flag -n: parse error)"},
      {{"-n", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-b=yes"}, R"(invalid boolean value "yes" for -b: parse error)"},
      {{"-d", "5"}, R"(invalid value "5" for flag -d: parse error)"},
      {{"-s", "\"", "-d", "1d"}, R"(invalid value "1d" for flag -d: parse error)"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Status st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // Callers tell a help request from a refusal by this code, so a refusal must not carry it.
    EXPECT_FALSE(st.error().Is(kFlagHelp));
    std::string out = f.out.str();
    EXPECT_EQ(out.substr(0, out.find('\n')), c.want);
    // The leading newline in the search proves that the usage follows the message line.
    EXPECT_NE(out.find("\nUsage of lab status:\n"), std::string::npos) << out;
  }
}

TEST(FlagSet, HelpWritesUsageOnly) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    Status st = f.fs.Parse({arg, "more"});
    ASSERT_FALSE(st.has_value()) << arg;
    EXPECT_TRUE(st.error().Is(kFlagHelp));
    EXPECT_EQ(st.error().message(), "flag: help requested");
    // The text must start with the usage heading, so no message precedes it. "-b" sorts first, and
    // as a one-letter bool flag it keeps its usage on its line.
    EXPECT_TRUE(f.out.str().starts_with("Usage of lab status:\n  -b\ta switch\n")) << f.out.str();
  }
  // A set that defines -h gets it as an ordinary flag.
  Fixture f;
  bool h = false;
  f.fs.BoolVar(&h, "h", false, "help me");
  // The lookup now finds "h", so the help branch is not reached and the parse succeeds.
  ASSERT_TRUE(f.fs.Parse({"-h"}).has_value());
  EXPECT_TRUE(h);
}

TEST(FlagSet, UsageText) {
  FlagSet fs("lab status");
  std::ostringstream out;
  fs.SetOutput(&out);
  bool json = false, v = false;
  std::string spec, name;
  int64_t n = 0;
  Duration wait{}, t{};
  fs.BoolVar(&json, "json", false, "JSON");
  fs.BoolVar(&v, "v", false, "verbose");
  fs.StringVar(&spec, "spec", "", "a `path` to the spec");
  // This covers two things at once: the line break in the usage is indented again, and the quotes
  // inside the default are escaped.
  fs.StringVar(&name, "name", "x \"y\"", "two\nlines");
  fs.IntVar(&n, "n", 3, "count");
  fs.DurationVar(&wait, "wait", std::chrono::minutes(5), "wait");
  fs.DurationVar(&t, "t", Duration::zero(), "timeout");
  // This binds v a second time and sets it to true. The "-v" entry still shows no default, because
  // the text comes from the stored def and not from the variable.
  fs.BoolVar(&v, "on", true, "on");
  fs.Func("x", "extra", [](std::string_view) { return Ok(); });
  EXPECT_EQ(name, "x \"y\"");
  EXPECT_EQ(wait, std::chrono::minutes(5));

  // No "h" is defined here, so this makes the set print its usage.
  EXPECT_FALSE(fs.Parse({"-h"}).has_value());
  // Entries come in name order, not in the order of definition. Defaults equal to the zero text,
  // such as those of "t" and "spec", are left out.
  EXPECT_EQ(out.str(),
            "Usage of lab status:\n"
            "  -json\n    \tJSON\n"
            "  -n int\n    \tcount (default 3)\n"
            "  -name string\n    \ttwo\n    \tlines (default \"x \\\"y\\\"\")\n"
            "  -on\n    \ton (default true)\n"
            "  -spec path\n    \ta path to the spec\n"
            "  -t duration\n    \ttimeout\n"
            "  -v\tverbose\n"
            "  -wait duration\n    \twait (default 5m0s)\n"
            "  -x value\n    \textra\n");

  FlagSet unnamed;
  std::ostringstream out2;
  unnamed.SetOutput(&out2);
  EXPECT_FALSE(unnamed.Parse({"-h"}).has_value());
  EXPECT_EQ(out2.str(), "Usage:\n");
}

TEST(FlagSet, CustomUsageFuncAndInterleaving) {
  Fixture f;
  f.fs.SetUsage([&] { f.out << "用法：lab status\n"; });
  std::vector<std::string> seen;
  f.fs.Func("tag", "a tag", [&](std::string_view v) -> Status {
    if (v.empty()) return Fail("empty tag");
    seen.emplace_back(v);
    return Ok();
  });

  // Flags after positional words: parse, take a word, parse the rest again.
  std::vector<std::string> words;
  // The first pass takes "--tag a" and stops at "w1", the second takes "-n 2" and stops at "w2",
  // and the third takes "--tag=b" and leaves nothing.
  Args args = {"--tag", "a", "w1", "-n", "2", "w2", "--tag=b"};
  while (!args.empty()) {
    ASSERT_TRUE(f.fs.Parse(args).has_value());
    args = f.fs.Args();
    if (args.empty()) break;
    words.push_back(args.front());
    // Dropping the word is what moves the loop on; otherwise Parse would stop at the same word
    // again.
    args.erase(args.begin());
  }
  EXPECT_EQ(words, (Args{"w1", "w2"}));
  EXPECT_EQ(seen, (Args{"a", "b"}));
  EXPECT_EQ(f.n, 2);
  // "n" was given in the second pass only, so the mark must survive the third.
  EXPECT_TRUE(f.fs.IsSet("n"));
  EXPECT_TRUE(f.fs.IsSet("tag"));
  EXPECT_FALSE(f.fs.IsSet("s"));

  // The empty text after "=" counts as a value, so it reaches the setter, whose own message ends
  // the error.
  Status st = f.fs.Parse({"--tag="});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(invalid value "" for flag -tag: empty tag)");
  // The loop wrote nothing, so the output is just this refusal, with the custom line in place of
  // the default usage.
  EXPECT_EQ(f.out.str(), "invalid value \"\" for flag -tag: empty tag\n用法：lab status\n");
}

}  // namespace
}  // namespace base
