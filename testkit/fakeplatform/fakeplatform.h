// Package testkit::fakeplatform: our stand-in for the Talvora platform server.
//
// Platform is a small, stateful HTTP server on loopback that answers the platform calls dovreld
// makes, in the shapes dovreld reads: workspaces, users and their roles, agents with task tokens,
// login cookies with their CSRF values, personal tokens, projects, issues, the work-copy
// registry, and the rows of sessions, GPU machines, leases and images, the inbox, data pushes,
// publish requests, the lineage, cards, previews and the run index, all kept in memory. Tests seed it through the Add* methods, read and change its rows,
// look at every request it received (Requests), and make single routes fail (SetFault: a status
// and body, a delay, or a dropped connection). The program fakeplatform serves one seeded for
// `make run`.
//
// As an instance's platform server it also answers GET /health and logs the instance owner in
// when X-Lumbrant-Client carries the entry key (GET /api/me sets the login cookie); a login
// cookie's value also serves as a bearer token.
//
// Caller routes (/api/dovrel/..., /api/issues/...) need a bearer token or the login cookie and
// X-Workspace-Slug of a workspace the caller belongs to (404 otherwise); the platform's own write
// routes (PUT /api/issues/{id}, POST /api/tokens) also need the cookie's CSRF value in
// X-CSRF-Token. Service routes (/api/dovrel/internal/...) need the service key in
// X-Dovrel-Service-Key; among them the instance supervisor's mint of owner tokens. Failures answer
// {"error": message, "code": code}.
//
// All methods may be called from several threads, also while the server runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/headers.h"
#include "base/timefmt.h"
#include "testkit/stubserver/stubserver.h"

namespace testkit::fakeplatform {

// Prefixes of the platform's tokens: personal tokens, agent task tokens and daemon tokens.
inline constexpr std::string_view kPersonalTokenPrefix = "tlp_";
inline constexpr std::string_view kAgentTokenPrefix = "tla_";
inline constexpr std::string_view kDaemonTokenPrefix = "tld_";

// The login cookie of the platform's web pages.
inline constexpr std::string_view kAuthCookie = "talvora_auth";

struct Workspace {
  std::string id;
  std::string slug;
  std::string name;
  std::string issue_prefix;
};

struct User {
  std::string id;
  std::string name;
  std::string email;
  bool refused = false;  // a blocked account: /api/me answers 403
};

// A user's place in a workspace.
struct Member {
  std::string workspace_id;
  std::string user_id;
  std::string role;  // owner, admin, member, guest
  std::string short_name;
  std::string gitea_user;
};

// An agent, working for a member of its workspace.
struct Agent {
  std::string id;
  std::string workspace_id;
  std::string user_id;
  std::string name;
};

struct Project {
  std::string id;
  std::string workspace_id;
  std::string title;
};

struct Issue {
  std::string id;
  std::string workspace_id;
  std::string identifier;  // <issue prefix>-<number>
  int64_t number = 0;
  std::string title;
  std::string status;           // one of the statuses of StatusCategory
  std::string status_category;
  bool closed = false;
  base::Time updated_at = base::kZeroTime;
  std::optional<std::string> project_id;
  std::string subproject_option;
};

// A browser login: the cookie value and the CSRF value that goes with it.
struct Login {
  std::string cookie;
  std::string csrf;
};

// Returns the category of an issue status ("todo" -> "unstarted"), or nullopt for an unknown one.
std::optional<std::string> StatusCategory(std::string_view status);

// How a route misbehaves, and one request as it arrived.
using Fault = testkit::stubserver::Fault;
using LoggedRequest = testkit::stubserver::LoggedRequest;

class Platform {
 public:
  struct Options {
    std::string addr = "127.0.0.1:0";
    std::string service_key = "test-service-key";
    // As an instance's platform server: the entry key whose X-Lumbrant-Client header logs the
    // instance owner in without a login (GET /api/me); empty: no loopback login.
    std::string entry_key;
  };

  explicit Platform(Options options);
  Platform();
  // Stops the server.
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Listens on the address of the options and serves on a thread of its own.
  base::Status Start();
  // Stops serving (within a second; running requests are cut); later calls do nothing.
  void Stop();
  // Returns the base URL, "http://127.0.0.1:<port>" (empty before Start).
  std::string URL() const;
  // Returns the service key the internal routes want.
  std::string service_key() const;

  // Seeding. Each returns the row with its generated id.
  Workspace AddWorkspace(std::string slug, std::string issue_prefix, std::string name = "");
  User AddUser(std::string name, std::string email);
  void AddMember(const std::string& workspace_id, const std::string& user_id, std::string role,
                 std::string short_name = "", std::string gitea_user = "");
  Agent AddAgent(const std::string& workspace_id, const std::string& user_id, std::string name);
  Project AddProject(const std::string& workspace_id, std::string title);
  // Adds an issue numbered after the workspace's last one, with status "todo" unless given.
  Issue AddIssue(const std::string& workspace_id, std::string title,
                 std::optional<std::string> project_id = std::nullopt,
                 std::string status = "todo");

  // Credentials. Each returns what a client presents.
  std::string AddToken(const std::string& user_id);  // a personal token
  std::string AddTaskToken(const std::string& agent_id, const std::string& task_id);
  Login AddLogin(const std::string& user_id);
  // Makes user_id the instance's owner, whom the instance supervisor mints tokens for; "" (the
  // start) means nobody has logged in to the instance yet.
  void SetInstanceOwner(std::string user_id);
  // Marks a user's account refused (or not).
  void SetRefused(const std::string& user_id, bool refused);
  // Gives an issue a place in the lineage: its kind ("experiment", "thread") and slug. Issues
  // without one answer an empty kind and slug.
  void SetLineageSlug(const std::string& issue_id, std::string kind, std::string slug);

  // Rows.
  std::optional<Member> FindMember(const std::string& workspace_id,
                                   const std::string& user_id) const;
  std::optional<Issue> FindIssue(const std::string& id) const;
  // Returns every platform project, in creation order.
  std::vector<Project> Projects() const;
  // Returns the work copy with id as the platform answers it (without its issue state).
  std::optional<nlohmann::ordered_json> WorkCopy(const std::string& id) const;
  // Returns every registered work copy, in registration order.
  std::vector<nlohmann::ordered_json> WorkCopies() const;
  // Changes a stored work copy (say its state or merged_at); false when there is none.
  bool UpdateWorkCopy(const std::string& id, const std::function<void(nlohmann::ordered_json&)>& change);
  // Stores a work copy as it is (its id must be set), replacing one with the same id.
  void PutWorkCopy(nlohmann::ordered_json copy);

  // Returns the rows of a table of the other families ("sessions", "gpu_instances",
  // "gpu_leases", "gpu_images", "inbox", "data_pushes", "publish_requests", "lineage",
  // "lineage_edges", "thread_notes", "cards", "card_notes", "previews", "runs"), oldest first.
  std::vector<nlohmann::ordered_json> Rows(const std::string& table) const;
  // Stores a row as it is, replacing the row with the same value of key.
  void PutRow(const std::string& table, nlohmann::ordered_json row, const std::string& key = "id");
  // Adds a ready method card of an experiment issue pinned to commit sha, and makes the issue an
  // experiment with that slug; returns the card's id. The stale check answers the card once for
  // a head other than sha and marks it noticed (stale_noticed), until a card patch clears the mark.
  std::string AddCard(const std::string& issue_id, const std::string& sha, const std::string& slug);
  // Returns the card with id as stored (with its stale_noticed mark).
  std::optional<nlohmann::ordered_json> Card(const std::string& id) const;
  // Returns the inbox items made (one per member a notice reached), oldest first.
  std::vector<nlohmann::ordered_json> Inbox() const;

  // Makes the route (a pattern as listed by Routes(), or "*" for every route) misbehave.
  void SetFault(std::string route, Fault fault);
  // Removes every fault.
  void ClearFaults();
  // Returns the route patterns served.
  std::vector<std::string> Routes() const;

  // Returns every request received so far, oldest first.
  std::vector<LoggedRequest> Requests() const;
  // Returns the requests that the route matched.
  std::vector<LoggedRequest> RequestsTo(std::string_view route) const;
  // Forgets the requests received so far.
  void ClearRequests();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What SeedLocal made, with the credentials clients present.
struct Seeded {
  Workspace workspace;
  User owner;         // role "owner", no short name yet (the service registers it)
  User member;        // role "member", short name and Gitea user set
  Agent agent;        // works for the owner
  std::string task_id;
  Project project;
  std::vector<Issue> issues;  // the first two in the project, the last without one
  std::string owner_token;    // personal tokens
  std::string member_token;
  std::string agent_token;    // the agent's task token
  Login owner_login;          // browser login of the owner
};

// Seeds one workspace with its owner, a member, an agent with a task token, one project and a
// few issues: the local default that `make run` starts.
Seeded SeedLocal(Platform& p, const std::string& slug, const std::string& issue_prefix);

// Returns the seed's credentials and ids as a JSON object, for the people and scripts that call
// the local default.
nlohmann::ordered_json SeededJSON(const Seeded& s);

}  // namespace testkit::fakeplatform
