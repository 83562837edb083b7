// Package lumbrant::gate: what the entry needs to let a machine token act as the instance owner.
//
// Verifier decides whether a machine token is good for this machine: a compact JSON Web Token
// signed with RS256 by the account site for one machine (the audience) of one account (the
// subject), with the scope "machine" and a time window. The site's public keys come from its key
// set, found through its discovery document, and are kept by key id; a key id missing from the
// cache causes at most one fetch every 30 s (every 5 s after a failed one). Owner (owner.h)
// supplies the owner's platform token and e-mail for requests that passed.
//
// All methods of Verifier may be called from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/timefmt.h"

namespace lumbrant::gate {

// Codes of the verifier's errors. A refused token is kInvalidToken; keys that cannot be had
// (the account site does not answer) are kGateUnavailable. The error's text is the code, ": "
// and a message in English.
inline constexpr std::string_view kInvalidToken = "invalid_token";
inline constexpr std::string_view kGateUnavailable = "gate_unavailable";

// Fetches one address for the verifier: the answer, or an error when none came.
using Getter = std::function<base::Result<base::http::ClientResponse>(const base::Context& ctx, const std::string& url)>;

// Settings of a Verifier.
struct VerifierConfig {
  std::string issuer;    // base URL of the account site; trailing "/" are cut
  std::string audience;  // this machine's id; a token must name it in aud
  std::string subject;   // the account that owns the machine; a token's sub must equal it
  Getter get;            // null: an HTTP client with a 10 s limit
  std::function<base::Time()> now;  // null: the system clock
};

// An RSA public key of the account site (OpenSSL's, kept out of this header).
struct PublicKey;

// Checks machine tokens against the account site's keys.
class Verifier {
 public:
  // Applies the defaults of VerifierConfig; never fails.
  explicit Verifier(VerifierConfig cfg);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Returns Ok when token is a good machine token for this machine, else an error coded
  // kInvalidToken or kGateUnavailable. ctx bounds the caller's wait, never a key fetch that other
  // callers may be waiting for.
  base::Status Verify(const base::Context& ctx, std::string_view token);

  // Returns what Verify would, when that can be told without waiting: with the keys at hand, or
  // the outcome of a recent fetch that is not to be repeated yet. nullopt when only a key fetch
  // can tell. Never blocks (an event loop asks it about a request's head).
  std::optional<base::Status> VerifyNow(std::string_view token);

  // Returns the machine id that tokens must name.
  const std::string& Audience() const { return cfg_.audience; }

  // Refuses every later token: the account site no longer knows this machine. Final.
  void Disable();

 private:
  using KeyMap = std::map<std::string, std::shared_ptr<const PublicKey>, std::less<>>;

  // Verify, or VerifyNow when ctx is null.
  std::optional<base::Status> check(const base::Context* ctx, std::string_view token);
  // Returns the key for kid when it can be had without a fetch: the cached key, or the error of
  // a recent attempt; nullopt when a fetch is due.
  std::optional<base::Result<std::shared_ptr<const PublicKey>>> keyNow(std::string_view kid);
  // Returns the cached key for kid (the only key when kid is empty and one is cached), or null.
  std::shared_ptr<const PublicKey> cached(std::string_view kid);
  // cached with mu_ held.
  std::shared_ptr<const PublicKey> cachedLocked(std::string_view kid) const;
  // Returns the key for kid, fetching the key set when it is missing and no recent attempt
  // forbids it.
  base::Result<std::shared_ptr<const PublicKey>> key(const base::Context& ctx, std::string_view kid);
  // Fetches the key set (discovery first); fails when it holds no usable key.
  base::Result<KeyMap> fetchKeys(const base::Context& ctx);
  // Fetches url and parses its JSON answer.
  base::Result<nlohmann::json> getJSON(const base::Context& ctx, const std::string& url);

  VerifierConfig cfg_;
  std::unique_ptr<base::http::Client> client_;  // set when cfg_.get was null

  // Held across a key fetch, so that callers missing the same key wait for one fetch. Taken
  // before mu_, never after.
  std::mutex fetch_mu_;
  // Guards the fields below; never held across a network call.
  std::mutex mu_;
  KeyMap keys_;                          // replaced whole by each successful fetch
  base::Time fetched_ = base::kZeroTime;  // last fetch attempt; kZeroTime before the first
  std::optional<base::Error> fetch_err_;  // error of the last attempt
  bool disabled_ = false;
  // Tokens that passed, with the key that signed them and their expiry (seconds): a token seen
  // again skips the signature while that key is still the cached one.
  struct goodToken {
    std::string kid;
    std::shared_ptr<const PublicKey> key;
    int64_t exp = 0;
  };
  std::map<std::string, goodToken, std::less<>> good_;
};

// Returns true iff text has the shape of a machine token: three dot-separated parts of which the
// first is a JSON object naming alg RS256. Cheap: no signature is looked at. The entry uses it to
// tell machine tokens from the platform's own bearer tokens.
bool LooksLikeMachineToken(std::string_view text);

// Returns true iff the key set address that a discovery document names may be used for the
// issuer: an http(s) address on the issuer's own host that keeps https when the issuer has it. A
// loopback issuer (a site on this machine) may name any http(s) address.
bool KeySetAddressAllowed(std::string_view issuer, std::string_view jwks_uri);

}  // namespace lumbrant::gate
