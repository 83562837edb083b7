// Port owners: which processes listen on a TCP port of this machine, and where they run.
//
// The port previews ask, often (before every proxied request), who holds a listening port. A
// Finder answers from the proc file system alone: the kernel's TCP tables give the listening
// sockets on the port, the descriptor links of the processes give the processes that hold them,
// and each holder's control-group path gives its service unit of the user's service manager.
// Processes whose descriptors cannot be read (those of other accounts) are never found; a socket
// without a found holder is somebody else's. That permission of the proc file system is the only
// access check made here.
//
// A full walk of every process's descriptors is costly, so two caches keep it rare: the
// descriptors last found holding each socket (checked again, one link each, on every lookup) and,
// for sockets whose holders could not be found, when the last walk found none (no new walk for
// 2 seconds).
//
// Callers that must know more about a holder than its unit (whether it lies inside a session)
// get every holder's pid and control-group path, and Ancestors for its chain of parents.
//
// Finder::Lookup may be called from several threads at once; everything else is pure.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "base/url.h"

namespace dovrel::portown {

// One process that holds a listening socket.
struct Holder {
  pid_t pid = 0;
  // Whether the process's control-group file could be read; false leaves the two fields below
  // empty and keeps the holder out of Socket::units.
  bool cgroup_known = false;
  // The control-group path of the unified hierarchy ("0::" line), empty when the process has none.
  std::string cgroup;
  // UnitOf(cgroup): the user service unit the process runs in, or empty.
  std::string unit;
};

// One listening socket on the asked port.
struct Socket {
  // The local address the socket is bound to. For a socket of the IPv6 table an IPv4-mapped
  // address keeps its IPv6 form (see AddrString); IPv4 sockets hold the mapped form of base::IP.
  base::IP addr;
  // Whether the table listed a 16-byte (IPv6) address.
  bool ipv6 = false;
  // The socket's inode number, never 0.
  uint64_t inode = 0;
  // The units of its holders whose control-group file could be read, each once, sorted; a
  // holder outside every user service unit gives the empty name. Empty when no holder was found.
  std::vector<std::string> units;
  // Every process found holding the socket, by ascending pid.
  std::vector<Holder> holders;

  // Returns the address as the kernel lists it: "127.0.0.1", "::", "::ffff:127.0.0.1".
  std::string AddrString() const;
};

// One process of a chain of parents.
struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  // The start time in clock ticks since boot (field 22 of /proc/<pid>/stat), as text; the same
  // text that process-unit pid files hold.
  std::string start_time;
};

// Returns the user service unit that a control-group path of the unified hierarchy lies in: the
// first element ending in ".service" below "/user.slice/user-<uid>.slice/user@<uid>.service/",
// or "" for a path outside it.
std::string UnitOf(std::string_view cgroup, uid_t uid);

// Finds the listening sockets of a port and the units of their holders.
class Finder {
 public:
  // A finder over the proc file system at proc ("/proc"), counting the units of uid's service
  // manager (the real user id of this process); its negative cache ages by clock.
  explicit Finder(std::string proc = "/proc", uid_t uid = ::getuid(), const base::Clock& clock = base::SystemClock());

  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  // Returns the listening sockets of port, those of the IPv4 table first, then the IPv6 ones,
  // each in the table's order, with their holders and units. Nothing listening is an empty list.
  // Fails with "portown: port %d out of range" for a port outside 1..65535, and when a table
  // cannot be read or lists an address that cannot be decoded.
  base::Result<std::vector<Socket>> Lookup(int port);

  // Returns pid and its parents, nearest first, up to the first process whose stat file cannot be
  // read or whose parent is 0. Empty when pid's own stat file cannot be read.
  std::vector<ProcessInfo> Ancestors(pid_t pid) const;

  // Returns the number of entries in the two caches (held, unseen); for tests.
  std::pair<size_t, size_t> cacheSizes();

 private:
  // One descriptor known to refer to a socket.
  struct fdRef {
    pid_t pid;
    std::string fd;
  };

  base::Result<std::vector<Socket>> listeners(const std::string& table, int port) const;
  bool holds(pid_t pid, const std::string& fd, uint64_t inode) const;
  std::map<uint64_t, std::vector<fdRef>> scan(const std::vector<uint64_t>& inodes) const;
  Holder holder(pid_t pid) const;
  void prune();

  const std::string proc_;  // root of the proc file system
  const uid_t uid_;         // whose user service manager's units count
  const base::Clock* clock_;

  std::mutex mu_;  // guards the two caches
  // The descriptors last found holding each socket inode (never an empty list once stored).
  std::map<uint64_t, std::vector<fdRef>> held_;
  // When a full scan last found no holder for each socket inode.
  std::map<uint64_t, base::Time> unseen_;
};

}  // namespace dovrel::portown
