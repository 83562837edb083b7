// The agent daemon's configuration and its owner token.
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "selfhost/internal/product/config.h"
#include "selfhost/internal/product/environ.h"
#include "selfhost/internal/product/steps.h"

namespace lumbrant::product {

namespace {

constexpr size_t kMaxAnswer = 1 << 20;

// One run of Ensure: the setup and the client its requests go through.
class Run {
 public:
  // Keeps references to the setup and the context, so both must outlive the Run. A client of its
  // own, with a 20 second timeout, is built only when the setup brings none.
  Run(const DaemonSetup& s, const base::Context& ctx) : s_(s), ctx_(ctx) {
    if (s.HTTP == nullptr) {
      own_ = std::make_unique<base::http::Client>(base::http::ClientOptions{.timeout = std::chrono::seconds(20)});
    }
  }

  // Sends one request to the platform server; the answer's body is read up to 1 MiB.
  base::Result<base::http::ClientResponse> request(const std::string& method, const std::string& path,
                                                   const std::optional<nlohmann::ordered_json>& body,
                                                   const base::http::Headers& extra) const {
    base::http::ClientRequest req;
    // JSON builds a whole new request with an empty URL, and the move replaces req. That is why
    // the method, the URL, the headers and the size limit are all set after this block; set
    // earlier, they would be lost.
    if (body) {
      auto json = base::http::ClientRequest::JSON(method, "", *body);
      if (!json) return base::Fail(json.error());
      req = std::move(*json);
    }
    req.method = method;
    req.url = std::string(base::TrimRight(s_.ServerURL, "/")) + path;
    req.headers.Set("Accept", "application/json");
    for (const auto& [name, value] : extra) req.headers.Set(name, value);
    req.max_body = kMaxAnswer;
    return client().Do(ctx_, req);
  }

  // Only status 200 counts. A request that fails outright gives false as well, so callers cannot
  // tell an unreachable server from a refused token.
  bool tokenWorks(const std::string& token) const {
    auto resp = request("GET", "/api/me", std::nullopt, {{"Authorization", "Bearer " + token}});
    return resp && resp->status == 200;
  }

  // Gets a new token in one of two ways. Without a service key it goes straight to the loopback
  // login. With one it asks the internal endpoint first, and turns to the loopback login only on a
  // 409 and only when there is an entry key; any other outcome is an error.
  base::Result<std::string> mint() const {
    if (s_.ServiceKey.empty()) return mintLoopback();
    auto resp = request("POST", "/api/dovrel/internal/lumbrant/daemon-token", nameBody(),
                        {{"X-Dovrel-Service-Key", s_.ServiceKey}});
    if (!resp) return base::Fail(base::Error::Wrap(resp.error(), "daemon token"));
    // Integer division accepts the whole 2xx range, as 201 / 100 is 2. A 2xx answer without a
    // usable token falls through to the status check below and, not being 409, is reported as an
    // error.
    if (resp->status / 100 == 2) {
      if (auto token = tokenIn(resp->body)) return *token;
    }
    if (resp->status != 409) return base::Fail(httpError("daemon token: HTTP ", *resp, ""));
    if (s_.EntryKey.empty()) return base::Fail("daemon token: nobody has logged in to this instance yet");
    return mintLoopback();
  }

  // Works in two requests: the entry key buys a session from /api/me, and that session, sent as a
  // bearer token, creates the named token at /api/tokens. The session stays inside this method;
  // only the created token is returned.
  base::Result<std::string> mintLoopback() const {
    if (s_.EntryKey.empty()) return base::Fail("daemon token: no entry key and no token");
    auto me = request("GET", "/api/me", std::nullopt, {{"X-Lumbrant-Client", s_.EntryKey}});
    if (!me) return base::Fail(base::Error::Wrap(me.error(), "daemon token"));
    std::string session;
    // An answer may carry several Set-Cookie headers. The last non-empty talvora_auth wins, and an
    // empty one is passed over so that it cannot wipe out a session already found.
    for (const auto& line : me->headers.Values("Set-Cookie")) {
      auto c = base::http::ParseSetCookie(line);
      if (c && c->name == "talvora_auth" && !c->value.empty()) session = c->value;
    }
    // Both conditions are needed: a 200 without the cookie leaves nothing to authenticate the next
    // request with.
    if (me->status != 200 || session.empty()) {
      return base::Fail(httpError("daemon token: the loopback login gave no session (HTTP ", *me, ")"));
    }
    auto made = request("POST", "/api/tokens", nameBody(), {{"Authorization", "Bearer " + session}});
    if (!made) return base::Fail(base::Error::Wrap(made.error(), "daemon token"));
    if (made->status / 100 == 2) {
      if (auto token = tokenIn(made->body)) return *token;
    }
    return base::Fail(httpError("daemon token: creating it failed (HTTP ", *made, ")"));
  }

 private:
  // The dereference of own_ holds because the constructor fills it exactly when HTTP is null; HTTP
  // must therefore not change while the Run lives.
  const base::http::Client& client() const { return s_.HTTP != nullptr ? *s_.HTTP : *own_; }

  // The host name tells the tokens of different machines apart. When it cannot be read, HostName
  // gives "" and the name is just "lumbrant-daemon-".
  static nlohmann::ordered_json nameBody() { return {{"name", "lumbrant-daemon-" + HostName()}}; }

  // Returns the non-empty "token" of a JSON object body.
  static std::optional<std::string> tokenIn(const std::string& body) {
    // Broken JSON, a body that is not an object, and a missing, non-string or empty token all give
    // nullopt, so callers have one case to handle. The type is checked before get, which throws on
    // a mismatch.
    auto j = base::ParseJSON(body);
    if (!j || !j->is_object()) return std::nullopt;
    auto it = j->find("token");
    if (it == j->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  }

  // Joins head, status, trimmed body and tail: status 500 with the body "oops\n" after "daemon
  // token: HTTP " gives "daemon token: HTTP 500: oops". The tail closes a parenthesis that head
  // opened.
  static std::string httpError(std::string_view head, const base::http::ClientResponse& r, std::string_view tail) {
    return std::string(head) + std::to_string(r.status) + ": " + std::string(base::TrimSpace(r.body)) +
           std::string(tail);
  }

  const DaemonSetup& s_;
  const base::Context& ctx_;
  std::unique_ptr<base::http::Client> own_;  // null when the setup brings its client
};

}  // namespace

// Reads the existing configuration, settles on a token the server accepts or has just issued, then
// writes the file. Each way to a token sends a request, so the platform server must already be
// answering. If no token is obtained, the method returns before writing and the old file stays as
// it was.
base::Status DaemonSetup::Ensure(const base::Context& ctx) const {
  Run run(*this, ctx);
  // Numbers keep their text, so the daemon's own keys come back as they were.
  nlohmann::json file = nlohmann::json::object();
  // A file that cannot be read or parsed, or that holds something other than an object, leaves the
  // empty object in place, and the configuration is built from nothing.
  if (auto text = base::ReadRegularFile(ConfigPath)) {
    auto j = base::ParseJSON(*text, base::JSONParseOptions{.keep_number_text = true});
    if (j && j->is_object()) file = std::move(*j);
  }

  std::string token;
  // A token given in the setup is decisive: if it fails the check, neither the stored token nor a
  // new one is tried in its place. Otherwise the stored token is kept while it works, which avoids
  // minting another on each run. The order of the stored token's conditions matters too, as the
  // type test must come before get and the request comes last.
  if (!Token.empty()) {
    if (!run.tokenWorks(Token)) {
      return base::Fail("daemon token: the given token does not work (a database rebuilt under an old fixtures file?)");
    }
    token = Token;
  } else if (auto it = file.find("token"); it != file.end() && it->is_string() &&
                                           !it->get<std::string>().empty() &&
                                           run.tokenWorks(it->get<std::string>())) {
    token = it->get<std::string>();
  } else {
    auto minted = run.mint();
    if (!minted) return base::Fail(minted.error());
    token = std::move(*minted);
  }

  // Only the keys set here are replaced; others read from the file are written back. An empty
  // WorkspacesRoot or RuntimeName does not clear its key, so a value already in the file survives.
  file["server_url"] = ServerURL;
  file["app_url"] = AppURL;
  file["token"] = token;
  if (!WorkspacesRoot.empty()) file["workspaces_root"] = WorkspacesRoot;
  if (!RuntimeName.empty()) file["runtime_name"] = RuntimeName;
  file["disable_auto_update"] = true;
  auto text = base::MarshalJSON(file, base::kJSONFile);
  if (!text) return base::Fail(text.error());
  return WritePrivate(ConfigPath, *text);
}

}  // namespace lumbrant::product
