// Package remote: remote access through the relays. So far the machine certificate's files.
//
// Plain values and pure functions; safe to use from several threads.
#pragma once

#include <string>
#include <string_view>

namespace lumbrant::remote {

// The machine certificate's three files.
struct Cert {
  std::string KeyPath;    // <dir>/secrets/remote-key.pem: the private key, kept across renewals
  std::string ChainPath;  // <dir>/remote-cert.pem: the chain as the account site sent it
  std::string MetaPath;   // <dir>/remote-cert.json: the hosts and expiry

  bool operator==(const Cert&) const = default;
};

// Returns the certificate files of the install's system directory dir (<Data>/.system).
Cert CertIn(std::string_view dir);

}  // namespace lumbrant::remote
