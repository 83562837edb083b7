/*
 * Decides whether a request is answered here, refused or let through, and puts the gate's CORS
 * fields on answers. gateIn and RefuseNow run the same checks in the same order (preflight, ping,
 * token), but gateIn uses Verify, which takes the request's context, while RefuseNow uses
 * VerifyNow, which may return no verdict. A request let through yields a Pass, whose origin and
 * subprotocol are also what GateWriter's constructor takes. ownerBearer must run after gateIn,
 * because gateIn deletes the Authorization field that ownerBearer then fills with the owner's
 * credential.
 */
#include "selfhost/internal/entry/gate.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"

namespace lumbrant::entry {

namespace http = base::http;

namespace {

// The label of the owner mark; the platform server uses the same 17 bytes.
constexpr std::string_view kOwnerMarkLabel = "lumbrant-owner-v1";
// HMAC covers every byte of the label, so a changed label gives marks the other side cannot match.
// This stops an edit that changes the length, but not one that keeps 17 bytes.
static_assert(kOwnerMarkLabel.size() == 17);

// The subprotocol that carries a token, and the one the gate answers in its place.
constexpr std::string_view kBearerProtocol = "bearer.";
constexpr std::string_view kAnswerProtocol = "lumbrant";

// Browsers hide these fields from scripts of another origin unless they are named; "*" would not
// work here, since the answers allow credentials.
constexpr std::string_view kExposed = "Content-Disposition, Content-Length, ETag, Retry-After, X-Request-ID";

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string OwnerMark(std::string_view entry_key) {
  return base::HexEncode(base::HmacSha256(entry_key, kOwnerMarkLabel));
}

void writeJSONError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json err = nlohmann::ordered_json::object();
  err["code"] = code;
  err["message"] = message;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["error"] = std::move(err);
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  // The status is already out, so a body that cannot be encoded becomes an empty object instead of
  // a different status.
  auto text = base::MarshalJSON(body, base::kJSONLine);
  (void)w.Write(text ? *text : "{}\n");
}

std::string subprotocolToken(const http::Request& r) {
  for (const std::string& value : r.headers().Values("Sec-WebSocket-Protocol")) {
    // The field may be repeated and each value may be a list: "chat, bearer.abc" yields "abc". The
    // prefix is matched with its case, and a bare "bearer." yields "", which callers read as no
    // token.
    for (std::string_view entry : base::Split(value, ",")) {
      entry = base::TrimSpace(entry);
      if (entry.starts_with(kBearerProtocol)) return std::string(entry.substr(kBearerProtocol.size()));
    }
  }
  return "";
}

bool isUpgrade(const http::Request& r) { return base::EqualFold(r.Header("Upgrade"), "websocket"); }

// ---------------------------------------------------------------------------------------------
// GateWriter

GateWriter::GateWriter(http::ResponseWriter& w, std::string origin, bool subprotocol, bool own)
    : w_(w), origin_(std::move(origin)), subprotocol_(subprotocol), own_(own) {}

void GateWriter::WriteHeader(int status) {
  // Informational answers pass untouched and leave wrote_ false, so the final status still gets
  // its fields. 101 counts as final because no other status follows it.
  if (status >= 100 && status <= 199 && status != 101) {
    w_.WriteHeader(status);
    return;
  }
  if (!wrote_) {
    wrote_ = true;
    http::Headers& h = w_.header();
    if (!origin_.empty()) {
      if (!own_) {
        // The upstream's own CORS answer says nothing about this entry's origins.
        std::vector<std::string> drop;
        // The names are collected first, since deleting from the fields while looping over them
        // could break the iteration.
        for (const auto& [k, v] : h) {
          if (base::ToLower(k).starts_with("access-control-")) drop.push_back(k);
        }
        for (const auto& k : drop) h.Del(k);
      }
      h.Set("Access-Control-Allow-Origin", origin_);
      // Add keeps a Vary value the upstream set; caches must learn that this answer depends on
      // Origin.
      h.Add("Vary", "Origin");
      h.Set("Access-Control-Expose-Headers", std::string(kExposed));
      h.Set("Access-Control-Allow-Credentials", "true");
    }
    // The protocol answer belongs to a completed switch only.
    if (subprotocol_ && status != 101) h.Del("Sec-WebSocket-Protocol");
  }
  w_.WriteHeader(status);
}

base::Status GateWriter::Write(std::string_view data) {
  // A body without a status means 200. It goes through this class's WriteHeader, because the
  // wrapped writer's own default would send the answer without the gate's fields.
  if (!wrote_) WriteHeader(200);
  return w_.Write(data);
}

base::Status GateWriter::Flush() {
  if (!wrote_) WriteHeader(200);
  return w_.Flush();
}

base::Status GateWriter::WriteFlush(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  return w_.WriteFlush(data);
}

base::Result<std::shared_ptr<http::Stream>> GateWriter::Detach() {
  if (!wrote_) WriteHeader(200);
  return w_.Detach();
}

base::Status GateWriter::DetachBody(std::function<void(std::shared_ptr<http::AsyncBody>)> start) {
  if (!wrote_) WriteHeader(200);
  return w_.DetachBody(std::move(start));
}

// ---------------------------------------------------------------------------------------------
// Gate

Gate::Gate(gate::VerifierConfig verifier, gate::OwnerConfig owner, std::vector<std::string> origins,
           std::string local_origin, base::Logger log)
    : verifier_(std::move(verifier)),
      owner_(std::move(owner)),
      origins_(std::move(origins)),
      local_origin_(std::move(local_origin)),
      log_(std::move(log)) {}

std::shared_ptr<Gate> newGate(const instance::File& file, const base::Logger& log) {
  if (!file.gate) return nullptr;
  const instance::Gate& g = *file.gate;
  return std::make_shared<Gate>(
      gate::VerifierConfig{.issuer = g.issuer, .audience = g.audience, .subject = g.subject},
      gate::OwnerConfig{.backend = file.entry.backend, .service_key_file = g.service_key_file}, g.origins,
      g.local_origin, log);
}

bool Gate::allowedOrigin(std::string_view origin) const {
  origin = trimSlashes(origin);
  if (origin.empty()) return false;
  for (const auto& o : origins_) {
    if (o == origin) return true;
  }
  return false;
}

std::string Gate::machineToken(const http::Request& r, bool* bySubprotocol) {
  *bySubprotocol = false;
  const std::string auth = r.Header("Authorization");
  if (auto [scheme, rest, found] = base::Cut(base::TrimSpace(auth), " "); found && base::EqualFold(scheme, "Bearer")) {
    std::string_view t = base::TrimSpace(rest);
    // Another kind of bearer value, such as a platform token, is not taken: it stays on the
    // request for the upstream, and the subprotocol is still tried.
    if (gate::LooksLikeMachineToken(t)) return std::string(t);
  }
  std::string t = subprotocolToken(r);
  if (!t.empty() && isUpgrade(r)) {
    *bySubprotocol = true;
    return t;
  }
  return "";
}

bool Gate::RefuseNow(const http::Request& r, http::ResponseWriter& w) {
  // The gate's own answers come before any token is looked at.
  const std::string sent = r.Header("Origin");
  const bool allowed = allowedOrigin(sent);
  // These two early returns must match gateIn's conditions, or a preflight or ping carrying a bad
  // token would be refused here instead of answered there.
  if (r.method() == "OPTIONS" && allowed && !r.Header("Access-Control-Request-Method").empty()) return false;
  if (r.path() == kPingPath && (r.method() == "GET" || r.method() == "HEAD")) return false;
  bool bySubprotocol = false;
  std::string token = machineToken(r, &bySubprotocol);
  if (token.empty()) return false;
  std::optional<base::Status> st = verifier_.VerifyNow(token);
  // No value means the keys at hand cannot settle it, so gateIn has to run the full Verify; a good
  // status is no refusal either. Only a definite error is answered here.
  if (!st || *st) return false;
  refuse(w, allowed ? std::string(trimSlashes(sent)) : "", st->error());
  return true;
}

bool Gate::PassesNow(const http::Request& r) {
  bool bySubprotocol = false;
  std::string token = machineToken(r, &bySubprotocol);
  if (token.empty()) return false;
  std::optional<base::Status> st = verifier_.VerifyNow(token);
  return st && *st;
}

void Gate::refuse(http::ResponseWriter& w, const std::string& origin, const base::Error& err) const {
  const bool down = err.Is(gate::kGateUnavailable);
  log_.Debug("entry: gate refused a token", {{"err", err}});
  GateWriter gw(w, origin, false, true);
  writeJSONError(gw, down ? 503 : 401, down ? gate::kGateUnavailable : gate::kInvalidToken, kRefusedToken);
}

std::optional<Pass> Gate::gateIn(http::Request& r, http::ResponseWriter& w) {
  auto& h = r.headers();
  Pass pass;
  const std::string sent = r.Header("Origin");
  const bool allowed = allowedOrigin(sent);
  if (allowed) pass.origin = std::string(trimSlashes(sent));

  if (r.method() == "OPTIONS" && allowed && !r.Header("Access-Control-Request-Method").empty()) {
    GateWriter gw(w, pass.origin, false, true);
    http::Headers& out = gw.header();
    out.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    // The asked-for names are echoed, so a page may send any request field.
    if (std::string asked = r.Header("Access-Control-Request-Headers"); !asked.empty()) {
      out.Set("Access-Control-Allow-Headers", asked);
    }
    out.Set("Access-Control-Max-Age", "600");
    if (r.Header("Access-Control-Request-Private-Network") == "true") {
      out.Set("Access-Control-Allow-Private-Network", "true");
    }
    gw.WriteHeader(204);
    return std::nullopt;
  }

  if (r.path() == kPingPath && (r.method() == "GET" || r.method() == "HEAD")) {
    GateWriter gw(w, pass.origin, false, true);
    gw.header().Set("Content-Type", "application/json");
    gw.header().Set("Cache-Control", "no-store");
    gw.WriteHeader(200);
    if (r.method() == "GET") {
      nlohmann::ordered_json body = nlohmann::ordered_json::object();
      body["machine_id"] = verifier_.Audience();
      body["ok"] = true;
      auto text = base::MarshalJSON(body);
      (void)gw.Write(text ? *text : "{}");
    }
    return std::nullopt;
  }

  bool bySubprotocol = false;
  std::string token = machineToken(r, &bySubprotocol);
  if (token.empty()) return pass;

  if (auto st = verifier_.Verify(r.context(), token); !st) {
    refuse(w, pass.origin, st.error());
    return std::nullopt;
  }
  // Runs for a subprotocol token too, so an Authorization value that was not a machine token is
  // also dropped and cannot compete with the owner's.
  h.Del("Authorization");
  if (bySubprotocol) {
    // The whole field goes, including other protocols offered beside the token. The answer's value
    // is set now, before the upstream has replied; GateWriter removes it again unless the status
    // is 101.
    h.Del("Sec-WebSocket-Protocol");
    pass.subprotocol = true;
    w.header().Set("Sec-WebSocket-Protocol", std::string(kAnswerProtocol));
  }
  if (!local_origin_.empty() && allowed) h.Set("Origin", local_origin_);
  pass.gated = true;
  return pass;
}

bool Gate::ownerBearer(http::ResponseWriter& w, http::Request& r) {
  auto cred = owner_.Credentials(r.context());
  if (!cred) {
    ownerUnavailable(w, cred.error());
    return false;
  }
  r.headers().Set("Authorization", "Bearer " + cred->token);
  return true;
}

void Gate::ownerUnavailable(http::ResponseWriter& w, const base::Error& err) const {
  // A missing owner is an expected state, so it is answered without a log line.
  if (err.Is(gate::kNoOwner)) {
    writeJSONError(w, 503, "owner_not_ready", "实例还没有人登录过，先打开一次实例的页面。");
    return;
  }
  log_.Warn("entry: the owner's credential", {{"err", err}});
  writeJSONError(w, 503, gate::kGateUnavailable, "暂时无法确认身份，请稍后重试。");
}

}  // namespace lumbrant::entry
