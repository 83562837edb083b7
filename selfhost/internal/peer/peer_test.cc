#include "selfhost/internal/peer/peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/eventually.h"
#include "base/files.h"
#include "base/process.h"

namespace lumbrant::peer {
namespace {

using namespace std::chrono_literals;

Endpoint E(std::string_view s) {
  auto e = ParseEndpoint(s);
  EXPECT_TRUE(e) << s;
  return e.value_or(Endpoint{});
}

TEST(PeerTest, HexFormsAndCandidates) {
  EXPECT_EQ(HexAddr(E("127.0.0.1:8080"), true), "0100007F:1F90");
  EXPECT_EQ(HexAddr(E("[::1]:8080"), false), "00000000000000000000000001000000:1F90");
  EXPECT_EQ(HexAddr(E("127.0.0.1:40000"), false), "0000000000000000FFFF00000100007F:9C40");
  EXPECT_EQ(HexAddr(E("10.1.2.3:5"), true), "0302010A:0005");

  const std::vector<Candidate> four = {
      {"tcp", "0100007F:9C40", "0100007F:1F90"},
      {"tcp6", "0000000000000000FFFF00000100007F:9C40", "0000000000000000FFFF00000100007F:1F90"},
  };
  EXPECT_EQ(Candidates(E("127.0.0.1:40000"), E("127.0.0.1:8080")), four);
  EXPECT_EQ(Candidates(E("[::ffff:127.0.0.1]:40000"), E("[::ffff:127.0.0.1]:8080")), four);
  EXPECT_EQ(Candidates(E("[::1]:40000"), E("[::1]:8080")),
            (std::vector<Candidate>{{"tcp6", "00000000000000000000000001000000:9C40",
                                     "00000000000000000000000001000000:1F90"}}));
  EXPECT_TRUE(Candidates(E("127.0.0.1:40000"), E("[::1]:8080")).empty());
  EXPECT_FALSE(ParseEndpoint("@"));
  EXPECT_FALSE(ParseEndpoint("127.0.0.1"));
}

// Tables written by hand, in the kernel's layout.
class PeerTables : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("", "peer-test");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  void Write(const std::string& name, const std::string& rows) {
    std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" + rows;
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/" + name, text, 0644));
  }
  static std::string Row(std::string_view local, std::string_view remote, std::string_view st, std::string_view uid) {
    return "   0: " + std::string(local) + " " + std::string(remote) + " " + std::string(st) +
           " 00000000:00000000 00:00000000 00000000  " + std::string(uid) + "        0 12345 1 0000000000000000 20 4 30 10 -1\n";
  }
  std::string dir_;
};

TEST_F(PeerTables, FindsThePeersEstablishedSocket) {
  Endpoint peer = E("127.0.0.1:40000"), local = E("127.0.0.1:8080");
  struct Case {
    const char* name;
    std::string tcp, tcp6;
    int uid;            // -1: an error
    const char* error;  // its text
  };
  const Case cases[] = {
      {"peer's line",
       Row("0100007F:1F90", "0100007F:9C40", "01", "1000") + Row("0100007F:9C40", "0100007F:1F90", "01", "1001"), "",
       1001, ""},
      {"only the server's own line", Row("0100007F:1F90", "0100007F:9C40", "01", "1000"), "", -1,
       "peer: socket not found"},
      {"time-wait line skipped", Row("0100007F:9C40", "0100007F:1F90", "06", "0"), "", -1, "peer: socket not found"},
      {"dual-stack listing in tcp6", "",
       Row("0000000000000000FFFF00000100007F:9C40", "0000000000000000FFFF00000100007F:1F90", "01", "1002"), 1002, ""},
      {"bad uid", Row("0100007F:9C40", "0100007F:1F90", "01", "x"), "", -1, "peer: bad uid in "},
  };
  for (const auto& c : cases) {
    Write("tcp", c.tcp);
    Write("tcp6", c.tcp6);
    auto uid = UID(peer, local, dir_);
    if (c.uid >= 0) {
      ASSERT_TRUE(uid) << c.name << ": " << uid.error().message();
      EXPECT_EQ(*uid, c.uid) << c.name;
    } else {
      ASSERT_FALSE(uid) << c.name;
      EXPECT_TRUE(uid.error().message().starts_with(c.error)) << c.name << ": " << uid.error().message();
    }
  }
  // A missing table is an error of its own, not "not found".
  ASSERT_TRUE(base::RemoveAll(dir_ + "/tcp"));
  auto uid = UID(peer, local, dir_);
  ASSERT_FALSE(uid);
  EXPECT_FALSE(uid.error().Is(kSocketNotFound)) << uid.error().message();
}

TEST(PeerTest, FindsOwnUidOnARealConnection) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(srv, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
  int cli = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int acc = ::accept(srv, nullptr, nullptr);
  ASSERT_GE(acc, 0);
  sockaddr_in me{}, them{};
  len = sizeof me;
  ::getsockname(acc, reinterpret_cast<sockaddr*>(&me), &len);
  len = sizeof them;
  ::getpeername(acc, reinterpret_cast<sockaddr*>(&them), &len);
  Endpoint local = E("127.0.0.1:" + std::to_string(ntohs(me.sin_port)));
  Endpoint peer = E("127.0.0.1:" + std::to_string(ntohs(them.sin_port)));
  auto uid = UID(peer, local);
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, static_cast<int>(::getuid()));
  // The kernel's direct answer and the table agree.
  auto table = Lookup("/proc/net/tcp", HexAddr(peer, true), HexAddr(local, true));
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(*table, *uid);
  // The pair the other way round names the server's socket, which is ours as well; a port
  // nobody uses names nothing.
  Endpoint nobody = E("127.0.0.1:1");
  auto none = UID(nobody, local);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kSocketNotFound));
  // The client's socket is held by this process alone, in its own pid namespace; the kernel's
  // answer and the table name the same inode, which a process in a pid namespace of its own
  // holds once it is handed down there.
  auto sock = Find(peer, local);
  ASSERT_TRUE(sock) << sock.error().message();
  auto tableSock = LookupSocket("/proc/net/tcp", HexAddr(peer, true), HexAddr(local, true));
  ASSERT_TRUE(tableSock) << tableSock.error().message();
  EXPECT_EQ(sock->inode, tableSock->inode);
  auto foreign = ForeignHolders(sock->inode, sock->uid);
  ASSERT_TRUE(foreign) << foreign.error().message();
  EXPECT_EQ(*foreign, 0);
  auto own = OwnPidNamespace(peer, local);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_TRUE(*own);
  // Handed to a program in a pid namespace of its own, the socket has a foreign holder.
  auto sandboxed = base::Process::Start({.argv = {"unshare", "--pid", "--fork", "--kill-child", "--map-root-user", "--", "sleep", "60"},
                                         .stdin_from = base::Input::Fd(cli)});
  ASSERT_TRUE(sandboxed) << sandboxed.error().message();
  EXPECT_TRUE(base::Eventually([&] { return ForeignHolders(sock->inode, sock->uid).value_or(0) == 1; }, 10s));
  own = OwnPidNamespace(peer, local);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_FALSE(*own);
  // One walk for many sockets counts each on its own: the server's end is this process's alone.
  auto server = Find(local, peer);
  ASSERT_TRUE(server) << server.error().message();
  auto both = ForeignHoldersOf({server->inode, sock->inode, sock->inode}, sock->uid);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, (std::vector<int>{0, 1, 1}));
  (void)sandboxed->Signal(SIGKILL);
  (void)sandboxed->Wait();
  ::close(acc);
  ::close(cli);
  ::close(srv);
}

}  // namespace
}  // namespace lumbrant::peer
