// Internal to base/http: what the TLS listener (tls.cc) and the server (server.cc) share. It pulls
// in Boost.Asio through io_internal.h; included only by this package's .cc files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/http/io_internal.h"
#include "base/http/server.h"

namespace base::http::internal {

// What a listener does with each accepted socket instead of serving it at once.
using AcceptHook = std::function<void(Socket sock)>;

// Serves sock as one of the server's connections, reporting remote and local as its addresses.
// A server that is shutting down closes it; one that has all the connections it takes answers
// 503.
void Adopt(const std::shared_ptr<Server::Impl>& srv, Socket sock, std::string remote, std::string local);

// Returns the accept hook of a TLS listener: each socket is read its preface and taken through
// the handshake on its own, then served by srv over a socket pair whose other end carries the
// bytes to and from the TLS connection.
AcceptHook TLSFront(TLSOptions options, std::weak_ptr<Server::Impl> srv, std::chrono::milliseconds handshake_timeout);

}  // namespace base::http::internal
