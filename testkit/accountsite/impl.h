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
  // Serves the routes; holds the request log and the faults.
  testkit::stubserver::Server stub;

  Impl();
};

using Impl = Site::Impl;

// Writes a JSON answer.
void Reply(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& body);

// Route families.
void AddKeyRoutes(Impl& s);

}  // namespace testkit::accountsite
