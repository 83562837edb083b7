// Which person a Claude Code conversation belongs to. A session reports the conversation its
// agent runs; without this, one person's session could report another's conversation id as its
// own, read its record and resume it with all its context.
#include <algorithm>

#include "base/strings.h"
#include "research/cmd/dovreld/sessions/sessions.h"

namespace dovrel::dovreld::sessions {

base::Result<std::string> conversationTies::claim(const base::Context& ctx, const dovrelapi::Client& api,
                                                  std::string_view id, std::string_view userID) {
  const std::string key = base::ToLower(id);
  std::lock_guard lock(mu_);
  if (!loaded_) {
    base::Result<std::vector<dovrelapi::Session>> rows = api.ListSessions(ctx, true);
    if (!rows) return base::Fail(serverError(rows.error()));
    // The oldest row that lists a conversation reported it first.
    std::stable_sort(rows->begin(), rows->end(), [](const dovrelapi::Session& a, const dovrelapi::Session& b) {
      base::Time ta = a.created_at ? a.created_at->time : base::Time{};
      base::Time tb = b.created_at ? b.created_at->time : base::Time{};
      return ta < tb;
    });
    for (const dovrelapi::Session& row : *rows) {
      for (const std::string& c : row.claude_session_ids) persons_.emplace(base::ToLower(c), base::ToLower(row.member_user_id));
      if (!row.claude_session_id.empty()) {
        persons_.emplace(base::ToLower(row.claude_session_id), base::ToLower(row.member_user_id));
      }
    }
    loaded_ = true;
  }
  // Checked and tied under one lock: of two sessions that report one new conversation at once,
  // only the first gets it.
  return persons_.emplace(key, base::ToLower(userID)).first->second;
}

void conversationTies::tie(std::string_view id, std::string_view userID) {
  if (id.empty() || userID.empty()) return;
  std::lock_guard lock(mu_);
  persons_.emplace(base::ToLower(id), base::ToLower(userID));
}

base::Status sessionService::requireOwnConversation(const base::Context& ctx, const dovrelapi::Session& row,
                                                    std::string_view id) {
  base::Result<std::string> person = conversations_.claim(ctx, core_->api(), id, row.member_user_id);
  if (!person) return base::Fail(person.error());
  if (base::EqualFold(*person, row.member_user_id)) return base::Ok();
  log_.Warn("conversation of another person refused", {{"session", row.id}, {"claude_session", id}});
  return base::Fail(apiErr(403, "not_owner", "这个 Claude Code 对话属于另一位成员的会话。"));
}

}  // namespace dovrel::dovreld::sessions
