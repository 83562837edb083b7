// The request core of the account site: one JSON request at a time, with the site's own way of
// refusing (an answer {"error": <code>, "interval": <seconds>}, in any status), and the machine's
// own calls that both programs make: the certificate and the heartbeat.
//
// A Client is a small value; lumbrantd makes a fresh one for each use. Its methods may be called
// from several threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace base {
class Record;
}  // namespace base

namespace base::http {
class Client;
}  // namespace base::http

namespace lumbrant::account {

// Code of the errors that carry an Error payload: the account site refused a request.
inline constexpr std::string_view kRefused = "account_refused";
// Code of the errors of a request that got no answer (the site unreachable, a time-out); the text
// is the transport's own.
inline constexpr std::string_view kUnreachable = "account_unreachable";

// The account site's refusal of one request (the payload of a kRefused error).
struct Error {
  int status = 0;        // the answer's HTTP status
  std::string code;      // the answer's "error"; "" when it has none
  std::string msg;       // outside 2xx: the whole answer body (at most 1 MiB); "" for a 2xx answer
  int64_t interval = 0;  // the answer's "interval" in seconds; 0 when absent

  // Returns "account site: <code> (<status>)", or without a code "account site: HTTP <status>
  // <msg without surrounding white space>".
  std::string Text() const;
};

// Returns the refusal in err's chain, or null when err is not one.
const Error* RefusalOf(const base::Error& err);

// Returns true for an error worth one quick retry: a refusal with a status of 500 or more, or any
// failure that is not a refusal (no answer, a time-out, an answer that does not decode).
bool Transient(const base::Error& err);

// Returns true for a refusal with status 401 or 403: the site no longer takes this machine's key.
bool Unauthorized(const base::Error& err);

// The certificate the site issued: the PEM chain (leaf first) and the leaf's expiry.
struct IssuedCert {
  std::string cert_chain;
  base::Time not_after = base::kZeroTime;
};

// An update the site offers.
struct UpdateOffer {
  std::string version;
};

// What a heartbeat reports.
struct Heartbeat {
  int sessions = 0;  // live terminal sessions
  std::string version;
  std::string local_url;
  std::string lan_url;  // omitted when empty
  std::vector<std::string> lan_urls;  // omitted when empty
  bool remote = false;
  std::string remote_url;  // omitted when empty
};

// The site's answer to a heartbeat.
struct HeartbeatAnswer {
  bool revoked = false;               // the site no longer knows this machine
  std::optional<UpdateOffer> update;  // set only when it names a version
};

const base::Record& recordOf(const UpdateOffer*);
const base::Record& recordOf(const Heartbeat*);

// One account site, as one machine (or nobody yet) talks to it.
class Client {
 public:
  std::string site;     // base URL; trailing "/" are cut before a path is appended
  std::string api_key;  // the machine's key: the bearer of its own calls; "" before a binding
  // The HTTP client; null: a fresh one with a 30 s limit per request (180 s for RequestCert).
  std::shared_ptr<base::http::Client> http;
  // The unit of the device flow's waits (the site's numbers are seconds); tests shorten it.
  std::chrono::milliseconds poll_unit = std::chrono::seconds(1);

  // Sends one JSON request: body (none when null) to path with the bearer token (none when
  // empty); decodes a 2xx answer into *result (when given). A refusal is a kRefused error with an
  // Error payload whose text is Error::Text(); a failure without an answer is returned unchanged.
  base::Status Do(const base::Context& ctx, std::string_view method, std::string_view path,
                  const nlohmann::ordered_json* body, nlohmann::json* result, std::string_view token,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Asks for a certificate for the PEM request csr (POST /api/machines/me/cert, 180 s at most).
  // An answer without a chain or an expiry is "account site: incomplete certificate answer".
  base::Result<IssuedCert> RequestCert(const base::Context& ctx, std::string_view csr) const;

  // Sends one heartbeat (POST /api/machines/heartbeat).
  base::Result<HeartbeatAnswer> SendHeartbeat(const base::Context& ctx, const Heartbeat& beat) const;
};

// Deletes the credentials file at path when it still holds the refused key; true when it was
// deleted. A file that does not load, or holds another key (the machine was bound again), stays.
bool ClearRejected(const std::string& path, std::string_view refused_key);

}  // namespace lumbrant::account
