// The OpenSSL functions that base and base/http call, as stand-ins that load the library on
// their first call.
//
// A program links this package instead of OpenSSL when most of its runs never hash, sign or
// speak TLS: libcrypto's relocated data alone costs every process some 400 kB of private memory
// from start-up on. The program sets the target property DOVREL_OPENSSL_ON_DEMAND (base and
// base/http pick this package then). Each stand-in forwards to the library's own function,
// resolved once. Both libraries are dependencies of every install, so one that cannot be loaded
// ends the program as the loader would have ended it at start-up: one line, exit status 127.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The sonames of OpenSSL 3.
constexpr const char* kCrypto = "libcrypto.so.3";
constexpr const char* kSSL = "libssl.so.3";

[[noreturn]] void cannotLoad(const char* library, const char* why) {
  std::fprintf(stderr, "%s: %s\n", library, why != nullptr ? why : "cannot be loaded");
  std::_Exit(127);
}

// Loads a library on the first call for it, from whichever thread makes it.
void* library(const char* name) {
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) cannotLoad(name, ::dlerror());
  return lib;
}

template <typename F>
F resolve(void* lib, const char* name) {
  void* fn = ::dlsym(lib, name);
  if (fn == nullptr) cannotLoad(name, ::dlerror());
  return reinterpret_cast<F>(fn);
}

// Loads libcrypto and turns off its clean-up at exit before anything else initialises it:
// threads that run until the process ends may still free OpenSSL objects then.
void* loadCrypto() {
  void* lib = library(kCrypto);
  using Init = int (*)(uint64_t, const OPENSSL_INIT_SETTINGS*);
  resolve<Init>(lib, "OPENSSL_init_crypto")(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return lib;
}

void* crypto() {
  static void* const lib = loadCrypto();
  return lib;
}

// libssl initialises libcrypto as it starts: libcrypto comes first.
void* ssl() {
  static void* const lib = (crypto(), library(kSSL));
  return lib;
}

}  // namespace

// Defines a stand-in for `name` (of library lib) with the given return type, parameter list and
// argument list; the library's function is looked up once.
#define DOVREL_FORWARD(lib, ret, name, params, args)                   \
  extern "C" ret name params {                                         \
    static const auto fn = resolve<ret(*) params>(lib(), #name);       \
    return fn args;                                                    \
  }

DOVREL_FORWARD(crypto, long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))
DOVREL_FORWARD(crypto, size_t, BIO_ctrl_pending, (BIO * b), (b))
DOVREL_FORWARD(crypto, int, BIO_free, (BIO * b), (b))
DOVREL_FORWARD(crypto, int, BIO_new_bio_pair, (BIO * *b1, size_t w1, BIO** b2, size_t w2), (b1, w1, b2, w2))
DOVREL_FORWARD(crypto, int, BIO_read, (BIO * b, void* data, int len), (b, data, len))
DOVREL_FORWARD(crypto, int, BIO_write, (BIO * b, const void* data, int len), (b, data, len))
DOVREL_FORWARD(crypto, int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len))
DOVREL_FORWARD(crypto, void, ERR_clear_error, (void), ())
DOVREL_FORWARD(crypto, unsigned long, ERR_get_error, (void), ())
DOVREL_FORWARD(crypto, const char*, ERR_reason_error_string, (unsigned long e), (e))
DOVREL_FORWARD(crypto, const EVP_MD*, EVP_sha256, (void), ())
DOVREL_FORWARD(crypto, unsigned char*, HMAC,
               (const EVP_MD* md, const void* key, int key_len, const unsigned char* data, size_t data_len,
                unsigned char* out, unsigned int* out_len),
               (md, key, key_len, data, data_len, out, out_len))
DOVREL_FORWARD(crypto, int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
DOVREL_FORWARD(crypto, unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))

DOVREL_FORWARD(ssl, void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
DOVREL_FORWARD(ssl, void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))
DOVREL_FORWARD(ssl, void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))
DOVREL_FORWARD(ssl, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))
DOVREL_FORWARD(ssl, int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data))
DOVREL_FORWARD(ssl, int, SSL_CTX_up_ref, (SSL_CTX * ctx), (ctx))
DOVREL_FORWARD(ssl, int, SSL_accept, (SSL * s), (s))
DOVREL_FORWARD(ssl, int, SSL_connect, (SSL * s), (s))
DOVREL_FORWARD(ssl, long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg))
DOVREL_FORWARD(ssl, void, SSL_free, (SSL * s), (s))
DOVREL_FORWARD(ssl, int, SSL_get_error, (const SSL* s, int ret), (s, ret))
DOVREL_FORWARD(ssl, void*, SSL_get_ex_data, (const SSL* s, int idx), (s, idx))
DOVREL_FORWARD(ssl, int, SSL_get_shutdown, (const SSL* s), (s))
DOVREL_FORWARD(ssl, SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
DOVREL_FORWARD(ssl, int, SSL_read, (SSL * s, void* buf, int num), (s, buf, num))
DOVREL_FORWARD(ssl, void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
DOVREL_FORWARD(ssl, int, SSL_set_ex_data, (SSL * s, int idx, void* data), (s, idx, data))
DOVREL_FORWARD(ssl, int, SSL_shutdown, (SSL * s), (s))
DOVREL_FORWARD(ssl, int, SSL_write, (SSL * s, const void* buf, int num), (s, buf, num))
