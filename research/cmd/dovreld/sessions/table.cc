// The live table, the session limit and the small helpers of sessions.
#include <fmt/format.h>

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "research/cmd/dovreld/sessions/live.h"

namespace dovrel::dovreld::sessions {

// The source is marked done, so that just one of the two objects gives the place back.
reservation::reservation(reservation&& o) noexcept : table_(o.table_), user_(std::move(o.user_)), done_(o.done_) {
  o.done_ = true;
}

reservation& reservation::operator=(reservation&& o) noexcept {
  if (this != &o) {
    // The place held so far is given back first, while table_ and user_ still describe it.
    release();
    table_ = o.table_;
    user_ = std::move(o.user_);
    done_ = o.done_;
    o.done_ = true;
  }
  return *this;
}

void reservation::release() {
  // A default, moved-from or already released reservation returns here without touching the
  // table's lock.
  if (done_ || table_ == nullptr) return;
  std::lock_guard lock(table_->mu_);
  releaseLocked();
}

// The caller must hold the table's mu_. The user's entry is erased when its count reaches zero, so
// pending_ holds no empty counts: 2 becomes 1, and the next release removes it.
void reservation::releaseLocked() {
  if (done_ || table_ == nullptr) return;
  done_ = true;
  auto it = table_->pending_.find(user_);
  if (it == table_->pending_.end()) return;
  if (--it->second <= 0) table_->pending_.erase(it);
}

std::shared_ptr<liveSession> liveSessions::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(base::ToLower(id));
  return it == live_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<liveSession>> liveSessions::all() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<liveSession>> out;
  out.reserve(live_.size());
  for (const auto& [id, l] : live_) out.push_back(l);
  return out;
}

int64_t liveSessions::runningLocked(std::string_view userID) const {
  int64_t n = 0;
  for (const auto& [id, l] : live_) {
    // A session that has ended but is still in the table does not count against the limit.
    if (base::EqualFold(l->ownerID, userID) && l->running()) ++n;
  }
  return n;
}

int64_t liveSessions::runningFor(std::string_view userID) const {
  std::lock_guard lock(mu_);
  return runningLocked(userID);
}

// Counting and reserving happen under one lock, so two starts at once cannot both take the last
// place. With a limit of 3, two running and one waiting make 3 and the next is refused; with none
// waiting it succeeds and raises the waiting count to 1.
base::Result<reservation> liveSessions::reserve(std::string_view userID) {
  std::lock_guard lock(mu_);
  if (closing_) return base::Fail(apiErr(503, "terminal_disabled", "协作服务正在重启，请稍后再试。"));
  const std::string user = base::ToLower(userID);
  const int64_t running = runningLocked(userID);
  auto it = pending_.find(user);
  const int64_t waiting = it == pending_.end() ? 0 : it->second;
  if (running + waiting >= limit_) {
    return base::Fail(apiErr(409, "session_limit", "同时运行的会话已达上限（{} 个），请先结束一个。", limit_)
                          .with(JSON{{"limit", limit_}, {"running", running + waiting}}));
  }
  ++pending_[user];
  reservation r(this, user);
  // From here on r owns the place just counted and gives it back when released.
  r.done_ = false;
  return r;
}

bool liveSessions::addLive(const std::shared_ptr<liveSession>& live, reservation& res) {
  std::lock_guard lock(mu_);
  // The place is given back and the session entered under the same lock, so the user's count shows
  // no gap in between. It is given back even when the table is closing.
  if (res.table_ == this) res.releaseLocked();
  if (closing_) return false;
  // A session removed before it was added stays out of the table, and the call still reports
  // success.
  if (!live->removed_) live_[base::ToLower(live->id)] = live;
  return true;
}

// Returns the session that lost: the older entry that was replaced, live itself when it is not
// newer, or null when the id was free. Equal start times keep the existing entry.
std::shared_ptr<liveSession> liveSessions::adoptLive(const std::shared_ptr<liveSession>& live) {
  std::lock_guard lock(mu_);
  std::shared_ptr<liveSession>& entry = live_[base::ToLower(live->id)];
  if (!entry) {
    entry = live;
    return nullptr;
  }
  if (entry->startedAt < live->startedAt) return std::exchange(entry, live);
  return live;
}

void liveSessions::removeLive(const std::shared_ptr<liveSession>& live) {
  std::lock_guard lock(mu_);
  // Makes a later addLive skip this session.
  live->removed_ = true;
  const std::string key = base::ToLower(live->id);
  // The entry may by now belong to another session with the same id, put there by adoptLive, and
  // that one must stay.
  if (auto it = live_.find(key); it != live_.end() && it->second == live) live_.erase(it);
  ended_.insert(key);
}

bool liveSessions::endedHere(std::string_view id) const {
  std::lock_guard lock(mu_);
  return ended_.contains(base::ToLower(id));
}

std::vector<std::shared_ptr<liveSession>> liveSessions::close() {
  std::lock_guard lock(mu_);
  // From now on reserve and addLive refuse. The sessions are returned but stay in the table.
  closing_ = true;
  std::vector<std::shared_ptr<liveSession>> out;
  for (const auto& [id, l] : live_) out.push_back(l);
  return out;
}

bool liveSessions::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

int64_t liveSessions::pendingFor(std::string_view userID) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(base::ToLower(userID));
  return it == pending_.end() ? 0 : it->second;
}

std::string newUUID() { return base::NewUUID(); }

std::string newNonce() { return base::RandomHex(4); }

base::Result<std::string> parseRenderer(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // Empty text selects the default; other values must match exactly, including case.
  if (t.empty()) return std::string("classic");
  if (t == "classic" || t == "fullscreen") return std::string(t);
  return base::Fail(apiErr(400, "invalid_request", "renderer 只能是 fullscreen 或 classic。"));
}

base::Error errStartFailed(int64_t code, std::string_view tail) {
  return apiErr(502, "start_failed", "Claude Code 启动后立即退出（退出码 {}）。", code)
      .with(JSON{{"stderr", std::string(tail)}});
}

std::string exitMessage(int64_t code, std::string_view reason) {
  return base::MarshalJSON(JSON{{"code", code}, {"reason", std::string(reason)}, {"type", "exit"}}).value_or("");
}

}  // namespace dovrel::dovreld::sessions
