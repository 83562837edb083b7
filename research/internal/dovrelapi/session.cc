// Session records and their platform calls.
#include "research/internal/dovrelapi/session.h"

#include "research/internal/dovrelapi/calls.h"
#include "research/internal/dovrelapi/client.h"
#include "base/record.h"

namespace dovrel::dovrelapi {

// An id already in use wins over the list, and with both empty the id stays empty. With
// claude_session_ids {"a", "b"} and no id in use, the result is "b". Running it again changes
// nothing.
void Session::Normalize() {
  if (claude_session_id.empty() && !claude_session_ids.empty()) {
    // The list is kept oldest first, so back() is the newest id. The emptiness check above is
    // needed because back() on an empty vector is undefined.
    claude_session_id = claude_session_ids.back();
  }
}

// The pointer only selects the overload by its type and is not read, so a null one will do.
const base::Record& recordOf(const Session*) {
  using T = Session;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. C++ makes this first construction safe when several threads arrive at once.
  static const base::Record r("Session", {
      {"id", &T::id},
      {"workspace_id", &T::workspace_id},
      {"issue_id", &T::issue_id},
      {"issue_identifier", &T::issue_identifier},
      {"issue_title", &T::issue_title},
      {"project", &T::project},
      {"subproject", &T::subproject},
      {"member_user_id", &T::member_user_id},
      {"member_name", &T::member_name},
      {"work_copy_id", &T::work_copy_id},
      {"work_copy_dir_name", &T::work_copy_dir_name},
      {"work_copy_branch", &T::work_copy_branch},
      {"start_dir", &T::start_dir},
      {"status", &T::status},
      {"ended_reason", &T::ended_reason},
      {"claude_session_ids", &T::claude_session_ids},
      {"claude_session_id", &T::claude_session_id},
      {"created_at", &T::created_at},
      {"last_active_at", &T::last_active_at},
      {"ended_at", &T::ended_at},
      {"updated_at", &T::updated_at},
  });
  return r;
}

const base::Record& recordOf(const CreateSessionRequest*) {
  using T = CreateSessionRequest;
  static const base::Record r("CreateSessionRequest", {
      {"workspace_id", &T::workspace_id},
      {"issue_id", &T::issue_id},
      {"project", &T::project},
      {"subproject", &T::subproject},
      {"member_user_id", &T::member_user_id},
      {"member_name", &T::member_name},
      {"work_copy_id", &T::work_copy_id},
      {"start_dir", &T::start_dir},
      {"claude_session_id", &T::claude_session_id},
  });
  return r;
}

// Every key is omitted when empty, so a patch changes only what it names. It follows that it can't
// clear a field: an empty start_dir is not sent at all.
const base::Record& recordOf(const SessionPatch*) {
  using T = SessionPatch;
  static const base::Record r("SessionPatch", {
      {"status", &T::status, base::kOmitEmpty},
      {"ended_reason", &T::ended_reason, base::kOmitEmpty},
      {"touch", &T::touch, base::kOmitEmpty},
      {"add_claude_session_id", &T::add_claude_session_id, base::kOmitEmpty},
      {"start_dir", &T::start_dir, base::kOmitEmpty},
  });
  return r;
}

// state and hook_event_name are written even when empty, so a reader can count on both keys.
const base::Record& recordOf(const SessionActivity*) {
  using T = SessionActivity;
  static const base::Record r("SessionActivity", {
      {"state", &T::state},
      {"hook_event_name", &T::hook_event_name},
      {"tool_name", &T::tool_name, base::kOmitEmpty},
      {"path", &T::path, base::kOmitEmpty},
      {"summary", &T::summary, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const SessionEndCheck*) {
  using T = SessionEndCheck;
  static const base::Record r("SessionEndCheck", {
      {"session_id", &T::session_id},
      {"running", &T::running},
      {"checked", &T::checked},
      {"busy", &T::busy},
      {"busy_since", &T::busy_since},
      {"background_processes", &T::background_processes},
      {"active_runs", &T::active_runs},
  });
  return r;
}

namespace {

struct sessionList {
  std::vector<Session> sessions;
};

const base::Record& recordOf(const sessionList*) {
  static const base::Record r("list answer", {{"sessions", &sessionList::sessions}});
  return r;
}

// Passes an error on as it is. Otherwise it fixes each row in place, then moves the vector out of
// the wrapper so that the rows are not copied.
base::Result<std::vector<Session>> normalized(base::Result<sessionList> list) {
  if (!list) return base::Fail(list.error());
  for (Session& s : list->sessions) s.Normalize();
  return std::move(list->sessions);
}

// Overload for the calls that answer one session. The check must come before the dereference,
// since a failed result holds no session.
base::Result<Session> normalized(base::Result<Session> s) {
  if (s) s->Normalize();
  return s;
}

}  // namespace

// A filter that is not given is left out of the query instead of being sent empty: no issueID,
// mine false and no status give a query without parameters.
base::Result<std::vector<Session>> Client::Sessions(const base::Context& ctx, const Credential& cred,
                                                    std::string_view issueID, bool mine,
                                                    std::string_view status) const {
  base::Values q;
  if (!issueID.empty()) q.Set("issue_id", std::string(issueID));
  if (mine) q.Set("mine", "true");
  if (!status.empty()) q.Set("status", std::string(status));
  return normalized(Call<sessionList>(*this, ctx, "GET", WithQuery("/api/dovrel/sessions", q), &cred));
}

base::Result<Session> Client::Session(const base::Context& ctx, const Credential& cred,
                                      std::string_view id) const {
  // Inside Client the name Session means this method, so the record type has to be written
  // dovrelapi::Session. The id is escaped so that a slash in it can't add a path segment.
  return normalized(Call<dovrelapi::Session>(*this, ctx, "GET", "/api/dovrel/sessions/" + base::PathEscape(id), &cred));
}

// Passes no credential, unlike Sessions. The status is always sent, and as it is one of two fixed
// words it needs no escaping.
base::Result<std::vector<Session>> Client::ListSessions(const base::Context& ctx, bool all) const {
  std::string path = "/api/dovrel/internal/sessions?status=";
  path += all ? "all" : "running";
  return normalized(Call<sessionList>(*this, ctx, "GET", path, nullptr));
}

base::Result<Session> Client::GetSession(const base::Context& ctx, std::string_view id) const {
  return normalized(
      Call<dovrelapi::Session>(*this, ctx, "GET", "/api/dovrel/internal/sessions/" + base::PathEscape(id), nullptr));
}

base::Result<Session> Client::CreateSession(const base::Context& ctx,
                                            const CreateSessionRequest& req) const {
  return normalized(Call<dovrelapi::Session>(*this, ctx, "POST", "/api/dovrel/internal/sessions", nullptr, &req));
}

// The answer is read as a whole session and normalized, so callers get the row in the same form as
// from GetSession.
base::Result<Session> Client::PatchSession(const base::Context& ctx, std::string_view id,
                                           const SessionPatch& patch) const {
  return normalized(Call<dovrelapi::Session>(*this, ctx, "PATCH",
                                             "/api/dovrel/internal/sessions/" + base::PathEscape(id), nullptr, &patch));
}

}  // namespace dovrel::dovrelapi
