// Inside the fake platform: its state, and what the route files share.
//
// Every row lives in State, guarded by Impl::mu; handlers copy what they need under the lock and
// never hold it while they write an answer. Each family of routes has a file of its own that
// registers its routes with Impl::Route.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/http/response.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace testkit::fakeplatform {

// What a bearer token stands for.
struct Grant {
  std::string user_id;
  std::string agent_id;  // set for an agent's task token
  std::string task_id;
};

// What a login cookie stands for.
struct Session {
  std::string user_id;
  std::string csrf;
};

struct State {
  std::vector<Workspace> workspaces;
  std::vector<User> users;
  std::vector<Member> members;
  std::vector<Agent> agents;
  std::vector<Project> projects;
  std::vector<Issue> issues;
  std::map<std::string, Grant, std::less<>> tokens;   // by token
  std::map<std::string, Session, std::less<>> sessions;  // by login cookie value
  std::vector<nlohmann::ordered_json> work_copies;   // registration order
  std::string instance_owner;  // user id of the instance's owner; empty: nobody has logged in yet

  const Workspace* WorkspaceByID(std::string_view id) const;
  const Workspace* WorkspaceBySlug(std::string_view slug) const;
  const User* UserByID(std::string_view id) const;
  Member* MemberOf(std::string_view workspace_id, std::string_view user_id);
  const Agent* AgentByID(std::string_view id) const;
  const Project* ProjectByID(std::string_view id) const;
  Issue* IssueByID(std::string_view id);
  // Finds an issue of the workspace by id or identifier (any letter case).
  Issue* IssueByRef(std::string_view workspace_id, std::string_view ref);
  nlohmann::ordered_json* WorkCopyByID(std::string_view id);
  // Adds an issue numbered after the workspace's last one.
  Issue AddIssue(const std::string& workspace_id, std::string title,
                 std::optional<std::string> project_id, std::string status);

  // Rows of the other families, by table name ("sessions", "gpu_instances", ...).
  std::map<std::string, std::vector<nlohmann::ordered_json>, std::less<>> tables;
};

// Who calls, as the platform resolves a credential.
struct Who {
  User user;
  std::optional<Agent> agent;
  std::string task_id;
  bool by_cookie = false;
  bool csrf_ok = false;  // by_cookie, and X-CSRF-Token matched the login's CSRF value
};

// One request being served.
struct Call {
  base::http::Request& r;
  base::http::ResponseWriter& w;
  std::string body;  // the request body, read before the handler runs
};

struct Platform::Impl {
  Platform::Options options;
  mutable std::mutex mu;
  State state;  // guarded by mu
  // Serves the routes; holds the request log and the faults.
  testkit::stubserver::Server stub;

  Impl();

  // Registers a route: requests are logged, meet the route's fault, then reach the handler.
  void Route(std::string pattern, std::function<void(Impl&, Call&)> handler);

  // Resolves the caller's credential; on failure writes 401 and returns nullopt.
  std::optional<Who> Authenticate(Call& c);
  // Resolves the caller and the workspace of X-Workspace-Slug; on failure writes 401 or 404.
  std::optional<std::pair<Who, Workspace>> CallerIn(Call& c);
  // Checks the service key; on failure writes 401 and returns false.
  bool ServiceKeyOK(Call& c);
};

using Impl = Platform::Impl;

// Writes a JSON answer.
void Reply(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& body);
// Writes the platform's error body {"error": message, "code": code}.
void ReplyError(base::http::ResponseWriter& w, int status, std::string_view message,
                std::string_view code);
// Writes 404 "<what> not found" with the code not_found.
inline void NotFound(Call& c, std::string_view what) {
  ReplyError(c.w, 404, std::string(what) + " not found", "not_found");
}
// Parses a request body as a JSON object; on failure writes 400 and returns nullopt.
std::optional<nlohmann::ordered_json> ParseObject(Call& c);

// Stores a new token (prefix and random hex digits) for grant and answers it as the platform
// does: 201 with its id, name and the token.
void IssueToken(Impl& p, Call& c, std::string_view prefix, const std::string& name, Grant grant);

// Returns a time as the platform writes it.
std::string TimeText(base::Time t);
// Returns the text member key of a row; "" when it is absent or not a text.
std::string RowText(const nlohmann::ordered_json& row, const char* key);
// Returns the first row of table whose text member key is value, or null.
nlohmann::ordered_json* RowBy(std::vector<nlohmann::ordered_json>& table, const char* key, std::string_view value);
// Returns an object with the one member key.
nlohmann::ordered_json ObjectWith(const char* key, nlohmann::ordered_json value);

// Counts again the runs of the lineage node of issue_id, when there is one, from the run rows that
// name that issue (smoke runs left out), as the platform does whenever a row changes.
void CountRuns(State& s, std::string_view issue_id);

// Returns the issue as the platform answers it in an issue context.
nlohmann::ordered_json IssueJSON(const State& s, const Issue& i);

// Route families.
void AddAccountRoutes(Impl& p);
void AddWorkRoutes(Impl& p);
void AddProjectRoutes(Impl& p);
void AddRecordRoutes(Impl& p);
void AddCardRoutes(Impl& p);
void AddLumbrantRoutes(Impl& p);
void AddInstanceRoutes(Impl& p);

// Returns a new login cookie value of user_id with its CSRF value, registered as a session.
Login NewLogin(State& s, const std::string& user_id);

}  // namespace testkit::fakeplatform
