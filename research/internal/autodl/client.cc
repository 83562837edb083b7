/*
 * Carries the rental service's operations over one path: an operation builds a JSON body or a
 * query, `post`, `get` or `listAll` hands it to `do_`, and `do_` sends it, records the answer and
 * lets `parseEnvelope` judge it. The operation then turns the returned data into an id or a typed
 * record. Repeats happen only in `get`, page walking only in `listAll`. The error classes and the
 * redaction are free functions that work on finished errors and JSON values.
 */
#include "research/internal/autodl/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "research/internal/autodl/catalog.h"

namespace dovrel::autodl {

using nlohmann::json;

namespace {

constexpr std::string_view kInvalid = "InvalidResponse";
constexpr int kPageSize = 50;
constexpr int kMaxPages = 200;

// The transport's error stays attached as the cause, so a caller can still ask for Is(kCanceled),
// while the NetError payload is what `get` looks for when it decides on another attempt.
base::Error netError(std::string_view method, std::string_view path, const base::Error& cause) {
  return base::Error(fmt::format("autodl {} {}: {}", method, path, cause.message()))
      .WithCause(cause)
      .WithPayload(NetError{std::string(method), std::string(path)});
}

// Searches code and message as one lower-cased text for substrings: code "QuotaLimit" with no
// message becomes "quotalimit " and so holds "limit". An error with no service answer in its chain
// matches nothing, even when its own text holds a word.
bool matches(const base::Error& err, std::initializer_list<std::string_view> words) {
  const Error* e = AsServiceError(err);
  if (e == nullptr) return false;
  std::string text = base::ToLower(e->Code + " " + e->Msg);
  for (std::string_view w : words) {
    if (text.find(base::ToLower(w)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Status 0 and status 200 add nothing to the text: {"X", "m", "r", 200} gives "autodl: X: m
// (request_id r)", while status 500 gives "autodl: X: m (HTTP 500, request_id r)".
std::string Error::Text() const {
  std::string s = "autodl: " + Code;
  if (!Msg.empty()) s += ": " + Msg;
  std::vector<std::string> extra;
  if (HTTPStatus != 0 && HTTPStatus != 200) extra.push_back(fmt::format("HTTP {}", HTTPStatus));
  if (!RequestID.empty()) extra.push_back("request_id " + RequestID);
  if (!extra.empty()) s += " (" + base::Join(extra, ", ") + ")";
  return s;
}

base::Error Error::AsError() const { return base::Error(Text()).WithPayload(*this); }

const Error* AsServiceError(const base::Error& err) { return err.As<Error>(); }
bool IsNetError(const base::Error& err) { return err.As<NetError>() != nullptr; }

bool IsAuth(const base::Error& err) { return matches(err, {"auth", "token", "unauthorized", "permission", "登录"}); }
bool IsNoStock(const base::Error& err) { return matches(err, {"暂无库存", "库存不足", "no stock", "no_stock"}); }
bool IsAbsent(const base::Error& err) {
  return matches(err, {"容器不存在", "实例不存在", "container does not exist", "container not found",
                       "instance does not exist", "instance not found"});
}
// Both Chinese forms are needed because only unbroken substrings match: "实例已经关机" holds "已经关机" but
// not "已关机".
bool IsAlreadyStopped(const base::Error& err) {
  return matches(err, {"已关机", "已经关机", "already powered off", "already power off", "already shut down",
                       "already shutdown"});
}
bool IsLimit(const base::Error& err) { return matches(err, {"上限", "limit"}); }

// The substring tests already cover jupyter_token and root_password; ssh_command is the one name
// that depends on the exact comparison. "JupyterToken" is lowered to "jupytertoken" and matches
// through "token".
bool secretKey(std::string_view key) {
  std::string k = base::ToLower(key);
  return k == "ssh_command" || k == "jupyter_token" || k == "root_password" || k.find("token") != std::string::npos ||
         k.find("password") != std::string::npos;
}

// The value under a secret key is replaced whole, be it a string, an object or a list, and is not
// descended into. Only key names decide; the text of a string is not examined.
json Redact(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = secretKey(it.key()) ? json("REDACTED") : Redact(*it);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const json& e : v) out.push_back(Redact(e));
    return out;
  }
  return v;
}

std::string RedactJSON(std::string_view body) {
  // Keeping the number text lets a recorded 1.50 stay 1.50 instead of being rewritten as 1.5.
  base::Result<json> v = base::ParseJSON<json>(body, {.keep_number_text = true});
  if (!v) return std::string(body);
  base::Result<std::string> out =
      base::MarshalJSON(Redact(*v), {.escape_html = false, .indent = true, .final_newline = true});
  return out ? *out : std::string(body);
}

// Judges from the outside in: JSON at all, an object, a code, and only then the code together with
// the HTTP status. Each step relies on the one before, since the field lookups need an object.
base::Result<json> parseEnvelope(int status, std::string_view body) {
  base::Result<json> v = base::ParseFirstJSON<json>(body, {.keep_number_text = true});
  if (!v) {
    return base::Fail(Error{std::string(kInvalid),
                            fmt::format("response is not JSON (HTTP {}): {}", status,
                                        base::Quote(body.substr(0, std::min<size_t>(body.size(), 200)))),
                            "", status}
                          .AsError());
  }
  if (!v->is_object()) {
    return base::Fail(
        Error{std::string(kInvalid), fmt::format("response is not a JSON object (HTTP {})", status), "", status}
            .AsError());
  }
  auto code = v->find("code");
  if (code == v->end() || code->is_null()) {
    return base::Fail(
        Error{std::string(kInvalid), fmt::format("response has no code field (HTTP {})", status), "", status}
            .AsError());
  }
  // A code may be a number: 0 becomes "0", which is not "Success" and therefore a failure. A code
  // that yields no text, such as [], becomes "Unknown", so the error still has a code to show.
  std::string c = textOf(*code);
  if (c.empty()) c = "Unknown";
  // A missing msg or request_id gives an empty text, so a refusal without them is still reported
  // under its own code.
  auto text = [&](const char* key) {
    auto it = v->find(key);
    return it != v->end() ? textOf(*it) : std::string();
  };
  if (c == "Success" && status < 400) {
    auto data = v->find("data");
    // With an empty object in place of null, operations can look for fields at once; a missing id
    // is then reported by `firstString`.
    if (data == v->end() || data->is_null()) return json::object();
    return *data;
  }
  // The HTTP status outranks the envelope: "Success" under 502 turns into the code
  // "HttpStatus502", with the envelope's request id kept.
  if (c == "Success") {
    return base::Fail(Error{fmt::format("HttpStatus{}", status),
                            fmt::format("HTTP {} despite envelope code Success", status), text("request_id"), status}
                          .AsError());
  }
  return base::Fail(Error{c, text("msg"), text("request_id"), status}.AsError());
}

// For keys instance_uuid and uuid, {"instance_uuid":null,"uuid":7} gives "7", because null counts
// as absent. {"instance_uuid":"","uuid":"u"} fails, because the empty first value stops the
// search. An empty string as data fails as well.
base::Result<std::string> firstString(const json& data, std::initializer_list<std::string_view> keys) {
  if (data.is_string() && !data.get_ref<const std::string&>().empty()) return data.get<std::string>();
  if (data.is_object()) {
    for (std::string_view k : keys) {
      auto it = data.find(std::string(k));
      if (it == data.end() || it->is_null()) continue;
      std::string t = textOf(*it);
      if (!t.empty()) return t;
      break;  // a present but empty first value ends the search
    }
  }
  std::vector<std::string> names(keys.begin(), keys.end());
  return base::Fail(Error{std::string(kInvalid), "missing one of fields: " + base::Join(names, ", "), "", 0}.AsError());
}

// The initialisers read `o_`, since `options` has been moved from by then. This depends on `o_`
// being declared before the other members: members are initialised in the order of their
// declaration, not of this list.
Client::Client(Options options)
    : o_(std::move(options)),
      base_(base::TrimRight(o_.BaseURL, "/")),
      log_(o_.Log ? *o_.Log : base::DefaultLogger()),
      clock_(o_.clock != nullptr ? o_.clock : &base::SystemClock()) {
  // From here on `o_.HTTP` is set, which is why `do_` uses it without a check.
  if (!o_.HTTP) {
    o_.HTTP = std::make_shared<base::http::Client>(base::http::ClientOptions{
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout)});
  }
}

Client::~Client() = default;

base::Result<json> Client::do_(const base::Context& ctx, std::string_view method, std::string_view path,
                               const base::Values& query, const std::optional<json>& body) const {
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  if (!query.empty()) req.url += "?" + query.Encode();
  req.headers.Set("Authorization", o_.Token);
  req.headers.Set("Accept", "application/json");
  std::optional<std::string> sent;
  if (body) {
    base::Result<std::string> text = base::MarshalJSON(*body);
    if (!text) return base::Fail(text.error());
    // The text as sent is kept for `record`; it stays empty for a request without a body, and the
    // recorded request then has no "body" field.
    sent = *text;
    req.body = *text;
    req.headers.Set("Content-Type", "application/json");
  }
  req.max_body = kMaxBody;
  // Durations come from the steady clock, which changes of the wall clock do not disturb; `clock_`
  // serves only the waits in `get`.
  auto start = std::chrono::steady_clock::now();
  base::Result<base::http::ClientResponse> resp = o_.HTTP->Do(ctx, req);
  if (!resp) return base::Fail(netError(method, path, resp.error()));
  // Recording comes before judging, so refusals and answers that are not JSON are kept too. A
  // request without an answer has already returned above and leaves no files.
  record(method, path, query, sent, resp->status, resp->body);
  base::Result<json> data = parseEnvelope(resp->status, resp->body);
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (data) {
    log_.Debug("autodl request", {{"method", method}, {"path", path}, {"http", resp->status}, {"ms", ms}});
  } else {
    log_.Info("autodl request",
              {{"method", method}, {"path", path}, {"http", resp->status}, {"ms", ms}, {"err", data.error()}});
  }
  return data;
}

// Repeats a request only when it failed with a NetError; a refusal by the service is returned
// after the first attempt.
base::Result<json> Client::get(const base::Context& ctx, std::string_view path, const base::Values& query) const {
  for (size_t attempt = 0;; ++attempt) {
    base::Result<json> r = do_(ctx, "GET", path, query, std::nullopt);
    // `attempt` counts from 0 and there are three waits, so the attempt numbered 3, the fourth,
    // returns its result whatever it is. This check also keeps the index into `kGetWaits` in
    // range.
    if (r || !IsNetError(r.error()) || ctx.Done() || attempt == std::size(kGetWaits)) return r;
    base::Duration wait = kGetWaits[attempt];
    log_.Warn("autodl: GET failed, retrying",
              {{"path", path}, {"attempt", static_cast<int64_t>(attempt + 1)}, {"wait", wait}, {"err", r.error()}});
    // A true result means the wait was cut short. The context's error then becomes the cause of a
    // NetError, so the caller sees both a transport failure and the cancellation.
    if (clock_->Sleep(ctx, wait)) {
      return base::Fail(netError("GET", path, ctx.Err().value_or(base::Error("context canceled"))));
    }
  }
}

base::Result<json> Client::post(const base::Context& ctx, std::string_view path, const json& body) const {
  return do_(ctx, "POST", path, {}, body);
}

// Gathers the objects of all pages in the order received. When one page fails, the pages gathered
// so far are dropped and the error is returned, so a caller does not take part of a list for the
// whole.
base::Result<std::vector<json>> Client::listAll(const base::Context& ctx, std::string_view path) const {
  std::vector<json> kept;
  for (int page = 1; page <= kMaxPages; ++page) {
    base::Result<json> data = post(ctx, path, json{{"page_index", page}, {"page_size", kPageSize}});
    if (!data) return base::Fail(data.error());
    Page p = listPage(*data);
    for (json& item : p.items) {
      if (item.is_object()) kept.push_back(std::move(item));
    }
    // Moving objects out leaves the length of `p.items` as it was, so a page counts as full by
    // what the service sent, non-objects included. Negative values of `total` and `lastPage` are
    // ignored. With a total of 100, page 2 brings `kept` to 100 and ends the walk without asking
    // for an empty page 3.
    bool last = p.items.size() < static_cast<size_t>(kPageSize) ||
                (p.total >= 0 && static_cast<int64_t>(kept.size()) >= p.total) || (p.lastPage >= 0 && page >= p.lastPage);
    if (last) return kept;
  }
  // After 200 pages of 50, at most 10,000 items, the walk ends with a warning and returns what it
  // has as a success.
  log_.Warn("autodl: list stopped at page cap", {{"path", path}, {"pages", kMaxPages}});
  return kept;
}

// Writes the answer first and the request second, under one shared name. It returns nothing: a
// failure is logged and the rest skipped, so recording cannot change the outcome of the request.
void Client::record(std::string_view method, std::string_view path, const base::Values& query,
                    const std::optional<std::string>& body, int status, std::string_view answer) const {
  if (!o_.Record || o_.Record->Dir.empty()) return;
  const Recorder& rec = *o_.Record;
  auto fail = [&](const base::Error& err) {
    log_.Warn("autodl: fixture recording failed", {{"dir", rec.Dir}, {"path", path}, {"err", err}});
  };
  if (base::Status st = base::MkdirAll(rec.Dir, 0700); !st) return fail(st.error());
  const base::Clock& clock = rec.clock != nullptr ? *rec.clock : base::SystemClock();
  std::string_view trimmed = path;
  if (trimmed.starts_with("/api/v1/")) trimmed.remove_prefix(8);
  // The variable `base` does not get in the way of the namespace: a name in front of :: is looked
  // up among namespaces and types only. "/api/v1/dev/instance/pro/power_off" ends up as
  // "dev-instance-pro-power-off".
  std::string base = fmt::format("{}-{}-{}", base::FormatStamp(clock.Now()), base::ToLower(method),
                                 Slug(trimmed, 80).value_or("x"));
  std::string name = base;
  // A placeholder, since the result needs a value before the loop; the first pass replaces it.
  base::Result<base::UniqueFd> fd = base::Fail("unset");
  for (int n = 2;; ++n) {
    // O_EXCL makes creating the file the test for a free name, so two threads or processes
    // recording in the same second cannot take the same one. Only "exists" leads to the next name
    // (-2, -3); any other failure ends the loop and is reported below.
    fd = base::Open(base::Join({rec.Dir, name + ".json"}), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd || !fd.error().Is(base::kExist)) break;
    name = fmt::format("{}-{}", base, n);
  }
  if (!fd) return fail(fd.error());
  if (base::Status st = base::WriteAll(fd->get(), RedactJSON(answer)); !st) return fail(st.error());
  // `release` gives up ownership first, so the descriptor is not closed a second time. The result
  // is checked because a file system may report a failed write only on close.
  if (::close(fd->release()) != 0) return fail(base::Error("close " + name + ".json failed"));

  json req = {{"method", method}, {"path", path}, {"http_status", status}};
  if (!query.empty()) {
    json q = json::object();
    for (const auto& [k, vs] : query.map()) q[k] = base::Join(vs, ",");
    req["query"] = q;
  }
  if (body) {
    base::Result<json> b = base::ParseJSON<json>(*body, {.keep_number_text = true});
    req["body"] = b ? *b : json(*body);
  }
  // The request is redacted as a whole, so secret keys in the query or the body are covered as
  // well. The Authorization header is not among the values passed to this method.
  base::Result<std::string> text = base::MarshalJSON(Redact(req), base::kJSONFile);
  if (!text) return fail(text.error());
  if (base::Status st = base::WriteFileAtomic(base::Join({rec.Dir, name + ".req.json"}), *text, 0600); !st) {
    return fail(st.error());
  }
}

// The operations.

base::Result<Balance> Client::GetBalance(const base::Context& ctx) const {
  // This reads, but goes out as a POST, so unlike the status and snapshot requests it is not
  // repeated after a transport failure. The same holds for the lists.
  base::Result<json> data = post(ctx, "/api/v1/dev/wallet/balance", json::object());
  if (!data) return base::Fail(data.error());
  return parseBalance(*data);
}

base::Result<std::string> Client::CreateInstance(const base::Context& ctx, const CreateRequest& req) const {
  // An error from here does not prove that nothing was rented: the answer may have been lost, or a
  // "Success" may have come without an id.
  base::Result<json> data = post(ctx, "/api/v1/dev/instance/pro/create", json(req.ToJSON()));
  if (!data) return base::Fail(data.error());
  return firstString(*data, {"instance_uuid", "uuid"});
}

base::Result<std::vector<Image>> Client::ListImages(const base::Context& ctx) const {
  base::Result<std::vector<json>> items = listAll(ctx, "/api/v1/dev/instance/pro/image/private/list");
  if (!items) return base::Fail(items.error());
  std::vector<Image> out;
  for (const json& item : *items) out.push_back(parseImage(item));
  return out;
}

base::Result<std::vector<ListItem>> Client::ListInstances(const base::Context& ctx) const {
  base::Result<std::vector<json>> items = listAll(ctx, "/api/v1/dev/instance/pro/list");
  if (!items) return base::Fail(items.error());
  std::vector<ListItem> out;
  for (const json& item : *items) {
    ListItem l = parseListItem(item);
    if (l.InstanceUUID.empty()) {
      // The raw item may carry a root password or a login command.
      std::string raw = base::MarshalJSON(Redact(item)).value_or("");
      log_.Warn("autodl: list item without uuid dropped", {{"raw", raw}});
      continue;
    }
    out.push_back(std::move(l));
  }
  return out;
}

base::Status Client::PowerOff(const base::Context& ctx, const std::string& uuid) const {
  // The answer's data is ignored: a "Success" is all that counts. Powering off a machine that is
  // already off may come back as an error, which `IsAlreadyStopped` recognises.
  base::Result<json> r = post(ctx, "/api/v1/dev/instance/pro/power_off", json{{"instance_uuid", uuid}});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Client::PowerOn(const base::Context& ctx, const std::string& uuid, const std::string& startCommand) const {
  json body = {{"instance_uuid", uuid}, {"payload", "gpu"}};
  if (!startCommand.empty()) body["start_command"] = startCommand;
  base::Result<json> r = post(ctx, "/api/v1/dev/instance/pro/power_on", body);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Client::Release(const base::Context& ctx, const std::string& uuid) const {
  base::Result<json> r = post(ctx, "/api/v1/dev/instance/pro/release", json{{"instance_uuid", uuid}});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::string> Client::SaveImage(const base::Context& ctx, const std::string& uuid,
                                            const std::string& name) const {
  base::Result<json> data =
      post(ctx, "/api/v1/dev/instance/pro/image/save", json{{"instance_uuid", uuid}, {"image_name", name}});
  if (!data) return base::Fail(data.error());
  return firstString(*data, {"image_uuid", "uuid"});
}

base::Result<Snapshot> Client::GetSnapshot(const base::Context& ctx, const std::string& uuid) const {
  base::Values q;
  q.Set("instance_uuid", uuid);
  // With the client's own transport this can take up to 4 x 15 s for the attempts plus 3.5 s of
  // waits, 63.5 s in all, unless the context ends it sooner.
  base::Result<json> data = get(ctx, "/api/v1/dev/instance/pro/snapshot", q);
  if (!data) return base::Fail(data.error());
  return parseSnapshot(*data, uuid);
}

base::Result<Status> Client::GetStatus(const base::Context& ctx, const std::string& uuid) const {
  base::Values q;
  q.Set("instance_uuid", uuid);
  base::Result<json> data = get(ctx, "/api/v1/dev/instance/pro/status", q);
  if (!data) return base::Fail(data.error());
  return ParseStatus(*data);
}

}  // namespace dovrel::autodl
