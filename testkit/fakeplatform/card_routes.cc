// Method cards (the stale check and card changes) and the inbox.
#include "base/random.h"
#include "testkit/fakeplatform/impl.h"

namespace testkit::fakeplatform {

using ojson = nlohmann::ordered_json;

namespace {

// Public fields of a stored card: everything but the mark.
ojson cardJSON(const ojson& stored) {
  ojson out = stored;
  out.erase("stale_noticed");
  return out;
}

ojson* cardByID(State& s, std::string_view id) {
  for (ojson& c : s.cards) {
    if (c.value("id", "") == id) return &c;
  }
  return nullptr;
}

void staleCheck(Impl& p, Call& c) {
  if (!p.ServiceKeyOK(c)) return;
  auto body = ParseObject(c);
  if (!body) return;
  std::string issue = body->value("issue_id", "");
  std::string head = body->value("head", "");
  ojson out = ojson::object();
  out["card"] = nullptr;
  {
    std::lock_guard lock(p.mu);
    auto lineage = p.state.lineage.find(issue);
    out["slug"] = lineage == p.state.lineage.end() ? "" : lineage->second.second;
    // The newest card of the issue decides.
    for (auto it = p.state.cards.rbegin(); it != p.state.cards.rend(); ++it) {
      if (it->value("issue_id", "") != issue) continue;
      if (it->value("sha", "") != head && !it->value("stale_noticed", false)) {
        (*it)["stale_noticed"] = true;
        out["card"] = cardJSON(*it);
      }
      break;
    }
  }
  Reply(c.w, 200, out);
}

void patchCard(Impl& p, Call& c) {
  if (!p.ServiceKeyOK(c)) return;
  auto body = ParseObject(c);
  if (!body) return;
  std::lock_guard lock(p.mu);
  ojson* card = cardByID(p.state, c.r.PathValue("id"));
  if (card == nullptr) {
    ReplyError(c.w, 404, "card not found", "not_found");
    return;
  }
  for (const auto& [k, v] : body->items()) {
    if (k == "state" || k == "problems" || k == "probe_summary" || k == "verified" || k == "stale_noticed") {
      (*card)[k] = v;
    }
  }
  Reply(c.w, 200, cardJSON(*card));
}

void createInbox(Impl& p, Call& c) {
  if (!p.ServiceKeyOK(c)) return;
  auto body = ParseObject(c);
  if (!body) return;
  {
    std::lock_guard lock(p.mu);
    p.state.inbox.push_back(*body);
  }
  ojson out = ojson::object();
  out["items"] = 1;
  Reply(c.w, 200, out);
}

}  // namespace

void AddCardRoutes(Impl& p) {
  p.Route("POST /api/dovrel/internal/cards/stale", staleCheck);
  p.Route("PATCH /api/dovrel/internal/cards/{id}", patchCard);
  p.Route("POST /api/dovrel/internal/inbox", createInbox);
}

std::string Platform::AddCard(const std::string& issue_id, const std::string& sha, const std::string& slug) {
  std::lock_guard lock(impl_->mu);
  ojson card = ojson::object();
  card["id"] = base::NewUUID();
  card["issue_id"] = issue_id;
  card["sha"] = sha;
  card["dir"] = "cards/" + slug;
  card["state"] = "ready";
  card["problems"] = nullptr;
  card["probe_summary"] = nullptr;
  card["verified"] = false;
  card["verified_at"] = nullptr;
  card["created_at"] = TimeText(base::Now());
  card["updated_at"] = card["created_at"];
  card["stale_noticed"] = false;
  impl_->state.cards.push_back(card);
  impl_->state.lineage[issue_id] = {"experiment", slug};
  return card["id"];
}

std::optional<ojson> Platform::Card(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  for (const ojson& c : impl_->state.cards) {
    if (c.value("id", "") == id) return c;
  }
  return std::nullopt;
}

std::vector<ojson> Platform::Inbox() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.inbox;
}

}  // namespace testkit::fakeplatform
