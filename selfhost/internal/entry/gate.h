// The entry's token gate: machine tokens of the account site let a browser or program use the
// instance as its owner, also from pages of other allowed origins and over the remote listener.
//
// For every request of the entry, before routing, the gate answers CORS preflights from allowed
// origins, answers the ping route /api/lumbrant/ping, and takes a machine token from
// Authorization ("Bearer <token>") or, on a WebSocket upgrade, from the subprotocol
// "bearer.<token>". A token the verifier accepts lets the request through as gated (it then
// travels as the owner: the owner's platform token to dovreld, the owner's Gitea sign-in, the
// owner mark to the platform server); a refused one is answered 401 (503 when the signing keys
// cannot be had). Requests without a machine token pass ungated with their own credentials.
// Answers for an allowed origin carry the gate's CORS headers instead of the upstream's.
//
// One Gate serves every listener of the process; its methods may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/log.h"
#include "selfhost/internal/gate/owner.h"
#include "selfhost/internal/gate/verifier.h"
#include "selfhost/internal/instance/instance.h"

namespace lumbrant::entry {

// The ping route, answered by the gate itself.
inline constexpr std::string_view kPingPath = "/api/lumbrant/ping";
// The message of a refused machine token (401 invalid_token or 503 gate_unavailable).
inline constexpr std::string_view kRefusedToken = "机器令牌无效或已过期，请重新进入这台机器。";

// What the gate decided for a request it let through.
struct Pass {
  bool gated = false;        // a machine token was accepted: the request acts as the owner
  std::string origin;        // the request's origin when it is allowed, else ""
  bool subprotocol = false;  // the token came as a subprotocol; a 101 names "lumbrant"
};

// The gate of one process.
class Gate {
 public:
  // Builds the verifier and the owner from their settings. origins are compared as written
  // (scheme, host and port, without a trailing slash); local_origin may be empty.
  Gate(gate::VerifierConfig verifier, gate::OwnerConfig owner, std::vector<std::string> origins,
       std::string local_origin, base::Logger log);

  // Returns the machine-token verifier (a revocation disables it).
  gate::Verifier& verifier() { return verifier_; }
  // Returns the owner's credentials.
  gate::Owner& owner() { return owner_; }

  // Decides for one request: nullopt when the gate has answered it (preflight, ping, refused
  // token); else how it passes. A gated request has lost its machine token (Authorization or
  // Sec-WebSocket-Protocol) and, from an allowed origin, carries the local origin as Origin.
  std::optional<Pass> gateIn(base::http::Request& r, base::http::ResponseWriter& w);

  // Answers the request on w as gateIn would and returns true when the gate refuses its machine
  // token from the keys at hand; false (nothing written) otherwise, a token that needs the
  // signing keys fetched included. Never blocks: the server asks it about a request's head, so
  // that a refused request costs no body bytes and no thread.
  bool RefuseNow(const base::http::Request& r, base::http::ResponseWriter& w);
  // Returns true iff the request carries a machine token that the verifier accepts from the
  // keys at hand. Never blocks.
  bool PassesNow(const base::http::Request& r);

  // Returns true iff origin, trailing "/" cut, is one of the allowed origins (never "").
  bool allowedOrigin(std::string_view origin) const;

  // Sets r's Authorization to the owner's platform token and returns true; when the owner's
  // credentials cannot be had, answers with ownerUnavailable and returns false.
  bool ownerBearer(base::http::ResponseWriter& w, base::http::Request& r);

  // Answers 503 when the owner's credentials cannot be had: owner_not_ready while nobody has
  // logged in to the instance, else gate_unavailable (logged).
  void ownerUnavailable(base::http::ResponseWriter& w, const base::Error& err) const;

 private:
  // Writes the answer to a refused machine token (401, or 503 when the keys cannot be had).
  void refuse(base::http::ResponseWriter& w, const std::string& origin, const base::Error& err) const;
  // Returns the request's machine token (bearer, or the subprotocol of an upgrade), or "".
  static std::string machineToken(const base::http::Request& r, bool* bySubprotocol);

  gate::Verifier verifier_;
  gate::Owner owner_;
  const std::vector<std::string> origins_;
  const std::string local_origin_;
  const base::Logger log_;
};

// Returns the gate of the instance file, or null when the file has no gate section. The owner
// mints with the entry's backend address and the gate's service key file.
std::shared_ptr<Gate> newGate(const instance::File& file, const base::Logger& log);

// Returns the owner mark of the entry key: HMAC-SHA256 under the key over a fixed label, as 64
// lower-case hex digits. The platform server, holding the same key and label, takes a request
// carrying it in X-Lumbrant-Owner as one that a gate let through.
std::string OwnerMark(std::string_view entry_key);

// Writes the gate's error answer {"error":{"code":code,"message":message}} and a newline, with
// Cache-Control no-store.
void writeJSONError(base::http::ResponseWriter& w, int status, std::string_view code, std::string_view message);

// Returns the token of the first "bearer.<token>" entry of Sec-WebSocket-Protocol, or "".
std::string subprotocolToken(const base::http::Request& r);

// Returns true iff the request asks for a WebSocket (Upgrade: websocket, any case).
bool isUpgrade(const base::http::Request& r);

// The writer the gate hands on for answers to allowed origins and for subprotocol tokens. When
// the status goes out (the first that is not informational, 101 included), it replaces the
// upstream's Access-Control-* headers with its own for the allowed origin, and drops the answer's
// Sec-WebSocket-Protocol unless the protocol is switching. Everything else goes to the wrapped
// writer, the connection take-over of an upgrade included.
class GateWriter final : public base::http::ResponseWriter {
 public:
  // own: the gate writes this answer itself, so access-control headers already set stay.
  GateWriter(base::http::ResponseWriter& w, std::string origin, bool subprotocol, bool own);

  base::http::Headers& header() override { return w_.header(); }
  void WriteHeader(int status) override;
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  base::Status WriteFlush(std::string_view data) override;
  base::Result<std::unique_ptr<base::http::Conn>> Hijack() override { return w_.Hijack(); }
  int status() const override { return w_.status(); }
  void Abort() override { w_.Abort(); }
  base::Result<std::shared_ptr<base::http::Stream>> Detach() override;
  // The rest of the body goes out through the server's writer, this writer's fields set.
  base::Status DetachBody(std::function<void(std::shared_ptr<base::http::AsyncBody>)> start) override;

  // Returns the wrapped writer.
  base::http::ResponseWriter& Unwrap() { return w_; }

 private:
  base::http::ResponseWriter& w_;
  const std::string origin_;  // "" when the origin is not allowed
  const bool subprotocol_;
  const bool own_;
  bool wrote_ = false;  // the final status has been prepared
};

}  // namespace lumbrant::entry
