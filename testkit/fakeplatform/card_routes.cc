// Method cards, previews and the run index.
#include "base/json.h"
#include "base/random.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "testkit/fakeplatform/impl.h"

namespace testkit::fakeplatform {

using ojson = nlohmann::ordered_json;

namespace {

// Handlers on the internal paths call this first and return at once when it is false.
bool serviceOK(Impl& p, Call& c) { return p.ServiceKeyOK(c); }


// Creates or updates the card for one pair of issue_id and sha. A second PUT for the same commit
// keeps the id, created_at and verified fields and replaces dir, state and problems; another sha
// makes a new card.
void putCard(Impl& p, Call& c) {
  if (!serviceOK(p, c)) return;
  auto b = ParseObject(c);
  if (!b) return;
  std::lock_guard lock(p.mu);
  auto& cards = p.state.tables["cards"];
  ojson* card = nullptr;
  for (auto& r : cards) {
    if (RowText(r, "issue_id") == RowText(*b, "issue_id") && RowText(r, "sha") == RowText(*b, "sha")) card = &r;
  }
  if (card == nullptr) {
    // ordered_json keeps keys in the order they are first set, so this block also fixes their
    // order in replies. The empty dir and state are filled in below for new and old cards alike.
    ojson row = ojson::object();
    row["id"] = base::NewUUID();
    row["issue_id"] = RowText(*b, "issue_id");
    row["sha"] = RowText(*b, "sha");
    row["dir"] = "";
    row["state"] = "";
    row["problems"] = nullptr;
    row["probe_summary"] = nullptr;
    row["verified"] = false;
    row["verified_at"] = nullptr;
    row["created_at"] = TimeText(base::Now());
    cards.push_back(std::move(row));
    // The pointer is taken after the push, because row has been moved into the table and points at
    // nothing useful any more.
    card = &cards.back();
  }
  (*card)["dir"] = RowText(*b, "dir");
  (*card)["state"] = RowText(*b, "state");
  (*card)["problems"] = b->value("problems", ojson(nullptr));
  (*card)["updated_at"] = TimeText(base::Now());
  Reply(c.w, 200, *card);
}

// Changes just the listed keys that the body contains. {"state":"ready","sha":"x"} sets the state
// and leaves the sha alone, while a key given as null is stored as null.
void patchCard(Impl& p, Call& c) {
  if (!serviceOK(p, c)) return;
  auto b = ParseObject(c);
  if (!b) return;
  std::lock_guard lock(p.mu);
  ojson* card = RowBy(p.state.tables["cards"], "id", c.r.PathValue("id"));
  if (card == nullptr) return NotFound(c, "card");
  for (const char* k : {"state", "problems", "probe_summary", "verified", "stale_noticed"}) {
    if (b->contains(k)) (*card)[k] = (*b)[k];
  }
  // Only verified set to true stamps the time; a patch to false leaves an earlier verified_at in
  // place.
  if (b->value("verified", false)) (*card)["verified_at"] = TimeText(base::Now());
  (*card)["updated_at"] = TimeText(base::Now());
  // The flag is erased from a copy, since the table still needs it for cardStale.
  ojson out = *card;
  out.erase("stale_noticed");
  Reply(c.w, 200, out);
}

// The newest card of the issue whose commit is not the new head and whose notice is not yet
// given; the notice counts as given from now on.
void cardStale(Impl& p, Call& c) {
  if (!serviceOK(p, c)) return;
  auto b = ParseObject(c);
  if (!b) return;
  std::lock_guard lock(p.mu);
  ojson* due = nullptr;
  // There is no break, so the last match in table order wins. With cards for commits a, b and c
  // and head c, the first call returns b, the next a, and a third null, because each card given
  // out is marked.
  for (auto& r : p.state.tables["cards"]) {
    if (RowText(r, "issue_id") != RowText(*b, "issue_id") || RowText(r, "sha") == RowText(*b, "head")) continue;
    if (r.value("stale_noticed", false)) continue;
    due = &r;
  }
  ojson out = ojson::object();
  if (due != nullptr) {
    (*due)["stale_noticed"] = true;
    ojson card = *due;
    card.erase("stale_noticed");
    out["card"] = std::move(card);
  } else {
    out["card"] = nullptr;
  }
  // The slug is sent whether or not a card is due, and is empty when the issue has no lineage row.
  ojson* n = RowBy(p.state.tables["lineage"], "issue_id", RowText(*b, "issue_id"));
  out["slug"] = n ? RowText(*n, "slug") : "";
  Reply(c.w, 200, out);
}

void createCardNote(Impl& p, Call& c) {
  if (!serviceOK(p, c)) return;
  auto b = ParseObject(c);
  if (!b) return;
  std::lock_guard lock(p.mu);
  // Checked before anything is built, so no note is stored for an unknown card.
  if (RowBy(p.state.tables["cards"], "id", c.r.PathValue("id")) == nullptr) return NotFound(c, "card");
  ojson note = ojson::object();
  note["id"] = base::NewUUID();
  note["card_id"] = c.r.PathValue("id");
  note["target"] = RowText(*b, "target");
  note["body"] = RowText(*b, "body");
  // A missing or empty author becomes null in the note, not an empty string.
  note["author_id"] = RowText(*b, "author_id").empty() ? ojson(nullptr) : ojson(RowText(*b, "author_id"));
  note["created_at"] = TimeText(base::Now());
  p.state.tables["card_notes"].push_back(note);
  Reply(c.w, 201, note);
}

// Strips the notice flag, which is bookkeeping for cardStale, from a copy of the row.
ojson publicCard(const ojson& row) {
  ojson out = row;
  out.erase("stale_noticed");
  return out;
}

void issueCards(Impl& p, Call& c) {
  auto in = p.CallerIn(c);
  if (!in) return;
  std::lock_guard lock(p.mu);
  // The query may be any form IssueByRef accepts, so the code below matches on issue->id and not
  // on the query text.
  const Issue* issue = p.state.IssueByRef(in->second.id, c.r.Query("issue"));
  if (issue == nullptr) return NotFound(c, "issue");
  ojson out = ojson::object();
  out["issue_id"] = issue->id;
  ojson* n = RowBy(p.state.tables["lineage"], "issue_id", issue->id);
  out["card_mode"] = n ? RowText(*n, "card_mode") : "";
  ojson cards = ojson::array();
  for (const auto& r : p.state.tables["cards"]) {
    if (RowText(r, "issue_id") == issue->id) cards.push_back(publicCard(r));
  }
  out["cards"] = std::move(cards);
  Reply(c.w, 200, out);
}

void cardOf(Impl& p, Call& c) {
  auto in = p.CallerIn(c);
  if (!in) return;
  std::lock_guard lock(p.mu);
  ojson* card = RowBy(p.state.tables["cards"], "id", c.r.PathValue("id"));
  if (card == nullptr) return NotFound(c, "card");
  ojson out = publicCard(*card);
  ojson notes = ojson::array();
  for (const auto& n : p.state.tables["card_notes"]) {
    if (RowText(n, "card_id") == RowText(*card, "id")) notes.push_back(n);
  }
  out["notes"] = std::move(notes);
  Reply(c.w, 200, out);
}

void listPreviews(Impl& p, Call& c) {
  if (!serviceOK(p, c)) return;
  std::lock_guard lock(p.mu);
  ojson list = ojson::array();
  for (const auto& r : p.state.tables["previews"]) list.push_back(r);
  Reply(c.w, 200, ObjectWith("previews", std::move(list)));
}

// Creates the preview named in the path or replaces it whole: fields left out of a later PUT do
// not keep their old values, except created_at, which is carried over.
void putPreview(Impl& p, Call& c) {
  if (!serviceOK(p, c)) return;
  auto b = ParseObject(c);
  if (!b) return;
  std::lock_guard lock(p.mu);
  auto& previews = p.state.tables["previews"];
  ojson row = ojson::object();
  row["name"] = c.r.PathValue("name");
  row["kind"] = RowText(*b, "kind");
  row["member"] = RowText(*b, "member");
  row["session_id"] = b->value("session_id", ojson(nullptr));
  row["target"] = RowText(*b, "target");
  row["created_at"] = TimeText(base::Now());
  if (ojson* old = RowBy(previews, "name", c.r.PathValue("name"))) {
    row["created_at"] = (*old)["created_at"];
    *old = row;
  } else {
    previews.push_back(row);
  }
  Reply(c.w, 200, ObjectWith("preview", row));
}

void deletePreview(Impl& p, Call& c) {
  if (!serviceOK(p, c)) return;
  std::lock_guard lock(p.mu);
  auto& previews = p.state.tables["previews"];
  // Deleting a name that does not exist removes nothing and still answers 204, so the call can be
  // repeated.
  std::erase_if(previews, [&](const ojson& r) { return RowText(r, "name") == c.r.PathValue("name"); });
  c.w.WriteHeader(204);
}

// Stores the body as the run's entire row, so fields missing from a later PUT disappear. Both
// timestamps are set here, over any sent in the body, and created_at survives updates.
void upsertRun(Impl& p, Call& c) {
  if (!serviceOK(p, c)) return;
  auto b = ParseObject(c);
  if (!b) return;
  // The row is found by the path but stored from the body, so the two ids must agree or later
  // lookups would miss it.
  if (RowText(*b, "run_id") != c.r.PathValue("run_id")) {
    return ReplyError(c.w, 400, "run_id differs from the path", "invalid_request");
  }
  std::lock_guard lock(p.mu);
  auto& runs = p.state.tables["runs"];
  ojson row = *b;
  row["updated_at"] = TimeText(base::Now());
  std::string before;
  if (ojson* old = RowBy(runs, "run_id", c.r.PathValue("run_id"))) {
    // Read before the row is overwritten, since the old issue is needed for the recount below.
    before = RowText(*old, "issue_id");
    row["created_at"] = (*old)["created_at"];
    *old = row;
  } else {
    row["created_at"] = TimeText(base::Now());
    runs.push_back(row);
  }
  CountRuns(p.state, RowText(row, "issue_id"));
  // When a run moves from issue A to issue B, both counts change: B is recounted above and A here.
  if (before != RowText(row, "issue_id")) CountRuns(p.state, before);
  Reply(c.w, 200, row);
}

void listRuns(Impl& p, Call& c) {
  if (!serviceOK(p, c)) return;
  std::vector<std::string_view> states;
  std::string stateQuery = c.r.Query("state");
  // The pieces are views into stateQuery, which therefore has to outlive the loop.
  // "queued,running" keeps rows in either state, and an empty parameter filters nothing.
  if (!stateQuery.empty()) states = base::Split(stateQuery, ",");
  std::lock_guard lock(p.mu);
  ojson list = ojson::array();
  for (const auto& r : p.state.tables["runs"]) {
    // A parameter that is present but empty still filters, keeping only rows whose field reads as
    // empty text.
    if (c.r.HasQuery("workspace_id") && RowText(r, "workspace_id") != c.r.Query("workspace_id")) continue;
    if (c.r.HasQuery("mode") && RowText(r, "mode") != c.r.Query("mode")) continue;
    if (!states.empty() && std::find(states.begin(), states.end(), RowText(r, "state")) == states.end()) continue;
    list.push_back(r);
  }
  // A limit that is missing, unreadable, zero or negative keeps the full list. With 5 rows and
  // limit=2 the first two in table order remain; the size check keeps the erase from starting past
  // the end.
  if (auto limit = base::Atoi(c.r.Query("limit")); limit && *limit > 0 && list.size() > size_t(*limit)) {
    list.erase(list.begin() + *limit, list.end());
  }
  Reply(c.w, 200, ObjectWith("runs", std::move(list)));
}

}  // namespace

// The handlers on internal paths require the service key, while the two plain card routes identify
// the caller through CallerIn.
void AddCardRoutes(Impl& p) {
  p.Route("PUT /api/dovrel/internal/cards", putCard);
  p.Route("PATCH /api/dovrel/internal/cards/{id}", patchCard);
  p.Route("POST /api/dovrel/internal/cards/stale", cardStale);
  p.Route("POST /api/dovrel/internal/cards/{id}/notes", createCardNote);
  p.Route("GET /api/dovrel/cards", issueCards);
  p.Route("GET /api/dovrel/cards/{id}", cardOf);
  p.Route("GET /api/dovrel/internal/previews", listPreviews);
  p.Route("PUT /api/dovrel/internal/previews/{name}", putPreview);
  p.Route("DELETE /api/dovrel/internal/previews/{name}", deletePreview);
  p.Route("PUT /api/dovrel/internal/runs/{run_id}", upsertRun);
  p.Route("GET /api/dovrel/internal/runs", listRuns);
}

// Adds a card in state "ready" directly, without a request, and also sets the issue's lineage slug
// with "experiment", so that handlers reading the lineage row find it.
std::string Platform::AddCard(const std::string& issue_id, const std::string& sha, const std::string& slug) {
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
  // Copied out before the card is moved into the table.
  std::string id = card["id"];
  PutRow("cards", std::move(card));
  SetLineageSlug(issue_id, "experiment", slug);
  return id;
}

// Returns nullopt when no card has the id. Unlike the card routes, it does not strip
// stale_noticed.
std::optional<ojson> Platform::Card(const std::string& id) const {
  for (ojson& c : Rows("cards")) {
    if (c.value("id", "") == id) return std::move(c);
  }
  return std::nullopt;
}

std::vector<ojson> Platform::Inbox() const { return Rows("inbox"); }

}  // namespace testkit::fakeplatform
