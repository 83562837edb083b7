// Package base::http: the HTTP layer of every program.
//
// Server accepts HTTP/1.1 connections (TCP or Unix socket) and runs each request's handler on a
// worker thread of its own, so handlers may block. Router (router.h) dispatches by method and
// path pattern; WebSocket (websocket.h) upgrades a request; Client (client.h) makes outgoing
// requests. Boost.Beast and libcurl stay inside this package's .cc files.
//
// Server methods may be called from several threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/headers.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace base::http {

// A request handler. It runs on a worker thread and may block; the answer is complete when it
// returns.
using Handler = std::function<void(Request&, ResponseWriter&)>;

// Code of the error that Serve returns once the server has been shut down.
inline constexpr std::string_view kServerClosed = "http_server_closed";

// Settings of a Server, fixed at construction.
struct ServerOptions {
  // Limit for reading a request's headers, counted from the first byte of the request (from the
  // accept for a connection's first request). Zero: no limit. Nothing else is limited in time.
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(10);
  // Largest request line plus headers, in bytes; larger ones get 431.
  size_t max_header_bytes = 1 << 20;
  // Receives connection-level failures (accept errors); null drops them.
  std::function<void(std::string_view)> error_log;
};

// An HTTP/1.1 server.
class Server {
 public:
  // Makes a server that answers every request with handler; it listens once Listen is called.
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes every connection that is not taken over and waits for running handlers to return.
  // Handlers that took their connection over (Hijack, WebSocket) are not waited for: they must
  // not use anything that dies with the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving on addr ("127.0.0.1:8090", "[::1]:0", ":8080"; port 0 picks a free port)
  // and returns the bound address ("127.0.0.1:41234"). May be called for several addresses.
  Result<std::string> Listen(std::string_view addr);
  // Starts serving on a Unix socket at path (an existing socket file is an error).
  Status ListenUnix(const std::string& path);
  // Returns the addresses bound so far, in order.
  std::vector<std::string> addrs() const;

  // Blocks until the server is shut down or closed, then returns an error with kServerClosed.
  Status Serve();

  // Stops accepting, closes idle connections and waits until every request in progress has
  // been answered, or until ctx ends: then it closes the remaining connections, ends their
  // requests' contexts and returns ctx's error. Connections taken over are left alone.
  Status Shutdown(const base::Context& ctx);
  // Stops accepting and closes every connection not taken over, at once.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::http
