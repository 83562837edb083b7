// Inside the account-site stand-in: its state, and what route files share.
//
// State lives in Impl, guarded by mu; handlers copy what they need under the lock and never hold
// it while they write an answer. Each family of routes has a file of its own that registers its
// routes with Impl::stub.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/response.h"
#include "testkit/accountsite/accountsite.h"
#include "testkit/stubserver/stubserver.h"

namespace testkit::accountsite {

// A private key made at test time (OpenSSL's, kept out of this header).
struct PrivateKey;

struct Site::Impl {
  Site::Options options;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<PrivateKey>, std::less<>> keys;  // guarded by mu; every key made
  std::vector<std::string> published;                 // guarded by mu; kids in the key set, in order
  std::vector<nlohmann::ordered_json> extra_entries;  // guarded by mu; odd entries after them
  std::string jwks_uri;                               // guarded by mu; "" names the site's /jwks

  // Binding, all guarded by mu.
  std::string user_code = "abcdefgh";
  int interval = 1;
  int expires_in = 600;
  std::vector<Site::TokenStep> token_steps;  // the coming token polls' answers
  std::vector<std::string> pairing_tokens;   // not used yet
  std::string account_sub = "account-1", account_email = "owner@example.com", account_name = "Owner";
  std::map<std::string, std::string> machines;  // api key -> machine id
  std::vector<std::string> key_order;           // api keys, oldest first
  std::vector<std::string> revoked;             // api keys refused from now on
  std::vector<Site::Answer> beats;              // the coming heartbeats' answers
  std::string offer;                            // version offered
  nlohmann::ordered_json tunnel;                // null: the default tunnel
  const testkit::tlstest::CA* ca = nullptr;
  std::chrono::hours validity{24 * 90};
  std::vector<std::string> sign_for;
  // Releases, guarded by mu.
  nlohmann::ordered_json release;  // null: no release
  struct package {
    std::string bytes;
    Site::PackageServing serving;
  };
  std::map<std::string, package> packages;
  // Serves the routes; holds the request log and the faults.
  testkit::stubserver::Server stub;

  Impl();
};

using Impl = Site::Impl;

// Writes a JSON answer.
void Reply(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& body);

// Route families.
void AddKeyRoutes(Impl& s);
void AddMachineRoutes(Impl& s);
void AddReleaseRoutes(Impl& s);

}  // namespace testkit::accountsite
