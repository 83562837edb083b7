/*
 * Wraps OpenSSL's parsing and verification of certificates and keys, turning its results into
 * owned objects and its failures into short messages. PEM text is read block by block, decoded
 * from DER and handed back in owning types. The parsing and verifying functions empty OpenSSL's
 * per-thread error queue on their way out of a failure, because a leftover entry could be mistaken
 * for the error of a later TLS call on that thread.
 */
#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>

#include "base/strings.h"
#include "selfhost/internal/remote/x509_internal.h"

namespace lumbrant::remote::x509 {

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Returns the DNS names of cert, for messages.
std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> out;
  // Returns a decoded copy that must be freed, or null when the certificate has no such extension;
  // the loop and GENERAL_NAMES_free both accept null.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_STRING* s = gn->d.dNSName;
    // Copied by length, since an ASN.1 string is not bound to end at its first zero byte.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Words a verification failure as browsers' libraries word it.
std::string verifyText(int err, X509* leaf, const std::string& host) {
  switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return "x509: certificate is valid for " + base::Join(dnsNames(leaf), ", ") + ", not " + host;
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(err);
  }
}

}  // namespace

std::string LastError() {
  // Takes the oldest queued error and drops the rest, so a call also serves just to empty the
  // queue.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string BioText(BIO* b) {
  // The pointer refers to memory the BIO still owns, so the text is copied out.
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Result<Key> ParseKey(std::string_view pem, std::string_view path) {
  // The BIO reads pem in place without copying, so pem must outlive it.
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    if (path.empty()) return base::Fail("tls: failed to find any PEM data in key input");
    return base::Fail(std::string(path) + ": not PEM");
  }
  // Decoding advances p; data keeps the start of the block for OPENSSL_free.
  const unsigned char* p = data;
  Key key(d2i_AutoPrivateKey(nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!key) {
    ERR_clear_error();
    return base::Fail("x509: failed to parse private key");
  }
  return key;
}

base::Result<std::vector<Certificate>> ParseChain(std::string_view pem) {
  std::vector<Certificate> out;
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the input also shows up as a failed read, which queues an error; it is cleared
    // after the loop.
    if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) break;
    const bool cert = std::string_view(name) == "CERTIFICATE";
    const unsigned char* p = data;
    Certificate c(cert ? d2i_X509(nullptr, &p, len) : nullptr);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // Blocks of another type, such as a key in the same file, are skipped, whereas a certificate
    // that does not decode fails the whole chain.
    if (!cert) continue;
    if (!c) {
      ERR_clear_error();
      return base::Fail("x509: malformed certificate");
    }
    out.push_back(std::move(c));
  }
  ERR_clear_error();
  return out;
}

base::Status Verify(const std::vector<Certificate>& chain, const std::vector<std::string>& hosts) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  X509_STORE_set_default_paths(store.get());
  // Borrows the intermediates from chain without taking references. It is therefore released with
  // sk_X509_free, which frees only the stack; sk_X509_pop_free would free certificates that chain
  // still owns.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); i++) sk_X509_push(untrusted, chain[i].get());
  base::Status result = base::Ok();
  for (const auto& host : hosts) {
    // Each host gets a fresh context, while the store and the intermediates are shared. The first
    // host that fails ends the loop and supplies the message.
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), untrusted);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    if (X509_verify_cert(ctx.get()) != 1) {
      result = base::Fail(verifyText(X509_STORE_CTX_get_error(ctx.get()), chain[0].get(), host));
      break;
    }
  }
  sk_X509_free(untrusted);
  ERR_clear_error();
  return result;
}

base::Time NotAfter(X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return base::kZeroTime;
  // The broken-down time is in UTC, so timegm is needed; mktime would shift the result by the
  // local time zone.
  return std::chrono::time_point_cast<base::Time::duration>(std::chrono::system_clock::from_time_t(timegm(&tm)));
}

}  // namespace lumbrant::remote::x509
