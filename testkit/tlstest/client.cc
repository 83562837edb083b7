// A blocking TLS client with a preface, and PROXY protocol version 2 headers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/io.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "testkit/tlstest/tlstest.h"

namespace testkit::tlstest {

namespace {

// Network byte order, high byte first: 443 (0x01BB) becomes 01 BB. Bits above the low 16 are
// dropped.
void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// The fifth byte is a NUL, so this can't be handled as a C string: ProxyV2Raw passes the length 12
// explicitly, which also leaves out the literal's own terminator.
const char kSignature[] = "\r\n\r\n\0\r\nQUIT\n";

// Appends the address bytes and the port of "ip:port" for family (1: 4 bytes, 2: 16 bytes).
void putAddr(std::string& addrs, std::string& ports, std::string_view hostport, int family) {
  auto hp = base::SplitHostPort(hostport);
  auto ip = hp ? base::ParseIP(hp->host) : std::nullopt;
  if (!ip) return;
  if (family == 1) {
    // The parsed address is held in 16 bytes, with an IPv4 address in the last four.
    addrs.append(reinterpret_cast<const char*>(ip->bytes.data()) + 12, 4);
  } else {
    addrs.append(reinterpret_cast<const char*>(ip->bytes.data()), 16);
  }
  put16(ports, static_cast<unsigned>(base::Atoi(hp->port).value_or(0)));
}

// Reports the oldest error in OpenSSL's queue and clears the rest, so that a later failure on this
// thread isn't explained by a stale entry. The queue can be empty, for instance when the socket
// failed rather than TLS.
std::string sslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

std::string ProxyV2Raw(int command, int family, std::string_view body) {
  std::string h(kSignature, 12);
  // The high half is the protocol version, 2, and the low half the command: command 1 gives 0x21.
  h.push_back(static_cast<char>(0x20 | (command & 0x0f)));
  // The family is the high half and 1 (stream) the low half: IPv4 gives 0x11, IPv6 gives 0x21.
  h.push_back(static_cast<char>((family << 4) | 1));
  // The length counts only what follows the 16 fixed bytes. For IPv4 without extras that is 4 + 4
  // + 2 + 2 = 12, written 00 0C.
  put16(h, static_cast<unsigned>(body.size()));
  h.append(body);
  return h;
}

std::string ProxyV2(std::string_view source, std::string_view destination, int command, std::string_view extra,
                    std::optional<int> length) {
  auto hp = base::SplitHostPort(source);
  auto ip = hp ? base::ParseIP(hp->host) : std::nullopt;
  // The source alone decides the family, and the destination is then written in the same one. A
  // source that doesn't parse gives 2.
  const int family = ip && ip->Is4() ? 1 : 2;
  // Addresses and ports are gathered apart because the header wants both addresses first, then
  // both ports.
  std::string addrs, ports;
  putAddr(addrs, ports, source, family);
  putAddr(addrs, ports, destination, family);
  std::string h = ProxyV2Raw(command, family, addrs + ports + std::string(extra));
  // Bytes 14 and 15 hold the length, after 12 of signature, one of version and command, and one of
  // family. Only the field changes, not the body, so a test can announce more or less than it
  // sends: 300 is written 01 2C.
  if (length) {
    h[14] = static_cast<char>((*length >> 8) & 0xff);
    h[15] = static_cast<char>(*length & 0xff);
  }
  return h;
}

// The socket and TLS state behind a Client. Dial fills it step by step and may return early at
// many points, so the destructor frees just what has been set.
struct Client::Conn {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string host;
  std::string pending;  // read past the last answer

  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free doesn't close it.
    if (fd >= 0) ::close(fd);
  }

  base::Status writeAll(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return base::Fail("tls write: " + sslError());
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  // Reads more into pending; 0 at the end.
  base::Result<size_t> more() {
    // 16384 bytes is the largest plaintext of one TLS record.
    char buf[16384];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      pending.append(buf, static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    // Only the peer's close notice counts as a clean end. Anything else, a socket timeout
    // included, becomes an error.
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
    return base::Fail("tls read: connection cut (" + std::to_string(err) + ")");
  }
  // Returns the next line without its CRLF and leaves the bytes after it in pending for the next
  // line or exactly call. The search starts over after each read, so a CRLF split between two
  // reads is still found.
  base::Result<std::string> line() {
    for (;;) {
      size_t nl = pending.find("\r\n");
      if (nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 2);
        return l;
      }
      auto n = more();
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail("tls read: end of stream in a line");
    }
  }
  // Takes from pending first and reads only for what is lacking; n = 0 returns "" without touching
  // the connection.
  base::Result<std::string> exactly(size_t n) {
    while (pending.size() < n) {
      auto m = more();
      if (!m) return base::Fail(m.error());
      if (*m == 0) return base::Fail("tls read: end of stream in a body");
    }
    std::string out = pending.substr(0, n);
    pending.erase(0, n);
    return out;
  }
};

base::Result<std::unique_ptr<Client>> Client::Dial(const std::string& addr, ClientOptions options) {
  // OpenSSL writes with write(2): a server that refuses a connection must not kill the test.
  static const bool kNoSigpipe = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)kNoSigpipe;
  auto hp = base::SplitHostPort(addr);
  auto ip = hp ? base::ParseIP(hp->host) : std::nullopt;
  if (!ip || !ip->Is4()) return base::Fail("tlstest: need an IPv4 address: " + addr);
  std::unique_ptr<Client> c(new Client());
  c->conn_ = std::make_unique<Conn>();
  Conn& k = *c->conn_;
  k.host = addr;
  k.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
  tv.tv_sec = options.timeout.count() / 1000;
  tv.tv_usec = (options.timeout.count() % 1000) * 1000;
  ::setsockopt(k.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(k.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!options.source_ip.empty()) {
    sockaddr_in src{};
    // The port stays 0, so the system picks a free one.
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, options.source_ip.c_str(), &src.sin_addr);
    if (::bind(k.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      return base::Fail("tlstest: bind " + options.source_ip + ": " + std::strerror(errno));
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(base::Atoi(hp->port).value_or(0)));
  std::memcpy(&sa.sin_addr, ip->bytes.data() + 12, 4);
  if (::connect(k.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail("tlstest: connect " + addr + ": " + std::strerror(errno));
  }
  // Written to the bare socket, unencrypted, so it has to go out before SSL_connect sends the
  // first TLS bytes.
  if (!options.preface.empty()) {
    if (auto s = base::WriteAll(k.fd, options.preface); !s) return base::Fail(s.error());
  }
  k.ctx = SSL_CTX_new(TLS_client_method());
  // Old versions are only offered at security level 0.
  if (options.max_version != 0 && options.max_version < TLS1_2_VERSION) SSL_CTX_set_security_level(k.ctx, 0);
  if (options.min_version != 0) SSL_CTX_set_min_proto_version(k.ctx, options.min_version);
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(k.ctx, options.max_version);
  if (!options.roots.empty()) {
    if (SSL_CTX_load_verify_locations(k.ctx, options.roots.c_str(), nullptr) != 1) {
      return base::Fail("tlstest: cannot load " + options.roots);
    }
    // Without this call a client carries on whatever certificate the server shows, which is what
    // empty roots ask for.
    SSL_CTX_set_verify(k.ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (!options.alpn.empty()) {
    std::string wire;
    // ALPN names go on the wire each behind a length byte: "http/1.1" becomes 08 and its eight
    // characters.
    for (const auto& p : options.alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(k.ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  k.ssl = SSL_new(k.ctx);
  SSL_set_fd(k.ssl, k.fd);
  if (!options.server_name.empty()) {
    SSL_set_tlsext_host_name(k.ssl, options.server_name.c_str());
    if (!options.roots.empty()) SSL_set1_host(k.ssl, options.server_name.c_str());
  }
  // On failure c goes out of scope, and Conn's destructor releases the socket and the TLS objects.
  if (SSL_connect(k.ssl) != 1) return base::Fail("tlstest: handshake: " + sslError());
  return c;
}

// Defined here because destroying conn_ needs the complete Conn, which the header only declares.
Client::~Client() = default;

std::string Client::Version() const { return SSL_get_version(conn_->ssl); }

std::string Client::ALPN() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  // The name isn't terminated and belongs to the SSL object, hence the copy by length.
  SSL_get0_alpn_selected(conn_->ssl, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string Client::PeerCertificate() const {
  // get1 hands over a reference, which X509_free below gives back.
  X509* cert = SSL_get1_peer_certificate(conn_->ssl);
  if (cert == nullptr) return "";
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own memory, so it must be copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(cert);
  return out;
}

base::Status Client::Write(std::string_view data) { return conn_->writeAll(data); }

// Starts with whatever an earlier Do left in pending. Both outcomes hand over the bytes received
// so far, so a test can look at what came before a cut.
base::Result<bool> Client::ReadToClose(std::string* out) {
  for (;;) {
    auto n = conn_->more();
    if (!n) {
      *out = std::move(conn_->pending);
      return false;
    }
    if (*n == 0) {
      *out = std::move(conn_->pending);
      return true;
    }
  }
}

base::Result<Response> Client::Do(const std::string& method, const std::string& target,
                                  const base::http::Headers& headers, const std::string& body) {
  Conn& k = *conn_;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + k.host + "\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  // An empty POST or PUT still announces a length of 0; other methods without a body send no such
  // header.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (auto s = k.writeAll(req); !s) return base::Fail(s.error());

  Response resp;
  auto status = k.line();
  if (!status) return base::Fail(status.error());
  auto parts = base::Split(*status, " ");
  if (parts.size() < 2) return base::Fail("tlstest: bad status line " + *status);
  // "HTTP/1.1 200 OK" splits into three parts, the second being the code.
  resp.status = base::Atoi(parts[1]).value_or(0);
  for (;;) {
    auto l = k.line();
    if (!l) return base::Fail(l.error());
    if (l->empty()) break;
    size_t colon = l->find(':');
    if (colon == std::string::npos) continue;
    resp.headers.Add(l->substr(0, colon), std::string(base::TrimSpace(std::string_view(*l).substr(colon + 1))));
  }
  // These answers have no body even when their headers give a length, so reading on would wait for
  // bytes that don't come.
  if (method == "HEAD" || resp.status == 204 || resp.status == 304) return resp;
  if (base::EqualFold(resp.headers.Get("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto size_line = k.line();
      if (!size_line) return base::Fail(size_line.error());
      // Chunk sizes are hexadecimal: "1a" is 26. Parsing stops at the first other character, so an
      // extension after ";" is ignored.
      size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        (void)k.line();
        break;
      }
      // The size doesn't count the CRLF that ends the chunk's data; the line call after this
      // consumes it.
      auto piece = k.exactly(size);
      if (!piece) return base::Fail(piece.error());
      resp.body += *piece;
      (void)k.line();
    }
  } else if (std::string cl = resp.headers.Get("Content-Length"); !cl.empty()) {
    // Reads just the announced bytes, so the connection can carry another Do.
    auto piece = k.exactly(static_cast<size_t>(std::stoull(cl)));
    if (!piece) return base::Fail(piece.error());
    resp.body = std::move(*piece);
  } else {
    // With neither header the body runs until the connection ends, so no further request can
    // follow.
    auto clean = ReadToClose(&resp.body);
    if (!clean) return base::Fail(clean.error());
  }
  return resp;
}

// Any failure in Dial counts as a refusal, also one before TLS such as a failed connect.
bool Refused(const std::string& addr, ClientOptions options) {
  auto c = Client::Dial(addr, std::move(options));
  if (!c) return true;
  // TLS 1.3 finishes the client's handshake before the server has checked it: a refusal shows
  // at the first read.
  auto r = (*c)->Do("GET", "/");
  // Any answer that could be read means not refused, whatever its status: a 403 gives false.
  return !r;
}

}  // namespace testkit::tlstest
