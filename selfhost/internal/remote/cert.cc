#include "selfhost/internal/remote/cert.h"

#include "base/files.h"

namespace lumbrant::remote {

Cert CertIn(std::string_view dir) {
  return Cert{.KeyPath = base::Join({dir, "secrets", "remote-key.pem"}),
              .ChainPath = base::Join(dir, "remote-cert.pem"),
              .MetaPath = base::Join(dir, "remote-cert.json")};
}

}  // namespace lumbrant::remote
