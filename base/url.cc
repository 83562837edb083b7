/*
 * Parses, edits and writes URLs, query strings, host:port pairs and IP addresses. URL::Parse cuts
 * off the fragment, then the scheme, query and authority, and decodes each part under the Mode
 * that fits it. Path and fragment are kept decoded, with the raw text beside them when encoding
 * the decoded form would not give it back. String() reverses this by choosing between the two and
 * escaping the rest. The address functions at the end work on plain text and do no
 * percent-decoding.
 */
#include "base/url.h"

#include <algorithm>

#include "base/strings.h"

namespace base {
namespace {

// Names the part of a URL being handled, since a byte such as "/" is plain in a path but must be
// escaped inside a single segment.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked c with IsHex; other bytes give a meaningless number.
unsigned char Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reports whether c must be percent-encoded in the given part of a URL.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delimiters may stand in a host name; ":" and "[ ]" belong to ports and IPv6 literals;
    // "<", ">" and '"' are kept because a host cannot carry %-escapes of ASCII bytes.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        // "/" stays as it is so that separators survive, while a bare "?" would start the query.
        case Mode::kPath: return c == '?';
        // Here "/" is data and must not split the segment; ";" and "," are escaped too.
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        // These four bytes would end the user name, the password or the whole authority too early.
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  // Fragments keep a few more marks unescaped, so that common ones come out readable.
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // A plain char may be negative, and shifting it would then index outside the digit table.
    auto c = static_cast<unsigned char>(ch);
    // A literal "+" goes through ShouldEscape and becomes "%2B", so "+" in the output stands for a
    // space alone.
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + Quote(s)); }

// Works in two passes: the first checks every escape and host byte, the second decodes without
// checks. Decoding happens once, so "%2541" becomes "%41" and not "A". Any new rule belongs in the
// first pass, because the second reads two digits after each "%" blindly.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two digits must follow, so "%4" at the end fails. substr stops at the end of the text, so
      // the message may quote fewer than three characters.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      // A host may escape only non-ASCII bytes (and "%25", the zone's "%"); a zone may escape only
      // bytes it could hold unescaped (and a space).
      unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // A first digit below 8 means a byte below 0x80, that is, ASCII.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      if (mode == Mode::kZone && s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    // Bytes from 0x80 up pass unescaped, which lets UTF-8 host names through.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // For "%2F" this computes 2 << 4 | 15 = 0x2F, a slash.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reports whether s (an escaped path or fragment) uses only characters that may stand there
// unescaped, so that it can be written back as it came.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    // Brackets are accepted here although Escape would encode them. "%" is accepted without
    // looking at what follows; EscapedPath and EscapedFragment run Unescape afterwards to check
    // that.
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Accepts nothing, a lone ":" or ":" with digits. The number has no upper limit here.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "@" is allowed because the authority is split at its last "@", which leaves earlier ones in the
// user part.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// Returns an empty scheme and the whole input when the text has none. Letters, and after the first
// position also digits, "+", "-" and ".", may come before the colon; another character, such as
// the "/" in "/a:b", settles that there is no scheme.
Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" is left whole.
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

// Returns the host decoded but with its brackets and port still attached; SplitURLHost takes those
// apart later.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with("[")) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
    // An IPv6 zone ("%25en0") is unescaped with the zone's own rules.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return Fail(h1.error());
      // The piece runs from "%25" up to the bracket. "[fe80::1%25en0]:80" is decoded as
      // "[fe80::1", "%en0" and "]:80", then joined again.
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return Fail(h2.error());
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return Fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
  }
  return Unescape(host, Mode::kHost);
}

// Writes to url after all pieces have been decoded, so a failure leaves its host and user
// untouched.
Status ParseAuthority(std::string_view authority, URL& url) {
  // The last "@" separates user from host, since a host cannot contain one unescaped.
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  if (at == std::string_view::npos) {
    url.host = std::move(*host);
    return Ok();
  }
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  Userinfo user;
  // The first colon ends the user name, so a password may contain further colons.
  CutResult parts = Cut(userinfo, ":");
  auto name = Unescape(parts.before, Mode::kUserPassword);
  if (!name) return Fail(name.error());
  user.username = std::move(*name);
  if (parts.found) {
    auto password = Unescape(parts.after, Mode::kUserPassword);
    if (!password) return Fail(password.error());
    user.password = std::move(*password);
    // Tells "u:@h", with an empty password, from "u@h", with none; String() writes the colon only
    // for the first.
    user.has_password = true;
  }
  url.host = std::move(*host);
  url.user = std::move(user);
  return Ok();
}

// Parses a URL without its fragment.
Status ParseWithoutFragment(std::string_view raw, URL& url) {
  if (HasControlByte(raw)) return Fail("net/url: invalid control character in URL");
  // The request target "*" stands for the server as a whole and is not split further.
  if (raw == "*") {
    url.path = "*";
    return Ok();
  }
  auto split = GetScheme(raw);
  if (!split) return Fail(split.error());
  url.scheme = ToLower(split->scheme);
  std::string_view rest = split->rest;
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else {
    CutResult q = Cut(rest, "?");
    rest = q.before;
    url.raw_query = std::string(q.after);
  }
  if (!rest.starts_with("/")) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b").
      url.opaque = std::string(rest);
      return Ok();
    }
    // A colon in the first segment of a relative reference would read as a scheme
    // ("cache_object:foo/bar", "user@host:path").
    if (Cut(rest, "/").before.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (auto st = ParseAuthority(authority, url); !st) return st;
  } else if (!url.scheme.empty() && rest.starts_with("/")) {
    // Records that "file:/x" had no "//", so that String() does not add it.
    url.omit_host = true;
  }
  return url.SetPath(rest);
}

// Mirrors SetPath: the raw text is kept only when escaping the decoded fragment gives something
// different.
Status SetFragment(URL& url, std::string_view f) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag) return Fail(frag.error());
  url.fragment = std::move(*frag);
  url.raw_fragment = Escape(url.fragment, Mode::kFragment) == f ? std::string() : std::string(f);
  return Ok();
}

Error ParseError(std::string_view raw, const Error& cause) {
  return Error("parse " + Quote(raw) + ": " + cause.message()).WithCause(cause);
}

// Adds the good pairs to values and reports trouble through err, going on after a bad pair. Both
// ParseQuery variants share it and differ in what they do with err.
void ParseQueryInto(std::string_view query, Values& values, std::optional<Error>& err) {
  while (!query.empty()) {
    CutResult pair = Cut(query, "&");
    query = pair.after;
    std::string_view key = pair.before;
    if (key.find(';') != std::string_view::npos) {
      // Replaces an earlier error, while the escape errors below are stored only when none is set.
      err = Error("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    // Cuts at the first "=", so "a=b=c" gives key "a" and value "b=c".
    CutResult kv = Cut(key, "=");
    auto k = Unescape(kv.before, Mode::kQueryComponent);
    if (!k) {
      if (!err) err = k.error();
      continue;
    }
    auto v = Unescape(kv.after, Mode::kQueryComponent);
    if (!v) {
      if (!err) err = v.error();
      continue;
    }
    values.Add(*k, std::move(*v));
  }
}

// Splits a URL host into host and a numeric port; a port that is not numeric stays in the host.
HostPort SplitURLHost(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  // The port test also protects a bare IPv6 literal: in "[::1]" the last colon is followed by
  // "1]", which is no port, so the text stays whole and only the brackets are removed below.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

}  // namespace

// A path segment writes a space as "%20", a query component as "+"; the matching Unescape
// functions differ in the same way, so the pairs must not be mixed.
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

// Returns the first value, and an empty string both for a missing key and for an empty value; Has
// tells them apart.
std::string Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Values::GetAll(std::string_view key) const {
  // Static, so that the returned reference stays valid when the key is missing. Otherwise the
  // reference points into map_ and ends when the key is deleted.
  static const std::vector<std::string> kNone;
  auto it = map_.find(key);
  return it == map_.end() ? kNone : it->second;
}

bool Values::Has(std::string_view key) const { return map_.find(key) != map_.end(); }

void Values::Set(std::string_view key, std::string value) {
  auto& vs = map_[std::string(key)];
  vs.clear();
  vs.push_back(std::move(value));
}

// Keeps earlier values, in the order added, where Set replaces them.
void Values::Add(std::string_view key, std::string value) {
  auto it = map_.find(key);
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : map_) {
    std::string escaped_key = QueryEscape(key);
    for (const auto& v : values) {
      // Each pair writes at least "=", so an empty out marks the first pair even when its key is
      // empty.
      if (!out.empty()) out.push_back('&');
      out += escaped_key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// One bad pair fails the whole query, and the good pairs are discarded with it.
Result<Values> ParseQuery(std::string_view query) {
  Values values;
  std::optional<Error> err;
  ParseQueryInto(query, values, err);
  if (err) return Fail(*err);
  return values;
}

// Drops bad pairs silently and returns the rest.
Values ParseQueryLenient(std::string_view query) {
  Values values;
  std::optional<Error> err;
  ParseQueryInto(query, values, err);
  return values;
}

// A colon inside the name becomes "%3A", so the first plain colon still marks the password.
std::string Userinfo::String() const {
  std::string s = Escape(username, Mode::kUserPassword);
  if (has_password) s += ":" + Escape(password, Mode::kUserPassword);
  return s;
}

Result<URL> URL::Parse(std::string_view raw) {
  // Cut first, so "?" and "/" inside a fragment do not count as query or path.
  CutResult parts = Cut(raw, "#");
  URL url;
  if (auto st = ParseWithoutFragment(parts.before, url); !st) return Fail(ParseError(parts.before, st.error()));
  // An empty fragment, as in "x#", is not recorded, so String() writes no "#".
  if (parts.after.empty()) return url;
  if (auto st = SetFragment(url, parts.after); !st) return Fail(ParseError(raw, st.error()));
  return url;
}

// Sets path and raw_path together. "/a%2Fb" decodes to "/a/b", which would be escaped as "/a/b",
// so the original is kept in raw_path; for "/a%20b" escaping gives the same text and raw_path is
// left empty. On a bad escape neither field changes.
Status URL::SetPath(std::string_view p) {
  auto decoded = Unescape(p, Mode::kPath);
  if (!decoded) return Fail(decoded.error());
  path = std::move(*decoded);
  raw_path = Escape(path, Mode::kPath) == p ? std::string() : std::string(p);
  return Ok();
}

std::string URL::EscapedPath() const {
  // path can be assigned directly and leave raw_path stale, so the raw form is used only if it
  // still decodes to path.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // Escape would turn this into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::Hostname() const { return SplitURLHost(host).host; }
std::string URL::Port() const { return SplitURLHost(host).port; }
// Parses raw_query anew on each call and returns a separate Values; changing that does not change
// the URL.
Values URL::Query() const { return ParseQueryLenient(raw_query); }

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      // The "//" is left out only while host and user are still empty; setting either one later
      // brings it back.
      if (!(omit_host && host.empty() && !user)) {
        // A scheme with no host, user or path is written as "x:" alone.
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->String();
          out.push_back('@');
        }
        if (!host.empty()) out += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    // Without this slash a host "h" and a path "a" would run together as "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    // A relative reference whose first segment holds a colon would read as a scheme.
    if (out.empty() && Cut(p, "/").before.find(':') != std::string_view::npos) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Redacted() const {
  // With no password there is nothing to mask.
  if (!user || !user->has_password) return String();
  URL copy = *this;
  // The fixed text replaces the password in a copy, which hides its length as well and leaves this
  // URL unchanged.
  copy.user->password = "xxxxx";
  return copy.String();
}

// Splits at the last colon and strips the brackets of an IPv6 host. The port may be empty and is
// not checked for digits. JoinHostPort is the reverse.
Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    std::string text;
    if (!hostport.empty()) text = "address " + std::string(hostport) + ": ";
    text.append(why);
    return Fail(std::move(text));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  // Where the searches for stray brackets begin; the bracketed form moves them past its own pair.
  size_t j = 0, k = 0;
  std::string_view host;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The last colon must directly follow the bracket. "[::1]:80:90" has too many colons, while in
    // "[::1]x" the last colon lies inside the brackets and the port is missing.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // Without brackets "::1:80" could be split in more than one way, so it is refused.
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host means IPv6, and brackets keep it apart from the port: "::1" and "80" give
  // "[::1]:80".
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

namespace {

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t field = 0;
  int value = -1;  // -1: no digit yet in this field
  size_t digits = 0;
  // Runs one step past the end so that the last field is closed by the same code as a dot.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      // Refuses an empty field, as in "1..2.3", and a fifth field before it could be written
      // outside the array.
      if (value < 0 || field >= 4) return std::nullopt;
      out[field++] = static_cast<uint8_t>(value);
      value = -1;
      digits = 0;
      continue;
    }
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (digits == 1 && value == 0) return std::nullopt;  // a leading zero
    value = (value < 0 ? 0 : value) * 10 + (c - '0');
    ++digits;
    if (value > 255) return std::nullopt;
  }
  if (field != 4) return std::nullopt;
  return out;
}

// Fills groups from the left and notes where "::" stood, then shifts the later groups to the end.
// For "1::2", group 1 moves to position 7 and positions 1 to 6 become zero.
std::optional<IP> ParseIPv6(std::string_view s) {
  IP ip;
  int ellipsis = -1;  // the group index where "::" stands
  size_t i = 0;  // next group index (2 bytes each)
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (i < 8) {
    // Read up to four hex digits.
    size_t n = 0;
    uint32_t group = 0;
    while (n < s.size() && IsHex(s[n])) {
      group = group << 4 | Unhex(s[n]);
      // A fifth digit is refused.
      if (++n > 4) return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    if (n < s.size() && s[n] == '.') {
      // An embedded IPv4 address must end the text and needs room for two groups.
      if (ellipsis < 0 && i != 6) return std::nullopt;
      if (i + 2 > 8) return std::nullopt;
      // s has not been advanced past the digits just read, so the whole dotted address is parsed
      // again, as decimal.
      auto v4 = ParseIPv4(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.bytes.begin() + 2 * i);
      i += 2;
      s = {};
      break;
    }
    ip.bytes[2 * i] = static_cast<uint8_t>(group >> 8);
    ip.bytes[2 * i + 1] = static_cast<uint8_t>(group);
    ++i;
    s.remove_prefix(n);
    if (s.empty()) break;
    // Refuses a single colon at the end, as in "1:", which also guarantees a character to look at
    // after the removal.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      // Two gaps would leave their lengths undecided.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left after eight groups, as with a ninth.
  if (!s.empty()) return std::nullopt;
  if (i < 8) {
    if (ellipsis < 0) return std::nullopt;
    // Move the groups after "::" to the end and zero the gap.
    size_t n = 8 - i;
    // Runs from the last group down, because source and target may overlap and a rising loop would
    // overwrite groups not yet moved.
    for (int g = static_cast<int>(i) - 1; g >= ellipsis; --g) {
      ip.bytes[2 * (g + n)] = ip.bytes[2 * g];
      ip.bytes[2 * (g + n) + 1] = ip.bytes[2 * g + 1];
    }
    for (size_t g = ellipsis; g < ellipsis + n; ++g) ip.bytes[2 * g] = ip.bytes[2 * g + 1] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

}  // namespace

// IPv4 addresses are held in the IPv6-mapped form: ten zero bytes, two 0xFF bytes, then the four
// address bytes.
bool IP::Is4() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

bool IP::IsLoopback() const {
  if (Is4()) return bytes[12] == 127;
  IP loopback;
  loopback.bytes[15] = 1;
  return *this == loopback;
}

bool IP::IsUnspecified() const {
  if (Is4()) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  return *this == IP{};
}

std::string IP::String() const {
  if (Is4()) {
    return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." + std::to_string(bytes[14]) + "." +
           std::to_string(bytes[15]);
  }
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best_start = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    if (bytes[2 * g] != 0 || bytes[2 * g + 1] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && bytes[2 * g] == 0 && bytes[2 * g + 1] == 0) ++g;
    // The strict comparison keeps the first of equal runs.
    if (g - start > best_len) {
      best_start = start;
      best_len = g - start;
    }
  }
  if (best_len < 2) best_start = -1;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      // The loop's own increment covers the last group of the run.
      g += best_len - 1;
      continue;
    }
    // No colon is added after "::", which already ends in one: groups 1,0,0,2,0,0,0,3 come out as
    // "1:0:0:2::3".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    unsigned v = static_cast<unsigned>(bytes[2 * g]) << 8 | bytes[2 * g + 1];
    std::string group;
    // Runs at least once, so a zero group outside the chosen run prints "0".
    do {
      group.insert(group.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += group;
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view s) {
  if (s.find(':') != std::string_view::npos) return ParseIPv6(s);
  auto v4 = ParseIPv4(s);
  if (!v4) return std::nullopt;
  IP ip;
  ip.bytes[10] = ip.bytes[11] = 0xFF;
  std::copy(v4->begin(), v4->end(), ip.bytes.begin() + 12);
  return ip;
}

}  // namespace base
