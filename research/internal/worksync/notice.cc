// The stale-card notice: a branch moved past the commit its method card describes.
#include <fmt/format.h>

#include "research/internal/workcopy/names.h"
#include "research/internal/worksync/worksync.h"

namespace dovrel::worksync {

namespace {

// Returns the number of commits in range, or -1 when Git cannot tell.
long long countOr(const base::Context& ctx, const workcopy::Git& git, const std::string& dir,
                  const std::string& range) {
  auto n = git.count(ctx, dir, {range});
  return n ? *n : -1;
}

}  // namespace

void NoticeStaleCard(const base::Context& ctx, const dovrelapi::Client& api, const workcopy::Git& git,
                     const base::Logger& log, const dovrelapi::WorkCopy& copy, const std::string& dir,
                     const std::string& head) {
  auto stale = api.CardStale(ctx, copy.issue_id, head);
  if (!stale) {
    log.Warn("cards: stale check failed", {{"issue", copy.issue_id}, {"err", stale.error()}});
    return;
  }
  if (!stale->card) return;
  const dovrelapi::Card& card = *stale->card;

  // The card's commit comes from the platform: only a commit id reaches Git, anything else
  // counts as Git not telling.
  const bool known = workcopy::ValidCommit(card.sha);
  long long ahead = known ? countOr(ctx, git, dir, card.sha + ".." + head) : -1;
  long long gone = known ? countOr(ctx, git, dir, head + ".." + card.sha) : -1;
  std::string how = "动了";
  if (gone > 0) {
    how = "已经不包含方法卡的提交";
  } else if (ahead > 0 && gone == 0) {
    how = fmt::format("比方法卡多了 {} 个提交", ahead);
  }
  dovrelapi::InboxRequest notice{
      .workspace_id = copy.workspace_id,
      .type = "dovrel_card",
      .severity = "info",
      .title = "卡落后",
      .body = fmt::format("实验 {} 的分支{}（卡在 {}）。在节点页的\"卡\"标签点\"重新生成\"，旧卡会留着。", stale->slug,
                          how, card.sha.substr(0, 8)),
      .issue_id = copy.issue_id,
  };
  auto written = api.CreateInbox(ctx, notice);
  if (written) return;
  log.Warn("cards: inbox item not written", {{"card", card.id}, {"err", written.error()}});
  // Give the claim back, so that a later sync reports the card again.
  auto back = api.PatchCard(ctx, card.id, dovrelapi::CardPatch{.stale_noticed = false});
  if (!back) log.Warn("cards: stale claim not taken back", {{"card", card.id}, {"err", back.error()}});
}

}  // namespace dovrel::worksync
