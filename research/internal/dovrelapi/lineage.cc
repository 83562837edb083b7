// Lineage, card, note, preview, issue and project records and their platform calls.
#include "research/internal/dovrelapi/lineage.h"

#include "research/internal/dovrelapi/calls.h"
#include "research/internal/dovrelapi/client.h"
#include "base/record.h"

namespace dovrel::dovrelapi {

using ojson = nlohmann::ordered_json;

// The pointer argument only picks the overload by its type and is not read, so a null pointer of
// the right type will do. The table is a function-local static: it is built on the first call,
// which C++ makes thread-safe, and later calls return the same object. The other recordOf
// functions here work the same way.
const base::Record& recordOf(const LineageCard*) {
  using T = LineageCard;
  static const base::Record r("LineageCard", {{"id", &T::id}, {"sha", &T::sha}, {"state", &T::state}, {"verified", &T::verified}});
  return r;
}

const base::Record& recordOf(const LineageRuns*) {
  using T = LineageRuns;
  static const base::Record r("LineageRuns", {
      {"total", &T::total},
      {"active", &T::active},
      {"succeeded", &T::succeeded},
      {"failed", &T::failed},
      {"latest_run_id", &T::latest_run_id},
      {"latest_success_run_id", &T::latest_success_run_id},
  });
  return r;
}

const base::Record& recordOf(const LineageNode*) {
  using T = LineageNode;
  // plan_snapshot is the only member here with kOmitEmpty, so a node without one is written
  // without that key, while the others keep theirs. A new struct member needs a line here too, or
  // it is neither read nor written.
  static const base::Record r("LineageNode", {
      {"issue_id", &T::issue_id},
      {"identifier", &T::identifier},
      {"title", &T::title},
      {"status", &T::status},
      {"parent_issue_id", &T::parent_issue_id},
      {"project_id", &T::project_id},
      {"kind", &T::kind},
      {"slug", &T::slug},
      {"state", &T::state},
      {"thread_issue_id", &T::thread_issue_id},
      {"branch", &T::branch},
      {"code_sha", &T::code_sha},
      {"final_sha", &T::final_sha},
      {"plan_path", &T::plan_path},
      {"plan_docs_sha", &T::plan_docs_sha},
      {"plan_snapshot", &T::plan_snapshot, base::kOmitEmpty},
      {"decision_path", &T::decision_path},
      {"is_fork", &T::is_fork},
      {"metric_name", &T::metric_name},
      {"metric_goal", &T::metric_goal},
      {"card_mode", &T::card_mode},
      {"card", &T::card},
      {"reason", &T::reason},
      {"op", &T::op},
      {"intent", &T::intent},
      {"ai_note", &T::ai_note},
      {"runs", &T::runs},
      {"created_at", &T::created_at},
      {"updated_at", &T::updated_at},
      {"finalized_at", &T::finalized_at},
  });
  return r;
}

const base::Record& recordOf(const LineageEdge*) {
  using T = LineageEdge;
  // The two ends are keyed from_issue and to_issue here, while CreateEdgeRequest sends
  // from_issue_id and to_issue_id. Keep the two tables apart: with the other's keys the ends would
  // not be found.
  static const base::Record r("LineageEdge", {
      {"id", &T::id},
      {"from_issue", &T::from_issue},
      {"to_issue", &T::to_issue},
      {"kind", &T::kind},
      {"note", &T::note},
      {"op", &T::op},
      {"created_at", &T::created_at},
  });
  return r;
}

const base::Record& recordOf(const LineageTree*) {
  using T = LineageTree;
  static const base::Record r("LineageTree", {
      {"project_id", &T::project_id},
      {"threads", &T::threads},
      {"experiments", &T::experiments},
      {"edges", &T::edges},
  });
  return r;
}

const base::Record& recordOf(const IssueLineage*) {
  using T = IssueLineage;
  static const base::Record r("IssueLineage", {
      {"issue_id", &T::issue_id},
      {"kind", &T::kind},
      {"node", &T::node},
      {"thread", &T::thread},
      {"experiments", &T::experiments},
      {"edges", &T::edges},
  });
  return r;
}

const base::Record& recordOf(const LineageWrite*) {
  using T = LineageWrite;
  // The shared answer of the calls that create a thread or an experiment or patch an issue.
  // runStartedAnswer embeds it, so a key added here also appears at the top level of that answer
  // and must not clash with its kind.
  static const base::Record r("LineageWrite", {{"node", &T::node}, {"changed", &T::changed}, {"issue_status", &T::issue_status}});
  return r;
}

const base::Record& recordOf(const CreateThreadRequest*) {
  using T = CreateThreadRequest;
  static const base::Record r("CreateThreadRequest", {
      {"issue_id", &T::issue_id},
      {"slug", &T::slug},
      {"metric_name", &T::metric_name},
      {"metric_goal", &T::metric_goal},
  });
  return r;
}

const base::Record& recordOf(const ExperimentPlanRequest*) {
  using T = ExperimentPlanRequest;
  static const base::Record r("ExperimentPlanRequest", {
      {"thread_issue_id", &T::thread_issue_id},
      {"from_issue_id", &T::from_issue_id},
      {"slug", &T::slug},
      {"op", &T::op},
  });
  return r;
}

const base::Record& recordOf(const CreateExperimentRequest*) {
  using T = CreateExperimentRequest;
  // The empty key goes with kEmbed: the members of plan are written beside issue_id and the rest,
  // with no plan object around them, so their keys must differ from the ones listed here.
  // plan_snapshot has no kOmitEmpty, unlike in LineageNode, so an empty one is still sent.
  static const base::Record r("CreateExperimentRequest", {
      {"", &T::plan, base::kEmbed},
      {"issue_id", &T::issue_id},
      {"decision_path", &T::decision_path},
      {"branch", &T::branch},
      {"code_sha", &T::code_sha},
      {"plan_path", &T::plan_path},
      {"plan_docs_sha", &T::plan_docs_sha},
      {"plan_snapshot", &T::plan_snapshot},
      {"intent", &T::intent},
  });
  return r;
}

const base::Record& recordOf(const ExperimentCheck*) {
  using T = ExperimentCheck;
  static const base::Record r("ExperimentCheck", {
      {"thread", &T::thread},
      {"parent", &T::parent},
      {"needs_decision", &T::needs_decision},
      {"latest_finalized", &T::latest_finalized},
      {"existing", &T::existing},
      {"op", &T::op},
  });
  return r;
}

const base::Record& recordOf(const LineagePatch*) {
  using T = LineagePatch;
  // Each member is left out when empty, so a patch names only what it changes: with just to and
  // reason set, the body has those two keys. Without the flag the other five would be sent empty,
  // which looks the same as a wish to clear them.
  static const base::Record r("LineagePatch", {
      {"to", &T::to, base::kOmitEmpty},
      {"reason", &T::reason, base::kOmitEmpty},
      {"final_sha", &T::final_sha, base::kOmitEmpty},
      {"branch", &T::branch, base::kOmitEmpty},
      {"code_sha", &T::code_sha, base::kOmitEmpty},
      {"card_mode", &T::card_mode, base::kOmitEmpty},
      {"ai_note", &T::ai_note, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const CreateEdgeRequest*) {
  using T = CreateEdgeRequest;
  // A request has no id or created_at; CreateEdge gets them from the LineageEdge it reads back.
  static const base::Record r("CreateEdgeRequest", {
      {"from_issue_id", &T::from_issue_id},
      {"to_issue_id", &T::to_issue_id},
      {"kind", &T::kind},
      {"note", &T::note},
  });
  return r;
}

const base::Record& recordOf(const ThreadNote*) {
  using T = ThreadNote;
  static const base::Record r("ThreadNote", {
      {"id", &T::id},
      {"thread_issue_id", &T::thread_issue_id},
      {"author_id", &T::author_id},
      {"text", &T::text},
      {"created_at", &T::created_at},
  });
  return r;
}

const base::Record& recordOf(const ThreadNotes*) {
  using T = ThreadNotes;
  static const base::Record r("ThreadNotes", {{"thread_issue_id", &T::thread_issue_id}, {"notes", &T::notes}});
  return r;
}

const base::Record& recordOf(const CreateThreadNoteRequest*) {
  using T = CreateThreadNoteRequest;
  static const base::Record r("CreateThreadNoteRequest", {
      {"thread_issue_id", &T::thread_issue_id},
      {"author_id", &T::author_id},
      {"text", &T::text},
  });
  return r;
}

const base::Record& recordOf(const NewIssue*) {
  using T = NewIssue;
  // title and project_id are sent even when empty, the other three only when filled. Title T in
  // project p alone gives {"title":"T","project_id":"p"}.
  static const base::Record r("NewIssue", {
      {"title", &T::title},
      {"description", &T::description, base::kOmitEmpty},
      {"status", &T::status, base::kOmitEmpty},
      {"project_id", &T::project_id},
      {"parent_issue_id", &T::parent_issue_id, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const CreatedIssue*) {
  using T = CreatedIssue;
  static const base::Record r("CreatedIssue", {
      {"id", &T::id},
      {"identifier", &T::identifier},
      {"number", &T::number},
      {"title", &T::title},
  });
  return r;
}

const base::Record& recordOf(const TalvoraProject*) {
  static const base::Record r("TalvoraProject", {{"id", &TalvoraProject::id}, {"title", &TalvoraProject::title}});
  return r;
}

const base::Record& recordOf(const Card*) {
  using T = Card;
  static const base::Record r("Card", {
      {"id", &T::id},
      {"issue_id", &T::issue_id},
      {"sha", &T::sha},
      {"dir", &T::dir},
      {"state", &T::state},
      {"problems", &T::problems},
      {"probe_summary", &T::probe_summary},
      {"verified", &T::verified},
      {"verified_at", &T::verified_at},
      {"created_at", &T::created_at},
      {"updated_at", &T::updated_at},
  });
  return r;
}

const base::Record& recordOf(const CardNote*) {
  using T = CardNote;
  static const base::Record r("CardNote", {
      {"id", &T::id},
      {"card_id", &T::card_id},
      {"target", &T::target},
      {"body", &T::body},
      {"author_id", &T::author_id},
      {"created_at", &T::created_at},
  });
  return r;
}

const base::Record& recordOf(const CardWithNotes*) {
  // Embedding puts the card's own keys and notes into one object, so CardOf reads a flat answer.
  // CardStale below does nest its card under a key.
  static const base::Record r("CardWithNotes", {{"", &CardWithNotes::card, base::kEmbed}, {"notes", &CardWithNotes::notes}});
  return r;
}

const base::Record& recordOf(const IssueCards*) {
  using T = IssueCards;
  static const base::Record r("IssueCards", {{"issue_id", &T::issue_id}, {"card_mode", &T::card_mode}, {"cards", &T::cards}});
  return r;
}

const base::Record& recordOf(const CardStale*) {
  static const base::Record r("CardStale", {{"card", &CardStale::card}, {"slug", &CardStale::slug}});
  return r;
}

const base::Record& recordOf(const PutCardRequest*) {
  using T = PutCardRequest;
  static const base::Record r("PutCardRequest", {
      {"issue_id", &T::issue_id},
      {"sha", &T::sha},
      {"dir", &T::dir},
      {"state", &T::state},
      {"problems", &T::problems},
  });
  return r;
}

const base::Record& recordOf(const CardPatch*) {
  using T = CardPatch;
  // An unset member is left out, so the patch says nothing about it. PutCardRequest differs twice:
  // it sends problems even when empty, and it has no keys for probe_summary, verified and
  // stale_noticed.
  static const base::Record r("CardPatch", {
      {"state", &T::state, base::kOmitEmpty},
      {"problems", &T::problems, base::kOmitEmpty},
      {"probe_summary", &T::probe_summary, base::kOmitEmpty},
      {"verified", &T::verified, base::kOmitEmpty},
      {"stale_noticed", &T::stale_noticed, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const Preview*) {
  using T = Preview;
  // Used here for reading answers. PutPreview builds its body by hand instead of sending this
  // record, as this table would also write name and created_at.
  static const base::Record r("Preview", {
      {"name", &T::name},
      {"kind", &T::kind},
      {"member", &T::member},
      {"session_id", &T::session_id},
      {"target", &T::target},
      {"created_at", &T::created_at},
  });
  return r;
}

namespace {

// Call fills one record from the answer object, so a list that arrives under a key needs a wrapper
// like this; Projects unwraps it and returns the bare vector. The wrappers stay in the unnamed
// namespace, where an unqualified recordOf call in a template still finds their tables through the
// argument's type.
struct projectList {
  std::vector<TalvoraProject> projects;
};
// The answer of LineageRunStarted: a write, and the issue's lineage kind when the platform says.
struct runStartedAnswer {
  LineageWrite write;
  // Optional so that an absent kind and an empty one stay apart; LineageRunStarted treats them
  // differently.
  std::optional<std::string> kind;
};
// Shared by LineageSlug and StartLineageSlug, so both read the same two keys.
struct slugAnswer {
  std::string kind;
  std::string slug;
};
struct previewList {
  std::vector<Preview> previews;
};
struct previewAnswer {
  Preview preview;
};

const base::Record& recordOf(const projectList*) {
  static const base::Record r("project list", {{"projects", &projectList::projects}});
  return r;
}
const base::Record& recordOf(const runStartedAnswer*) {
  static const base::Record r("run-started answer", {{"", &runStartedAnswer::write, base::kEmbed}, {"kind", &runStartedAnswer::kind}});
  return r;
}
const base::Record& recordOf(const slugAnswer*) {
  static const base::Record r("slug answer", {{"kind", &slugAnswer::kind}, {"slug", &slugAnswer::slug}});
  return r;
}
const base::Record& recordOf(const previewList*) {
  static const base::Record r("list answer", {{"previews", &previewList::previews}});
  return r;
}
const base::Record& recordOf(const previewAnswer*) {
  static const base::Record r("preview answer", {{"preview", &previewAnswer::preview}});
  return r;
}

// Calls under these prefixes pass null where the other calls pass the caller's credential. Being
// std::string objects, they are built at program start, so a static initialiser in another source
// file must not rely on a call that uses them.
const std::string kLineage = "/api/dovrel/internal/lineage";
const std::string kCards = "/api/dovrel/internal/cards";
const std::string kPreviews = "/api/dovrel/internal/previews";

// Returns path with ?project=<id> when a project id is given.
std::string withProject(std::string path, std::string_view projectID) {
  // An empty id must leave the path alone, as ?project= with nothing after it would be a different
  // request.
  if (projectID.empty()) return path;
  // Adds the ? itself, so path must have no query yet: /a with project p1 gives /a?project=p1. The
  // id is escaped because a bare & or # would end the value early.
  return path + "?project=" + base::QueryEscape(projectID);
}

}  // namespace

base::Result<LineageTree> Client::LineageTreeOf(const base::Context& ctx, const Credential& cred,
                                                std::string_view projectID) const {
  // Unlike withProject, this sends the project key even when the id is empty.
  return Call<LineageTree>(*this, ctx, "GET",
                           "/api/dovrel/lineage/tree?project=" + base::QueryEscape(projectID), &cred);
}

base::Result<IssueLineage> Client::IssueLineageOf(const base::Context& ctx, const Credential& cred,
                                                  std::string_view ref, std::string_view projectID) const {
  // ref becomes one path segment and needs PathEscape, as a slash in it would otherwise start a
  // new segment. The project is a query value, which withProject escapes by the query rules.
  return Call<IssueLineage>(*this, ctx, "GET",
                            withProject("/api/dovrel/lineage/issues/" + base::PathEscape(ref), projectID), &cred);
}

base::Result<ThreadNotes> Client::ThreadNotesOf(const base::Context& ctx, const Credential& cred,
                                                std::string_view ref, std::string_view projectID) const {
  // /notes must be added before withProject runs, because the query has to come last.
  return Call<ThreadNotes>(
      *this, ctx, "GET",
      withProject("/api/dovrel/lineage/threads/" + base::PathEscape(ref) + "/notes", projectID), &cred);
}

base::Result<CreatedIssue> Client::CreateIssue(const base::Context& ctx, const Credential& cred,
                                               const NewIssue& issue) const {
  return Call<CreatedIssue>(*this, ctx, "POST", "/api/issues", &cred, &issue);
}

base::Result<std::vector<TalvoraProject>> Client::Projects(const base::Context& ctx,
                                                                          const Credential& cred) const {
  auto got = Call<projectList>(*this, ctx, "GET", "/api/projects", &cred);
  // The check must come before any use of got->projects, as a failed result holds no list. After
  // it, the vector is moved out of the local answer instead of copied.
  if (!got) return base::Fail(got.error());
  return std::move(got->projects);
}

base::Result<IssueCards> Client::IssueCardsOf(const base::Context& ctx, const Credential& cred,
                                              std::string_view ref) const {
  return Call<IssueCards>(*this, ctx, "GET", "/api/dovrel/cards?issue=" + base::QueryEscape(ref), &cred);
}

base::Result<CardWithNotes> Client::CardOf(const base::Context& ctx, const Credential& cred,
                                           std::string_view cardID) const {
  return Call<CardWithNotes>(*this, ctx, "GET", "/api/dovrel/cards/" + base::PathEscape(cardID), &cred);
}

base::Result<LineageWrite> Client::CreateThread(const base::Context& ctx, const CreateThreadRequest& req) const {
  return Call<LineageWrite>(*this, ctx, "POST", kLineage + "/threads", nullptr, &req);
}

base::Result<ExperimentCheck> Client::CheckExperiment(const base::Context& ctx,
                                                      const ExperimentPlanRequest& req) const {
  return Call<ExperimentCheck>(*this, ctx, "POST", kLineage + "/experiments/check", nullptr, &req);
}

base::Result<LineageWrite> Client::CreateExperiment(const base::Context& ctx,
                                                    const CreateExperimentRequest& req) const {
  return Call<LineageWrite>(*this, ctx, "POST", kLineage + "/experiments", nullptr, &req);
}

base::Result<LineageWrite> Client::PatchLineage(const base::Context& ctx, std::string_view issueID,
                                                const LineagePatch& patch) const {
  return Call<LineageWrite>(*this, ctx, "PATCH", kLineage + "/issues/" + base::PathEscape(issueID), nullptr, &patch);
}

// Has three results: a failure, an empty optional for an issue outside the lineage, or the write.
// The POST passes no body, so only the path names the issue.
base::Result<std::optional<LineageWrite>> Client::LineageRunStarted(const base::Context& ctx,
                                                                    std::string_view issueID) const {
  auto got = Call<runStartedAnswer>(*this, ctx, "POST",
                                    kLineage + "/issues/" + base::PathEscape(issueID) + "/run-started", nullptr);
  if (!got) return base::Fail(got.error());
  // A kind that is present and empty: the issue has no place in the lineage.
  if (got->kind && got->kind->empty()) return std::optional<LineageWrite>{};
  // Also reached when the answer has no kind at all: {"kind":""} gives an empty optional, while
  // {"changed":true} gives a LineageWrite with changed set.
  return std::optional<LineageWrite>(std::move(got->write));
}

base::Result<LineageEdge> Client::CreateEdge(const base::Context& ctx, const CreateEdgeRequest& req) const {
  return Call<LineageEdge>(*this, ctx, "POST", kLineage + "/edges", nullptr, &req);
}

base::Result<std::pair<std::string, std::string>> Client::LineageSlug(const base::Context& ctx,
                                                                      std::string_view issueID) const {
  auto got = Call<slugAnswer>(*this, ctx, "GET", kLineage + "/issues/" + base::PathEscape(issueID) + "/slug", nullptr);
  if (!got) return base::Fail(got.error());
  // The kind comes first and the slug second. Both are strings, so a swap would still compile;
  // StartLineageSlug hands its callback the same order.
  return std::pair{std::move(got->kind), std::move(got->slug)};
}

// The callback form of LineageSlug, with the same path and answer. The path is built before
// StartInto runs and neither lambda captures issueID, so the lambdas do not depend on the caller's
// text. done must hold a function, as calling an empty std::function throws.
void Client::StartLineageSlug(const base::Context& ctx, std::string_view issueID,
                              std::function<void(base::Result<std::pair<std::string, std::string>>)> done) const {
  auto decode = [](const nlohmann::json& j) -> base::Result<slugAnswer> {
    slugAnswer a;
    if (auto st = base::ReadRecordInto(j, &a); !st) return base::Fail(st.error());
    return a;
  };
  StartInto<slugAnswer>(*this, ctx, "GET", kLineage + "/issues/" + base::PathEscape(issueID) + "/slug", nullptr, decode,
                        [done = std::move(done)](base::Result<slugAnswer> got) {
                          // The return ends the lambda, so one answer calls done once, with either
                          // the error or the pair.
                          if (!got) return done(base::Fail(got.error()));
                          done(std::pair{std::move(got->kind), std::move(got->slug)});
                        });
}

base::Result<ThreadNote> Client::CreateThreadNote(const base::Context& ctx,
                                                  const CreateThreadNoteRequest& req) const {
  return Call<ThreadNote>(*this, ctx, "POST", kLineage + "/notes", nullptr, &req);
}

base::Status Client::DeleteThreadNote(const base::Context& ctx, std::string_view noteID,
                                      std::string_view authorID) const {
  // The author goes into the query, as this call passes no body. Path segment and query value each
  // get their own kind of escaping.
  return Send(*this, ctx, "DELETE",
              kLineage + "/notes/" + base::PathEscape(noteID) + "?author_id=" + base::QueryEscape(authorID), nullptr);
}

base::Result<Card> Client::PutCard(const base::Context& ctx, const PutCardRequest& req) const {
  // Neither the path nor the body has a card id. The caller learns it from the returned Card and
  // needs it for PatchCard, CardOf and CreateCardNote.
  return Call<Card>(*this, ctx, "PUT", kCards, nullptr, &req);
}

base::Result<Card> Client::PatchCard(const base::Context& ctx, std::string_view cardID,
                                     const CardPatch& patch) const {
  return Call<Card>(*this, ctx, "PATCH", kCards + "/" + base::PathEscape(cardID), nullptr, &patch);
}

base::Result<dovrelapi::CardStale> Client::CardStale(const base::Context& ctx, std::string_view issueID,
                                                     std::string_view head) const {
  ojson body = ojson::object();
  body["issue_id"] = issueID;
  body["head"] = head;
  // The type must be qualified: inside Client the plain name CardStale means this method, which
  // hides the record.
  return Call<dovrelapi::CardStale>(*this, ctx, "POST", kCards + "/stale", nullptr, &body);
}

// The text arguments all have one type, so swapping target and body would still compile. cardID
// goes into the path, the other three into the JSON.
base::Result<CardNote> Client::CreateCardNote(const base::Context& ctx, std::string_view cardID,
                                              std::string_view target, std::string_view body,
                                              std::string_view authorID) const {
  ojson j = ojson::object();
  j["target"] = target;
  j["body"] = body;
  j["author_id"] = authorID;
  return Call<CardNote>(*this, ctx, "POST", kCards + "/" + base::PathEscape(cardID) + "/notes", nullptr, &j);
}

base::Result<std::vector<Preview>> Client::ListPreviews(const base::Context& ctx) const {
  auto got = Call<previewList>(*this, ctx, "GET", kPreviews, nullptr);
  if (!got) return base::Fail(got.error());
  return std::move(got->previews);
}

base::Result<Preview> Client::PutPreview(const base::Context& ctx, const Preview& p) const {
  // The name goes only into the path; the platform sets the creation time.
  ojson body = ojson::object();
  body["kind"] = p.kind;
  body["member"] = p.member;
  // A missing session is sent as null, not left out. Both branches are wrapped in ojson because
  // the conditional operator needs one common type.
  body["session_id"] = p.session_id ? ojson(*p.session_id) : ojson(nullptr);
  body["target"] = p.target;
  // The answer nests the preview under a key of its own, so it is read through previewAnswer and
  // unwrapped below.
  auto got = Call<previewAnswer>(*this, ctx, "PUT", kPreviews + "/" + base::PathEscape(p.name), nullptr, &body);
  if (!got) return base::Fail(got.error());
  return std::move(got->preview);
}

base::Status Client::DeletePreview(const base::Context& ctx, std::string_view name) const {
  // The name is escaped just as in PutPreview, so both reach the same path for a name such as a/b.
  return Send(*this, ctx, "DELETE", kPreviews + "/" + base::PathEscape(name), nullptr);
}

}  // namespace dovrel::dovrelapi
