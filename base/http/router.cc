/*
 * Turns route patterns into comparable records and sends a request to the handler of the most
 * specific one that matches. Registration parses the text, compares it with the patterns of the
 * same host, and indexes it by its leading literal segments. Serving cleans and splits the path,
 * gathers candidates from that index and ranks them with the same Compare, so matching and
 * comparing must agree on what a segment accepts. No lock guards the table, so registration has to
 * be finished before serving starts.
 */
#include "base/http/router.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace base::http {

namespace {

// How the request sets of two patterns (or parts of them) relate.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  switch (r) {
    case Rel::kMoreGeneral: return Rel::kMoreSpecific;
    case Rel::kMoreSpecific: return Rel::kMoreGeneral;
    default: return r;
  }
}

// Folds the relations of two parts, such as method and path or two segments, into one for the
// whole. Disjoint wins, since one part that cannot meet rules out a shared request. Opposite
// directions overlap: in /a/{x}/c against /a/b/{y}, {x} is more general than b but c more specific
// than {y}.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent: return r2;
    case Rel::kDisjoint: return Rel::kDisjoint;
    case Rel::kOverlaps: return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
                                       std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool ValidWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = std::isalpha(c) || c == '_' || c >= 0x80 || (i > 0 && std::isdigit(c));
    if (!ok) return false;
  }
  return true;
}

// Text that Unescape refuses is kept as written, so a bad escape becomes literal text instead of
// an error.
std::string PathUnescape(std::string_view s) {
  auto u = Unescape(s, false);
  return u ? std::move(*u) : std::string(s);
}

// Reduces svc:8080 to svc and [::1]:80 to ::1. Unbracketed text with several colons is returned
// whole, because cutting at the last colon would damage a bare IPv6 address.
std::string_view StripHostPort(std::string_view host) {
  if (host.empty()) return host;
  if (host.front() == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return host;
    return host.substr(1, end - 1);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) return host.substr(0, colon);
  return host;
}

void DefaultNotFound(Request&, ResponseWriter& w) { PlainError(w, "404 page not found", 404); }

void DefaultMethodNotAllowed(Request&, ResponseWriter& w) {
  PlainError(w, "Method Not Allowed", 405);
}

// A clean request path cut into segments once, so that matching many patterns allocates nothing
// for segments without escapes.
struct SplitPath {
  struct Segment {
    std::string_view raw;  // as sent, escaped
    size_t offset;         // of raw within the path
    bool escaped = false;  // raw holds a '%': decoded holds the text
    std::string decoded;
    // Built on demand, not stored: a short string can hold its characters inside itself, so a
    // stored view would dangle once the segment moves into the vector.
    std::string_view text() const { return escaped ? std::string_view(decoded) : raw; }
  };
  // Not owned: the string behind it must outlive this object and its raw views.
  std::string_view path;
  std::vector<Segment> segments;
  bool trailing_slash = false;  // the path ends in '/' ("/" itself: no segments and a trailing slash)

  // Expects a leading slash. Splitting comes before decoding, so /a%2Fb/c/ yields two segments,
  // the first with the text a/b, and sets trailing_slash.
  explicit SplitPath(std::string_view p) : path(p) {
    size_t pos = 0;
    while (pos < p.size()) {
      // p[pos] == '/'
      size_t start = pos + 1;
      if (start == p.size()) {
        trailing_slash = true;
        break;
      }
      size_t end = p.find('/', start);
      if (end == std::string_view::npos) end = p.size();
      Segment seg{p.substr(start, end - start), start};
      if (seg.raw.find('%') != std::string_view::npos) {
        seg.escaped = true;
        seg.decoded = PathUnescape(seg.raw);
      }
      segments.push_back(std::move(seg));
      pos = end;
    }
  }
  // Returns what follows the slash before segment i ("" past the end).
  std::string_view RestFrom(size_t i) const {
    return i < segments.size() ? path.substr(segments[i].offset) : std::string_view();
  }
};

}  // namespace

struct Router::Pattern {
  struct Segment {
    std::string s;  // literal (unescaped) or wildcard name; "/" with !wild is "{$}"
    bool wild = false;
    // ParsePattern sets this on the last segment alone, which LastMulti and MatchPath rely on.
    bool multi = false;
  };

  std::string text;
  std::string method;  // "" matches every method
  std::string host;    // "" matches every host
  std::vector<Segment> segments;
  Handler handler;
  size_t body_limit = kDefaultBodyLimit;

  bool LastMulti() const { return !segments.empty() && segments.back().multi; }

  // Matches a clean, escaped path; on success appends the wildcard values.
  bool MatchPath(const SplitPath& path, std::vector<std::pair<std::string, std::string>>* values) const {
    // Here i counts the path segments consumed. A failed match may leave some values appended, so
    // ServeHTTP asks for values after FindMatch has chosen the pattern.
    const size_t n = path.segments.size();
    size_t i = 0;
    bool took_slash = false;  // "{$}" matched the trailing slash
    for (const Segment& seg : segments) {
      if (seg.multi) {
        // The rest of the path after a slash, possibly empty.
        if (i == n && !path.trailing_slash) return false;
        // The rest is cut from the escaped path and decoded as one piece. The unnamed wildcard of
        // a trailing-slash pattern records nothing.
        if (values && !seg.s.empty()) values->emplace_back(seg.s, PathUnescape(path.RestFrom(i)));
        return true;
      }
      if (i == n) {
        // With the path's segments used up, {$} alone can still match, and it needs the trailing
        // slash: /exact/ fits, /exact does not.
        if (!path.trailing_slash || seg.wild || seg.s != "/") return false;
        took_slash = true;
        continue;
      }
      // {$} cannot take a real segment. This must precede the text comparison, because a path
      // segment %2F decodes to "/" and would equal the marker.
      if (!seg.wild && seg.s == "/") return false;
      std::string_view text = path.segments[i].text();
      if (seg.wild) {
        if (values) values->emplace_back(seg.s, std::string(text));
      } else if (seg.s != text) {
        return false;
      }
      ++i;
    }
    // Both sides must be used up: pattern /a refuses /a/b, where i is 1 and n is 2, and /a/, whose
    // trailing slash nothing claimed.
    return i == n && (!path.trailing_slash || took_slash);
  }

  bool MatchMethod(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  Rel CompareMethods(const Pattern& o) const {
    if (method == o.method) return Rel::kEquivalent;
    if (method.empty()) return Rel::kMoreGeneral;
    if (o.method.empty()) return Rel::kMoreSpecific;
    if (method == "GET" && o.method == "HEAD") return Rel::kMoreGeneral;
    if (method == "HEAD" && o.method == "GET") return Rel::kMoreSpecific;
    return Rel::kDisjoint;
  }

  // {$} and {x} are disjoint: one needs the path to end after the slash, the other needs a segment
  // there. A multi accepts both, so it is tested first.
  static Rel CompareSegments(const Segment& a, const Segment& b) {
    if (a.multi && b.multi) return Rel::kEquivalent;
    if (a.multi) return Rel::kMoreGeneral;
    if (b.multi) return Rel::kMoreSpecific;
    if (a.wild && b.wild) return Rel::kEquivalent;
    if (a.wild) return b.s == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;
    if (b.wild) return a.s == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
    return a.s == b.s ? Rel::kEquivalent : Rel::kDisjoint;
  }

  // Folds the relations over the shared length, then accounts for the surplus segments. For /a/
  // against /a/b/, the multi meets b and is more general, and it covers the surplus too. /a
  // against /a/ is disjoint, because the shorter pattern has no multi to take the slash.
  Rel ComparePaths(const Pattern& o) const {
    if (segments.size() != o.segments.size() && !LastMulti() && !o.LastMulti()) return Rel::kDisjoint;
    Rel rel = Rel::kEquivalent;
    size_t n = std::min(segments.size(), o.segments.size());
    for (size_t i = 0; i < n; ++i) {
      rel = Combine(rel, CompareSegments(segments[i], o.segments[i]));
      if (rel == Rel::kDisjoint) return rel;
    }
    if (segments.size() == o.segments.size()) return rel;
    if (segments.size() < o.segments.size() && LastMulti()) return Combine(rel, Rel::kMoreGeneral);
    if (o.segments.size() < segments.size() && o.LastMulti()) return Combine(rel, Rel::kMoreSpecific);
    return Rel::kDisjoint;
  }

  Rel Compare(const Pattern& o) const {
    Rel m = CompareMethods(o);
    if (m == Rel::kDisjoint) return m;
    return Combine(m, ComparePaths(o));
  }
};

namespace {

Result<std::unique_ptr<Router::Pattern>> ParsePattern(std::string_view s) {
  auto bad = [&](std::string why) {
    return Fail("parsing \"" + std::string(s) + "\": " + why);
  };
  if (s.empty()) return bad("empty pattern");
  auto p = std::make_unique<Router::Pattern>();
  p->text = std::string(s);
  std::string_view rest = s;
  size_t sp = s.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p->method = std::string(s.substr(0, sp));
    rest = s.substr(sp + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!ValidMethod(p->method)) return bad("invalid method \"" + p->method + "\"");
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("host/path missing /");
  p->host = std::string(rest.substr(0, slash));
  if (p->host.find('{') != std::string::npos) return bad("host contains '{' (missing initial '/'?)");
  rest = rest.substr(slash);
  // ServeHTTP redirects unclean paths before any handler runs, so GET /a/../b, which cleans to /b,
  // is refused. The dots in {x...} are not a whole segment and pass unchanged.
  if (!p->method.empty() && p->method != "CONNECT" && rest != CleanPath(rest)) {
    return bad("non-CONNECT pattern with unclean path can never match");
  }
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      p->segments.push_back({.s = "", .wild = true, .multi = true});
      break;
    }
    size_t end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    std::string_view seg = rest.substr(0, end);
    rest = rest.substr(end);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Stored decoded, because MatchPath and the index compare literals with decoded path text.
      p->segments.push_back({.s = PathUnescape(seg)});
      continue;
    }
    if (brace != 0) return bad("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return bad("bad wildcard segment (must end with '}')");
    // The subtraction cannot wrap: a lone { has already failed the closing-brace test, so seg
    // holds at least two characters.
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return bad("{$} not at end");
      p->segments.push_back({.s = "/"});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) {
      name.remove_suffix(3);
      if (!rest.empty()) return bad("{...} wildcard not at end");
    }
    if (name.empty()) return bad("empty wildcard");
    if (!ValidWildcardName(name)) return bad("bad wildcard name \"" + std::string(name) + "\"");
    if (!names.insert(std::string(name)).second) {
      return bad("duplicate wildcard name \"" + std::string(name) + "\"");
    }
    p->segments.push_back({.s = std::string(name), .wild = true, .multi = multi});
  }
  return p;
}

// True iff the match of p on path consumed the whole path (no non-empty rest for a multi).
bool ExactMatch(const Router::Pattern* p, std::string_view path) {
  if (p == nullptr) return false;
  if (!p->LastMulti()) return true;
  if (path.empty() || path.back() != '/') return false;
  // Each pattern segment stands for one slash: /tree/ has two segments, so it is exact for /tree/
  // but not for /tree/a/ with three slashes.
  return p->segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

// Keeps the segments on a stack that ".." pops; at the root there is nothing to pop, so /../a
// gives /a. Escapes are not decoded.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out = "/";
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

Router::Router() : not_found_(DefaultNotFound), method_not_allowed_(DefaultMethodNotAllowed) {}

Router::~Router() = default;

namespace {

// How many leading literal segments index a pattern.
constexpr size_t kLeadDepth = 3;

// Returns the key of a pattern's leading literal segments (up to kLeadDepth).
std::string LeadKey(const Router::Pattern& p) {
  std::string key;
  size_t depth = 0;
  for (const auto& seg : p.segments) {
    // Stops at the first segment that is not a plain literal: /deep/a/{x}/c/d is filed under deep
    // and a, and /{x} under the empty key.
    if (depth == kLeadDepth || seg.wild || seg.multi || seg.s == "/") break;
    key += seg.s;
    // The separator keeps the segments ab, c apart from a, bc. FindMatch must build its keys the
    // same way.
    key += '\0';
    ++depth;
  }
  return key;
}

}  // namespace

// The checks come before the table is touched, so a failed call leaves the router as it was.
Status Router::Register(std::string_view pattern, Handler handler, size_t body_limit) {
  auto parsed = ParsePattern(pattern);
  if (!parsed) return Fail(parsed.error());
  if (!handler) return Fail("http: nil handler for \"" + std::string(pattern) + "\"");
  Pattern& p = **parsed;
  for (const auto& other : patterns_) {
    if (other->host != p.host) continue;
    Rel rel = p.Compare(*other);
    // Disjoint patterns share no request and nested ones are ranked by specificity; these two
    // relations would leave FindMatch without a clear winner.
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      return Fail("pattern \"" + p.text + "\" conflicts with pattern \"" + other->text + "\"");
    }
  }
  p.handler = std::move(handler);
  p.body_limit = body_limit;
  // The raw pointer survives the move on the next line, because moving a unique_ptr leaves the
  // Pattern where it is.
  by_lead_[LeadKey(p)].push_back(&p);
  patterns_.push_back(std::move(*parsed));
  return Ok();
}

void Router::Handle(std::string_view pattern, Handler handler, size_t body_limit) {
  if (auto s = Register(pattern, std::move(handler), body_limit); !s) {
    std::fprintf(stderr, "http: %s\n", s.error().message().c_str());
    std::abort();
  }
}

void Router::SetNotFound(Handler handler) { not_found_ = std::move(handler); }

void Router::SetMethodNotAllowed(Handler handler) { method_not_allowed_ = std::move(handler); }

namespace {

// Returns the most specific pattern among those that match, host-specific ones first. A pattern
// can match only a path that begins with its leading literal segments, so only the index's
// buckets of the path's own first segments are looked at.
const Router::Pattern* FindMatch(const std::unordered_map<std::string, std::vector<const Router::Pattern*>>& by_lead,
                                 std::string_view host, std::string_view method, const SplitPath& path) {
  const std::vector<const Router::Pattern*>* buckets[kLeadDepth + 1] = {};
  std::string key;
  // Looks up growing prefixes of the path. /deep/a/z/c/d tries the empty key, then deep, deep and
  // a, and deep, a and z; GET /deep/a/{x}/c/d is found at the third.
  for (size_t d = 0;; ++d) {
    if (auto it = by_lead.find(key); it != by_lead.end()) buckets[d] = &it->second;
    if (d == kLeadDepth || d == path.segments.size()) break;
    key += path.segments[d].text();
    key += '\0';
  }
  for (bool with_host : {true, false}) {
    if (with_host && host.empty()) continue;
    const Router::Pattern* best = nullptr;
    for (const auto* bucket : buckets) {
      if (bucket == nullptr) continue;
      for (const Router::Pattern* p : *bucket) {
        if (with_host ? p->host != host : !p->host.empty()) continue;
        if (!p->MatchMethod(method) || !p->MatchPath(path, nullptr)) continue;
        // Register refuses equivalent and overlapping patterns of one host, so of two that match
        // the same request one is more specific, and the winner does not depend on the order of
        // the buckets.
        if (best == nullptr || p->Compare(*best) == Rel::kMoreSpecific) best = p;
      }
    }
    if (best) return best;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> Router::AllowedMethods(std::string_view host, std::string_view path) const {
  std::set<std::string> methods;
  auto collect = [&](std::string_view path) {
    SplitPath split(path);
    for (const auto& p : patterns_) {
      if (p->method.empty()) continue;
      if (!p->host.empty() && p->host != host) continue;
      if (p->MatchPath(split, nullptr)) methods.insert(p->method);
    }
  };
  collect(path);
  // Also tries the path as a subtree root: with GET /files/{rest...}, a POST to /files is answered
  // 405 instead of 404.
  if (path.empty() || path.back() != '/') collect(std::string(path) + "/");
  if (methods.contains("GET")) methods.insert("HEAD");
  return {methods.begin(), methods.end()};
}

void Router::ServeHTTP(Request& r, ResponseWriter& w) const {
  if (r.target() == "*") {
    // "OPTIONS *" asks about the server, not a path: nothing here answers it.
    if (r.proto() == "HTTP/1.1") w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string_view host = StripHostPort(r.host());
  std::string raw = r.raw_path().empty() ? "/" : r.raw_path();
  std::string path = CleanPath(raw);
  std::string query = r.raw_query().empty() ? "" : "?" + r.raw_query();

  SplitPath split(path);
  const Pattern* match = FindMatch(by_lead_, host, r.method(), split);
  // Without a match, or with a subtree match that left a rest, the same path plus a slash may fit
  // better. Trying this before the clean-path redirect sends /x/../tree to /tree/ in one step.
  if (!ExactMatch(match, path) && path.back() != '/') {
    std::string slashed = path + "/";
    if (ExactMatch(FindMatch(by_lead_, host, r.method(), SplitPath(slashed)), slashed)) {
      Redirect(w, r.method(), slashed + query, 301);
      return;
    }
  }
  // Comes before the 404 and 405 answers, so an unclean path is redirected even when its clean
  // form matches nothing.
  if (path != raw) {
    Redirect(w, r.method(), path + query, 301);
    return;
  }
  if (match == nullptr) {
    auto allowed = AllowedMethods(host, path);
    if (allowed.empty()) {
      not_found_(r, w);
      return;
    }
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.header().Set("Allow", allow);
    method_not_allowed_(r, w);
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  // Repeats a match FindMatch already made on the same split, now to collect values, so the result
  // needs no check.
  match->MatchPath(split, &values);
  for (auto& [k, v] : values) r.SetPathValue(k, std::move(v));
  r.set_pattern(match->text);
  match->handler(r, w);
}

size_t Router::ReadAhead(const Request& r) const {
  size_t limit = kDefaultBodyLimit;
  if (r.target() != "*") {
    std::string path = CleanPath(r.raw_path().empty() ? "/" : r.raw_path());
    if (const Pattern* p = FindMatch(by_lead_, StripHostPort(r.host()), r.method(), SplitPath(path))) {
      limit = p->body_limit;
    }
  }
  // The sign check goes first, because a length of -1 would become a huge unsigned number. With a
  // limit of 1000000, a declared 1000001 gives 0 and a declared 1000000 gives 1000001.
  if (limit > kDefaultBodyLimit && r.content_length() > 0 && static_cast<uint64_t>(r.content_length()) > limit) {
    return 0;
  }
  // Adding one to SIZE_MAX would wrap to 0 and read nothing.
  return limit == SIZE_MAX ? limit : limit + 1;
}

Handler Router::AsHandler() const {
  return [this](Request& r, ResponseWriter& w) { ServeHTTP(r, w); };
}

}  // namespace base::http
