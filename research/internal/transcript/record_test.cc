/*
 * Checks ReadRecord against real transcript files in a temporary home: the messages, segment
 * statistics, truncation flag and log lines it gives. Small helpers build single JSON lines, the
 * fixture writes them where the reader searches, and read() runs the query, so a test must write
 * its files before it reads. For paging, whole() converts each conversation in one go and page()
 * cuts that list by since and budget, which gives a second answer to compare with ReadRecord's.
 * ParsePaging is checked apart from this, from a table of request values.
 */
#include "research/internal/transcript/record.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"

namespace dovrel::transcript {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kID1[] = "11111111-1111-4111-8111-111111111111";
constexpr char kID2[] = "22222222-2222-4222-8222-222222222222";
// No test creates this directory. Its text alone matters, since ProjectFolder turns it into the
// folder name under which the transcripts are written.
constexpr char kDir[] = "/srv/team/projects/demo/code/alice-1";

// The text is quoted as JSON, so a test may pass any content. The closing newline ends the entry,
// which lets lines be joined by plain concatenation.
std::string userLine(const std::string& text) {
  return R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","message":{"content":)" +
         base::QuoteJSON(text) + "}}\n";
}
// The id and name go in unescaped, so they must not hold quotes or backslashes. The line has no
// timestamp, and the messages made from it carry no created_at.
std::string toolUse(const std::string& id, const std::string& name) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":{"prompt":"go"}}]}})" "\n";
}
// The line names its call by id alone. The tool name expected on a result message therefore has to
// come from the earlier tool_use with the same id.
std::string toolResult(const std::string& id, const std::string& text) {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":)" + base::QuoteJSON(text) + "}]}}\n";
}

// This fixture hides the struct of the same name inside the unnamed namespace, which is why the
// answer type is spelled transcript::Record throughout.
class Record : public ::testing::Test {
 protected:
  void SetUp() override { home_ = *base::MakeTempDir("", "record-home-*"); }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(home_)); }

  // Writes the transcript of a conversation in the project folder of kDir.
  std::string conversation(const std::string& id, const std::string& lines) {
    std::string dir = home_ + "/.claude/projects/" + ProjectFolder(kDir);
    EXPECT_TRUE(base::MkdirAll(dir, 0755));
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/" + id + ".jsonl", lines, 0644));
    return dir + "/" + id + ".jsonl";
  }

  // Writes a sub-agent of a conversation.
  void subAgent(const std::string& id, const std::string& agent, const std::string& meta,
                const std::string& lines) {
    // Sub-agent files lie in a folder named after the conversation id, next to that conversation's
    // own .jsonl file.
    std::string dir = home_ + "/.claude/projects/" + ProjectFolder(kDir) + "/" + id + "/subagents";
    EXPECT_TRUE(base::MkdirAll(dir, 0755));
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/agent-" + agent + ".jsonl", lines, 0644));
    // An empty meta writes no .meta.json at all, which gives an agent that no tool call can be
    // matched to by its metadata.
    if (!meta.empty()) {
      EXPECT_TRUE(base::WriteFileAtomic(dir + "/agent-" + agent + ".meta.json", meta, 0644));
    }
  }

  // The default budget of 8 << 20 bytes (8388608) is far above what the tests write, so a test
  // that does not set it gets its messages uncut.
  RecordQuery query(std::vector<std::string> ids, int64_t since = 0, int64_t budget = 8 << 20) {
    return RecordQuery{home_, "sess-1", "alice", std::move(ids), kDir, since, budget};
  }

  transcript::Record read(const RecordQuery& q) { return ReadRecord(q, logger_); }

  // Every message of the record and its segments, worked out from the whole conversion of each
  // conversation.
  transcript::Record whole(const RecordQuery& q) {
    transcript::Record r;
    for (size_t i = 0; i < q.claude_session_ids.size(); ++i) {
      Segment seg{q.claude_session_ids[i], false, {}};
      // The results here and below are dereferenced unchecked, so this helper suits only homes
      // whose transcripts can be listed and read.
      std::string path = *FindFile(q.home, q.claude_session_ids[i], q.start_dir);
      // An empty path means no transcript was found. The segment is still added, with found false
      // and zero statistics, to keep one segment per id.
      if (!path.empty()) {
        seg.found = true;
        Transcript t = *ParseFile(path);
        // The last argument is the first seq to give out. With 12 messages already collected, the
        // next conversation starts at 13, so numbering runs on without gaps.
        Conversion c = Convert(&t, LoadAgents(path), static_cast<int>(i),
                               static_cast<int64_t>(r.messages.size()) + 1);
        for (const Message& m : c.messages) r.messages.push_back(m.JSON());
        seg.stats = c.stats;
      }
      r.segments.push_back(seg);
    }
    return r;
  }

  // What the record must answer: the newest messages after since within the budget.
  static transcript::Record page(const transcript::Record& whole, int64_t since, int64_t budget) {
    transcript::Record r;
    r.segments = whole.segments;
    const std::vector<std::string>& all = whole.messages;
    // Seq n sits at index n - 1, so index `since` is the first message after it. A since past the
    // end is clamped: 15 with 14 messages starts at 14, an empty page.
    size_t start = std::min(all.size(), static_cast<size_t>(since));
    size_t keep = all.size();
    int64_t sum = 0;
    // Walks back from the newest and stops at the first message that does not fit, even if an
    // older one is small enough. The answer is thus one unbroken run up to the end, and a message
    // that fills the budget exactly is kept.
    while (keep > start && sum + static_cast<int64_t>(all[keep - 1].size()) <= budget) {
      sum += static_cast<int64_t>(all[--keep].size());
    }
    // Messages between start and keep came after `since` but did not fit. Those at or before
    // `since` do not count as left out.
    r.truncated = keep > start;
    r.messages.assign(all.begin() + static_cast<ptrdiff_t>(keep), all.end());
    return r;
  }

  // Comparing the JSON texts covers the id, the found flag and the statistics at once, including
  // the order of the members.
  static std::vector<std::string> segmentTexts(const transcript::Record& r) {
    std::vector<std::string> out;
    for (const Segment& s : r.segments) out.push_back(*base::MarshalJSON(s.ToJSON()));
    return out;
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::string home_;
  // The mutex and the lines are declared before the logger, so they are built first and destroyed
  // last, and the sink never refers to a dead member.
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::Logger logger_{base::Logger::Options{
      .sink = [this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }}};
};

// The first id has no file yet still takes segment 0, so the messages carry segment 1. The agent's
// prompt is placed right after the result of the call that spawned it, as seq 4. It counts as a
// message but not as an entry, hence 4 entries and 5 messages.
TEST_F(Record, SegmentsNumberTheirMessagesTogether) {
  conversation(kID2, userLine("first") + toolUse("T1", "Task") + toolResult("T1", "agent says hi") +
                         R"({"type":"assistant","version":"2.1.0","message":{"content":"done"}})" "\n");
  subAgent(kID2, "x", R"({"agentType":"Explore","description":"find","toolUseId":"T1","spawnDepth":1})",
           userLine("look around"));
  transcript::Record r = read(query({kID1, kID2}));
  EXPECT_THAT(segmentTexts(r),
              ElementsAre(R"({"claude_session_id":")" + std::string(kID1) +
                              R"(","found":false,"version":"","entries":0,"messages":0,"started_at":null,)"
                              R"("unknown_entry_types":[],"unknown_block_types":[],"agents":[]})",
                          R"({"claude_session_id":")" + std::string(kID2) +
                              R"(","found":true,"version":"2.1.0","entries":4,"messages":5,)"
                              R"("started_at":"2026-01-01T00:00:00Z","unknown_entry_types":[],)"
                              R"("unknown_block_types":[],"agents":[{"agent_id":"x","agent_type":"Explore",)"
                              R"("description":"find","call_id":"T1"}]})"));
  EXPECT_THAT(r.messages,
              ElementsAre(R"({"seq":1,"type":"prompt","content":"first","created_at":"2026-01-01T00:00:00Z","segment":1})",
                          R"({"seq":2,"type":"tool_use","tool":"Task","call_id":"T1","input":{"prompt":"go"},"segment":1})",
                          R"({"seq":3,"type":"tool_result","tool":"Task","call_id":"T1","output":"agent says hi","segment":1})",
                          R"({"seq":4,"type":"prompt","content":"look around","created_at":"2026-01-01T00:00:00Z","segment":1,"agent_id":"x"})",
                          R"({"seq":5,"type":"text","content":"done","segment":1})"));
  EXPECT_FALSE(r.truncated);
}

TEST_F(Record, NewestMessagesWithinTheBudget) {
  // 100 prompts whose JSON texts are 1000 bytes each, give or take the digits of seq (seq 100
  // takes 1002 bytes).
  Message shape;
  shape.seq = 1;
  shape.type = "prompt";
  shape.created_at = "2026-01-01T00:00:00Z";
  shape.content = "x";
  // The shape already holds one content byte, so the 1 added back replaces it. The first message
  // then comes to exactly 1000 bytes, which the assertion below confirms before the table relies
  // on it.
  size_t pad = 1000 - shape.JSON().size() + 1;
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += userLine(std::string(pad, 'a' + i % 26));
  conversation(kID1, lines);
  ASSERT_EQ(read(query({kID1})).messages[0].size(), 1000u);

  struct Case {
    int64_t since, budget;
    size_t count;
    int64_t first_seq;
    bool truncated;
  };
  // Seq 10 to 99 take 1001 bytes each and seq 100 takes 1002. For 65536 bytes, 1002 + 64 * 1001 =
  // 65066 fits, and one more would reach 66067, so 65 messages from seq 36 remain. After since 40
  // the 60 messages need 60061 bytes, so nothing is cut.
  const Case cases[] = {
      {0, 65536, 65, 36, true},
      {40, 65536, 60, 41, false},
      {100, 65536, 0, 0, false},
      {250, 65536, 0, 0, false},
      {0, 999, 0, 0, true},  // the newest alone is larger than the budget
      {99, 1002, 1, 100, false},
  };
  for (const auto& c : cases) {
    transcript::Record r = read(query({kID1}, c.since, c.budget));
    ASSERT_EQ(r.messages.size(), c.count) << c.since << " " << c.budget;
    EXPECT_EQ(r.truncated, c.truncated) << c.since << " " << c.budget;
    if (c.count > 0) {
      EXPECT_THAT(r.messages[0], HasSubstr("{\"seq\":" + std::to_string(c.first_seq) + ","));
    }
  }
}

TEST_F(Record, PagesAgreeWithTheWholeConversion) {
  // Two conversations with sub-agents (one spawned by another), unknown types, a damaged line, a
  // huge tool result and a cut last line.
  std::string huge(300000, 'h');
  conversation(kID1, userLine("hello tlp_abcdefgh12") + toolUse("A", "Task") + "{not json\n" +
                         R"({"type":"progress"})" "\n" + toolResult("A", huge) + toolUse("B", "Task") +
                         toolResult("B", "b done") + userLine("bye") + R"({"type":"user","mess)");
  // Agent a answers call A of the main conversation and makes call C itself, which spawns agent c
  // one level deeper. Agent c also holds a result for id A, so the same call id turns up in two
  // files.
  subAgent(kID1, "a", R"({"toolUseId":"A","spawnDepth":1})",
           userLine("agent a") + toolUse("C", "Task") + toolResult("C", "c done"));
  subAgent(kID1, "c", R"({"toolUseId":"C","spawnDepth":2})", userLine("agent c") + toolResult("A", "x"));
  subAgent(kID1, "n", "", userLine("no meta"));
  conversation(kID2, userLine("second") + toolResult("Z", std::string(9000, 'z')));

  transcript::Record all = whole(query({kID1, kID2}));
  // The main file gives 6 messages, agents a, c and n give 3, 2 and 1, and the second conversation
  // gives 2. The damaged, progress and cut lines add none.
  ASSERT_EQ(all.messages.size(), 14u);
  for (int64_t budget : {0, 1, 300, 9000, 20000, 1 << 30}) {
    // Runs one past the last seq, 14, to cover a caller that is already ahead of the record.
    for (int64_t since = 0; since <= 15; ++since) {
      transcript::Record want = page(all, since, budget);
      transcript::Record got = read(query({kID1, kID2}, since, budget));
      ASSERT_EQ(got.messages, want.messages) << "since " << since << " budget " << budget;
      EXPECT_EQ(got.truncated, want.truncated) << "since " << since << " budget " << budget;
      // The segments must not vary with the page: their statistics describe the whole
      // conversations even when no message is answered.
      EXPECT_EQ(segmentTexts(got), segmentTexts(want));
    }
  }
  // The ten characters after the prefix in the first prompt meet the redaction rule's minimum of
  // eight, so the mark replaces them.
  EXPECT_THAT(all.messages[0], HasSubstr("[REDACTED TALVORA TOKEN]"));
  EXPECT_THAT(all.segments[0].stats.unknown_entry_types, ElementsAre("<bad json>", "progress"));
  // The huge result comes out cut.
  EXPECT_THAT(all.messages, testing::Contains(HasSubstr(R"("output_truncated":true)")));
}

TEST_F(Record, AnUnreadableTranscriptShowsOneErrorMessage) {
  // A transcript that is found but whose reading fails.
  std::string dir = home_ + "/.claude/projects/" + ProjectFolder(kDir);
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  // Opening this file works, but reading from its start fails because address 0 is not mapped.
  // Removing read permission would not fail when the tests run as root.
  ASSERT_EQ(::symlink("/proc/self/mem", (dir + "/" + kID1 + ".jsonl").c_str()), 0);
  conversation(kID2, userLine("after"));
  transcript::Record r = read(query({kID1, kID2}));
  EXPECT_THAT(r.messages,
              ElementsAre(R"({"seq":1,"type":"error","content":"记录文件无法读取","segment":0})",
                          R"({"seq":2,"type":"prompt","content":"after","created_at":"2026-01-01T00:00:00Z","segment":1})"));
  EXPECT_TRUE(r.segments[0].found);
  // The error message counts as a message of its segment and uses up a seq, so the next
  // conversation starts at 2. No entry was converted, so entries stays 0.
  EXPECT_EQ(r.segments[0].stats.messages, 1);
  EXPECT_EQ(r.segments[0].stats.entries, 0);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_THAT(logged()[0], HasSubstr("level=WARN msg=\"session record: cannot read a transcript\" "
                                     "session=sess-1 path=" + dir + "/" + kID1 + ".jsonl err=\"read "));
}

TEST_F(Record, FailuresBeforeReadingAnswerNoMessages) {
  conversation(kID1, userLine("one"));
  RecordQuery bad = query({kID1});
  // The space makes this an invalid short name. The readable transcript written above must then go
  // unreported, while the segment for its id is still returned.
  bad.member = "Alice Smith";
  transcript::Record r = read(bad);
  EXPECT_THAT(r.messages, IsEmpty());
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_FALSE(r.segments[0].found);
  EXPECT_THAT(logged().back(), HasSubstr("msg=\"session record: bad member name on the row\" "
                                         "session=sess-1 member=\"Alice Smith\""));

  // A projects folder that cannot be listed resets every segment, also those already read.
  std::string projects = home_ + "/.claude/projects";
  ASSERT_TRUE(base::RemoveAll(projects));
  // A plain file in place of the folder makes listing it fail, which is a different case from a
  // folder that merely lacks the transcript.
  ASSERT_TRUE(base::WriteFileAtomic(projects, "", 0644));
  r = read(query({kID1, kID2}));
  EXPECT_THAT(r.messages, IsEmpty());
  EXPECT_FALSE(r.segments[0].found);
  EXPECT_FALSE(r.segments[1].found);
  EXPECT_THAT(logged().back(), HasSubstr("msg=\"session record: cannot read the member's transcripts\" "
                                         "session=sess-1 member=alice err="));
  EXPECT_FALSE(r.truncated);
}

TEST(Paging, SinceAndLimit) {
  struct Case {
    std::string since, limit;
    int64_t want_since, want_budget;
    std::string err;
  };
  // The ceiling passed below is 8388608, so an empty limit gives that value and 99999999 is
  // lowered to it, while 65536 stays as it is. A non-empty err marks a row that must fail, and its
  // want numbers are not looked at.
  const Case cases[] = {
      {"", "", 0, 8388608, ""},
      {" 7 ", "65536", 7, 65536, ""},
      {"0", "99999999", 0, 8388608, ""},
      {"+3", "", 3, 8388608, ""},
      {"-1", "", 0, 0, "since 必须是不小于 0 的整数。"},
      {"x", "", 0, 0, "since 必须是不小于 0 的整数。"},
      {"", "0", 0, 0, "limit 必须是正整数（字节数）。"},
      {"", "-5", 0, 0, "limit 必须是正整数（字节数）。"},
      {"", "abc", 0, 0, "limit 必须是正整数（字节数）。"},
  };
  for (const auto& c : cases) {
    auto p = ParsePaging(c.since, c.limit, 8388608);
    if (!c.err.empty()) {
      ASSERT_FALSE(p) << c.since << "/" << c.limit;
      EXPECT_EQ(p.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(p) << c.since << "/" << c.limit;
    EXPECT_EQ(p->since, c.want_since);
    EXPECT_EQ(p->budget, c.want_budget);
  }
}

}  // namespace
}  // namespace dovrel::transcript
