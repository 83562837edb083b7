/*
 * Builds and reads the text of HTTP/1.1 heads. On the way out, AppendField and AppendFields share
 * one name check and one raw writer, and ServerWriter::HeaderBlock puts its whole field list
 * through the latter of the two. On the way in, ParsePlainHead walks a head once from front to
 * back and gives up on the first thing it does not handle itself, leaving the bytes untouched for
 * the general parser. The token helpers split comma lists into views of the caller's bytes, so
 * those bytes must outlive the views. The only state kept between calls is DateNow's per-thread
 * cache.
 */
#include "base/http/wire_internal.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "base/http/response.h"

namespace base::http::internal {

namespace {

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Looser than IsTokenChar: "X/Y" passes here and can be written, while ParsePlainHead turns the
// same name down when reading.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  // Every field of every answer passes here: eight bytes at a time while there are eight, each
  // test true iff one of the word's bytes fails it (below 0x21, above 0x7e, a colon).
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = kOnes * 0x80;
  size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    uint64_t w;
    // memcpy rather than a pointer cast, as the name may start at an unaligned address.
    std::memcpy(&w, name.data() + i, sizeof w);
    const uint64_t colon = w ^ (kOnes * ':');
    // The high bit of each byte is its verdict. Subtracting 0x21 borrows into it for small bytes,
    // adding 1 carries 0x7f into it, and the XOR turns a colon into 0, which the last test finds.
    // A borrow or carry can spill into the next byte, but only out of a byte that already fails,
    // so a good word is never refused. Byte order does not matter, since only "some bit set"
    // counts.
    if ((((w - kOnes * 0x21) & ~w) | ((w + kOnes * (0x7f - 0x7e)) | w) | ((colon - kOnes) & ~colon)) & kHigh) {
      return false;
    }
  }
  for (; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

}  // namespace

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"': case '(': case ')': case ',': case '/': case ':': case ';': case '<': case '=':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '{': case '}':
      return false;
  }
  return true;
}

bool BodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

std::string DateNow() {
  thread_local std::time_t last = 0;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  // Formats at most once per change of second in each thread; thread_local storage makes this work
  // without a lock.
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return text;
}

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  std::string_view trimmed = data;
  while (!trimmed.empty() && std::string_view("\t\n\x0c\r ").find(trimmed.front()) != std::string_view::npos) {
    trimmed.remove_prefix(1);
  }
  static constexpr std::string_view kHTML[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHTML) {
    // The byte after the signature must end the tag name, so "<A" does not match "<ABBR>" and "<B"
    // does not claim "<BODY>". The size test comes first because that byte is then indexed.
    if (HasPrefixFold(trimmed, sig) && trimmed.size() > sig.size() &&
        (trimmed[sig.size()] == ' ' || trimmed[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // Binary signatures are matched against the untrimmed data: a PDF behind a leading blank is not
  // recognised.
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with(std::string_view("\x1f\x8b\x08", 3))) return "application/x-gzip";
  if (data.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  for (unsigned char c : data) {
    // Tab, LF, FF, CR and ESC (0x1b) count as text, and so do bytes from 0x80 up. Empty data falls
    // through to text/plain.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

namespace {

// Writes "name: value\r\n" at p, line breaks in the value as spaces; returns its end.
char* putField(char* p, std::string_view name, std::string_view value) {
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  if (!value.empty()) {
    std::memcpy(p, value.data(), value.size());
    // A line break in a value would start a field of the value's making: it goes out as a space.
    if (std::memchr(value.data(), '\r', value.size()) != nullptr ||
        std::memchr(value.data(), '\n', value.size()) != nullptr) {
      for (char* q = p; q != p + value.size(); ++q) {
        if (*q == '\r' || *q == '\n') *q = ' ';
      }
    }
    p += value.size();
  }
  *p++ = '\r';
  *p++ = '\n';
  return p;
}

}  // namespace

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidFieldName(name)) return;
  const size_t from = out.size();
  // The 4 is for the colon, the space and the CRLF: "X-Empty" with no value takes 7 + 0 + 4 = 11
  // bytes.
  out.resize(from + name.size() + value.size() + 4);
  putField(out.data() + from, name, value);
}

void AppendFields(std::string& out, const Headers& h) {
  // Sized once and written in place: a head's fields go out with no append of their own.
  size_t need = 0;
  // Counts invalid names too, so this is an upper bound; the last resize cuts off what they left
  // unused.
  for (const auto& [k, v] : h) need += k.size() + v.size() + 4;
  const size_t from = out.size();
  out.resize(from + need);
  char* p = out.data() + from;
  for (const auto& [k, v] : h) {
    if (ValidFieldName(k)) p = putField(p, k, v);
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

std::string Hex(size_t n) {
  char buf[32];
  // A 64-bit value needs at most 16 hex digits, so the buffer cannot run out; 255 gives "ff" and 0
  // gives "0".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, end);
}

int64_t ParseLength(std::string_view s) {
  // Digits only (no sign), and no more than fit.
  if (s.empty()) return -1;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // Nineteen digits stay below 2^64, so v cannot wrap and the limit can be tested at the end:
  // 9223372036854775808 is read whole, then refused. Leading zeros are gone by now and do not
  // count.
  if (s.size() > 19) return -1;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v) : -1;
}

bool ValidTarget(std::string_view t) {
  if (t.empty()) return false;
  if (t == "*" || t.front() == '/') return true;
  return HasPrefixFold(t, "http://") || HasPrefixFold(t, "https://");
}

// No Content-Length is sent: the close of the connection marks the end of the body. The text goes
// into the body only, never into the head.
std::string Refusal(int status, std::string_view text, int retry_after) {
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  if (!text.empty()) body += ": " + std::string(text);
  std::string retry = retry_after > 0 ? "Retry-After: " + std::to_string(retry_after) + "\r\n" : std::string();
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + retry + "Connection: close\r\n\r\n" + body;
}

void AppendTokens(std::string_view value, std::vector<std::string_view>* out) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view t = value.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty()) out->push_back(t);
    // Without a comma, substr above took the whole rest, and the empty view ends the loop.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
}

std::vector<std::string> HeaderTokens(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  std::vector<std::string_view> tokens;
  for (const auto& [k, v] : h) {
    if (!EqualFold(k, name)) continue;
    // AppendTokens only adds, so tokens of the previous field would be copied again without this.
    tokens.clear();
    AppendTokens(v, &tokens);
    out.insert(out.end(), tokens.begin(), tokens.end());
  }
  return out;
}

bool HasHeaderToken(const Headers& h, std::string_view name, std::string_view token) {
  std::vector<std::string_view> tokens;
  for (const auto& [k, v] : h) {
    if (!EqualFold(k, name)) continue;
    tokens.clear();
    AppendTokens(v, &tokens);
    for (std::string_view t : tokens) {
      if (EqualFold(t, token)) return true;
    }
  }
  return false;
}

namespace {

// Reads a Connection value written as tokens and commas alone, noting close and keep-alive;
// false for any other form (an empty element too).
bool PlainTokens(std::string_view v, bool* close, bool* keep) {
  for (;;) {
    const size_t comma = v.find(',');
    std::string_view t = v.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    // Also catches a trailing comma: "close," leaves an empty rest for the next round.
    if (t.empty()) return false;
    for (unsigned char c : t) {
      if (!IsTokenChar(c)) return false;
    }
    // Flags are set but never cleared, so several Connection fields add up.
    if (EqualFold(t, "close")) *close = true;
    if (EqualFold(t, "keep-alive")) *keep = true;
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace

bool ValidEscapes(std::string_view s) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    // An escape cut off by the end, such as "%4", fails before its missing digit is read.
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
  }
  return true;
}

bool ParsePlainHead(std::string_view in, size_t limit, PlainHead* out) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const size_t size = end + 4;
  if (size + 4 > limit) return false;  // near the bound: the general parser decides
  // Every scan below stops at the CR of the head's end at the latest.
  auto at = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  size_t i = 0;
  while (at(i) >= 'A' && at(i) <= 'Z') ++i;
  if (i == 0 || i > 16 || at(i) != ' ') return false;
  out->method = in.substr(0, i);
  const size_t t = ++i;
  while (at(i) > 0x20 && at(i) < 0x7f) ++i;
  if (i == t || at(i) != ' ') return false;
  out->target = in.substr(t, i - t);
  ++i;
  // Ten bytes are "HTTP/1.", the minor digit and CRLF.
  if (size - i < 10 || in.substr(i, 7) != "HTTP/1." || (in[i + 7] != '0' && in[i + 7] != '1') ||
      in[i + 8] != '\r' || in[i + 9] != '\n') {
    return false;
  }
  out->version = in[i + 7] == '1' ? 11 : 10;
  i += 10;
  // Resets what an earlier use of *out may have left. After a false return *out can be half filled
  // and must not be used.
  out->field_count = 0;
  out->host = out->has_length = out->expect_continue = false;
  out->length = 0;
  bool close = false;
  bool keep = false;
  bool expect = false;
  while (!(in[i] == '\r' && in[i + 1] == '\n')) {
    const size_t n = i;
    while (IsTokenChar(at(i))) ++i;
    // A blank before the colon is refused here too, as it is no token character.
    if (i == n || in[i] != ':') return false;
    const std::string_view name = in.substr(n, i - n);
    ++i;
    while (in[i] == ' ' || in[i] == '\t') ++i;
    const size_t v = i;
    while ((at(i) >= 0x20 && at(i) < 0x7f) || in[i] == '\t') ++i;
    if (in[i] != '\r' || in[i + 1] != '\n') return false;
    size_t ve = i;
    while (ve > v && (in[ve - 1] == ' ' || in[ve - 1] == '\t')) --ve;
    const std::string_view value = in.substr(v, ve - v);
    i += 2;
    if (in[i] == ' ' || in[i] == '\t') return false;  // a folded line
    // Tested before the store below, so a 33rd field cannot write past the array.
    if (out->field_count == PlainHead::kMaxFields) return false;
    if (EqualFold(name, "Content-Length")) {
      // Eighteen digits cannot overflow the sum; longer values, even zero-padded ones, go to the
      // general parser.
      if (out->has_length || value.empty() || value.size() > 18) return false;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        out->length = out->length * 10 + static_cast<uint64_t>(c - '0');
      }
      out->has_length = true;
    } else if (EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Proxy-Connection")) {
      return false;
    } else if (EqualFold(name, "Connection")) {
      if (!PlainTokens(value, &close, &keep)) return false;
    } else if (EqualFold(name, "Host")) {
      out->host = true;
    } else if (!expect && EqualFold(name, "Expect")) {
      // Only the first Expect decides; later ones are merely stored as fields.
      expect = true;
      out->expect_continue = EqualFold(value, "100-continue");
    }
    out->fields[out->field_count][0] = name;
    out->fields[out->field_count][1] = value;
    ++out->field_count;
  }
  out->size = i + 2;
  // HTTP/1.1 persists unless told to close, HTTP/1.0 only when keep-alive was named.
  out->keep_alive = out->version == 11 ? !close : keep;
  return out->size == size;
}

}  // namespace base::http::internal
