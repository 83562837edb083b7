/*
 * Turns the account site's tunnel answer into a list of relays and the host names a certificate
 * needs. The record tables tie JSON keys to struct fields. Hosts goes through RelayList and then
 * Host, so an answer without relays of its own takes the same path as one that has them.
 */
#include "selfhost/internal/account/tunnel.h"

#include <algorithm>

#include "base/record.h"
#include "base/strings.h"
#include "base/url.h"

namespace lumbrant::account {

// The pointer only picks the overload and is never read; the table is built on the first call and
// kept.
const base::Record& recordOf(const Relay*) {
  static const base::Record r("Relay", {
      {"name", &Relay::name},
      {"region", &Relay::region, base::kOmitEmpty},
      {"server", &Relay::server},
      {"port", &Relay::port},
      {"token", &Relay::token},
      {"user", &Relay::user},
      {"subdomain", &Relay::subdomain},
      {"url", &Relay::url},
      {"tls", &Relay::tls},
      {"tcp_mux", &Relay::tcp_mux, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const Tunnel*) {
  static const base::Record r("Tunnel", {
      {"server", &Tunnel::server},
      {"port", &Tunnel::port},
      {"token", &Tunnel::token},
      {"user", &Tunnel::user},
      {"subdomain", &Tunnel::subdomain},
      {"url", &Tunnel::url},
      {"tls", &Tunnel::tls},
      {"relays", &Tunnel::relays, base::kOmitEmpty},
  });
  return r;
}

std::vector<Relay> RelayList(const Tunnel& t) {
  // A non-empty list wins whole: the tunnel's own server, port and url are then ignored.
  if (!t.relays.empty()) return t.relays;
  return {Relay{.name = "default",
                .server = t.server,
                .port = t.port,
                .token = t.token,
                .user = t.user,
                .subdomain = t.subdomain,
                .url = t.url,
                .tls = t.tls,
                .tcp_mux = true}};
}

base::Result<std::string> Host(std::string_view url) {
  auto u = base::URL::Parse(url);
  if (!u || u->Hostname().empty()) return base::Fail("tunnel url " + base::Quote(url) + " has no host");
  return base::ToLower(u->Hostname());
}

base::Result<std::vector<std::string>> Hosts(const Tunnel& t) {
  std::vector<std::string> hosts;
  for (const auto& r : RelayList(t)) {
    auto h = Host(r.url);
    // One bad URL fails the whole call; no partial list is returned.
    if (!h) return base::Fail(base::Error::Wrap(h.error(), "relay " + r.name));
    hosts.push_back(std::move(*h));
  }
  // std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a,
  // b, b and then a, b.
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

}  // namespace lumbrant::account
