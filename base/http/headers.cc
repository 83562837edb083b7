#include "base/http/headers.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <tuple>

#include "base/http/wire_internal.h"

namespace base::http {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!internal::IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Cookie values that hold a space or a comma are quoted; bytes a cookie cannot carry are dropped.
std::string SanitizeCookieValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (ValidCookieValueByte(c)) out.push_back(static_cast<char>(c));
  }
  if (!out.empty() && (out.front() == ' ' || out.front() == ',' || out.back() == ' ' ||
                       out.back() == ',')) {
    return "\"" + out + "\"";
  }
  return out;
}

std::string SanitizeCookiePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string HTTPDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

namespace {

// Compares a word of each, all its bytes at once (within one register): true iff every byte
// is equal or the two cases of one letter, which differ in the one bit 0x20 alone.
template <typename W>
bool equalFoldWord(const char* a, const char* b) {
  constexpr W kOnes = static_cast<W>(~W{0}) / 0xff;  // 0x01 in every byte
  W x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  const W d = x ^ y;
  if (d == 0) return true;
  if ((d & ~(kOnes * 0x20)) != 0) return false;
  // Where a byte differs (in 0x20), its lower case must be a letter: seven bits in 'a'..'z' and
  // the eighth clear. The sums stay within their bytes.
  const W l = x | (kOnes * 0x20), low = l & (kOnes * 0x7f);
  const W letter = (low + kOnes * (0x80 - 'a')) & ~(low + kOnes * (0x80 - 'z' - 1)) & ~l & (kOnes * 0x80);
  return ((d << 2) & ~letter) == 0;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  // Every field name of every message is compared here, mostly with names of its own case.
  const char *p = a.data(), *q = b.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (!equalFoldWord<uint64_t>(p + i, q + i)) return false;
  }
  if (i + 4 <= n) {
    if (!equalFoldWord<uint32_t>(p + i, q + i)) return false;
    i += 4;
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(p[i]), y = static_cast<unsigned char>(q[i]);
    if (x == y) continue;
    const auto l = static_cast<unsigned char>(x | 0x20);
    if ((x ^ y) != 0x20 || l < 'a' || l > 'z') return false;
  }
  return true;
}

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v != nullptr ? *v : std::string();
}

const std::string* Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Find(name) != nullptr; }

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Most messages carry a handful of fields: room for them at once, rather than a move of every
  // field each time the list doubles.
  if (fields_.capacity() == 0) fields_.reserve(8);
  // Built in place: no temporary strings moved into the list.
  fields_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
}

void Headers::Del(std::string_view name) {
  DelIf([&](std::string_view k) { return EqualFold(k, name); });
}

std::string Cookie::String() const {
  if (!IsToken(name)) return {};
  std::string out = name + "=" + SanitizeCookieValue(value);
  if (!path.empty()) out += "; Path=" + SanitizeCookiePath(path);
  if (!domain.empty()) out += "; Domain=" + domain;
  if (expires) out += "; Expires=" + HTTPDate(*expires);
  if (max_age) out += "; Max-Age=" + std::to_string(*max_age > 0 ? *max_age : 0);
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kDefault: break;
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
  }
  return out;
}

std::vector<Cookie> ParseCookies(const Headers& headers) {
  std::vector<Cookie> out;
  for (const auto& [k, line] : headers) {
    if (!EqualFold(k, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!IsToken(name)) continue;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool ok = true;
      for (unsigned char c : value) ok = ok && ValidCookieValueByte(c);
      if (!ok) continue;
      out.push_back(Cookie{.name = std::string(name), .value = std::string(value)});
    }
  }
  return out;
}

namespace {

// Returns the value of a cookie or attribute without its quotes, or nullopt when it holds a byte
// a cookie cannot carry.
std::optional<std::string_view> CookieValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v) {
    if (!ValidCookieValueByte(c)) return std::nullopt;
  }
  return v;
}

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Reads an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", or with dashes between day, month and
// year as older servers write it) as Unix seconds.
std::optional<int64_t> ParseCookieDate(std::string_view text) {
  std::string s(text);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%a, %d-%b-%Y %H:%M:%S GMT", "%a, %d-%b-%y %H:%M:%S GMT"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), layout, &tm);
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Cookie> ParseSetCookie(std::string_view line) {
  std::string_view rest = TrimSpace(line);
  size_t semi = rest.find(';');
  std::string_view first = TrimSpace(rest.substr(0, semi));
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = TrimSpace(first.substr(0, eq));
  auto value = CookieValue(TrimSpace(first.substr(eq + 1)));
  if (!IsToken(name) || !value) return std::nullopt;
  Cookie c{.name = std::string(name), .value = std::string(*value)};
  while (!rest.empty()) {
    semi = rest.find(';');
    std::string_view part = TrimSpace(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (part.empty()) continue;
    eq = part.find('=');
    std::string attr = LowerText(TrimSpace(part.substr(0, eq)));
    auto val = CookieValue(eq == std::string_view::npos ? std::string_view() : TrimSpace(part.substr(eq + 1)));
    if (!IsToken(attr) || !val) continue;
    if (attr == "path") {
      c.path = std::string(*val);
    } else if (attr == "domain") {
      c.domain = std::string(*val);
    } else if (attr == "secure") {
      c.secure = true;
    } else if (attr == "httponly") {
      c.http_only = true;
    } else if (attr == "samesite") {
      std::string v = LowerText(*val);
      c.same_site = v == "lax" ? Cookie::SameSite::kLax
                    : v == "strict" ? Cookie::SameSite::kStrict
                    : v == "none" ? Cookie::SameSite::kNone
                                  : Cookie::SameSite::kDefault;
    } else if (attr == "max-age") {
      int64_t n = 0;
      bool ok = !val->empty() && (val->front() != '0' || val->size() == 1);
      size_t i = val->front() == '-' ? 1 : 0;
      ok = ok && i < val->size();
      for (; ok && i < val->size(); i++) {
        char d = (*val)[i];
        ok = d >= '0' && d <= '9' && n < (int64_t{1} << 56);
        n = n * 10 + (d - '0');
      }
      if (ok) c.max_age = val->front() == '-' ? -1 : n;
    } else if (attr == "expires") {
      if (auto t = ParseCookieDate(*val)) c.expires = *t;
    }
  }
  return c;
}

}  // namespace base::http
