#include "selfhost/internal/entry/vouched.h"

#include <mutex>

#include "base/random.h"
#include "base/strings.h"

namespace lumbrant::entry {

namespace http = base::http;

Vouched::Vouched(VouchedLimits limits, const base::Clock* clock)
    : limits_(limits), clock_(clock != nullptr ? *clock : base::SystemClock()) {}

std::string Vouched::KeyOf(const http::Headers& headers) {
  // Read as dovreld reads it: a request with Authorization is never judged by its cookie.
  for (const auto& [k, v] : headers) {
    if (!http::EqualFold(k, "Authorization")) continue;
    auto [scheme, rest, found] = base::Cut(base::TrimSpace(v), " ");
    std::string_view token = base::TrimSpace(rest);
    if (!found || !base::EqualFold(scheme, "Bearer") || token.empty()) return {};
    return base::Sha256("b:" + std::string(token));
  }
  // Browsers send cookies with every request: only those that may hold the login cookie are parsed.
  bool login = false;
  for (const auto& [k, v] : headers) login = login || (http::EqualFold(k, "Cookie") && v.find(kLoginCookie) != std::string::npos);
  if (!login) return {};
  for (const http::Cookie& c : http::ParseCookies(headers)) {
    if (c.name == kLoginCookie) return c.value.empty() ? std::string() : base::Sha256("c:" + c.value);
  }
  return {};
}

void Vouched::Learn(const std::string& key, std::string_view person) {
  if (key.empty() || person.empty()) return;
  const base::Time now = clock_.Now();
  std::unique_lock lock(mu_);
  // What has expired goes first, the oldest of all at the front.
  while (!order_.empty()) {
    auto oldest = byKey_.find(order_.front());
    if (now - oldest->second.at <= limits_.expiry) break;
    dropLocked(oldest);
  }
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    if (it->second.person == person) {
      it->second.at = now;
      std::list<std::string>& mine = byPerson_[it->second.person];
      mine.splice(mine.end(), mine, it->second.mine);
      order_.splice(order_.end(), order_, it->second.all);
      return;
    }
    dropLocked(it);
  }
  std::list<std::string>& mine = byPerson_[std::string(person)];
  // The person's oldest makes room, nobody else's; past the whole table's bound, the oldest of all.
  if (mine.size() >= limits_.per_person) dropLocked(byKey_.find(mine.front()));
  if (byKey_.size() >= limits_.total && !order_.empty()) dropLocked(byKey_.find(order_.front()));
  // The oldest of all may have been the person's last: the list is looked up again.
  std::list<std::string>& keys = byPerson_[std::string(person)];
  keys.push_back(key);
  order_.push_back(key);
  byKey_.emplace(key, entry{.person = std::string(person), .at = now, .mine = std::prev(keys.end()),
                            .all = std::prev(order_.end())});
}

void Vouched::Forget(const std::string& key) {
  if (key.empty()) return;
  std::unique_lock lock(mu_);
  if (auto it = byKey_.find(key); it != byKey_.end()) dropLocked(it);
}

std::string Vouched::Person(const std::string& key) const {
  if (key.empty()) return {};
  const base::Time now = clock_.Now();
  std::shared_lock lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end() || now - it->second.at > limits_.expiry) return {};
  return it->second.person;
}

size_t Vouched::size() const {
  std::shared_lock lock(mu_);
  return byKey_.size();
}

void Vouched::dropLocked(table::iterator it) {
  if (it == byKey_.end()) return;
  auto mine = byPerson_.find(it->second.person);
  if (mine != byPerson_.end()) {
    mine->second.erase(it->second.mine);
    if (mine->second.empty()) byPerson_.erase(mine);
  }
  order_.erase(it->second.all);
  byKey_.erase(it);
}

}  // namespace lumbrant::entry
