/*
 * Checks the name rules, the file search, the parsing and the agent loading against real files,
 * and the hook decoding against literal JSON. TempHome gives each of its tests an empty home
 * folder and put to fill it; modification times are set explicitly where the choice between files
 * depends on them. The tables of cases print the failing input.
 */
#include "research/internal/transcript/transcript.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"

namespace dovrel::transcript {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The same UUID in lower and upper case. Both are valid ids, but each is expected to match only a
// file name written in its own case.
constexpr char kID[] = "0b7e6f2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kUpperID[] = "0B7E6F2A-1C3D-4E5F-8A9B-0C1D2E3F4A5B";

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override { home_ = *base::MakeTempDir("", "transcript-home-*"); }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(home_)); }

  // Writes a file below the home (making its folders) with a modification time in seconds.
  std::string put(const std::string& rel, const std::string& text, time_t mtime = 0) {
    std::string path = home_ + "/" + rel;
    EXPECT_TRUE(base::MkdirAll(base::Dir(path), 0755));
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0644));
    // 0 leaves the time of writing in place, so a test that compares ages must pass a time. Whole
    // seconds let two files tie exactly.
    if (mtime != 0) {
      struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
      EXPECT_EQ(::utimes(path.c_str(), tv), 0);
    }
    return path;
  }

  std::string home_;
};

TEST(Names, IDsAndProjectFolders) {
  EXPECT_TRUE(ValidID(kID));
  EXPECT_TRUE(ValidID(kUpperID));
  // In order: empty, no dashes, one digit short, a letter beyond f, a leading space that makes 37
  // characters, and an underscore where the first dash belongs.
  for (const char* bad : {"", "0b7e6f2a1c3d4e5f8a9b0c1d2e3f4a5b", "0b7e6f2a-1c3d-4e5f-8a9b-0c1d2e3f4a5",
                          "0b7e6f2a-1c3d-4e5f-8a9b-0c1d2e3f4a5g", " 0b7e6f2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b",
                          "0b7e6f2a_1c3d-4e5f-8a9b-0c1d2e3f4a5b"}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
  EXPECT_EQ(ProjectFolder("/srv/team/x_y"), "-srv-team-x-y");
  EXPECT_EQ(ProjectFolder("/srv//team/./x/"), "-srv-team-x");
  // The second slash, the two bytes of ü and the dot make the four dashes.
  EXPECT_EQ(ProjectFolder("/home/ü.v"), "-home----v");  // each byte of ü is replaced
}

TEST(CheckPath, OnlyTheConversationsOwnCleanPathInTheHome) {
  const std::string home = "/home/alice";
  const std::string good = home + "/.claude/projects/-x/" + kID + ".jsonl";
  struct Case {
    std::string home, id, path;
    bool want;
  };
  // The a/b case passes because only the prefix and the last element count. The paths with /../
  // and // do begin with the prefix and are refused for not being clean.
  const Case cases[] = {
      {home, kID, good, true},
      {home + "/", kID, good, true},
      {home, kID, home + "/.claude/projects/a/b/" + kID + ".jsonl", true},
      {home, kUpperID, home + "/.claude/projects/-x/" + kUpperID + ".jsonl", true},
      {home, kUpperID, good, false},  // the file name has another case of the id
      {home, "not-a-uuid", home + "/.claude/projects/-x/not-a-uuid.jsonl", false},
      {home, kID, home + "/.claude/projects/../x/" + kID + ".jsonl", false},
      {home, kID, "home/alice/.claude/projects/-x/" + std::string(kID) + ".jsonl", false},
      {home, kID, home + "/.claude/projects//-x/" + kID + ".jsonl", false},
      {home, kID, home + "/.claude/" + kID + ".jsonl", false},
      {home, kID, "/home/bob/.claude/projects/-x/" + std::string(kID) + ".jsonl", false},
      {home, kID, home + "/.claude/projects/-x/" + kID + ".json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPath(c.home, c.id, c.path), c.want) << c.path;
}

TEST_F(TempHome, FindFilePrefersTheWorkingDirectorysFolderThenTheNewest) {
  std::string id = kID;
  // The file in the folder of /srv/w is the older one, so it can win only by its folder, not by
  // its time.
  std::string own = put(".claude/projects/-srv-w/" + id + ".jsonl", "{}\n", 1000);
  std::string newer = put(".claude/projects/-srv-v/" + id + ".jsonl", "{}\n", 2000);
  put(".claude/projects/-srv-u/other.jsonl", "{}\n", 3000);

  EXPECT_EQ(*FindFile(home_, id, "/srv/w"), own);
  EXPECT_EQ(*FindFile(home_, id, "/srv/w/"), own);
  EXPECT_EQ(*FindFile(home_, id, ""), newer);
  EXPECT_EQ(*FindFile(home_, id, "/srv/none"), newer);

  // Equally new files: the first folder in name order.
  std::string first = put(".claude/projects/-srv-a/" + id + ".jsonl", "{}\n", 2000);
  EXPECT_EQ(*FindFile(home_, id, ""), first);

  // Only regular files in real folders count.
  ASSERT_TRUE(base::MkdirAll(home_ + "/.claude/projects/-srv-z/" + id + ".jsonl", 0755));
  ASSERT_EQ(::symlink((home_ + "/.claude/projects/-srv-v").c_str(),
                      (home_ + "/.claude/projects/-srv-link").c_str()),
            0);
  // /srv/link maps to -srv-link. If the link counted as a folder, the search would return the path
  // through it at once. In the same way -srv-z is a real folder, but its transcript is itself a
  // folder.
  EXPECT_EQ(*FindFile(home_, id, "/srv/link"), first);
  EXPECT_EQ(*FindFile(home_, id, "/srv/z"), first);

  // The file name must hold the id as asked.
  std::string upper = put(".claude/projects/-up/" + std::string(kUpperID) + ".jsonl", "{}\n");
  EXPECT_EQ(*FindFile(home_, kUpperID, ""), upper);
  EXPECT_EQ(*FindFile(home_, "../x", ""), "");
}

TEST_F(TempHome, FindFileFailsOnlyWhenTheFolderCannotBeListed) {
  EXPECT_EQ(*FindFile(home_, kID, ""), "");
  // A regular file where the folder should be: it exists, so the failure to list it is not taken
  // for a missing folder.
  put(".claude/projects", "not a folder");
  auto got = FindFile(home_, kID, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + home_ + "/.claude/projects: not a directory");
}

TEST_F(TempHome, ParseCountsBadLinesButNotACutLastLine) {
  struct Case {
    std::string text;
    std::vector<std::string> types;
    int64_t bad;
  };
  // Blank lines count as nothing. A last line without a newline is an entry if it is complete and
  // is passed over if it is cut; the same fragment followed by a newline is one bad line. Valid
  // JSON that is no object, [1] or "s", is bad as well, which with the plain text makes 3.
  const Case cases[] = {
      {"", {}, 0},
      {"{\"type\":\"user\"}\n\n  \t\n{\"type\":\"assistant\"}", {"user", "assistant"}, 0},
      {"  {\"type\":\"a\"}  \r\n", {"a"}, 0},
      {"{\"type\":\"a\"}\nnot json\n[1]\n\"s\"\n{\"type\":\"b\"}\n", {"a", "b"}, 3},
      {"{\"type\":\"a\"}\n{\"type\":\"b\",\"mess", {"a"}, 0},
      {"{\"type\":\"a\"}\n{\"type\":\"b\",\"mess\n", {"a"}, 1},
      {"{\"type\":\"a\"} trailing\n", {}, 1},
      {"{\"type\":7,\"isMeta\":\"yes\",\"version\":\"2.1\"}\n", {""}, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseFile(put("t.jsonl", c.text));
    ASSERT_TRUE(t) << t.error().message();
    std::vector<std::string> types;
    for (const Entry& e : t->entries) types.push_back(e.type);
    EXPECT_EQ(types, c.types) << c.text;
    EXPECT_EQ(t->bad_lines, c.bad) << c.text;
  }
  // A wrongly typed member is left unset; the others are read.
  auto t = ParseFile(put("t.jsonl", "{\"type\":7,\"isMeta\":\"yes\",\"version\":\"2.1\"}\n"));
  EXPECT_EQ(t->entries[0].version, "2.1");
  EXPECT_FALSE(t->entries[0].is_meta);
}

TEST_F(TempHome, ParseReadsKeysIgnoringCaseAndKeepsRawContent) {
  // Four lines for four shapes of message: a list as content, an explicit null, a message that is
  // a string, and a message object without content. Only the last two leave content unset.
  auto t = ParseFile(put("t.jsonl",
                         "{\"Type\":\"user\",\"TIMESTAMP\":\"2026-01-02T03:04:05Z\",\"isSidechain\":true,"
                         "\"isCompactSummary\":true,\"message\":{\"Content\":[{\"type\":\"text\"}]}}\n"
                         "{\"type\":\"user\",\"message\":{\"content\":null}}\n"
                         "{\"type\":\"user\",\"message\":\"text\"}\n"
                         "{\"type\":\"user\",\"message\":{\"role\":\"user\"}}\n"));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->entries.size(), 4u);
  const Entry& e = t->entries[0];
  EXPECT_EQ(e.type, "user");
  EXPECT_EQ(e.timestamp, "2026-01-02T03:04:05Z");
  EXPECT_TRUE(e.is_sidechain);
  EXPECT_TRUE(e.is_compact_summary);
  ASSERT_TRUE(e.content);
  EXPECT_TRUE(e.content->is_array());
  ASSERT_TRUE(t->entries[1].content);  // an explicit null is content too
  EXPECT_TRUE(t->entries[1].content->is_null());
  EXPECT_FALSE(t->entries[2].content);
  EXPECT_FALSE(t->entries[3].content);
}

TEST_F(TempHome, ParseFileRefusesWhatIsNotARegularFile) {
  EXPECT_TRUE(ParseFile(home_ + "/none.jsonl").error().Is(base::kNotExist));
  std::string fifo = home_ + "/f.jsonl";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
  // blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ParseFile(fifo).error().message(), "read " + fifo + ": not a regular file");
  // A file that opens but cannot be read.
  auto err = ParseFile("/proc/self/mem");
  // On Linux this passes as a regular file, but reading at offset 0 hits an unmapped address and
  // fails with EIO. That takes the way through Parse and readError, where the path is added.
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "read /proc/self/mem: input/output error");
}

TEST_F(TempHome, LoadAgentsReadsAgentFilesAndTheirMeta) {
  std::string main = put("p/" + std::string(kID) + ".jsonl", "");
  std::string dir = "p/" + std::string(kID) + "/subagents/";
  // Written before agent-a, so the expected order shows sorting by name, not by creation.
  put(dir + "agent-b.jsonl", "{\"type\":\"user\"}\nbad\n");
  put(dir + "agent-b.meta.json",
      "{\"agentType\":\"Explore\",\"description\":\"look\",\"toolUseId\":\"toolu_1\",\"spawnDepth\":2}");
  put(dir + "agent-a.jsonl", "{\"type\":\"assistant\"}\n");
  put(dir + "agent-c.jsonl", "");
  put(dir + "agent-c.meta.json", "{\"spawnDepth\":1.5}");  // not a valid record
  put(dir + "agent-d.jsonl", "");
  put(dir + "agent-d.meta.json", "null");
  put(dir + "notes.jsonl", "{}\n");
  put(dir + "agent-e.meta.json", "{}");
  // Neither can be an agent: the folder is dropped when the names are listed, the FIFO when
  // ParseFile refuses it.
  ASSERT_TRUE(base::MkdirAll(home_ + "/" + dir + "agent-f.jsonl", 0755));
  ASSERT_EQ(::mkfifo((home_ + "/" + dir + "agent-g.jsonl").c_str(), 0600), 0);

  std::vector<AgentFile> agents = LoadAgents(main);
  std::vector<std::string> ids;
  for (const AgentFile& a : agents) ids.push_back(a.agent_id);
  EXPECT_THAT(ids, ElementsAre("a", "b", "c", "d"));
  EXPECT_FALSE(agents[0].meta);
  EXPECT_EQ(agents[0].transcript.entries.size(), 1u);
  ASSERT_TRUE(agents[1].meta);
  EXPECT_EQ(agents[1].meta->agent_type, "Explore");
  EXPECT_EQ(agents[1].meta->description, "look");
  EXPECT_EQ(agents[1].meta->tool_use_id, "toolu_1");
  EXPECT_EQ(agents[1].meta->spawn_depth, 2);
  EXPECT_EQ(agents[1].transcript.bad_lines, 1);
  // An invalid meta file costs only the meta; the agent stays. The null file of agent-d gives a
  // record with defaults.
  EXPECT_FALSE(agents[2].meta);
  ASSERT_TRUE(agents[3].meta);
  EXPECT_EQ(agents[3].meta->spawn_depth, 0);

  EXPECT_THAT(LoadAgents(home_ + "/elsewhere.jsonl"), IsEmpty());
}

TEST(HookPayload, DecodesTheHooksInput) {
  auto p = HookPayloadFromJSON(nlohmann::json::parse(
      R"({"session_id":"x","transcript_path":"/t","cwd":"/w","hook_event_name":"SessionStart",)"
      R"("source":"clear","extra":1})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->session_id, "x");
  EXPECT_EQ(p->transcript_path, "/t");
  EXPECT_EQ(p->cwd, "/w");
  EXPECT_EQ(p->hook_event_name, "SessionStart");
  EXPECT_EQ(p->source, "clear");
  // JSON null counts as an empty payload, while an array, or a number in place of a string, is
  // refused.
  EXPECT_TRUE(HookPayloadFromJSON(nullptr));
  EXPECT_FALSE(HookPayloadFromJSON(nlohmann::json::parse(R"({"session_id":5})")));
  EXPECT_FALSE(HookPayloadFromJSON(nlohmann::json::array()));
}

}  // namespace
}  // namespace dovrel::transcript
