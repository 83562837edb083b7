// The display state of live sessions: the holder's status report merged with the hooks' tool
// reports, sent to browsers, listed for the caller and handed to the home feed.
#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/cmd/dovreld/sessions/terminal.h"
#include "research/internal/dovrelapi/redact.h"

namespace dovrel::dovreld::sessions {
namespace {

using namespace std::chrono_literals;

// A tool report counts for a blocked state from this long before the state began until this
// long after it (the hook and the status escape race).
constexpr auto kToolAfter = 3s;
// The wider window serves permission requests and AskUserQuestion reports; other tool uses get
// kToolWindow. With a state that began at 100 s, a permission request from 90 s still counts,
// while a plain tool use must be from 97 s or later.
constexpr auto kPermitWindow = 10s;
constexpr auto kToolWindow = 3s;

// Entries must be in lower case, because genericLabel compares them whole with text its callers
// have already lowered.
constexpr std::string_view kGenericLabels[] = {"permission prompt", "sandbox request", "worker request",
                                               "goal proposal",     "input needed",    "dialog open"};

bool genericLabel(std::string_view lower) {
  return std::find(std::begin(kGenericLabels), std::end(kGenericLabels), lower) != std::end(kGenericLabels);
}

std::string utc(base::Time t) { return base::FormatRFC3339Nano(t, base::Zone::kUTC); }

// Both ends of the range are inclusive, so a report exactly 3 s after the state began still
// counts. An empty name stands for no report at all.
bool recent(const toolUse& t, base::Time since, base::Duration window) {
  return !t.name.empty() && t.at >= since - window && t.at <= since + kToolAfter;
}

// Returns the tool that a blocked state waits on and what the agent asks, from the last reports.
std::pair<std::string, std::string> blockedBecauseOf(const stateInfo& info, const toolUse& lastTool,
                                                     const toolUse& lastPermit) {
  const toolUse* chosen = nullptr;
  // A question wins over a permission request when it is at least as new, so equal times go to the
  // question. One without a summary has nothing to show and must qualify through the narrower
  // window below.
  if (recent(lastTool, info.since, kPermitWindow) && lastTool.name == "AskUserQuestion" && !lastTool.summary.empty() &&
      lastTool.at >= lastPermit.at) {
    chosen = &lastTool;
  } else if (recent(lastPermit, info.since, kPermitWindow)) {
    chosen = &lastPermit;
  } else if (recent(lastTool, info.since, kToolWindow)) {
    chosen = &lastTool;
  } else {
    return {};
  }
  // A question is shown whatever the kind of the blocked state. Any other tool is named for the
  // kind "permission" alone, and both parts stay empty otherwise.
  if (chosen->name == "AskUserQuestion" && !chosen->summary.empty()) return {chosen->name, chosen->summary};
  if (info.kind == "permission") {
    // Without a summary the tool name doubles as the message: "Bash" alone, against "Bash: ls"
    // when the summary is "ls".
    if (chosen->summary.empty()) return {chosen->name, chosen->name};
    return {chosen->name, dovrelapi::OneLine(chosen->name + ": " + chosen->summary, 120)};
  }
  return {};
}

}  // namespace

// Empty text counts as generic too. The labels must match whole, the two Claude sentences just by
// their beginning, so "Claude needs your permission to use Bash" is generic as well.
bool genericBlockedMsg(std::string_view text) {
  const std::string lower = base::ToLower(text);
  return lower.empty() || genericLabel(lower) || lower.starts_with("claude needs your permission") ||
         lower.starts_with("claude is waiting for your input");
}

// The caller must hold mu_, since the state and both tool reports are read together. The merge is
// computed afresh on each call and state_ keeps the holder's own text.
std::optional<stateInfo> liveSession::displayStateLocked() const {
  if (!state_) return std::nullopt;
  stateInfo info{.state = state_->state,
                 .kind = state_->kind,
                 .progress = state_->progress,
                 .title = dovrelapi::DisplayLine(state_->title),
                 .msg = dovrelapi::DisplayLine(state_->msg),
                 .since = state_->since};
  // The reports explain blocked states alone; a working session whose message happens to read
  // "Permission prompt" keeps it.
  if (info.state != "blocked") return info;
  auto [tool, message] = blockedBecauseOf(info, lastTool_, lastPermit_);
  // The tool is set even when the holder's own message is specific enough to be kept below.
  info.tool = tool;
  if (genericBlockedMsg(info.msg)) {
    if (!message.empty()) {
      info.msg = message;
    } else if (genericLabel(base::ToLower(info.msg))) {
      info.msg.clear();
    }
  }
  return info;
}

std::optional<stateInfo> liveSession::displayState() const {
  std::lock_guard lock(mu_);
  return displayStateLocked();
}

toolUse liveSession::lastTool() const {
  std::lock_guard lock(mu_);
  return lastTool_;
}

void liveSession::setState(std::optional<dovrelapi::SessionState> s) {
  {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }
  // Runs after the lock is released, because broadcastState takes mu_ itself. An empty state is
  // broadcast too and clears what browsers show.
  broadcastState();
}

void liveSession::noteTool(std::string_view event, std::string_view name, std::string_view summary) {
  toolUse use{.name = dovrelapi::OneLine(name, 120), .summary = dovrelapi::DisplayLine(summary), .at = ss->now()};
  std::optional<stateInfo> before, after;
  {
    std::lock_guard lock(mu_);
    // The merged state is computed before and after storing the report under one lock, so the
    // comparison below sees the effect of this report alone. Without a state the report is just
    // stored, and counts if a blocked state follows within the window.
    before = displayStateLocked();
    (event == "PermissionRequest" ? lastPermit_ : lastTool_) = std::move(use);
    after = displayStateLocked();
  }
  if (before && after && before->msg != after->msg) broadcastState();
}

void liveSession::broadcastState() {
  std::vector<std::shared_ptr<sessionClient>> list;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep the clients alive while they are pushed to without mu_; pushing to
    // a wsClient goes back through the session.
    list.assign(clients_.begin(), clients_.end());
  }
  if (list.empty()) return;
  const std::string msg = stateMessage(displayState());
  for (const std::shared_ptr<sessionClient>& c : list) c->pushState(msg);
}

void liveSession::sendState(const std::shared_ptr<sessionClient>& client) {
  std::optional<stateInfo> info = displayState();
  // Sends nothing without a state, unlike broadcastState, whose clients may still show an earlier
  // one.
  if (info) client->pushState(stateMessage(info));
}

JSON sessionStateRow::toJSON() const {
  // The ordered type writes keys in the order they are set here.
  nlohmann::ordered_json j;
  j["id"] = id;
  j["owner_id"] = ownerID;
  if (!claudeSessionID.empty()) j["claude_session_id"] = claudeSessionID;
  j["started_at"] = utc(startedAt);
  j["activity_at"] = utc(activityAt);
  j["state"] = state;
  if (!kind.empty()) j["kind"] = kind;
  // Tests for presence, so a progress of 0 is still written.
  if (progress) j["progress"] = *progress;
  if (!title.empty()) j["title"] = title;
  if (!msg.empty()) j["msg"] = msg;
  if (!tool.empty()) j["tool"] = tool;
  j["since"] = utc(since);
  return j;
}

std::vector<sessionStateRow> sessionService::states() const {
  std::vector<sessionStateRow> rows;
  // The table hands out a copy, so its lock is not held while the sessions are asked for their
  // state.
  for (const std::shared_ptr<liveSession>& l : table_->all()) {
    if (l->setup || !l->running()) continue;
    sessionStateRow row;
    row.id = l->id;
    row.ownerID = l->ownerID;
    row.claudeSessionID = l->currentClaudeID();
    row.startedAt = l->startedAt;
    row.activityAt = l->lastActivity();
    // A running session without a state stays in the list, with an empty state and a default
    // since.
    if (std::optional<stateInfo> info = l->displayState()) {
      row.state = info->state;
      row.kind = info->kind;
      row.progress = info->progress;
      row.title = info->title;
      row.msg = info->msg;
      row.tool = info->tool;
      row.since = info->since;
    }
    rows.push_back(std::move(row));
  }
  // Newest first; sessions with equal start times keep the order the table gave them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const sessionStateRow& a, const sessionStateRow& b) { return a.startedAt > b.startedAt; });
  return rows;
}

std::map<std::string, sessionState> sessionService::sessionStates() const {
  std::map<std::string, sessionState> out;
  // The rows belong to this loop's temporary vector, so their strings can be moved out. The id is
  // copied, as the key needs it in lower case.
  for (sessionStateRow& row : states()) {
    if (row.state.empty()) continue;
    out[base::ToLower(row.id)] = sessionState{.OwnerID = std::move(row.ownerID),
                                              .State = std::move(row.state),
                                              .Reason = std::move(row.kind),
                                              .Since = row.since,
                                              .Msg = std::move(row.msg),
                                              .Tool = std::move(row.tool)};
  }
  return out;
}

base::Result<core::reply> sessionStarts::handleList(const base::Context&, const caller& c, const noInput&) {
  JSON list = JSON::array();
  for (const sessionStateRow& row : s_->states()) {
    // Owner ids are compared without regard to case, and the row keeps the spelling it was stored
    // with.
    if (base::EqualFold(row.ownerID, c.Caller.user.id)) list.push_back(row.toJSON());
  }
  return core::reply{200, JSON{{"sessions", std::move(list)}}};
}

}  // namespace dovrel::dovreld::sessions
