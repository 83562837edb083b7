#include "research/internal/dovrelapi/redact.h"

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dovrel::dovrelapi {
namespace {

const std::string M(kRedactionMark);

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(OneLine, CleansTheFirstVisibleLine) {
  struct Case {
    std::string text;
    int max;
    std::string want;
  };
  const Case cases[] = {
      {"", 10, ""},
      {" \t\r\x01\u200B \n\v\f\x7f\u00AD\n", 10, ""},
      {" \t a \t  b\t ", 10, "a b"},
      {"first\nsecond", 20, "first"},
      // Lines of only white space, control and format characters are passed over.
      {"  \t \r\n\x01\u200B \n  next line  \nlast", 20, "next line"},
      {"a\u200Bb", 10, "ab"},                      // a format character leaves no blank
      {"a\x7f\x1b[0mb", 10, "a[0mb"},               // control characters are dropped
      {"a\u0085b\u00A0c\u3000d", 10, "a b c d"},   // Unicode white space
      {"ls -la\r\n", 10, "ls -la"},                // Windows line end
      {"bad\xff\xfe byte\xc3", 20, "bad\uFFFD\uFFFD byte\uFFFD"},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\u2026"},
      {"ab", 1, "\u2026"},
      {"a b", 2, "a\u2026"},
      {"abc   ", 3, "abc"},                        // trailing blanks do not count
      {"数据集数据集", 4, "数据集\u2026"},          // characters, not bytes
      {"x", 0, ""},
      {"x", -5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OneLine(c.text, c.max), c.want) << c.text;
}

TEST(OneLine, HugeLineIsCutWithoutLookingFurther) {
  std::string text = Repeat("word ", 400000) + "\nnext";
  std::string got = OneLine(text, 120);
  EXPECT_EQ(got, Repeat("word ", 24).substr(0, 119) + "\u2026");
}

// Every rule, with the near misses that must stay as they are. Each line shows what a person
// would see.
TEST(DisplayLine, MasksEveryKindOfSecret) {
  struct Case {
    std::string command, want;
  };
  const Case cases[] = {
      // Header and cookie values, hidden up to the next quote.
      {R"(curl -H "Authorization: Bearer abc123def456" https://api.example.com)",
       R"(curl -H "Authorization: )" + M + R"(" https://api.example.com)"},
      {"curl -H 'Cookie: sid=abc; theme=dark' x", "curl -H 'Cookie: " + M + "' x"},
      {"curl -H 'X-Api-Key: k1' -H 'X-Request-Id: 7' x",
       "curl -H 'X-Api-Key: " + M + "' -H 'X-Request-Id: 7' x"},
      {"set-cookie=a b c", "set-cookie=" + M},
      {"proxy-authorization: Basic Zm9vOmJhcg==", "proxy-authorization: " + M},
      // Passwords in URLs.
      {"git clone https://alice:s3cr3t@example.com/r.git",
       "git clone https://alice:" + M + "@example.com/r.git"},
      {"psql postgres://app:pa55@db:5432/x", "psql postgres://app:" + M + "@db:5432/x"},
      {"git clone https://alice@example.com/r.git", "git clone https://alice@example.com/r.git"},
      // Bearer and Basic credentials; "basic" before a plain word is prose.
      {"echo Bearer abc.def-123", "echo Bearer " + M},
      {"echo basic dXNlcjpwYXNz", "echo basic " + M},
      {"echo BASIC abc+de", "echo BASIC " + M},
      {"use basic authentication here", "use basic authentication here"},
      {"Basic Authentication", "Basic Authentication"},
      {"bearer abc", "bearer abc"},
      // Secret-bearing options.
      {"tool --password=hunter2 --verbose", "tool --password=" + M + " --verbose"},
      {"tool --password-file /etc/pw.txt -v", "tool --password-file " + M + " -v"},
      {"tool --token --verbose", "tool --token --verbose"},
      {"tool --token=--odd", "tool --token=" + M},
      {R"(tool --api-key "my secret key" next)", "tool --api-key " + M + " next"},
      {R"(tool --secret "never closed)", "tool --secret " + M},
      {"tool --client-secret=a,b", "tool --client-secret=" + M + ",b"},
      {"TOOL -PASSWD x", "TOOL -PASSWD " + M},
      {"openssl rsa -passin pass:pw -in k.pem", "openssl rsa -passin " + M + " -in k.pem"},
      {"tool --session-id 42 --user-name bob", "tool --session-id " + M + " --user-name bob"},
      // The pass option.
      {"openssl enc -pass pass:xyz -in f", "openssl enc -pass " + M + " -in f"},
      {"tool --pass=abc", "tool --pass=" + M},
      {"tool --passes 3", "tool --passes 3"},
      // set commands of secret names, and of keys.
      {"redis-cli CONFIG SET masterauth hunter2", "redis-cli CONFIG SET masterauth " + M},
      {"set key v1", "set key " + M},
      {"vault set ssh.key_file 'a b'", "vault set ssh.key_file " + M},
      {"set monkey banana", "set monkey banana"},
      // Assignments to secret names.
      {"export API_KEY=abc123 && run", "export API_KEY=" + M + " && run"},
      {R"(DB_PASSWORD="p a s s" ./run)", "DB_PASSWORD=" + M + " ./run"},
      {R"({"token": "abc", "user": "bob"})", R"({"token": )" + M + R"(, "user": "bob"})"},
      {"private_key: xyz; ls", "private_key: " + M + "; ls"},
      {"foo_key_id=abc", "foo_key_id=" + M},
      {"monkey=banana turkey: yes", "monkey=banana turkey: yes"},
      // user:password options, only for the commands that take them (and --proxy-user).
      {"curl -u alice:s3cret https://x", "curl -u alice:" + M + " https://x"},
      {"/usr/bin/WGET --user=bob:pw x", "/usr/bin/WGET --user=bob:" + M + " x"},
      {"tool -u alice:s3cret", "tool -u alice:s3cret"},
      {"tool --proxy-user bob:pw", "tool --proxy-user bob:" + M},
      {"(cd x; http -a me:pw get.example)", "(cd x; http -a me:" + M + " get.example)"},
      // Model-provider keys.
      {"run sk-ant-api03-abcdefghijKLMNOP", "run " + M},
      {"run sk-proj-abcdefghijklmnop", "run " + M},
      {"run sk-short123", "run sk-short123"},
      {"task-abcdefghijklmnopqrstu", "task-abcdefghijklmnopqrstu"},
      // Published token forms.
      {"echo ghp_ABCDEFGHIJKLMNOPQRST1234", "echo " + M},
      {"echo github_pat_11ABCDEFG0123456789_abcdefghij", "echo " + M},
      {"echo glpat-abcdefghij123456 x", "echo " + M + " x"},
      {"echo xoxb-1234567890-abc", "echo " + M},
      {"echo AKIAIOSFODNN7EXAMPLE", "echo " + M},
      {"echo AKIAIOSFODNN7EXAMPLEXX", "echo " + M + "XX"},
      {"echo akiaiosfodnn7example", "echo akiaiosfodnn7example"},
      // A mark can open a word boundary for a later rule: the digits after the key id are a long
      // hexadecimal word once the key id is gone.
      {"echo AKIAIOSFODNN7EXAMPLE" + Repeat("0123456789", 4), "echo " + M + M},
      {"echo AIzaSyA1234567890abcdefghijklmnopqrs", "echo " + M},
      {"echo tlp_abcdefghij0123456789", "echo " + M},
      {"echo ghp_short", "echo ghp_short"},
      // JSON web tokens.
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9Pl",
       "jwt " + M},
      // Long hexadecimal words: a commit id is hidden.
      {"git show 0123456789abcdef0123456789abcdef01234567", "git show " + M},
      {"echo " + Repeat("0123456789", 4), "echo " + M},
      {"echo " + Repeat("0123456789", 4).substr(1), "echo " + Repeat("0123456789", 4).substr(1)},
      // Long mixed words; UUIDs and ids built from them stay.
      {"echo 550e8400-e29b-41d4-a716-446655440000", "echo 550e8400-e29b-41d4-a716-446655440000"},
      {"cd run-550e8400-e29b-41d4-a716-446655440000-b", "cd run-550e8400-e29b-41d4-a716-446655440000-b"},
      {"echo 550e8400-e29b-41d4-a716-446655440000_abcdefghijklmnopqrstuvwxyz0123456", "echo " + M},
      {"echo abcdefghijklmnopqrstuvwxyzabcdef", "echo abcdefghijklmnopqrstuvwxyzabcdef"},
      {"echo abcdefghijklmnopqrstuvwxyz012345", "echo " + M},
      {"echo abcdefghijklmnopqrstuvwxyz01234", "echo abcdefghijklmnopqrstuvwxyz01234"},
      // Short password options of the commands that take them.
      {"mysql -u root -pS3cret db", "mysql -u root -p" + M + " db"},
      {"mysql -p secret db", "mysql -p " + M + " db"},
      {"mysql -p -h host", "mysql -p -h host"},
      {"mysql -P 3306 -h host", "mysql -P 3306 -h host"},
      {"ssh -p 22 host", "ssh -p 22 host"},
      {"docker run -p 8080:80 img", "docker run -p 8080:80 img"},
      {"docker login -p hunter2 registry.example", "docker login -p " + M + " registry.example"},
      {"podman login -u me -p pw r", "podman login -u me -p " + M + " r"},
      {"zip -P secret a.zip f", "zip -P " + M + " a.zip f"},
      {"zip -p a.zip f", "zip -p a.zip f"},
      {"redis-cli -a hunter2 ping", "redis-cli -a " + M + " ping"},
      {"sshpass -p 'pw d' ssh host", "sshpass -p " + M + " ssh host"},
      {"/opt/bin/MySQL -pX", "/opt/bin/MySQL -p" + M},
      // Plain commands pass unchanged.
      {"ls -la /tmp && git status", "ls -la /tmp && git status"},
      {"python train.py --lr 0.001 --epochs 10", "python train.py --lr 0.001 --epochs 10"},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayLine(c.command), c.want) << c.command;
}

TEST(DisplayLine, ShowsOneShortLine) {
  EXPECT_EQ(DisplayLine(""), "");
  EXPECT_EQ(DisplayLine(" \t\r\n\u200B\x01\n"), "");
  EXPECT_EQ(DisplayLine("  git\t status  "), "git status");
  // Later lines never appear, also not once the first is redacted.
  EXPECT_EQ(DisplayLine("\n  export TOKEN=abc\nsecond TOKEN=zzz"), "export TOKEN=" + M);
  EXPECT_EQ(DisplayLine("export TOKEN=abc\r\n"), "export TOKEN=" + M);
  std::string long_cmd = "echo " + Repeat("x", 200);
  EXPECT_EQ(DisplayLine(long_cmd), long_cmd.substr(0, 119) + "\u2026");
}

TEST(DisplayLine, AdversarialInput) {
  struct Case {
    std::string name, command, want;
  };
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const Case cases[] = {
      // A secret that runs across the cut is redacted before the line is cut.
      {"secret at the cut", "echo " + Repeat("x", 101) + " --password hunter2hunter2hunter2",
       "echo " + Repeat("x", 101) + " --password \u2022\u2026"},
      // Invisible characters cannot split a keyword or a token.
      {"zero-width inside a keyword", "pass\u200Bword=xyz", "password=" + M},
      {"escape codes around a value", "\x1b[31mTOKEN=abc\x1b[0m", "[31mTOKEN=" + M},
      {"NUL inside a value", std::string("export TOKEN=a\0b c", 18), "export TOKEN=" + M + " c"},
      // Invalid UTF-8 decodes as U+FFFD, which values may hold.
      {"invalid bytes as a password", "mysql -p\xff\xfe db", "mysql -p" + M + " db"},
      {"invalid bytes in a quoted value", "TOKEN=\"\xc3(abc\" x", "TOKEN=" + M + " x"},
      // Quotes inside quotes.
      {"header inside a shell string",
       R"(sh -c 'curl -H "Authorization: Bearer xyz123" http://h')",
       R"(sh -c 'curl -H "Authorization: )" + M + R"(" http://h')"},
      {"password inside a shell string", R"(bash -c "mysql -p'pa ss' -e \"select 1\"")",
       R"(bash -c "mysql -p)" + M + R"( -e \"select 1\"")"},
      {"double quote inside single quotes", R"(tool --password 'it"s' next)", "tool --password " + M + " next"},
      {"single quote inside double quotes", R"(tool --password "a'b" next)", "tool --password " + M + " next"},
      // PEM blocks: only the first line is ever shown; a one-line escaped block is one value.
      {"PEM block across lines",
       "cat > id <<EOF\n" + pem + "\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
       "-----END OPENSSH PRIVATE KEY-----\nEOF",
       "cat > id <<EOF"},
      {"PEM block as the first line", "echo \"" + pem + "\r\nb3BlbnNzaC1rZXktdjEAAAAA\r\n", "echo \"" + pem},
      {"escaped PEM in JSON",
       R"({"private_key": "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n)"
       R"(-----END PRIVATE KEY-----\n"})",
       R"({"private_key": )" + M + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayLine(c.command), c.want) << c.name;
}

TEST(DisplayLine, LongLines) {
  // 16 KiB of password options: every one is masked, whatever is shown of them.
  std::string many = "mysql" + Repeat(" -p x", 4000);
  EXPECT_EQ(DisplayLine(many), OneLine("mysql" + Repeat(" -p " + M, 4000), 120));
  // The rules look at the first 16,384 characters only: a hex word longer than that is cut there
  // and still hidden whole.
  EXPECT_EQ(DisplayLine(Repeat("0123456789abcdef", 2000)), M + "\u2026");
  // Huge lines of plain words and of near misses for the rules pass as they are.
  for (std::string line : {Repeat("word ", 200000), Repeat("a1=b2 ", 3000), "ssh" + Repeat(" -p 1", 4000),
                           Repeat("set x y ", 3000), Repeat("--token --x ", 3000)}) {
    EXPECT_EQ(DisplayLine(line), OneLine(line, 120)) << line.substr(0, 20);
  }
}

// Skipping the rules that cannot match must never change a result, also where one rule's mark
// gives a later rule something to match. Lines are random mixes of the rules' triggers, near
// misses and separators, the same on every run.
TEST(DisplayLine, SkippingRulesChangesNothing) {
  const std::vector<std::string> fragments = {
      // Whole secrets of every rule, so that marks appear often and next to anything.
      "Authorization: x", "https://u:pw@", "Bearer abcdef", "--password=x", "-pass x", "set key x",
      "api_key=x", "-u a:b", "sk-ant-abcdefghijklmnop", "ghp_abcdefghijklmnopqrst", "AKIAABCDEFGHIJKLMNOP",
      "xoxb-0123456789", "eyJabcdefgh.abcdefgh.", "-pX",
      // Fragments of them, and what may follow a mark.
      "curl", "mysql", "login", "docker", "zip", "-p", "-P", "-a", "--token", "key", "basic", "sk-", "tlp_",
      "0123456789012345678901234567890123456789", "0123456789abcdef", "abcdefghijklmnop",
      "550e8400-e29b-41d4-a716-446655440000", "\u2022", "\xff", "\u200B",
      " ", " ", " ", "=", ":", "\"", "'", "-", "_", ".", "/", "@", ",", ";", "|", "&", "(", "}", "\t",
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 8000; ++i) {
    std::string line;
    int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) line += fragments[rng() % fragments.size()];
    ASSERT_EQ(DisplayLine(line), displayLineAllRules(line)) << line;
  }
}

TEST(DisplayLine, SafeFromManyThreads) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"curl -u a:b http://x", "curl -u a:" + M + " http://x"},
      {"mysql -pX", "mysql -p" + M},
      {"ls", "ls"},
  };
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        for (const auto& [in, want] : cases) bad[t] += DisplayLine(in) != want;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace dovrel::dovrelapi
