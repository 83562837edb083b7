// Package gitea: the small REST client with which project provisioning makes sure that a
// project's Gitea organisation and private repositories exist, and with which it builds their
// clone URLs.
//
// It speaks Gitea's REST API version 1 below the Gitea base URL and authenticates every call with
// "Authorization: token <token>". It knows five calls and nothing of projects: callers decide
// what a missing organisation or repository (an APIError with Status 404) means. Nothing is
// retried, logged or redirected, and no error text holds the token.
//
// A Client holds no mutable state: copies share one HTTP client and may be used from several
// threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/url.h"

namespace dovrel::gitea {

// Largest answer body read; a longer one is cut there (and fails to decode).
inline constexpr size_t kMaxAnswerBytes = 1 << 20;
// Longest message kept in an APIError, in bytes (cut at a character boundary).
inline constexpr size_t kMaxMessageBytes = 300;

// A Gitea organisation as answered.
struct Org {
  int64_t ID = 0;
  std::string Name;
  std::string UserName;
};

// A Gitea repository as answered.
struct Repo {
  int64_t ID = 0;
  std::string Name;
  bool Private = false;
  bool Empty = false;  // Gitea's own flag: no commit was ever pushed
  std::string DefaultBranch;
};

// An answer whose status is not 2xx.
struct APIError {
  std::string Method;
  std::string Path;  // the API path as the caller gave it, such as "orgs/alpha"
  int Status = 0;
  std::string Message;  // the answer's `message`, else its trimmed body; at most kMaxMessageBytes

  // Returns "gitea <method> <path>: <status> <message>".
  std::string Error() const;
  // Returns an error with this text that carries this APIError.
  base::Error AsError() const;
};

// Returns the APIError anywhere in err's chain, or nullptr.
const APIError* FindAPIError(const base::Error& err);
// Returns true iff err is an APIError with status 404: the organisation or repository is missing.
bool IsNotFound(const base::Error& err);

class Client {
 public:
  // Returns a client for the Gitea base URL url (one "/" is appended to a path that does not end
  // in one) that sends token with every call. A URL that does not parse is an error.
  static base::Result<Client> New(std::string_view url, std::string token);

  // Returns the clone URL of a repository: the base URL with the path
  // "<base path><owner>/<repo>.git", owner and repo each escaped as one path segment.
  std::string RepoURL(std::string_view owner, std::string_view repo) const;

  // GET orgs/<org>.
  base::Result<Org> GetOrg(const base::Context& ctx, std::string_view org) const;
  // POST orgs: a private organisation.
  base::Status CreateOrg(const base::Context& ctx, std::string_view userName,
                         std::string_view fullName) const;
  // GET repos/<owner>/<repo>.
  base::Result<Repo> GetRepo(const base::Context& ctx, std::string_view owner,
                             std::string_view repo) const;
  // POST orgs/<org>/repos: a private, uninitialised repository whose default branch is main.
  base::Status CreateOrgRepo(const base::Context& ctx, std::string_view org, std::string_view name,
                             std::string_view description) const;
  // PATCH repos/<owner>/<repo>: makes the repository private.
  base::Status SetPrivate(const base::Context& ctx, std::string_view owner,
                          std::string_view repo) const;

  // Decodes a non-empty 2xx answer.
  using Decoder = std::function<base::Status(const nlohmann::json&)>;

  // Makes one call. apiPath is relative to "<base>api/v1/" (its path elements already escaped)
  // and may carry a query; body, when given, is sent as JSON; decode, when given, receives a
  // non-empty 2xx answer. A non-2xx answer is an APIError; transport failures read
  // "gitea <method> <path>: <cause>" and decode failures "gitea <method> <path>: decode: <cause>".
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view apiPath,
                  const nlohmann::ordered_json* body, const Decoder& decode) const;

  // Returns the base URL, its path ending in "/".
  const base::URL& base() const { return base_; }

 private:
  Client() = default;

  base::URL base_;
  std::string token_;
  std::shared_ptr<const base::http::Client> http_;
};

}  // namespace dovrel::gitea
