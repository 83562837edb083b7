// Package base::http: the HTTP layer of every program.
//
// Server accepts HTTP/1.1 connections (TCP or Unix socket). A handler runs on one of the event
// loop threads and may block: the loop is handed to another thread while it does (see
// io_internal.h for the threading model). Router (router.h) dispatches by method and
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

// OpenSSL's SSL_CTX, kept out of this header.
struct ssl_ctx_st;

namespace base::http {

// A request handler. It may block (waiting holds a thread, counted against max_handlers); the
// answer is complete when it returns.
using Handler = std::function<void(Request&, ResponseWriter&)>;

// Code of the error that Serve returns once the server has been shut down.
inline constexpr std::string_view kServerClosed = "http_server_closed";

// Settings of a Server, fixed at construction.
struct ServerOptions {
  // Limit for reading a request's headers, counted from the first byte of the request (from the
  // accept for a connection's first request). Zero: no limit.
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(10);
  // Largest request line plus headers, in bytes; larger ones get 431.
  size_t max_header_bytes = 1 << 20;
  // Receives connection-level failures (accept errors); null drops them.
  std::function<void(std::string_view)> error_log;
  // Longest wait for the next bytes of a request body, before and while its handler runs; a
  // client that stops sending is closed (a handler's read fails). Zero: no limit.
  std::chrono::milliseconds read_body_timeout = std::chrono::seconds(60);
  // Longest wait of a kept-alive connection for its next request. Zero: no limit.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
  // Connections open at once; one more is answered 503 and closed. Zero: 10000, or three
  // quarters of the descriptor limit when that is lower.
  size_t max_connections = 0;
  // Handlers running at once (those that took their connection over included); one more request
  // is answered 503. It bounds the threads the server uses: one per CPU plus one per blocked
  // handler. Zero: 64 per CPU the process may run on.
  int max_handlers = 0;
  // During Shutdown, the longest a handler's wait for a stalled client (body bytes, room for the
  // answer) may last: a client that does nothing cannot hold the stop up. Zero: no limit.
  std::chrono::milliseconds shutdown_stall_timeout = std::chrono::seconds(1);
};

// One look at what a connection sends ahead of its TLS handshake (a PROXY protocol header).
struct Preface {
  // More bytes are needed: the preface is read on until it holds this many (at most 64 KiB).
  size_t need = 0;
  // The connection is closed at once, without a word.
  bool refuse = false;
  // When neither of the above: the preface is complete, and this is the client's address that
  // the requests report ("ip:port", "[ip6]:port"); "" keeps the connection's own peer address.
  std::string remote;
};

// Decides on a connection's preface, given what has arrived so far (nothing at first), the
// connection's peer address and its own address. Runs on an event loop: it must not block.
using PrefaceReader =
    std::function<Preface(std::string_view head, const std::string& peer, const std::string& local)>;

// How a TLS listener (Server::ListenTLS) takes each connection: its preface, then the handshake.
struct TLSOptions {
  // The TLS settings (certificates, protocol versions, ALPN); the listener holds a reference of
  // its own. Required.
  ssl_ctx_st* context = nullptr;
  // Decides whether to take a connection at all, from its peer and own address, before its
  // preface is read; null takes every one. It may block (a look-up in the system's tables): it
  // runs on workers of the listener's own, never on an event loop, at most admit_workers at once;
  // a connection waiting for its turn counts against preface_timeout.
  std::function<bool(const std::string& peer, const std::string& local)> admit;
  // Workers of admit; zero: 64.
  int admit_workers = 0;
  // Reads a preface before the handshake; null: none.
  PrefaceReader preface;
  // Limit for the preface, from the accept.
  std::chrono::milliseconds preface_timeout = std::chrono::seconds(5);
  // Limit for the handshake; zero: the server's read_header_timeout.
  std::chrono::milliseconds handshake_timeout{0};
};

// An HTTP/1.1 server.
class Server {
 public:
  // Makes a server that answers every request with handler; it listens once Listen is called.
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes every connection that is not taken over and waits for running handlers to return,
  // unless a Shutdown has run out of time: handlers that ignore their context are then left
  // running. Handlers that took their connection over (Hijack, WebSocket) are not waited for:
  // they must not use anything that dies with the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving on addr ("127.0.0.1:8090", "[::1]:0", ":8080"; port 0 picks a free port)
  // and returns the bound address ("127.0.0.1:41234"). May be called for several addresses.
  Result<std::string> Listen(std::string_view addr);
  // Starts serving HTTPS on addr as Listen does: each connection is read its preface and taken
  // through the TLS handshake, each on its own (a slow client holds up no other), then served
  // as a plain one. A connection whose preface is refused, or that does not finish either step
  // in time, is closed without an answer.
  Result<std::string> ListenTLS(std::string_view addr, TLSOptions options);
  // Starts serving on a Unix socket at path (an existing socket file is an error). Close and
  // Shutdown remove the file before they return, unless another has replaced it meanwhile.
  Status ListenUnix(const std::string& path);
  // Returns the addresses bound so far, in order.
  std::vector<std::string> addrs() const;

  // Blocks until the server is shut down or closed, then returns an error with kServerClosed.
  Status Serve();

  // Stops accepting, closes every connection without a running handler (idle ones, and those
  // still sending a request) and waits until every request in progress has been answered, or
  // until ctx ends: then it closes the remaining connections, ends their requests' contexts and
  // returns ctx's error. A handler waiting for a stalled client fails after
  // shutdown_stall_timeout. Connections taken over are left alone.
  Status Shutdown(const base::Context& ctx);
  // Stops accepting and closes every connection not taken over, at once.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::http
