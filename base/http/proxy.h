// A reverse proxy: a handler that passes each request on to one upstream HTTP/1.1 server and
// streams its answer back.
//
// Bodies stream both ways: the request body goes up piece by piece as the client sends it, and
// each piece of the answer is flushed to the client as soon as it arrives (event streams, NDJSON,
// long downloads). There is no limit on the whole exchange; a stream lasts as long as both ends
// keep it open. A request that asks for an upgrade (WebSocket) is passed through: after the
// upstream's 101 the two connections are joined byte for byte in both directions until either
// side closes.
//
// The upstream is reached over TCP ("127.0.0.1:8080", "[::1]:3000", "localhost:5173") or over a
// Unix socket. Idle upstream connections are kept for reuse. The outgoing request carries the
// incoming method, path, query and headers, the Host header included, less the hop-by-hop
// fields; hooks may change it, and the answer's status line headers, before they go out.
// Header fields that the caller set on the writer before Serve go out with the answer, a 101
// included. A writer that wraps the server's (it adds fields when the status goes out) works, but
// the wait for the upstream's answer then holds the handler's thread.
//
// A ReverseProxy may serve many requests on many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/headers.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace base::http {

// The request as it goes to the upstream; the rewrite hook may change any of it.
struct ProxyRequest {
  std::string method;
  std::string raw_path;   // escaped path as sent upstream ("/a%20b")
  std::string raw_query;  // without "?"; empty: no query
  Headers headers;        // Host included; hop-by-hop fields already removed
};

// The upstream's answer head as it goes to the client; the response hook may change it.
struct ProxyResponse {
  int status = 0;
  Headers headers;  // hop-by-hop fields already removed
};

// Settings of a ReverseProxy, fixed at construction.
struct ProxyOptions {
  // Upstream "host:port" for TCP. Ignored when unix_socket is set.
  std::string target;
  // When set, every connection dials this Unix socket.
  std::string unix_socket;
  // Idle upstream connections kept for reuse (each event loop keeps its share of them, at least
  // one), and how long each may stay idle.
  size_t max_idle = 64;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
  // Limit for opening an upstream connection.
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(10);
  // A request body of known length up to this size is taken whole before the request goes up,
  // and the wait for the answer then holds no thread; a longer one (or a chunked one) streams
  // up on the handler's thread as it arrives. A server that reads bodies ahead as far as this
  // (ServerOptions::read_ahead) relays them without a thread per slow client.
  size_t max_held_body = 64 * 1024;

  // Called with the incoming request and the outgoing one before it is sent.
  std::function<void(const Request& in, ProxyRequest& out)> rewrite;
  // Called with the outgoing request and the upstream's answer head before it goes to the
  // client (101 answers of upgrades included).
  std::function<void(const ProxyRequest& out, ProxyResponse& answer)> modify_response;
  // Answers the client when the upstream cannot be reached or its answer breaks before any of
  // it has been sent. Null: a plain-text 502 "Bad Gateway". A failure after the answer has
  // started drops the client's connection instead, so it never takes a cut answer as whole.
  std::function<void(const Request& in, ResponseWriter& w, const Error& err)> on_error;
};

// Sets the forwarding headers the usual way: drops any Forwarded, X-Forwarded-For,
// X-Forwarded-Host and X-Forwarded-Proto the client sent, then sets X-Forwarded-For to the
// client's IP address (when it has one), X-Forwarded-Host to the incoming Host and
// X-Forwarded-Proto to "https" when tls, else "http".
void SetForwardedHeaders(const Request& in, ProxyRequest& out, bool tls);

// A reverse proxy to one upstream.
class ReverseProxy {
 public:
  explicit ReverseProxy(ProxyOptions options);
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Serves one request: a Handler (server.h). Blocks until the answer, or the joined upgrade,
  // has ended.
  void Serve(Request& r, ResponseWriter& w) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with the waits of suspended requests
};

}  // namespace base::http
