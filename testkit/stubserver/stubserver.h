// Package testkit::stubserver: what the stand-ins for outside services share.
//
// Server is a small HTTP server on loopback for a stand-in: every request is logged as it
// arrived, a route can be made to misbehave for a while (Fault: another answer, a delay, a
// dropped connection), and requests no route matches are logged and answered by the stand-in's
// own not-found answer. The stand-ins (the platform, the account site) register their routes and
// keep their own state; tests read the log and set faults through them.
//
// All methods may be called from several threads, also while the server runs, except Route and
// router(), which belong before Start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/headers.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/router.h"

namespace testkit::stubserver {

// How a route misbehaves.
struct Fault {
  int status = 0;  // when not 0: answer this status and body instead of serving the route
  std::string body;
  std::string content_type = "application/json";
  base::http::Headers headers;  // more headers of that answer (a Location, say)
  std::chrono::milliseconds delay{0};  // wait this long first (ends early when the client goes)
  bool unreachable = false;            // close the connection without any answer
  int times = -1;                      // how many requests it hits; -1: every one
};

// One request as it arrived.
struct LoggedRequest {
  std::string method;
  std::string path;       // decoded
  std::string raw_path;   // as sent
  std::string raw_query;  // without "?"
  std::string route;      // the route pattern that matched ("GET /api/me"); "" when none did
  base::http::Headers headers;
  std::string body;

  // Returns the first value of a header, or "".
  std::string Header(std::string_view name) const { return headers.Get(name); }
  // Returns the value of the first cookie named name.
  std::optional<std::string> Cookie(std::string_view name) const;
};

class Server {
 public:
  // A route's handler, with the request body read (up to 1 MiB).
  using Handler = std::function<void(base::http::Request& r, base::http::ResponseWriter& w, const std::string& body)>;

  // not_found answers the requests no route matches, after they have been logged.
  explicit Server(std::function<void(base::http::ResponseWriter&)> not_found);
  // Stops the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a route: its requests are logged, meet the route's fault, then reach handler.
  void Route(std::string pattern, Handler handler);
  // Returns the router, for its other answers (405, say).
  base::http::Router& router();
  // Returns the route patterns registered, in order.
  std::vector<std::string> Routes() const;

  // Listens on addr and serves on a thread of its own.
  base::Status Start(std::string_view addr);
  // Stops serving (within a second; running requests are cut); later calls do nothing.
  void Stop();
  // Returns the base URL, "http://127.0.0.1:<port>" (empty before Start).
  std::string URL() const;

  // Makes the route (a pattern as registered, or "*" for every route) misbehave.
  void SetFault(std::string route, Fault fault);
  // Removes every fault.
  void ClearFaults();
  // Returns every request received so far, oldest first.
  std::vector<LoggedRequest> Requests() const;
  // Returns the requests that the route matched.
  std::vector<LoggedRequest> RequestsTo(std::string_view route) const;
  // Forgets the requests received so far.
  void ClearRequests();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit::stubserver
