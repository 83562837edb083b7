// The port-owner check: whether a port belongs to the served member, and where it answers.
#include <fmt/format.h>

#include "research/cmd/dovreld/previews/previews.h"

namespace dovrel::dovreld::previews {

base::Error errNothingListens() { return base::Error("nothing listens on the port", std::string(kNothingListens)); }

base::Error errOutsideSessions() {
  return base::Error("the port is held by a process outside members' sessions and agent tasks",
                     std::string(kOutsideSessions));
}

base::Error errNotLoopback() {
  return base::Error("the port is bound to an address other than loopback or the wildcard",
                     std::string(kNotLoopback));
}

std::string dialAddr(const std::vector<portown::Socket>& sockets, int port) {
  bool v4 = false, v6 = false;
  for (const portown::Socket& s : sockets) {
    if (!s.addr.IsLoopback() && !s.addr.IsUnspecified()) return "";
    // An IPv4-mapped address of the IPv6 table counts as IPv4.
    (s.addr.Is4() ? v4 : v6) = true;
  }
  if (v4) return fmt::format("127.0.0.1:{}", port);
  if (v6) return fmt::format("[::1]:{}", port);
  return "";
}

base::Result<portOwnerInfo> portOwner(portown::Finder& finder, int port, const std::string& member,
                                      const sessionOfHolder& sessionOf) {
  auto sockets = finder.Lookup(port);
  if (!sockets) return base::Fail(sockets.error());
  if (sockets->empty()) return base::Fail(errNothingListens());
  portOwnerInfo owner{.member = member};
  bool first = true;
  for (const portown::Socket& s : *sockets) {
    // Every holder must lie in a live session: a port of the service itself, of another
    // component of the instance or of a plain shell is nobody's preview.
    if (s.holders.empty()) return base::Fail(errOutsideSessions());
    for (const portown::Holder& h : s.holders) {
      std::optional<heldSession> session = sessionOf ? sessionOf(h, finder) : std::nullopt;
      if (!session) return base::Fail(errOutsideSessions());
      // A port shared by sessions of two persons is neither's.
      if (!first && session->user_id != owner.user_id) return base::Fail(errOutsideSessions());
      first = false;
      owner.session_id = session->id;
      owner.user_id = session->user_id;
    }
  }
  owner.target = dialAddr(*sockets, port);
  if (owner.target.empty()) return base::Fail(errNotLoopback());
  return owner;
}

}  // namespace dovrel::dovreld::previews
