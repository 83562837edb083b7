/*
 * Sends JSON requests to the account site and sorts the outcome into an answer, a refusal that
 * carries an Error payload, or a failure without one. Client::Do builds, sends and classifies;
 * RequestCert and SendHeartbeat call it with the machine's key and decode the JSON through the
 * record tables. Transient and Unauthorized then judge an error by its payload alone, so that
 * payload must survive any wrapping. ClearRejected ends a binding by deleting the stored key once
 * it was refused.
 */
#include "selfhost/internal/account/client.h"

#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "selfhost/internal/account/credentials.h"

namespace lumbrant::account {

using namespace std::chrono_literals;

namespace {

// Largest answer body read; a longer one is cut there.
constexpr size_t kMaxAnswer = 1 << 20;
// Limit of a certificate request: the site may have to wait for its authority.
constexpr auto kCertLimit = 180s;

// The answer as decoded, before any check: a field the site leaves out keeps its default here, and
// RequestCert rejects those defaults.
struct CertAnswer {
  std::string cert_chain;
  base::Time not_after = base::kZeroTime;
};

const base::Record& recordOf(const CertAnswer*) {
  // Built on the first call and shared afterwards; the language makes this initialization
  // thread-safe. The pointer argument only selects the overload and is not read.
  static const base::Record r("Cert", {
      {"cert_chain", &CertAnswer::cert_chain},
      {"not_after", &CertAnswer::not_after},
  });
  return r;
}

struct BeatAnswer {
  bool ok = false;
  bool revoked = false;
  std::optional<UpdateOffer> update;
};

const base::Record& recordOf(const BeatAnswer*) {
  static const base::Record r("HeartbeatAnswer", {
      {"ok", &BeatAnswer::ok},
      {"revoked", &BeatAnswer::revoked},
      {"update", &BeatAnswer::update},
  });
  return r;
}

// Reads the site's refusal fields from an answer body, when it is such JSON.
bool refusalFields(const std::string& body, std::string* code, int64_t* interval) {
  auto j = base::ParseJSON(body);
  // Text that is not JSON, and JSON that is not an object, leaves both outputs untouched.
  if (!j || !j->is_object()) return false;
  auto e = j->find("error");
  auto i = j->find("interval");
  // Both types are checked before either output is written, so {"error":"x","interval":"7"} yields
  // no code at all. A null counts as absent.
  if ((e != j->end() && !e->is_string() && !e->is_null()) || (i != j->end() && !i->is_number() && !i->is_null())) {
    return false;
  }
  if (e != j->end() && e->is_string()) *code = e->get<std::string>();
  // A fraction is cut toward zero: 7.9 reads as 7.
  if (i != j->end() && i->is_number()) *interval = i->is_number_integer() ? i->get<int64_t>() : static_cast<int64_t>(i->get<double>());
  return true;
}

}  // namespace

const base::Record& recordOf(const Heartbeat*) {
  // The order here is the order of the fields in the request body. remote has no omit flag, so
  // false is sent too.
  static const base::Record r("Heartbeat", {
      {"sessions", &Heartbeat::sessions},
      {"version", &Heartbeat::version},
      {"local_url", &Heartbeat::local_url},
      {"lan_url", &Heartbeat::lan_url, base::kOmitEmpty},
      {"lan_urls", &Heartbeat::lan_urls, base::kOmitEmpty},
      {"remote", &Heartbeat::remote},
      {"remote_url", &Heartbeat::remote_url, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const UpdateOffer*) {
  static const base::Record r("UpdateOffer", {{"version", &UpdateOffer::version}});
  return r;
}

std::string Error::Text() const {
  if (!code.empty()) return "account site: " + code + " (" + std::to_string(status) + ")";
  return "account site: HTTP " + std::to_string(status) + " " + std::string(base::TrimSpace(msg));
}

const Error* RefusalOf(const base::Error& err) { return err.As<Error>(); }

bool Transient(const base::Error& err) {
  const Error* e = RefusalOf(err);
  // Without a payload there was no refusal, so the failure counts as passing. A 200 answer that
  // names an error is a refusal below 500 and is not retried.
  return e == nullptr || e->status >= 500;
}

bool Unauthorized(const base::Error& err) {
  const Error* e = RefusalOf(err);
  return e != nullptr && (e->status == 401 || e->status == 403);
}

base::Status Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                        const nlohmann::ordered_json* body, nlohmann::json* result, std::string_view token,
                        std::chrono::milliseconds limit) const {
  std::string base_url = site;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base::http::ClientRequest req;
  if (body != nullptr) {
    auto r = base::http::ClientRequest::JSON(std::string(method), base_url + std::string(path), *body);
    if (!r) return base::Fail(r.error());
    req = std::move(*r);
  } else {
    req.method = std::string(method);
    req.url = base_url + std::string(path);
    req.headers.Set("Accept", "application/json");
  }
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + std::string(token));
  req.max_body = kMaxAnswer;

  // The limit goes on the context as well, so it also bounds a client given by the caller, which
  // is not built with this limit.
  base::Context bounded = ctx.WithTimeout(limit);
  std::shared_ptr<base::http::Client> client = http;
  // Kept local and not stored in http, so concurrent calls on one Client share no new state.
  if (!client) client = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = limit});
  auto answer = client->Do(bounded, req);
  // Keeps the transport's text but adds a code and no Error payload, which is what makes Transient
  // true for it.
  if (!answer) return base::Fail(base::Error(answer.error().message(), std::string(kUnreachable)).WithCause(answer.error()));

  Error refusal{.status = answer->status};
  const bool fields = refusalFields(answer->body, &refusal.code, &refusal.interval);
  if (answer->status >= 200 && answer->status < 300) {
    // The site may refuse inside a 2xx answer: {"error":"x"} with 200 becomes "account site: x
    // (200)". An empty "error" is still a success.
    if (fields && !refusal.code.empty()) {
      return base::Fail(base::Error(refusal.Text(), std::string(kRefused)).WithPayload(refusal));
    }
    // A caller that wants no result does not need the body to be JSON.
    if (result == nullptr) return base::Ok();
    auto j = base::ParseJSON(answer->body);
    if (!j) return base::Fail(j.error());
    *result = std::move(*j);
    return base::Ok();
  }
  if (!fields) refusal.code.clear();
  // Every status outside 2xx ends here, redirects included. The body is kept untrimmed; only
  // Text() trims it.
  refusal.msg = answer->body;
  return base::Fail(base::Error(refusal.Text(), std::string(kRefused)).WithPayload(refusal));
}

base::Result<IssuedCert> Client::RequestCert(const base::Context& ctx, std::string_view csr) const {
  nlohmann::ordered_json body = {{"csr", csr}};
  nlohmann::json answer;
  if (auto s = Do(ctx, "POST", "/api/machines/me/cert", &body, &answer, api_key, kCertLimit); !s) {
    return base::Fail(s.error());
  }
  auto got = base::ReadRecord<CertAnswer>(answer);
  if (!got) return base::Fail(got.error());
  // Decoding accepts missing fields, so completeness is checked here. This error has no payload
  // and therefore counts as transient.
  if (got->cert_chain.empty() || base::IsZero(got->not_after)) {
    return base::Fail("account site: incomplete certificate answer");
  }
  return IssuedCert{.cert_chain = std::move(got->cert_chain), .not_after = got->not_after};
}

base::Result<HeartbeatAnswer> Client::SendHeartbeat(const base::Context& ctx, const Heartbeat& beat) const {
  auto body = base::WriteRecord(beat);
  nlohmann::json answer;
  if (auto s = Do(ctx, "POST", "/api/machines/heartbeat", &body, &answer, api_key); !s) return base::Fail(s.error());
  auto got = base::ReadRecord<BeatAnswer>(answer);
  if (!got) return base::Fail(got.error());
  HeartbeatAnswer out{.revoked = got->revoked};
  // Dropping an offer without a version lets callers test update alone.
  if (got->update && !got->update->version.empty()) out.update = std::move(got->update);
  return out;
}

bool ClearRejected(const std::string& path, std::string_view refused_key) {
  auto held = LoadCredentials(path);
  // An incomplete file does not load, so a held key is not empty and an empty refused_key matches
  // nothing.
  if (!held || held->api_key != refused_key) return false;
  return static_cast<bool>(base::Remove(path));
}

}  // namespace lumbrant::account
