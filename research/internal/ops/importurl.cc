#include "research/internal/ops/importurl.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "base/url.h"

namespace dovrel::ops {

namespace {

constexpr std::string_view kMask = "xxxxx";

// Returns the offsets [begin, end) of the password in url, or {npos, npos}.
std::pair<size_t, size_t> passwordSpan(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t stop = url.find_first_of("/?#", start);
  if (stop == std::string_view::npos) stop = url.size();
  size_t at = url.substr(0, stop).rfind('@');
  if (at == std::string_view::npos || at < start) return {std::string_view::npos, std::string_view::npos};
  size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
  return {colon + 1, at};
}

}  // namespace

bool AllowedImportURL(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = url.substr(0, sep);
    if (scheme != "https" && scheme != "http" && scheme != "ssh" && scheme != "git") return false;
    auto u = base::URL::Parse(url);
    if (!u || u->host.empty()) return false;
    std::string host = u->Hostname();
    return !host.empty() && host.front() != '-';
  }
  // scp-like: user@host:path, where neither user nor host holds "/" or ":".
  static const RE2 scp(R"(^[A-Za-z0-9._~+][A-Za-z0-9._~+-]*@(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9_][A-Za-z0-9._-]*):.+$)");
  return RE2::FullMatch(url, scp);
}

std::string MaskURL(std::string_view url) {
  auto [begin, end] = passwordSpan(url);
  if (begin == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, begin));
  out += kMask;
  out += url.substr(end);
  return out;
}

std::string MaskURLIn(std::string_view text, std::string_view url) {
  auto [begin, end] = passwordSpan(url);
  if (begin == std::string_view::npos || begin == end) return std::string(text);
  std::string out = base::ReplaceAll(text, url, MaskURL(url));
  std::string_view raw = url.substr(begin, end - begin);
  out = base::ReplaceAll(out, raw, kMask);
  if (auto decoded = base::QueryUnescape(raw); decoded && !decoded->empty() && *decoded != raw) {
    out = base::ReplaceAll(out, *decoded, kMask);
  }
  if (auto decoded = base::PathUnescape(raw); decoded && !decoded->empty() && *decoded != raw) {
    out = base::ReplaceAll(out, *decoded, kMask);
  }
  return out;
}

}  // namespace dovrel::ops
