// Package testkit::accountsite: our stand-in for the account site that binds machines to
// accounts.
//
// Site is a small HTTP server on loopback. So far it serves what a machine-token check reads: the
// discovery document (GET /.well-known/openid-configuration, whose jwks_uri names the key set)
// and the key set (GET /jwks, RSA keys by kid), and it mints RS256 machine tokens with keys made
// at test time. Tests add and withdraw keys, put odd entries into the key set, point discovery
// elsewhere, make single routes fail (SetFault) and look at every request (Requests). Further
// routes of the site go into files of their own that register with Impl::stub (impl.h). The
// program accountsite serves one site with one key for people trying things by hand.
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
