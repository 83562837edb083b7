// The wrapper's ordered rewrite of the run record, and its program lookup.
#include <gtest/gtest.h>

#include "base/files.h"
#include "research/cmd/lab/exec.h"
#include "research/cmd/lab/manifest_file.h"

namespace dovrel::lab {
namespace {

// Number spelling and the escape in extra must survive, while the odd spacing between members
// gives way to the indent. The trailing bytes disappear.
TEST(RewriteRecord, KeepsUnknownKeysInPlaceAndByteForByte) {
  const std::string before =
      R"({"run_id":"r1", "state" : "running","extra":{"b":[1, 2.50, 1e3, "\u00e9<&"],"a":{}},"empty":[],)"
      R"( "notes":["old"]}  trailing bytes are ignored)";
  // state exists and changes in place; pid and signal are new and go to the end in key order. The
  // empty note is skipped. The new value <x> comes out escaped, whereas the < already in extra
  // stays bare, since only changed values are encoded afresh.
  auto after = rewriteRecord(before, {{"state", "finished"}, {"signal", "<x>"}, {"pid", 42}}, {"", "new"});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, R"({
  "run_id": "r1",
  "state": "finished",
  "extra": {
    "b": [
      1,
      2.50,
      1e3,
      "\u00e9<&"
    ],
    "a": {}
  },
  "empty": [],
  "notes": [
    "old",
    "new"
  ],
  "pid": 42,
  "signal": "\u003cx\u003e"
}
)");
}

TEST(RewriteRecord, NewKeysSortedAfterTheOthersAndNotesLast) {
  // The map sorts these keys, so the ones a record lacks are appended as exit_status, finished_at,
  // packages_file, signal, state. Empty strings are written too, not left out.
  const std::map<std::string, nlohmann::json> finish = {
      {"state", "finished"}, {"finished_at", "2026-03-01T14:05:09+08:00"}, {"exit_status", 3},
      {"signal", ""},        {"packages_file", ""}};
  struct Case {
    std::string before;
    std::vector<std::string> notes;
    std::string after;
  };
  // In the first case pid keeps its place and value, and no notes key appears because no note was
  // given. In the last, notes comes after the five finish keys, as notes are applied after the
  // changes. Where notes already exists, it keeps its place at the front.
  const Case cases[] = {
      {R"({"z":1,"pid":7})", {},
       "{\n  \"z\": 1,\n  \"pid\": 7,\n  \"exit_status\": 3,\n  \"finished_at\": \"2026-03-01T14:05:09+08:00\",\n"
       "  \"packages_file\": \"\",\n  \"signal\": \"\",\n  \"state\": \"finished\"\n}\n"},
      // An unreadable or null list of notes starts afresh; a repeated key keeps its first place.
      {R"({"notes":null,"a":1,"a":2})", {"n"},
       "{\n  \"notes\": [\n    \"n\"\n  ],\n  \"a\": 2,\n  \"exit_status\": 3,\n  \"finished_at\": "
       "\"2026-03-01T14:05:09+08:00\",\n  \"packages_file\": \"\",\n  \"signal\": \"\",\n  \"state\": \"finished\"\n}\n"},
      {R"({"notes":{"x":1}})", {"n"},
       "{\n  \"notes\": [\n    \"n\"\n  ],\n  \"exit_status\": 3,\n  \"finished_at\": \"2026-03-01T14:05:09+08:00\",\n"
       "  \"packages_file\": \"\",\n  \"signal\": \"\",\n  \"state\": \"finished\"\n}\n"},
      {R"({})", {"n"},
       "{\n  \"exit_status\": 3,\n  \"finished_at\": \"2026-03-01T14:05:09+08:00\",\n  \"packages_file\": \"\",\n"
       "  \"signal\": \"\",\n  \"state\": \"finished\",\n  \"notes\": [\n    \"n\"\n  ]\n}\n"},
  };
  for (const Case& c : cases) {
    auto after = rewriteRecord(c.before, finish, c.notes);
    ASSERT_TRUE(after) << c.before << ": " << after.error().message();
    EXPECT_EQ(*after, c.after) << c.before;
  }
}

TEST(RewriteRecord, RefusesWhatIsNoObject) {
  // The first two are valid JSON of the wrong type and meet the object check. The other three fail
  // in the parser, whose message has to come through unaltered.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "manifest.json is not a JSON object"},
      {"\"x\"", "manifest.json is not a JSON object"},
      {"", "EOF"},
      {R"({"a":1,)", "unexpected EOF"},
      {R"({"a" 1})", "invalid character '1' after object key"},
  };
  for (const auto& [text, err] : cases) {
    auto got = rewriteRecord(text, {{"pid", 1}}, {});
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), err);
  }
}

// Covers names looked up along a search path and names with a slash, which are taken relative to
// cwd and ignore the path.
TEST(LookPathIn, SearchPathAndSlashNames) {
  std::string dir = *base::MakeTempDir("", "lab-look-*");
  ASSERT_TRUE(base::MkdirAll(dir + "/a", 0755));
  ASSERT_TRUE(base::MkdirAll(dir + "/b", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/a/tool", "data", 0644));  // not executable
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/b/tool", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/here", "#!/bin/sh\n", 0755));
  // A directory normally carries execute bits, so the sub case shows that those bits alone do not
  // make a command.
  ASSERT_TRUE(base::MkdirAll(dir + "/b/sub", 0755));
  struct Case {
    std::string name, path, cwd;
    std::string want;  // or the error
    bool ok;
  };
  // The first case passes over a/tool, which is not executable, and goes on to b. The second has
  // relative entries, resolved against cwd into a full path. In the third the empty entry before
  // the colon stands for cwd. a/tool holds a slash, so it fails on its own file even though b, on
  // the path, has a tool that would do.
  const Case cases[] = {
      {"tool", dir + "/a:" + dir + "/b", "/", dir + "/b/tool", true},
      {"tool", "a:b", dir, dir + "/b/tool", true},
      {"here", ":" + dir + "/a", dir, dir + "/here", true},
      {"sub", dir + "/b", "/", "在程序环境的 PATH 里找不到命令 sub", false},
      {"tool", "", dir, "在程序环境的 PATH 里找不到命令 tool", false},
      {"./here", "", dir, dir + "/here", true},
      {"a/tool", dir + "/b", dir, "a/tool 不是可执行文件", false},
      {dir + "/b/tool", "", "/", dir + "/b/tool", true},
  };
  for (const Case& c : cases) {
    auto got = lookPathIn(c.name, c.path, c.cwd);
    // An assert, so that a wrong outcome ends the test before the result is read as a path or as
    // an error.
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.name << " in " << c.path;
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
  (void)base::RemoveAll(dir);
}

// A signal number without a name in the table falls back to SIG and the number, as 16 does.
// lastNonEmpty trims the line it returns and skips lines of blanks. envList sorts by byte, so B
// comes before a, and a value may itself contain an equals sign.
TEST(ExecHelpers, SignalNamesAndLastLine) {
  EXPECT_EQ(signalName(15), "SIGTERM");
  EXPECT_EQ(signalName(25), "SIGXFSZ");
  EXPECT_EQ(signalName(16), "SIG16");
  EXPECT_EQ(lastNonEmpty("a\n  b  \n \n"), "b");
  EXPECT_EQ(lastNonEmpty(" \n"), "");
  EXPECT_EQ(envList({{"b", "2"}, {"B", "1"}, {"a", "x=y"}}), (std::vector<std::string>{"B=1", "a=x=y", "b=2"}));
}

}  // namespace
}  // namespace dovrel::lab
