// The service's key pair and key texts.
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/io.h"
#include "base/random.h"
#include "research/internal/sshx/wire_internal.h"
#include "research/internal/sshx/keys.h"

namespace dovrel::sshx {

Signer::~Signer() = default;

Signer::Impl::~Impl() {
  if (key != nullptr) ssh_key_free(key);
}

base::Result<std::string> keyString(ssh_key_struct* key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return base::Fail("cannot encode the public key");
  }
  std::string text = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + b64;
  ssh_string_free_char(b64);
  return text;
}

base::Result<std::shared_ptr<const Signer>> Signer::Parse(std::string_view pem) {
  ssh_key key = nullptr;
  std::string text(pem);
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    return base::Fail("not an unencrypted private key");
  }
  std::shared_ptr<Signer> s(new Signer());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->key = key;
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &pub) != SSH_OK) {
    return base::Fail("cannot derive the public key");
  }
  auto line = keyString(pub);
  ssh_key_free(pub);
  if (!line) return base::Fail(line.error());
  s->public_key_ = *line;
  return std::shared_ptr<const Signer>(std::move(s));
}

namespace {

using internal::putString;
using internal::putU32;

// Returns a new Ed25519 key pair as (32-byte seed, 32-byte public key).
base::Result<std::pair<std::string, std::string>> generateEd25519() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) return base::Fail("key generation failed");
  std::string seed(32, '\0'), pub(32, '\0');
  size_t seed_len = seed.size(), pub_len = pub.size();
  bool ok = EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(seed.data()),
                                         &seed_len) == 1 &&
            EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()),
                                        &pub_len) == 1 &&
            seed_len == 32 && pub_len == 32;
  EVP_PKEY_free(pkey);
  if (!ok) return base::Fail("cannot read the generated key");
  return std::make_pair(seed, pub);
}

// Returns the key in OpenSSH's private key format, unencrypted, PEM-armoured, as ssh-keygen
// writes it (the library's own writer leaves out the comment and the padding).
std::string marshalEd25519(const std::string& seed, const std::string& pub,
                           std::string_view comment) {
  std::string pub_blob;
  putString(pub_blob, "ssh-ed25519");
  putString(pub_blob, pub);

  std::string priv;
  std::string check = base::RandomBytes(4);
  priv += check;
  priv += check;
  putString(priv, "ssh-ed25519");
  putString(priv, pub);
  putString(priv, seed + pub);
  putString(priv, comment);
  for (char pad = 1; priv.size() % 8 != 0; pad++) priv.push_back(pad);

  std::string blob("openssh-key-v1", 15);  // with its terminating NUL
  putString(blob, "none");
  putString(blob, "none");
  putString(blob, "");
  putU32(blob, 1);
  putString(blob, pub_blob);
  putString(blob, priv);

  std::string b64 = base::Base64Encode(blob);
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) {
    pem += b64.substr(i, 70);
    pem += "\n";
  }
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  return pem;
}

}  // namespace

base::Result<Keypair> EnsureKeypair(const std::string& dir) {
  if (auto s = base::MkdirAll(dir, 0700); !s) return base::Fail(base::Error::Wrap(s.error(), "sshx: key dir"));
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Error::Wrap(base::PathError("chmod", dir, errno), "sshx: key dir"));
  }
  std::string key_path = base::Join(dir, "id_ed25519");
  std::shared_ptr<const Signer> signer;
  auto pem = base::ReadRegularFile(key_path);
  if (!pem && pem.error().Is(base::kNotExist)) {
    auto pair = generateEd25519();
    if (!pair) return base::Fail(base::Error::Wrap(pair.error(), "sshx: generate key"));
    std::string text = marshalEd25519(pair->first, pair->second, "dovreld");
    auto parsed = Signer::Parse(text);
    if (!parsed) return base::Fail(base::Error::Wrap(parsed.error(), "sshx: marshal key"));
    if (auto s = writeFileAtomic(key_path, text, 0600); !s) return base::Fail(s.error());
    signer = *parsed;
  } else if (!pem) {
    return base::Fail(base::Error::Wrap(pem.error(), "sshx: read " + key_path));
  } else {
    auto parsed = Signer::Parse(*pem);
    if (!parsed) return base::Fail(base::Error::Wrap(parsed.error(), "sshx: parse " + key_path));
    signer = *parsed;
  }

  std::string line = signer->PublicKey() + " dovreld";
  std::string pub_path = base::Join(dir, "id_ed25519.pub");
  auto pub = base::ReadRegularFile(pub_path);
  if (!pub || *pub != line + "\n") {
    if (auto s = writeFileAtomic(pub_path, line + "\n", 0644); !s) return base::Fail(s.error());
  }
  return Keypair{signer, line};
}

}  // namespace dovrel::sshx
