// Binding machines: the device login, registration, pairing, and the bound machine's own calls
// (heartbeat, tunnel, certificate).
#include <algorithm>

#include "base/json.h"
#include "base/random.h"
#include "testkit/accountsite/impl.h"

namespace testkit::accountsite {

using ojson = nlohmann::ordered_json;
using base::http::Request;
using base::http::ResponseWriter;

namespace {

// Answers {"error": code}; an interval of 0 is left out of the body rather than sent as 0.
void refuse(ResponseWriter& w, int status, const std::string& code, int interval = 0) {
  ojson body = {{"error", code}};
  if (interval != 0) body["interval"] = interval;
  Reply(w, status, body);
}

// Returns the parsed body, or null after answering 400.
std::optional<nlohmann::json> bodyOf(ResponseWriter& w, const std::string& body) {
  auto j = base::ParseJSON(body);
  // Valid JSON that is not an object, such as [], is refused too. The answer has then been
  // written, so callers must return at once.
  if (!j || !j->is_object()) {
    refuse(w, 400, "invalid_request");
    return std::nullopt;
  }
  return *j;
}

// Gives "" for a missing field and for one that is not a string, so callers cannot tell these from
// an empty string.
std::string field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The scheme is matched exactly, including case and the one blank; anything else counts as no
// credential.
std::string bearer(const Request& r) {
  std::string h = r.Header("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : "";
}

// Binds machine_id under a new key and answers the registration. Caller holds s.mu.
ojson bindLocked(Impl& s, const std::string& machine_id, const std::string& machine_name) {
  // Each binding makes a new key and leaves earlier ones alone, so a machine id bound twice has
  // two working keys.
  std::string key = "lbm_" + base::RandomHex(16);
  s.machines[key] = machine_id;
  s.key_order.push_back(key);
  return ojson{{"api_key", key},
               {"account_sub", s.account_sub},
               {"account", {{"sub", s.account_sub}, {"email", s.account_email}, {"name", s.account_name}}},
               {"machine", {{"id", machine_id}, {"name", machine_name}}}};
}

// Returns the machine id of the request's key, or "" after refusing it.
std::string machineOf(Impl& s, const Request& r, ResponseWriter& w) {
  const std::string key = bearer(r);
  std::lock_guard lock(s.mu);
  // Revoke leaves the key in machines, so this test must come before the lookup; otherwise a
  // revoked key would still be accepted.
  if (std::find(s.revoked.begin(), s.revoked.end(), key) != s.revoked.end()) {
    refuse(w, 403, "machine_revoked");
    return "";
  }
  auto it = s.machines.find(key);
  if (key.empty() || it == s.machines.end()) {
    refuse(w, 401, "unauthorized");
    return "";
  }
  return it->second;
}

// The body only has to be a JSON object. The device code is not remembered, so deviceToken takes
// any non-empty one.
void deviceCode(Impl& s, ResponseWriter& w, const std::string& body) {
  auto j = bodyOf(w, body);
  if (!j) return;
  const std::string url = s.stub.URL() + "/device";
  std::lock_guard lock(s.mu);
  Reply(w, 200,
        ojson{{"device_code", "dc_" + base::RandomHex(8)},
              {"user_code", s.user_code},
              {"verification_uri", url},
              {"verification_uri_complete", url + "?code=" + s.user_code},
              {"expires_in", s.expires_in},
              {"interval", s.interval}});
}

void deviceToken(Impl& s, ResponseWriter& w, const std::string& body) {
  auto j = bodyOf(w, body);
  if (!j) return;
  // Checked before the script is touched, so a malformed poll uses up no scripted step.
  if (field(*j, "grant_type") != "urn:ietf:params:oauth:grant-type:device_code" || field(*j, "device_code").empty()) {
    refuse(w, 400, "invalid_grant");
    return;
  }
  // The default step has an empty code, which means success, so an exhausted script grants the
  // token. With the steps authorization_pending and slow_down (interval 5), the first poll gets
  // 400, the second 400 with interval 5, and the third the token.
  Site::TokenStep step;
  {
    std::lock_guard lock(s.mu);
    if (!s.token_steps.empty()) {
      step = s.token_steps.front();
      s.token_steps.erase(s.token_steps.begin());
    }
  }
  if (!step.code.empty()) {
    refuse(w, 400, step.code, step.interval);
    return;
  }
  // The token is not stored; registerMachine recognises it by the "at_" prefix alone.
  Reply(w, 200, ojson{{"access_token", "at_" + base::RandomHex(8)}, {"token_type", "Bearer"}});
}

void registerMachine(Impl& s, const Request& r, ResponseWriter& w, const std::string& body) {
  auto j = bodyOf(w, body);
  if (!j) return;
  if (!bearer(r).starts_with("at_")) {
    refuse(w, 401, "unauthorized");
    return;
  }
  std::lock_guard lock(s.mu);
  Reply(w, 200, bindLocked(s, field(*j, "machine_id"), field(*j, "machine_name")));
}

void exchange(Impl& s, ResponseWriter& w, const std::string& body) {
  auto j = bodyOf(w, body);
  if (!j) return;
  // Finding, erasing and binding happen under one lock, so two exchanges racing for the same token
  // cannot both bind a machine.
  std::lock_guard lock(s.mu);
  auto it = std::find(s.pairing_tokens.begin(), s.pairing_tokens.end(), field(*j, "token"));
  if (it == s.pairing_tokens.end()) {
    refuse(w, 400, "invalid_token");
    return;
  }
  s.pairing_tokens.erase(it);
  Reply(w, 200, bindLocked(s, field(*j, "machine_id"), field(*j, "machine_name")));
}

void heartbeat(Impl& s, const Request& r, ResponseWriter& w) {
  // Status 0 marks "nothing scripted"; the type's own default of 200 would look like a scripted
  // answer.
  Site::Answer answer{.status = 0};
  {
    std::lock_guard lock(s.mu);
    if (!s.beats.empty()) {
      answer = s.beats.front();
      s.beats.erase(s.beats.begin());
    }
  }
  // A scripted answer goes out before the key is looked at, so it also reaches callers with an
  // unknown or revoked key.
  if (answer.status != 0) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(answer.status);
    (void)w.Write(answer.body);
    return;
  }
  // machineOf locks s.mu itself and the mutex is not recursive, so it has to return before the
  // lock below is taken.
  if (machineOf(s, r, w).empty()) return;
  ojson out = {{"ok", true}};
  std::lock_guard lock(s.mu);
  if (!s.offer.empty()) out["update"] = {{"version", s.offer}};
  Reply(w, 200, out);
}

void tunnel(Impl& s, const Request& r, ResponseWriter& w) {
  const std::string machine = machineOf(s, r, w);
  if (machine.empty()) return;
  std::lock_guard lock(s.mu);
  if (!s.tunnel.is_null()) {
    Reply(w, 200, s.tunnel);
    return;
  }
  // Takes at most the first eight characters of the id: "machine-1" gives "m-machine-". Ids that
  // agree in those characters share a subdomain.
  const std::string sub = "m-" + machine.substr(0, std::min<size_t>(8, machine.size()));
  Reply(w, 200,
        ojson{{"server", "127.0.0.1"},
              {"port", 7000},
              {"token", "frp-" + machine},
              {"user", machine},
              {"subdomain", sub},
              {"url", "https://" + sub + ".relay.test"},
              {"tls", true}});
}

void certificate(Impl& s, const Request& r, ResponseWriter& w, const std::string& body) {
  // The key is checked before the body, so a bad key with a bad body is answered 401 or 403, not
  // 400.
  if (machineOf(s, r, w).empty()) return;
  auto j = bodyOf(w, body);
  if (!j) return;
  const testkit::tlstest::CA* ca;
  std::chrono::hours validity;
  std::vector<std::string> hosts;
  {
    // Copies the settings so that signing runs without the lock. Only the pointer to the authority
    // is copied, so the authority itself must outlive the request.
    std::lock_guard lock(s.mu);
    ca = s.ca;
    validity = s.validity;
    hosts = s.sign_for;
  }
  if (ca == nullptr) {
    refuse(w, 503, "cert_unavailable");
    return;
  }
  // Computed once, so the expiry asked of the authority and the one reported in the answer come
  // from the same instant.
  const base::Time not_after = base::Now() + validity;
  auto chain = ca->SignCSR(field(*j, "csr"), not_after, hosts);
  if (!chain) {
    refuse(w, 400, "invalid_csr");
    return;
  }
  // Whole seconds: certificates carry no fractions.
  const auto secs = std::chrono::floor<std::chrono::seconds>(not_after);
  Reply(w, 200, ojson{{"cert_chain", *chain}, {"not_after", base::FormatRFC3339(secs, base::Zone::kUTC)}});
}

}  // namespace

// The handlers keep a reference to s, so it must stay alive for as long as the server can call
// them.
void AddMachineRoutes(Impl& s) {
  s.stub.Route("POST /api/device/code",
               [&s](Request&, ResponseWriter& w, const std::string& body) { deviceCode(s, w, body); });
  s.stub.Route("POST /api/device/token",
               [&s](Request&, ResponseWriter& w, const std::string& body) { deviceToken(s, w, body); });
  s.stub.Route("POST /api/machines/register",
               [&s](Request& r, ResponseWriter& w, const std::string& body) { registerMachine(s, r, w, body); });
  s.stub.Route("POST /api/pairing/exchange",
               [&s](Request&, ResponseWriter& w, const std::string& body) { exchange(s, w, body); });
  s.stub.Route("POST /api/machines/heartbeat",
               [&s](Request& r, ResponseWriter& w, const std::string&) { heartbeat(s, r, w); });
  s.stub.Route("GET /api/machines/me/tunnel", [&s](Request& r, ResponseWriter& w, const std::string&) { tunnel(s, r, w); });
  s.stub.Route("POST /api/machines/me/cert",
               [&s](Request& r, ResponseWriter& w, const std::string& body) { certificate(s, r, w, body); });
}

void Site::SetDeviceCode(std::string user_code, int interval, int expires_in) {
  std::lock_guard lock(impl_->mu);
  impl_->user_code = std::move(user_code);
  impl_->interval = interval;
  impl_->expires_in = expires_in;
}

// Replaces whatever is left of an earlier script instead of adding to it.
void Site::ScriptTokens(std::vector<TokenStep> steps) {
  std::lock_guard lock(impl_->mu);
  impl_->token_steps = std::move(steps);
}

// Adding the same token twice stores it twice, and each copy is good for one binding.
void Site::AddPairingToken(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->pairing_tokens.push_back(token);
}

void Site::SetAccount(std::string sub, std::string email, std::string name) {
  std::lock_guard lock(impl_->mu);
  impl_->account_sub = std::move(sub);
  impl_->account_email = std::move(email);
  impl_->account_name = std::move(name);
}

// Uses the same bindLocked as the routes, so the key also appears in Keys() and is accepted by the
// machine's calls. The name "box" goes only into the answer, which is dropped here.
std::string Site::AddMachine(const std::string& machine_id) {
  std::lock_guard lock(impl_->mu);
  return bindLocked(*impl_, machine_id, "box")["api_key"].get<std::string>();
}

std::vector<std::string> Site::Keys() const {
  std::lock_guard lock(impl_->mu);
  return impl_->key_order;
}

// The key stays in Keys(). One that was never handed out can be revoked too, and then gets 403
// instead of 401.
void Site::Revoke(const std::string& api_key) {
  std::lock_guard lock(impl_->mu);
  impl_->revoked.push_back(api_key);
}

void Site::ScriptHeartbeats(std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mu);
  impl_->beats = std::move(answers);
}

// Scripted heartbeats are sent as they are, so the offer shows only once the script is used up.
void Site::OfferVersion(std::string version) {
  std::lock_guard lock(impl_->mu);
  impl_->offer = std::move(version);
}

void Site::SetTunnel(nlohmann::ordered_json tunnel) {
  std::lock_guard lock(impl_->mu);
  impl_->tunnel = std::move(tunnel);
}

// The authority is borrowed, not copied: the caller keeps it alive while certificates may be
// requested, or sets null first.
void Site::SetCA(const testkit::tlstest::CA* ca, std::chrono::hours validity) {
  std::lock_guard lock(impl_->mu);
  impl_->ca = ca;
  impl_->validity = validity;
}

void Site::SignFor(std::vector<std::string> hosts) {
  std::lock_guard lock(impl_->mu);
  impl_->sign_for = std::move(hosts);
}

}  // namespace testkit::accountsite
