// Package testkit::accountsite: our stand-in for the account site that binds machines to
// accounts.
//
// Site is a small HTTP server on loopback. It serves what a machine-token check reads: the
// discovery document (GET /.well-known/openid-configuration, whose jwks_uri names the key set)
// and the key set (GET /jwks, RSA keys by kid), and it mints RS256 machine tokens with keys made
// at test time. Tests add and withdraw keys, put odd entries into the key set, point discovery
// elsewhere, make single routes fail (SetFault) and look at every request (Requests).
//
// It binds machines (machines.cc): the device login (a device code whose token polls are
// answered from a script: pending, slow_down, denied, expired, then the token), registration
// with the access token, and pairing tokens the test hands out. A bound machine's key is its
// bearer for the machine's own calls: heartbeats (answered from a script, else ok with the
// offered version), its tunnel (what SetTunnel gives, else one relay-less tunnel), and its
// certificate, signed from its request by the test's certificate authority (SetCA). A revoked
// key is refused 403. Further routes go into files of their own that register with Impl::stub
// (impl.h). The program accountsite serves one site with one key for people trying things by
// hand.
//
// All methods may be called from several threads, also while the server runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http/headers.h"
#include "base/timefmt.h"
#include "testkit/stubserver/stubserver.h"
#include "testkit/tlstest/tlstest.h"

namespace testkit::accountsite {

// How a route misbehaves, and one request as it arrived.
using Fault = testkit::stubserver::Fault;
using LoggedRequest = testkit::stubserver::LoggedRequest;

class Site {
 public:
  struct Options {
    std::string addr = "127.0.0.1:0";
  };

  explicit Site(Options options);
  Site();
  // Stops the server.
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Listens on the address of the options and serves on a thread of its own.
  base::Status Start();
  // Stops serving; later calls do nothing.
  void Stop();
  // Returns the base URL, "http://127.0.0.1:<port>" (empty before Start): the issuer of its
  // tokens.
  std::string URL() const;

  // Makes an RSA key of bits and publishes it in the key set under kid (replacing one so named).
  void AddKey(const std::string& kid, int bits = 2048);
  // Takes kid's key out of the key set; tokens can still be signed with it.
  void Unpublish(const std::string& kid);
  // Returns the public half of kid's key as a key-set entry (kty, kid, use, alg, n, e).
  nlohmann::ordered_json PublicJWK(const std::string& kid) const;
  // Adds an entry to the key set as it stands, after the published keys.
  void AddKeySetEntry(nlohmann::ordered_json entry);
  // Sets the jwks_uri that discovery answers; "" (the start) names URL() + "/jwks".
  void SetKeySetAddress(std::string uri);

  // Returns the claims of a machine token of this site: iss URL(), sub, aud machine, scope
  // "machine", iat and nbf issued, exp issued + ttl.
  nlohmann::ordered_json MachineClaims(const std::string& machine, const std::string& subject,
                                       base::Time issued = base::Now(),
                                       std::chrono::seconds ttl = std::chrono::hours(1)) const;
  // Returns the compact token of header and claims (as given), signed RS256 with kid's key.
  std::string Sign(const std::string& kid, const nlohmann::ordered_json& header,
                   const nlohmann::ordered_json& claims) const;
  // Returns a machine token for machine and subject, valid from now for ttl, signed with kid's
  // key under the header {alg RS256, kid, typ machine+jwt}.
  std::string MachineToken(const std::string& kid, const std::string& machine, const std::string& subject,
                           std::chrono::seconds ttl = std::chrono::hours(1)) const;

  // ---- Binding machines

  // One answer to a device-token poll: a refusal code ("authorization_pending", "slow_down",
  // "access_denied", "expired_token", with interval when not 0), or with code "" the token.
  struct TokenStep {
    std::string code;
    int interval = 0;
  };
  // Sets what the next device-code requests answer (interval and expires_in as sent, 0 included).
  void SetDeviceCode(std::string user_code, int interval, int expires_in);
  // Sets the answers of the coming token polls, in order; once they are used up, polls get the
  // token.
  void ScriptTokens(std::vector<TokenStep> steps);
  // Makes token a pairing token that binds a machine once.
  void AddPairingToken(const std::string& token);
  // Sets the account that bindings bind to.
  void SetAccount(std::string sub, std::string email, std::string name);
  // Binds a machine without a login; returns its key.
  std::string AddMachine(const std::string& machine_id);
  // Returns the keys handed out so far, oldest first.
  std::vector<std::string> Keys() const;
  // Makes a key refused (403) from now on.
  void Revoke(const std::string& api_key);

  // One scripted answer of a heartbeat: a status and body as they are.
  struct Answer {
    int status = 200;
    std::string body;
  };
  // Sets the answers of the coming heartbeats, in order; then heartbeats are answered
  // {"ok":true} with the offered version.
  void ScriptHeartbeats(std::vector<Answer> answers);
  // Offers version ("" offers none) in the unscripted heartbeat answers.
  void OfferVersion(std::string version);

  // Sets the tunnel answer (as JSON); null gives a tunnel without relays for the machine.
  void SetTunnel(nlohmann::ordered_json tunnel);
  // Makes the certificate route sign with ca (null: answer 503), for validity from now.
  void SetCA(const testkit::tlstest::CA* ca, std::chrono::hours validity = std::chrono::hours(24 * 90));
  // Signs the next certificates for these hosts instead of those the request names (empty: as
  // requested).
  void SignFor(std::vector<std::string> hosts);

  // ---- Releases (releases.cc)

  // Sets the answer of GET /api/releases/latest, as it stands; null (the start) answers 404.
  void SetRelease(nlohmann::ordered_json release);
  // How a package is served.
  struct PackageServing {
    bool announce_length = true;  // send Content-Length
    int64_t stall_after = -1;     // when >= 0: send this many bytes, then nothing until the client goes
  };
  // Serves bytes at GET /packages/<name> (URL() + "/packages/<name>").
  void AddPackage(const std::string& name, std::string bytes, PackageServing serving);
  void AddPackage(const std::string& name, std::string bytes) { AddPackage(name, std::move(bytes), {}); }

  // Makes the route (a pattern such as "GET /jwks", or "*" for every route) misbehave.
  void SetFault(std::string route, Fault fault);
  // Removes every fault.
  void ClearFaults();
  // Returns every request received so far, oldest first.
  std::vector<LoggedRequest> Requests() const;
  // Returns the requests that the route matched.
  std::vector<LoggedRequest> RequestsTo(std::string_view route) const;
  // Forgets the requests received so far.
  void ClearRequests();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit::accountsite
