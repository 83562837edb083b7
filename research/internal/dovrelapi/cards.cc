// The card and inbox records and their calls.
#include "research/internal/dovrelapi/cards.h"

#include "base/url.h"
#include "research/internal/dovrelapi/client.h"
#include "research/internal/dovrelapi/record.h"

namespace dovrel::dovrelapi {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

const Record& recordOf(const Card*) {
  static const Record r("Card", {
      {"id", &Card::id},
      {"issue_id", &Card::issue_id},
      {"sha", &Card::sha},
      {"dir", &Card::dir},
      {"state", &Card::state},
      {"problems", &Card::problems},
      {"probe_summary", &Card::probe_summary},
      {"verified", &Card::verified},
      {"verified_at", &Card::verified_at},
      {"created_at", &Card::created_at},
      {"updated_at", &Card::updated_at},
  });
  return r;
}

// The card is optional, so an answer whose card is null reads as no notice due, while slug is read
// independently of it.
const Record& recordOf(const CardStale*) {
  static const Record r("CardStale", {
      {"card", &CardStale::card},
      {"slug", &CardStale::slug},
  });
  return r;
}

// Every entry is omitted when empty, so a patch names just what it changes. The optional members
// let a caller tell "set verified to false" from "leave verified alone", which a plain bool could
// not.
const Record& recordOf(const CardPatch*) {
  static const Record r("CardPatch", {
      {"state", &CardPatch::state, kOmitEmpty},
      {"problems", &CardPatch::problems, kOmitEmpty},
      {"probe_summary", &CardPatch::probe_summary, kOmitEmpty},
      {"verified", &CardPatch::verified, kOmitEmpty},
      {"stale_noticed", &CardPatch::stale_noticed, kOmitEmpty},
  });
  return r;
}

const Record& recordOf(const InboxRequest*) {
  static const Record r("InboxRequest", {
      {"workspace_id", &InboxRequest::workspace_id},
      {"type", &InboxRequest::type},
      {"severity", &InboxRequest::severity},
      {"title", &InboxRequest::title},
      {"body", &InboxRequest::body},
      {"details", &InboxRequest::details, kObjectOnly},
      {"member", &InboxRequest::member, kOmitEmpty},
      {"issue_id", &InboxRequest::issue_id, kOmitEmpty},
      {"read", &InboxRequest::read, kOmitEmpty},
  });
  return r;
}

ojson ToJSON(const Card& c) { return WriteRecord(c); }
ojson ToJSON(const CardStale& s) { return WriteRecord(s); }
ojson ToJSON(const CardPatch& p) { return WriteRecord(p); }
ojson ToJSON(const InboxRequest& r) {
  ojson out = WriteRecord(r);
  // A request whose details were set to null still goes out with "details":{}, the same as one
  // that kept the default empty object.
  if (out["details"].is_null()) out["details"] = ojson::object();
  return out;
}

base::Result<Card> CardFromJSON(const json& j) { return ReadRecord<Card>(j); }
base::Result<CardStale> CardStaleFromJSON(const json& j) { return ReadRecord<CardStale>(j); }

// Both values travel in the JSON body, so they need no path escaping, unlike the card id in
// PatchCard.
base::Result<CardStale> Client::CardStale(const base::Context& ctx, std::string_view issueID,
                                          std::string_view head) const {
  ojson body = ojson::object();
  body["issue_id"] = issueID;
  body["head"] = head;
  // The namespace is spelled out because inside a Client method the plain name CardStale means the
  // method, not the struct.
  dovrelapi::CardStale out;
  // The null credential makes this a service call, sent with the service key. Do skips the decoder
  // for an empty 2xx answer, so out then stays without a card, which reads as no notice due.
  auto st = Do(ctx, "POST", "/api/dovrel/internal/cards/stale", nullptr, &body,
               [&out](const json& j) -> base::Status { return ReadRecordInto(j, &out); });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<Card> Client::PatchCard(const base::Context& ctx, std::string_view cardID,
                                     const CardPatch& patch) const {
  ojson body = ToJSON(patch);
  Card out;
  // The id is escaped so that it stays one path segment: a "/" inside it is sent as %2F and cannot
  // change the route.
  auto st = Do(ctx, "PATCH", "/api/dovrel/internal/cards/" + base::PathEscape(cardID), nullptr, &body,
               [&out](const json& j) -> base::Status { return ReadRecordInto(j, &out); });
  if (!st) return base::Fail(st.error());
  return out;
}

namespace {

// Holds the one number read from the inbox answer; it stays 0 when the answer is empty, and
// CreateInbox then returns 0.
struct inboxAnswer {
  int64_t items = 0;
};

// ReadRecordInto finds this overload through the namespace of its argument, so it must stay in the
// same unnamed namespace as inboxAnswer.
const Record& recordOf(const inboxAnswer*) {
  static const Record r("inbox answer", {{"items", &inboxAnswer::items}});
  return r;
}

}  // namespace

// ToJSON, not WriteRecord, builds the body here, because it also replaces null details by an empty
// object.
base::Result<int64_t> Client::CreateInbox(const base::Context& ctx, const InboxRequest& req) const {
  ojson body = ToJSON(req);
  inboxAnswer out;
  auto st = Do(ctx, "POST", "/api/dovrel/internal/inbox", nullptr, &body,
               [&out](const json& j) -> base::Status { return ReadRecordInto(j, &out); });
  if (!st) return base::Fail(st.error());
  return out.items;
}

}  // namespace dovrel::dovrelapi
