#include "selfhost/internal/peer/peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strconv.h"

namespace lumbrant::peer {

namespace {

std::string hex32(const uint8_t* b) {
  // Four bytes read as one little-endian number, printed big digit first.
  static const char* digits = "0123456789ABCDEF";
  std::string out(8, '0');
  for (int i = 0; i < 4; i++) {
    uint8_t v = b[3 - i];
    out[2 * i] = digits[v >> 4];
    out[2 * i + 1] = digits[v & 15];
  }
  return out;
}

base::Error socketNotFound() { return base::Error("peer: socket not found", std::string(kSocketNotFound)); }

// Splits line at white space into at most max fields.
size_t fields(std::string_view line, std::string_view* out, size_t max) {
  size_t n = 0, i = 0;
  while (n < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    out[n++] = line.substr(start, i - start);
  }
  return n;
}

}  // namespace

std::optional<Endpoint> ParseEndpoint(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return std::nullopt;
  auto ip = base::ParseIP(hp->host);
  auto port = base::Atoi(hp->port);
  if (!ip || !port || *port < 0 || *port > 65535) return std::nullopt;
  return Endpoint{*ip, static_cast<uint16_t>(*port)};
}

std::string HexAddr(const Endpoint& e, bool as4) {
  std::string out;
  if (as4) {
    out = hex32(&e.ip.bytes[12]);
  } else {
    for (int g = 0; g < 4; g++) out += hex32(&e.ip.bytes[4 * g]);
  }
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", e.port);
  return out + port;
}

std::vector<Candidate> Candidates(const Endpoint& peer, const Endpoint& local) {
  // An IPv4 address and its mapped IPv6 form are one value here, so a pair of IPv4 addresses and
  // a pair of mapped ones are sought alike: in "tcp", then mapped in "tcp6".
  std::vector<Candidate> out;
  bool four = peer.ip.Is4(), localFour = local.ip.Is4();
  if (four && localFour) {
    out.push_back({"tcp", HexAddr(peer, true), HexAddr(local, true)});
    out.push_back({"tcp6", HexAddr(peer, false), HexAddr(local, false)});
  } else if (!four && !localFour) {
    out.push_back({"tcp6", HexAddr(peer, false), HexAddr(local, false)});
  }
  return out;
}

base::Result<int> Lookup(const std::string& path, std::string_view local, std::string_view remote) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  // The whole table is read first: the kernel builds it as it is read, a page at a time.
  std::string data;
  size_t used = 0;
  int err = 0;
  for (;;) {
    if (data.size() - used < 65536) data.resize(used + 256 * 1024);
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string_view text(data.data(), used);
  size_t eol = text.find('\n');
  text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);  // the titles
  while (!text.empty()) {
    eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    std::string_view f[8];
    if (fields(line, f, 8) < 8) continue;
    if (f[1] != local || f[2] != remote || f[3] != "01") continue;
    auto uid = base::Atoi(f[7]);
    if (!uid) return base::Fail("peer: bad uid in " + path);
    return static_cast<int>(*uid);
  }
  if (err != 0) return base::Fail("read " + path + ": " + std::strerror(err));
  return base::Fail(socketNotFound());
}

base::Result<int> UID(const Endpoint& peer, const Endpoint& local, std::string_view proc_net) {
  for (const auto& c : Candidates(peer, local)) {
    auto uid = Lookup(std::string(proc_net) + "/" + c.file, c.local, c.remote);
    if (uid) return uid;
    if (!uid.error().Is(kSocketNotFound)) return base::Fail(uid.error());
  }
  return base::Fail(socketNotFound());
}

}  // namespace lumbrant::peer
