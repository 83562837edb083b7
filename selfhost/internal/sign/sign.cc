/*
 * Checks Ed25519 signatures over a short text that binds a release's kind, version and SHA-256
 * together. Key texts are decoded into keys with an id derived from their bytes; a signature names
 * its key by that id. Verify checks the signature's form, picks the key, rebuilds the signed text
 * with Payload and hands both to OpenSSL. Signer and verifier must therefore build that text byte
 * for byte alike.
 */
#include "selfhost/internal/sign/sign.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "base/random.h"
#include "base/strings.h"
#include "selfhost/internal/version/version.h"

namespace lumbrant::sign {

namespace {

// First of the three fields of a signature: tag, key id, base64 signature. Any other tag is
// refused.
constexpr std::string_view kSigTag = "lumbrant-sig-v1";

base::Error noKey() {
  return base::Error("这个 lumbrant 没有编进发布公钥（自己编的开发包），不能验证更新；请装正式发布的包", std::string(kNoKey));
}
base::Error unsignedRelease() { return base::Error("这个版本没有签名，拒绝安装", std::string(kUnsigned)); }
base::Error badSignature() {
  return base::Error("签名对不上（包或版本信息被改过），拒绝安装", std::string(kBadSignature));
}
base::Error unknownKey() { return base::Error("签名用的密钥这个 lumbrant 不认识，拒绝安装", std::string(kUnknownKey)); }

// Returns an error whose text is the fixed error's followed by rest, wrapping it.
base::Error around(const base::Error& fixed, std::string_view rest) {
  return base::Error(fixed.message() + std::string(rest)).WithCause(fixed);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives null when OpenSSL rejects the bytes, for instance when they are not 32 long; callers must
// test for it.
Pkey publicKey(const Key& key) {
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(key.Pub.data()), key.Pub.size()));
}

bool verifyEd25519(const Key& key, std::string_view message, std::string_view sig) {
  Pkey pkey = publicKey(key);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects a digest
  // named here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; a mismatch gives 0 and other failures may be negative, so a plain truth
  // test would accept errors.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// An empty string passes, so the caller checks the length itself.
bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The id is the first 8 bytes of the hash of the raw key, not of its base64 text, written as 16
// hex digits.
std::string KeyID(std::string_view raw) { return base::HexEncode(base::Sha256(raw).substr(0, 8)); }

base::Result<Key> ParseKey(std::string_view text) {
  auto raw = base::Base64Decode(base::TrimSpace(text));
  if (!raw || raw->size() != 32) return base::Fail("not an ed25519 public key: " + base::Quote(text));
  // Members are initialized in order, so the id is computed before the bytes are moved out.
  return Key{.ID = KeyID(*raw), .Pub = std::move(*raw)};
}

std::string SPKIBase64(const Key& key) {
  Pkey pkey = publicKey(key);
  if (!pkey) return "";
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, and it has to be released with
  // OPENSSL_free after encoding.
  int n = i2d_PUBKEY(pkey.get(), &der);
  if (n <= 0) return "";
  std::string out = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

// Blank and malformed texts are dropped silently; if none is left, Verify reports the missing key.
std::vector<Key> KeysOf(const std::vector<std::string>& texts) {
  std::vector<Key> keys;
  for (const auto& t : texts) {
    if (base::TrimSpace(t).empty()) continue;
    if (auto k = ParseKey(t)) keys.push_back(std::move(*k));
  }
  return keys;
}

std::vector<Key> Keys() { return KeysOf({version::ReleaseKey(), version::ExtraReleaseKey()}); }

base::Result<std::string> Payload(std::string_view kind, std::string_view version, std::string_view sha256) {
  // The kind is part of the signed text, so a signature made for a package does not verify for an
  // entry.
  if (kind != "package" && kind != "entry") return base::Fail("unknown kind " + base::Quote(kind));
  // Lowering the case first makes both spellings of a digest give the same signed text.
  std::string sum = base::ToLower(sha256);
  if (sum.size() != 64 || !lowerHex(sum)) return base::Fail("not a sha256: " + base::Quote(sum));
  // A line break in the version could forge further lines of the payload, such as a second
  // "sha256:" line.
  if (version.empty() || version.find_first_of("\r\n ") != std::string_view::npos) {
    return base::Fail("bad version " + base::Quote(version));
  }
  return "lumbrant-release-v1\nkind: " + std::string(kind) + "\nversion: " + std::string(version) +
         "\nsha256: " + sum + "\n";
}

base::Result<Key> Verify(const std::vector<Key>& keys, std::string_view kind, std::string_view version,
                         std::string_view sha256, std::string_view signature) {
  // The order of the checks decides which error is seen: without keys, even an unsigned release
  // reports the missing key.
  if (keys.empty()) return base::Fail(noKey());
  std::string_view text = base::TrimSpace(signature);
  if (text.empty()) return base::Fail(unsignedRelease());
  auto fields = base::Fields(text);
  if (fields.size() != 3 || fields[0] != kSigTag) {
    return base::Fail(around(badSignature(), "：不是 " + std::string(kSigTag) + " 格式的签名"));
  }
  auto sig = base::Base64Decode(fields[2]);
  // An Ed25519 signature is always 64 bytes.
  if (!sig || sig->size() != 64) return base::Fail(around(badSignature(), "：签名内容不对"));
  const Key* key = nullptr;
  for (const auto& k : keys) {
    if (k.ID == fields[1]) key = &k;  // with two equal ids the later one counts
  }
  // Only the key named by the signature is tried; the others are never a fallback.
  if (key == nullptr) return base::Fail(around(unknownKey(), "（密钥 " + std::string(fields[1]) + "）"));
  auto payload = Payload(kind, version, sha256);
  // A kind, version or digest that cannot form a payload is reported as a bad signature, with the
  // reason appended.
  if (!payload) return base::Fail(around(badSignature(), "：" + payload.error().message()));
  if (!verifyEd25519(*key, *payload, *sig)) return base::Fail(badSignature());
  return *key;
}

base::Result<Key> VerifyRelease(std::string_view kind, std::string_view version, std::string_view sha256,
                                std::string_view signature) {
  return Verify(Keys(), kind, version, sha256, signature);
}

}  // namespace lumbrant::sign
