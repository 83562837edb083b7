// Package testkit::tlstest: certificates and TLS clients for tests of the remote listener.
//
// CA is a certificate authority made at test time: a root and an intermediate (ECDSA P-256),
// whose root a test trusts through SSL_CERT_FILE (OpenSSL's default verify paths read it), so
// that "trusted by the system" means trusted by this authority. It issues server certificates
// for host names, from a certificate request (as the account site does) or with a key of its
// own. A second CA that nobody trusts stands for a private authority.
//
// Client speaks TLS to a server over TCP, optionally after a preface (a PROXY protocol header,
// ProxyV2), with the protocol versions and ALPN names a test asks for, and sends plain HTTP/1.1
// requests over it (Do); the first Dial makes the process ignore SIGPIPE, so that a connection
// the server closes is an error, not the end of the test. ProxyV2 builds PROXY protocol version
// 2 headers.
//
// A CA may be used from several threads once made; a Client belongs to one thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/headers.h"
#include "base/timefmt.h"

namespace testkit::tlstest {

// A certificate with its private key, both PEM.
struct Issued {
  std::string key;    // "EC PRIVATE KEY"
  std::string chain;  // leaf, then the intermediate
  base::Time not_after = base::kZeroTime;
};

class CA {
 public:
  // Makes a root and an intermediate in dir; the root's certificate goes to dir/roots.pem.
  static base::Result<std::unique_ptr<CA>> Make(const std::string& dir);
  ~CA();
  CA(const CA&) = delete;
  CA& operator=(const CA&) = delete;

  // Returns the file that holds the root certificate (PEM).
  const std::string& RootsPath() const { return roots_path_; }

  // Signs a PEM certificate request: a server certificate for its common name and DNS names (or
  // for hosts instead, when given), valid from an hour ago until not_after. Returns the chain
  // (leaf, then the intermediate).
  base::Result<std::string> SignCSR(std::string_view csr_pem, base::Time not_after,
                                    const std::vector<std::string>& hosts = {}) const;

  // Issues a server certificate for hosts (the first is also the common name) with a new key.
  base::Result<Issued> Issue(const std::vector<std::string>& hosts, base::Time not_after) const;

  struct Keys;

 private:
  CA() = default;
  std::string roots_path_;
  std::unique_ptr<Keys> keys_;
};

// Points this process's trusted roots (SSL_CERT_FILE, and an empty SSL_CERT_DIR) at
// <dir>/roots.pem in a fresh temporary directory, and returns the directory: a CA made there is
// the system's only authority. Call it from a static initialiser, before any thread starts (the
// environment must not change under running threads); later calls return the same directory.
const std::string& TrustDirForProcess();

// Returns a PROXY protocol version 2 header. With command 1 (PROXY) and family 1 (IPv4) or 2
// (IPv6), the addresses are the source and destination ("ip:port"); extra follows them (TLVs).
// length, when given, replaces the header's length field as written.
std::string ProxyV2(std::string_view source, std::string_view destination, int command = 1,
                    std::string_view extra = "", std::optional<int> length = std::nullopt);

// Returns a PROXY header of another family (3 is AF_UNIX) with body as its address block.
std::string ProxyV2Raw(int command, int family, std::string_view body);

// An HTTP answer as Client::Do read it.
struct Response {
  int status = 0;
  base::http::Headers headers;
  std::string body;
};

// What a Client offers.
struct ClientOptions {
  std::string preface;     // sent before the handshake
  int min_version = 0;     // TLS1_2_VERSION and the like; 0: the library's default
  int max_version = 0;     // likewise
  std::vector<std::string> alpn = {"http/1.1"};
  std::string server_name;  // SNI; "" sends none
  std::string roots;        // verify the server against this PEM file; "" verifies nothing
  std::string source_ip;    // connect from this loopback address ("127.0.0.2"); "" lets the system pick
  std::chrono::milliseconds timeout = std::chrono::seconds(10);  // for each read and write
};

class Client {
 public:
  // Connects to addr ("127.0.0.1:port"), sends the preface and completes the handshake.
  static base::Result<std::unique_ptr<Client>> Dial(const std::string& addr, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Returns the negotiated protocol version ("TLSv1.3").
  std::string Version() const;
  // Returns the negotiated ALPN name, or "".
  std::string ALPN() const;
  // Returns the server's leaf certificate, PEM.
  std::string PeerCertificate() const;

  // Sends a request and reads its answer (Content-Length, chunked, or up to the close). The
  // request carries Host and Content-Length itself.
  base::Result<Response> Do(const std::string& method, const std::string& target,
                            const base::http::Headers& headers = {}, const std::string& body = "");
  // Sends bytes as they are.
  base::Status Write(std::string_view data);
  // Reads what arrives until the server closes (or the timeout passes): true when the TLS
  // session ended with the server's close notice, false when the connection was cut.
  base::Result<bool> ReadToClose(std::string* out);

  struct Conn;

 private:
  Client() = default;
  std::unique_ptr<Conn> conn_;
};

// Returns true iff a TLS handshake with addr (after the preface) fails or the connection closes
// before it ends; used for connections the server must refuse.
bool Refused(const std::string& addr, ClientOptions options = {});

}  // namespace testkit::tlstest
