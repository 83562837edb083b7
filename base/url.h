// URLs, query strings, host:port pairs and IP addresses, with the peers' parsing, escaping and
// error texts.
//
// URL parsing keeps both the decoded path and, when the input spelled it differently from the
// default escaping (an escaped "/" for instance), the path as it came (raw_path), so that a URL is
// written back with the escapes it was given. Values keeps its keys sorted, so Encode() is stable.
//
// All functions are pure; the types are plain values with no internal sharing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Returns s escaped as one path segment: every byte but A-Z a-z 0-9 - _ . ~ and the sub-delimiters
// that may stand in a segment ($ & + : = @) becomes %XX; "/", "?", ";" and "," are escaped.
std::string PathEscape(std::string_view s);

// Returns s escaped as a query component: space becomes "+", every byte but A-Z a-z 0-9 - _ . ~
// becomes %XX.
std::string QueryEscape(std::string_view s);

// Decodes %XX escapes ("+" stays "+"); fails with `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);

// Decodes %XX escapes and "+" as space; fails with `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);

// A query: keys with one or more values each. Keys are kept sorted by byte order.
class Values {
 public:
  // Returns the first value of key, or "" when there is none.
  std::string Get(std::string_view key) const;
  // Returns all values of key (empty when there is none).
  const std::vector<std::string>& GetAll(std::string_view key) const;
  // Returns true iff key is present (even with an empty value).
  bool Has(std::string_view key) const;
  // Replaces the values of key with value.
  void Set(std::string_view key, std::string value);
  // Appends value to the values of key.
  void Add(std::string_view key, std::string value);
  // Removes key and its values.
  void Del(std::string_view key);
  // Returns true iff there are no keys.
  bool empty() const { return map_.empty(); }
  // Returns the keys and values.
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return map_; }
  // Returns "k=v&k2=v2" with keys ascending, each key and value query-escaped; "" when empty.
  std::string Encode() const;

  friend bool operator==(const Values&, const Values&) = default;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> map_;
};

// Parses a query string ("a=1&b=2&a=3"). Pairs are split at "&"; a pair holding ";" or one that
// fails to unescape is skipped, and the error is returned after the whole query is read. Use
// ParseQueryLenient to keep the good pairs of a bad query.
Result<Values> ParseQuery(std::string_view query);

// Parses a query string like ParseQuery, skipping bad pairs without an error.
Values ParseQueryLenient(std::string_view query);

// The user information of a URL: a user name and an optional password.
struct Userinfo {
  std::string username;
  std::string password;
  bool has_password = false;

  // Returns "user" or "user:password", each escaped as user information.
  std::string String() const;

  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// A parsed URL: [scheme:][//[userinfo@]host][/]path[?query][#fragment], or scheme:opaque.
struct URL {
  std::string scheme;           // lower case
  std::string opaque;           // the rest after "scheme:" when it does not begin with "/"
  std::optional<Userinfo> user;
  std::string host;             // host or host:port; an IPv6 literal keeps its brackets
  std::string path;             // decoded
  std::string raw_path;         // the path as given, when it differs from the default escaping
  bool omit_host = false;       // "scheme:/path": no "//" when written back
  bool force_query = false;     // a "?" with nothing after it
  std::string raw_query;        // without "?"; not decoded
  std::string fragment;         // decoded, without "#"
  std::string raw_fragment;     // the fragment as given, when it differs from the default escaping

  // Parses an absolute URL or a relative reference. Errors read `parse "<url>": <reason>`.
  static Result<URL> Parse(std::string_view raw);

  // Sets path (decoded) from an escaped path p, keeping p as raw_path when it is not the default
  // escaping of the decoded path.
  Status SetPath(std::string_view p);

  // Returns the path in escaped form: raw_path when it is a valid escaping of path, else the
  // default escaping.
  std::string EscapedPath() const;

  // Returns the fragment in escaped form, like EscapedPath.
  std::string EscapedFragment() const;

  // Returns the host without its port and without IPv6 brackets.
  std::string Hostname() const;

  // Returns the port of host without ":" ("" when there is none).
  std::string Port() const;

  // Returns the decoded query, skipping bad pairs.
  Values Query() const;

  // Returns the escaped path and the query, as sent on a request line ("/" for an empty path).
  std::string RequestURI() const;

  // Returns the URL as text.
  std::string String() const;

  // Returns String() with the password, when there is one, replaced by "xxxxx".
  std::string Redacted() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port". Errors read
// "address <addr>: missing port in address" (and "too many colons in address",
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address").
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);

// Joins host and port into "host:port", or "[host]:port" when host holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IP address, IPv4 kept in its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
struct IP {
  std::array<uint8_t, 16> bytes{};

  // Returns true iff the address is an IPv4 address (or IPv4-mapped IPv6).
  bool Is4() const;
  // Returns true iff the address is in 127.0.0.0/8 (also as ::ffff:127.x.y.z) or is ::1.
  bool IsLoopback() const;
  // Returns true iff the address is 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // Returns dotted decimal for IPv4, RFC 5952 text (longest zero run as "::") for IPv6.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;
};

// Parses an IPv4 dotted-decimal address (no leading zeros) or an IPv6 address (no zone); returns
// std::nullopt for anything else.
std::optional<IP> ParseIP(std::string_view s);

}  // namespace base
