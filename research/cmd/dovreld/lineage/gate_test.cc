// The card gate over the stand-in platform: every card state under both card modes, for runs and
// for finalisations, and the issues it never gates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "research/cmd/dovreld/lineage/lineage_testing.h"

namespace dovrel::dovreld::lineage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both are full 40-digit ids that differ in their first eight digits. The expected texts name
// 01234567, the start of kHead, so a message built from the other card's commit would not match.
const std::string kHead = "0123456789abcdef0123456789abcdef01234567";
const std::string kOld = "fedcba9876543210fedcba9876543210fedcba98";

class Gate : public Lineage {
 protected:
  void SetUp() override {
    Lineage::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    exp = fake.AddIssue(ws.id, "e", alpha.id);
    Mode("");
  }
  // The parameter hides the member mode and does not set it. A test that later calls Card must
  // assign the member as well, because Card writes the lineage row back from the member.
  void Mode(const std::string& mode) {
    fake.PutRow("lineage", {{"issue_id", exp.id}, {"kind", "experiment"}, {"slug", "e"}, {"card_mode", mode}},
                "issue_id");
  }
  // Gives the experiment one card of sha in state (verified when reviewed).
  void Card(const std::string& sha, const std::string& state, bool reviewed) {
    // Cards left from earlier calls are moved to the issue "gone", so the new one is the sole card
    // of the experiment.
    for (const auto& c : fake.Rows("cards")) {
      if (c.value("issue_id", "") == exp.id) fake.PutRow("cards", {{"id", c["id"]}, {"issue_id", "gone"}});
    }
    std::string id = fake.AddCard(exp.id, sha, "e");
    auto row = *fake.Card(id);
    row["state"] = state;
    row["verified"] = reviewed;
    fake.PutRow("cards", row);
    Mode(mode);
  }
  base::Result<std::vector<std::string>> Ask(bool dirty, bool finalizing) {
    return Service().cardGate(ctx, Owner().Credential, exp.id, kHead, dirty, finalizing);
  }

  fp::Issue exp;
  std::string mode;
};

TEST_F(Gate, DecidesByModeAndTheCardOfTheExactCommit) {
  const std::string hardNone =
      "这条线是硬档：实验 e 在提交 01234567 还没有方法卡。先 lab card（写卡、lab card check），再在节点页核对后标\"已核\"。";
  // Finalising asks for a checked card in soft mode too: a missing card and a drafting one both
  // give this text, while a ready but unreviewed one gives a note.
  const std::string finalNeeds = "定稿前要有这个提交（01234567）通过检查的方法卡：先 lab card，写完 lab card check。";
  // An empty sha makes no card, and state and verified then have no effect. The gate is asked
  // about kHead in every case, whatever the sha of the card.
  struct {
    const char* name;
    std::string mode, sha, state;
    bool verified, dirty, finalizing;
    std::string note, refusal;  // one of them, or neither
  } cases[] = {
      {"soft, no card", "", "", "", false, false, false, "提交 01234567 还没有方法卡（lab card）", ""},
      {"unknown mode is soft", "strict", "", "", false, false, false, "提交 01234567 还没有方法卡（lab card）", ""},
      {"soft, drafting", "soft", kHead, "drafting", false, false, false, "提交 01234567 的方法卡还没通过检查（lab card check）", ""},
      {"soft, ready", "soft", kHead, "ready", false, false, false, "提交 01234567 的方法卡待核（节点页的\"卡\"标签）", ""},
      {"soft, verified", "soft", kHead, "ready", true, false, false, "", ""},
      {"an older verified card never counts", "hard", kOld, "ready", true, false, false, "", hardNone},
      {"hard, drafting", "hard", kHead, "drafting", false, false, false, "",
       "这条线是硬档：实验 e 在提交 01234567 的方法卡还没通过检查。先 lab card（写卡、lab card check），再在节点页核对后标\"已核\"。"},
      {"hard, ready", "hard", kHead, "ready", false, false, false, "",
       "这条线是硬档：实验 e 在提交 01234567 的方法卡还没核。先 lab card（写卡、lab card check），再在节点页核对后标\"已核\"。"},
      {"hard, verified", "hard", kHead, "ready", true, false, false, "", ""},
      {"soft, dirty, whatever the card", "soft", kHead, "ready", false, true, false,
       "工作副本有未提交的改动：提交 01234567 的方法卡不代表这次运行的代码", ""},
      {"hard, dirty, even verified", "hard", kHead, "ready", true, true, false, "",
       "这条线是硬档：实验 e 的工作副本有未提交的改动，这次要跑的代码没有方法卡描述。先提交，再 lab card（写卡、lab card check），在节点页核对后标\"已核\"。"},
      {"finalising, soft, no card", "soft", "", "", false, false, true, "", finalNeeds},
      {"finalising, soft, drafting", "soft", kHead, "drafting", false, false, true, "", finalNeeds},
      {"finalising, soft, ready", "soft", kHead, "ready", false, false, true, "提交 01234567 的方法卡待核（节点页的\"卡\"标签）", ""},
      {"finalising, hard, ready", "hard", kHead, "ready", false, false, true, "",
       "这条线是硬档：实验 e 在提交 01234567 的方法卡还没核。先 lab card（写卡、lab card check），再在节点页核对后标\"已核\"。"},
      {"finalising, hard, verified", "hard", kHead, "ready", true, false, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The member is set first because Card calls Mode(mode), which would otherwise put the
    // previous case's mode back.
    mode = c.mode;
    Mode(mode);
    if (!c.sha.empty()) Card(c.sha, c.state, c.verified);
    auto got = Ask(c.dirty, c.finalizing);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(errOf(got.error()).Status, 422);
      EXPECT_EQ(errOf(got.error()).Code, "card_required");
      EXPECT_EQ(errOf(got.error()).Message, c.refusal);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      if (c.note.empty()) {
        EXPECT_THAT(*got, IsEmpty());
      } else {
        // Exactly one note is expected: a dirty copy with an unreviewed card gets the note on
        // uncommitted changes, without the one on the pending review.
        EXPECT_THAT(*got, ElementsAre(c.note));
      }
    }
    // "hard, dirty, even verified" leaves a verified card of kHead; without this step "finalising,
    // soft, no card", which comes next, would find that card instead of none.
    for (const auto& row : fake.Rows("cards")) fake.PutRow("cards", {{"id", row["id"]}, {"issue_id", "gone"}});
  }
}

TEST_F(Gate, PassesWhatIsNoExperimentAndFailsOnUnreadableCards) {
  // Hard mode refuses an experiment that has no card, and no card is made in this test, so a pass
  // below means the gate left before judging one.
  mode = "hard";
  Mode(mode);
  // A thread, an issue outside the lineage, an unreadable lineage, and nothing to gate: all pass
  // without a note and without asking for cards.
  fake.SetLineageSlug(exp.id, "thread", "t");
  EXPECT_THAT(*Ask(false, false), IsEmpty());
  EXPECT_THAT(*Service().cardGate(ctx, Owner().Credential, managedIssue.id, kHead, true, false), IsEmpty());
  EXPECT_THAT(*Service().cardGate(ctx, Owner().Credential, "", kHead, true, false), IsEmpty());
  EXPECT_THAT(*Service().cardGate(ctx, Owner().Credential, exp.id, "", true, false), IsEmpty());
  // SetLineageSlug made the issue a thread; this writes the kind back to experiment, so the next
  // pass is due to the failing lineage read.
  Mode(mode);
  fake.SetFault("GET /api/dovrel/lineage/issues/{ref}", {.status = 500});
  EXPECT_THAT(*Ask(true, false), IsEmpty());
  EXPECT_EQ(log.With("cards: lineage not readable for the card gate").size(), 1u);
  EXPECT_TRUE(fake.RequestsTo("GET /api/dovrel/cards").empty());

  // Cards that cannot be read stop the action with the platform's refusal.
  fake.ClearFaults();
  // The lineage answers again, so the gate goes on to the cards. A failed read is not taken for a
  // missing card: the caller gets 403 forbidden, not 422 card_required.
  fake.SetFault("GET /api/dovrel/cards", {.status = 403, .body = R"({"error":"nope","code":"forbidden"})"});
  auto got = Ask(false, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(errOf(got.error()).Status, 403);
  EXPECT_EQ(errOf(got.error()).Code, "forbidden");
}

}  // namespace
}  // namespace dovrel::dovreld::lineage
