#include "base/http/wire_internal.h"

#include <charconv>
#include <ctime>

#include "base/http/response.h"

namespace base::http::internal {

namespace {

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

}  // namespace

bool BodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

std::string DateNow() {
  thread_local std::time_t last = 0;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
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
    if (HasPrefixFold(trimmed, sig) && trimmed.size() > sig.size() &&
        (trimmed[sig.size()] == ' ' || trimmed[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with(std::string_view("\x1f\x8b\x08", 3))) return "application/x-gzip";
  if (data.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidFieldName(name)) return;
  out.append(name);
  out.append(": ");
  for (char c : value) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
  out.append("\r\n");
}

std::string Hex(size_t n) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, end);
}

int64_t ParseLength(std::string_view s) {
  int64_t v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() && v >= 0 ? v : -1;
}

bool ValidTarget(std::string_view t) {
  if (t.empty()) return false;
  if (t == "*" || t.front() == '/') return true;
  return HasPrefixFold(t, "http://") || HasPrefixFold(t, "https://");
}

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
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
}

std::vector<std::string> HeaderTokens(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  std::vector<std::string_view> tokens;
  for (const auto& [k, v] : h) {
    if (!EqualFold(k, name)) continue;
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

}  // namespace base::http::internal
