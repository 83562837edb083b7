#include "research/internal/dovrelapi/redact.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/strings.h"

namespace dovrel::dovrelapi {
namespace {

// How much of a command the rules look at, and how much of the result is shown.
constexpr int kCommandChars = 16384;
constexpr int kDisplayChars = 120;

// The most groups any rule reads (rule patterns have at most five).
constexpr int kMaxGroups = 5;

// ---- Text tests shared by the rules --------------------------------------------------------

bool IsASCIIDigit(char32_t r) { return r >= '0' && r <= '9'; }

// True when text holds an ASCII digit and at least one letter of any script.
bool looksMixed(std::string_view text) {
  bool digit = false, letter = false;
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text.substr(i));
    i += d.size;
    if (IsASCIIDigit(d.rune)) digit = true;
    else if (base::IsLetter(d.rune)) letter = true;
    if (digit && letter) return true;
  }
  return false;
}

// True when text looks like encoded data rather than a word: it holds a digit, "=", "+" or "/",
// or an upper-case letter anywhere after its first character.
bool looksEncoded(std::string_view text) {
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '=' || c == '+' || c == '/') return true;
  }
  bool first = true;
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune d = base::DecodeRune(text.substr(i));
    i += d.size;
    if (!first && base::IsUpper(d.rune)) return true;
    first = false;
  }
  return false;
}

// ---- Command words -------------------------------------------------------------------------

// Commands whose `user:password` option values are hidden.
constexpr std::array<std::string_view, 6> kUserPassCommands = {"curl",  "wget",   "http",
                                                               "https", "httpie", "svn"};

// Commands whose one short option takes a password.
struct ShortPasswordFlag {
  std::string_view command;
  std::string_view option;
};
constexpr std::array<ShortPasswordFlag, 18> kShortPasswordFlags = {{
    {"mysql", "-p"},     {"mysqldump", "-p"},    {"mysqladmin", "-p"}, {"mysqlimport", "-p"},
    {"mysqlcheck", "-p"}, {"mongo", "-p"},       {"mongosh", "-p"},    {"mongodump", "-p"},
    {"mongorestore", "-p"}, {"sshpass", "-p"},   {"7z", "-p"},         {"7za", "-p"},
    {"7zr", "-p"},       {"rar", "-p"},          {"unrar", "-p"},      {"zip", "-P"},
    {"unzip", "-P"},     {"redis-cli", "-a"},
}};

bool IsWordSeparator(char c) {
  switch (c) {
    case ' ': case '\t': case ';': case '|': case '&': case '(': case ')': case '"': case '\'':
      return true;
    default:
      return false;
  }
}

// Returns the command words of line: its words (arguments included) split at blanks, command
// separators, parentheses and quotes, each reduced to what follows its last "/", in lower case.
std::vector<std::string> commandWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsWordSeparator(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsWordSeparator(line[i])) ++i;
    if (i == start) break;
    std::string_view w = line.substr(start, i - start);
    if (size_t slash = w.rfind('/'); slash != std::string_view::npos) w.remove_prefix(slash + 1);
    if (!w.empty()) words.push_back(base::ToLower(w));
  }
  return words;
}

// What the rules ask about one line's command words, worked out once per pass of a rule over the
// line (a line may hold thousands of options, and each would otherwise split the line again).
class LineFacts {
 public:
  explicit LineFacts(std::string_view line) : line_(line) {}

  // Returns true iff one command word is a command whose user:password option is hidden.
  bool hasUserPassCommand() {
    learn();
    return user_pass_;
  }

  // Returns true iff a short option of the line's command takes a password.
  bool takesShortPassword(std::string_view option) {
    learn();
    if (option == "-p" && login_ && container_) return true;
    return std::find(short_options_.begin(), short_options_.end(), option) != short_options_.end();
  }

 private:
  void learn() {
    if (learned_) return;
    learned_ = true;
    for (const std::string& w : commandWords(line_)) {
      for (std::string_view c : kUserPassCommands) user_pass_ = user_pass_ || w == c;
      login_ = login_ || w == "login";
      container_ = container_ || w == "docker" || w == "podman" || w == "nerdctl";
      for (const ShortPasswordFlag& f : kShortPasswordFlags) {
        if (w != f.command) continue;
        if (std::find(short_options_.begin(), short_options_.end(), f.option) == short_options_.end()) {
          short_options_.push_back(f.option);
        }
      }
    }
  }

  std::string_view line_;
  bool learned_ = false;  // the fields below are valid once this is set
  bool user_pass_ = false;
  bool login_ = false;
  bool container_ = false;
  std::vector<std::string_view> short_options_;  // password options of the line's commands, once each
};

// ---- Rules ---------------------------------------------------------------------------------

// One match of a rule: g[0] is the whole match, g[N] group N (empty when it took no part).
struct Match {
  std::array<std::string_view, kMaxGroups + 1> g;
};

// Appends what takes a match's place.
using Rebuild = void (*)(const Match& m, LineFacts& facts, std::string& out);

void Append(std::string& out, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) out.append(p);
}

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

bool StartsWithDash(std::string_view s) { return !s.empty() && s.front() == '-'; }

// Header and cookie values: the name and separator stay.
void KeepNameAndSeparator(const Match& m, LineFacts&, std::string& out) {
  Append(out, {m.g[1], m.g[2], kRedactionMark});
}

// Passwords in URLs: the scheme, the user name and the colon stay.
void KeepUser(const Match& m, LineFacts&, std::string& out) {
  Append(out, {m.g[1], kRedactionMark, "@"});
}

// Bearer and Basic credentials; "basic" before an ordinary word is prose.
void BearerOrBasic(const Match& m, LineFacts&, std::string& out) {
  if (base::EqualFold(m.g[1], "basic") && !looksEncoded(m.g[3])) return Append(out, {m.g[0]});
  Append(out, {m.g[1], m.g[2], kRedactionMark});
}

// Secret-bearing options: a next word that is another option is no value.
void OptionValue(const Match& m, LineFacts&, std::string& out) {
  if (StartsWithDash(m.g[4]) && OnlySpace(m.g[3])) return Append(out, {m.g[0]});
  Append(out, {m.g[1], m.g[2], m.g[3], kRedactionMark});
}

// `set` commands and assignments: everything before the value stays.
void KeepFirstGroup(const Match& m, LineFacts&, std::string& out) {
  Append(out, {m.g[1], kRedactionMark});
}

// user:password options of the commands that take them; --proxy-user everywhere.
void UserPassword(const Match& m, LineFacts& facts, std::string& out) {
  if (!base::EqualFold(m.g[2], "--proxy-user") && !facts.hasUserPassCommand()) {
    return Append(out, {m.g[0]});
  }
  Append(out, {m.g[1], m.g[2], m.g[3], m.g[4], ":", kRedactionMark});
}

const RE2& UUIDPattern() {
  static const RE2 re("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return re;
}

// Long mixed words; ids built from UUIDs stay readable.
void MixedWord(const Match& m, LineFacts&, std::string& out) {
  std::string_view word = m.g[0];
  bool hide = looksMixed(word);
  // Only a word with a hyphen can hold a UUID.
  if (hide && word.find('-') != std::string_view::npos) {
    std::string rest(word);
    if (RE2::GlobalReplace(&rest, UUIDPattern(), "") > 0) hide = rest.size() >= 32 && looksMixed(rest);
  }
  Append(out, {hide ? kRedactionMark : word});
}

// Short options that take a password for the line's command; a value may follow directly.
void ShortPassword(const Match& m, LineFacts& facts, std::string& out) {
  if (!facts.takesShortPassword(m.g[2]) || (StartsWithDash(m.g[4]) && !m.g[3].empty())) {
    return Append(out, {m.g[0]});
  }
  Append(out, {m.g[1], m.g[2], m.g[3], kRedactionMark});
}

// A rule: a pattern and what replaces each match (the mark when rebuild is null).
struct Redaction {
  std::unique_ptr<RE2> re;
  Rebuild rebuild = nullptr;

  // Writes to out the line with every match of the pattern, found left to right without overlap,
  // replaced; returns false (out unspecified) when that leaves the line as it was.
  bool apply(std::string_view line, std::string& out) const;
};

bool Redaction::apply(std::string_view line, std::string& out) const {
  const int nsub = re->NumberOfCapturingGroups() + 1;
  std::array<re2::StringPiece, kMaxGroups + 1> sub;
  LineFacts facts(line);
  out.clear();
  bool changed = false;
  size_t copied = 0;  // line[0, copied) is accounted for in out
  size_t pos = 0;
  while (pos <= line.size() && re->Match(line, pos, line.size(), RE2::UNANCHORED, sub.data(), nsub)) {
    Match m;
    for (int i = 0; i < nsub; ++i) m.g[i] = std::string_view(sub[i].data(), sub[i].size());
    size_t start = static_cast<size_t>(sub[0].data() - line.data());
    size_t end = start + sub[0].size();
    out.append(line.substr(copied, start - copied));
    size_t at = out.size();
    if (rebuild == nullptr) out.append(kRedactionMark);
    else rebuild(m, facts, out);
    changed = changed || std::string_view(out).substr(at) != m.g[0];
    copied = end;
    // No rule matches empty text; the step only guards against looping on one.
    pos = end > start ? end : end + 1;
  }
  if (!changed) return false;
  out.append(line.substr(copied));
  return true;
}

// The option and assignment values the rules hide: a double- or single-quoted text (its closing
// quote may be missing) or a bare word up to a blank, a quote or a shell or JSON separator.
const std::string kValue = R"((?:"[^"]*"?|'[^']*'?|[^\s"'&;|,}]+))";
// Words that make an option or a name secret.
const std::string kSecretWord =
    "(?:password|passwd|passphrase|passin|passout|pwd|token|secret|credentials?|api[_-]?key|"
    "apikey|access[_-]?key|private[_-]?key|auth|authorization|bearer|cookie|session[_-]?id)";
// A name holding a secret word, or whose last part before its suffixes is "key".
const std::string kSecretName =
    "(?:[a-z0-9_.-]*" + kSecretWord + "|(?:[a-z0-9_.-]*[_.-])?key)(?:[_.-][a-z0-9]+)*";

// One rule before compiling.
struct RulePattern {
  std::string pattern;
  Rebuild rebuild;
};

// The rules in the order they run; each sees the output of the one before.
std::vector<RulePattern> RulePatterns() {
  return {
      // 1. Header and cookie values, up to the next quote or the end of the line.
      {R"((?i)\b((?:proxy-)?authorization|(?:set-)?cookie|)"
       R"(x-[a-z0-9-]*(?:token|key|secret|auth|password|session|credential)[a-z0-9-]*))"
       R"((\s*[:=]\s*)[^"'\n]+)",
       KeepNameAndSeparator},
      // 2. Passwords in URLs.
      {R"((?i)([a-z][a-z0-9+.-]*://[^\s/@:]+:)[^\s/@]+@)", KeepUser},
      // 3. Bearer and Basic credentials.
      {R"((?i)\b(bearer|basic)(\s+)([A-Za-z0-9._~+/=-]{6,}))", BearerOrBasic},
      // 4. Secret-bearing options.
      {R"((?i)(^|\s)(--?[a-z0-9_.-]*)" + kSecretWord + R"((?:[_.-][a-z0-9]+)*)(=|\s+)()" + kValue + ")",
       OptionValue},
      // 5. The `pass` option.
      {R"((?i)(^|\s)(--?pass)(=|\s+)()" + kValue + ")", OptionValue},
      // 6. `set` commands of secret names.
      {R"((?i)(\bset\s+)" + kSecretName + R"(\s+))" + kValue, KeepFirstGroup},
      // 7. Assignments to secret names.
      {R"((?i)((?:^|[^a-z0-9_.-])["']?)" + kSecretName + R"(["']?\s*[=:]\s*))" + kValue, KeepFirstGroup},
      // 8. user:password options.
      {R"((?i)(^|\s)(-u|--user|--proxy-user|-a)(=|\s+)([^\s:"']+):()" + kValue + ")", UserPassword},
      // 9. Model-provider API keys.
      {R"(\bsk-(?:ant-)?[A-Za-z0-9_-]{16,})", nullptr},
      // 10. Published token forms of code hosts, chat, cloud, and the platform's own ("tlp_",
      // the personal-token prefix the account client knows).
      {R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_-]{16,}|)"
       R"(xox[abprs]-[A-Za-z0-9-]{10,}|AKIA[A-Z0-9]{16}|AIza[A-Za-z0-9_-]{30,}|tlp_[A-Za-z0-9]{16,}))",
       nullptr},
      // 11. JSON web tokens.
      {R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)", nullptr},
      // 12. Long hexadecimal words.
      {R"(\b[0-9a-fA-F]{40,}\b)", nullptr},
      // 13. Long mixed words.
      {R"(\b[A-Za-z0-9_-]{32,}\b)", MixedWord},
      // 14. Short password options (letter case matters).
      {R"((^|\s)(-p|-P|-a)(\s*)()" + kValue + ")", ShortPassword},
  };
}

[[noreturn]] void BadPattern(const std::string& pattern, const std::string& why) {
  std::fprintf(stderr, "dovrelapi: redaction pattern %s: %s\n", pattern.c_str(), why.c_str());
  std::abort();
}

// The compiled rules, and a set of all their patterns that tells in one pass over a line which
// rules can find anything in it: most lines hold no secret, and a rule that matches nothing
// costs a scan of its own.
struct Rules {
  std::vector<Redaction> list;
  RE2::Set any{SetOptions(), RE2::UNANCHORED};

  static RE2::Options RuleOptions() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }

  // The combined automaton has many more states than one rule's; with too little room it would
  // be rebuilt over and over, and when even that fails every rule simply runs.
  static RE2::Options SetOptions() {
    RE2::Options o = RuleOptions();
    o.set_max_mem(32 << 20);
    return o;
  }

  Rules() {
    for (const RulePattern& s : RulePatterns()) {
      auto re = std::make_unique<RE2>(s.pattern, RuleOptions());
      if (!re->ok()) BadPattern(s.pattern, re->error());
      if (re->NumberOfCapturingGroups() > kMaxGroups) BadPattern(s.pattern, "too many groups");
      std::string err;
      if (any.Add(s.pattern, &err) < 0) BadPattern(s.pattern, err);
      list.push_back(Redaction{std::move(re), s.rebuild});
    }
    if (!any.Compile()) BadPattern("(set)", "does not compile");
  }

  // Marks in wanted the rules that find a match in line; all of them when the set cannot tell.
  void candidates(std::string_view line, std::vector<bool>& wanted) const {
    std::vector<int> hits;
    RE2::Set::ErrorInfo info;
    wanted.assign(list.size(), false);
    if (!any.Match(line, &hits, &info) && info.kind != RE2::Set::kNoError) {
      wanted.assign(list.size(), true);
      return;
    }
    for (int h : hits) wanted[h] = true;
  }
};

const Rules& TheRules() {
  static const Rules* rules = new Rules();
  return *rules;
}

}  // namespace

std::string OneLine(std::string_view text, int max) {
  if (max < 1) return {};
  const size_t limit = static_cast<size_t>(max);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    out.clear();
    size_t chars = 0;
    bool blank = false;  // white space seen since the last character written
    // Past limit characters the line is cut anyway, so the rest need not be looked at.
    for (size_t i = 0; i < line.size() && chars <= limit;) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (c > 0x20 && c < 0x7f) {
        // A run of visible ASCII, the common case, is copied as it is.
        size_t j = i + 1;
        size_t room = limit + 1 - chars - (blank ? 1 : 0);
        while (j < line.size() && j - i < room && line[j] > 0x20 && line[j] < 0x7f) ++j;
        if (blank) {
          out += ' ';
          ++chars;
          blank = false;
        }
        out.append(line.substr(i, j - i));
        chars += j - i;
        i = j;
        continue;
      }
      if (c < 0x80) {
        // Other ASCII is white space or a control character.
        ++i;
        if ((c == ' ' || (c >= '\t' && c <= '\r')) && !out.empty()) blank = true;
        continue;
      }
      base::DecodedRune d = base::DecodeRune(line.substr(i));
      char32_t r = d.rune;
      i += d.size;
      if (base::IsSpace(r)) {
        if (!out.empty()) blank = true;
        continue;
      }
      if (base::IsControl(r) || base::IsFormat(r)) continue;
      if (blank) {
        out += ' ';
        ++chars;
        blank = false;
      }
      base::AppendRune(out, r);  // an invalid byte decoded as U+FFFD is written as one
      ++chars;
    }
    if (!out.empty()) {
      if (chars <= limit) return out;
      std::string cut(base::CutRunes(out, limit - 1));
      cut += "\u2026";
      return cut;
    }
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
}

namespace {

// Applies the rules in order. With shortcut, a rule is run only when the set of all rules says it
// can match the line as it is at that point.
std::string redactLine(std::string_view command, bool shortcut) {
  std::string line = OneLine(command, kCommandChars);
  if (line.empty()) return line;
  const Rules& rules = TheRules();
  std::vector<bool> wanted(rules.list.size(), true);
  bool stale = true;  // wanted was worked out on an older line
  std::string next;
  for (size_t i = 0; i < rules.list.size(); ++i) {
    if (shortcut && stale) {
      rules.candidates(line, wanted);
      stale = false;
    }
    if (!wanted[i]) continue;
    if (rules.list[i].apply(line, next)) {
      line.swap(next);
      stale = true;
    }
  }
  return OneLine(line, kDisplayChars);
}

}  // namespace

std::string DisplayLine(std::string_view command) { return redactLine(command, true); }

std::string displayLineAllRules(std::string_view command) { return redactLine(command, false); }

}  // namespace dovrel::dovrelapi
