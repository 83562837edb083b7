// The remote listener's certificate: the machine certificate as it stands on disk, handed to
// every TLS handshake, reloaded when the certificate has been renewed.
//
// Each handshake looks at the chain file's modification time (one stat); only when it changed
// are the chain and key parsed again. A pair on disk that does not load (half written, chain and
// key no longer matching) never replaces the one in use; a chain file that cannot be looked at
// fails that handshake.
//
// A Loader may be used from every handshake at once: one mutex serialises the check and any
// reload.
#pragma once

#include <memory>

#include "base/error.h"
#include "selfhost/internal/remote/cert.h"

struct ssl_ctx_st;

namespace lumbrant::remote {

class Loader {
 public:
  // Makes a loader for the certificate's files and loads them once; that load's error is
  // returned.
  static base::Result<std::shared_ptr<Loader>> New(Cert c);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Returns the TLS settings of the remote listener (kept by the loader; a listener takes its
  // own reference): TLS 1.2 at least and no highest version, "http/1.1" as the only application
  // protocol, and for each handshake the current certificate, whatever server name was asked.
  ssl_ctx_st* TLSConfig() const;

  // Brings the certificate in use up to date with the files and tells whether one can be handed
  // out (the check every handshake makes).
  base::Status Current();

  struct State;

 private:
  Loader() = default;
  std::shared_ptr<State> state_;
  ssl_ctx_st* ctx_ = nullptr;
};

}  // namespace lumbrant::remote
