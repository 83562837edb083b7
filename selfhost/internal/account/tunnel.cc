#include "selfhost/internal/account/tunnel.h"

#include <algorithm>

#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "base/url.h"

namespace lumbrant::account {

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

bool ValidRelayName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name[0] == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

base::Status CheckTunnel(Tunnel& t) {
  for (size_t i = 0; i < t.relays.size(); i++) {
    Relay& r = t.relays[i];
    if (r.name.empty()) r.name = "relay" + std::to_string(i + 1);
    bool taken = false;
    for (size_t j = 0; j < i; j++) taken = taken || t.relays[j].name == r.name;
    if (!ValidRelayName(r.name) || taken) {
      return base::Fail("account site: relay name " + base::Quote(r.name) + " is not usable");
    }
    if (r.server.empty() || r.port < 1 || r.subdomain.empty() || r.url.empty()) {
      return base::Fail("account site: incomplete relay in the tunnel answer");
    }
  }
  if (!t.relays.empty() && t.server.empty()) {
    const Relay& first = t.relays.front();
    t.server = first.server;
    t.port = first.port;
    t.token = first.token;
    t.user = first.user;
    t.subdomain = first.subdomain;
    t.url = first.url;
    t.tls = first.tls;
  }
  if (t.server.empty() || t.port < 1 || t.subdomain.empty() || t.url.empty()) {
    return base::Fail("account site: incomplete tunnel answer");
  }
  return base::Ok();
}

base::Result<Tunnel> GetTunnel(const base::Context& ctx, const Client& c) {
  nlohmann::json answer;
  if (auto s = c.Do(ctx, "GET", "/api/machines/me/tunnel", nullptr, &answer, c.api_key); !s) {
    return base::Fail(s.error());
  }
  auto t = base::ReadRecord<Tunnel>(answer);
  if (!t) return base::Fail(t.error());
  if (auto s = CheckTunnel(*t); !s) return base::Fail(s.error());
  return t;
}

std::vector<Relay> RelayList(const Tunnel& t) {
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
    if (!h) return base::Fail(base::Error::Wrap(h.error(), "relay " + r.name));
    hosts.push_back(std::move(*h));
  }
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

}  // namespace lumbrant::account
