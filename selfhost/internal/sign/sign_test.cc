#include "selfhost/internal/sign/sign.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/strings.h"
#include "testkit/releases/releases.h"

namespace lumbrant::sign {
namespace {

const std::string kSum = std::string(64, 'a');
const std::string kBad = "签名对不上（包或版本信息被改过），拒绝安装";

// A throw-away key pair, trusted as the only key, and signatures made with it.
struct Fixture {
  testkit::releases::Signer signer;
  Key key = ParseKey(signer.PublicBase64()).value();

  std::string sig(std::string_view version, std::string_view sum = kSum, std::string_view kind = "package") const {
    return signer.SigText(key.ID, Payload(kind, version, sum).value());
  }
};

TEST(Sign, KeyTextsAndIDs) {
  Fixture f;
  EXPECT_EQ(f.key.Pub.size(), 32u);
  EXPECT_EQ(f.key.ID, base::HexEncode(base::Sha256(f.key.Pub).substr(0, 8)));
  EXPECT_EQ(ParseKey("  " + f.signer.PublicBase64() + "\n").value(), f.key);
  // The SubjectPublicKeyInfo of an Ed25519 key is 44 bytes: a fixed 12-byte head, then the key.
  auto der = base::Base64Decode(SPKIBase64(f.key)).value();
  EXPECT_EQ(SPKIBase64(f.key).size(), 60u);
  EXPECT_EQ(der.substr(12), f.key.Pub);
  EXPECT_EQ(ParseKey("c2hvcnQ=").error().message(), "not an ed25519 public key: \"c2hvcnQ=\"");
  // Blank and broken texts are skipped; the rest keep their order.
  auto keys = KeysOf({"", " \n", "nonsense", f.signer.PublicBase64()});
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], f.key);
  // This build trusts its release key (and no test key).
  EXPECT_FALSE(Keys().empty());
}

TEST(Sign, Payload) {
  EXPECT_EQ(Payload("package", "0.2.2", std::string(64, 'A')).value(),
            "lumbrant-release-v1\nkind: package\nversion: 0.2.2\nsha256: " + kSum + "\n");
  struct Case {
    std::string kind, version, sum, error;
  } cases[] = {
      {"tool", "0.2.2", kSum, "unknown kind \"tool\""},
      {"entry", "0.2.2", std::string(63, 'a'), "not a sha256: \"" + std::string(63, 'a') + "\""},
      {"entry", "0.2.2", std::string(64, 'g'), "not a sha256: \"" + std::string(64, 'g') + "\""},
      {"entry", "", kSum, "bad version \"\""},
      {"entry", "0.2 2", kSum, "bad version \"0.2 2\""},
      {"entry", "0.2\n2", kSum, "bad version \"0.2\\n2\""},
  };
  for (const auto& c : cases) {
    auto p = Payload(c.kind, c.version, c.sum);
    ASSERT_FALSE(p) << c.version;
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST(Sign, VerifyAcceptsWhatTheKeySigned) {
  Fixture f;
  std::vector<Key> keys{f.key};
  // Capitals in the digest; a trailing newline; several blanks and a tab between the fields.
  const std::string sig = f.sig("0.2.2");
  auto fields = base::Fields(sig);
  std::vector<std::string> texts{f.sig("0.2.2") + "\n", std::string(fields[0]) + "   " + std::string(fields[1]) +
                                                            "\t" + std::string(fields[2])};
  for (const std::string& text : texts) {
    auto k = Verify(keys, "package", "0.2.2", std::string(64, 'A'), text);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(k->ID, f.key.ID);
  }
  // A second trusted key: each signature reports its own key.
  Fixture g;
  keys.push_back(g.key);
  EXPECT_EQ(Verify(keys, "package", "0.2.2", kSum, g.sig("0.2.2"))->ID, g.key.ID);
  EXPECT_EQ(Verify(keys, "package", "0.2.2", kSum, f.sig("0.2.2"))->ID, f.key.ID);
}

TEST(Sign, VerifyRefusals) {
  Fixture f;
  std::vector<Key> keys{f.key};
  const std::string sig = f.sig("0.2.2");
  auto good = base::Fields(sig);
  std::string id(good[1]), b64(good[2]);
  std::string upper = base::ToUpper(id);
  struct Case {
    std::vector<Key> keys;
    std::string version, sig;
    std::string_view code;
    std::string text;
  } cases[] = {
      {{}, "0.2.2", "", kNoKey, "这个 lumbrant 没有编进发布公钥（自己编的开发包），不能验证更新；请装正式发布的包"},
      {keys, "0.2.2", " \n", kUnsigned, "这个版本没有签名，拒绝安装"},
      {keys, "0.2.2", "lumbrant-sig-v1 " + id + " " + b64 + " extra", kBadSignature,
       kBad + "：不是 lumbrant-sig-v1 格式的签名"},
      {keys, "0.2.2", "LUMBRANT-SIG-V1 " + id + " " + b64, kBadSignature, kBad + "：不是 lumbrant-sig-v1 格式的签名"},
      {keys, "0.2.2", "lumbrant-sig-v1 " + id + " " + base::Base64Encode(std::string(63, 'x')), kBadSignature,
       kBad + "：签名内容不对"},
      {keys, "0.2.2", "lumbrant-sig-v1 " + id + " " + base::Base64Encode(std::string(65, 'x')), kBadSignature,
       kBad + "：签名内容不对"},
      {keys, "0.2.2", "lumbrant-sig-v1 " + id + " not*base64", kBadSignature, kBad + "：签名内容不对"},
      {keys, "0.2.2", "lumbrant-sig-v1 " + upper + " " + b64, kUnknownKey,
       "签名用的密钥这个 lumbrant 不认识，拒绝安装（密钥 " + upper + "）"},
      // A good signature for another version, and a version that cannot be signed at all.
      {keys, "0.2.3", f.sig("0.2.2"), kBadSignature, kBad},
      {keys, "0.2 3", f.sig("0.2.2"), kBadSignature, kBad + "：bad version \"0.2 3\""},
  };
  for (const auto& c : cases) {
    auto k = Verify(c.keys, "package", c.version, kSum, c.sig);
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error().message(), c.text);
    EXPECT_TRUE(k.error().Is(c.code)) << c.text;
  }
  // The kind is part of what is signed.
  EXPECT_FALSE(Verify(keys, "entry", "0.2.2", kSum, f.sig("0.2.2")));
}

}  // namespace
}  // namespace lumbrant::sign
