#include "selfhost/internal/peer/peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/io.h"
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

// Asks the kernel for the one socket of the connection directly (sock_diag): a hash lookup, where
// reading the tables walks every bucket of them. The answer is the same table row: the socket
// whose own end is peer and whose other end is local, established. Returns the uid, or
// kSocketNotFound, or another error when the kernel cannot be asked this way.
base::Result<Socket> diagLookup(const Endpoint& peer, const Endpoint& local, bool as4) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::Fail(std::string("sock_diag: ") + std::strerror(errno));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } q{};
  q.nlh.nlmsg_len = sizeof q;
  q.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.nlh.nlmsg_flags = NLM_F_REQUEST;
  q.req.sdiag_family = as4 ? AF_INET : AF_INET6;
  q.req.sdiag_protocol = IPPROTO_TCP;
  q.req.idiag_states = 1u << 1;  // established
  q.req.id.idiag_sport = htons(peer.port);
  q.req.id.idiag_dport = htons(local.port);
  if (as4) {
    std::memcpy(q.req.id.idiag_src, &peer.ip.bytes[12], 4);
    std::memcpy(q.req.id.idiag_dst, &local.ip.bytes[12], 4);
  } else {
    std::memcpy(q.req.id.idiag_src, peer.ip.bytes.data(), 16);
    std::memcpy(q.req.id.idiag_dst, local.ip.bytes.data(), 16);
  }
  q.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(std::string("sock_diag: ") + std::strerror(err));
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return base::Fail(std::string("sock_diag: ") + std::strerror(err));
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return base::Fail("sock_diag: short answer");
  if (h->nlmsg_type == NLMSG_ERROR) {
    auto* e = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h));
    if (e->error == -ENOENT) return base::Fail(socketNotFound());
    return base::Fail(std::string("sock_diag: ") + std::strerror(-e->error));
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return base::Fail("sock_diag: unexpected answer");
  }
  auto* m = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h));
  if (m->idiag_state != 1) return base::Fail(socketNotFound());
  return Socket{static_cast<int>(m->idiag_uid), m->idiag_inode};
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
  auto s = LookupSocket(path, local, remote);
  if (!s) return base::Fail(s.error());
  return s->uid;
}

base::Result<Socket> LookupSocket(const std::string& path, std::string_view local, std::string_view remote) {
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
    std::string_view f[10];
    size_t n = fields(line, f, 10);
    if (n < 8) continue;
    if (f[1] != local || f[2] != remote || f[3] != "01") continue;
    auto uid = base::Atoi(f[7]);
    if (!uid) return base::Fail("peer: bad uid in " + path);
    Socket s{static_cast<int>(*uid), 0};
    if (n == 10) {
      auto inode = base::ParseUint(f[9], 10, 64);
      if (inode) s.inode = *inode;
    }
    return s;
  }
  if (err != 0) return base::Fail("read " + path + ": " + std::strerror(err));
  return base::Fail(socketNotFound());
}

base::Result<int> UID(const Endpoint& peer, const Endpoint& local, std::string_view proc_net) {
  auto s = Find(peer, local, proc_net);
  if (!s) return base::Fail(s.error());
  return s->uid;
}

base::Result<Socket> Find(const Endpoint& peer, const Endpoint& local, std::string_view proc_net) {
  const bool live = proc_net == "/proc/net";
  for (const auto& c : Candidates(peer, local)) {
    if (live) {
      // The kernel's direct answer when it gives one; the table only when it cannot be asked.
      auto s = diagLookup(peer, local, c.file == "tcp");
      if (s) return s;
      if (s.error().Is(kSocketNotFound)) continue;
    }
    auto s = LookupSocket(std::string(proc_net) + "/" + c.file, c.local, c.remote);
    if (s) return s;
    if (!s.error().Is(kSocketNotFound)) return base::Fail(s.error());
  }
  return base::Fail(socketNotFound());
}

namespace {

// Whether each process of the live /proc lives in this process's pid namespace, by pid and the
// inode its /proc entry had when it was looked at. A process never changes its own pid namespace,
// and a pid taken again by a new process comes with a new entry, so a walk reads the namespace
// link only of processes it has not met: an entry connection's first request then costs a read
// of the process list and the descriptors of the sandboxed processes, not a link of every process.
struct nsSeen {
  ino_t entry = 0;
  bool own = false;
};
std::mutex nsCacheMu;
std::unordered_map<long, nsSeen> nsCache;

}  // namespace

base::Result<int> ForeignHolders(uint64_t inode, int uid, std::string_view proc) {
  auto n = ForeignHoldersOf({inode}, uid, proc);
  if (!n) return base::Fail(n.error());
  return (*n)[0];
}

base::Result<std::vector<int>> ForeignHoldersOf(const std::vector<uint64_t>& inodes, int uid, std::string_view proc) {
  // The links of the sockets looked for, to their places in the answer.
  std::unordered_map<std::string, size_t> want;
  std::vector<size_t> first(inodes.size());  // where a repeated inode is counted
  for (size_t i = 0; i < inodes.size(); ++i) {
    first[i] = want.emplace("socket:[" + std::to_string(inodes[i]) + "]", i).first->second;
  }
  std::vector<int> found(inodes.size(), 0);
  std::vector<char> held(inodes.size());  // by the process being looked at
  const std::string root(proc);
  char own[64];
  ssize_t ownLen = ::readlink((root + "/self/ns/pid").c_str(), own, sizeof own);
  if (ownLen <= 0) return base::Fail("peer: read " + root + "/self/ns/pid: " + std::strerror(errno));
  const std::string_view ownNs(own, static_cast<size_t>(ownLen));

  DIR* procDir = ::opendir(root.c_str());
  if (procDir == nullptr) return base::Fail("peer: open " + root + ": " + std::strerror(errno));
  const int procFd = ::dirfd(procDir);
  // A process of uid that hides what it holds (its descriptors, even its namespace links: a
  // process that is not dumpable) might hold the socket when it lives in a namespace below ours,
  // as its NSpid line, which anyone may read, shows by listing more than one pid.
  auto mightHold = [&](const char* pid) {
    if (errno != EACCES) return false;
    struct stat st {};
    if (::fstatat(procFd, pid, &st, 0) != 0 || static_cast<int>(st.st_uid) != uid) return false;
    auto status = base::ReadFileLimited(root + "/" + pid + "/status", 1 << 16);
    if (!status) return false;
    size_t at = status->find("\nNSpid:");
    if (at == std::string::npos) return false;
    std::string_view line(*status);
    line = line.substr(at + 8);
    line = line.substr(0, line.find('\n'));
    std::string_view f[2];
    return fields(line, f, 2) > 1;
  };
  // A process that might hold any of them counts for each.
  auto mightHoldAll = [&](const char* pid) {
    if (!mightHold(pid)) return;
    for (int& n : found) ++n;
  };
  const bool live = proc == "/proc";
  std::unordered_map<long, nsSeen> known;
  if (live) {
    std::lock_guard<std::mutex> lock(nsCacheMu);
    known = nsCache;
  }
  std::unordered_map<long, nsSeen> seen;
  seen.reserve(known.size() + 16);
  char link[64];
  while (dirent* pe = ::readdir(procDir)) {
    const char* pid = pe->d_name;
    if (pid[0] < '1' || pid[0] > '9') continue;
    const long number = std::strtol(pid, nullptr, 10);
    const std::string name(pid);
    if (auto k = known.find(number); k != known.end() && k->second.entry == pe->d_ino && pe->d_ino != 0) {
      seen.emplace(number, k->second);
      if (k->second.own) continue;
    } else {
      ssize_t n = ::readlinkat(procFd, (name + "/ns/pid").c_str(), link, sizeof link);
      if (n <= 0) {
        mightHoldAll(pid);
        continue;
      }
      const bool own = std::string_view(link, static_cast<size_t>(n)) == ownNs;
      seen.emplace(number, nsSeen{pe->d_ino, own});
      // Processes of this namespace are not looked into: only the others' descriptors matter.
      if (own) continue;
    }
    int fdDirFd = ::openat(procFd, (name + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDirFd < 0) {
      mightHoldAll(pid);
      continue;
    }
    DIR* fdDir = ::fdopendir(fdDirFd);
    if (fdDir == nullptr) {
      ::close(fdDirFd);
      continue;
    }
    std::fill(held.begin(), held.end(), 0);
    while (dirent* fe = ::readdir(fdDir)) {
      if (fe->d_name[0] == '.') continue;
      ssize_t m = ::readlinkat(fdDirFd, fe->d_name, link, sizeof link);
      if (m <= 0 || link[0] != 's') continue;
      auto it = want.find(std::string(link, static_cast<size_t>(m)));
      if (it != want.end() && !held[it->second]) {
        held[it->second] = 1;
        found[it->second]++;
      }
    }
    ::closedir(fdDir);
  }
  ::closedir(procDir);
  if (live) {
    // The processes of this walk; those gone since the last one are forgotten with it.
    std::lock_guard<std::mutex> lock(nsCacheMu);
    nsCache = std::move(seen);
  }
  for (size_t i = 0; i < found.size(); ++i) found[i] = found[first[i]];
  return found;
}

base::Result<bool> OwnPidNamespace(const Endpoint& peer, const Endpoint& local) {
  auto s = Find(peer, local);
  if (!s) return base::Fail(s.error());
  if (s->inode == 0) return false;
  auto n = ForeignHolders(s->inode, s->uid);
  if (!n) return base::Fail(n.error());
  return *n == 0;
}

}  // namespace lumbrant::peer
