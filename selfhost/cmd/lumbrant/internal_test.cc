// Tests of `lumbrant internal`: the step table and the flags of the steps.
#include <gtest/gtest.h>

#include "base/random.h"
#include "selfhost/cmd/lumbrant/cli_testing.h"
#include "testkit/releases/releases.h"

namespace lumbrant::cli {
namespace {

using testing::TestApp;

TEST(InternalTest, StepsAndTheirFlags) {
  TestApp t;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // its beginning
  };
  const std::vector<Case> cases{
      {{"internal"}, 2, "用法：\n"},
      {{"internal", "nope"}, 2, "用法：\n"},
      {{"internal", "gitea-admin", "--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      // A key file named but unreadable ends the step; a key file left out is an empty key.
      {{"internal", "daemon-config", "--token-file", t.dir / "missing"}, 1,
       "lumbrant: open " + t.dir / "missing" + ": no such file or directory\n"},
      {{"internal", "daemon-config", "--server", "http://127.0.0.1:1"}, 1, "lumbrant: daemon token: no entry key and no token\n"},
      {{"internal", "tunnel-config", "--local-port", "x"}, 2, "invalid value \"x\" for flag -local-port"},
      {{"internal", "tunnel-config"}, 1,
       "lumbrant: 没有绑定账号：open " + t.dir / "home/credentials.json" + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    EXPECT_EQ(t.run(c.args), c.status);
    EXPECT_TRUE(t.err.str().starts_with(c.err)) << t.err.str();
  }
}

// The release tools: the trusted keys, one line each, and a signature check with them that says
// which key made the signature or, in one line, why it fails.
TEST(InternalTest, ReleaseKeysAndSignatureCheck) {
  TestApp t;
  testkit::releases::Signer signer;
  const sign::Key test_key = sign::ParseKey(signer.PublicBase64()).value();
  t.app.release_keys = sign::Keys();
  t.app.release_keys.push_back(test_key);

  ASSERT_EQ(t.run({"internal", "release-keys"}), 0) << t.err.str();
  std::string want;
  for (const auto& k : t.app.release_keys) {
    want += k.ID + " " + base::Base64Encode(k.Pub) + " " + sign::SPKIBase64(k) + "\n";
  }
  EXPECT_EQ(t.out.str(), want);
  EXPECT_EQ(base::Split(base::TrimRight(t.out.str(), "\n"), "\n").size(), t.app.release_keys.size());
  EXPECT_EQ(t.err.str(), "");

  const std::string sha = std::string(64, 'a');
  const std::string sig = signer.SigText(test_key.ID, sign::Payload("package", "1.2.3", sha).value());
  const std::string entry_sig = signer.SigText(test_key.ID, sign::Payload("entry", "1.2.3", sha).value());
  const std::string bad = "签名对不上（包或版本信息被改过），拒绝安装";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases{
      // Without --kind the signature is one of a package; the SHA-256 may come in capitals.
      {{"--version", "1.2.3", "--sha256", std::string(64, 'A'), "--sig", sig}, 0, "ok " + test_key.ID + "\n", ""},
      {{"--kind", "entry", "--version", "1.2.3", "--sha256", sha, "--sig", entry_sig}, 0, "ok " + test_key.ID + "\n", ""},
      {{"--kind", "entry", "--version", "1.2.3", "--sha256", sha, "--sig", sig}, 1, "", "lumbrant: " + bad + "\n"},
      {{"--version", "1.2.4", "--sha256", sha, "--sig", sig}, 1, "", "lumbrant: " + bad + "\n"},
      {{"--kind", "zip", "--version", "1.2.3", "--sha256", sha, "--sig", sig}, 1, "",
       "lumbrant: " + bad + "：unknown kind \"zip\"\n"},
      {{"--version", "1.2.3", "--sha256", sha}, 1, "", "lumbrant: 这个版本没有签名，拒绝安装\n"},
      {{"--version", "1.2.3", "--sha256", sha, "--sig", "lumbrant-sig-v1 0123456789abcdef " + base::Base64Encode(std::string(64, 'x'))},
       1, "", "lumbrant: 签名用的密钥这个 lumbrant 不认识，拒绝安装（密钥 0123456789abcdef）\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"internal", "verify-release"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(base::Join(args, " "));
    EXPECT_EQ(t.run(args), c.status);
    EXPECT_EQ(t.out.str(), c.out);
    EXPECT_EQ(t.err.str(), c.err);
  }
  EXPECT_EQ(t.run({"internal", "verify-release", "--bogus"}), 2);
  EXPECT_TRUE(t.err.str().starts_with("flag provided but not defined: -bogus\n")) << t.err.str();
}

}  // namespace
}  // namespace lumbrant::cli
