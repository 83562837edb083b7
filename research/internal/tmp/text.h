// TEMPORARY: stand-ins for base/strings.h until it lands; removed then.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include <utf8proc.h>

namespace tmpbase {

// Strips the six ASCII white space characters from both ends and returns a view into s, so the
// caller's text must outlive the result. Other Unicode spaces stay.
inline std::string_view TrimSpace(std::string_view s) {
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Decodes and maps one code point at a time, so the result can differ in byte length from s.
inline std::string ToLower(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t n = static_cast<utf8proc_ssize_t>(s.size());
  while (n > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t k = utf8proc_iterate(p, n, &cp);
    // An invalid byte becomes U+FFFD and the loop advances by one byte, which guarantees progress
    // and resumes at the next byte.
    if (k <= 0) { cp = 0xFFFD; k = 1; }
    utf8proc_uint8_t buf[4];
    out.append(reinterpret_cast<char*>(buf), utf8proc_encode_char(utf8proc_tolower(cp), buf));
    p += k; n -= k;
  }
  return out;
}

// Escapes double quotes, backslashes and line feeds; other bytes pass through unchanged.
inline std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') { out += '\\'; out += c; }
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

}  // namespace tmpbase

namespace tmpbase {
// Lexical path clean (Go's path.Clean).
inline std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      // ".." removes the element before it. With none left, a relative path keeps the ".." and a
      // rooted one drops it: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else {
      parts.emplace_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", becomes "."; the root keeps its "/".
  if (out.empty()) return ".";
  return out;
}
}  // namespace tmpbase

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
namespace tmpbase {
// Go's filepath.Rel for the cases used here; nullopt when no relative path exists.
inline std::optional<std::string> Rel(std::string_view base, std::string_view targ) {
  // Cleaning first lets the elements be compared one by one. From "/a/b/c" to "/a/d" the shared
  // part is "a", so two steps up and one down give "../../d".
  std::string b = Clean(base), t = Clean(targ);
  if (b == t) return ".";
  // No relative path leads from a rooted path to an unrooted one or back.
  if ((b[0] == '/') != (t[0] == '/')) return std::nullopt;
  // The current directory adds no element to climb out of.
  if (b == ".") b = "";
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  auto be = split(b), te = split(t);
  size_t k = 0;
  while (k < be.size() && k < te.size() && be[k] == te[k]) ++k;
  std::string out;
  for (size_t i = k; i < be.size(); ++i) {
    // Climbing out of a ".." would need the name of the directory it left, which the text alone
    // does not tell.
    if (be[i] == "..") return std::nullopt;
    out += out.empty() ? ".." : "/..";
  }
  for (size_t i = k; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out.empty() ? "." : out;
}
inline std::optional<std::string> EvalSymlinks(const std::string& p) {
  // realpath requires room for PATH_MAX bytes. It touches the file system, so a path that does not
  // exist gives nullopt, as does a failure for another reason.
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}
}  // namespace tmpbase
