// Outgoing HTTP requests, over TCP (http, https with the system roots) or a Unix socket: through libcurl,
// except that Start sends plain HTTP to a numeric address over its loop's own connections.
//
// A Client never follows redirects: a 3xx answer comes back as it is. Each request is bounded
// by the client's timeout and by the caller's context, whose end aborts the transfer at once.
// A Client holds no per-request state: share one between threads without a lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/headers.h"

namespace base::http {

// Code of the error for an answer body longer than the request's cap (see CheckBodySize).
inline constexpr std::string_view kBodyTooLarge = "http_body_too_large";

// How a Client connects; fixed for its life.
struct ClientOptions {
  // Limit for the whole request, answer body included; zero: none (the context still bounds it).
  std::chrono::milliseconds timeout{0};
  // When set, every request goes over this Unix socket; the URL's host is only the Host header.
  std::string unix_socket;
  // Honour http_proxy/https_proxy/no_proxy from the environment (never for loopback hosts).
  bool env_proxy = true;
  // Keep connections open for later requests.
  bool keep_alive = true;
  // Limit for opening the connection (TLS handshake included); zero: curl's own.
  std::chrono::milliseconds connect_timeout{0};
  // The roots an https server must chain to (a PEM file); "": the system's.
  std::string ca_file;
};

// One outgoing request.
struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Cookies sent in one Cookie header, in order.
  std::vector<std::pair<std::string, std::string>> cookies;
  // The body; nullopt sends none (POST and PUT without one send Content-Length: 0).
  std::optional<std::string> body;
  // Largest answer body kept, in bytes; the transfer stops after it (see truncated).
  size_t max_body = SIZE_MAX;
  // When set, receives the answer body piece by piece instead of ClientResponse::body; returning
  // false aborts the transfer (an error).
  std::function<bool(std::string_view)> on_body;
  // With on_body: called once with the answer's status and headers before its first body piece;
  // returning false aborts the transfer (an error).
  std::function<bool(int status, const Headers& headers)> on_head;

  // Returns a request whose body is value as JSON in the wire form of base/json.h, with
  // Content-Type and Accept "application/json". Fails only for values JSON cannot carry (NaN).
  static Result<ClientRequest> JSON(std::string method, std::string url, const nlohmann::ordered_json& value);
  static Result<ClientRequest> JSON(std::string method, std::string url, const nlohmann::json& value);
};

// The answer to a request: status, headers and (unless streamed) the body.
struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // True iff the answer body was longer than max_body; body holds its first max_body bytes.
  bool truncated = false;
};

// A client for outgoing requests.
class Client {
 public:
  // Makes a client; no connection is opened until the first request.
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the answer. Transport failures (refused, reset, TLS, timeout,
  // cancelled) are errors with the text `<Method> "<url>": <cause>`; a timeout carries
  // kDeadlineExceeded and a cancelled context kCanceled. Any HTTP status is a success.
  Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& request) const;
  // Sends the request without a thread waiting for the answer: done is called once, on one of the
  // HTTP layer's loop threads (at once on the calling thread when the request cannot be started),
  // with what Do would return. done must not block (it may hand the
  // outcome on, such as resuming a suspended handler). Requests started on a loop's thread go out
  // at once and are answered on that loop; the loop keeps their connections alive for later ones.
  // The request's on_body and on_head are not taken here (done gets an error).
  void Start(const base::Context& ctx, ClientRequest request,
             std::function<void(Result<ClientResponse>)> done) const;
  // Sends a GET without a body.
  Result<ClientResponse> Get(const base::Context& ctx, std::string_view url) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Returns an error with kBodyTooLarge when the answer was cut at the request's cap.
Status CheckBodySize(const ClientResponse& response);
// Parses the answer body as one JSON value (base::ParseJSON); errors when it was cut
// (kBodyTooLarge) or is not JSON.
Result<nlohmann::json> ParseJSONBody(const ClientResponse& response);

}  // namespace base::http
