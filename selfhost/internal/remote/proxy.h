// The PROXY protocol version 2 header that each relay tunnel sends ahead of every connection it
// carries, naming the client the relay took the connection from. Everything after the header is
// the client's TLS handshake.
//
// Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/server.h"
#include "selfhost/internal/peer/peer.h"

namespace lumbrant::remote {

// The fixed part of the header, and the most that may follow it.
inline constexpr size_t kProxyFixed = 16;
inline constexpr size_t kProxyMaxLength = 512;

// Returns the length of what follows the fixed part, read from the first 16 bytes: "proxy: no
// PROXY v2 header" without the signature or with a version other than 2, "proxy: header too long"
// above 512.
base::Result<size_t> ProxyV2Length(std::string_view fixed);

// Returns the client the whole header names ("ip:port", "[ip6]:port"): the source of a PROXY
// command for IPv4 or IPv6 with a long enough address block; peer for anything else (a LOCAL
// command, another family, a short block).
std::string ProxyV2Source(std::string_view header, std::string_view peer);

// Returns the remote listener's preface reader: a connection is taken only with a valid header,
// whose source it reports; anything else is closed without a word.
base::http::PrefaceReader ProxyV2Preface();

// Finds the user id that owns the peer's end of a local TCP connection (peer::UID in the
// program). It may block: it reads the kernel's tables.
using PeerLookup = std::function<base::Result<int>(const peer::Endpoint& peer, const peer::Endpoint& local)>;

// Returns the remote listener's admission of a connection from its peer and own address: only a
// loopback peer whose socket belongs to user uid (the relay clients run as the daemon's user) is
// taken, since anyone else on the machine could claim any client address in a header.
std::function<bool(const std::string& peer, const std::string& local)> OwnLocalPeer(PeerLookup lookup, int uid);

// Returns how the remote listener takes a relay tunnel's connection: admit (on the listener's
// workers, so that a slow look-up holds up no other connection), then the PROXY header, both
// within the listener's preface limit, then the TLS handshake with context.
base::http::TLSOptions TunnelListener(ssl_ctx_st* context,
                                      std::function<bool(const std::string& peer, const std::string& local)> admit);

}  // namespace lumbrant::remote
