// The test certificate authority: a root and an intermediate made at test time.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "testkit/tlstest/tlstest.h"

namespace testkit::tlstest {

// Named, not unnamed: CA::Keys, a member of a class other files see, holds keys and certificates.
namespace ca_internal {
// Deleters that let unique_ptr own OpenSSL objects, so an early return frees whatever was made so
// far.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
}  // namespace ca_internal

namespace {

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, ca_internal::KeyFree>;
using Cert = std::unique_ptr<X509, ca_internal::CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Shared by all authorities in the process and atomic, so certificates made on several threads
// still get distinct serial numbers.
std::atomic<long> serials{1};

// Drops fractions of a second, which certificate times made with ASN1_TIME_set do not hold.
time_t toTimeT(base::Time t) {
  return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Adds an extension given in OpenSSL's configuration syntax ("critical,CA:TRUE").
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // No configuration database stands behind the context, so value must be complete in itself and
  // cannot refer to a named section.
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL whose keys to use: "hash" is taken from cert's public key, "keyid"
  // from the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Makes a certificate for key's public half, named cn, signed by issuer (itself when null).
Cert makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              const std::vector<std::string>& hosts, X509_EXTENSION* san, base::Time not_after) {
  Cert c(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serials++);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  // Starting an hour back keeps the certificate valid for a peer whose clock runs slightly behind.
  ASN1_TIME_set(X509_getm_notBefore(c.get()), toTimeT(base::Now() - std::chrono::hours(1)));
  ASN1_TIME_set(X509_getm_notAfter(c.get()), toTimeT(not_after));
  X509_set_pubkey(c.get(), key);
  X509* signer = issuer ? issuer : c.get();
  // The subject key identifier has to come first. A self-signed certificate is its own issuer, and
  // "keyid:always" fails when the issuer has no identifier to copy.
  bool ok = addExt(c.get(), signer, NID_subject_key_identifier, "hash") &&
            addExt(c.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    ok = ok && addExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExt(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(c.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
    // A given san takes precedence over hosts and is copied, so the caller still owns it.
    // Otherwise the hosts {"a.test", "b.test"} become "DNS:a.test,DNS:b.test".
    if (san != nullptr) {
      ok = ok && X509_add_ext(c.get(), san, -1) == 1;
    } else if (!hosts.empty()) {
      std::vector<std::string> names;
      for (const auto& h : hosts) names.push_back("DNS:" + h);
      ok = ok && addExt(c.get(), signer, NID_subject_alt_name, base::Join(names, ","));
    }
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // Without an issuer key the certificate is signed with its own key, which is how the root is
  // made.
  if (!ok || X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return c;
}

std::string pemOf(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before b is freed.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

// The root key signs just the intermediate; leaf certificates are signed with mid_key.
struct CA::Keys {
  Key root_key, mid_key;
  Cert root, mid;
};

// Defined below Keys, because destroying keys_ needs the complete type.
CA::~CA() = default;

base::Result<std::unique_ptr<CA>> CA::Make(const std::string& dir) {
  std::unique_ptr<CA> ca(new CA());
  ca->keys_ = std::make_unique<Keys>();
  Keys& k = *ca->keys_;
  const base::Time later = base::Now() + std::chrono::hours(24 * 3650);
  k.root_key.reset(EVP_EC_gen("P-256"));
  k.mid_key.reset(EVP_EC_gen("P-256"));
  if (!k.root_key || !k.mid_key) return base::Fail("tlstest: cannot make keys");
  // The serial in the name tells the roots of several authorities apart. In a fresh process the
  // first is "Test Root 1" with serial 1 and its intermediate gets 2, so the next authority starts
  // at "Test Root 3" if no leaf was issued in between.
  k.root = makeCert("Test Root " + std::to_string(serials.load()), k.root_key.get(), nullptr, nullptr, true, {}, nullptr,
                    later);
  if (!k.root) return base::Fail("tlstest: cannot make the root");
  k.mid = makeCert("Test Intermediate", k.mid_key.get(), k.root.get(), k.root_key.get(), true, {}, nullptr, later);
  if (!k.mid) return base::Fail("tlstest: cannot make the intermediate");
  ca->roots_path_ = base::Join(dir, "roots.pem");
  // The file holds the root alone. A client that trusts it needs the intermediate from the server,
  // which is why issued chains include it.
  if (auto s = base::WriteFileAtomic(ca->roots_path_, pemOf(k.root.get()), 0644); !s) return base::Fail(s.error());
  return ca;
}

base::Result<std::string> CA::SignCSR(std::string_view csr_pem, base::Time not_after,
                                      const std::vector<std::string>& hosts) const {
  Bio in(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  std::unique_ptr<X509_REQ, ReqFree> req(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!req) return base::Fail("tlstest: not a certificate request");
  Key pub(X509_REQ_get_pubkey(req.get()));
  // The request is signed with the requester's private key, so this check shows that the requester
  // holds the key being certified.
  if (!pub || X509_REQ_verify(req.get(), pub.get()) != 1) return base::Fail("tlstest: bad request signature");
  // Zeroed so that a request without a common name yields an empty string.
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
  X509_EXTENSION* san = nullptr;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  for (int i = 0; exts != nullptr && i < sk_X509_EXTENSION_num(exts); i++) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    // Points into exts without owning the extension, so the stack must stay alive until makeCert
    // has copied it.
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) == NID_subject_alt_name) san = e;
  }
  // Given hosts replace the names in the request; with none given, the request's own subject
  // alternative name is carried over.
  Cert leaf = makeCert(cn, pub.get(), keys_->mid.get(), keys_->mid_key.get(), false, hosts,
                       hosts.empty() ? san : nullptr, not_after);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!leaf) return base::Fail("tlstest: cannot sign");
  // Leaf first, then its issuer, the order in which a TLS server presents its chain.
  return pemOf(leaf.get()) + pemOf(keys_->mid.get());
}

base::Result<Issued> CA::Issue(const std::vector<std::string>& hosts, base::Time not_after) const {
  Key key(EVP_EC_gen("P-256"));
  // hosts must not be empty, since its first entry becomes the common name.
  if (!key || hosts.empty()) return base::Fail("tlstest: cannot issue");
  Cert leaf = makeCert(hosts[0], key.get(), keys_->mid.get(), keys_->mid_key.get(), false, hosts, nullptr, not_after);
  if (!leaf) return base::Fail("tlstest: cannot issue");
  Issued out;
  out.chain = pemOf(leaf.get()) + pemOf(keys_->mid.get());
  Bio b(BIO_new(BIO_s_mem()));
  // The traditional form of an EC key is SEC 1, "EC PRIVATE KEY".
  PEM_write_bio_PrivateKey_traditional(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  out.key.assign(data, static_cast<size_t>(n));
  // Goes through whole seconds so that the reported expiry equals the one in the certificate: a
  // time ending in 12.7 s is reported as 12 s.
  out.not_after = std::chrono::time_point_cast<base::Time::duration>(
      std::chrono::system_clock::from_time_t(toTimeT(not_after)));
  return out;
}

// Runs its setup once, on the first call, and points OpenSSL's default trust at a new folder. That
// call must come before the process loads its default roots. The file name matches the one Make
// writes, so an authority made in this folder becomes the trusted one, while the empty "none"
// folder keeps the system's certificate directory out.
const std::string& TrustDirForProcess() {
  // Never destroyed: the removal at exit still needs it.
  static const std::string* dir = [] {
    auto* d = new std::string(*base::MakeTempDir("", "trust-*"));
    (void)base::Mkdir(*d + "/none", 0700);
    ::setenv("SSL_CERT_FILE", (*d + "/roots.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (*d + "/none").c_str(), 1);
    // Registered while dir is still being set, but run at exit, when the nested call simply
    // returns the finished path.
    std::atexit([] { (void)base::RemoveAll(TrustDirForProcess()); });
    return d;
  }();
  return *dir;
}

}  // namespace testkit::tlstest
