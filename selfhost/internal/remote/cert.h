// Package remote: remote access through the relays. The machine certificate (this file), the
// listener's certificate loader and PROXY protocol header (loader.h, proxy.h), the transfer guard
// (guard.h), the state of each relay's tunnel (tunnel_state.h) and the relay client's
// configuration (frpc.h).
//
// The machine certificate: the machine keeps its own private key (ECDSA P-256, made once), sends a
// certificate request for its public host names to the account site and stores the chain it gets
// back, after checking that it fits the key, covers every host and is trusted by the system's
// roots. Nothing is written before every check has passed, so a refused certificate never replaces
// a working one. Files are replaced by a rename, so a reader sees the old file or the new one.
//
// Cert is a plain value; its methods may be called from several threads and processes at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace lumbrant::account {
class Client;
}  // namespace lumbrant::account

namespace lumbrant::remote {

// Time before expiry from which a certificate is renewed.
inline constexpr auto kRenewMargin = std::chrono::hours(24 * 30);

// The machine certificate's three files.
struct Cert {
  std::string KeyPath;    // <dir>/secrets/remote-key.pem: the private key, kept across renewals
  std::string ChainPath;  // <dir>/remote-cert.pem: the chain as the account site sent it
  std::string MetaPath;   // <dir>/remote-cert.json: the hosts and expiry

  bool operator==(const Cert&) const = default;

  // Returns the private key as PEM ("EC PRIVATE KEY"), making and storing a new one when the key
  // file does not exist. A file without PEM is "<key path>: not PEM".
  base::Result<std::string> Key() const;

  // Returns a certificate request (PEM) for the normalised hosts: common name the first, DNS
  // names all of them, signed with the key. No hosts: "no host names for the certificate".
  base::Result<std::string> CSR(const std::vector<std::string>& hosts) const;

  // Requests a certificate for hosts from the account site, checks it and stores it.
  base::Status Obtain(const base::Context& ctx, const account::Client& site, const std::vector<std::string>& hosts) const;

  // Returns true when the stored certificate should be renewed at t: its metadata cannot be read,
  // the chain and key do not load as a pair, the chain is not trusted now for the hosts, or fewer
  // than 30 days lie between t and its expiry.
  bool NeedsRenew(const std::vector<std::string>& hosts, base::Time t) const;

  // Returns true when the stored certificate can serve the hosts at now (it may be within its
  // renewal margin).
  bool Usable(const std::vector<std::string>& hosts, base::Time now) const;

  // Returns the expiry recorded in the metadata file.
  base::Result<base::Time> NotAfter() const;
};

// Returns the certificate files of the install's system directory dir (<Data>/.system).
Cert CertIn(std::string_view dir);

// Returns hosts lower-cased, sorted and without repeats (not trimmed; empty names stay).
std::vector<std::string> NormalizeHosts(std::vector<std::string> hosts);

// Checks that a PEM chain and key form a pair: the leaf's public key is the key's.
base::Status KeyPairFits(std::string_view chain_pem, std::string_view key_pem);

// Checks a PEM chain (leaf first) as a TLS server certificate for every host, against the system's
// roots (OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR set) at the current time.
base::Status Trusted(std::string_view chain_pem, const std::vector<std::string>& hosts);

// Writes a private file: parents made with mode 0700, the bytes replacing path in one rename with
// mode 0600.
base::Status WritePrivate(const std::string& path, std::string_view bytes);

}  // namespace lumbrant::remote
