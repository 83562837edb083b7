/*
 * Works out an install's ports and URLs, and probes the machine for free ports and LAN addresses.
 * The port search tests blocks of six by really opening listeners, so its answer holds only for
 * the moment of the test. The LAN address search puts the address of the outgoing route first and
 * then adds those of the network interfaces. The part that filters and orders them takes its input
 * as arguments, so it can run without touching the system.
 */
#include "selfhost/internal/product/ports.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/io.h"
#include "base/json.h"
#include "base/url.h"

namespace lumbrant::product {

namespace {

// Goes through JoinHostPort because an IPv6 host needs brackets to keep its colons apart from the
// port's.
std::string joinPort(std::string_view host, int port) { return base::JoinHostPort(host, std::to_string(port)); }

// Returns true iff a TCP listener can be opened on host:port.
bool canListen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // A host that does not resolve counts as not available. When it resolves to several addresses,
  // only the first is tried.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    return false;
  }
  base::UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  bool ok = false;
  if (fd) {
    // As listeners are opened for real: a port left in TIME_WAIT counts as free.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The descriptor's owner closes the socket on return, so a successful test does not keep the
    // port.
    ok = ::bind(fd.get(), found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd.get(), 1) == 0;
  }
  ::freeaddrinfo(found);
  return ok;
}

// Returns true iff ip is a global unicast address: not unspecified, loopback, link-local,
// multicast or the IPv4 limited broadcast address. Private ranges count.
bool globalUnicast(const base::IP& ip) {
  const auto& b = ip.bytes;
  if (ip.IsUnspecified() || ip.IsLoopback()) return false;
  if (ip.Is4()) {
    if (b[12] == 169 && b[13] == 254) return false;  // link-local
    // The mask keeps the top four bits, so a first byte from 224 to 239 matches: 239 & 0xf0 is
    // 224.
    if ((b[12] & 0xf0) == 224) return false;          // multicast
    if (b[12] == 255 && b[13] == 255 && b[14] == 255 && b[15] == 255) return false;
    return true;
  }
  // The ten-bit prefix covers second bytes from 0x80 to 0xbf: 0xbf & 0xc0 is 0x80, while 0xc0 &
  // 0xc0 is not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xff) return false;                            // ff00::/8
  return true;
}

// Returns the text form of an interface address, "" for other families.
std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  } else {
    return "";
  }
  // Parsing the text and printing it again gives addresses the same form as in LanIPsOf, where
  // duplicates are found by comparing strings.
  auto ip = base::ParseIP(buf);
  return ip ? ip->String() : "";
}

}  // namespace

// An ordered_json keeps keys in the order they are set, so the order of these lines is the order
// of the output.
nlohmann::ordered_json ToJSON(const Addresses& a) {
  nlohmann::ordered_json j;
  j["entry"] = a.Entry;
  j["backend"] = a.Backend;
  j["frontend"] = a.Frontend;
  j["dovreld"] = a.Dovreld;
  j["daemon"] = a.Daemon;
  j["tunnel"] = a.Tunnel;
  j["local_url"] = a.LocalURL;
  if (!a.LanURL.empty()) j["lan_url"] = a.LanURL;
  if (!a.LanURLs.empty()) j["lan_urls"] = a.LanURLs;
  return j;
}

Addresses AddressesOf(const Config& c, std::string_view host) {
  Addresses a;
  a.Entry = c.port;
  a.Backend = c.port + 1;
  a.Frontend = c.port + 2;
  a.Dovreld = c.port + 3;
  a.Daemon = c.port + 4;
  a.Tunnel = c.port + 5;
  a.LocalURL = "http://127.0.0.1:" + std::to_string(c.port);
  if (c.lan && !c.lan_ips.empty()) {
    for (const auto& ip : c.lan_ips) a.LanURLs.push_back("http://" + joinPort(ip, c.port));
    // The host's URL is added after the saved addresses, so the cut below drops it first: with 16
    // addresses the list is already full. The list cannot be empty when front() is called, since
    // lan_ips has at least one entry.
    if (!host.empty() && host != "localhost") a.LanURLs.push_back("http://" + joinPort(host, c.port));
    if (a.LanURLs.size() > kMaxLanURLs) a.LanURLs.resize(kMaxLanURLs);
    a.LanURL = a.LanURLs.front();
  }
  return a;
}

Addresses AddressesOf(const Config& c) { return AddressesOf(c, HostName()); }

std::vector<std::string> BusyPorts(int base, const std::vector<std::string>& hosts) {
  std::vector<std::string> busy;
  std::vector<std::string> entry_hosts{"127.0.0.1"};
  entry_hosts.insert(entry_hosts.end(), hosts.begin(), hosts.end());
  for (const auto& h : BusyOn(base, entry_hosts)) busy.push_back(h);
  for (int port = base + 1; port <= base + 5; ++port) {
    if (!canListen("127.0.0.1", port)) busy.push_back(joinPort("127.0.0.1", port));
  }
  return busy;
}

std::vector<std::string> BusyOn(int port, const std::vector<std::string>& hosts) {
  std::vector<std::string> busy;
  for (const auto& h : hosts) {
    if (!canListen(h, port)) busy.push_back(joinPort(h, port));
  }
  return busy;
}

base::Result<int> FreePorts(int start, const std::vector<std::string>& hosts) {
  // Keeps the whole block within range, so the highest possible candidate is 65530. From 18080 the
  // loop tries 18080, 18090 and so on up to 20070, which makes 200 candidates. Nothing is
  // reserved, so another process may still take a port before the caller opens it.
  for (int candidate = start; candidate + 5 <= 65535 && candidate < start + 2000; candidate += 10) {
    if (BusyPorts(candidate, hosts).empty()) return candidate;
  }
  return base::Fail("从 " + std::to_string(start) + " 起找不到连续 6 个空闲端口：用 --port 指定一个");
}

std::string LanIP() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return "";
  // Connecting a UDP socket sends nothing; the kernel only picks the source address of its route.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  // Fails when there is no route, for example on a machine without a network, and the result is
  // then "". The target lies in a range reserved for documentation.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "";
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  std::string text = addressText(reinterpret_cast<sockaddr*>(&local));
  auto ip = base::ParseIP(text);
  if (!ip || ip->IsLoopback()) return "";
  return text;
}

std::vector<std::string> LanIPs() {
  std::vector<Interface> interfaces;
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, the list stays empty and only the route's address can be
  // returned.
  if (::getifaddrs(&list) == 0) {
    // Grouped by interface, in the order of interface indexes, as the system lists interfaces.
    std::map<unsigned, Interface> by_index;
    // getifaddrs gives one entry for each address, so an interface can come up several times; the
    // map gathers its addresses under one index.
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      unsigned index = ::if_nametoindex(a->ifa_name);
      Interface& i = by_index[index];
      i.up = (a->ifa_flags & IFF_UP) != 0;
      i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      // An entry without an address still records the interface's flags, which is why this test
      // comes after them.
      if (a->ifa_addr == nullptr) continue;
      if (std::string text = addressText(a->ifa_addr); !text.empty()) i.addresses.push_back(text);
    }
    ::freeifaddrs(list);
    for (auto& [index, i] : by_index) interfaces.push_back(std::move(i));
  }
  return LanIPsOf(LanIP(), interfaces);
}

std::vector<std::string> LanIPsOf(const std::string& route_ip, const std::vector<Interface>& interfaces) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& text) {
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  };
  if (!route_ip.empty()) out.push_back(route_ip);
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& text : i.addresses) {
      auto ip = base::ParseIP(text);
      if (ip && globalUnicast(*ip)) add(ip->String());
    }
  }
  return out;
}

}  // namespace lumbrant::product
