// The tunnel of remote access: the account site's answer that names the relays (frp servers)
// through which the instance is reached from anywhere, and the host names they serve.
//
// Plain values and pure functions; safe to use from several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {
class Record;
}  // namespace base

namespace lumbrant::account {

// One relay of a tunnel.
struct Relay {
  std::string name;    // ^[a-z0-9][a-z0-9-]{0,31}$
  std::string region;  // where it stands, for display
  std::string server;  // frp server address
  int port = 0;        // frp server port
  std::string token;   // the machine's frp login token
  std::string user;    // frp user name
  std::string subdomain;
  std::string url;  // public URL of the instance through this relay
  bool tls = false;
  std::optional<bool> tcp_mux;  // absent counts as false

  bool operator==(const Relay&) const = default;
};

// The answer of GET /api/machines/me/tunnel.
struct Tunnel {
  std::string server;
  int port = 0;
  std::string token;
  std::string user;
  std::string subdomain;
  std::string url;
  bool tls = false;
  std::vector<Relay> relays;

  bool operator==(const Tunnel&) const = default;
};

const base::Record& recordOf(const Relay*);
const base::Record& recordOf(const Tunnel*);

// Returns the relays every user of a tunnel works on: its own list, or, when it names none, one
// relay "default" made of the tunnel's own values, multiplexed.
std::vector<Relay> RelayList(const Tunnel& t);

// Returns the host of url without its port, lower-cased; "tunnel url %q has no host" when url does
// not parse or names no host.
base::Result<std::string> Host(std::string_view url);

// Returns the host names the machine certificate must cover: the host of every relay's URL,
// lower-cased, sorted and without repeats. A bad URL fails with "relay <name>: <Host's error>".
base::Result<std::vector<std::string>> Hosts(const Tunnel& t);

}  // namespace lumbrant::account
