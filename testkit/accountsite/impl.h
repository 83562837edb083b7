// Inside the account-site stand-in: its state, and what route files share.
//
// State lives in Impl, guarded by mu; handlers copy what they need under the lock and never hold
// it while they write an answer. Each family of routes has a file of its own that registers its
// routes with Impl::Route.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "testkit/accountsite/accountsite.h"

namespace testkit::accountsite {

// A private key made at test time (OpenSSL's, kept out of this header).
struct PrivateKey;

struct Site::Impl {
  Site::Options options;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<PrivateKey>, std::less<>> keys;  // guarded by mu; every key made
  std::vector<std::string> published;              // guarded by mu; kids in the key set, in order
  std::vector<nlohmann::ordered_json> extra_entries;  // guarded by mu; odd entries after them
  std::string jwks_uri;                            // guarded by mu; "" names url + "/jwks"
  std::vector<LoggedRequest> log;                  // guarded by mu
  std::map<std::string, Fault, std::less<>> faults;  // guarded by mu; by route or "*"

  base::http::Router router;
  std::unique_ptr<base::http::Server> server;  // null before Start and after Stop
  std::thread serve_thread;
  std::string url;

  Impl();

  // Registers a route: requests are logged, meet the route's fault, then reach the handler with
  // the request body read (up to 1 MiB).
  void Route(std::string pattern,
             std::function<void(Impl&, base::http::Request&, base::http::ResponseWriter&, const std::string& body)> handler);
};

using Impl = Site::Impl;

// Writes a JSON answer.
void Reply(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& body);

// Route families.
void AddKeyRoutes(Impl& s);

}  // namespace testkit::accountsite
