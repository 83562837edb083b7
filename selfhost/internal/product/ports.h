// Ports and addresses of an install: six consecutive TCP ports from one base port (the entry,
// the platform server, the web front end, dovreld, the agent daemon, the tunnel's local end),
// the local and LAN URLs, the search for a free base port and the machine's LAN addresses.
//
// Pure functions over their arguments, apart from the socket tests and the interface walk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "selfhost/internal/product/config.h"

namespace lumbrant::product {

// The first port an install looks at when none is chosen.
inline constexpr int kDefaultBasePort = 18080;
// At most this many LAN URLs are listed.
inline constexpr size_t kMaxLanURLs = 16;

// The ports and URLs of an install, derived from its settings and never stored.
struct Addresses {
  int Entry = 0;     // base: lumbrantd's entry proxy
  int Backend = 0;   // base + 1: the platform server
  int Frontend = 0;  // base + 2: the web front end
  int Dovreld = 0;   // base + 3: dovreld
  int Daemon = 0;    // base + 4: the agent daemon
  int Tunnel = 0;    // base + 5: the remote listener, the relay tunnel's local end
  std::string LocalURL;              // http://127.0.0.1:<entry>
  std::string LanURL;                // the first LAN URL; "" when none
  std::vector<std::string> LanURLs;  // every LAN URL, at most kMaxLanURLs

  bool operator==(const Addresses&) const = default;
};

// Returns the addresses as `lumbrant status --json` shows them (entry ... tunnel, local_url,
// lan_url and lan_urls left out when empty).
nlohmann::ordered_json ToJSON(const Addresses& a);

// Returns the addresses of c on a machine named host: the six ports from c.port, the local URL,
// and only with c.lan and at least one of c.lan_ips a URL per saved address plus one for host
// (unless host is "" or "localhost"), cut to kMaxLanURLs.
Addresses AddressesOf(const Config& c, std::string_view host);
// Returns AddressesOf(c, HostName()).
Addresses AddressesOf(const Config& c);

// Returns which addresses the six ports from base need are taken: base on 127.0.0.1 and then on
// each of hosts, base + 1 to base + 5 on 127.0.0.1 only. An address is free when a listener can
// be opened on it (and closed at once); any failure counts as taken.
std::vector<std::string> BusyPorts(int base, const std::vector<std::string>& hosts);

// Returns which of hosts have port taken, in the order of hosts.
std::vector<std::string> BusyOn(int port, const std::vector<std::string>& hosts);

// Returns the first base port at or above start, in steps of 10 and at most 200 of them, whose
// six ports are free (BusyPorts is empty). "从 <start> 起找不到连续 6 个空闲端口：用 --port 指定一个"
// when none is.
base::Result<int> FreePorts(int start, const std::vector<std::string>& hosts);

// Returns the local address of the machine's route to the outside world (nothing is sent), ""
// when there is none or it is a loopback address.
std::string LanIP();

// One network interface as the system lists it.
struct Interface {
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addresses;  // IP addresses in text form, in the system's order
};

// Returns the machine's LAN addresses: LanIP() first, then the global unicast addresses of the
// interfaces that are up and not loopback, each text once.
std::vector<std::string> LanIPs();
// Returns LanIPs() for a route address and an interface list.
std::vector<std::string> LanIPsOf(const std::string& route_ip, const std::vector<Interface>& interfaces);

}  // namespace lumbrant::product
