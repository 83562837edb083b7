/*
 * Runs short transcripts, written as JSON lines, through Parse and Convert and compares what comes
 * out, mostly as the exact JSON text of the messages. The helpers build the lines of user and
 * assistant entries, put them in an in-memory file for Parse, and make sub-agents with their meta.
 * The size, depth and redaction limits are also tested by calling limitOutput and limitInput
 * directly. The last tests cover the statistics and the places where sub-agents land in the main
 * conversation. Because whole texts are compared, a change in field order, escaping or omitted
 * fields fails here too.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/json.h"
#include "research/internal/transcript/convert.h"
#include "research/internal/transcript/transcript.h"

namespace dovrel::transcript {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parses transcript text held in memory.
Transcript tx(const std::string& text) {
  // Parse takes a descriptor, so the text goes into an anonymous memory file, which leaves nothing
  // on disk and is gone once fd closes.
  base::UniqueFd fd(::memfd_create("transcript", MFD_CLOEXEC));
  // Writing leaves the file offset at the end of the text; without the seek back to 0, a read from
  // the current offset would find nothing.
  EXPECT_TRUE(base::WriteAll(fd.get(), text));
  ::lseek(fd.get(), 0, SEEK_SET);
  auto t = Parse(fd.get());
  EXPECT_TRUE(t);
  return *t;
}

// Returns the JSON texts of messages.
std::vector<std::string> texts(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  // Comparing the JSON text also shows which fields are left out, which a comparison of single
  // members would miss.
  for (const Message& m : msgs) out.push_back(m.JSON());
  return out;
}

// Returns the message texts of a main transcript converted alone.
std::vector<std::string> convertMain(const std::string& lines) {
  // Segment 0 and first sequence number 1 are why the expected texts say "segment":0 and count seq
  // from 1.
  Transcript t = tx(lines);
  return texts(Convert(&t, {}, 0, 1).messages);
}

// Both arguments are pasted in as raw JSON: content must be a complete value (a string with its
// quotes, an array, a bare number), and extra must begin with a comma, as it adds fields to the
// entry, not to the message. The closing line feed lets calls be joined into a longer transcript.
std::string user(const std::string& content, const std::string& extra = "") {
  return R"({"type":"user")" + extra + R"(,"message":{"role":"user","content":)" + content + "}}\n";
}
std::string assistant(const std::string& content) {
  return R"({"type":"assistant","message":{"content":)" + content + "}}\n";
}

// User text becomes a prompt unless it is blank or consists only of a tagged section; once other
// text follows the tag, the whole string stays, tag included. An isMeta entry is hidden, but
// isCompactSummary wins over it and turns the entry into one text message.
TEST(Convert, UserEntries) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // Images differ by case: in an ordinary entry one becomes a prompt of its own, while a compact
  // summary joins its texts with a line feed and drops images, so a summary of one image gives
  // nothing. A valid timestamp keeps its original offset and fraction; "yesterday" leaves
  // created_at out.
  const Case cases[] = {
      {user(R"("  fix the bug\n")"), {R"({"seq":1,"type":"prompt","content":"  fix the bug\n","segment":0})"}},
      {user(R"("   ")"), {}},
      {user(R"("<command-name>/clear</command-name>")"), {}},
      {user(R"(" <system-reminder>x</system-reminder>\n")"), {}},
      {user(R"("<local-command-stdout>ok</local-command-stdout>")"), {}},
      {user(R"("<system-reminder>x</system-reminder> and more")"),
       {R"({"seq":1,"type":"prompt","content":"\u003csystem-reminder\u003ex\u003c/system-reminder\u003e and more","segment":0})"}},
      {user(R"("hidden")", R"(,"isMeta":true)"), {}},
      {user(R"([{"type":"text","text":"a"},{"type":"image","source":{}},{"type":"text","text":" "}])"),
       {R"({"seq":1,"type":"prompt","content":"a","segment":0})",
        R"({"seq":2,"type":"prompt","content":"[图片]","segment":0})"}},
      {user(R"("summary of before")", R"(,"isCompactSummary":true,"isMeta":true)"),
       {R"({"seq":1,"type":"text","content":"summary of before","segment":0,"compact_summary":true})"}},
      {user(R"([{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"}])",
            R"(,"isCompactSummary":true)"),
       {R"({"seq":1,"type":"text","content":"one\ntwo","segment":0,"compact_summary":true})"}},
      {user(R"([{"type":"image"}])", R"(,"isCompactSummary":true)"), {}},
      {user(R"("hi")", R"(,"timestamp":"2026-03-04T05:06:07.123+08:00")"),
       {R"({"seq":1,"type":"prompt","content":"hi","created_at":"2026-03-04T05:06:07.123+08:00","segment":0})"}},
      {user(R"("hi")", R"(,"timestamp":"yesterday")"), {R"({"seq":1,"type":"prompt","content":"hi","segment":0})"}},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed line tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(convertMain(c.line), c.want) << c.line;
}

TEST(Convert, AssistantEntries) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // Blank text depends on its form: the plain string "  " gives no message, yet a text block
  // holding " " is kept and only the empty block goes. Blank thinking is dropped. Tool input comes
  // out with sorted keys and numbers as written (1.50 stays 1.50); a null input omits the field,
  // while an empty string is kept.
  const Case cases[] = {
      {assistant(R"("done")"), {R"({"seq":1,"type":"text","content":"done","segment":0})"}},
      {assistant(R"("  ")"), {}},
      {assistant(R"([{"type":"text","text":" "},{"type":"text","text":""},{"type":"thinking","thinking":"hmm"},)"
                 R"({"type":"thinking","thinking":"  "}])"),
       {R"({"seq":1,"type":"text","content":" ","segment":0})",
        R"({"seq":2,"type":"thinking","content":"hmm","segment":0})"}},
      {assistant(R"([{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls","timeout":1.50,"n":null}}])"),
       {R"({"seq":1,"type":"tool_use","tool":"Bash","call_id":"toolu_1","input":{"command":"ls","n":null,"timeout":1.50},"segment":0})"}},
      {assistant(R"([{"type":"tool_use","id":"toolu_2","name":"Read","input":null}])"),
       {R"({"seq":1,"type":"tool_use","tool":"Read","call_id":"toolu_2","segment":0})"}},
      {assistant(R"([{"type":"tool_use","id":"toolu_3","name":"X","input":""}])"),
       {R"({"seq":1,"type":"tool_use","tool":"X","call_id":"toolu_3","input":"","segment":0})"}},
  };
  for (const auto& c : cases) EXPECT_EQ(convertMain(c.line), c.want) << c.line;
}

TEST(Convert, ToolResults) {
  // This call becomes message 1 and ties t1 to Bash, so each result below is message 2 and carries
  // that tool name.
  std::string call = assistant(R"([{"type":"tool_use","id":"t1","name":"Bash","input":{}}])");
  // more lands inside the tool_result block, after content, so it must begin with a comma.
  auto result = [](const std::string& content, const std::string& more = "") {
    return user(R"([{"type":"tool_result","tool_use_id":"t1","content":)" + content + more + "}]");
  };
  struct Case {
    std::string line;
    std::string want;
  };
  // Text, image and reference parts are joined by line feeds. A reference shows its tool_name even
  // when it also has an id: Grep, not i. Content that is null or an object leaves output out, but
  // the result itself still appears.
  const Case cases[] = {
      {result(R"("ok")"), R"({"seq":2,"type":"tool_result","tool":"Bash","call_id":"t1","output":"ok","segment":0})"},
      {result(R"("boom")", R"(,"is_error":true)"),
       R"({"seq":2,"type":"tool_result","tool":"Bash","call_id":"t1","output":"boom","is_error":true,"segment":0})"},
      {result(R"([{"type":"text","text":"a"},{"type":"image"},{"type":"tool_reference","tool_name":"Grep","id":"i"},)"
              R"({"type":"tool_reference","id":"i"},{"type":"tool_reference","name":"n"},{"type":"text","text":"b"}])"),
       R"({"seq":2,"type":"tool_result","tool":"Bash","call_id":"t1","output":"a\n[图片]\n[引用 Grep]\n[引用 i]\n[引用 n]\nb","segment":0})"},
      {result("null"), R"({"seq":2,"type":"tool_result","tool":"Bash","call_id":"t1","segment":0})"},
      {result(R"({"a":1})"), R"({"seq":2,"type":"tool_result","tool":"Bash","call_id":"t1","segment":0})"},
      {result(R"("a\u0000b")"), R"({"seq":2,"type":"tool_result","tool":"Bash","call_id":"t1","output":"ab","segment":0})"},
      {result(R"("key tlp_abcdefgh9")"),
       R"({"seq":2,"type":"tool_result","tool":"Bash","call_id":"t1","output":"key [REDACTED TALVORA TOKEN]","segment":0})"},
  };
  for (const auto& c : cases) {
    auto got = convertMain(call + c.line);
    // Stops the test before got[1] is read from a list that is too short.
    ASSERT_EQ(got.size(), 2u) << c.line;
    EXPECT_EQ(got[1], c.want) << c.line;
  }
  // A result whose call this file never made has no tool name.
  EXPECT_THAT(convertMain(result(R"("x")")),
              ElementsAre(R"({"seq":1,"type":"tool_result","call_id":"t1","output":"x","segment":0})"));
}

TEST(Convert, LongToolOutputsAreCutAtACharacterBoundary) {
  bool cut = false;
  EXPECT_EQ(limitOutput(std::string(10000, 'x'), &cut), std::string(8192, 'x'));
  EXPECT_TRUE(cut);
  // Byte 8192 falls inside a three-byte character, which goes whole.
  std::string zh = std::string(8191, 'x') + "中" + "tail";
  // The character fills bytes 8191 to 8193, counting from 0, and the limit keeps bytes 0 to 8191,
  // so only its first byte would fit; the cut moves back to 8191 bytes.
  EXPECT_EQ(limitOutput(zh, &cut), std::string(8191, 'x'));
  EXPECT_TRUE(cut);
  EXPECT_EQ(limitOutput(std::string(8192, 'y'), &cut), std::string(8192, 'y'));
  // Exactly 8192 bytes is still within the limit. The flag was true from the call before, so this
  // also shows that it is reset.
  EXPECT_FALSE(cut);
  // NUL bytes go before the length counts; invalid UTF-8 becomes U+FFFD.
  EXPECT_EQ(limitOutput(std::string(8192, 'z') + std::string(5, '\0'), &cut), std::string(8192, 'z'));
  EXPECT_FALSE(cut);
  // Two invalid bytes in a row give a single replacement character.
  EXPECT_EQ(limitOutput("a\xff\xfe b", &cut), "a\uFFFD b");

  // Through the converter: the truncation flag is reported.
  auto got = convertMain(user(R"([{"type":"tool_result","tool_use_id":"t","content":")" +
                              std::string(10000, 'q') + "\"}]"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("output_truncated":true)"), std::string::npos);
  // The quote after the run shows that the output ends there; together with the next check, that
  // no run of 8193 exists, it fixes the length at exactly 8192.
  EXPECT_NE(got[0].find(std::string(8192, 'q') + "\""), std::string::npos);
  EXPECT_EQ(got[0].find(std::string(8193, 'q')), std::string::npos);
}

TEST(Convert, ToolInputsAreLimitedInDepthAndStringLength) {
  // Ten levels of nesting: levels 0 to 8 stay, the value at depth 9 becomes "…".
  std::string deep = "1";
  // After ten rounds the number 1 lies at depth 10, inside arrays at depths 0 to 9.
  for (int i = 0; i < 10; ++i) deep = "[" + deep + "]";
  nlohmann::json input = nlohmann::json::parse(deep);
  std::string want = "\"…\"";
  // Nine arrays remain, at depths 0 to 8; the innermost array, at depth 9, is replaced together
  // with the 1 it holds.
  for (int i = 0; i < 9; ++i) want = "[" + want + "]";
  std::string got;
  ASSERT_TRUE(base::AppendJSON(&got, limitInput(input)));
  EXPECT_EQ(got, want);

  // A long string is cut at 8192 bytes and marked; a shorter one stays, redacted.
  nlohmann::json long_input = {{"content", std::string(9000, 'a')},
                               {"key", "Bearer abcdef"},
                               {"short", std::string(8192, 'b')}};
  nlohmann::json limited = limitInput(long_input);
  // The mark comes on top of the 8192 bytes, so a limited string is longer than the limit.
  // limitOutput adds no mark and reports the cut through its flag instead.
  EXPECT_EQ(limited["content"], std::string(8192, 'a') + "…（已截断）");
  EXPECT_EQ(limited["key"], "Bearer [REDACTED]");
  EXPECT_EQ(limited["short"], std::string(8192, 'b'));
  EXPECT_TRUE(limitInput(nullptr).is_null());
}

TEST(Convert, UnknownTypesAreCountedNotShown) {
  Transcript t = tx(
      "{\"type\":\"system\"}\n{\"type\":\"file-history-snapshot\"}\n{\"type\":\"cost-state\"}\n"
      "{\"type\":\"progress\"}\n{\"message\":{}}\nnot json\n" +
      user("5") + user("null") + assistant(R"({"type":"text"})") +
      user(R"([{"type":"document"},{"text":"no type"},{"type":"tool_result","tool_use_id":"t",)"
           R"("content":[{"type":"search_result"}]}])") +
      assistant(R"([{"type":"redacted_thinking"},{"type":"text","text":"shown"}])") +
      assistant(R"([{"type":"text","text":7}])") +
      R"({"type":"user","isSidechain":true,"message":{"content":"side"}})" "\n");
  // Segment 3 and first number 10 show that both are taken from the arguments.
  Conversion c = Convert(&t, {}, 3, 10);
  // The names system, file-history-snapshot and cost-state are absent: those entries give no
  // message but count as known. The sidechain entry is reported under a name of its own, and its
  // text is not shown.
  EXPECT_THAT(c.stats.unknown_entry_types, ElementsAre("<bad json>", "<no type>", "progress", "sidechain_in_main"));
  // search_result sits inside a tool result's content, so nested blocks are counted as well.
  // Several entries here have content of the wrong JSON type, yet "<bad content>" is listed once.
  EXPECT_THAT(c.stats.unknown_block_types,
              ElementsAre("<bad content>", "<no type>", "document", "redacted_thinking", "search_result"));
  EXPECT_THAT(texts(c.messages),
              ElementsAre(R"({"seq":10,"type":"tool_result","call_id":"t","segment":3})",
                          R"({"seq":11,"type":"text","content":"shown","segment":3})"));
  // Thirteen lines less the one that is not JSON; entries that yield no message still count.
  EXPECT_EQ(c.stats.entries, 12);
  EXPECT_EQ(c.stats.messages, 2);
}

TEST(Convert, StatisticsOfTheMainTranscript) {
  Transcript t = tx(R"({"type":"system","version":"","timestamp":""})" "\n"
                    R"({"type":"system","version":"2.0.1","timestamp":"not a time"})" "\n"
                    R"({"type":"system","version":"2.0.2","timestamp":"2026-01-01T00:00:00Z"})" "\n");
  Conversion c = Convert(&t, {}, 0, 1);
  // The first version that is not empty wins: the empty one is passed over and 2.0.2 comes too
  // late.
  EXPECT_EQ(c.stats.version, "2.0.1");
  // Kept as text without a validity check, unlike a message's created_at.
  EXPECT_EQ(c.stats.started_at, "not a time");
  EXPECT_EQ(c.stats.entries, 3);

  // An ordered object keeps insertion order, so the text below also fixes the order in which
  // AddJSON writes its fields.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  Stats{}.AddJSON(&j);
  std::string text;
  ASSERT_TRUE(base::AppendJSON(&text, j));
  EXPECT_EQ(text,
            R"({"version":"","entries":0,"messages":0,"started_at":null,"unknown_entry_types":[],)"
            R"("unknown_block_types":[],"agents":[]})");
  EXPECT_THAT(Convert(nullptr, {}, 0, 1).messages, IsEmpty());
}

// A sub-agent with optional meta and the given transcript lines.
AgentFile agent(std::string id, std::optional<AgentMeta> meta, const std::string& lines) {
  return AgentFile{std::move(id), std::move(meta), tx(lines)};
}

AgentMeta meta(std::string call, int64_t depth, std::string type = "general") {
  return AgentMeta{std::move(type), "do it", std::move(call), depth};
}

// Begins with a comma so that it can be passed as the extra argument of user.
std::string ts(const std::string& t) { return R"(,"timestamp":")" + t + "\""; }

TEST(Convert, SubAgentsAreSplicedAfterTheCallThatStartedThem) {
  Transcript main = tx(user(R"("go")") +
                       assistant(R"([{"type":"tool_use","id":"A","name":"Task","input":{}},)"
                                 R"({"type":"tool_use","id":"B","name":"Task","input":{}}])") +
                       user(R"([{"type":"tool_result","tool_use_id":"A","content":"a done"}])") +
                       assistant(R"("end")"));
  // The list is deliberately out of order. Depth 1 goes first by timestamp: b1 after call B, then
  // a1 after the first result for A, which by now is the one b1 brought in, then d1 at the end. c1
  // has depth 2 and must wait, since call C is in the list only once b1 is spliced. zz comes last.
  std::vector<AgentFile> agents = {
      // No meta: after every agent with meta, at the end.
      agent("zz", std::nullopt, assistant(R"("orphan")")),
      // Spawned by A: after the first result carrying A, which b1 holds.
      agent("a1", meta("A", 1), user(R"("task a")", ts("2026-01-01T00:00:02Z"))),
      // Spawned by B, which has no result: after the call.
      agent("b1", meta("B", 1), user(R"("task b")", ts("2026-01-01T00:00:01Z")) +
                                    assistant(R"([{"type":"tool_use","id":"C","name":"Task","input":{}}])") +
                                    user(R"([{"type":"tool_result","tool_use_id":"A","content":"x"}])")),
      // Spawned by the sub-agent b1 (depth 2): after b1's call C.
      agent("c1", meta("C", 2), user(R"("task c")")),
      // A call id nobody made: at the end.
      agent("d1", meta("nobody", 1), user(R"("task d")", ts("2026-01-01T00:00:03Z"))),
  };
  Conversion c = Convert(&main, agents, 1, 5);
  std::vector<std::string> order;
  for (const Message& m : c.messages) {
    // Messages of the main transcript have no agent id, so their entries start with a colon; tool
    // messages have no content and show their call id.
    order.push_back(m.agent_id + ":" + m.type + ":" + (m.content.empty() ? m.call_id : m.content));
  }
  EXPECT_THAT(order, ElementsAre(":prompt:go", ":tool_use:A", ":tool_use:B", "b1:prompt:task b",
                                 "b1:tool_use:C", "c1:prompt:task c", "b1:tool_result:A",
                                 "a1:prompt:task a", ":tool_result:A", ":text:end",
                                 "d1:prompt:task d", "zz:text:orphan"));
  // b1's result for A answers a call made in another file: no tool name.
  EXPECT_EQ(c.messages[6].tool, "");
  EXPECT_EQ(c.messages[8].tool, "Task");
  EXPECT_EQ(c.messages.front().seq, 5);
  // Numbers run without gaps over the spliced list: 12 messages from 5 end at 16.
  EXPECT_EQ(c.messages.back().seq, 16);
  EXPECT_EQ(c.messages[3].segment, 1);
  std::vector<std::string> infos;
  for (const AgentInfo& a : c.stats.agents) infos.push_back(a.agent_id + "/" + a.call_id + "/" + a.agent_type);
  // Agents are listed in the order they were spliced, not where their messages stand: c1 follows
  // d1 here although its message comes earlier.
  EXPECT_THAT(infos, ElementsAre("b1/B/general", "a1/A/general", "d1/nobody/general", "c1/C/general", "zz//"));
  EXPECT_EQ(c.stats.messages, 12);
  // Only the four lines of the main transcript count as entries, while the message count above
  // includes the sub-agents.
  EXPECT_EQ(c.stats.entries, 4);
}

// With empty call ids each agent is appended at the end, so the message order is the sort order
// itself. Depth outranks time: d, at depth 0, comes first despite the latest timestamp; a and b
// share a timestamp and go by id.
TEST(Convert, AgentsOfOneDepthGoByFirstTimestampThenID) {
  Transcript main = tx("");
  std::vector<AgentFile> agents = {
      agent("b", meta("", 1), user(R"("b")", ts("2026-01-01T00:00:01Z"))),
      agent("a", meta("", 1), user(R"("a")", ts("2026-01-01T00:00:01Z"))),
      agent("c", meta("", 1), user(R"("c")")),  // no timestamp: the empty text sorts first
      agent("d", meta("", 0), user(R"("d")", ts("2026-01-01T00:00:09Z"))),
  };
  Conversion c = Convert(&main, agents, 0, 1);
  std::vector<std::string> ids;
  for (const Message& m : c.messages) ids.push_back(m.agent_id);
  EXPECT_THAT(ids, ElementsAre("d", "c", "a", "b"));
}

}  // namespace
}  // namespace dovrel::transcript
