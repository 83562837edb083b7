// Package testkit::rawconn: loopback TCP connections for tests and benchmarks that speak HTTP
// byte for byte, as a hostile or careless client would: from a loopback address of their choice
// (another peer than 127.0.0.1), with a small receive buffer, so that a client that never reads
// soon makes the server wait for it.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace testkit::rawconn {

// How a connection is opened.
struct Options {
  std::string from;                    // source address ("127.0.0.2"); empty: the kernel's choice
  int rcvbuf = 0;                      // SO_RCVBUF in bytes, set before the connect; 0: the system's
  std::chrono::seconds read_wait{0};   // the longest wait of one blocking read (SO_RCVTIMEO); 0: none
  bool nonblocking = false;            // connect without waiting: the connection may still be on its way
};

// Opens a TCP connection to addr ("127.0.0.1:8080", a numeric IPv4 address and a port).
base::Result<base::UniqueFd> Dial(const std::string& addr, const Options& options = {});

}  // namespace testkit::rawconn
