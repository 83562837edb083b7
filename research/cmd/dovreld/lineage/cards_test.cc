// The card routes over the stand-in platform and an experiment's real work copy: open, check,
// list, probe results, the review mark and review notes.
#include "research/cmd/dovreld/lineage/cards.h"

#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "research/cmd/dovreld/lineage/lineage_testing.h"

namespace dovrel::dovreld::lineage {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Cards : public Lineage {
 protected:
  void SetUp() override {
    Lineage::SetUp();
    if (HasFatalFailure()) return;
    Thread("t");
    auto e = Experiment({.slug = "e", .decision = "x"});
    ASSERT_TRUE(e) << e.error().message();
    wc = e->work_copy.path;
    sh("printf 'import torch\\nlr = 0.1\\nmodel = 1\\n' > train.py; git add .; git commit -qm train");
    head = sh("git rev-parse HEAD");
  }
  std::string sh(const std::string& script) { return shellIn(wc, script); }
  base::Result<cardOpened> Open(const std::string& sha = "") {
    return Service().handleCardOpen(ctx, Owner(), {.cwd = "", .issue = "e", .sha = sha});
  }
  // Writes a card that passes into the folder of card.
  void WriteGoodCard(const cardOpened& card) {
    const std::string d = card.dir;
    for (const auto& [name, text] : std::map<std::string, std::string>{
             {"card.md", "# e\n\n训练见 [循环](code:train.py:1-3)。\n"},
             {"figure.mmd", "flowchart LR\n  A[模型]\n  click A \"code:train.py:3\"\n"},
             {"probes/shape.py", "print('{}')\n"},
             {"details.json", R"({"rows": [{"key": "lr", "value": 0.1, "source": "code:train.py:2"}]})"},
         }) {
      ASSERT_TRUE(base::WriteFileAtomic(d + "/" + name, text, 0644));
    }
  }
  std::vector<nlohmann::ordered_json> Inbox() {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : fake.RequestsTo("POST /api/dovrel/internal/inbox")) out.push_back(nlohmann::ordered_json::parse(r.body));
    return out;
  }
  Answer Probes(const std::string& id, std::string body) {
    auto r = Get("/dovrel/api/cards/" + id + "/probes", ownerToken, "POST");
    r->SetPathValue("id", id);
    r->SetBody(std::move(body));
    return Service().handleCardProbes(*r);
  }
  static void expectErr(const base::Error& e, int status, const std::string& code, const std::string& message) {
    EXPECT_EQ(errOf(e).Status, status) << e.message();
    EXPECT_EQ(errOf(e).Code, code);
    EXPECT_EQ(errOf(e).Message, message);
  }

  std::string wc, head;
};

TEST_F(Cards, OpenMakesTheFolderAndTheInstructions) {
  auto opened = Open();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->sha, head);
  EXPECT_EQ(opened->dir_rel, "exp/e/card/" + head.substr(0, 8));
  EXPECT_EQ(opened->dir, docs() + "/" + opened->dir_rel);
  EXPECT_TRUE(base::Stat(opened->dir + "/probes"));
  EXPECT_EQ(opened->card.state, "drafting");
  EXPECT_EQ(opened->card.dir, opened->dir_rel);
  EXPECT_THAT(opened->skill, HasSubstr("# 方法卡：e @ " + head.substr(0, 8)));
  EXPECT_THAT(opened->skill, HasSubstr("git -C " + wc + " show " + head + ":<路径>"));
  EXPECT_THAT(opened->skill, HasSubstr("没有未提交的改动"));

  // A dirty work copy opens only for a named commit, and the instructions say which counts.
  sh("echo more >> train.py");
  auto dirty = Open();
  ASSERT_FALSE(dirty);
  expectErr(dirty.error(), 409, "dirty_work_copy",
            "工作副本 " + wc + " 有没提交的改动。方法卡钉在提交上：先提交（git commit），再 lab card。");
  auto named = Open(head);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_THAT(named->skill, HasSubstr("它有未提交的改动，但以这个提交为准"));
  sh("git checkout -q train.py");

  struct {
    std::string sha;
    int status;
    std::string code, message;
  } refusals[] = {
      // Upper case is refused; the commit's own prefix may be all digits, so a fixed one is used.
      {"ABCDEF12", 400, "invalid_request", "提交号 \"ABCDEF12\" 无效。"},
      {"0123456789", 404, "not_found", "实验 e 的仓库里没有提交 0123456789。"},
  };
  for (const auto& r : refusals) {
    auto got = Open(r.sha);
    ASSERT_FALSE(got) << r.sha;
    expectErr(got.error(), r.status, r.code, r.message);
  }
  // A commit that the branch does not hold.
  const std::string off = sh("git checkout -q -b side; git commit -q --allow-empty -m off; git rev-parse HEAD; "
                             "git checkout -q exp/e");
  auto got = Open(off);
  ASSERT_FALSE(got);
  expectErr(got.error(), 422, "invalid_request", "提交 " + off.substr(0, 8) + " 不在实验 e 的分支上。");
}

TEST_F(Cards, CheckSetsTheStateAndTellsTheMemberOnce) {
  auto opened = Open();
  ASSERT_TRUE(opened) << opened.error().message();
  auto first = Service().handleCardCheck(ctx, Owner(), {.cwd = "", .issue = "e", .sha = ""});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->card.state, "drafting");
  EXPECT_EQ(first->problems.size(), 4u);
  EXPECT_TRUE(Inbox().empty());

  WriteGoodCard(*opened);
  for (int i = 0; i < 2; i++) {
    auto checked = Service().handleCardCheck(ctx, Owner(), {.cwd = "", .issue = "e", .sha = head.substr(0, 7)});
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(checked->problems.dump(), "[]");
    EXPECT_EQ(checked->unverified, std::vector<std::string>{});
    EXPECT_EQ(checked->card.state, "ready");
  }
  std::vector<nlohmann::ordered_json> inbox = Inbox();
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["title"], "卡待核");
  EXPECT_EQ(inbox[0]["type"], "dovrel_card");
  EXPECT_EQ(inbox[0]["severity"], "attention");
  EXPECT_EQ(inbox[0]["body"], "实验 e 在提交 " + head.substr(0, 8) + " 的方法卡写好了，等你核对。");

  sh("git commit -q --allow-empty -m next");
  auto none = Service().handleCardCheck(ctx, Owner(), {.cwd = "", .issue = "e", .sha = ""});
  ASSERT_TRUE(none) << none.error().message();  // the newest card of the list
  auto missing = Service().handleCardCheck(ctx, Owner(), {.cwd = "", .issue = "e", .sha = sh("git rev-parse HEAD")});
  ASSERT_FALSE(missing);
  expectErr(missing.error(), 404, "no_card",
            "实验 e 在提交 " + sh("git rev-parse --short=8 HEAD") + " 没有方法卡，先 lab card。");
}

TEST_F(Cards, ListShowsHowFarEachCardLags) {
  auto older = Open();
  ASSERT_TRUE(older) << older.error().message();
  sh("git commit -q --allow-empty -m a; git commit -q --allow-empty -m b");
  auto newer = Open();
  ASSERT_TRUE(newer) << newer.error().message();
  auto list = Service().handleCardList(ctx, Owner(), {.issue = "e", .cwd = ""});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->source, "work_copy");
  EXPECT_EQ(list->work_copy, wc);
  ASSERT_EQ(list->cards.size(), 2u);
  std::map<std::string, int64_t> behind;
  for (const auto& c : list->cards) behind[c["sha"]] = c["behind"];
  EXPECT_EQ(behind[older->sha], 2);
  EXPECT_EQ(behind[newer->sha], 0);
  EXPECT_EQ(list->cards[0]["abs_dir"], docs() + "/" + list->cards[0]["dir"].get<std::string>());

  // The review mark goes only on the card at the head of the branch.
  auto stale = Service().handleCardVerify(ctx, Owner(), {.id = older->card.id, .verified = true});
  ASSERT_FALSE(stale);
  expectErr(stale.error(), 409, "card_stale", "这张卡落后分支 2 个提交，已核只能标在最新提交的卡上；先重新生成。");
  auto unmark = Service().handleCardVerify(ctx, Owner(), {.id = older->card.id, .verified = false});
  ASSERT_TRUE(unmark) << unmark.error().message();
  auto mark = Service().handleCardVerify(ctx, Owner(), {.id = newer->card.id, .verified = true});
  ASSERT_TRUE(mark) << mark.error().message();
  EXPECT_TRUE(mark->verified);
}

TEST_F(Cards, ProbeResults) {
  auto opened = Open();
  ASSERT_TRUE(opened) << opened.error().message();
  WriteGoodCard(*opened);
  const std::string id = opened->card.id;
  const std::string results =
      R"({"sha": ")" + head + R"(", "ran_at": "2026-12-15T10:00:00+08:00", "probes": [
          {"name": "shape.py", "status": "pass", "exit_code": 0, "seconds": 0.5,
           "output": "token glpat-abcdefghij1234567890 printed", "values": {"params": 7}},
          {"name": "x.py", "status": "skipped", "exit_code": 3, "seconds": 1, "output": "", "values": null}]})";
  auto got = Probes(id, results);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Value["card"]["state"], "ready");
  auto file = base::ReadFileLimited(opened->dir + "/probes/results.json", 1 << 20);
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, HasSubstr("\"status\": \"error\""));
  EXPECT_THAT(*file, Not(HasSubstr("glpat-abcdefghij1234567890")));
  EXPECT_THAT(*file, HasSubstr("\"params\": 7"));
  bool summarised = false;
  for (const auto& r : fake.RequestsTo("PATCH /api/dovrel/internal/cards/{id}")) {
    auto body = nlohmann::ordered_json::parse(r.body);
    if (!body.contains("probe_summary")) continue;
    summarised = true;
    EXPECT_EQ(body.dump(), R"({"probe_summary":{"pass":1,"fail":0,"unknown":0,"error":1,"ran_at":"2026-12-15T10:00:00+08:00"}})");
  }
  EXPECT_TRUE(summarised);

  struct {
    std::string name, body, message;
  } refusals[] = {
      {"too long", std::string((1 << 20) + 1, ' '), "探针结果读不了或超过 1 MiB。"},
      {"not JSON", "{", "探针结果不是有效的 JSON。"},
      {"other commit", R"({"sha": "abc"})", "探针结果是提交 abc 的，卡是 " + head.substr(0, 8) + " 的。"},
  };
  for (const auto& r : refusals) {
    auto bad = Probes(id, r.body);
    ASSERT_FALSE(bad) << r.name;
    expectErr(bad.error(), 400, "invalid_request", r.message);
  }
  // Exactly 1 MiB is read (white space around the record counts).
  std::string padded = results + std::string((1 << 20) - results.size(), ' ');
  EXPECT_TRUE(Probes(id, padded));
}

TEST_F(Cards, ReviewNotes) {
  auto opened = Open();
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string id = opened->card.id;
  for (const std::string bad : {"para:12345", "row:Key", "node:9x", "line:1"}) {
    auto got = Service().handleCardNote(ctx, Owner(), {.id = id, .target = bad, .body = "x"});
    ASSERT_FALSE(got) << bad;
    expectErr(got.error(), 400, "invalid_request", "批注的位置 \"" + bad + "\" 无效。");
  }
  for (const std::string& bad : {std::string("   "), std::string(4001, 'x')}) {
    auto got = Service().handleCardNote(ctx, Owner(), {.id = id, .target = "", .body = bad});
    ASSERT_FALSE(got);
    expectErr(got.error(), 400, "invalid_request", "批注不能是空的，也不能超过 4000 字节。");
  }
  auto first = Service().handleCardNote(ctx, Owner(), {.id = id, .target = " para:2 ", .body = "第一行\r\n第二行\n"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->body, "第一行\r\n第二行");
  EXPECT_EQ(first->target, "para:2");
  ASSERT_TRUE(Service().handleCardNote(ctx, Owner(), {.id = id, .target = "", .body = std::string(4000, 'y')}));
  ASSERT_TRUE(Service().handleCardNote(ctx, Owner(), {.id = id, .target = "row:lr", .body = "ok"}));
  ASSERT_TRUE(Service().handleCardNote(ctx, Owner(), {.id = id, .target = "node:A_1", .body = "ok"}));
  auto text = base::ReadFileLimited(opened->dir + "/notes.md", 1 << 20);
  ASSERT_TRUE(text);
  std::vector<std::string_view> lines = base::Split(*text, "\n");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "# 批注：e 方法卡（" + head.substr(0, 8) + "）");
  EXPECT_EQ(lines[1], "");
  const std::string name = Owner().Caller.user.name;
  EXPECT_THAT(std::string(lines[2]), ::testing::MatchesRegex("- 第 2 段 \\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\\] "
                                                           "第一行 第二行（.*）"));
  EXPECT_THAT(std::string(lines[2]), HasSubstr("（" + name + "）"));
  EXPECT_THAT(std::string(lines[3]), ::testing::StartsWith("- ["));
  EXPECT_THAT(std::string(lines[4]), ::testing::StartsWith("- 细节表 lr ["));
  EXPECT_THAT(std::string(lines[5]), ::testing::StartsWith("- 图 A_1 ["));
}

// Returns the outcome of a route without its value.
template <typename T>
base::Status statusOf(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The card's folder comes back from the platform: one that leaves the doc space is refused
// before anything is read or written there, by every route that would use it.
TEST_F(Cards, CardFolderFromThePlatformIsChecked) {
  auto opened = Open();
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string id = opened->card.id;
  struct Route {
    const char* name;
    std::function<base::Status()> call;
  } routes[] = {
      {"note", [&] { return statusOf(Service().handleCardNote(ctx, Owner(), {.id = id, .target = "", .body = "x"})); }},
      {"list", [&] { return statusOf(Service().handleCardList(ctx, Owner(), {.issue = "e", .cwd = ""})); }},
      {"page", [&] { return statusOf(Service().handleCardView(ctx, Owner(), {.id = id, .against = "none"})); }},
      {"check", [&] { return statusOf(Service().handleCardCheck(ctx, Owner(), {.cwd = "", .issue = "e", .sha = ""})); }},
  };
  for (const std::string dir : {"../../../outside", "/etc", "exp/e/../../x", ""}) {
    for (auto& row : fake.Rows("cards")) {
      row["dir"] = dir;
      fake.PutRow("cards", row);
    }
    for (const Route& r : routes) {
      base::Status st = r.call();
      ASSERT_FALSE(st) << r.name << " " << dir;
      EXPECT_EQ(errOf(st.error()).Status, 500) << r.name << " " << dir;
      EXPECT_EQ(errOf(st.error()).Code, "internal_error") << r.name;
      EXPECT_THAT(errOf(st.error()).Message, HasSubstr(id)) << r.name;
    }
  }
}

// The card a page compares with is held to the same rule: a bad folder fails the page instead
// of showing the card empty.
TEST_F(Cards, ComparedCardsFolderIsChecked) {
  auto older = Open();
  ASSERT_TRUE(older) << older.error().message();
  sh("git commit -q --allow-empty -m next");
  auto newer = Open();
  ASSERT_TRUE(newer) << newer.error().message();
  for (auto& row : fake.Rows("cards")) {
    if (row["id"] != older->card.id) continue;
    row["dir"] = "../../../outside";
    fake.PutRow("cards", row);
  }
  auto page = Service().handleCardView(ctx, Owner(), {.id = newer->card.id, .against = older->card.id});
  ASSERT_FALSE(page);
  EXPECT_EQ(errOf(page.error()).Status, 500);
  EXPECT_EQ(errOf(page.error()).Code, "internal_error");
  EXPECT_THAT(errOf(page.error()).Message, HasSubstr(older->card.id));
}

// A card's commit comes back from the platform too: a revision expression or an option is never
// handed to Git to read code at.
TEST_F(Cards, CardCommitFromThePlatformIsChecked) {
  auto opened = Open();
  ASSERT_TRUE(opened) << opened.error().message();
  WriteGoodCard(*opened);
  for (const std::string sha : {"HEAD", "--all", "HEAD~0"}) {
    for (auto& row : fake.Rows("cards")) {
      row["sha"] = sha;
      fake.PutRow("cards", row);
    }
    auto checked = Service().handleCardCheck(ctx, Owner(), {.cwd = "", .issue = "e", .sha = ""});
    ASSERT_FALSE(checked) << sha;
    EXPECT_EQ(errOf(checked.error()).Status, 500) << sha;
    EXPECT_EQ(errOf(checked.error()).Message, "读不了提交 " + sha.substr(0, 8) + " 的代码。") << sha;
    // The page still shows the card; no code is read at such a commit.
    auto page = Service().handleCardView(ctx, Owner(), {.id = opened->card.id, .against = opened->card.id});
    ASSERT_TRUE(page) << sha << ": " << page.error().message();
  }
}

// Linked files in a card folder are never followed when the service writes.
TEST_F(Cards, WritesFollowNoLink) {
  auto opened = Open();
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string outside = tmp.path() + "/outside.md";
  ASSERT_TRUE(base::WriteFileAtomic(outside, "keep\n", 0644));
  ASSERT_EQ(symlink(outside.c_str(), (opened->dir + "/notes.md").c_str()), 0);
  auto note = Service().handleCardNote(ctx, Owner(), {.id = opened->card.id, .target = "", .body = "x"});
  ASSERT_FALSE(note);
  EXPECT_EQ(errOf(note.error()).Status, 500);
  EXPECT_EQ(*base::ReadFileLimited(outside, 100), "keep\n");
}

// A committed file is sized before it is read: one past the limit is refused, not read and cut.
TEST_F(Cards, CodeBlobsAreSizedBeforeTheyAreRead) {
  sh("head -c " + std::to_string(kGitOutputMax + 1) + " /dev/zero > big.bin; git add big.bin; git commit -qm big");
  const expRepo repo{.git = workcopy::Git{.Home = tmp.path()}, .dir = wc};
  gitCode code(ctx, repo, sh("git rev-parse HEAD"));
  auto small = code.blob("train.py");
  ASSERT_TRUE(small && small->has_value()) << (small ? "" : small.error().message());
  EXPECT_EQ(**small, "import torch\nlr = 0.1\nmodel = 1");  // the runner drops the last line end
  auto big = code.blob("big.bin");
  ASSERT_FALSE(big) << (big->has_value() ? (*big)->size() : 0);
  EXPECT_THAT(big.error().message(), HasSubstr("big.bin at "));
  EXPECT_THAT(big.error().message(), HasSubstr(" is larger than " + std::to_string(kGitOutputMax) + " bytes"));
}

// The page compares with the parent experiment's ready card by default, with nothing on request,
// and refuses a card of another experiment.
TEST_F(Cards, PageComparesWithTheParent) {
  auto parentCard = Open();
  ASSERT_TRUE(parentCard) << parentCard.error().message();
  WriteGoodCard(*parentCard);
  auto fork = Experiment({.from = "e", .slug = "c", .decision = "fork"});
  ASSERT_TRUE(fork) << fork.error().message();
  wc = fork->work_copy.path;
  sh("printf 'import torch\\nlr = 0.1\\nmodel = 2\\n' > train.py; git add .; git commit -qm train");
  auto child = Service().handleCardOpen(ctx, Owner(), {.cwd = "", .issue = "c", .sha = ""});
  ASSERT_TRUE(child) << child.error().message();
  WriteGoodCard(*child);
  ASSERT_TRUE(base::WriteFileAtomic(child->dir + "/details.json",
                                    R"({"rows": [{"key": "lr", "value": 0.10, "source": "code:train.py:2"},
                                                 {"key": "depth", "value": 2, "source": "probe:shape.py#depth"}]})", 0644));

  auto page = Service().handleCardView(ctx, Owner(), {.id = child->card.id, .against = ""});
  ASSERT_TRUE(page) << page.error().message();
  const nlohmann::ordered_json& v = page->Value;
  EXPECT_EQ(v["slug"], "c");
  EXPECT_EQ(v["behind"], 0);
  ASSERT_TRUE(v["compare"].is_object());
  EXPECT_EQ(v["compare"]["kind"], "parent");
  EXPECT_EQ(v["compare"]["slug"], "e");
  EXPECT_EQ(v["compare"]["card_id"], parentCard->card.id);
  EXPECT_EQ(v["details"].dump(),
            R"([{"key":"lr","label":"","value":"0.1","source":"code:train.py:2","unverified":false,"diff":"same","before":"0.1"},)"
            R"({"key":"depth","label":"","value":"2","source":"probe:shape.py#depth","unverified":true,"diff":"added","before":""}])");
  EXPECT_EQ(v["paragraphs"].dump(), R"([{"n":1,"text":"训练见 循环。"}])");
  EXPECT_EQ(v["figure"]["anchors"].dump(), R"([{"node":"A","label":"模型","anchor":"train.py:3"}])");
  EXPECT_EQ(v["probe_files"].dump(), R"(["shape.py"])");
  EXPECT_EQ(v["notes"].dump(), "[]");
  EXPECT_EQ(v["history"].size(), 1u);

  auto none = Service().handleCardView(ctx, Owner(), {.id = child->card.id, .against = "none"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->Value["compare"].is_null());
  EXPECT_EQ(none->Value["details"][0]["diff"], "");

  auto foreign = Service().handleCardView(ctx, Owner(), {.id = child->card.id, .against = parentCard->card.id});
  ASSERT_FALSE(foreign);
  expectErr(foreign.error(), 400, "invalid_request", "只能和同一个实验的卡比（父实验的卡用 against=parent）。");

  // The parent itself has no parent: nothing to compare, and no error.
  auto top = Service().handleCardView(ctx, Owner(), {.id = parentCard->card.id, .against = ""});
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_TRUE(top->Value["compare"].is_null());
}

}  // namespace
}  // namespace dovrel::dovreld::lineage
