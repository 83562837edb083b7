// The card gate: before a run or a finalisation uses an experiment's code, the card of that exact
// commit decides, by the card mode of the experiment's thread, whether the action goes ahead (with
// at most one note for the person) or is refused.
#include <fmt/format.h>

#include "research/cmd/dovreld/lineage/lineage.h"

namespace dovrel::dovreld::lineage {

namespace {

// What a commit's card is, as far as the gate cares.
enum class cardStand { none, unchecked, unreviewed, reviewed };

cardStand standOf(const dovrelapi::Card* card) {
  if (card == nullptr) return cardStand::none;
  if (card->state != "ready") return cardStand::unchecked;
  return card->verified ? cardStand::reviewed : cardStand::unreviewed;
}

apiError cardRequired(std::string message) {
  return apiError{.Status = 422, .Code = "card_required", .Message = std::move(message)};
}

}  // namespace

base::Result<std::vector<std::string>> lineageService::cardGate(const base::Context& ctx,
                                                                const dovrelapi::Credential& cred,
                                                                const std::string& issueID, const std::string& commit,
                                                                bool dirty, bool finalizing) const {
  using notes = std::vector<std::string>;
  if (issueID.empty() || commit.empty()) return notes{};
  auto l = core_->api().IssueLineageOf(ctx, cred, issueID, "");
  if (!l) {
    // An unreadable lineage must not stop every run of the workspace.
    log_.Warn("cards: lineage not readable for the card gate", {{"issue", issueID}, {"err", l.error()}});
    return notes{};
  }
  if (l->kind != "experiment" || !l->node) return notes{};
  auto cards = core_->api().IssueCardsOf(ctx, cred, issueID);
  if (!cards) return base::Fail(lineageServerErr(cards.error()));

  // Only the card of this very commit speaks for the code that is about to be used.
  const dovrelapi::Card* card = nullptr;
  for (const dovrelapi::Card& c : cards->cards) {
    if (c.sha == commit) {
      card = &c;
      break;
    }
  }
  const std::string& slug = l->node->slug;
  const std::string short8 = commit.substr(0, 8);
  const bool hard = cards->card_mode == "hard";
  const cardStand stand = standOf(card);

  if (dirty) {
    if (!hard) return notes{"工作副本有未提交的改动：提交 " + short8 + " 的方法卡不代表这次运行的代码"};
    return base::Fail(cardRequired(fmt::format(
        "这条线是硬档：实验 {} 的工作副本有未提交的改动，这次要跑的代码没有方法卡描述。先提交，再 lab card（写卡、lab card check），在节点页核对后标\"已核\"。",
        slug)));
  }
  if (hard && stand != cardStand::reviewed) {
    const char* why = stand == cardStand::none        ? "还没有方法卡"
                      : stand == cardStand::unchecked ? "的方法卡还没通过检查"
                                                      : "的方法卡还没核";
    return base::Fail(cardRequired(fmt::format(
        "这条线是硬档：实验 {} 在提交 {} {}。先 lab card（写卡、lab card check），再在节点页核对后标\"已核\"。", slug,
        short8, why)));
  }
  if (finalizing && (stand == cardStand::none || stand == cardStand::unchecked)) {
    return base::Fail(cardRequired(
        fmt::format("定稿前要有这个提交（{}）通过检查的方法卡：先 lab card，写完 lab card check。", short8)));
  }
  switch (stand) {
    case cardStand::none:
      return notes{"提交 " + short8 + " 还没有方法卡（lab card）"};
    case cardStand::unchecked:
      return notes{"提交 " + short8 + " 的方法卡还没通过检查（lab card check）"};
    case cardStand::unreviewed:
      return notes{"提交 " + short8 + " 的方法卡待核（节点页的\"卡\"标签）"};
    case cardStand::reviewed:
      break;
  }
  return notes{};
}

}  // namespace dovrel::dovreld::lineage
