#include "selfhost/internal/remote/loader.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <mutex>

#include "base/io.h"
#include "selfhost/internal/remote/x509_internal.h"

namespace lumbrant::remote {

// Named, not unnamed: Loader::State, a member of a class other files see, holds one.
namespace loader_internal {
// A loaded certificate: leaf, intermediates and key.
struct Pair {
  x509::Certificate leaf;
  STACK_OF(X509)* chain = nullptr;  // the intermediates
  x509::Key key;

  ~Pair() { sk_X509_pop_free(chain, X509_free); }
};
}  // namespace loader_internal

namespace {

using loader_internal::Pair;

base::Result<std::shared_ptr<Pair>> loadPair(const Cert& c) {
  auto chain_pem = base::ReadRegularFile(c.ChainPath);
  if (!chain_pem) return base::Fail(chain_pem.error());
  auto key_pem = base::ReadRegularFile(c.KeyPath);
  if (!key_pem) return base::Fail(key_pem.error());
  auto certs = x509::ParseChain(*chain_pem);
  if (!certs) return base::Fail(certs.error());
  if (certs->empty()) return base::Fail("tls: failed to find any PEM data in certificate input");
  auto key = x509::ParseKey(*key_pem, "");
  if (!key) return base::Fail(key.error());
  if (X509_check_private_key(certs->front().get(), key->get()) != 1) {
    x509::LastError();
    return base::Fail("tls: private key does not match public key");
  }
  auto p = std::make_shared<Pair>();
  p->chain = sk_X509_new_null();
  for (size_t i = 1; i < certs->size(); i++) sk_X509_push(p->chain, (*certs)[i].release());
  p->leaf = std::move(certs->front());
  p->key = std::move(*key);
  return p;
}

}  // namespace

struct Loader::State {
  Cert c;
  std::mutex mu;
  timespec stamp{};            // guarded by mu: the chain file's modification time when cur was loaded
  std::shared_ptr<Pair> cur;   // guarded by mu: null until a load succeeded

  // Returns the certificate for a handshake (get).
  base::Result<std::shared_ptr<Pair>> get() {
    struct stat st {};
    if (::stat(c.ChainPath.c_str(), &st) != 0) return base::Fail(base::PathError("stat", c.ChainPath, errno));
    std::lock_guard lock(mu);
    if (cur && st.st_mtim.tv_sec == stamp.tv_sec && st.st_mtim.tv_nsec == stamp.tv_nsec) return cur;
    auto p = loadPair(c);
    if (!p) {
      if (cur) return cur;
      return base::Fail(p.error());
    }
    cur = std::move(*p);
    stamp = st.st_mtim;
    return cur;
  }
};

namespace {

// The SSL_CTX keeps the loader's state alive for as long as it lives, so a handshake still under
// way when the loader is gone finds what it needs.
void freeHolder(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<Loader::State>*>(ptr);
}

int holderIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeHolder);
  return idx;
}

int certCallback(SSL* ssl, void* arg) {
  auto* state = static_cast<Loader::State*>(arg);
  auto pair = state->get();
  if (!pair) return 0;
  return SSL_use_cert_and_key(ssl, (*pair)->leaf.get(), (*pair)->key.get(), (*pair)->chain, 1);
}

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  static const unsigned char kOurs[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

base::Result<std::shared_ptr<Loader>> Loader::New(Cert c) {
  auto state = std::make_shared<State>();
  state->c = std::move(c);
  if (auto first = state->get(); !first) return base::Fail(first.error());
  std::shared_ptr<Loader> l(new Loader());
  l->state_ = state;
  l->ctx_ = SSL_CTX_new(TLS_server_method());
  if (l->ctx_ == nullptr) return base::Fail("tls: " + x509::LastError());
  SSL_CTX_set_min_proto_version(l->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(l->ctx_, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_ex_data(l->ctx_, holderIndex(), new std::shared_ptr<State>(state));
  SSL_CTX_set_cert_cb(l->ctx_, certCallback, state.get());
  SSL_CTX_set_alpn_select_cb(l->ctx_, alpnSelect, nullptr);
  return l;
}

Loader::~Loader() { SSL_CTX_free(ctx_); }

ssl_ctx_st* Loader::TLSConfig() const { return ctx_; }

base::Status Loader::Current() {
  auto p = state_->get();
  if (!p) return base::Fail(p.error());
  return base::Ok();
}

}  // namespace lumbrant::remote
