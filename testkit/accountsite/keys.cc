// The site's signing keys: discovery, the key set, and RS256 tokens signed at test time.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>

#include "base/json.h"
#include "base/random.h"
#include "testkit/accountsite/impl.h"

namespace testkit::accountsite {

using ojson = nlohmann::ordered_json;

// Owns one OpenSSL key and frees it on destruction; a null pkey is fine there. It is shared
// through shared_ptr, since a plain copy would free the same key twice.
struct PrivateKey {
  EVP_PKEY* pkey = nullptr;
  ~PrivateKey() { EVP_PKEY_free(pkey); }
};

namespace {

// Returns a big-number parameter of key as big-endian bytes.
std::string bnParam(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which is then ours to free.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) std::abort();
  // BN_num_bytes counts no leading zero bytes, which is the form a key set wants: the exponent
  // 65537 gives the three bytes 01 00 01, encoded as "AQAB".
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

ojson publicJWK(const std::string& kid, const PrivateKey& k) {
  ojson j = ojson::object();
  j["kty"] = "RSA";
  j["kid"] = kid;
  j["use"] = "sig";
  j["alg"] = "RS256";
  j["n"] = base::Base64URLRawEncode(bnParam(k.pkey, OSSL_PKEY_PARAM_RSA_N));
  j["e"] = base::Base64URLRawEncode(bnParam(k.pkey, OSSL_PKEY_PARAM_RSA_E));
  return j;
}

// Encodes one JSON part of a token as unpadded base64url; a value that cannot be marshalled is
// encoded as "null" instead of failing.
std::string part(const ojson& v) {
  auto text = base::MarshalJSON(v);
  return base::Base64URLRawEncode(text ? *text : "null");
}

void discovery(Impl& s, base::http::ResponseWriter& w) {
  const std::string url = s.stub.URL();
  ojson doc = ojson::object();
  doc["issuer"] = url;
  {
    std::lock_guard lock(s.mu);
    doc["jwks_uri"] = s.jwks_uri.empty() ? url + "/jwks" : s.jwks_uri;
  }
  Reply(w, 200, doc);
}

// Builds the set anew for each request, so a key added or withdrawn shows in the next fetch.
void keySet(Impl& s, base::http::ResponseWriter& w) {
  ojson keys = ojson::array();
  {
    std::lock_guard lock(s.mu);
    // at() finds each kid because AddKey fills both containers under one lock and Unpublish leaves
    // the key itself in place.
    for (const auto& kid : s.published) keys.push_back(publicJWK(kid, *s.keys.at(kid)));
    for (const auto& e : s.extra_entries) keys.push_back(e);
  }
  Reply(w, 200, ojson{{"keys", keys}});
}

}  // namespace

void AddKeyRoutes(Impl& s) {
  s.stub.Route("GET /.well-known/openid-configuration",
               [&s](base::http::Request&, base::http::ResponseWriter& w, const std::string&) { discovery(s, w); });
  s.stub.Route("GET /jwks", [&s](base::http::Request&, base::http::ResponseWriter& w, const std::string&) { keySet(s, w); });
}

void Site::AddKey(const std::string& kid, int bits) {
  auto k = std::make_shared<PrivateKey>();
  // The slow key generation runs before the lock is taken, so requests are not held up by it.
  k->pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (k->pkey == nullptr) std::abort();  // no key, no test
  std::lock_guard lock(impl_->mu);
  impl_->keys[kid] = std::move(k);
  // Erasing first keeps a kid from being listed twice and moves a replaced one to the end: with
  // k1, k2 published, adding k1 again gives k2, k1.
  std::erase(impl_->published, kid);
  impl_->published.push_back(kid);
}

void Site::Unpublish(const std::string& kid) {
  std::lock_guard lock(impl_->mu);
  std::erase(impl_->published, kid);
}

// Also works for a withdrawn kid; one that was never added makes at() throw std::out_of_range.
nlohmann::ordered_json Site::PublicJWK(const std::string& kid) const {
  std::lock_guard lock(impl_->mu);
  return publicJWK(kid, *impl_->keys.at(kid));
}

void Site::AddKeySetEntry(nlohmann::ordered_json entry) {
  std::lock_guard lock(impl_->mu);
  impl_->extra_entries.push_back(std::move(entry));
}

void Site::SetKeySetAddress(std::string uri) {
  std::lock_guard lock(impl_->mu);
  impl_->jwks_uri = std::move(uri);
}

nlohmann::ordered_json Site::MachineClaims(const std::string& machine, const std::string& subject, base::Time issued,
                                           std::chrono::seconds ttl) const {
  // Token times are whole seconds since the epoch, so the default ttl sets exp to iat + 3600. A
  // negative ttl gives a token that has already expired.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(issued.time_since_epoch()).count();
  ojson c = ojson::object();
  c["iss"] = URL();
  c["sub"] = subject;
  c["aud"] = machine;
  c["scope"] = "machine";
  c["iat"] = now;
  c["nbf"] = now;
  c["exp"] = now + ttl.count();
  return c;
}

std::string Site::Sign(const std::string& kid, const nlohmann::ordered_json& header,
                       const nlohmann::ordered_json& claims) const {
  // Sharing ownership lets the signing run outside the lock: if AddKey replaces this kid
  // meanwhile, the old key lives until the signature is done.
  std::shared_ptr<PrivateKey> k;
  {
    std::lock_guard lock(impl_->mu);
    k = impl_->keys.at(kid);
  }
  std::string input = part(header) + "." + part(claims);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The call without a buffer only asks for the largest signature size, 256 bytes for a 2048-bit
  // key. The method is always SHA-256 with the RSA key, whatever alg the given header names, so a
  // test can sign a header that does not match.
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k->pkey) != 1 ||
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    std::abort();
  }
  sig.resize(len);
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    std::abort();
  }
  // The second call stores the length really written in len, so the string is cut to that.
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return input + "." + base::Base64URLRawEncode(sig);
}

std::string Site::MachineToken(const std::string& kid, const std::string& machine, const std::string& subject,
                               std::chrono::seconds ttl) const {
  ojson header = ojson::object();
  header["alg"] = "RS256";
  header["kid"] = kid;
  header["typ"] = "machine+jwt";
  return Sign(kid, header, MachineClaims(machine, subject, base::Now(), ttl));
}

}  // namespace testkit::accountsite
