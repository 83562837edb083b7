// Card regeneration: the service writes no card itself; it asks the member's live agent session
// on the experiment to run lab card again, by typing the request into that session.
#include <algorithm>

#include <re2/re2.h>

#include "base/strings.h"
#include "research/cmd/dovreld/lineage/lineage.h"

namespace dovrel::dovreld::lineage {

namespace {

constexpr std::string_view kRegenPrompt = "请运行 lab card 重新生成方法卡";

}  // namespace

base::Result<regenAnswer> lineageService::handleCardRegenerate(const base::Context& ctx, const caller& c,
                                                               const regenIn& in) {
  if (!RE2::FullMatch(in.issue, uuidPattern())) return base::Fail(apiErr(400, "invalid_request", "请指定实验的 issue。"));
  auto sessions = core_->api().Sessions(ctx, c.Credential, in.issue, true, "running");
  if (!sessions) return base::Fail(asAPIError(sessions.error(), "读不了这个实验的会话。"));
  std::stable_sort(sessions->begin(), sessions->end(), [](const dovrelapi::Session& a, const dovrelapi::Session& b) {
    if (!a.last_active_at || !b.last_active_at) return a.last_active_at.has_value() && !b.last_active_at;
    return a.last_active_at->time > b.last_active_at->time;
  });

  const dovrelapi::Session* chosen = nullptr;
  bool waiting = false;
  for (const dovrelapi::Session& s : *sessions) {
    if (!base::EqualFold(s.member_user_id, c.Caller.user.id) || parts_.sessions == nullptr) continue;
    std::optional<liveTyping::liveState> live = parts_.sessions->liveOf(s.id);
    if (!live || !live->running) continue;
    // Keys typed into an agent that waits for its member would answer its question or approve
    // what it asks; such a session is left to the member.
    if (live->blocked) {
      waiting = true;
      continue;
    }
    chosen = &s;
    break;
  }
  if (chosen == nullptr && waiting) {
    return base::Fail(apiErr(409, "no_session", "你在这个实验上的会话正在等你处理（批准或回答），先处理它，再点重新生成。"));
  }
  if (chosen == nullptr) {
    return base::Fail(apiErr(409, "no_session", "这个实验没有你正开着的会话。先在实验上开一个会话，再点重新生成。"));
  }
  const std::string prompt(kRegenPrompt);
  if (base::Status st = parts_.sessions->typeIn(ctx, chosen->id, prompt); !st) {
    log_.Warn("cannot type into session", {{"session", chosen->id}, {"err", st.error()}});
    return base::Fail(apiErr(502, "internal_error", "没能把这句话写进会话，请稍后重试，或在会话里自己输入：{}", prompt)
                          .because(st.error()));
  }
  parts_.sessions->touch(chosen->id);
  return regenAnswer{.session_id = chosen->id, .prompt = prompt};
}

}  // namespace dovrel::dovreld::lineage
