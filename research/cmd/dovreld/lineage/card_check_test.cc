// The card checker over small card folders on disk and a repository held in memory: each case
// is a folder and the exact problem list it must give.
#include "research/cmd/dovreld/lineage/card_check.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "research/cmd/dovreld/frame/settings_testing.h"
#include "research/cmd/dovreld/lineage/card_files_testing.h"

namespace dovrel::dovreld::lineage {

// GoogleTest finds this by argument lookup, so it stands in cardProblem's own namespace and not in
// the unnamed one below. Without it a failed list comparison would print raw bytes instead of the
// three texts.
void PrintTo(const cardProblem& p, std::ostream* os) { *os << "{" << p.File << " | " << p.Where << " | " << p.Message << "}"; }

namespace {

// The first eight characters, 1a2b3c4d, name the card folder and are how the messages cite the
// commit; the checker itself is given the whole id.
const std::string kCommit = "1a2b3c4d5e6f7a8b";
const std::string kCard = "exp/s/card/1a2b3c4d";

// A card that passes: every file present and true to the repository below.
std::map<std::string, std::string> goodCard() {
  return {
      {"card.md", "---\nt: x\n---\n# 方法\n\n用 [训练循环](code:train.py:1-3) 训练。\n"},
      {"figure.mmd", "flowchart LR\n  A[数据] --> B[模型]\n  click A \"code:train.py:1\"\n  click B \"code:train.py:2-3\"\n"},
      {"probes/shape.py", "print('{\"dim\": 512}')\n"},
      {"probes/results.json",
       R"({"sha": "1a2b3c4d5e6f7a8b", "ran_at": "2026-12-15T10:00:00+08:00", "probes": [
            {"name": "shape.py", "status": "pass", "exit_code": 0, "seconds": 1, "output": "", "values": {"dim": 512}}]})"},
      {"details.json", R"({"rows": [
            {"key": "lr", "label": "学习率", "value": 0.1, "source": "config:configs/a.yaml#optim.lr"},
            {"key": "dim", "label": "维度", "value": 512, "source": "probe:shape.py#dim", "tag": "data"},
            {"key": "loop", "label": "循环", "value": "sgd", "source": "code:train.py:2"}]})"},
  };
}

// train.py has no final newline and still counts as three lines, so anchors up to 3 resolve. The
// config writes lr as 0.10 where the card says 0.1, so the good card passes only if both are read
// as numbers.
std::map<std::string, std::string> repo() {
  return {{"train.py", "a\nb\nc"}, {"configs/a.yaml", "optim:\n  lr: 0.10"}};
}

class CardCheck : public ::testing::Test {
 protected:
  // The docs are a subfolder of the temporary folder, which leaves room beside them for files that
  // lie outside, as the link test needs.
  std::string docs() const { return tmp.path() + "/docs"; }

  // Creates the card folder even for an empty map, so that a card without files differs from a
  // missing folder. An ASSERT that fails here ends this helper but not the test that called it.
  void write(const std::map<std::string, std::string>& files) {
    ASSERT_TRUE(base::MkdirAll(base::Join(docs(), kCard), 0755));
    for (const auto& [rel, text] : files) {
      const std::string path = base::Join({docs(), kCard, rel});
      ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
    }
  }

  // Builds a new repository for each call and expects the check itself to succeed; a call that
  // fails marks the test failed and yields an empty result. Findings are left for the caller to
  // compare.
  cardCheck check(std::map<std::string, std::string> code = repo()) {
    fakeCode c(std::move(code));
    base::Result<cardCheck> r = checkCard(docs(), kCard, kCommit, c);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : cardCheck{};
  }

  dovreld::testing::TempDir tmp;
};

using problems = std::vector<cardProblem>;

TEST_F(CardCheck, GoodCardPasses) {
  write(goodCard());
  cardCheck got = check();
  EXPECT_EQ(got.problems, problems{});
  EXPECT_TRUE(got.unverified.empty());
}

// All four problems come from one call, in the order card.md, figure, probes, details.json: a
// missing file does not end the check.
TEST_F(CardCheck, EmptyFolderMissesEveryFile) {
  write({});
  EXPECT_EQ(check().problems, (problems{
                                  {"card.md", "", "没有 card.md（方法描述）"},
                                  {"figure", "", "没有方法图（figure.mmd 或 figure.svg）"},
                                  {"probes", "", "没有探针（probes/*.py）"},
                                  {"details.json", "", "没有 details.json（实验细节表）"},
                              }));
}

// Each case changes the good card (an empty text removes the file) and gives the whole list.
TEST_F(CardCheck, FindsWhatToMend) {
  struct row {
    std::string name;
    std::map<std::string, std::string> change;
    problems want;
    std::vector<std::string> unverified = {};
  };
  const std::vector<row> rows = {
      {"headings only", {{"card.md", "# a\n## b\n"}}, {{"card.md", "", "card.md 没有正文段落"}}},
      {"paragraph without link, bad link placed at its first line",
       {{"card.md", "无锚的段落\n\n第一行\n见 [x](code:train.py) 与 [y](code:train.py:9)\n"}},
       {{"card.md", "第 1 行", "这一段没有钉到代码上（要有 [文字](code:路径:起-止) 形式的锚）"},
        {"card.md", "第 3 行", "锚 \"train.py\" 不是 路径:起-止 的形式"},
        {"card.md", "第 3 行", "锚 train.py:9：行号超出范围（train.py 有 3 行）"}}},
      {"broken svg beside a flowchart adds nothing", {{"figure.svg", "<svg data-anchor=\"nope\">"}}, {}},
      {"svg alone without anchors",
       {{"figure.mmd", ""}, {"figure.svg", "<svg><rect id=\"a\"/></svg>"}},
       {{"figure.svg", "", "SVG 的元素都没有 data-anchor"}}},
      {"svg anchors",
       {{"figure.mmd", ""}, {"figure.svg", "<svg><rect data-anchor = \"train.py:1\"/><g data-anchor=\"x y\"/></svg>"}},
       {{"figure.svg", "x y", "data-anchor \"x y\" 不是 路径:起-止 的形式"}}},
      {"graph header passes", {{"figure.mmd", "graph TD\nA[x]\nclick A \"code:train.py:1\""}}, {}},
      {"sequence diagram, nodes still checked",
       {{"figure.mmd", "sequenceDiagram\nA[x] --> B[y]\nclick B \"code:gone.py:1\"\nclick C \"code:x\""}},
       {{"figure.mmd", "", "方法图要用 flowchart（现在是 \"sequenceDiagram\"）"},
        {"figure.mmd", "A", "节点 A 没有锚（要一行 click A \"code:路径:起-止\"）"},
        {"figure.mmd", "B", "锚 gone.py:1：提交 1a2b3c4d 里没有文件 gone.py"}}},
      {"flowchart without nodes, bad click",
       {{"figure.mmd", "flowchart\nA --> B\n"}},
       {{"figure.mmd", "", "方法图里没有节点"}}},
      {"click text no anchor",
       {{"figure.mmd", "flowchart\nA[x]\nclick A \"code:train.py\""}},
       {{"figure.mmd", "A", "节点 A 的锚 \"train.py\" 不是 路径:起-止 的形式"}}},
      {"failed probe counts",
       {{"probes/results.json",
         R"({"sha": "1a2b3c4d5e6f7a8b", "probes": [{"name": "shape.py", "status": "fail", "values": {"dim": 512}},
             {"name": "gone.py", "status": "fail"}, {"name": "shape.py", "status": "error"}]})"}},
       {{"probes", "shape.py", "探针失败（退出码 1）：卡上的陈述和代码对不上，改卡或改探针后再 lab probe、lab card check"}}},
      {"stale results are ignored",
       {{"probes/results.json",
         R"({"sha": "1a2b3c4d", "probes": [{"name": "shape.py", "status": "fail", "values": {"dim": 1}}]})"}},
       {},
       {"dim"}},
      {"probe value differs",
       {{"probes/results.json",
         R"({"sha": "1a2b3c4d5e6f7a8b", "probes": [{"name": "shape.py", "status": "pass", "values": {"dim": 256}}]})"}},
       {{"details.json", "dim", "dim 写的是 \"512\"，探针 shape.py 量出来的 dim 是 \"256\""}}},
      {"a folder named .py is no probe",
       {{"probes/shape.py", ""}, {"probes/dir.py/x", "1"}, {"probes/notes.txt", "1"}},
       {{"probes", "", "没有探针（probes/*.py）"},
        {"details.json", "dim", "来源 probe:shape.py#dim：probes/ 里没有 shape.py"}}},
      {"broken details", {{"details.json", "{\"rows\": ["}}, {{"details.json", "", "details.json 不是合法的 JSON：unexpected end of JSON input"}}},
      {"number as key",
       {{"details.json", "{\"rows\": [{\"key\": 1}]}"}},
       {{"details.json", "", "details.json 不是合法的 JSON：json: cannot unmarshal number 1 into field key of type string"}}},
      {"no rows", {{"details.json", "{\"rows\": [], \"other\": 1}"}}, {{"details.json", "", "细节表是空的"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The cases share one temporary folder, so files of the case before, such as figure.svg, must
    // go first; write adds and replaces files but removes none.
    base::Status cleared = base::RemoveAll(base::Join(docs(), kCard));
    ASSERT_TRUE(cleared);
    std::map<std::string, std::string> files = goodCard();
    for (const auto& [name, text] : r.change) {
      if (text.empty()) {
        files.erase(name);
      } else {
        files[name] = text;
      }
    }
    write(files);
    cardCheck got = check();
    EXPECT_EQ(got.problems, r.want);
    EXPECT_EQ(got.unverified, r.unverified);
  }
}

TEST_F(CardCheck, ChecksEveryDetailRow) {
  std::map<std::string, std::string> files = goodCard();
  // The entry for shape.py has no values and eval.py has no entry at all: two ways for an existing
  // script to have measured nothing. The rows zeta and alpha rest on these.
  files["probes/results.json"] = R"({"sha": "1a2b3c4d5e6f7a8b", "probes": [{"name": "shape.py", "values": {}}]})";
  files["probes/eval.py"] = "pass";
  files["details.json"] = R"({"rows": [
      {"key": "lr", "value": 0.1, "source": "config:configs/a.yaml#optim.lr"},
      {"key": "lr", "value": 0.1, "source": "config:configs/a.yaml#optim.lr"},
      {"key": "LR", "value": 1, "source": "hyper:lr", "tag": "bogus"},
      {"value": 1, "source": "code:train.py:1"},
      {"key": "wd", "value": null, "source": "code:train.py:1-2", "tag": "seeds"},
      {"key": "momentum", "value": 0.9, "source": "config:configs/a.yaml#optim.lr"},
      {"key": "beta", "value": 0.9, "source": "config:configs/a.yaml#optim.beta"},
      {"key": "eps", "value": 0.9, "source": "config:configs/b.yaml#eps"},
      {"key": "opt", "value": "sgd", "source": "hyper:lr", "tag": "bogus"},
      {"key": "bare", "value": "x", "source": "code"},
      {"key": "nosrc", "value": "x", "source": ":x"},
      {"key": "p1", "value": "x", "source": "probe:shape.py"},
      {"key": "p2", "value": "x", "source": "probe:#x"},
      {"key": "c1", "value": "x", "source": "config:a.yaml#"},
      {"key": "zeta", "value": 1, "source": "probe:shape.py#zeta"},
      {"key": "alpha", "value": 1, "source": "probe:eval.py#alpha"},
      {"key": "alpha", "value": 1, "source": "probe:eval.py#alpha"}]})";
  write(files);
  cardCheck got = check();
  // A bad key ends the checks of its row: LR also has a bad tag and source, yet gives one problem.
  // The row for opt has a good key and gives two, tag before source. A row without a key is named
  // by its position, counted from 1.
  EXPECT_EQ(got.problems,
            (problems{
                {"details.json", "lr", "key lr 重复"},
                {"details.json", "LR", "key \"LR\" 只能用小写字母、数字、_ . -"},
                {"details.json", "第 4 行", "key \"\" 只能用小写字母、数字、_ . -"},
                {"details.json", "wd", "wd 没有值"},
                {"details.json", "momentum", "momentum 写的是 \"0.9\"，configs/a.yaml 里的 optim.lr 是 \"0.1\""},
                {"details.json", "beta", "来源 config:configs/a.yaml#optim.beta：configs/a.yaml 里没有键 optim.beta"},
                {"details.json", "eps", "来源 config:configs/b.yaml#eps：提交 1a2b3c4d 里没有 configs/b.yaml"},
                {"details.json", "opt", "tag \"bogus\" 只能是 evaluation、data 或 seeds"},
                {"details.json", "opt", "来源 \"hyper:lr\" 的种类只能是 config、code 或 probe"},
                {"details.json", "bare", "来源 \"code\" 要写成 code:路径:起-止"},
                {"details.json", "nosrc", "nosrc 没有来源（config: / code: / probe:）"},
                {"details.json", "p1", "来源 \"probe:shape.py\" 要写成 probe:探针文件#值名"},
                {"details.json", "p2", "来源 \"probe:#x\" 要写成 probe:探针文件#值名"},
                {"details.json", "c1", "来源 \"config:a.yaml#\" 要写成 config:文件#键"},
                {"details.json", "alpha", "key alpha 重复"},
            }));
  // A repeated key is reported above and still listed here, so alpha appears twice; the list is
  // sorted, while the rows had zeta first.
  EXPECT_EQ(got.unverified, (std::vector<std::string>{"alpha", "alpha", "zeta"}));
}

TEST_F(CardCheck, UnreadableRepositoryStopsTheCheck) {
  write(goodCard());
  fakeCode c(repo());
  // From here the repository's reads fail; the check must return the error and not turn it into a
  // problem the author is asked to mend.
  c.fail = true;
  EXPECT_FALSE(checkCard(docs(), kCard, kCommit, c));
}

TEST_F(CardCheck, FollowsNoLinkInTheFolder) {
  write(goodCard());
  const std::string outside = tmp.path() + "/outside.md";
  // The target would pass as a card.md, since its one paragraph has a link that resolves. The
  // missing-file problem below thus shows that the link was not followed.
  ASSERT_TRUE(base::WriteFileAtomic(outside, "外面 [x](code:train.py:1)\n", 0644));
  ASSERT_TRUE(base::Remove(base::Join({docs(), kCard, "card.md"})));
  ASSERT_EQ(symlink(outside.c_str(), base::Join({docs(), kCard, "card.md"}).c_str()), 0);
  EXPECT_EQ(check().problems, (problems{{"card.md", "", "没有 card.md（方法描述）"}}));
}

}  // namespace
}  // namespace dovrel::dovreld::lineage
