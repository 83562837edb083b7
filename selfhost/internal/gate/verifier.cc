#include "selfhost/internal/gate/verifier.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/random.h"
#include "base/record.h"
#include "base/strings.h"
#include "base/url.h"

namespace lumbrant::gate {

using namespace std::chrono_literals;

// An RSA public key ready for verification.
struct PublicKey {
  EVP_PKEY* pkey = nullptr;
  ~PublicKey() { EVP_PKEY_free(pkey); }
};

namespace {

// Clock skew allowed on both ends of a token's time window.
constexpr auto kLeeway = 120s;
// A key id missing from the cache is looked up again at most this often...
constexpr auto kRefetchAfter = 30s;
// ... and a site that failed to answer is asked again at most this often.
constexpr auto kRetryAfter = 5s;
// Limit of a whole key fetch; discovery gets a third of it.
constexpr auto kFetchLimit = 10s;
// Largest discovery document or key set read.
constexpr size_t kMaxVerifyBody = 1 << 20;
// Tokens remembered as good; the list starts afresh when full.
constexpr size_t kGoodKept = 4096;
// Smallest modulus accepted: 2048 bits.
constexpr size_t kMinModulusBytes = 256;
// Largest public exponent accepted.
constexpr uint64_t kMaxExponent = 2147483647;

// The token's first part.
struct header {
  std::string alg, kid, typ;
};
const base::Record& recordOf(const header*) {
  static const base::Record r("header", {
                                            {"alg", &header::alg},
                                            {"kid", &header::kid},
                                            {"typ", &header::typ},
                                        });
  return r;
}

// The token's second part. aud and scope are kept raw (a word list or a text of words); exp and
// nbf are numbers read below.
struct claims {
  std::string iss, sub;
  nlohmann::ordered_json aud, scope, exp, nbf;
};
const base::Record& recordOf(const claims*) {
  static const base::Record r("claims", {
                                            {"iss", &claims::iss},
                                            {"sub", &claims::sub},
                                            {"aud", &claims::aud},
                                            {"scope", &claims::scope},
                                            {"exp", &claims::exp},
                                            {"nbf", &claims::nbf},
                                        });
  return r;
}

// The discovery document, as far as it matters here.
struct discovery {
  std::string jwks_uri;
};
const base::Record& recordOf(const discovery*) {
  static const base::Record r("discovery", {{"jwks_uri", &discovery::jwks_uri}});
  return r;
}

// One entry of the key set.
struct jwk {
  std::string kty, use, alg, kid, n, e;
};
const base::Record& recordOf(const jwk*) {
  static const base::Record r("jwk", {
                                         {"kty", &jwk::kty},
                                         {"use", &jwk::use},
                                         {"alg", &jwk::alg},
                                         {"kid", &jwk::kid},
                                         {"n", &jwk::n},
                                         {"e", &jwk::e},
                                     });
  return r;
}
struct keySet {
  std::vector<jwk> keys;
};
const base::Record& recordOf(const keySet*) {
  static const base::Record r("keySet", {{"keys", &keySet::keys}});
  return r;
}

base::Error invalid(std::string_view msg) {
  return base::Error(std::string(kInvalidToken) + ": " + std::string(msg), std::string(kInvalidToken));
}

base::Error unavailable(const base::Error& cause) {
  return base::Error(std::string(kGateUnavailable)
                         .append(": cannot reach the account site for its signing keys: ")
                         .append(cause.message()),
                     std::string(kGateUnavailable));
}

// Decodes one part of a token: trailing "=" cut, then unpadded base64url.
base::Result<std::string> b64(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return base::Base64URLRawDecode(s);
}

// Parses a decoded part as a described record.
template <typename T>
base::Result<T> parsePart(std::string_view text) {
  auto j = base::ParseJSON<nlohmann::json>(text);
  if (!j) return base::Fail(j.error());
  return base::ReadRecord<T>(*j);
}

// Returns true iff raw (a text of words, or a list of texts) holds word.
bool contains(const nlohmann::ordered_json& raw, std::string_view word) {
  if (raw.is_string()) {
    for (std::string_view w : base::Fields(raw.get_ref<const std::string&>())) {
      if (w == word) return true;
    }
    return false;
  }
  if (!raw.is_array()) return false;
  for (const auto& v : raw) {
    if (!v.is_string()) return false;  // not a list of texts
  }
  for (const auto& v : raw) {
    if (v.get_ref<const std::string&>() == word) return true;
  }
  return false;
}

// Reads a time claim in whole seconds: absent or null is 0, a fraction is dropped.
base::Result<int64_t> seconds(const nlohmann::ordered_json& v, std::string_view name) {
  if (v.is_null()) return int64_t{0};
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return base::Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(name));
}

// Returns a time as nanoseconds since 1970, wide enough for any claim plus the leeway.
__int128 nanos(base::Time t) { return t.time_since_epoch().count(); }
__int128 nanos(int64_t secs) { return static_cast<__int128>(secs) * 1000000000; }

bool loopbackHost(const base::URL& u) {
  std::string host = u.Hostname();
  if (base::EqualFold(host, "localhost")) return true;
  auto ip = base::ParseIP(host);
  return ip && ip->IsLoopback();
}

// Builds an RSA public key from the big-endian modulus and exponent.
std::shared_ptr<const PublicKey> rsaKey(const std::string& n, const std::string& e) {
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (bn != nullptr && be != nullptr && bld != nullptr && ctx != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  if (pkey == nullptr) return nullptr;
  auto key = std::make_shared<PublicKey>();
  key->pkey = pkey;
  return key;
}

// Returns true iff sig is a PKCS #1 v1.5 signature with SHA-256 over data.
bool verifyRS256(const PublicKey& key, std::string_view data, std::string_view sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Returns the public exponent when it is a usable one (3 to 2^31-1), else 0.
uint64_t exponent(const std::string& e) {
  uint64_t v = 0;
  for (unsigned char c : e) {
    v = (v << 8) | c;
    if (v > kMaxExponent) return 0;
  }
  return v > 2 ? v : 0;
}

}  // namespace

bool LooksLikeMachineToken(std::string_view text) {
  auto parts = base::Split(text, ".");
  if (parts.size() != 3) return false;
  auto first = b64(parts[0]);
  if (!first) return false;
  auto j = base::ParseJSON<nlohmann::json>(*first);
  if (!j || !j->is_object()) return false;
  auto h = base::ReadRecord<header>(*j);
  return h && h->alg == "RS256";
}

bool KeySetAddressAllowed(std::string_view issuer, std::string_view jwks_uri) {
  auto iss = base::URL::Parse(issuer);
  auto ks = base::URL::Parse(jwks_uri);
  if (!iss || !ks || (ks->scheme != "http" && ks->scheme != "https") || ks->host.empty()) return false;
  if (loopbackHost(*iss)) return true;
  if (iss->scheme == "https" && ks->scheme != "https") return false;
  return base::EqualFold(ks->host, iss->host);
}

Verifier::Verifier(VerifierConfig cfg) : cfg_(std::move(cfg)) {
  while (!cfg_.issuer.empty() && cfg_.issuer.back() == '/') cfg_.issuer.pop_back();
  if (!cfg_.get) {
    client_ = std::make_unique<base::http::Client>(base::http::ClientOptions{.timeout = kFetchLimit});
    base::http::Client* c = client_.get();
    cfg_.get = [c](const base::Context& ctx, const std::string& url) {
      base::http::ClientRequest req;
      req.url = url;
      req.max_body = kMaxVerifyBody;
      return c->Do(ctx, req);
    };
  }
  if (!cfg_.now) cfg_.now = base::Now;
}

Verifier::~Verifier() = default;

void Verifier::Disable() {
  std::lock_guard lock(mu_);
  disabled_ = true;
}

base::Status Verifier::Verify(const base::Context& ctx, std::string_view token) {
  return *check(&ctx, token);
}

std::optional<base::Status> Verifier::VerifyNow(std::string_view token) { return check(nullptr, token); }

std::optional<base::Status> Verifier::check(const base::Context* ctx, std::string_view token) {
  {
    std::lock_guard lock(mu_);
    if (disabled_) return base::Fail(invalid("this machine was removed from the account"));
    // A token passed before stays good while its key is the one in the cache and its time lasts.
    if (auto it = good_.find(token); it != good_.end()) {
      const __int128 leeway = std::chrono::nanoseconds(kLeeway).count();
      if (cachedLocked(it->second.kid) == it->second.key && nanos(cfg_.now()) <= nanos(it->second.exp) + leeway) {
        return base::Ok();
      }
      good_.erase(it);
    }
  }
  auto parts = base::Split(token, ".");
  if (parts.size() != 3) return base::Fail(invalid("not a JWT"));
  auto h64 = b64(parts[0]);
  auto c64 = b64(parts[1]);
  auto sig = b64(parts[2]);
  if (!h64 || !c64 || !sig) return base::Fail(invalid("malformed token"));
  auto h = parsePart<header>(*h64);
  auto c = parsePart<claims>(*c64);
  if (!h || !c) return base::Fail(invalid("malformed token"));
  auto exp = seconds(c->exp, "exp");
  auto nbf = seconds(c->nbf, "nbf");
  if (!exp || !nbf) return base::Fail(invalid("malformed token"));
  if (h->alg != "RS256") return base::Fail(invalid("unsupported algorithm"));
  if (!h->typ.empty() && h->typ != "machine+jwt") return base::Fail(invalid("not a machine token"));

  std::shared_ptr<const PublicKey> k;
  if (ctx != nullptr) {
    auto got = key(*ctx, h->kid);
    if (!got) return base::Fail(got.error());
    k = std::move(*got);
  } else {
    auto got = keyNow(h->kid);
    if (!got) return std::nullopt;  // only a fetch can tell
    if (!*got) return base::Fail(got->error());
    k = std::move(**got);
  }
  // The signed bytes are the first two parts exactly as received.
  std::string_view signed_part = token.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!verifyRS256(*k, signed_part, *sig)) return base::Fail(invalid("bad signature"));

  const base::Time now = cfg_.now();
  std::string_view iss = c->iss;
  while (!iss.empty() && iss.back() == '/') iss.remove_suffix(1);
  if (iss != cfg_.issuer) return base::Fail(invalid("wrong issuer"));
  if (!contains(c->aud, cfg_.audience)) return base::Fail(invalid("not for this machine"));
  if (c->sub.empty() || c->sub != cfg_.subject) return base::Fail(invalid("not the owner of this machine"));
  if (!contains(c->scope, "machine")) return base::Fail(invalid("not a machine token"));
  const __int128 leeway = std::chrono::nanoseconds(kLeeway).count();
  if (*exp == 0 || nanos(now) > nanos(*exp) + leeway) return base::Fail(invalid("token expired"));
  if (*nbf != 0 && nanos(now) + leeway < nanos(*nbf)) return base::Fail(invalid("token not valid yet"));
  std::lock_guard lock(mu_);
  if (disabled_) return base::Fail(invalid("this machine was removed from the account"));
  if (good_.size() >= kGoodKept) good_.clear();
  good_.emplace(std::string(token), goodToken{h->kid, std::move(k), *exp});
  return base::Ok();
}

std::shared_ptr<const PublicKey> Verifier::cached(std::string_view kid) {
  std::lock_guard lock(mu_);
  return cachedLocked(kid);
}

std::shared_ptr<const PublicKey> Verifier::cachedLocked(std::string_view kid) const {
  if (kid.empty()) return keys_.size() == 1 ? keys_.begin()->second : nullptr;
  auto it = keys_.find(kid);
  return it == keys_.end() ? nullptr : it->second;
}

base::Result<std::shared_ptr<const PublicKey>> Verifier::key(const base::Context& ctx, std::string_view kid) {
  if (auto k = cached(kid)) return k;
  std::lock_guard fetch(fetch_mu_);
  if (auto k = cached(kid)) return k;  // fetched by another caller meanwhile
  {
    std::lock_guard lock(mu_);
    if (!base::IsZero(fetched_)) {
      const auto wait = fetch_err_ ? kRetryAfter : kRefetchAfter;
      if (cfg_.now() - fetched_ < wait) {
        if (fetch_err_) return base::Fail(unavailable(*fetch_err_));
        return base::Fail(invalid("unknown signing key"));
      }
    }
  }
  // Others may be waiting for this fetch: a caller that goes away does not cut it short.
  auto got = fetchKeys(ctx.Detached());
  {
    std::lock_guard lock(mu_);
    fetched_ = cfg_.now();
    if (got) {
      keys_ = std::move(*got);
      fetch_err_.reset();
    } else {
      fetch_err_ = got.error();
    }
  }
  if (!got) return base::Fail(unavailable(got.error()));
  if (auto k = cached(kid)) return k;
  return base::Fail(invalid("unknown signing key"));
}

std::optional<base::Result<std::shared_ptr<const PublicKey>>> Verifier::keyNow(std::string_view kid) {
  if (auto k = cached(kid)) return k;
  std::lock_guard lock(mu_);
  if (base::IsZero(fetched_)) return std::nullopt;
  const auto wait = fetch_err_ ? kRetryAfter : kRefetchAfter;
  if (cfg_.now() - fetched_ >= wait) return std::nullopt;
  if (fetch_err_) return base::Fail(unavailable(*fetch_err_));
  return base::Fail(invalid("unknown signing key"));
}

base::Result<Verifier::KeyMap> Verifier::fetchKeys(const base::Context& ctx) {
  const base::Context limit = ctx.WithTimeout(kFetchLimit);
  std::string address = cfg_.issuer + "/jwks";
  // Discovery may name another address; when it cannot be had, the default serves.
  if (auto d = getJSON(limit.WithTimeout(kFetchLimit / 3), cfg_.issuer + "/.well-known/openid-configuration")) {
    auto doc = base::ReadRecord<discovery>(*d);
    // An address that leaves the issuer's host or drops https would let whoever controls that
    // address sign tokens; the default address under the issuer serves instead.
    if (doc && !doc->jwks_uri.empty() && KeySetAddressAllowed(cfg_.issuer, doc->jwks_uri)) {
      address = doc->jwks_uri;
    }
  }
  auto body = getJSON(limit, address);
  if (!body) return base::Fail(body.error());
  auto set = base::ReadRecord<keySet>(*body);
  if (!set) return base::Fail(set.error());
  KeyMap keys;
  for (const jwk& k : set->keys) {
    if (k.kty != "RSA" || (!k.use.empty() && k.use != "sig") || (!k.alg.empty() && k.alg != "RS256")) continue;
    auto n = b64(k.n);
    auto e = b64(k.e);
    if (!n || !e || n->size() < kMinModulusBytes || exponent(*e) == 0) continue;
    if (auto pk = rsaKey(*n, *e)) keys[k.kid] = std::move(pk);
  }
  if (keys.empty()) return base::Fail("the key set has no usable RSA key");
  return keys;
}

base::Result<nlohmann::json> Verifier::getJSON(const base::Context& ctx, const std::string& url) {
  auto resp = cfg_.get(ctx, url);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(url + ": HTTP " + std::to_string(resp->status));
  std::string_view body = resp->body;
  if (body.size() > kMaxVerifyBody) body = body.substr(0, kMaxVerifyBody);
  auto j = base::ParseFirstJSON<nlohmann::json>(body);
  if (!j) return base::Fail(j.error());
  return std::move(*j);
}

}  // namespace lumbrant::gate
