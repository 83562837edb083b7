// Package dovrelapi: the records shared by dovreld and lab, and the client of the Talvora platform
// server, which keeps every durable record of the service.
//
// Client is the one way dovreld reaches the platform. A caller call is made on behalf of whoever
// called dovreld: it carries that caller's Credential and X-Workspace-Slug, and the platform
// answers with the caller's rights (paths under /api/dovrel/ but not /api/dovrel/internal/, and
// the platform's own /api/issues, /api/projects, /api/inbox). A service call is dovreld's own: it
// carries only the shared service key in X-Dovrel-Service-Key (paths under /api/dovrel/internal/).
//
// Every call goes through Do: path parameters are escaped as one path segment, queries are built
// with their keys in ascending order and empty values left out, a non-2xx answer becomes an
// APIError, and nothing is retried, cached or redirected.
//
// Client holds no mutable state: one instance is shared by every thread without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/url.h"
#include "research/internal/dovrelapi/caller.h"
#include "research/internal/dovrelapi/cards.h"
#include "research/internal/dovrelapi/work_copy.h"

namespace dovrel::dovrelapi {

// The platform's browser login cookie.
inline constexpr std::string_view kAuthCookie = "talvora_auth";

// Largest platform answer read; the rest is not read.
inline constexpr size_t kMaxAnswerBytes = 8 << 20;

// Longest platform message kept in an APIError, in bytes (cut at a character boundary).
inline constexpr size_t kMaxMessageBytes = 300;

// The caller's proof of identity as it reached dovreld. A value type, copied freely.
struct Credential {
  std::string Bearer;  // bearer token from the caller's Authorization header
  std::string Cookie;  // value of the login cookie; used only when Bearer is empty
  std::string CSRF;    // the CSRF value that belongs to the cookie; sent only with it

  // Returns true iff a bearer token is set.
  bool IsBearer() const { return !Bearer.empty(); }
  // Returns true iff the platform's own write routes accept this credential: a bearer token, or
  // a cookie together with its CSRF value.
  bool canWrite() const { return !Bearer.empty() || (!Cookie.empty() && !CSRF.empty()); }
  // Puts the credential on a request: the bearer token, else the cookie and its CSRF header; an
  // empty credential adds nothing.
  void Apply(base::http::ClientRequest& request) const;
};

// A platform answer whose status is not 2xx.
struct APIError {
  std::string Method;
  std::string Path;     // the call's path, decoded, without base path and query
  int Status = 0;
  std::string Message;  // the platform's message, at most kMaxMessageBytes
  std::string Code;     // the platform's code; empty unless Message came from its error body

  // Returns "talvora <method> <path>: <status> <message>".
  std::string Error() const;
  // Returns an error with this text that carries this APIError (found again by FindAPIError).
  base::Error AsError() const;
};

// Returns the APIError anywhere in err's chain, or nullptr.
const APIError* FindAPIError(const base::Error& err);

// Returns path with the query appended after "?", or path alone when the query is empty.
std::string WithQuery(std::string path, const base::Values& query);

class Client {
 public:
  base::URL Base;  // scheme, host and a path prefix without trailing slash (often empty)
  // The HTTP client of every call; its time limit is the service's upstream time limit.
  std::shared_ptr<const base::http::Client> HTTP;
  std::string ServiceKey;     // secret: sent on service calls only, never logged
  std::string WorkspaceSlug;  // the workspace this instance serves

  // Decodes a 2xx answer's JSON into the caller's record.
  using Decoder = std::function<base::Status(const nlohmann::json&)>;

  // Makes one call and returns the answer's status. path is relative to Base and may carry a
  // query; with a credential the call is a caller call, without one a service call. body, when
  // given, is sent as JSON; decode, when given, receives a non-empty 2xx answer. A non-2xx answer
  // is an APIError; transport and decode failures are plain errors "talvora <method> <path>: …".
  base::Result<int> Do(const base::Context& ctx, std::string_view method, std::string_view path,
                       const Credential* credential, const nlohmann::ordered_json* body,
                       const Decoder& decode) const;

  // Caller calls.

  // Returns who the caller is.
  base::Result<Caller> Whoami(const base::Context& ctx, const Credential& cred) const;
  // Registers a member's short name and Gitea user name for this service.
  base::Status SetMemberName(const base::Context& ctx, const Credential& cred,
                             std::string_view userID, std::string_view name,
                             std::string_view giteaUser) const;
  // Returns the caller together with the issue named by ref (an id or an identifier).
  base::Result<dovrelapi::IssueContext> IssueContext(const base::Context& ctx,
                                                     const Credential& cred,
                                                     std::string_view ref) const;
  // Returns the work copies the caller may see, of one issue when issueID is not empty, removed
  // ones too when asked.
  base::Result<std::vector<WorkCopy>> WorkCopies(const base::Context& ctx, const Credential& cred,
                                                 std::string_view issueID,
                                                 bool includeRemoved) const;
  // Sets an issue's status through the platform's own issue route, which takes writes only from a
  // credential that canWrite(); others fail before anything is sent.
  base::Status SetIssueStatus(const base::Context& ctx, const Credential& cred,
                              std::string_view issueID, std::string_view status) const;

  // Service calls.

  // Returns every active work copy, or every one when all.
  base::Result<std::vector<WorkCopy>> ListWorkCopies(const base::Context& ctx, bool all) const;
  // Returns one work copy.
  base::Result<WorkCopy> GetWorkCopy(const base::Context& ctx, std::string_view id) const;
  // Registers a work copy; returns it and whether the platform created it (status 201).
  base::Result<std::pair<WorkCopy, bool>> RegisterWorkCopy(const base::Context& ctx,
                                                          const RegisterRequest& req) const;
  // Changes a work copy and returns it.
  base::Result<WorkCopy> PatchWorkCopy(const base::Context& ctx, std::string_view id,
                                       const Patch& patch) const;
  // Returns the issues of a workspace named by their identifiers; asks nothing for none.
  base::Result<std::vector<IssueRef>> LookupIssues(const base::Context& ctx,
                                                   std::string_view workspaceSlug,
                                                   const std::vector<std::string>& identifiers) const;
  // Asks whether head, the new head of an experiment's branch, leaves its method card behind.
  // The platform answers the card whose stale notice is due and takes that notice as given.
  base::Result<dovrelapi::CardStale> CardStale(const base::Context& ctx, std::string_view issueID,
                                               std::string_view head) const;
  // Changes a method card and returns it.
  base::Result<Card> PatchCard(const base::Context& ctx, std::string_view cardID,
                               const CardPatch& patch) const;
  // Writes a notice into the inbox; returns the number of inbox items made.
  base::Result<int64_t> CreateInbox(const base::Context& ctx, const InboxRequest& req) const;
};

}  // namespace dovrel::dovrelapi
