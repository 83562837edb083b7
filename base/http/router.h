// Dispatch of requests by method, host and path pattern.
//
// Patterns are "[METHOD ][HOST]/PATH". PATH segments are literals, "{name}" (one segment),
// "{name...}" (the rest of the path, last only) or "{$}" (the end, after a trailing slash); a
// PATH ending in "/" matches its whole subtree. A pattern without a method matches every method;
// "GET" also matches HEAD. When several patterns match, the most specific wins (one matches a
// strict subset of the other's requests; a pattern with a host beats one without); two patterns
// that overlap without one being more specific conflict and cannot both be registered.
//
// A path that matches only under other methods gets 405 with an Allow header; no match gets 404;
// both writers can be replaced. A request path that is not clean ("/a/../b", "//a") is redirected
// (301) to its clean form, and "/tree" to "/tree/" when only the subtree pattern would match.
//
// Register everything before serving; ServeHTTP may then run on many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/http/server.h"

namespace base::http {

// A table of patterns and their handlers.
class Router {
 public:
  // Makes a router without patterns, with the plain-text 404 and 405 writers.
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers handler for pattern; errors on a malformed pattern or one that conflicts with a
  // registered pattern (the text names both). body_limit is the most of a request body the
  // handler reads (see ReadAhead).
  Status Register(std::string_view pattern, Handler handler, size_t body_limit = kDefaultBodyLimit);
  // Registers handler for pattern; a bad or conflicting pattern is a programming error and
  // aborts the program.
  void Handle(std::string_view pattern, Handler handler, size_t body_limit = kDefaultBodyLimit);

  // The body limit of a handler that declares none: it reads at most the first 64 KiB.
  static constexpr size_t kDefaultBodyLimit = 64 << 10;

  // Returns how much of r's body the server should read before the handler of the pattern that
  // r reaches runs (ServerOptions::read_ahead): its limit and one byte more, which tells a body
  // that is too long; nothing when the body declares more than a limit above the default, which
  // the handler refuses by the declared length without reading. Requests that reach no pattern
  // get the default limit.
  size_t ReadAhead(const Request& r) const;

  // Replaces the 404 writer (default: plain text "404 page not found").
  void SetNotFound(Handler handler);
  // Replaces the 405 writer; the Allow header is set when it runs (default: plain text
  // "Method Not Allowed").
  void SetMethodNotAllowed(Handler handler);

  // Dispatches one request.
  void ServeHTTP(Request& r, ResponseWriter& w) const;
  // Returns a handler that dispatches through this router (which must outlive it).
  Handler AsHandler() const;

  // Returns the methods under which some pattern matches host and path, sorted, with HEAD added
  // where GET is present.
  std::vector<std::string> AllowedMethods(std::string_view host, std::string_view raw_path) const;

  struct Pattern;

 private:
  std::vector<std::unique_ptr<Pattern>> patterns_;  // in registration order
  // The patterns by their first literal path segments (up to three): a request looks only at the
  // patterns whose leading literals its own path begins with, not at the whole table.
  std::unordered_map<std::string, std::vector<const Pattern*>> by_lead_;
  Handler not_found_;
  Handler method_not_allowed_;
};

// Returns the path with "." and ".." resolved and repeated slashes folded, keeping a trailing
// slash; "" becomes "/".
std::string CleanPath(std::string_view path);

}  // namespace base::http
