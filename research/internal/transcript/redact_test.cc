#include "research/internal/transcript/redact.h"

#include <string>

#include <gtest/gtest.h>

namespace dovrel::transcript {
namespace {

struct Case {
  std::string in;
  std::string want;
};

// Builds "<prefix><n copies of c>" so that tokens of exact lengths stay readable.
std::string tok(std::string prefix, size_t n, char c = 'a') { return prefix + std::string(n, c); }

const std::string kJWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N";

const Case kCases[] = {
    // Platform tokens: at the start of a word, at least 8 letters or digits.
    {"token tlp_abcd1234 ok", "token [REDACTED TALVORA TOKEN] ok"},
    {"tla_ABCDEFGH1", "[REDACTED TALVORA TOKEN]"},
    {"tlp_abc1234", "tlp_abc1234"},
    {"xtlp_abcd1234", "xtlp_abcd1234"},
    // Credentials in addresses: scheme, user and password go; host and path stay.
    {"git clone https://alice:s3cret@git.example.com/x.git",
     "git clone [REDACTED URL CREDENTIAL]@git.example.com/x.git"},
    {"HTTP://u:p@h", "[REDACTED URL CREDENTIAL]@h"},
    {"https://alice@host/x", "https://alice@host/x"},
    {"https://host/a:b@c", "https://host/a:b@c"},
    // Hugging Face tokens.
    {tok("hf_", 30), "[REDACTED HF TOKEN]"},
    {tok("hf_", 29), tok("hf_", 29)},
    // Basic authorization, any case, comes out in the fixed spelling.
    {"authorization:   basic dXNlcjpwYXNz== rest", "Authorization: Basic [REDACTED] rest"},
    {"AUTHORIZATION: BASIC abc+/9", "Authorization: Basic [REDACTED]"},
    // Labelled passwords, also inside words and with a full-width colon.
    {"密码：hunter2 下一步", "[REDACTED CREDENTIAL] 下一步"},
    {"口令 = abc", "[REDACTED CREDENTIAL]"},
    {"userPASSWD:xyz more", "user[REDACTED CREDENTIAL] more"},
    // AWS keys.
    {"id AKIAABCDEFGHIJKLMNOP end", "id [REDACTED AWS KEY] end"},
    {"AKIAABCDEFGHIJKLMNOPQ", "AKIAABCDEFGHIJKLMNOPQ"},
    {"aws_secret_access_key = " + std::string(40, 'A'), "[REDACTED AWS SECRET]"},
    {"SecretAccessKey:" + std::string(40, '/') + "XYZ", "[REDACTED AWS SECRET]XYZ"},
    // Private keys across lines, to the nearest end marker.
    {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nb "
     "-----END PRIVATE KEY-----",
     "a\n[REDACTED PRIVATE KEY]\nb -----END PRIVATE KEY-----"},
    {"-----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY-----", "[REDACTED PRIVATE KEY]"},
    {"-----BEGIN PUBLIC KEY-----x-----END PUBLIC KEY-----",
     "-----BEGIN PUBLIC KEY-----x-----END PUBLIC KEY-----"},
    // GitHub tokens.
    {tok("ghp_", 36), "[REDACTED GITHUB TOKEN]"},
    {tok("ghs_", 35), tok("ghs_", 35)},
    {tok("ghp_", 256), tok("ghp_", 256)},
    {tok("github_pat_", 20, '_'), "[REDACTED GITHUB TOKEN]"},
    // Model-provider API keys.
    {"key=" + tok("sk-", 20, 'x'), "key=[REDACTED API KEY]"},
    {tok("sk-ant-api03-", 30), "[REDACTED API KEY]"},
    {tok("ask-", 30), tok("ask-", 30)},
    // Slack and GitLab tokens.
    {tok("xoxb-123-", 10, '9'), "[REDACTED SLACK TOKEN]"},
    {tok("xoxz-", 20), tok("xoxz-", 20)},
    {tok("xapp-1-", 10, 'A'), "[REDACTED SLACK TOKEN]"},
    {tok("glpat-", 20, 'Z'), "[REDACTED GITLAB TOKEN]"},
    // Google API keys keep the character that ended them.
    {tok("AIza", 35) + "\"", "[REDACTED GOOGLE API KEY]\""},
    {tok("AIza", 35), "[REDACTED GOOGLE API KEY]"},
    {tok("AIza", 36), tok("AIza", 36)},
    // Stripe live keys.
    {tok("sk_live_", 16, '1'), "[REDACTED STRIPE KEY]"},
    {tok("rk_live_", 24, 'b'), "[REDACTED STRIPE KEY]"},
    {tok("sk_test_", 24, 'b'), tok("sk_test_", 24, 'b')},
    // JSON Web Tokens.
    {"jwt " + kJWT + " end", "jwt [REDACTED JWT] end"},
    {"eyJhbGciOiJ.short.x", "eyJhbGciOiJ.short.x"},
    // Bearer credentials end at a word boundary, leaving trailing "=" of the padding.
    {"Authorization: bearer abc.def-ghi_jkl", "Authorization: Bearer [REDACTED]"},
    {"BEARER abc== next", "Bearer [REDACTED]== next"},
    // Database addresses, scheme included.
    {"postgresql://app:pw@db:5432/x", "[REDACTED CONNECTION STRING]@db:5432/x"},
    {"url=MongoDB://root:toor@mongo", "url=[REDACTED CONNECTION STRING]@mongo"},
    {"redis://:only@cache", "redis://:only@cache"},
    // Secret-looking settings: the label goes with the value; a longer name keeps its head.
    {"export GITHUB_TOKEN=abc123 && x", "export GITHUB_[REDACTED CREDENTIAL] && x"},
    {"DB_PASSWORD: hunter2", "[REDACTED CREDENTIAL]"},
    {"secret_key =\n  s3", "[REDACTED CREDENTIAL]"},
    {"my password is hunter2", "my password is hunter2"},
    // Nothing to hide.
    {"", ""},
    {"plain text 中文 with ümlauts", "plain text 中文 with ümlauts"},
};

TEST(Redact, EveryRuleAndItsEdges) {
  for (const auto& c : kCases) {
    EXPECT_EQ(Redact(c.in), c.want) << c.in;
    // The combined pre-check must never skip a rule that matches.
    EXPECT_EQ(redactAllRules(c.in), c.want) << c.in;
  }
}

TEST(Redact, RulesApplyInOrderToEachOthersResults) {
  // Rule 3 takes the address's credentials; the setting rule then takes the mark's first word.
  EXPECT_EQ(Redact("TOKEN=https://u:p@h"), "[REDACTED CREDENTIAL] URL CREDENTIAL]@h");
  // A platform token inside a setting is marked first; the setting rule then takes the mark's
  // first word with its label.
  EXPECT_EQ(Redact("API_KEY=tlp_abcdefgh9 rest"), "[REDACTED CREDENTIAL] TALVORA TOKEN] rest");
  // Every match of a rule is replaced, and texts with many secrets come out like the plain pass.
  std::string many;
  for (int i = 0; i < 50; ++i) many += "ghp_" + std::string(36, 'a' + i % 26) + " tlp_12345678 ";
  EXPECT_EQ(Redact(many), redactAllRules(many));
  EXPECT_EQ(Redact(many).find("ghp_"), std::string::npos);
}

TEST(Redact, LongTextsWithoutSecretsPassUnchanged) {
  std::string text;
  while (text.size() < (4 << 20)) text += "fn main() { let x = compute(1, 2); } // 注释\n";
  EXPECT_EQ(Redact(text), text);
}

}  // namespace
}  // namespace dovrel::transcript
