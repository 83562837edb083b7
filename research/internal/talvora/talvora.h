// Package talvora: the platform project client of project provisioning.
//
// A second, small client of the Talvora platform server: it finds the workspace the instance
// serves (ResolveWorkspace), lists that workspace's platform projects and creates one. Unlike the
// service's platform client it addresses the workspace by id in X-Workspace-ID (learned once by
// ResolveWorkspace), sends either a fixed bearer token or whatever credential an authentication
// function puts on each request, and takes its error message from the answer's `error` field.
// Nothing is retried, logged or redirected (a 3xx answer is an APIError like any other status).
//
// A Client is used by one task at a time: ResolveWorkspace changes it without a lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"

namespace dovrel::talvora {

// Largest answer body read; the rest is not read.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;
// Longest message kept in an APIError, in bytes (cut at a character boundary).
inline constexpr size_t kMaxMessageBytes = 300;

struct Workspace {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string IssuePrefix;
};

// A platform project.
struct Project {
  std::string ID;
  std::string Title;
};

// An answer whose status is not 2xx.
struct APIError {
  std::string Method;
  std::string Path;  // the route as called, such as "/api/projects"
  int Status = 0;
  std::string Message;     // at most kMaxMessageBytes
  bool JSONError = false;  // the message came from the answer's JSON `error`

  // Returns "talvora <method> <path>: <status> <message>".
  std::string Error() const;
  // Returns an error with this text that carries this APIError.
  base::Error AsError() const;
};

// Returns the APIError anywhere in err's chain, or nullptr.
const APIError* FindAPIError(const base::Error& err);

// Puts a credential on an outgoing request.
using AuthFunc = std::function<void(base::http::ClientRequest&)>;

class Client {
 public:
  // Returns a client that sends "Authorization: Bearer <token>" with every request. Trailing "/"
  // of base are removed.
  static Client New(std::string_view base, std::string token);
  // Returns a client whose requests get their credential from auth alone.
  static Client NewWithAuth(std::string_view base, AuthFunc auth);

  // Decodes a non-empty 2xx answer.
  using Decoder = std::function<base::Status(const nlohmann::json&)>;

  // Makes one request to base + path (path begins with "/"). body, when given, is sent as JSON;
  // decode, when given, receives a non-empty 2xx answer. A non-2xx answer is an APIError;
  // transport failures read "talvora <method> <path>: <cause>", decode failures
  // "talvora <method> <path>: decode: <cause>".
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path,
                  const nlohmann::ordered_json* body, const Decoder& decode) const;

  // Returns the first workspace of GET /api/workspaces whose id, else whose slug, equals
  // slugOrID exactly, and sends its id as X-Workspace-ID from then on. None: the error
  // `workspace "<arg>" not found among the workspaces of the ops token's user`.
  base::Result<Workspace> ResolveWorkspace(const base::Context& ctx, std::string_view slugOrID);
  // Returns the workspace's platform projects (GET /api/projects).
  base::Result<std::vector<Project>> Projects(const base::Context& ctx) const;
  // Creates a platform project titled title (POST /api/projects) and returns it as answered.
  base::Result<Project> CreateProject(const base::Context& ctx, std::string_view title) const;

  // Returns the workspace id sent in X-Workspace-ID; empty before ResolveWorkspace succeeds.
  const std::string& WorkspaceID() const { return workspaceID_; }

 private:
  Client() = default;

  std::string base_;
  std::string token_;
  std::string workspaceID_;
  std::shared_ptr<const base::http::Client> http_;
  AuthFunc auth_;
};

}  // namespace dovrel::talvora
