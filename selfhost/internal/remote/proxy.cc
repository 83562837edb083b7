/*
 * Reads the PROXY header in steps: the preface reader first asks for 16 bytes, then for 16 plus
 * the length they state, and only then extracts the source address. TunnelListener joins this
 * reader to an admission check and the TLS context. Nothing is kept between calls, so the reader
 * works out its step from the size of head alone.
 */
#include "selfhost/internal/remote/proxy.h"

#include <cstring>

#include "base/url.h"

namespace lumbrant::remote {

namespace {

constexpr unsigned char kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

unsigned byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace

base::Result<size_t> ProxyV2Length(std::string_view fixed) {
  // The size test comes first, since the comparison and byte 12 need a full fixed part. Byte 12
  // holds the version in its high half: 0x21 gives 2.
  if (fixed.size() < kProxyFixed || std::memcmp(fixed.data(), kSignature, sizeof kSignature) != 0 ||
      (byteAt(fixed, 12) >> 4) != 2) {
    return base::Fail("proxy: no PROXY v2 header");
  }
  // Big-endian: bytes 0x02 0x00 give 512, which passes, and 0x02 0x01 give 513, which is refused.
  const size_t length = (byteAt(fixed, 14) << 8) | byteAt(fixed, 15);
  if (length > kProxyMaxLength) return base::Fail("proxy: header too long");
  return length;
}

std::string ProxyV2Source(std::string_view header, std::string_view peer) {
  if (header.size() < kProxyFixed || (byteAt(header, 12) & 0x0f) != 1) return std::string(peer);
  const unsigned family = byteAt(header, 13) >> 4;
  const std::string_view block = header.substr(kProxyFixed);
  base::IP ip;
  size_t port_at = 0;
  // Two 4-byte addresses, then two 2-byte ports, make 12 bytes, so the source port is at 8; with
  // 16-byte addresses it is 36 and 32.
  if (family == 1 && block.size() >= 12) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, block.data(), 4);
    port_at = 8;
  } else if (family == 2 && block.size() >= 36) {
    std::memcpy(ip.bytes.data(), block.data(), 16);
    port_at = 32;
  } else {
    return std::string(peer);
  }
  const unsigned port = (byteAt(block, port_at) << 8) | byteAt(block, port_at + 1);
  return base::JoinHostPort(ip.String(), std::to_string(port));
}

base::http::PrefaceReader ProxyV2Preface() {
  return [](std::string_view head, const std::string& peer, const std::string&) -> base::http::Preface {
    if (head.empty()) return {.need = kProxyFixed};
    auto length = ProxyV2Length(head);
    if (!length) return {.refuse = true};
    if (head.size() < kProxyFixed + *length) return {.need = kProxyFixed + *length};
    return {.remote = ProxyV2Source(head, peer)};
  };
}

std::function<bool(const std::string& peer, const std::string& local)> OwnLocalPeer(PeerLookup lookup, int uid) {
  return [lookup = std::move(lookup), uid](const std::string& peer, const std::string& local) {
    auto p = peer::ParseEndpoint(peer);
    auto l = peer::ParseEndpoint(local);
    // The cheap tests run first, so a blocking look-up happens only for loopback peers.
    if (!p || !l || !p->ip.IsLoopback()) return false;
    auto owner = lookup(*p, *l);
    return owner && *owner == uid;
  };
}

base::http::TLSOptions TunnelListener(ssl_ctx_st* context,
                                      std::function<bool(const std::string& peer, const std::string& local)> admit) {
  return base::http::TLSOptions{.context = context, .admit = std::move(admit), .preface = ProxyV2Preface()};
}

}  // namespace lumbrant::remote
