// Whose process is on the other end of a local TCP connection.
//
// The entry lets programs and browsers of its own operating-system user in without a login when
// they connect over a loopback address. To tell who connected, UID finds the peer's socket in the
// kernel's TCP tables and reads the user id that owns it: it asks the kernel for that one socket
// (sock_diag), and reads /proc/net/tcp and tcp6 when the kernel cannot be asked so. A program in
// a sandbox of the same account has the same user id but another pid namespace: OwnPidNamespace
// finds the processes that hold the peer's socket and says whether they all live in this
// process's pid namespace. Nothing is cached: every call looks afresh, so a closed and reused port
// is never mistaken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"

namespace lumbrant::peer {

// Code of the error when no established socket matches the pair of addresses.
inline constexpr std::string_view kSocketNotFound = "peer_socket_not_found";

// One address and port of a TCP connection.
struct Endpoint {
  base::IP ip;
  uint16_t port = 0;
};

// Returns the user id that owns the peer's end of the established TCP connection between peer
// (the other side) and local (this side). Fails ("peer: socket not found" with kSocketNotFound,
// or the reason a table could not be read) rather than guess. proc_net is the folder of the
// tables, "/proc/net" but in tests.
base::Result<int> UID(const Endpoint& peer, const Endpoint& local, std::string_view proc_net = "/proc/net");

// The peer's end of a connection as the kernel's tables list it.
struct Socket {
  int uid = -1;        // the user id that owns it
  uint64_t inode = 0;  // its inode: "socket:[inode]" in the /proc/<pid>/fd of its holders
};

// Returns the owner and inode of the peer's socket, as UID finds it.
base::Result<Socket> Find(const Endpoint& peer, const Endpoint& local, std::string_view proc_net = "/proc/net");

// Returns how many processes in another pid namespace than this process's hold the socket with
// inode (proc: the proc file system, "/proc" but in tests). A process of uid whose descriptors
// cannot be read counts as one that might. Processes of this pid namespace are not looked into,
// and the live /proc's namespace links are remembered per process, so the walk costs the process
// list, one link read per process not met before, and the descriptors of the sandboxed ones.
base::Result<int> ForeignHolders(uint64_t inode, int uid, std::string_view proc = "/proc");

// ForeignHolders of many sockets in one walk: the count of each inode, in their order.
base::Result<std::vector<int>> ForeignHoldersOf(const std::vector<uint64_t>& inodes, int uid,
                                                std::string_view proc = "/proc");

// Returns true when no process in another pid namespace than this process's holds the peer's
// socket: false for a program in a sandbox with a pid namespace of its own (whoever owns it).
base::Result<bool> OwnPidNamespace(const Endpoint& peer, const Endpoint& local);

// Parses "ip:port" ("127.0.0.1:80", "[::1]:80"); nullopt when it is not one.
std::optional<Endpoint> ParseEndpoint(std::string_view addr);

// One place to look: the table's name and the two columns to match. The peer's own socket lists
// the peer as its local end and us as its remote end.
struct Candidate {
  std::string file;    // "tcp" or "tcp6"
  std::string local;   // the peer's address in the table's hex form
  std::string remote;  // ours

  bool operator==(const Candidate&) const = default;
};

// Returns where to look for the pair, in order: IPv4 pairs in "tcp" and then, mapped, in "tcp6"
// (a dual-stack socket's IPv4 connections are listed there); IPv6 pairs in "tcp6"; a mixed pair
// nowhere.
std::vector<Candidate> Candidates(const Endpoint& peer, const Endpoint& local);

// Returns the address as the kernel prints it in the tables on a little-endian machine
// (127.0.0.1:8080 is "0100007F:1F90"); as4 prints an IPv4(-mapped) address in the IPv4 form.
std::string HexAddr(const Endpoint& e, bool as4);

// Searches the table at path for an established line with the two columns; returns its uid.
base::Result<int> Lookup(const std::string& path, std::string_view local, std::string_view remote);

// Lookup's search, returning the line's uid and inode.
base::Result<Socket> LookupSocket(const std::string& path, std::string_view local, std::string_view remote);

}  // namespace lumbrant::peer
