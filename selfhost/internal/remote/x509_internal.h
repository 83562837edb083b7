// Internal to package remote: the OpenSSL pieces that the certificate and its loader share.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace lumbrant::remote::x509 {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Host names match as browsers match them: a wildcard stands for one whole leftmost label, and
// the common name is not a host name.
inline constexpr unsigned kHostFlags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

// Returns the text of OpenSSL's oldest queued error and clears the queue.
std::string LastError();

// Returns what a memory BIO holds.
std::string BioText(BIO* b);

// Parses the first PEM block of pem as a private key. Without a PEM block: "<path>: not PEM",
// or, with path "", "tls: failed to find any PEM data in key input".
base::Result<Key> ParseKey(std::string_view pem, std::string_view path);

// Parses every CERTIFICATE block of pem, in order (other blocks are skipped).
base::Result<std::vector<Certificate>> ParseChain(std::string_view pem);

// Verifies chain[0] as a TLS server certificate for every host, with the rest as intermediates,
// against the system's roots at the current time; the first failure is returned.
base::Status Verify(const std::vector<Certificate>& chain, const std::vector<std::string>& hosts);

// Returns the certificate's expiry.
base::Time NotAfter(X509* cert);

}  // namespace lumbrant::remote::x509
