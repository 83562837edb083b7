/*
 * Splits a request target into host, path and query once, in the constructor, so that query
 * lookups only scan pairs already decoded. Lookups by name go through their list in order and take
 * the first match. The body is pulled from a BodySource, which may be null: Read passes single
 * calls on, ReadBody gathers pieces up to a limit, and SetBody installs a source that serves a
 * string from memory.
 */
#include "base/http/request.h"

#include <algorithm>
#include <cctype>

namespace base::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class StringBody : public BodySource {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes the end of text_, so the subtraction cannot wrap; once all is read, k is
    // 0, which tells the caller that the body has ended.
    size_t k = std::min(n, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  std::optional<std::string_view> HeldWhole(size_t limit) override {
    if (pos_ != 0 || text_.size() > limit) return std::nullopt;
    // Marks the text as read, so a later Read returns 0 instead of giving the same bytes twice.
    // The view points into text_ and lives only as long as this source.
    pos_ = text_.size();
    return std::string_view(text_);
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  // Most paths and values have nothing to decode.
  if (s.find('%') == std::string_view::npos && (!plus_is_space || s.find('+') == std::string_view::npos)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: in "a%4" i is 1 and i + 2 equals the size 3, so it is
      // rejected before s[i + 2] could read past the end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" hi is 2 and lo is 15, which gives 47, the character '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // The first '=' splits, so "a=b=c" gives the value "b=c", and "a" alone gives an empty one.
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its key or value.
    size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Request::Request(std::string method, std::string target)
    : method_(std::move(method)), target_(std::move(target)), ctx_(base::Context::Background()) {
  // Must view target_, not the parameter, which has been moved from.
  std::string_view t = target_;
  // Absolute form ("http://host/path"), as proxies receive it.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), t.begin(),
                                                [](char a, char b) { return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b))); })) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find_first_of("/?");
      host_ = std::string(t.substr(0, slash));
      t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
      break;
    }
  }
  size_t q = t.find('?');
  raw_path_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  if (raw_path_.empty() && !host_.empty()) raw_path_ = "/";
  // '+' stays a plus sign in a path. A decoded "%2F" looks like a separator in path_, so only
  // raw_path_ still tells the two apart.
  auto decoded = Unescape(raw_path_, false);
  path_ = decoded ? std::move(*decoded) : raw_path_;
  query_ = ParseQuery(raw_query_);
}

std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Request::HasQuery(std::string_view key) const {
  return std::any_of(query_.begin(), query_.end(), [&](const auto& kv) { return kv.first == key; });
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (auto& c : ParseCookies(headers_)) {
    if (c.name == name) return std::move(c.value);
  }
  return std::nullopt;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    // Replaces an existing value, because PathValue returns the first match and would never see a
    // second entry.
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

Result<size_t> Request::Read(char* buf, size_t n) {
  // A zero n also gives 0, so a caller that looks for the end of the body must ask for at least
  // one byte.
  if (!body_ || n == 0) return size_t{0};
  return body_->Read(buf, n);
}

Result<std::string> Request::ReadBody(size_t limit) {
  if (body_) {
    if (std::optional<std::string> whole = body_->TakeWhole(limit)) return std::move(*whole);
  }
  std::string out;
  // Room for the announced size at once: growing by doubling would copy and touch the body's
  // pages over again. Never more than 64 MiB ahead of the bytes themselves.
  if (content_length_ > 0) out.reserve(std::min({limit, static_cast<size_t>(content_length_), size_t{64} << 20}));
  while (out.size() < limit) {
    // With a limit of 100000 the pieces are at most 65536 and then 34464 bytes, so out never grows
    // past limit.
    size_t chunk = std::min<size_t>(limit - out.size(), 64 * 1024);
    size_t old = out.size();
    out.resize(old + chunk);
    auto n = Read(out.data() + old, chunk);
    if (!n) return Fail(n.error());
    // Cuts off the part of the chunk that a short read left unfilled, so the next piece follows
    // directly on the last byte received.
    out.resize(old + *n);
    if (*n == 0) break;
  }
  return out;
}

void Request::SetBody(std::string text) {
  // The size has to be taken before text is moved into the body.
  content_length_ = static_cast<int64_t>(text.size());
  body_ = std::make_shared<StringBody>(std::move(text));
}

}  // namespace base::http
