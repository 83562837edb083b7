// Package base::http: the HTTP layer of every program.
//
// Server accepts HTTP/1.1 connections (TCP or Unix socket). A handler runs on one of the event
// loop threads and may block: the loop is handed to another thread while it does (see
// io_internal.h for the threading model). Router (router.h) dispatches by method and
// path pattern; WebSocket (websocket.h) upgrades a request; Client (client.h) makes outgoing
// requests. Boost.Beast and libcurl stay inside this package's .cc files.
//
// Request bodies: the server's loop reads a body before its handler runs, as far as
// ServerOptions::read_ahead says (for a router, each route's own limit: Router::ReadAhead), the
// way a front proxy buffers it; a client that stops sending holds no thread, no handler slot and
// none of the locks its handler would take. The bytes are kept in memory: they are only what has
// arrived, at most max_body_memory for the whole server, and each caller the application has
// checked (body_caller; any other request counts for the pool of its address) may have at most
// max_body_waits_per_caller connections waiting for body bytes. A
// body must keep up min_body_rate after a head start of read_body_timeout, so a byte now and then
// does not keep a connection. Without read_ahead, the first 64 KiB are read ahead and the handler
// streams the rest (a proxy's uploads).
//
// Server methods may be called from several threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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

// An answer given from a request's head alone (ServerOptions::screen).
struct HeadAnswer {
  int status = 403;
  // Fields of the answer; Content-Length and Connection are set by the server.
  Headers headers;
  std::string body;
  // The connection stays open for the client's next request, when the request allows it and has
  // no body (an answer such as a health check's); otherwise it closes after the answer.
  bool keep = false;
};

// Settings of a Server, fixed at construction.
struct ServerOptions {
  // Limit for reading a request's headers, counted from the first byte of the request (from the
  // accept for a connection's first request). Zero: no limit.
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(10);
  // Largest request line plus headers, in bytes; larger ones get 431.
  size_t max_header_bytes = 1 << 20;
  // Bytes of its request head a connection may hold without counting them: most heads fit.
  // Past it, the bytes of a head count against max_head_memory until its request runs (while the
  // head is not complete, and while the request waits for a handler). Zero: 8 KiB.
  size_t head_bytes_free = 0;
  // Bytes of request heads past their free part that the server holds at once, an eighth of them
  // per peer address; a head that would pass either bound is answered 431 and closed before it
  // grows, so unfinished heads cannot fill the memory whatever their number. Zero: 64 MiB.
  size_t max_head_memory = 0;
  // Receives connection-level failures (accept errors); null drops them.
  std::function<void(std::string_view)> error_log;
  // Longest wait for the next bytes of a request body, before and while its handler runs; a
  // client that stops sending is closed (a handler's read fails). Zero: no limit (min_body_rate
  // is then not checked either).
  std::chrono::milliseconds read_body_timeout = std::chrono::seconds(60);
  // Least pace of a request body in bytes per second, counted from the end of its header with
  // read_body_timeout as a head start: a body whose bytes fall behind it is closed, however often
  // a late byte comes. Zero: only the wait for the next bytes counts.
  int64_t min_body_rate = 4096;
  // Given a request's header, returns how many bytes of its body the server reads before the
  // handler runs (never more than the body declares): the handler gets no thread, no slot and
  // takes no lock while a slow client sends them. The handler reads the rest from the connection
  // itself. Null: 64 KiB, and a client that asks for "100 Continue" gets it when the handler
  // first reads. When set, a client waiting for "100 Continue" gets it at once.
  std::function<size_t(const Request&)> read_ahead;
  // Names the caller whose share a body read ahead counts against, from the request's head: a
  // caller the application has checked (its credential known good), or "" for any other. Every
  // request without a checked caller counts against one pool of its peer address (its IP
  // without the port), whatever credential it brings, so made-up credentials are no new callers.
  // Runs on an event loop: it must not block. Null: every body counts for its peer address.
  std::function<std::string(const Request&)> body_caller;
  // Checks the credential of a request that body_caller does not know yet, before the request
  // takes a handler, with no thread waiting (with max_handlers_per_caller only). Called on the
  // event loop with the request (its body read ahead) and done: returns false when there is
  // nothing to check (no credential: the request goes on in the pool of its address), or true
  // when a check has begun, and then calls done once, from any thread, when it is over; the
  // request meanwhile holds no handler and no thread, then body_caller is asked again. With done
  // empty it only says whether there is something to check. Must not block. Null: no checks.
  std::function<bool(Request&, std::function<void()> done)> vouch;
  // Checks (vouch) in progress at once for one peer address; a request with a credential past
  // it is answered 503. Zero: 64.
  size_t max_checks_per_peer = 0;
  // Connections of one caller that may wait for their body's bytes before their handler at once;
  // one more is answered 503. The pool of a peer address's unchecked callers gets half as many
  // (at least one). Zero: 16.
  size_t max_body_waits_per_caller = 0;
  // Bytes of request bodies read ahead that the server holds at once, every byte counted; a body
  // that would hold more is answered 503. Bodies still waiting for bytes hold at most a quarter
  // of it per checked caller and a sixteenth per peer address's pool of unchecked ones, and those
  // of unchecked callers together at most half: however many addresses they come from, a checked
  // caller finds the other half free of them. Zero: 256 MiB.
  size_t max_body_memory = 0;
  // Longest wait of a kept-alive connection for its next request. Zero: no limit.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
  // Connections open at once. A new connection past it is served by closing the oldest
  // connection that has no request in progress (kept alive and idle, or not done sending its
  // request's head); when every one has, it is answered 503 and closed. Zero: 10000, or three
  // quarters of the descriptor limit when that is lower.
  size_t max_connections = 0;
  // Connections of one peer address (its IP without the port) open at once; past it, that
  // peer's own oldest connection without a request in progress is closed, else the new one is
  // answered 503. Zero: no bound (callers that all come through one address, such as loopback).
  size_t max_connections_per_peer = 0;
  // Looks at each request's head on the event loop, before a handler slot is taken and before
  // any of its body is read, and may answer it at once: the answer goes out and the connection
  // closes (unless the answer keeps it). It must not block; it needs no handler, so it answers
  // even when every handler is taken. nullopt (or null) lets the request go on.
  std::function<std::optional<HeadAnswer>(const Request&)> screen;
  // Handlers running at once (those that took their connection over included); one more request
  // is answered 503. It bounds the threads the server uses: one per CPU plus one per blocked
  // handler. Zero: 64 per CPU the process may run on.
  int max_handlers = 0;
  // Handlers one caller (named as for bodies: body_caller, else the pool of its peer address)
  // may run at once; one more of its requests waits its turn (handler_queue_wait), then is
  // answered 503, so that a caller whose requests hang cannot take every handler from the others.
  // A peer address's pool of unchecked callers gets half as many (at least one). Zero: no share,
  // only max_handlers.
  size_t max_handlers_per_caller = 0;
  // Longest wait for a client to take the next bytes of an answer, and the head start of
  // min_write_rate, counted over the time an answer waits for its client: a client that stops
  // reading is closed (the handler's write fails), and its handler and memory are freed. A client
  // ahead of min_write_rate may spend what it is ahead on one wait, up to twice this long (the
  // system takes a steady reader's bytes in steps as its window opens). Zero: no limit
  // (min_write_rate is then not checked either).
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // Least pace of an answer in bytes per second of waiting for its client, past write_timeout's
  // head start: a late read buys only its share, not a fresh wait. Zero: only the wait counts.
  int64_t min_write_rate = 4096;
  // How long a request over its caller's handler share waits for one of the caller's handlers to
  // return before it is answered 503, in a queue of the caller's own: a caller's burst of quick
  // requests is served in turn, while its hung requests still take no handler from the others.
  // Zero: refused at once.
  std::chrono::milliseconds handler_queue_wait = std::chrono::seconds(2);
  // Requests of one caller that may wait so at once (a peer address's pool half as many); one
  // more is answered 503 at once. Zero: eight times the caller's handler share.
  size_t max_queued_per_caller = 0;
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
// Returns the handler bound of a server whose max_handlers is zero: 64 per CPU the process may run on.
int DefaultMaxHandlers();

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
  // Returns how many connections wait for a request (kept alive after an answer, or not yet
  // through a head): those the connection cap closes, oldest first, to make room.
  size_t quiet_connections() const;
  // Returns the bytes of request bodies read ahead of their handlers that the server holds now.
  size_t body_memory() const;
  // Returns the bytes of request heads past their free parts that the server counts now.
  size_t head_memory() const;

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
