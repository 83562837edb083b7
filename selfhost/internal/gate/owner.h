// The instance owner's credentials, for requests that passed the entry's token gate.
//
// A gated request acts as the owner: the entry sends the owner's platform token to dovreld as the
// bearer credential and signs the browser in to Gitea with the owner's e-mail. Owner obtains both
// from the platform server with the instance's service key (a token named "lumbrant gate" that
// lives 7 days, then GET /api/me for the e-mail) and answers them from memory for 6 days, so that
// gated requests rarely wait. Nothing is retried inside a call; the next request tries again.
//
// Credentials and Forget may be called from several threads; they wait for one another, so while
// one call mints, the others wait and then find the fresh token.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/timefmt.h"

namespace lumbrant::gate {

// Code of the error Credentials gives while the instance has no owner: nobody has logged in to
// the instance yet. Its text is "the instance has no owner yet".
inline constexpr std::string_view kNoOwner = "no_owner";

// Returns the error of an instance without an owner (code kNoOwner).
base::Error ErrNoOwner();

// What a gated request acts with.
struct Credential {
  std::string token;  // the owner's platform token
  std::string email;  // the owner's e-mail
};

// Settings of an Owner.
struct OwnerConfig {
  std::string backend;           // host:port of the platform server, plain HTTP
  std::string service_key_file;  // file holding the service key
  const base::http::Client* http = nullptr;  // null: a client with a 15 s limit per call
  std::function<base::Time()> now;            // null: the system clock
};

// The owner's credentials, minted on demand and kept in memory.
class Owner {
 public:
  explicit Owner(OwnerConfig cfg);
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Returns the owner's token and e-mail: the kept ones while younger than 6 days, else fresh
  // ones from the platform server. Errors: reading the service key file, ErrNoOwner, a refused
  // or failed call ("POST /api/dovrel/internal/lumbrant/daemon-token: HTTP 500"), "the backend
  // gave no token", "the backend knows no email for the owner". A failure keeps nothing.
  base::Result<Credential> Credentials(const base::Context& ctx);

  // Drops the kept credentials when token is the kept token (dovreld refused it); otherwise does
  // nothing.
  void Forget(std::string_view token);

 private:
  // Sends one request and decodes a 2xx answer into *out; other statuses are errors naming the
  // method, the path and the status.
  base::Status call(const base::Context& ctx, const base::http::ClientRequest& req, std::string_view path,
                    nlohmann::json* out);

  OwnerConfig cfg_;
  std::unique_ptr<base::http::Client> client_;  // set when cfg_.http was null

  // Held for a whole Credentials call, network calls included.
  std::mutex mu_;
  std::string token_;  // empty: nothing kept
  std::string email_;
  base::Time minted_ = base::kZeroTime;
};

}  // namespace lumbrant::gate
