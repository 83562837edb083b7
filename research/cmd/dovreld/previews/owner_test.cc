/*
 * Checks the port-owner decision from socket table to answer, first against invented proc trees
 * and then against the real one. Each table case writes its listeners and holders into a FakeProc,
 * points a Finder at it and compares the target or refusal code that portOwner gives. inSession
 * stands in for the terminal by mapping process ids to sessions. The last test opens a real
 * listening socket and asks about it twice, with a lookup that knows no session and with one that
 * knows this process.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "research/cmd/dovreld/previews/previews.h"

namespace dovrel::dovreld::previews {
namespace {

// A proc file system in a temporary directory: the two TCP tables and processes holding sockets.
class FakeProc {
 public:
  // root_ is made in the initialiser list, so the net directory exists before table writes into
  // it.
  FakeProc() : root_(*base::MakeTempDir("", "previews-proc-*")) { EXPECT_TRUE(base::Mkdir(root_ + "/net", 0755)); }
  ~FakeProc() { EXPECT_TRUE(base::RemoveAll(root_)); }
  const std::string& root() const { return root_; }

  // Writes table ("tcp" or "tcp6") with listeners given as {hex address:hex port, inode}.
  void table(const std::string& name, const std::vector<std::pair<std::string, uint64_t>>& listeners) {
    // The columns follow the kernel's own tables. State 0A marks a listening socket, and uid 1000
    // matches the one the tests give their Finder.
    std::string text = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    for (const auto& [local, inode] : listeners) {
      text += "   0: " + local + " 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 " +
              std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
    }
    EXPECT_TRUE(base::WriteFileAtomic(root_ + "/net/" + name, text, 0644));
  }

  // Makes process pid hold the socket inode.
  void holder(pid_t pid, uint64_t inode) {
    // The socket link is always fd/3, so a process can hold one inode only: a second call with the
    // same pid fails the symlink expectation. Two processes may share an inode, as the shared-port
    // cases do.
    std::string dir = root_ + "/" + std::to_string(pid);
    EXPECT_TRUE(base::MkdirAll(dir + "/fd", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/cgroup", "0::/user.slice/user-1000.slice/session-1.scope\n", 0644));
    std::string target = "socket:[" + std::to_string(inode) + "]";
    EXPECT_EQ(::symlink(target.c_str(), (dir + "/fd/3").c_str()), 0);
  }

 private:
  std::string root_;
};

// Processes 100 to 199 lie in session "s-1"; every other process in none.
// Processes 100..199 lie in session s-1 of person u-1, 200..299 in session s-2 of person u-2.
std::optional<heldSession> inSession(const portown::Holder& h, const portown::Finder&) {
  // Process 300 falls past both ranges, which makes it the plain shell of the cases.
  if (h.pid >= 100 && h.pid < 200) return heldSession{"s-1", "u-1"};
  if (h.pid >= 200 && h.pid < 300) return heldSession{"s-2", "u-2"};
  return std::nullopt;
}

TEST(PortOwner, AnswersAndRefusals) {
  // Addresses are hex as the kernel prints them on a little-endian machine, so 0100007F reads
  // backwards as 127.0.0.1. The port is in plain order: 1F90 is 4096 + 3840 + 144 = 8080, the port
  // each case asks for.
  constexpr char kAny4[] = "00000000:1F90", kLoop4[] = "0100007F:1F90", kLan4[] = "0501A8C0:1F90";
  constexpr char kAny6[] = "00000000000000000000000000000000:1F90";
  constexpr char kLoop6[] = "00000000000000000000000001000000:1F90";
  constexpr char kMapped[] = "0000000000000000FFFF00000100007F:1F90";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, uint64_t>> tcp, tcp6;
    std::vector<std::pair<pid_t, uint64_t>> holders;
    std::string target;  // "" when refused
    std::string_view refusal;
  };
  // A listener without an entry in holders models another account's socket: the table shows it,
  // but no process is found for it. In the refused cases with two sockets one of them would pass
  // alone, so they prove that every socket is checked.
  const Case cases[] = {
      {"loopback in a session", {{kLoop4, 11}}, {}, {{101, 11}}, "127.0.0.1:8080", {}},
      {"both wildcards: IPv4 wins", {{kAny4, 11}}, {{kAny6, 12}}, {{101, 11}, {102, 12}}, "127.0.0.1:8080", {}},
      {"IPv6 wildcard only", {}, {{kAny6, 12}}, {{101, 12}}, "[::1]:8080", {}},
      {"IPv6 loopback only", {}, {{kLoop6, 12}}, {{101, 12}}, "[::1]:8080", {}},
      {"mapped IPv4 loopback", {}, {{kMapped, 12}}, {{101, 12}}, "127.0.0.1:8080", {}},
      {"nothing listens", {}, {}, {}, "", kNothingListens},
      {"another account's", {{kLoop4, 11}}, {}, {}, "", kOutsideSessions},
      {"a plain shell's", {{kLoop4, 11}}, {}, {{300, 11}}, "", kOutsideSessions},
      {"shared by sessions of two persons", {{kLoop4, 11}}, {}, {{101, 11}, {201, 11}}, "", kOutsideSessions},
      {"two sockets of two persons", {{kLoop4, 11}}, {{kLoop6, 12}}, {{101, 11}, {201, 12}}, "", kOutsideSessions},
      {"shared with a process outside", {{kLoop4, 11}}, {}, {{101, 11}, {300, 11}}, "", kOutsideSessions},
      {"one socket of two outside", {{kLoop4, 11}}, {{kLoop6, 12}}, {{101, 11}, {300, 12}}, "", kOutsideSessions},
      {"a LAN address", {{kLan4, 11}}, {}, {{101, 11}}, "", kNotLoopback},
      {"loopback and a LAN address", {{kLoop4, 11}, {kLan4, 12}}, {}, {{101, 11}, {102, 12}}, "", kNotLoopback},
  };
  for (const Case& c : cases) {
    FakeProc proc;
    proc.table("tcp", c.tcp);
    proc.table("tcp6", c.tcp6);
    for (auto [pid, inode] : c.holders) proc.holder(pid, inode);
    portown::Finder finder(proc.root(), 1000);
    auto got = portOwner(finder, 8080, "zhang", inSession);
    if (c.target.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(c.refusal)) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->member, "zhang") << c.name;
    // The accepted cases use processes 101 and 102 only, hence the fixed session and person.
    EXPECT_EQ(got->session_id, "s-1") << c.name;
    EXPECT_EQ(got->user_id, "u-1") << c.name;
    EXPECT_EQ(got->target, c.target) << c.name;
  }

  FakeProc proc;
  proc.table("tcp", {{kLoop4, 11}});
  portown::Finder finder(proc.root(), 1000);
  proc.holder(101, 11);
  // Without the terminal there are no sessions, so no port is anybody's preview.
  EXPECT_TRUE(portOwner(finder, 8080, "zhang", nullptr).error().Is(kOutsideSessions));
  // The finder's own refusal passes unchanged.
  auto bad = portOwner(finder, 0, "zhang", inSession);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "portown: port 0 out of range");
}

// The real proc file system: a port this very process listens on (as dovreld's own would be) is
// refused unless the process lies in a session.
TEST(PortOwner, TheServicesOwnPortIsRefused) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(fd.get(), 0);
  // The zeroed port lets the kernel pick a free one; getsockname below reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd.get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);

  portown::Finder finder;
  // This lookup finds no session for any holder, so the refusal comes from the session rule
  // although the socket is on loopback.
  auto refused = portOwner(finder, port, "zhang", [](const portown::Holder&, const portown::Finder&) {
    return std::optional<heldSession>();
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kOutsideSessions)) << refused.error().message();

  // Accepting this pid alone proves that the finder names the test process as the holder.
  auto self = [](const portown::Holder& h, const portown::Finder&) {
    return h.pid == ::getpid() ? std::optional<heldSession>(heldSession{"s-1", "u-1"}) : std::nullopt;
  };
  auto owned = portOwner(finder, port, "zhang", self);
  ASSERT_TRUE(owned) << owned.error().message();
  EXPECT_EQ(owned->target, "127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace dovrel::dovreld::previews
