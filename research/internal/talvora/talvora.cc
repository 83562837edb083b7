/*
 * Sends authenticated JSON requests to the talvora HTTP API and turns the answers into workspaces,
 * projects or errors. All calls go through Do, which builds the request, sends it and sorts the
 * answer by status; the callers hand it a decoder that fills their local result. ResolveWorkspace
 * also stores the id of the workspace it finds, and Do sends that id with each later request. Call
 * it before Projects or CreateProject when these are meant for one workspace.
 */
#include "research/internal/talvora/talvora.h"

#include <chrono>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace dovrel::talvora {

namespace {

// Time limit of one request.
constexpr auto kTimeout = std::chrono::seconds(60);

std::shared_ptr<const base::http::Client> newHTTP() {
  return std::make_shared<const base::http::Client>(base::http::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout)});
}

std::string trimSlashes(std::string_view base) {
  while (base.ends_with("/")) base.remove_suffix(1);
  return std::string(base);
}

// Stops at the first field that fails, so out may then hold an ID without a title; callers drop it
// on error.
base::Status decodeProject(const nlohmann::json& j, Project* out) {
  if (auto st = base::ExpectObject(j, "project"); !st) return st;
  if (auto st = base::GetString(j, "id", &out->ID); !st) return st;
  return base::GetString(j, "title", &out->Title);
}

}  // namespace

std::string APIError::Error() const {
  return fmt::format("talvora {} {}: {} {}", Method, Path, Status, Message);
}

// The error carries this struct as its payload, so callers can read the status through
// FindAPIError instead of parsing the text.
base::Error APIError::AsError() const { return base::Error(Error()).WithPayload(*this); }

const APIError* FindAPIError(const base::Error& err) { return err.As<APIError>(); }

Client Client::New(std::string_view base, std::string token) {
  Client c;
  c.base_ = trimSlashes(base);
  c.token_ = std::move(token);
  c.http_ = newHTTP();
  return c;
}

// The token stays empty here because Do calls auth in place of setting the bearer header. Pass a
// callable auth: an empty one makes Do take the token branch.
Client Client::NewWithAuth(std::string_view base, AuthFunc auth) {
  Client c;
  c.base_ = trimSlashes(base);
  c.http_ = newHTTP();
  c.auth_ = std::move(auth);
  return c;
}

base::Status Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                        const nlohmann::ordered_json* body, const Decoder& decode) const {
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.max_body = kMaxAnswerBytes;
  if (body != nullptr) {
    auto text = base::MarshalJSON(*body);
    if (!text) return base::Fail(text.error());
    req.body = std::move(*text);
  }
  // The callback sees method, URL and body already filled in, but not yet the workspace and
  // content type headers, which are set after it.
  if (auth_) {
    auth_(req);
  } else {
    req.headers.Set("Authorization", "Bearer " + token_);
  }
  if (!workspaceID_.empty()) req.headers.Set("X-Workspace-ID", workspaceID_);
  if (body != nullptr) req.headers.Set("Content-Type", "application/json");

  const std::string where = fmt::format("talvora {} {}", method, path);
  auto resp = http_->Do(ctx, req);
  if (!resp) return base::Fail(base::Error::Wrap(resp.error(), where));

  if (resp->status >= 200 && resp->status <= 299) {
    // A success with an empty body never reaches the decoder, so the caller's result keeps its
    // initial value; for Projects that is an empty list.
    if (decode && !resp->body.empty()) {
      auto j = base::ParseJSON(resp->body);
      base::Status s = j ? decode(*j) : base::Status(base::Fail(j.error()));
      if (!s) return base::Fail(base::Error::Wrap(s.error(), where + ": decode"));
    }
    return base::Ok();
  }

  APIError e{std::string(method), std::string(path), resp->status, "", false};
  // An answer such as {"error":"no access"} gives the message "no access" and sets JSONError. With
  // any other body, or an empty "error", the trimmed body itself becomes the message.
  if (auto j = base::ParseJSON(resp->body); j && j->is_object()) {
    std::string m;
    if (base::GetString(*j, "error", &m) && !m.empty()) {
      e.Message = std::move(m);
      e.JSONError = true;
    }
  }
  if (!e.JSONError) e.Message = std::string(base::TrimSpace(resp->body));
  // Cut after both branches, so neither a long JSON message nor a whole error page can exceed the
  // limit.
  e.Message = std::string(base::CutBytes(e.Message, kMaxMessageBytes));
  return base::Fail(e.AsError());
}

base::Result<Workspace> Client::ResolveWorkspace(const base::Context& ctx,
                                                 std::string_view slugOrID) {
  std::vector<Workspace> list;
  auto s = Do(ctx, "GET", "/api/workspaces", nullptr, [&](const nlohmann::json& j) -> base::Status {
    // A JSON null counts as an empty list, so the caller gets the "not found" error below rather
    // than a decoding error.
    if (j.is_null()) return base::Ok();
    if (!j.is_array()) return base::Fail("workspaces: not a list", std::string(base::kJSONType));
    for (const auto& item : j) {
      Workspace w;
      if (auto st = base::ExpectObject(item, "workspace"); !st) return st;
      if (auto st = base::GetString(item, "id", &w.ID); !st) return st;
      if (auto st = base::GetString(item, "name", &w.Name); !st) return st;
      if (auto st = base::GetString(item, "slug", &w.Slug); !st) return st;
      if (auto st = base::GetString(item, "issue_prefix", &w.IssuePrefix); !st) return st;
      list.push_back(std::move(w));
    }
    return base::Ok();
  });
  if (!s) return base::Fail(s.error());
  for (const auto& w : list) {
    // Only id and slug are compared, not the name, and the first match wins. The id is what gets
    // stored, even when a slug was given. Without a match the previously stored id stays in use.
    if (w.ID == slugOrID || w.Slug == slugOrID) {
      workspaceID_ = w.ID;
      return w;
    }
  }
  return base::Fail(fmt::format("workspace {} not found among the workspaces of the ops token's user",
                                base::Quote(slugOrID)));
}

base::Result<std::vector<Project>> Client::Projects(const base::Context& ctx) const {
  std::vector<Project> list;
  auto s = Do(ctx, "GET", "/api/projects", nullptr, [&](const nlohmann::json& j) -> base::Status {
    if (auto st = base::ExpectObject(j, "project list"); !st) return st;
    const nlohmann::json* projects = base::FindKeyFold(j, "projects");
    // A missing "projects" key means no projects, while a present one that is not a list is an
    // error.
    if (projects == nullptr) return base::Ok();
    if (!projects->is_array()) return base::Fail("projects: not a list", std::string(base::kJSONType));
    for (const auto& item : *projects) {
      Project p;
      if (auto st = decodeProject(item, &p); !st) return st;
      list.push_back(std::move(p));
    }
    return base::Ok();
  });
  if (!s) return base::Fail(s.error());
  return list;
}

base::Result<Project> Client::CreateProject(const base::Context& ctx, std::string_view title) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["title"] = title;
  Project p;
  // Do returns only after the decoder has run, so the pointer to body and the reference to p stay
  // valid throughout. The project returned is the one in the server's answer, not a copy of the
  // title sent.
  auto s = Do(ctx, "POST", "/api/projects", &body,
              [&](const nlohmann::json& j) { return decodeProject(j, &p); });
  if (!s) return base::Fail(s.error());
  return p;
}

}  // namespace dovrel::talvora
