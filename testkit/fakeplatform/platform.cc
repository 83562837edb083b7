/*
 * Keeps an in-memory platform for tests and serves it over HTTP. Platform's methods seed and read
 * the shared State directly, while route handlers answer requests from that same State. Impl::mu
 * guards it; the State lookups take no lock themselves, so callers hold the mutex and copy what
 * they need before letting go. Impl::Route wraps a handler so that it gets a Call with the
 * request, the writer and the body. Authenticate and CallerIn lock for themselves, and handlers
 * call them before taking the lock. A helper that returns an empty optional or false has already
 * written the error answer, so the handler just returns.
 */
#include <algorithm>

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "testkit/fakeplatform/impl.h"

namespace testkit::fakeplatform {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// Returns a value with the shape of a signed browser session: three base64url parts.
std::string newSessionCookie(std::string_view user_id) {
  std::string header = base::Base64URLRawEncode(R"({"alg":"HS256","typ":"JWT"})");
  // The third part is random bytes and not an HMAC over the first two. A session is recognised by
  // finding the whole string in State::sessions, so the cookie must be stored exactly as it is
  // returned.
  std::string claims = base::Base64URLRawEncode(
      R"({"sub":")" + std::string(user_id) + R"(","sid":")" + base::RandomHex(8) + R"("})");
  return header + "." + claims + "." + base::Base64URLRawEncode(base::RandomBytes(32));
}

}  // namespace

// Unknown statuses give nullopt, and callers treat that differently: POST /api/issues refuses them
// with 400, while State::AddIssue files them under "unstarted". The transparent std::less<> lets
// find take the string_view without building a string.
std::optional<std::string> StatusCategory(std::string_view status) {
  static const std::map<std::string, std::string, std::less<>> kCategories = {
      {"backlog", "backlog"},       {"todo", "unstarted"},    {"in_progress", "started"},
      {"in_review", "started"},     {"done", "completed"},    {"canceled", "canceled"},
  };
  auto it = kCategories.find(status);
  if (it == kCategories.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// State lookups

const Workspace* State::WorkspaceByID(std::string_view id) const {
  for (const auto& w : workspaces) if (w.id == id) return &w;
  return nullptr;
}

const Workspace* State::WorkspaceBySlug(std::string_view slug) const {
  for (const auto& w : workspaces) if (w.slug == slug) return &w;
  return nullptr;
}

const User* State::UserByID(std::string_view id) const {
  for (const auto& u : users) if (u.id == id) return &u;
  return nullptr;
}

// Returns the first match, so when a user was added twice to a workspace the earlier row decides
// the role. The pointer is mutable and refers to the stored member, hence valid only while the
// caller holds the lock.
Member* State::MemberOf(std::string_view workspace_id, std::string_view user_id) {
  for (auto& m : members) {
    if (m.workspace_id == workspace_id && m.user_id == user_id) return &m;
  }
  return nullptr;
}

const Agent* State::AgentByID(std::string_view id) const {
  for (const auto& a : agents) if (a.id == id) return &a;
  return nullptr;
}

const Project* State::ProjectByID(std::string_view id) const {
  for (const auto& p : projects) if (p.id == id) return &p;
  return nullptr;
}

Issue* State::IssueByID(std::string_view id) {
  for (auto& i : issues) if (i.id == id) return &i;
  return nullptr;
}

// Accepts either the exact id or the identifier in any letter case, so "iss-3" finds "ISS-3". The
// workspace check comes first because two workspaces may share an issue prefix and thus an
// identifier.
Issue* State::IssueByRef(std::string_view workspace_id, std::string_view ref) {
  for (auto& i : issues) {
    if (i.workspace_id != workspace_id) continue;
    if (i.id == ref || base::EqualFold(i.identifier, ref)) return &i;
  }
  return nullptr;
}

// A work copy without an "id" member reads as "", so an empty id finds the first such copy instead
// of nothing.
ojson* State::WorkCopyByID(std::string_view id) {
  for (auto& w : work_copies) {
    if (w.value("id", "") == id) return &w;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Answers

void Reply(base::http::ResponseWriter& w, int status, const ojson& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // Marshalling can fail after the status has been set; the client then gets that same status with
  // a null body.
  auto text = base::MarshalJSON(body, base::kJSONLine);
  (void)w.Write(text ? *text : "null\n");
}

void ReplyError(base::http::ResponseWriter& w, int status, std::string_view message,
                std::string_view code) {
  ojson body = ojson::object();
  body["error"] = message;
  body["code"] = code;
  Reply(w, status, body);
}

// On nullopt the 400 is already written, so the caller must return without replying again. Valid
// JSON that is no object, such as [1], is refused too.
std::optional<ojson> ParseObject(Call& c) {
  auto j = base::ParseJSON<ojson>(c.body);
  if (!j || !j->is_object()) {
    ReplyError(c.w, 400, "request body must be a JSON object", "invalid_request");
    return std::nullopt;
  }
  return std::move(*j);
}

std::string TimeText(base::Time t) { return base::FormatRFC3339Nano(t, base::Zone::kUTC); }

// A missing key, a null and a value of another type all read as "". The filters and lookups over
// the tables rely on this, and a caller that must tell these cases apart has to look at the row
// itself.
std::string RowText(const nlohmann::ordered_json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

// Because of how RowText reads, searching for "" finds the first row that lacks the key. The
// result points into the table, so a later push_back or erase on that table can invalidate it.
nlohmann::ordered_json* RowBy(std::vector<nlohmann::ordered_json>& table, const char* key, std::string_view value) {
  for (auto& r : table) {
    if (RowText(r, key) == value) return &r;
  }
  return nullptr;
}

nlohmann::ordered_json ObjectWith(const char* key, nlohmann::ordered_json value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[key] = std::move(value);
  return out;
}

// Reads State to find the project title, so the caller holds Impl::mu.
ojson IssueJSON(const State& s, const Issue& i) {
  ojson j = ojson::object();
  j["id"] = i.id;
  j["identifier"] = i.identifier;
  j["number"] = i.number;
  j["title"] = i.title;
  j["status"] = i.status;
  j["status_category"] = i.status_category;
  j["closed"] = i.closed;
  j["updated_at"] = base::IsZero(i.updated_at) ? ojson(nullptr) : ojson(TimeText(i.updated_at));
  j["project_id"] = i.project_id ? ojson(*i.project_id) : ojson(nullptr);
  const Project* p = i.project_id ? s.ProjectByID(*i.project_id) : nullptr;
  // The title is "" both for an issue without a project and for one whose project id is not in
  // State; project_id tells the two apart.
  j["project_title"] = p ? p->title : "";
  j["subproject_option"] = i.subproject_option;
  return j;
}

// ---------------------------------------------------------------------------------------------
// Serving

Impl::Impl() : stub([](base::http::ResponseWriter& w) { ReplyError(w, 404, "no such route", "not_found"); }) {
  stub.router().SetMethodNotAllowed([](base::http::Request&, base::http::ResponseWriter& w) {
    ReplyError(w, 405, "method not allowed", "method_not_allowed");
  });
  // The constructor body runs after the members are initialised, so the registrars can already use
  // the stub. Options are not in place yet: Platform moves them in afterwards, so a route must
  // read them when it serves and not when it is registered.
  AddAccountRoutes(*this);
  AddWorkRoutes(*this);
  AddProjectRoutes(*this);
  AddRecordRoutes(*this);
  AddCardRoutes(*this);
  AddLumbrantRoutes(*this);
  AddInstanceRoutes(*this);
}

// The stored lambda keeps a plain pointer to this Impl. The Impl must therefore stay at its
// address and outlive serving, which is why Platform stops the stub before releasing it.
void Impl::Route(std::string pattern, std::function<void(Impl&, Call&)> handler) {
  stub.Route(std::move(pattern), [this, handler = std::move(handler)](base::http::Request& r,
                                                                      base::http::ResponseWriter& w,
                                                                      const std::string& body) {
    Call c{r, w, body};
    handler(*this, c);
  });
}

// Tells who is calling, or writes 401 and returns nullopt. An Authorization header settles the
// matter alone: when it is bad, the session cookie is not tried as a second chance.
std::optional<Who> Impl::Authenticate(Call& c) {
  std::string auth = c.r.Header("Authorization");
  std::lock_guard lock(mu);
  if (!auth.empty()) {
    auto [scheme, token, found] = base::Cut(auth, " ");
    auto it = state.tokens.find(base::TrimSpace(token));
    // A login session also serves as a bearer token (never needing the CSRF value there).
    if (found && base::EqualFold(scheme, "Bearer") && it == state.tokens.end()) {
      // Falls through to the 401 below when the session or its user is unknown, because the token
      // iterator is still at the end.
      auto session = state.sessions.find(base::TrimSpace(token));
      if (const User* u = session == state.sessions.end() ? nullptr : state.UserByID(session->second.user_id)) {
        return Who{*u, std::nullopt, "", false, false};
      }
    }
    if (!found || !base::EqualFold(scheme, "Bearer") || it == state.tokens.end()) {
      ReplyError(c.w, 401, "invalid or expired token", "unauthorized");
      return std::nullopt;
    }
    const User* u = state.UserByID(it->second.user_id);
    if (u == nullptr) {
      ReplyError(c.w, 401, "invalid or expired token", "unauthorized");
      return std::nullopt;
    }
    Who who{*u, std::nullopt, it->second.task_id, false, false};
    // Naming the agent lets CallerIn hold it to its own workspace and lets createProject refuse
    // it, even where the user behind it would be allowed.
    if (!it->second.agent_id.empty()) {
      if (const Agent* a = state.AgentByID(it->second.agent_id)) who.agent = *a;
    }
    return who;
  }
  auto cookie = c.r.Cookie(kAuthCookie);
  auto it = cookie ? state.sessions.find(*cookie) : state.sessions.end();
  const User* u = it == state.sessions.end() ? nullptr : state.UserByID(it->second.user_id);
  if (u == nullptr) {
    ReplyError(c.w, 401, "not logged in", "unauthorized");
    return std::nullopt;
  }
  // A missing or wrong CSRF value does not fail the login; it is only recorded in the result.
  // Reads ignore it, and handlers that write must check by_cookie and csrf_ok themselves and
  // answer 403.
  std::string csrf = c.r.Header("X-CSRF-Token");
  return Who{*u, std::nullopt, "", true, !csrf.empty() && csrf == it->second.csrf};
}

std::optional<std::pair<Who, Workspace>> Impl::CallerIn(Call& c) {
  auto who = Authenticate(c);
  if (!who) return std::nullopt;
  std::lock_guard lock(mu);
  const Workspace* ws = state.WorkspaceBySlug(c.r.Header("X-Workspace-Slug"));
  // An agent needs two things: its user must be a member, and the agent itself must belong to this
  // workspace. A user in workspaces A and B with an agent in A therefore reaches B personally, but
  // not through that agent.
  bool inside = ws != nullptr && state.MemberOf(ws->id, who->user.id) != nullptr &&
                (!who->agent || who->agent->workspace_id == ws->id);
  if (!inside) {
    // The platform does not tell a workspace that does not exist from one the caller is not in.
    ReplyError(c.w, 404, "workspace not found", "not_found");
    return std::nullopt;
  }
  return std::pair{std::move(*who), *ws};
}

bool Impl::ServiceKeyOK(Call& c) {
  std::string key = c.r.Header("X-Dovrel-Service-Key");
  // The empty check comes first so that a request without the header is refused even when
  // options.service_key is itself empty and the two would compare equal.
  if (key.empty() || !base::ConstantTimeEqual(key, options.service_key)) {
    ReplyError(c.w, 401, "invalid service key", "unauthorized");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Platform

Platform::Platform(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

Platform::Platform() : Platform(Options{}) {}

// Stopping comes before impl_ is released, since the registered handlers hold a plain pointer into
// it.
Platform::~Platform() { Stop(); }

base::Status Platform::Start() { return impl_->stub.Start(impl_->options.addr); }

void Platform::Stop() { impl_->stub.Stop(); }

std::string Platform::URL() const { return impl_->stub.URL(); }

std::string Platform::service_key() const { return impl_->options.service_key; }

Workspace Platform::AddWorkspace(std::string slug, std::string issue_prefix, std::string name) {
  Workspace w{base::NewUUID(), std::move(slug), std::move(name), std::move(issue_prefix)};
  // Done before the push_back so that the stored workspace and the returned copy carry the same
  // name.
  if (w.name.empty()) w.name = w.slug;
  std::lock_guard lock(impl_->mu);
  impl_->state.workspaces.push_back(w);
  return w;
}

User Platform::AddUser(std::string name, std::string email) {
  User u{base::NewUUID(), std::move(name), std::move(email), false};
  std::lock_guard lock(impl_->mu);
  impl_->state.users.push_back(u);
  return u;
}

void Platform::AddMember(const std::string& workspace_id, const std::string& user_id,
                         std::string role, std::string short_name, std::string gitea_user) {
  std::lock_guard lock(impl_->mu);
  impl_->state.members.push_back(
      Member{workspace_id, user_id, std::move(role), std::move(short_name), std::move(gitea_user)});
}

Agent Platform::AddAgent(const std::string& workspace_id, const std::string& user_id,
                         std::string name) {
  Agent a{base::NewUUID(), workspace_id, user_id, std::move(name)};
  std::lock_guard lock(impl_->mu);
  impl_->state.agents.push_back(a);
  return a;
}

Project Platform::AddProject(const std::string& workspace_id, std::string title) {
  Project p{base::NewUUID(), workspace_id, std::move(title)};
  std::lock_guard lock(impl_->mu);
  impl_->state.projects.push_back(p);
  return p;
}

Issue Platform::AddIssue(const std::string& workspace_id, std::string title,
                         std::optional<std::string> project_id, std::string status) {
  std::lock_guard lock(impl_->mu);
  // The State method takes no lock, which lets the POST /api/issues handler share it under a lock
  // of its own.
  return impl_->state.AddIssue(workspace_id, std::move(title), std::move(project_id), std::move(status));
}

Issue State::AddIssue(const std::string& workspace_id, std::string title,
                      std::optional<std::string> project_id, std::string status) {
  State& s = *this;
  const Workspace* ws = s.WorkspaceByID(workspace_id);
  // Numbers run separately in each workspace and continue after the highest one in use. With
  // issues 1 and 4 present the next is 5, and an empty workspace starts at 1.
  int64_t number = 1;
  for (const auto& i : s.issues) {
    if (i.workspace_id == workspace_id) number = std::max(number, i.number + 1);
  }
  Issue i;
  i.id = base::NewUUID();
  i.workspace_id = workspace_id;
  i.number = number;
  i.identifier = (ws ? ws->issue_prefix : std::string("ISS")) + "-" + std::to_string(number);
  i.title = std::move(title);
  // The category has to be worked out before status is moved from below. An unknown status is kept
  // as given but counts as "unstarted", so the issue is open.
  i.status_category = StatusCategory(status).value_or("unstarted");
  i.closed = i.status_category == "completed" || i.status_category == "canceled";
  i.status = std::move(status);
  i.updated_at = base::Now();
  i.project_id = std::move(project_id);
  s.issues.push_back(i);
  return i;
}

// The user id is not checked here. A token for an unknown user is stored, and Authenticate answers
// it with 401.
std::string Platform::AddToken(const std::string& user_id) {
  std::string token = std::string(kPersonalTokenPrefix) + base::RandomHex(20);
  std::lock_guard lock(impl_->mu);
  impl_->state.tokens[token] = Grant{user_id, "", ""};
  return token;
}

std::string Platform::AddTaskToken(const std::string& agent_id, const std::string& task_id) {
  std::string token = std::string(kAgentTokenPrefix) + base::RandomHex(20);
  std::lock_guard lock(impl_->mu);
  const Agent* a = impl_->state.AgentByID(agent_id);
  // The token acts for the agent's user. With an unknown agent the user id stays empty, so
  // Authenticate answers 401 as long as no user has an empty id.
  impl_->state.tokens[token] = Grant{a ? a->user_id : "", agent_id, task_id};
  return token;
}

// Adds to State::sessions without locking, so the caller holds Impl::mu. Earlier logins of the
// same user stay valid.
Login NewLogin(State& s, const std::string& user_id) {
  Login l{newSessionCookie(user_id), base::RandomHex(16)};
  s.sessions[l.cookie] = Session{user_id, l.csrf};
  return l;
}

Login Platform::AddLogin(const std::string& user_id) {
  std::lock_guard lock(impl_->mu);
  return NewLogin(impl_->state, user_id);
}

void Platform::SetInstanceOwner(std::string user_id) {
  std::lock_guard lock(impl_->mu);
  impl_->state.instance_owner = std::move(user_id);
}

void Platform::SetRefused(const std::string& user_id, bool refused) {
  std::lock_guard lock(impl_->mu);
  for (auto& u : impl_->state.users) {
    if (u.id == user_id) u.refused = refused;
  }
}

std::optional<Member> Platform::FindMember(const std::string& workspace_id,
                                           const std::string& user_id) const {
  std::lock_guard lock(impl_->mu);
  if (Member* m = impl_->state.MemberOf(workspace_id, user_id)) return *m;
  return std::nullopt;
}

std::optional<Issue> Platform::FindIssue(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  if (Issue* i = impl_->state.IssueByID(id)) return *i;
  return std::nullopt;
}

std::optional<ojson> Platform::WorkCopy(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  if (ojson* w = impl_->state.WorkCopyByID(id)) return *w;
  return std::nullopt;
}

std::vector<ojson> Platform::WorkCopies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.work_copies;
}

// The callback changes the stored object in place while Impl::mu is held, so handlers that need
// State wait until it returns. False means that no copy has this id and the callback was not run.
bool Platform::UpdateWorkCopy(const std::string& id, const std::function<void(ojson&)>& change) {
  std::lock_guard lock(impl_->mu);
  ojson* w = impl_->state.WorkCopyByID(id);
  if (w == nullptr) return false;
  change(*w);
  return true;
}

void Platform::PutWorkCopy(ojson copy) {
  std::lock_guard lock(impl_->mu);
  // Replaces the stored copy as a whole, so members missing from the new one are lost. Use
  // UpdateWorkCopy to change a few members.
  if (ojson* w = impl_->state.WorkCopyByID(copy.value("id", ""))) {
    *w = std::move(copy);
    return;
  }
  impl_->state.work_copies.push_back(std::move(copy));
}

// Faults and the request log live in the stub and not in State, so these methods do not take
// Impl::mu.
void Platform::SetFault(std::string route, Fault fault) { impl_->stub.SetFault(std::move(route), std::move(fault)); }

void Platform::ClearFaults() { impl_->stub.ClearFaults(); }

std::vector<std::string> Platform::Routes() const { return impl_->stub.Routes(); }

std::vector<LoggedRequest> Platform::Requests() const { return impl_->stub.Requests(); }

std::vector<LoggedRequest> Platform::RequestsTo(std::string_view route) const { return impl_->stub.RequestsTo(route); }

void Platform::ClearRequests() { impl_->stub.ClearRequests(); }

std::vector<nlohmann::ordered_json> Platform::Rows(const std::string& table) const {
  std::lock_guard lock(impl_->mu);
  // Uses find and not the index operator, so asking for an unknown table gives an empty list
  // without creating the table. PutRow does create it.
  auto it = impl_->state.tables.find(table);
  return it == impl_->state.tables.end() ? std::vector<nlohmann::ordered_json>{} : it->second;
}

// Replaces the first row with the same value under key, or appends. The row is expected to carry
// key, because indexing a missing member would add it as null.
void Platform::PutRow(const std::string& table, nlohmann::ordered_json row, const std::string& key) {
  std::lock_guard lock(impl_->mu);
  auto& rows = impl_->state.tables[table];
  for (auto& r : rows) {
    if (r.contains(key) && r[key] == row[key]) {
      r = std::move(row);
      return;
    }
  }
  rows.push_back(std::move(row));
}

void Platform::SetLineageSlug(const std::string& issue_id, std::string kind, std::string slug) {
  // PutRow swaps the entire row, so a lineage node already stored for this issue is left with just
  // these three members and loses its state, branch and counts.
  PutRow("lineage", {{"issue_id", issue_id}, {"kind", std::move(kind)}, {"slug", std::move(slug)}}, "issue_id");
}

}  // namespace testkit::fakeplatform
