#include "research/internal/transcript/redact.h"

#include <array>
#include <memory>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

namespace dovrel::transcript {
namespace {

// One rule: what it matches and what every match becomes (RE2 rewrite text, \1 a group).
struct Rule {
  const char* pattern;
  const char* rewrite;
};

// The rules in the order they apply. "\b" is an ASCII word boundary. The platform's personal and
// agent tokens begin with "tlp_" and "tla_"; the vendors' prefixes are those they publish.
constexpr std::array<Rule, 21> kRules = {{
    {R"(\btlp_[A-Za-z0-9]{8,})", "[REDACTED TALVORA TOKEN]"},
    {R"(\btla_[A-Za-z0-9]{8,})", "[REDACTED TALVORA TOKEN]"},
    {R"(\b(?i:https?)://[^/\s:@]+:[^@\s/]+@)", "[REDACTED URL CREDENTIAL]@"},
    {R"(\bhf_[A-Za-z0-9]{30,}\b)", "[REDACTED HF TOKEN]"},
    {R"(\b(?i:authorization):\s*(?i:basic)\s+[A-Za-z0-9+/]+=*)", "Authorization: Basic [REDACTED]"},
    {R"((?i:密码|口令|passwd)\s*[=:：]\s*\S+)", "[REDACTED CREDENTIAL]"},
    {R"(\bAKIA[A-Z0-9]{16}\b)", "[REDACTED AWS KEY]"},
    {R"((?i:aws_secret_access_key|secret_?access_?key)\s*[=:]\s*[A-Za-z0-9/+=]{40})",
     "[REDACTED AWS SECRET]"},
    {R"(-----BEGIN[A-Z ]*PRIVATE KEY-----(?s:.*?)-----END[A-Z ]*PRIVATE KEY-----)",
     "[REDACTED PRIVATE KEY]"},
    {R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{36,255}\b)", "[REDACTED GITHUB TOKEN]"},
    {R"(\bgithub_pat_[A-Za-z0-9_]{20,255}\b)", "[REDACTED GITHUB TOKEN]"},
    {R"(\bsk-[A-Za-z0-9_-]{20,}\b)", "[REDACTED API KEY]"},
    {R"(xox[abeoprs]-[A-Za-z0-9-]{10,}\b)", "[REDACTED SLACK TOKEN]"},
    {R"(xapp-[A-Za-z0-9-]{10,}\b)", "[REDACTED SLACK TOKEN]"},
    {R"(glpat-[A-Za-z0-9_-]{20,}\b)", "[REDACTED GITLAB TOKEN]"},
    {R"(\bAIza[A-Za-z0-9_-]{35}([^A-Za-z0-9_-]|$))", "[REDACTED GOOGLE API KEY]\\1"},
    {R"(\b[rs]k_live_[A-Za-z0-9]{16,}\b)", "[REDACTED STRIPE KEY]"},
    {R"(\bey[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)", "[REDACTED JWT]"},
    {R"(\b(?i:bearer)\s+[A-Za-z0-9\-._~+/]+=*\b)", "Bearer [REDACTED]"},
    {R"((?i:(?:postgres|mysql|mongodb|redis|amqp)(?:ql)?)://[^:\s]+:[^@\s]+@)",
     "[REDACTED CONNECTION STRING]@"},
    {R"((?i:API_KEY|API_SECRET|SECRET_KEY|SECRET|ACCESS_TOKEN|AUTH_TOKEN|PRIVATE_KEY|DATABASE_URL|DB_PASSWORD|DB_URL|REDIS_URL|PASSWORD|TOKEN)\s*[=:]\s*\S+)",
     "[REDACTED CREDENTIAL]"},
}};

// The counted repetitions (up to 255) make large programs; give them room.
constexpr int64_t kRuleMemory = 32 << 20;
constexpr int64_t kSetMemory = 128 << 20;

class Rules {
 public:
  Rules() : set_(options(kSetMemory), RE2::UNANCHORED) {
    for (const Rule& r : kRules) {
      res_.push_back(std::make_unique<RE2>(r.pattern, options(kRuleMemory)));
      if (!res_.back()->ok()) std::abort();  // a fixed table that does not compile is a build fault
      if (set_.Add(r.pattern, nullptr) < 0) std::abort();
    }
    if (!set_.Compile()) std::abort();
  }

  // Applies rule i to *text; returns true iff it replaced something.
  bool apply(size_t i, std::string* text) const {
    return RE2::GlobalReplace(text, *res_[i], kRules[i].rewrite) > 0;
  }

  // Sets *which to the rules that match text. Returns false when the set could not tell.
  bool matching(std::string_view text, std::vector<int>* which) const {
    which->clear();
    RE2::Set::ErrorInfo info{};
    if (set_.Match(text, which, &info)) return true;
    return info.kind == RE2::Set::kNoError;
  }

 private:
  static RE2::Options options(int64_t memory) {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(memory);
    return o;
  }

  std::vector<std::unique_ptr<RE2>> res_;
  RE2::Set set_;
};

const Rules& rules() {
  static const Rules* r = new Rules();
  return *r;
}

}  // namespace

std::string Redact(std::string_view text) {
  const Rules& r = rules();
  std::string out(text);
  // Most texts hold no secret: one pass of the combined set tells which rules can match, and only
  // those run. After a replacement the text is asked again, since a mark may change what follows.
  std::vector<int> which;
  if (!r.matching(out, &which)) return redactAllRules(text);
  std::array<bool, kRules.size()> hit{};
  for (int i : which) hit[static_cast<size_t>(i)] = true;
  for (size_t i = 0; i < kRules.size(); ++i) {
    if (!hit[i]) continue;
    if (!r.apply(i, &out)) continue;
    hit = {};
    if (!r.matching(out, &which)) {
      for (size_t j = i + 1; j < kRules.size(); ++j) r.apply(j, &out);
      return out;
    }
    for (int j : which) hit[static_cast<size_t>(j)] = true;
  }
  return out;
}

std::string redactAllRules(std::string_view text) {
  const Rules& r = rules();
  std::string out(text);
  for (size_t i = 0; i < kRules.size(); ++i) r.apply(i, &out);
  return out;
}

}  // namespace dovrel::transcript
