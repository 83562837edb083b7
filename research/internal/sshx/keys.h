// Key texts and the signer's library handle (internal to the package).
#pragma once

#include <string>

#include "base/error.h"
#include "research/internal/sshx/sshx.h"

struct ssh_key_struct;

namespace dovrel::sshx {

struct Signer::Impl {
  ~Impl();
  ssh_key_struct* key = nullptr;  // the private key, owned
};

// Returns the key in authorized-keys form without a comment: type, one blank, base64 blob.
base::Result<std::string> keyString(ssh_key_struct* key);

}  // namespace dovrel::sshx
