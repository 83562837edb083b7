/*
 * Sends one request to the platform and turns the answer into a status, a decoded value or an
 * error. Do wraps its JSON decoder as a text decoder and goes through DoText, which waits for the
 * answer; Start does the same work without waiting. Both paths share prepareCall before sending
 * and finishCall afterwards, so headers, limits and error texts stay alike. A null credential
 * selects the service key, any other pointer the caller's own identity.
 */
#include "research/internal/dovrelapi/client.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/record.h"

namespace dovrel::dovrelapi {

void Credential::Apply(base::http::ClientRequest& request) const {
  if (!Bearer.empty()) {
    request.headers.Set("Authorization", "Bearer " + Bearer);
    // Returning here keeps the cookie and its CSRF value off a request that has a bearer token.
    return;
  }
  if (Cookie.empty()) return;
  request.cookies.emplace_back(std::string(kAuthCookie), Cookie);
  if (!CSRF.empty()) request.headers.Set("X-CSRF-Token", CSRF);
}

std::string APIError::Error() const {
  return fmt::format("talvora {} {}: {} {}", Method, Path, Status, Message);
}

// The payload is a copy of this APIError, so FindAPIError can still read Status and Code after
// callers have wrapped the error.
base::Error APIError::AsError() const { return base::Error(Error()).WithPayload(*this); }

const APIError* FindAPIError(const base::Error& err) { return err.As<APIError>(); }

std::string WithQuery(std::string path, const base::Values& query) {
  std::string q = query.Encode();
  if (q.empty()) return path;
  return path + "?" + q;
}

namespace {

// The platform's error body.
struct platformError {
  std::string error;
  std::string code;
};

// It lives beside platformError so that base::ReadRecordInto finds it through its argument's
// namespace.
const base::Record& recordOf(const platformError*) {
  static const base::Record r("platform error", {{"error", &platformError::error}, {"code", &platformError::code}});
  return r;
}

// Returns the platform's message and code from a failed answer's body: the error body's `error`
// and `code` when it is one with a message, else the whole body trimmed and no code.
std::pair<std::string, std::string> failureText(std::string_view body) {
  // This is the fallback text; it is replaced only when the body is a JSON object with a non-empty
  // error. For {"code":"x"} the whole body stays the message and the code stays empty.
  std::string message(base::TrimSpace(body));
  std::string code;
  if (auto j = base::ParseJSON(body); j && j->is_object()) {
    platformError e;
    if (base::ReadRecordInto(*j, &e) && !e.error.empty()) {
      message = std::move(e.error);
      code = std::move(e.code);
    }
  }
  // The cut comes last, so it bounds both the platform's message and a raw body such as an HTML
  // page.
  return {std::string(base::CutBytes(message, kMaxMessageBytes)), std::move(code)};
}

}  // namespace

namespace {

// A call made ready to send: the request, and the words its errors begin with.
struct preparedCall {
  base::http::ClientRequest req;
  std::string method;
  std::string path;   // the call's path, decoded, without base path and query
  std::string where;  // "talvora <method> <path>"
};

base::Result<preparedCall> prepareCall(const Client& c, std::string_view method, std::string_view path,
                                       const Credential* credential, const nlohmann::ordered_json* body) {
  // Parsing splits off the query and decodes the path. Errors up to the send are returned without
  // the "talvora" prefix.
  auto ref = base::URL::Parse(path);
  if (!ref) return base::Fail(ref.error());

  // The call's path goes behind the base path; escapes made by the call (an escaped "/" inside
  // one segment) must reach the wire as they are.
  base::URL u = c.Base;
  u.path = c.Base.path + ref->path;
  // With base path "/p" and call path "/cards/a%2Fb", path is "/p/cards/a/b" and raw_path is
  // "/p/cards/a%2Fb"; without raw_path the id would be sent as two segments.
  u.raw_path = ref->raw_path.empty() ? "" : c.Base.EscapedPath() + ref->raw_path;
  u.raw_query = ref->raw_query;
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();

  preparedCall out;
  base::http::ClientRequest& req = out.req;
  req.method = std::string(method);
  req.url = u.String();
  req.max_body = kMaxAnswerBytes;
  if (body != nullptr) {
    auto text = base::MarshalJSON(*body);
    if (!text) return base::Fail(text.error());
    req.body = std::move(*text);
  }
  req.headers.Set("Accept", "application/json");
  if (body != nullptr) req.headers.Set("Content-Type", "application/json");
  if (credential != nullptr) {
    credential->Apply(req);
    req.headers.Set("X-Workspace-Slug", c.WorkspaceSlug);
  } else {
    // The service key is set only in this branch, so it never goes out together with a caller's
    // credential.
    req.headers.Set("X-Dovrel-Service-Key", c.ServiceKey);
  }
  out.method = std::string(method);
  out.path = ref->path;
  out.where = fmt::format("talvora {} {}", method, ref->path);
  return out;
}

// The text decoder that parses the answer and hands the value to decode.
Client::TextDecoder parsing(const Client::Decoder& decode) {
  // A missing decoder must stay null, since finishCall tests for that; a wrapper around an empty
  // function would throw when called.
  if (!decode) return nullptr;
  // The closure only refers to decode, so it must not outlive it. In Do the argument lives until
  // DoText returns, and in Start the callback owns it.
  return [&decode](std::string_view body) -> base::Status {
    auto j = base::ParseJSON(body);
    return j ? decode(*j) : base::Status(base::Fail(j.error()));
  };
}

// Transport failures are wrapped, and a status outside 200 to 299, redirects included, becomes an
// APIError. An empty 2xx body skips the decoder and leaves the caller's record untouched.
base::Result<int> finishCall(const preparedCall& call, base::Result<base::http::ClientResponse> resp,
                             const Client::TextDecoder& decode) {
  if (!resp) return base::Fail(base::Error::Wrap(resp.error(), call.where));
  if (resp->status >= 200 && resp->status <= 299) {
    if (decode && !resp->body.empty()) {
      if (base::Status s = decode(resp->body); !s) {
        return base::Fail(base::Error::Wrap(s.error(), call.where + ": decode"));
      }
    }
    return resp->status;
  }
  auto [message, code] = failureText(resp->body);
  APIError e{call.method, call.path, resp->status, std::move(message), std::move(code)};
  return base::Fail(e.AsError());
}

}  // namespace

base::Result<int> Client::Do(const base::Context& ctx, std::string_view method,
                             std::string_view path, const Credential* credential,
                             const nlohmann::ordered_json* body, const Decoder& decode) const {
  return DoText(ctx, method, path, credential, body, parsing(decode));
}

base::Result<int> Client::DoText(const base::Context& ctx, std::string_view method, std::string_view path,
                                 const Credential* credential, const nlohmann::ordered_json* body,
                                 const TextDecoder& decode) const {
  auto call = prepareCall(*this, method, path, credential, body);
  if (!call) return base::Fail(call.error());
  return finishCall(*call, HTTP->Do(ctx, call->req), decode);
}

void Client::Start(const base::Context& ctx, std::string_view method, std::string_view path,
                   const Credential* credential, Decoder decode, std::function<void(base::Result<int>)> done) const {
  auto call = prepareCall(*this, method, path, credential, nullptr);
  // A call that cannot be prepared reports to done on the calling thread, before Start returns, so
  // do not hold a lock that done takes.
  if (!call) return done(base::Fail(call.error()));
  // The callback shares ownership of the prepared call, which keeps the request and its error
  // words alive after Start returns. It is a shared_ptr because std::function needs a copyable
  // callable.
  auto kept = std::make_shared<preparedCall>(std::move(*call));
  HTTP->Start(ctx, kept->req,
              [kept, decode = std::move(decode), done = std::move(done)](base::Result<base::http::ClientResponse> resp) {
                done(finishCall(*kept, std::move(resp), parsing(decode)));
              });
}

}  // namespace dovrel::dovrelapi
