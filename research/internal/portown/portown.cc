#include "research/internal/portown/portown.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"
#include "base/io.h"
#include "base/lines.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace dovrel::portown {
namespace {

// How long a full scan that found no holder keeps a socket from being scanned again.
constexpr auto kUnseenLifetime = std::chrono::seconds(2);
// A cache map is cleaned only once it holds this many entries.
constexpr size_t kPruneAt = 1024;
// The TCP tables are read through a small buffer, a line at most 1 MiB long.
constexpr size_t kTableBuffer = 4096;
constexpr size_t kTableMaxLine = 1 << 20;
// The most parents Ancestors follows (pid 1 is reached long before in any real tree).
constexpr int kMaxAncestors = 4096;

// Returns the target of the symbolic link at path, or "" when it cannot be read.
std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) == sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string socketLink(uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

// Returns the process id a proc entry names, or 0 when the name is not a pid.
pid_t pidOf(std::string_view name) {
  auto n = base::ParseInt(name, 10, 32);
  if (!n || *n <= 0) return 0;
  return static_cast<pid_t>(*n);
}

// Decodes an address of a TCP table: hexadecimal text of 4 or 16 bytes, each 32-bit word in the
// machine's little-endian order.
base::Result<base::IP> parseAddr(std::string_view text) {
  auto bad = [&] { return base::Fail("bad address " + base::Quote(text)); };
  if (text.size() != 8 && text.size() != 32) return bad();
  uint8_t raw[16];
  for (size_t i = 0; i < text.size() / 2; ++i) {
    auto byte = base::ParseUint(text.substr(2 * i, 2), 16, 8);
    if (!byte) return bad();
    raw[i] = static_cast<uint8_t>(*byte);
  }
  size_t n = text.size() / 2;
  for (size_t w = 0; w < n; w += 4) std::reverse(raw + w, raw + w + 4);
  base::IP ip;
  if (n == 4) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::copy(raw, raw + 4, ip.bytes.begin() + 12);
  } else {
    std::copy(raw, raw + 16, ip.bytes.begin());
  }
  return ip;
}

// Returns the fields of a stat file after the command name (which may hold blanks and
// parentheses): the state first, then the parent, ..., the start time as the 20th.
std::vector<std::string_view> statFields(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  return base::Fields(stat.substr(close + 1));
}

}  // namespace

std::string Socket::AddrString() const {
  bool mapped = std::all_of(addr.bytes.begin(), addr.bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                addr.bytes[10] == 0xff && addr.bytes[11] == 0xff;
  if (ipv6 && mapped) {
    base::IP v4 = addr;
    return "::ffff:" + v4.String();
  }
  return addr.String();
}

std::string UnitOf(std::string_view cgroup, uid_t uid) {
  std::string u = std::to_string(uid);
  std::string prefix = "/user.slice/user-" + u + ".slice/user@" + u + ".service/";
  if (!cgroup.starts_with(prefix)) return {};
  for (std::string_view elem : base::Split(cgroup.substr(prefix.size()), "/")) {
    if (elem.ends_with(".service")) return std::string(elem);
  }
  return {};
}

Finder::Finder(std::string proc, uid_t uid, const base::Clock& clock)
    : proc_(std::move(proc)), uid_(uid), clock_(&clock) {}

base::Result<std::vector<Socket>> Finder::Lookup(int port) {
  if (port <= 0 || port > 65535) {
    return base::Fail("portown: port " + std::to_string(port) + " out of range");
  }
  // The tables are read before the lock: a lookup of a port nobody listens on never waits.
  auto sockets = listeners(proc_ + "/net/tcp", port);
  if (!sockets) return sockets;
  auto six = listeners(proc_ + "/net/tcp6", port);
  if (!six) return six;
  sockets->insert(sockets->end(), six->begin(), six->end());
  if (sockets->empty()) return sockets;

  std::lock_guard lock(mu_);
  base::Time now = clock_->Now();
  std::map<uint64_t, std::vector<pid_t>> pids;
  std::vector<uint64_t> toScan;
  for (const Socket& s : *sockets) {
    auto it = held_.find(s.inode);
    if (it != held_.end() && !it->second.empty() &&
        std::all_of(it->second.begin(), it->second.end(),
                    [&](const fdRef& r) { return holds(r.pid, r.fd, s.inode); })) {
      for (const fdRef& r : it->second) pids[s.inode].push_back(r.pid);
      continue;
    }
    if (it != held_.end()) held_.erase(it);
    auto u = unseen_.find(s.inode);
    if (u != unseen_.end() && now - u->second < kUnseenLifetime) continue;
    toScan.push_back(s.inode);
  }
  if (!toScan.empty()) {
    auto found = scan(toScan);
    for (uint64_t inode : toScan) {
      auto f = found.find(inode);
      if (f == found.end()) {
        unseen_[inode] = now;
        continue;
      }
      unseen_.erase(inode);
      for (const fdRef& r : f->second) pids[inode].push_back(r.pid);
      held_[inode] = std::move(f->second);
    }
  }

  // One process often holds several of the sockets; read its control group once.
  std::unordered_map<pid_t, Holder> holders;
  for (Socket& s : *sockets) {
    std::vector<pid_t>& ps = pids[s.inode];
    std::sort(ps.begin(), ps.end());
    ps.erase(std::unique(ps.begin(), ps.end()), ps.end());
    std::set<std::string> units;
    for (pid_t pid : ps) {
      auto h = holders.find(pid);
      if (h == holders.end()) h = holders.emplace(pid, holder(pid)).first;
      if (h->second.cgroup_known) units.insert(h->second.unit);
      s.holders.push_back(h->second);
    }
    s.units.assign(units.begin(), units.end());
  }
  prune();
  return sockets;
}

base::Result<std::vector<Socket>> Finder::listeners(const std::string& table, int port) const {
  std::vector<Socket> out;
  auto fd = base::OpenRegular(table);
  if (!fd) {
    // A kernel without IPv6 has no tcp6 table.
    if (fd.error().Is(base::kNotExist)) return out;
    return base::Fail(fd.error());
  }
  base::LineReader reader(fd->get(), kTableBuffer, kTableMaxLine);
  bool header = true;
  for (;;) {
    std::string_view line;
    auto more = reader.Next(&line);
    if (!more) return base::Fail(base::Error::Wrap(more.error(), "portown: " + table));
    if (!*more) break;
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f = base::Fields(line);
    if (f.size() < 10 || f[3] != "0A") continue;
    base::CutResult local = base::Cut(f[1], ":");
    auto p = base::ParseUint(local.after, 16, 16);
    if (!p || static_cast<int>(*p) != port) continue;
    auto addr = parseAddr(local.before);
    if (!addr) return base::Fail(base::Error::Wrap(addr.error(), "portown: " + table));
    auto inode = base::ParseUint(f[9], 10, 64);
    if (!inode || *inode == 0) continue;
    Socket s;
    s.addr = *addr;
    s.ipv6 = local.before.size() == 32;
    s.inode = *inode;
    out.push_back(std::move(s));
  }
  return out;
}

bool Finder::holds(pid_t pid, const std::string& fd, uint64_t inode) const {
  return readLink(proc_ + "/" + std::to_string(pid) + "/fd/" + fd) == socketLink(inode);
}

std::map<uint64_t, std::vector<Finder::fdRef>> Finder::scan(const std::vector<uint64_t>& inodes) const {
  std::unordered_map<std::string, uint64_t> wanted;
  for (uint64_t inode : inodes) wanted.emplace(socketLink(inode), inode);
  std::map<uint64_t, std::vector<fdRef>> found;
  auto entries = base::ReadDirNames(proc_);
  if (!entries) return found;
  for (const std::string& name : *entries) {
    pid_t pid = pidOf(name);
    if (pid == 0) continue;
    std::string dir = proc_ + "/" + name + "/fd";
    // Another account's process, or one that has just ended.
    auto fds = base::ReadDirNames(dir);
    if (!fds) continue;
    for (const std::string& fd : *fds) {
      auto w = wanted.find(readLink(dir + "/" + fd));
      if (w != wanted.end()) found[w->second].push_back(fdRef{pid, fd});
    }
  }
  return found;
}

Holder Finder::holder(pid_t pid) const {
  Holder h;
  h.pid = pid;
  auto text = base::ReadFileLimited(proc_ + "/" + std::to_string(pid) + "/cgroup", 1 << 20);
  if (!text) return h;
  h.cgroup_known = true;
  for (std::string_view line : base::Split(*text, "\n")) {
    if (line.size() >= 3 && line.starts_with("0::")) {
      h.cgroup = std::string(line.substr(3));
      h.unit = UnitOf(h.cgroup, uid_);
      break;
    }
  }
  return h;
}

void Finder::prune() {
  if (held_.size() >= kPruneAt) {
    std::erase_if(held_, [&](const auto& kv) {
      if (kv.second.empty()) return true;
      return std::any_of(kv.second.begin(), kv.second.end(),
                         [&](const fdRef& r) { return !holds(r.pid, r.fd, kv.first); });
    });
  }
  if (unseen_.size() >= kPruneAt) {
    base::Time now = clock_->Now();
    std::erase_if(unseen_, [&](const auto& kv) { return now - kv.second >= kUnseenLifetime; });
  }
}

std::pair<size_t, size_t> Finder::cacheSizes() {
  std::lock_guard lock(mu_);
  return {held_.size(), unseen_.size()};
}

std::vector<ProcessInfo> Finder::Ancestors(pid_t pid) const {
  std::vector<ProcessInfo> chain;
  std::unordered_set<pid_t> seen;
  while (pid > 0 && chain.size() < kMaxAncestors && seen.insert(pid).second) {
    auto stat = base::ReadFileLimited(proc_ + "/" + std::to_string(pid) + "/stat", 4096);
    if (!stat) break;
    std::vector<std::string_view> f = statFields(*stat);
    if (f.size() < 20) break;
    ProcessInfo p;
    p.pid = pid;
    p.ppid = pidOf(f[1]);
    p.start_time = std::string(f[19]);
    chain.push_back(p);
    pid = p.ppid;
  }
  return chain;
}

}  // namespace dovrel::portown
