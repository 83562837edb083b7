// An incoming HTTP request as a handler sees it.
//
// The server builds one Request per request and hands it to one handler on one thread; a Request
// is not synchronised. Tests and in-process callers build their own with the public constructor
// and SetBody.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/headers.h"

namespace base::http {

// Code of the error that Request::Read returns when the body ended before its declared length.
inline constexpr std::string_view kBodyCut = "http_body_cut";

// Where a request body comes from: the connection, or a string in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes into buf; returns 0 at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Returns the whole body at once, without copying it, when the source already holds all of it,
  // at most limit bytes, and none of it was read; nullopt otherwise (Read then reads it).
  virtual std::optional<std::string> TakeWhole(size_t /*limit*/) { return std::nullopt; }
  // Returns the whole body where it lies, under the same conditions as TakeWhole; the bytes stay
  // valid until the handler returns, and the body counts as read. Unlike TakeWhole it leaves the
  // memory with the source, which may use it again for a later body.
  virtual std::optional<std::string_view> HeldWhole(size_t /*limit*/) { return std::nullopt; }
};

// One incoming request.
class Request {
 public:
  // Makes a request for method and target ("/path?query"), with an empty body and a background
  // context. A target whose path does not decode keeps the raw text as path.
  Request(std::string method, std::string target);

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Returns the method as sent ("GET").
  const std::string& method() const { return method_; }
  // Returns the request target as sent ("/a%20b?x=1").
  const std::string& target() const { return target_; }
  // Returns the decoded path ("/a b").
  const std::string& path() const { return path_; }
  // Returns the path as sent, still escaped ("/a%20b").
  const std::string& raw_path() const { return raw_path_; }
  // Returns the query as sent, without "?".
  const std::string& raw_query() const { return raw_query_; }
  // Returns the decoded query pairs in order (pairs that do not decode are skipped).
  const std::vector<std::pair<std::string, std::string>>& query() const { return query_; }
  // Returns the first query value of key, or "".
  std::string Query(std::string_view key) const;
  // Returns every query value of key.
  std::vector<std::string> QueryValues(std::string_view key) const;
  // Returns true iff key appears in the query (with any value).
  bool HasQuery(std::string_view key) const;

  // Returns the protocol version as sent ("HTTP/1.1").
  const std::string& proto() const { return proto_; }
  // Returns the request's header fields.
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  // Returns the first value of the header name, or "".
  std::string Header(std::string_view name) const { return headers_.Get(name); }
  // Returns the value of the first cookie named name.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Returns every cookie of the request in order.
  std::vector<base::http::Cookie> Cookies() const { return ParseCookies(headers_); }

  // Returns the Host header (or the host of an absolute target), port included.
  const std::string& host() const { return host_; }
  // Returns the peer address, "ip:port" ("[::1]:port" for IPv6), "@" for a Unix socket peer.
  const std::string& remote_addr() const { return remote_addr_; }
  // Returns the address of this end of the connection the request came on ("127.0.0.1:8080",
  // "[::1]:8080"), "@" on a Unix socket, "" when unknown.
  const std::string& local_addr() const { return local_addr_; }
  // Returns a number that names the connection the request came on, never the same for two
  // connections of one process (its requests share it); 0 when unknown.
  uint64_t connection_id() const { return connection_id_; }
  // Returns the declared body length, or -1 when unknown (chunked).
  int64_t content_length() const { return content_length_; }

  // Returns the decoded value that the router matched for the wildcard name, or "".
  std::string PathValue(std::string_view name) const;
  // Sets a path value (the router does this before calling the handler).
  void SetPathValue(std::string_view name, std::string value);
  // Returns the router pattern that matched ("GET /a/{id}"), or "".
  const std::string& pattern() const { return pattern_; }

  // Returns the request's context: it ends when the client goes away, when the handler has
  // returned, or when the server closes the connection at its shutdown deadline.
  const base::Context& context() const { return ctx_; }

  // Reads up to n bytes of the body into buf; returns 0 at its end. Errors when the connection
  // breaks or the body ends before its declared length (kBodyCut).
  Result<size_t> Read(char* buf, size_t n);
  // Reads the body up to limit bytes and returns them; the rest stays unread. To tell a body
  // longer than limit, read limit + 1 and compare.
  Result<std::string> ReadBody(size_t limit);

  // Setters for the server and for tests.
  void set_host(std::string host) { host_ = std::move(host); }
  void set_remote_addr(std::string addr) { remote_addr_ = std::move(addr); }
  void set_local_addr(std::string addr) { local_addr_ = std::move(addr); }
  void set_connection_id(uint64_t id) { connection_id_ = id; }
  void set_proto(std::string proto) { proto_ = std::move(proto); }
  void set_content_length(int64_t n) { content_length_ = n; }
  void set_pattern(std::string pattern) { pattern_ = std::move(pattern); }
  void set_context(base::Context ctx) { ctx_ = std::move(ctx); }
  void set_body_source(std::shared_ptr<BodySource> body) { body_ = std::move(body); }
  // Returns where the body comes from (null: empty), so that a wrapper can take its place.
  const std::shared_ptr<BodySource>& body_source() const { return body_; }
  // Replaces the body with text and sets the content length.
  void SetBody(std::string text);

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::string proto_ = "HTTP/1.1";
  Headers headers_;
  std::string host_;
  std::string remote_addr_;
  std::string local_addr_;
  uint64_t connection_id_ = 0;
  int64_t content_length_ = 0;
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string pattern_;
  base::Context ctx_;
  std::shared_ptr<BodySource> body_;  // null: empty body
};

// Decodes %XX escapes; when plus_is_space, '+' becomes a space. Returns nullopt on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);

// Parses a query string ("a=1&b=x+y") into decoded pairs; pairs with bad escapes or a ';' are
// skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace base::http
