// How a feature hands its routes to the server: one route per table line, each behind its
// feature's gate and, for JSON handlers, the one adapter that writes answers and errors.
//
// Every feature has a function `routes(const routeKit&, <its service>*)` in its own folder that
// returns its lines of the route table. The server builds the features, sets the gates from what
// it built, and concatenates the lists. A feature that is off has no service: its
// routes function is given nullptr and binds each route to its gate's refusal instead, so no
// handler ever tests for its own service.
//
// A handler stays thin: it reads the request (credential, path values, a body record through
// decodeBody) and calls one typed function of its feature,
//   base::Result<T> f(const base::Context&, const dovrelapi::Credential&, const Input&),
// whose result it answers; tests call f without HTTP.
//
// Built once before the listener opens; the handlers are shared by all request threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/server.h"
#include "base/log.h"
#include "research/cmd/dovreld/frame/api.h"

namespace dovrel::dovreld {

using base::http::Request;
using base::http::ResponseWriter;

// Returned by the start of a background loop: returns once that loop (or group) has ended.
using waitFunc = std::function<void()>;

// One line of the route table: "METHOD /path/{id}" (or a method-less subtree "/path/") and the
// handler bound to it.
struct route {
  std::string pattern;
  base::http::Handler handler;
};

using routeList = std::vector<route>;

// A feature's gate: the error its routes answer while the feature is off, or nothing while on.
using gate = std::optional<apiError>;

// The gates of the route table, as the server sets them from the features it built. With work
// copies off every feature is off, and the runs and GPU gates answer `disabled` rather than
// their own codes; the terminal, file-page and preview gates keep theirs.
struct gateSet {
  gate work;     // 503 disabled: work copies, lineage, cards, results, home, publishing
  gate term;     // 503 terminal_disabled
  gate runs;     // 503 disabled, or runs_disabled with work copies on
  gate gpu;      // 503 disabled, or gpu_disabled with work copies on
  gate fs;       // 503 disabled with the file page's own message
  gate preview;  // 503 preview_disabled
};

// Binds handlers to patterns for one route table: the JSON adapter, the gates and the logger
// that writes errors.
class routeKit {
 public:
  routeKit(base::Logger log, gateSet g) : log_(std::move(log)), gates_(std::move(g)) {}

  const gateSet& gates() const { return gates_; }
  const base::Logger& log() const { return log_; }

  // A JSON route behind the adapter alone.
  route json(std::string pattern, JSONHandler h) const;
  // A JSON route that answers g's error while it is closed, else h.
  route json(std::string pattern, const gate& g, JSONHandler h) const;
  // A raw route: h writes its whole answer.
  route raw(std::string pattern, base::http::Handler h) const;
  // A raw route that answers g's error (as JSON) while it is closed, else h.
  route raw(std::string pattern, const gate& g, base::http::Handler h) const;

  // A gated JSON route whose handler is a method of s; s may be null only while g is closed.
  template <typename S>
  route gated(std::string pattern, const gate& g, S* s, Answer (S::*m)(Request&)) const {
    if (g) return json(std::move(pattern), g, nullptr);
    return json(std::move(pattern), g, [s, m](Request& r) { return (s->*m)(r); });
  }
  // A gated raw route whose handler is a method of s; s may be null only while g is closed.
  template <typename S>
  route gatedRaw(std::string pattern, const gate& g, S* s,
                 void (S::*m)(Request&, ResponseWriter&)) const {
    if (g) return raw(std::move(pattern), g, nullptr);
    return raw(std::move(pattern), g, [s, m](Request& r, ResponseWriter& w) { (s->*m)(r, w); });
  }

  // Returns the HTTP handler that runs h and writes its reply or its error.
  base::http::Handler adapt(JSONHandler h) const;
  // Writes err in the one error shape (writeError in api.h).
  void writeError(ResponseWriter& w, const Request& r, const base::Error& err) const;

 private:
  base::Logger log_;
  gateSet gates_;
};

// Appends the routes of from to to.
void appendRoutes(routeList& to, routeList from);

// The answer of a route whose handler is not built yet: 501 not_implemented.
Answer pending();
// The same for a raw route.
void pendingRaw(const base::Logger& log, ResponseWriter& w, const Request& r);
// The wait function of a loop that is not built yet: it has ended.
waitFunc ended();

}  // namespace dovrel::dovreld
