/*
 * Runs the card readers on small inline texts and compares what they give with exact literals,
 * messages included. No test needs a disk or a repository: anchors are resolved against an
 * in-memory table of files, and the other readers take their text directly. Table rows are
 * independent of each other except where anchors are resolved. There one fake repository serves
 * the whole table and logs its reads, so adding or moving a row that reads a file also changes the
 * expected log.
 */
#include "research/cmd/dovreld/lineage/card_files.h"

#include <gtest/gtest.h>

#include "research/cmd/dovreld/lineage/card_files_testing.h"

namespace dovrel::dovreld::lineage {
namespace {

TEST(AnchorTest, ParsesOnlyTheGrammar) {
  struct row {
    std::string text;
    bool ok;
    std::string shown;
    std::string sha;
  };
  // Outer white space is trimmed, but a space inside the path spoils the anchor. A commit prefix
  // of seven lower-case hex digits passes, while upper case or five digits make the whole text no
  // anchor instead of dropping the prefix. The 007 row shows that String prints the parsed number,
  // not the digits as written.
  for (const row& r : std::vector<row>{
           {"train.py:40", true, "train.py:40", ""},
           {"train.py:40-72@1a2b3c4", true, "train.py:40-72", "1a2b3c4"},
           {"  train.py:1-2\t", true, "train.py:1-2", ""},
           {"a.py:007", true, "a.py:7", ""},
           {"a b.py:1", false, "", ""},
           {"train.py", false, "", ""},
           {"train.py:1-", false, "", ""},
           {"x:1@ABCDEF1", false, "", ""},
           {"x:1@abc12", false, "", ""},
       }) {
    std::optional<anchor> a = parseAnchor(r.text);
    ASSERT_EQ(a.has_value(), r.ok) << r.text;
    if (a) {
      EXPECT_EQ(a->String(), r.shown);
      EXPECT_EQ(a->Sha, r.sha);
    }
  }
  // Twenty nines exceed the int64 maximum of 9223372036854775807, so the parse has to clamp;
  // wrapping could yield a small number that some file really has.
  EXPECT_EQ(parseAnchor("a.py:99999999999999999999")->Start, std::numeric_limits<int64_t>::max());
}

TEST(AnchorTest, ResolvesAgainstTheCommit) {
  const std::string commit = "1a2b3c4d5e6f";
  fakeCode code({{"train.py", "a\nb\nc"}, {"empty.py", ""}, {"dir/m.py", "x"}});
  struct row {
    std::string anchorText;
    std::string message;
  };
  for (const row& r : std::vector<row>{
           {"train.py:1-3", ""},
           {"train.py:2@1a2b3c4", ""},
           {"dir/m.py:1", ""},
           {"train.py:1@deadbee", "锚 train.py:1 指向别的提交 deadbee，卡的所有锚都要指向 1a2b3c4d"},
           {"missing.py:1@deadbee", "锚 missing.py:1 指向别的提交 deadbee，卡的所有锚都要指向 1a2b3c4d"},
           {"train.py:0", "锚 train.py:0：行号超出范围（train.py 有 3 行）"},
           {"train.py:3-2", "锚 train.py:3-2：行号超出范围（train.py 有 3 行）"},
           {"train.py:4", "锚 train.py:4：行号超出范围（train.py 有 3 行）"},
           {"empty.py:1", "锚 empty.py:1：行号超出范围（empty.py 有 0 行）"},
           {"nope.py:1", "锚 nope.py:1：提交 1a2b3c4d 里没有文件 nope.py"},
           {"./train.py:1", "锚 ./train.py:1 的路径不规范"},
           {"a//b.py:1", "锚 a//b.py:1 的路径不规范"},
           {"a/../b.py:1", "锚 a/../b.py:1 的路径不规范"},
           {"../a.py:1", "锚 ../a.py:1 的路径不规范"},
           {"/etc/passwd:1", "锚 /etc/passwd:1 的路径不规范"},
           {"dir/:1", "锚 dir/:1 的路径不规范"},
       }) {
    // Each row's text must parse, or the dereference is undefined: paths such as ../a.py have to
    // pass parseAnchor and be refused here.
    base::Result<std::string> msg = resolveAnchor(code, commit, *parseAnchor(r.anchorText));
    ASSERT_TRUE(msg) << r.anchorText;
    EXPECT_EQ(*msg, r.message) << r.anchorText;
  }
  // Neither the other-commit check nor the path check reads a file.
  EXPECT_EQ(code.reads, (std::vector<std::string>{"train.py", "train.py", "dir/m.py", "train.py", "train.py",
                                                  "train.py", "empty.py", "nope.py"}));
  // Set after the log is compared, since the next call appends to it. A failed read must come back
  // as an error, not as a message that would blame the card for a broken repository.
  code.fail = true;
  EXPECT_FALSE(resolveAnchor(code, commit, *parseAnchor("train.py:1")));
}

TEST(AnchorTest, CountsLines) {
  // A final line feed ends the last line and does not open another: "a\nb\n" and "a\nb" both have
  // 2 lines, and a lone line feed is one empty line.
  EXPECT_EQ(lineCount(""), 0);
  EXPECT_EQ(lineCount("a\nb\n"), 2);
  EXPECT_EQ(lineCount("a\nb"), 2);
  EXPECT_EQ(lineCount("\n"), 1);
}

TEST(CardTextTest, CutsBodyParagraphs) {
  struct row {
    std::string name;
    std::string text;
    std::vector<std::pair<int, std::string>> paragraphs;  // Line, Text
  };
  for (const row& r : std::vector<row>{
           {"front matter", "---\ntitle: x\nk: v\n---\npara one\nstill one\n", {{5, "para one\nstill one"}}},
           {"front matter only on line 1", "\n---\na\n---\n", {{2, "---\na\n---"}}},
           {"heading splits", "a\n# h\nb", {{1, "a"}, {3, "b"}}},
           {"table splits", "a\n| x | y |\nb", {{1, "a"}, {3, "b"}}},
           {"one-line math splits", "a\n$$x = 1$$\nb", {{1, "a"}, {3, "b"}}},
           {"three dollars are text", "a\n$$$\nb", {{1, "a\n$$$\nb"}}},
           {"display math skipped", "a\n$$\nx\n$$\nb", {{1, "a"}, {5, "b"}}},
           {"code fence skipped", "a\n```py\nx\n```\nb", {{1, "a"}, {5, "b"}}},
           {"tilde fence is text", "a\n~~~\nb", {{1, "a\n~~~\nb"}}},
           {"one-line comment splits", "a\n<!-- c -->\nb", {{1, "a"}, {3, "b"}}},
           {"unclosed comment hides the rest", "a\n<!-- c\nb\n\nc", {{1, "a"}}},
           {"comment opens inside a fence", "```\n<!--\n```\nb\n-->\n```\nc", {{7, "c"}}},
           {"fence toggles inside math", "$$\n```\n$$\nb\n```\n$$\nc", {{7, "c"}}},
           {"lines untrimmed, CR dropped", "  a \r\n b\r\n", {{1, "  a \n b"}}},
       }) {
    std::vector<mdBlock> got = mdParagraphs(r.text);
    // Stops the test on a wrong count, because the loop below indexes both lists with the same i.
    ASSERT_EQ(got.size(), r.paragraphs.size()) << r.name;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].N, static_cast<int>(i) + 1) << r.name;
      EXPECT_EQ(got[i].Line, r.paragraphs[i].first) << r.name;
      EXPECT_EQ(got[i].Text, r.paragraphs[i].second) << r.name;
    }
  }
}

TEST(CardTextTest, LongLineEndsTheReading) {
  // The third line is one byte over 1 MiB. The paragraph gathered before it is still returned, but
  // neither the long line nor the later "c" is.
  std::string text = "a\nb\n" + std::string((1 << 20) + 1, 'x') + "\n\nc\n";
  std::vector<mdBlock> got = mdParagraphs(text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "a\nb");
}

TEST(FigureTest, FindsNodesOnALine) {
  using ids = std::vector<std::string>;
  EXPECT_EQ(labelledNodes("A[x] --> B[y]"), (ids{"A", "B"}));
  EXPECT_EQ(labelledNodes("A --> B"), ids{});
  // Text between the pipes labels the edge, so the B[x] inside it defines no node.
  EXPECT_EQ(labelledNodes("A-->|to B[x]|C[y]"), ids{"C"});
  EXPECT_EQ(labelledNodes("A>flag] --> B{{hex}}"), (ids{"A", "B"}));
  EXPECT_EQ(labelledNodes("A(f[x])"), ids{"A"});
  // An identifier starts with a letter and cannot begin in the middle of a word: the B in 1B is
  // skipped, while x1B counts whole.
  EXPECT_EQ(labelledNodes("1B[x] --> x1B[q]"), ids{"x1B"});
  EXPECT_EQ(labelledNodes("X -- \"A[x]\" --> C(y)"), ids{"C"});
  EXPECT_EQ(labelledNodes("A[\"B[x]\"] --> C(y)"), ids{"A"});
  EXPECT_EQ(labelledNodes("模型A[x]"), ids{"A"});
}

TEST(FigureTest, ReadsAFlowchart) {
  // A is defined twice but listed once, at its first place. The subgraph S and the styled E have
  // shape openers too, yet their lines define no nodes. For clicks the last line wins, with or
  // without href, and Z keeps its click although no node Z is defined.
  mermaidFigure fig = mermaidNodes(
      "%% comment\n\n  flowchart LR\n"
      "  A[输入] --> B(模型)\n"
      "  subgraph S[title]\n  B --> C[out]\n  end\n"
      "  A[again] --> D[x]\n"
      "  classDef k fill:#f00\n  style E[x] fill:#f00\n"
      "  click A \"code:train.py:1-2\"\n  click A href \"code:train.py:3\"\n  click Z \"code:z.py:1\"\n");
  EXPECT_EQ(fig.type, "flowchart");
  EXPECT_EQ(fig.nodes, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(fig.clicks.at("A"), "train.py:3");
  EXPECT_EQ(fig.clicks.at("Z"), "z.py:1");

  // The first line that is neither blank nor a comment is taken as the header whatever it says, so
  // the nodes on it are lost.
  mermaidFigure noHeader = mermaidNodes("A[x] --> B[y]\n");
  EXPECT_EQ(noHeader.type, "A[x]");
  EXPECT_TRUE(noHeader.nodes.empty());
  EXPECT_EQ(mermaidNodes("%% only\n").type, "");
}

TEST(ValueTest, WritesValuesAsText) {
  struct row {
    std::string json;
    std::string text;
  };
  // The exponent form depends on size alone, so the integer 1000000 becomes 1e+06 while 123456
  // stays plain. Object keys come out sorted even though the input type keeps their order, and
  // angle brackets are escaped.
  for (const row& r : std::vector<row>{
           {"1000000", "1e+06"},
           {"0.5", "0.5"},
           {"0.0001", "0.0001"},
           {"0.00001", "1e-05"},
           {"123456", "123456"},
           {"1234567", "1.234567e+06"},
           {"-3", "-3"},
           {"\"  sgd \"", "sgd"},
           {"false", "false"},
           {"[1,2]", "[1,2]"},
           {"{\"b\":1,\"a\":\"<x>\"}", "{\"a\":\"\\u003cx\\u003e\",\"b\":1}"},
           {"null", ""},
       }) {
    nlohmann::ordered_json v = nlohmann::ordered_json::parse(r.json);
    EXPECT_EQ(valueText(v), r.text) << r.json;
  }
}

TEST(ValueTest, ComparesValueTexts) {
  struct row {
    std::string a, b;
    bool same;
  };
  // 0.1 and 0.1000000000000001 differ by a relative 1e-15, inside the 1e-12 allowed; 0.1001 is off
  // by 1e-3. NaN is treated as a number and so differs even from itself, where a byte comparison
  // would call the texts equal.
  for (const row& r : std::vector<row>{
           {"0.1", " 0.1 ", true},
           {"0.1", "0.10", true},
           {"1e-3", "0.001", true},
           {"1e+06", "1000000", true},
           {"0.1", "0.1000000000000001", true},
           {"0.1", "0.1001", false},
           {"NaN", "NaN", false},
           {"inf", "+Inf", true},
           {"sgd", "SGD", false},
           {"sgd", " sgd", true},
           {"", "", true},
       }) {
    EXPECT_EQ(sameValue(r.a, r.b), r.same) << r.a << " vs " << r.b;
  }
}

TEST(ValueTest, ReadsConfigurationValues) {
  struct row {
    std::string text, path;
    std::optional<std::string> value;
  };
  // An empty text and nothing are different answers: a key holding null gives "", while a missing
  // key, an index past the end or a section gives nothing. Numbers are normalised, so 0.10 reads
  // as 0.1. An integer key is not found by its digits.
  for (const row& r : std::vector<row>{
           {"optim:\n  lr: 0.1\n", "optim.lr", "0.1"},
           {"optim:\n  lr: 0.10\n", "optim.lr", "0.1"},
           {"optim:\n  lr: 1000000.0\n", "optim.lr", "1e+06"},
           {"a: [1, 2]\n", "a.1", "2"},
           {"a: [1, 2]\n", "a.2", std::nullopt},
           {"a: {b: 1}\n", "a", std::nullopt},
           {"a: ~\n", "a", ""},
           {"a:\n", "a", ""},
           {"a: 10\n", "a.b", std::nullopt},
           {"a: \"0.5\"\n", "a", "0.5"},
           {"a: true\n", "a", "true"},
           {"a:  sgd \n", "a", "sgd"},
           {"{\"a\": {\"b\": [3, 4]}}", "a.b.0", "3"},
           {"a: [1\n", "a", std::nullopt},
           {"1: x\n", "1", std::nullopt},
       }) {
    EXPECT_EQ(configValue(r.text, r.path), r.value) << r.text << " @ " << r.path;
  }
}

TEST(ValueTest, CostlyYamlHasNoValues) {
  std::string aliases = "x: &v 1\nl: [";
  // Makes 101 aliases, one over the limit. The whole document is then refused, even for lr, which
  // uses none of them.
  for (int i = 0; i < 101; i++) aliases += "*v, ";
  aliases += "1]\nlr: 0.1\n";
  EXPECT_EQ(configValue(aliases, "lr"), std::nullopt);
  // The top-level mapping counts as a level, so 64 nested lists reach level 65. The key lr stands
  // before them and is still refused.
  std::string deep = "lr: 0.1\nd: ";
  for (int i = 0; i < 64; i++) deep += "[";
  for (int i = 0; i < 64; i++) deep += "]";
  EXPECT_EQ(configValue(deep + "\n", "lr"), std::nullopt);
  // With 63 lists inside the mapping the depth is exactly 64, the deepest that is still read.
  std::string fine = "lr: 0.1\nd: " + std::string(63, '[') + std::string(63, ']') + "\n";
  EXPECT_EQ(configValue(fine, "lr"), "0.1");
}

TEST(ProbeResultsTest, RoundTripsAndFindsValues) {
  // The member SHA is accepted for sha, and extra is ignored. The first shape.py has null values,
  // so the lookup of dim has to go on to the second.
  base::Result<probeResults> r = parseProbeResults(R"({
    "SHA": "abc", "ran_at": "2026-12-15T10:00:00+08:00", "extra": 1,
    "probes": [
      {"name": "shape.py", "status": "pass", "exit_code": 0, "seconds": 1.5, "output": "ok", "values": null},
      {"name": "shape.py", "status": "pass", "exit_code": 0, "seconds": 2, "output": "", "values": {"z": 1, "dim": 512}}
    ]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->value("shape.py", "dim"), "512");
  EXPECT_EQ(r->value("shape.py", "missing"), std::nullopt);
  EXPECT_EQ(r->value("other.py", "dim"), std::nullopt);
  // Writing normalises the record: sha is lower case, extra is gone, and dim precedes z because
  // nlohmann::json sorts object keys.
  EXPECT_EQ(encodeProbeResults(*r),
            "{\n  \"sha\": \"abc\",\n  \"ran_at\": \"2026-12-15T10:00:00+08:00\",\n  \"probes\": [\n"
            "    {\n      \"name\": \"shape.py\",\n      \"status\": \"pass\",\n      \"exit_code\": 0,\n"
            "      \"seconds\": 1.5,\n      \"output\": \"ok\",\n      \"values\": null\n    },\n"
            "    {\n      \"name\": \"shape.py\",\n      \"status\": \"pass\",\n      \"exit_code\": 0,\n"
            "      \"seconds\": 2,\n      \"output\": \"\",\n      \"values\": {\n        \"dim\": 512,\n"
            "        \"z\": 1\n      }\n    }\n  ]\n}\n");
  // Wrong types fail at each depth: in the record, in a probe, and for values, which may not be a
  // list.
  EXPECT_FALSE(parseProbeResults(R"({"sha": 1})"));
  EXPECT_FALSE(parseProbeResults(R"({"probes": [{"seconds": "1"}]})"));
  EXPECT_FALSE(parseProbeResults(R"({"probes": [{"values": [1]}]})"));
  EXPECT_FALSE(parseProbeResults("{"));
}

}  // namespace
}  // namespace dovrel::dovreld::lineage
