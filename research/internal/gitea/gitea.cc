/*
 * Turns typed calls into authenticated JSON requests and their answers into structs or errors. The
 * organisation and repository calls build an escaped API path and, for writes, a fixed body, then
 * hand both to Do, which sends the request and sorts the outcome into success, transport failure,
 * decode failure or APIError. New must establish a base path ending in "/", because Do and RepoURL
 * append to it without a separator. The APIError travels as the payload of a base::Error, which is
 * how IsNotFound can recognise a 404 after the error has been passed up.
 */
#include "research/internal/gitea/gitea.h"

#include <chrono>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace dovrel::gitea {

namespace {

// Time limit of one call.
constexpr auto kTimeout = std::chrono::seconds(60);

// Returns the message of a failed answer: its JSON `message` when that is a non-empty text, else
// the whole body trimmed; cut at kMaxMessageBytes.
std::string failureMessage(std::string_view body) {
  // The trimmed body is the fallback for answers such as a proxy's HTML page, and also for JSON
  // whose message is empty: {"message":""} is then kept as it stands.
  std::string message(base::TrimSpace(body));
  if (auto j = base::ParseJSON(body); j && j->is_object()) {
    std::string m;
    if (base::GetString(*j, "message", &m) && !m.empty()) message = std::move(m);
  }
  return std::string(base::CutBytes(message, kMaxMessageBytes));
}

}  // namespace

std::string APIError::Error() const {
  return fmt::format("gitea {} {}: {} {}", Method, Path, Status, Message);
}

// Attaches a copy of the whole struct, so callers can test Status instead of taking the text
// apart.
base::Error APIError::AsError() const { return base::Error(Error()).WithPayload(*this); }

const APIError* FindAPIError(const base::Error& err) { return err.As<APIError>(); }

// Transport and decode failures carry no APIError and so answer false: an unreachable server is
// not mistaken for a missing repository.
bool IsNotFound(const base::Error& err) {
  const APIError* e = FindAPIError(err);
  return e != nullptr && e->Status == 404;
}

base::Result<Client> Client::New(std::string_view url, std::string token) {
  auto u = base::URL::Parse(url);
  if (!u) return base::Fail(u.error());
  // "/gitea" becomes "/gitea/" and an empty path becomes "/". The escaped form is extended, so an
  // escaped slash in the base path stays escaped.
  if (!u->path.ends_with("/")) {
    std::string escaped = u->EscapedPath();
    if (auto s = u->SetPath(escaped + "/"); !s) return base::Fail(s.error());
  }
  Client c;
  c.base_ = std::move(*u);
  c.token_ = std::move(token);
  c.http_ = std::make_shared<const base::http::Client>(base::http::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout)});
  return c;
}

// With the base path "/gitea/", owner "alpha" and repo "alpha-code" the path is
// "/gitea/alpha/alpha-code.git"; a "/" inside a name becomes %2F and adds no level. Query and
// fragment of the base are dropped because they would end up behind ".git".
std::string Client::RepoURL(std::string_view owner, std::string_view repo) const {
  base::URL u = base_;
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  (void)u.SetPath(base_.EscapedPath() + base::PathEscape(owner) + "/" + base::PathEscape(repo) +
                  ".git");
  return u.String();
}

base::Status Client::Do(const base::Context& ctx, std::string_view method,
                        std::string_view apiPath, const nlohmann::ordered_json* body,
                        const Decoder& decode) const {
  // Parsing the path as a relative URL separates its query, which must be set on its own and not
  // be escaped into the path.
  auto ref = base::URL::Parse(apiPath);
  if (!ref) return base::Fail(ref.error());
  std::string escaped = ref->EscapedPath();
  // The prefix already ends in "/", so "/orgs/x" would otherwise become "api/v1//orgs/x".
  if (escaped.starts_with("/")) escaped.erase(0, 1);

  // Works on a copy, since base_ is shared by concurrent calls and must stay unchanged.
  base::URL u = base_;
  if (auto s = u.SetPath(base_.EscapedPath() + "api/v1/" + escaped); !s) return s;
  u.raw_query = ref->raw_query;
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();

  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = u.String();
  req.max_body = kMaxAnswerBytes;
  if (body != nullptr) {
    auto text = base::MarshalJSON(*body);
    if (!text) return base::Fail(text.error());
    req.body = std::move(*text);
    req.headers.Set("Content-Type", "application/json");
  }
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Authorization", "token " + token_);

  // Names only the method and the caller's path, never the headers, which hold the token.
  const std::string where = fmt::format("gitea {} {}", method, apiPath);
  auto resp = http_->Do(ctx, req);
  if (!resp) return base::Fail(base::Error::Wrap(resp.error(), where));

  // Redirects count as failures too: a 302 falls through to the APIError below.
  if (resp->status >= 200 && resp->status <= 299) {
    // An empty body skips decoding and still succeeds, so the caller's result keeps its initial
    // values.
    if (decode && !resp->body.empty()) {
      auto j = base::ParseJSON(resp->body);
      // A parse error is turned into a Status so that bad JSON and a wrong field type get the same
      // ": decode" prefix.
      base::Status s = j ? decode(*j) : base::Status(base::Fail(j.error()));
      if (!s) return base::Fail(base::Error::Wrap(s.error(), where + ": decode"));
    }
    return base::Ok();
  }
  APIError e{std::string(method), std::string(apiPath), resp->status, failureMessage(resp->body)};
  return base::Fail(e.AsError());
}

base::Result<Org> Client::GetOrg(const base::Context& ctx, std::string_view org) const {
  Org out;
  // The decoder fills out by reference, which holds because Do runs it before returning. If a
  // later field fails, the partly filled struct is discarded and only the error is returned.
  auto s = Do(ctx, "GET", "orgs/" + base::PathEscape(org), nullptr,
              [&](const nlohmann::json& j) -> base::Status {
                if (auto st = base::ExpectObject(j, "organization"); !st) return st;
                if (auto st = base::GetInt(j, "id", &out.ID); !st) return st;
                if (auto st = base::GetString(j, "name", &out.Name); !st) return st;
                return base::GetString(j, "username", &out.UserName);
              });
  if (!s) return base::Fail(s.error());
  return out;
}

base::Status Client::CreateOrg(const base::Context& ctx, std::string_view userName,
                               std::string_view fullName) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["username"] = userName;
  body["full_name"] = fullName;
  body["visibility"] = "private";
  body["repo_admin_change_team_access"] = false;
  // Without a decoder the answer's body is ignored; a caller that needs the new ID has to ask with
  // GetOrg.
  return Do(ctx, "POST", "orgs", &body, nullptr);
}

base::Result<Repo> Client::GetRepo(const base::Context& ctx, std::string_view owner,
                                   std::string_view repo) const {
  Repo out;
  auto s = Do(ctx, "GET", "repos/" + base::PathEscape(owner) + "/" + base::PathEscape(repo),
              nullptr, [&](const nlohmann::json& j) -> base::Status {
                if (auto st = base::ExpectObject(j, "repository"); !st) return st;
                if (auto st = base::GetInt(j, "id", &out.ID); !st) return st;
                if (auto st = base::GetString(j, "name", &out.Name); !st) return st;
                if (auto st = base::GetBool(j, "private", &out.Private); !st) return st;
                if (auto st = base::GetBool(j, "empty", &out.Empty); !st) return st;
                return base::GetString(j, "default_branch", &out.DefaultBranch);
              });
  if (!s) return base::Fail(s.error());
  return out;
}

base::Status Client::CreateOrgRepo(const base::Context& ctx, std::string_view org,
                                   std::string_view name, std::string_view description) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["name"] = name;
  body["description"] = description;
  body["private"] = true;
  // No first commit is made, so the new repository reports Empty until something is pushed.
  body["auto_init"] = false;
  body["default_branch"] = "main";
  return Do(ctx, "POST", "orgs/" + base::PathEscape(org) + "/repos", &body, nullptr);
}

base::Status Client::SetPrivate(const base::Context& ctx, std::string_view owner,
                                std::string_view repo) const {
  // Holds only the one setting to change, so the request says nothing about the repository's
  // others.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["private"] = true;
  return Do(ctx, "PATCH", "repos/" + base::PathEscape(owner) + "/" + base::PathEscape(repo), &body,
            nullptr);
}

}  // namespace dovrel::gitea
