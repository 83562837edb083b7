#include "selfhost/internal/remote/cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "selfhost/internal/account/client.h"
#include "selfhost/internal/remote/x509_internal.h"

namespace lumbrant::remote {

namespace {

// What remote-cert.json holds.
struct certMeta {
  std::vector<std::string> hosts;
  std::string host;  // an older single-host form: read, never written
  base::Time not_after = base::kZeroTime;
};

const base::Record& recordOf(const certMeta*) {
  static const base::Record r("certMeta", {
      {"hosts", &certMeta::hosts, base::kOmitEmpty},
      {"host", &certMeta::host, base::kOmitEmpty},
      {"not_after", &certMeta::not_after},
  });
  return r;
}

base::Result<certMeta> readMeta(const std::string& path) {
  auto text = base::ReadRegularFile(path);
  if (!text) return base::Fail(text.error());
  auto j = base::ParseJSON(*text);
  if (!j) return base::Fail(j.error());
  return base::ReadRecord<certMeta>(*j);
}

// Returns the PEM block of type name holding der.
std::string pemBlock(const char* name, const std::string& der) {
  x509::Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio(b.get(), name, "", reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
  return x509::BioText(b.get());
}

bool validFor(X509* leaf, const std::string& host) {
  return X509_check_host(leaf, host.data(), host.size(), x509::kHostFlags, nullptr) == 1;
}

}  // namespace

Cert CertIn(std::string_view dir) {
  return Cert{.KeyPath = base::Join({dir, "secrets", "remote-key.pem"}),
              .ChainPath = base::Join(dir, "remote-cert.pem"),
              .MetaPath = base::Join(dir, "remote-cert.json")};
}

std::vector<std::string> NormalizeHosts(std::vector<std::string> hosts) {
  for (auto& h : hosts) h = base::ToLower(h);
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

base::Status WritePrivate(const std::string& path, std::string_view bytes) {
  if (auto s = base::MkdirAll(base::Dir(path), 0700); !s) return s;
  return base::WriteFileAtomic(path, bytes, 0600);
}

base::Result<std::string> Cert::Key() const {
  auto held = base::ReadRegularFile(KeyPath);
  if (held) {
    auto key = x509::ParseKey(*held, KeyPath);
    if (!key) return base::Fail(key.error());
    return *held;
  }
  if (!held.error().Is(base::kNotExist)) return base::Fail(held.error());
  x509::Key key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail("cannot make a P-256 key: " + x509::LastError());
  // For an EC key this is the SEC 1 form.
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key.get(), &der);
  if (n <= 0) return base::Fail("cannot encode the key: " + x509::LastError());
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  std::string pem = pemBlock("EC PRIVATE KEY", bytes);
  if (auto s = WritePrivate(KeyPath, pem); !s) return base::Fail(s.error());
  return pem;
}

base::Result<std::string> Cert::CSR(const std::vector<std::string>& hosts_in) const {
  const std::vector<std::string> hosts = NormalizeHosts(hosts_in);
  if (hosts.empty()) return base::Fail("no host names for the certificate");
  auto pem = Key();
  if (!pem) return base::Fail(pem.error());
  auto key = x509::ParseKey(*pem, KeyPath);
  if (!key) return base::Fail(key.error());

  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(hosts[0].c_str()),
                             static_cast<int>(hosts[0].size()), -1, 0);
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (const auto& h : hosts) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, h.data(), static_cast<int>(h.size()));
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(names, gn);
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509V3_add1_i2d(&exts, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_set_pubkey(req.get(), key->get());
  if (X509_REQ_sign(req.get(), key->get(), EVP_sha256()) <= 0) {
    return base::Fail("cannot sign the certificate request: " + x509::LastError());
  }
  x509::Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(b.get(), req.get());
  return x509::BioText(b.get());
}

base::Status KeyPairFits(std::string_view chain_pem, std::string_view key_pem) {
  auto certs = x509::ParseChain(chain_pem);
  if (!certs) return base::Fail(certs.error());
  if (certs->empty()) return base::Fail("tls: failed to find any PEM data in certificate input");
  auto key = x509::ParseKey(key_pem, "");
  if (!key) return base::Fail(key.error());
  if (X509_check_private_key(certs->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  return base::Ok();
}

base::Status Trusted(std::string_view chain_pem, const std::vector<std::string>& hosts) {
  auto certs = x509::ParseChain(chain_pem);
  if (!certs) return base::Fail(certs.error());
  if (certs->empty()) return base::Fail("empty certificate chain");
  return x509::Verify(*certs, hosts);
}

base::Status Cert::Obtain(const base::Context& ctx, const account::Client& site,
                          const std::vector<std::string>& hosts_in) const {
  const std::vector<std::string> hosts = NormalizeHosts(hosts_in);
  auto csr = CSR(hosts);
  if (!csr) return base::Fail(csr.error());
  auto issued = site.RequestCert(ctx, *csr);
  if (!issued) return base::Fail(issued.error());
  auto key = base::ReadRegularFile(KeyPath);
  if (!key) return base::Fail(key.error());
  if (auto s = KeyPairFits(issued->cert_chain, *key); !s) {
    return base::Fail(base::Error::Wrap(s.error(), "the site's certificate does not fit this machine's key"));
  }
  auto certs = x509::ParseChain(issued->cert_chain);
  if (!certs) return base::Fail(certs.error());
  if (certs->empty()) return base::Fail("the site's certificate has no leaf");
  X509* leaf = certs->front().get();
  for (const auto& h : hosts) {
    if (!validFor(leaf, h)) return base::Fail("the site's certificate is not for " + h);
  }
  if (auto s = x509::Verify(*certs, hosts); !s) {
    return base::Fail("账号站发的证书不被浏览器信任（" + s.error().message() + "），没有保存；请告诉账号站的运维");
  }
  if (auto s = WritePrivate(ChainPath, issued->cert_chain); !s) return s;
  certMeta meta{.hosts = hosts, .not_after = x509::NotAfter(leaf)};
  auto text = base::MarshalJSON(base::WriteRecord(meta));
  if (!text) return base::Fail(text.error());
  return WritePrivate(MetaPath, *text);
}

bool Cert::NeedsRenew(const std::vector<std::string>& hosts, base::Time t) const {
  auto meta = readMeta(MetaPath);
  if (!meta) return true;
  auto chain = base::ReadRegularFile(ChainPath);
  auto key = base::ReadRegularFile(KeyPath);
  if (!chain || !key || !KeyPairFits(*chain, *key)) return true;
  if (!Trusted(*chain, NormalizeHosts(hosts))) return true;
  return meta->not_after - t < kRenewMargin;
}

bool Cert::Usable(const std::vector<std::string>& hosts, base::Time now) const {
  return !NeedsRenew(hosts, now - kRenewMargin);
}

base::Result<base::Time> Cert::NotAfter() const {
  auto meta = readMeta(MetaPath);
  if (!meta) return base::Fail(meta.error());
  return meta->not_after;
}

}  // namespace lumbrant::remote
