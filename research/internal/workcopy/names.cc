#include "research/internal/workcopy/names.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/strings.h"

namespace dovrel::workcopy {
namespace {

// Runs of lowercase ASCII letters and digits joined by single hyphens.
const RE2& NamePattern() {
  static const RE2 re("^[a-z0-9]+(-[a-z0-9]+)*$");
  return re;
}

// A second copy of the same pattern for short names, so the two rules can part later.
const RE2& ShortNamePattern() {
  static const RE2 re("^[a-z0-9]+(-[a-z0-9]+)*$");
  return re;
}

bool Matches(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

bool IsNameByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string_view TrimHyphens(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// Turns a display name into lowercase runs joined by hyphens, at most limit bytes. Any byte
// outside a-z and 0-9 (so every byte of a non-ASCII character) is part of a run that becomes
// one hyphen, which is what the character-wise rule gives on UTF-8 text.
std::string Shorten(std::string_view name, size_t limit) {
  std::string lower = base::ToLower(base::TrimSpace(name));
  std::string out;
  out.reserve(lower.size());
  bool in_run = false;
  for (char c : lower) {
    if (IsNameByte(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  std::string_view s = TrimHyphens(out);
  if (s.size() > limit) s = TrimHyphens(s.substr(0, limit));
  return std::string(s);
}

}  // namespace

bool ValidLabel(std::string_view s) {
  return s.empty() || (s.size() <= kMaxLabel && Matches(NamePattern(), s));
}

bool ValidSlug(std::string_view s) {
  return s.size() <= kMaxSlug && s != "main" && Matches(NamePattern(), s);
}

bool ValidDirName(std::string_view s) {
  return s.size() <= kMaxDirName && s != "main" && Matches(NamePattern(), s);
}

bool ValidShortName(std::string_view s) {
  return s.size() <= kMaxShortName && s != "main" && Matches(ShortNamePattern(), s);
}

bool ValidBaseBranch(std::string_view s) {
  if (s.empty() || s.size() > kMaxBaseBranch) return false;
  if (s.front() == '-' || s.front() == '/' || s.front() == '.') return false;
  if (s.back() == '/' || s.back() == '.' || s.ends_with(".lock")) return false;
  for (std::string_view bad : {"..", "//", "/.", "@{"}) {
    if (s.find(bad) != std::string_view::npos) return false;
  }
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ValidCommit(std::string_view s) {
  if (s.size() < 7 || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string IssueSlug(std::string_view key) { return base::ToLower(key); }

std::string DirName(std::string_view member, std::string_view agent, std::string_view slug, std::string_view label) {
  std::string out;
  if (!member.empty()) {
    out.append(member);
    out += '-';
  }
  if (!agent.empty()) {
    out.append(agent);
    out += '-';
  }
  out.append(slug);
  if (!label.empty()) {
    out += '-';
    out.append(label);
  }
  return out;
}

std::string Branch(std::string_view dir) { return "exp/" + std::string(dir); }

std::string AgentShortName(std::string_view name, std::string_view id) {
  std::string s = Shorten(name, kMaxAgentShortName);
  if (!s.empty() && ValidShortName(s)) return s;
  // The fallback keeps agents apart by their identifier; a UUID gives its first 8 hex digits.
  std::string digits;
  for (char c : base::ToLower(id)) {
    if (digits.size() == 8) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) digits += c;
  }
  return digits.empty() ? "agent" : "agent-" + digits;
}

std::string OwnerShortName(std::string_view name) {
  std::string s = Shorten(name, kMaxShortName);
  return ValidShortName(s) ? s : std::string();
}

}  // namespace dovrel::workcopy
