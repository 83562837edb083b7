// The pieces of the card page: figures, paragraph texts, detail rows compared through their
// code, and the folder reading.
#include "research/cmd/dovreld/lineage/card_page.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/lineage/card_files_testing.h"

namespace dovrel::dovreld::lineage {
namespace {

TEST(CardPageTest, ReadsFigures) {
  // A has a label and a click line, so it yields both label and anchor. B gets its label from the
  // double brackets at its first use. The bare C, with neither, is not among the two anchors, and
  // the style line adds nothing.
  figureView mmd = figureOf("flowchart LR\n  A[\"输入\"] --> B((模型))\n  B --> C\n  click A \"code:a.py:1\"\n  style B fill:#f00\n", std::nullopt);
  EXPECT_EQ(mmd.kind, "mermaid");
  ASSERT_EQ(mmd.anchors.size(), 2u);
  EXPECT_EQ(mmd.anchors[0].label, "输入");
  EXPECT_EQ(mmd.anchors[0].anchor, "a.py:1");
  EXPECT_EQ(mmd.anchors[1].node, "B");
  EXPECT_EQ(mmd.anchors[1].label, "模型");
  EXPECT_EQ(mmd.anchors[1].anchor, "");

  // Attribute order and the spaces around an equals sign must not matter: the circle has its label
  // first and "data-anchor = " spaced out, and is still read.
  figureView svg = figureOf(std::nullopt, R"(<svg><g id="enc" data-anchor="a.py:1" data-label="编码器"></g>
      <rect data-anchor="a.py:2"/><circle data-label="x" data-anchor = "a.py:3" id="c"/><rect x="1" data-anchor="b.py:1"/></svg>)");
  EXPECT_EQ(svg.kind, "svg");
  ASSERT_EQ(svg.anchors.size(), 4u);
  EXPECT_EQ(svg.anchors[0].node, "enc");
  EXPECT_EQ(svg.anchors[0].label, "编码器");
  // An element without an id is named by its tag and its place among the anchored elements,
  // counted from 1 over every tag: the second rect is the fourth anchored element, so it is rect#4
  // and not rect#2.
  EXPECT_EQ(svg.anchors[1].node, "rect#2");
  EXPECT_EQ(svg.anchors[2].node, "c");
  EXPECT_EQ(svg.anchors[2].label, "x");
  EXPECT_EQ(svg.anchors[3].node, "rect#4");
  EXPECT_EQ(figureOf(std::nullopt, std::nullopt).kind, "");
}

TEST(CardPageTest, DiffsFigureNodesByName) {
  // x and q have different ids but share the label 编码器, so they match. The w and old nodes have no
  // label and are compared by id.
  figureView a{.kind = "svg", .source = "", .anchors = {{"x", "编码器", ""}, {"y", "头", ""}, {"z", "头", ""}, {"w", "", ""}}};
  figureView b{.kind = "svg", .source = "", .anchors = {{"q", "编码器", ""}, {"old", "", ""}}};
  auto [added, removed] = figureNodeDiff(a, b);
  // Two new nodes with the same label are reported twice, so the list can hold duplicates.
  EXPECT_EQ(added, (std::vector<std::string>{"头", "头", "w"}));
  EXPECT_EQ(removed, (std::vector<std::string>{"old"}));
  auto [none, gone] = figureNodeDiff(a, a);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(gone.empty());
}

TEST(CardPageTest, ShortParagraphTexts) {
  const std::string forty(40, 'x');
  // The heading is no paragraph and takes no number. A link shrinks to its text, and runs of
  // spaces and line breaks become one space. Forty characters stay whole; with a forty-first, the
  // text is cut to forty and gets an ellipsis.
  std::vector<cardParagraph> got =
      paragraphsOf("# t\n\n用 [训练  循环](code:a.py:1-2) 训练，\n  学习率 0.1。\n\n" + forty + "\n\n" + forty + "是\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].n, 1);
  EXPECT_EQ(got[0].text, "用 训练 循环 训练， 学习率 0.1。");
  EXPECT_EQ(got[1].text, forty);
  EXPECT_EQ(got[2].text, forty + "…");
}

// Two commits of one repository: the loop moved down by a line, the learning rate changed.
class Compare : public ::testing::Test {
 protected:
  fakeCode before{{{"train.py", "import x\nfor b in data:\n    step(b)"}, {"c.yaml", "lr: 0.1\nwd: 0.01"}}};
  fakeCode after{{{"train.py", "import x\nimport y\nfor b in data:\n    step(b)"}, {"c.yaml", "lr: 0.2\nwd: 0.01"}}};
  // The later commit plays the compared card's counterpart, "mine". The flag of holds says whose
  // source is given: true looks up a source of the later commit in the earlier one, false the
  // other way round.
  codeComparer cmp{
      .matches = [this](const std::string& a, const std::string& b) { return sameCode(after, before, a, b); },
      .holds = [this](const std::string& s, const std::string& v, bool mine) {
        return mine ? holdsIn(after, before, s, v) : holdsIn(before, after, s, v);
      }};
};

TEST_F(Compare, CodeThatMovedIsTheSame) {
  EXPECT_EQ(codeSnippet(after, "code:train.py:3-4"), "for b in data: step(b)");
  // A config source yields no snippet, even when its file and lines exist.
  EXPECT_EQ(codeSnippet(after, "config:train.py:3-4"), "");
  // The file has four lines, so a range that runs past the end gives an empty snippet, not a
  // shortened one.
  EXPECT_EQ(codeSnippet(after, "code:train.py:4-5"), "");
  EXPECT_TRUE(sameCode(after, before, "code:train.py:3-4", "code:train.py:2-3"));
  EXPECT_FALSE(sameCode(after, before, "code:train.py:2", "code:train.py:1"));
  EXPECT_FALSE(sameCode(after, before, "code:gone.py:1", "code:train.py:1"));
  // For a code source the anchored text decides and the value is ignored: "x" appears nowhere in
  // the loop, yet the loop is found in the earlier commit.
  EXPECT_TRUE(holdsIn(after, before, "code:train.py:3-4", "x"));
  EXPECT_FALSE(holdsIn(after, before, "code:train.py:2", "x"));
  // Config values compare as numbers when they can, so 0.01 equals "0.010".
  EXPECT_TRUE(holdsIn(after, before, "config:c.yaml#wd", "0.010"));
  EXPECT_FALSE(holdsIn(after, before, "config:c.yaml#lr", "0.2"));
  // A probe value can't be looked up in a commit's files, so the answer is false.
  EXPECT_FALSE(holdsIn(after, before, "probe:shape.py#p", "1"));
}

TEST_F(Compare, DetailRows) {
  auto row = [](std::string key, nlohmann::ordered_json value, std::string source) {
    return detailRow{.key = key, .label = key, .value = std::move(value), .source = source, .tag = ""};
  };
  std::vector<detailRow> mine = {
      row("lr", 0.10, "config:c.yaml#lr"),          row("loop", "sgd", "code:train.py:3-4"),
      row("opt", "adam", "code:train.py:2"),        row("same_text", "x", "code:train.py:2"),
      row("new", 0.01, "config:c.yaml#wd"),           row("fresh", "1", "code:train.py:2"),
      row("p", 7, "probe:shape.py#p"),
  };
  std::vector<detailRow> theirs = {
      row("lr", 0.1, "config:c.yaml#lr"),   row("loop", "SGD", "code:train.py:2-3"),
      row("opt", "sgd", "code:train.py:1"), row("same_text", "x", "code:train.py:1"),
      row("gone", 3, "code:train.py:2-3"),  row("dropped", 4, "config:c.yaml#missing"),
  };
  // The probe passed but reported q and not p, which leaves the row p unverified.
  probeResults results{.sha = "s", .ran_at = "", .probes = {{.name = "shape.py", .status = "pass", .values = {{"q", 1}}}}};
  std::vector<detailView> got = detailViews(mine, results, theirs, &cmp);
  // Own rows come first in their order, then the other card's leftovers. loop is same because its
  // code is, despite sgd and SGD; same_text is same because its value is, despite different code.
  // new and gone are unlisted because the other commit holds them without a row, while fresh and
  // dropped are not found there.
  std::vector<std::tuple<std::string, std::string, std::string, std::string, bool>> want = {
      {"lr", "same", "0.1", "0.1", false},          {"loop", "same", "sgd", "SGD", false},
      {"opt", "changed", "adam", "sgd", false},     {"same_text", "same", "x", "x", false},
      {"new", "unlisted", "0.01", "", false},          {"fresh", "added", "1", "", false},
      {"p", "added", "7", "", true},                {"gone", "unlisted", "", "3", false},
      {"dropped", "removed", "", "4", false},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    auto [key, diff, value, before, unverified] = want[i];
    EXPECT_EQ(got[i].key, key);
    EXPECT_EQ(got[i].diff, diff) << key;
    EXPECT_EQ(got[i].value, value) << key;
    EXPECT_EQ(got[i].before, before) << key;
    EXPECT_EQ(got[i].unverified, unverified) << key;
  }

  // Without a compared card nothing is compared; an empty compared card is still a comparison.
  for (const detailView& v : detailViews(mine, std::nullopt, std::nullopt, nullptr)) {
    EXPECT_EQ(v.diff, "");
    EXPECT_EQ(v.before, "");
  }
  EXPECT_EQ(detailViews(mine, std::nullopt, std::vector<detailRow>{}, nullptr)[0].diff, "added");
  // Row 6 is p, the one with a probe source; with no results at hand it counts as unverified too.
  EXPECT_TRUE(detailViews(mine, std::nullopt, std::nullopt, nullptr)[6].unverified);
}

TEST(CardPageTest, ReadsAFolderWithoutProbes) {
  dovreld::testing::TempDir tmp;
  const std::string dir = tmp.path() + "/docs/exp/e/card/12345678";
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/card.md", "text\n", 0644));
  // Broken JSON must give an empty table instead of making the whole folder unreadable; the text
  // beside it is still returned.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/details.json", "{broken", 0644));
  cardFiles f = readCardFiles(tmp.path() + "/docs", "exp/e/card/12345678", "12345678");
  EXPECT_EQ(f.text, "text\n");
  EXPECT_TRUE(f.details.empty());
  EXPECT_TRUE(f.probeFiles.empty());
  EXPECT_FALSE(f.probes);
  EXPECT_EQ(f.figure.kind, "");
}

}  // namespace
}  // namespace dovrel::dovreld::lineage
