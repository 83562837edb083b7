/*
 * Checks how Finder maps a TCP port to its listening sockets, the processes that hold them and
 * those processes' units, and how UnitOf reads a control-group path. Most tests build a FakeProc
 * tree and hand its root and user id 1000 to a Finder; some then change files between lookups to
 * see what is read anew and what comes from a cache. The FinderLive tests use real sockets
 * instead, held by a portholder child or by the test process itself.
 */
#include "research/internal/portown/portown.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/io.h"
#include "base/lines.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace dovrel::portown {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Tables and processes laid out as a proc file system in a temporary directory ----------

constexpr char kTableHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One line of a TCP table.
std::string tableLine(std::string_view local, std::string_view state, uint64_t inode) {
  return "   0: " + std::string(local) + " 00000000:0000 " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

// Owns its directory tree for its whole life, so a Finder built on root() must not be used after
// the FakeProc is gone. Call process before descriptor for a pid, because the link goes into the
// fd directory that process creates.
class FakeProc {
 public:
  FakeProc() : root_(*base::MakeTempDir("", "portown-proc-*")) {
    EXPECT_TRUE(base::Mkdir(root_ + "/net", 0755));
  }
  ~FakeProc() { EXPECT_TRUE(base::RemoveAll(root_)); }

  const std::string& root() const { return root_; }

  // Writes a table (tcp or tcp6) of the given lines below its header.
  void table(std::string_view name, const std::vector<std::string>& lines) {
    std::string text = kTableHeader;
    for (const auto& l : lines) text += l;
    EXPECT_TRUE(base::WriteFileAtomic(root_ + "/net/" + std::string(name), text, 0644));
  }

  // Makes process pid with the given control-group file text (none when null).
  void process(pid_t pid, const char* cgroup, pid_t ppid = 1) {
    std::string dir = root_ + "/" + std::to_string(pid);
    EXPECT_TRUE(base::MkdirAll(dir + "/fd", 0755));
    if (cgroup != nullptr) {
      EXPECT_TRUE(base::WriteFileAtomic(dir + "/cgroup", cgroup, 0644));
    }
    // The command name contains spaces and nested parentheses, so a reader has to look for the
    // last ')' to find where the later fields begin. Field 4 is the parent and field 22 the start
    // time: pid 52 gets 1052.
    std::string stat = std::to_string(pid) + " (a (b) c) S " + std::to_string(ppid) +
                       " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(1000 + pid) +
                       " 0 0\n";
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/stat", stat, 0644));
  }

  // Makes pid's descriptor fd refer to the socket inode (replacing what it referred to).
  void descriptor(pid_t pid, int fd, uint64_t inode) {
    // symlink fails when the name exists, so the old link goes first; on a first call there is
    // nothing to remove, hence the ignored result.
    std::string link = root_ + "/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    (void)base::Remove(link);
    std::string target = "socket:[" + std::to_string(inode) + "]";
    EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  }

  // Makes a process whose descriptors cannot be listed (another account's).
  void hiddenProcess(pid_t pid) {
    EXPECT_TRUE(base::MkdirAll(root_ + "/" + std::to_string(pid), 0755));
  }

 private:
  std::string root_;
};

std::vector<pid_t> pidsOf(const Socket& s) {
  std::vector<pid_t> out;
  for (const Holder& h : s.holders) out.push_back(h.pid);
  return out;
}

TEST(UnitOf, OnlyServiceUnitsOfTheUsersManager) {
  struct Case {
    std::string cgroup;
    std::string want;
  };
  const Case cases[] = {
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/dovrel-session-ab-12345678.service",
       "dovrel-session-ab-12345678.service"},
      {"/user.slice/user-1000.slice/user@1000.service/x.service/sub/y.service", "x.service"},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/run-1.scope", ""},
      {"/user.slice/user-1000.slice/user@1000.service", ""},
      {"/user.slice/user-1000.slice/session-3.scope", ""},
      {"/user.slice/user-1001.slice/user@1001.service/app.slice/a.service", ""},
      {"/system.slice/dovreld.service", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnitOf(c.cgroup, 1000), c.want) << c.cgroup;
}

TEST(Finder, PortsOutsideTheRangeAreRefused) {
  FakeProc proc;
  proc.table("tcp", {});
  Finder f(proc.root(), 1000);
  // Cut down to 16 bits, 65536 would become 0 and -1 would become 65535, so the check has to come
  // before any such narrowing.
  for (int port : {0, -1, 65536}) {
    auto got = f.Lookup(port);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "portown: port " + std::to_string(port) + " out of range");
  }
  auto top = f.Lookup(65535);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_THAT(*top, IsEmpty());
}

TEST(Finder, ReadsListenersOfThePortFromBothTables) {
  FakeProc proc;
  // 1F90 is 8080 in hex. Of these six lines only inodes 91 and 93 may come back; the line with too
  // few fields is passed over without failing the lookup.
  proc.table("tcp", {
                        tableLine("0100007F:1F90", "01", 90),   // a connection on the port
                        tableLine("00000000:1F90", "0A", 91),   // 0.0.0.0:8080
                        tableLine("0100007F:1F91", "0A", 92),   // another port
                        tableLine("0100007F:1F90", "0A", 0),    // no inode
                        "   9: 0100007F:1F90 00000000:0000 0A\n",  // too few fields
                        tableLine("0100007F:1F90", "0A", 93),   // 127.0.0.1:8080
                    });
  // An IPv6 address is written as four 32-bit words, each with its bytes reversed, so the final
  // 01000000 is the 1 of ::1 and FFFF0000 is the 0000ffff of a mapped address.
  proc.table("tcp6", {
                         tableLine("00000000000000000000000000000000:1F90", "0A", 94),  // [::]
                         tableLine("0000000000000000FFFF00000100007F:1F90", "0A", 95),  // mapped
                         tableLine("00000000000000000000000001000000:1F90", "0A", 96),  // [::1]
                     });
  Finder f(proc.root(), 1000);
  auto got = f.Lookup(8080);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> addrs;
  std::vector<uint64_t> inodes;
  for (const Socket& s : *got) {
    addrs.push_back(s.AddrString());
    inodes.push_back(s.inode);
    EXPECT_THAT(s.units, IsEmpty());
    EXPECT_THAT(s.holders, IsEmpty());
  }
  EXPECT_THAT(addrs, ElementsAre("0.0.0.0", "127.0.0.1", "::", "::ffff:127.0.0.1", "::1"));
  EXPECT_THAT(inodes, ElementsAre(91, 93, 94, 95, 96));
  EXPECT_TRUE((*got)[1].addr.IsLoopback());
  EXPECT_TRUE((*got)[4].addr.IsLoopback());
  EXPECT_TRUE((*got)[3].ipv6 && !(*got)[1].ipv6);

  // A kernel without IPv6 has no tcp6 table.
  ASSERT_TRUE(base::Remove(proc.root() + "/net/tcp6"));
  auto four = f.Lookup(8080);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->size(), 2u);
}

TEST(Finder, UnreadableTablesAndBadAddressesFail) {
  FakeProc proc;
  Finder f(proc.root(), 1000);
  // No IPv4 table at all: nothing listens anywhere.
  auto none = f.Lookup(80);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  proc.table("tcp", {tableLine("0100007G:0050", "0A", 7)});
  auto bad = f.Lookup(80);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "portown: " + proc.root() + "/net/tcp: bad address \"0100007G\"");
  proc.table("tcp", {tableLine("7F00:0050", "0A", 7)});
  EXPECT_FALSE(f.Lookup(80));
  // A bad address on another port is never decoded.
  EXPECT_TRUE(f.Lookup(81));

  proc.table("tcp", {});
  // A directory under this name exists but cannot be read as a file, so the lookup must fail,
  // unlike with a missing tcp6.
  ASSERT_TRUE(base::Mkdir(proc.root() + "/net/tcp6", 0755));
  EXPECT_FALSE(f.Lookup(80));
}

TEST(Finder, UnitsOfTheHolders) {
  FakeProc proc;
  const char* session =
      "0::/user.slice/user-1000.slice/user@1000.service/app.slice/dovrel-session-a-0000000f.service\n";
  proc.table("tcp", {
                        tableLine("0100007F:0BB8", "0A", 301),  // one holder in a session unit
                        tableLine("0100007F:0BB9", "0A", 302),  // two processes of one unit
                        tableLine("0100007F:0BBA", "0A", 303),  // a plain shell's process
                        tableLine("0100007F:0BBB", "0A", 304),  // another account's process
                        tableLine("0100007F:0BBC", "0A", 305),  // no control-group file
                        tableLine("0100007F:0BBD", "0A", 306),  // no unified hierarchy
                    });
  proc.process(10, session);
  proc.descriptor(10, 3, 301);
  proc.process(11, session);
  proc.process(12, session);
  proc.descriptor(11, 4, 302);
  proc.descriptor(12, 4, 302);
  // Process 12 now holds the socket through two descriptors and must still be listed once.
  proc.descriptor(12, 5, 302);
  // The path has to come from the "0::" line of the unified hierarchy, not from the named
  // hierarchy before it.
  proc.process(13, "1:name=systemd:/x\n0::/user.slice/user-1000.slice/session-3.scope\n");
  proc.descriptor(13, 3, 303);
  proc.hiddenProcess(14);
  proc.process(15, nullptr);
  proc.descriptor(15, 3, 305);
  proc.process(16, "1:name=systemd:/user.slice\n");
  proc.descriptor(16, 3, 306);
  // Processes that hold other things, and entries that are not processes.
  proc.process(17, session);
  proc.descriptor(17, 3, 999);
  ASSERT_TRUE(base::Mkdir(proc.root() + "/self", 0755));

  Finder f(proc.root(), 1000);
  struct Case {
    int port;
    std::vector<std::string> units;
    std::vector<pid_t> pids;
  };
  // An empty name and an empty list differ. Ports 3002 and 3005 have a holder that belongs to no
  // unit, giving one empty name; 3003 has no visible holder and 3004 has one whose control group
  // is unknown, giving none. On 3001 two holders share a unit, which appears once.
  const Case cases[] = {
      {3000, {"dovrel-session-a-0000000f.service"}, {10}},
      {3001, {"dovrel-session-a-0000000f.service"}, {11, 12}},
      {3002, {""}, {13}},
      {3003, {}, {}},
      {3004, {}, {15}},
      {3005, {""}, {16}},
  };
  for (const auto& c : cases) {
    auto got = f.Lookup(c.port);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u) << c.port;
    EXPECT_EQ((*got)[0].units, c.units) << c.port;
    EXPECT_EQ(pidsOf((*got)[0]), c.pids) << c.port;
  }
  auto plain = f.Lookup(3002);
  const Holder& h = (*plain)[0].holders[0];
  EXPECT_TRUE(h.cgroup_known);
  EXPECT_EQ(h.cgroup, "/user.slice/user-1000.slice/session-3.scope");
  EXPECT_EQ(h.unit, "");
  EXPECT_FALSE((*f.Lookup(3004))[0].holders[0].cgroup_known);
}

TEST(Finder, UnseenSocketsAreScannedAgainOnlyAfterTwoSeconds) {
  FakeProc proc;
  proc.table("tcp", {tableLine("0100007F:0BB8", "0A", 401)});
  proc.hiddenProcess(20);
  base::ManualClock clock(base::Time(std::chrono::seconds(1'000'000)));
  Finder f(proc.root(), 1000, clock);
  EXPECT_THAT((*f.Lookup(3000))[0].holders, IsEmpty());

  // The holder becomes visible; within the two seconds nobody looks.
  proc.process(21, "0::/\n");
  proc.descriptor(21, 3, 401);
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_THAT((*f.Lookup(3000))[0].holders, IsEmpty());
  // Now exactly 2000 ms have passed since the first scan, and that is already enough for a new
  // one.
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_THAT(pidsOf((*f.Lookup(3000))[0]), ElementsAre(21));
  // The first number counts sockets with known holders, the second those remembered as unseen;
  // finding the holder moved the inode from one to the other.
  EXPECT_EQ(f.cacheSizes(), std::make_pair(size_t{1}, size_t{0}));
}

TEST(Finder, HeldSocketsAreCheckedThroughTheirCachedDescriptors) {
  FakeProc proc;
  proc.table("tcp", {tableLine("0100007F:0BB8", "0A", 501)});
  proc.process(30, "0::/\n");
  proc.descriptor(30, 3, 501);
  base::ManualClock clock(base::Time(std::chrono::seconds(1'000'000)));
  Finder f(proc.root(), 1000, clock);
  EXPECT_THAT(pidsOf((*f.Lookup(3000))[0]), ElementsAre(30));

  // While the cached descriptor still holds the socket, no scan looks for new holders.
  proc.process(31, "0::/\n");
  proc.descriptor(31, 7, 501);
  // Process 31 is missing from the answer although it holds the socket too; that is the price of
  // skipping the scan.
  EXPECT_THAT(pidsOf((*f.Lookup(3000))[0]), ElementsAre(30));

  // The cached descriptor is closed and reused for another socket: scan again.
  proc.descriptor(30, 3, 777);
  EXPECT_THAT(pidsOf((*f.Lookup(3000))[0]), ElementsAre(31));

  // All holders gone: the next scan finds none and the negative cache takes over.
  proc.descriptor(31, 7, 778);
  EXPECT_THAT((*f.Lookup(3000))[0].holders, IsEmpty());
  EXPECT_EQ(f.cacheSizes(), std::make_pair(size_t{0}, size_t{1}));
  // The clock has not moved since the socket was recorded as unseen, so the returning holder goes
  // unnoticed until two seconds have passed.
  proc.descriptor(31, 7, 501);
  EXPECT_THAT((*f.Lookup(3000))[0].holders, IsEmpty());
  clock.Advance(std::chrono::seconds(2));
  EXPECT_THAT(pidsOf((*f.Lookup(3000))[0]), ElementsAre(31));
}

TEST(Finder, CachesArePrunedFromTheirThousandAndTwentyFourthEntry) {
  FakeProc proc;
  // 1022 sockets on port 3000, held by one process; one socket each on 3001 and 3002; 1023
  // sockets on 4000 and one on 4001 whose holders cannot be seen.
  std::vector<std::string> lines;
  proc.process(40, "0::/\n");
  for (int i = 0; i < 1022; ++i) {
    lines.push_back(tableLine("0100007F:0BB8", "0A", 10000 + i));
    proc.descriptor(40, 10 + i, 10000 + i);
  }
  lines.push_back(tableLine("0100007F:0BB9", "0A", 20001));
  lines.push_back(tableLine("0100007F:0BBA", "0A", 20002));
  proc.descriptor(40, 5, 20001);
  proc.descriptor(40, 6, 20002);
  // No descriptor refers to these inodes, so looking up port 4000 fills the cache of unseen
  // sockets.
  for (int i = 0; i < 1023; ++i) lines.push_back(tableLine("0100007F:0FA0", "0A", 30000 + i));
  lines.push_back(tableLine("0100007F:0FA1", "0A", 40000));
  proc.table("tcp", lines);
  base::ManualClock clock(base::Time(std::chrono::seconds(1'000'000)));
  Finder f(proc.root(), 1000, clock);

  ASSERT_TRUE(f.Lookup(3000));
  EXPECT_EQ(f.cacheSizes().first, 1022u);
  proc.descriptor(40, 10, 99999);  // the first socket's descriptor no longer holds it
  ASSERT_TRUE(f.Lookup(3001));
  EXPECT_EQ(f.cacheSizes().first, 1023u);  // below 1024: nothing pruned
  // This lookup makes the 1024th entry, which starts the pruning; it drops the stale entry for
  // inode 10000 and leaves 1023.
  ASSERT_TRUE(f.Lookup(3002));
  EXPECT_EQ(f.cacheSizes().first, 1023u);  // 1024 entries: the stale one went

  ASSERT_TRUE(f.Lookup(4000));
  EXPECT_EQ(f.cacheSizes().second, 1023u);
  // After this step the 1023 entries are two seconds old. The next lookup adds the 1024th, and the
  // pruning it starts removes the old ones.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(f.Lookup(4001));
  EXPECT_EQ(f.cacheSizes().second, 1u);  // only the entry just made is younger than 2 s
}

TEST(Finder, AncestorsFollowTheParents) {
  FakeProc proc;
  proc.process(50, nullptr, 0);
  proc.process(51, nullptr, 50);
  proc.process(52, nullptr, 51);
  proc.process(60, nullptr, 61);  // its parent cannot be read
  Finder f(proc.root(), 1000);
  auto chain = f.Ancestors(52);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].pid, 52);
  EXPECT_EQ(chain[0].ppid, 51);
  EXPECT_EQ(chain[0].start_time, "1052");
  EXPECT_EQ(chain[2].pid, 50);
  EXPECT_EQ(chain[2].ppid, 0);
  // A process is still reported when its parent cannot be read, while a pid with no entry at all
  // gives an empty chain.
  EXPECT_EQ(f.Ancestors(60).size(), 1u);
  EXPECT_THAT(f.Ancestors(70), IsEmpty());
}

// ---- Real sockets held by child processes ---------------------------------------------------

// A portholder child and what it printed.
struct Held {
  base::Process process;
  std::vector<int> ports;
  pid_t child = 0;

  // Ends the holder (and its child) and waits for it.
  void end() {
    // Closing the pipe is what tells the holder to leave, so it has to come before Wait, which
    // would otherwise block.
    process.stdin_pipe().reset();
    (void)process.Wait();
  }
};

// Starts portholder with the given arguments and returns once it has printed "ready". Before that
// each line is a port number, or "child N" for a forked child, so ports keeps the order of
// printing. Standard input is a pipe that stays open for as long as the holder is to live.
base::Result<Held> hold(std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.argv = {std::string(DOVREL_BIN_DIR) + "/portholder"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_from = base::Input{base::Input::Kind::kPipe};
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Inherit();
  auto p = base::Process::Start(spec);
  if (!p) return base::Fail(p.error());
  Held h{std::move(*p), {}, 0};
  base::LineReader r(h.process.stdout_pipe().get());
  for (;;) {
    std::string_view line;
    auto more = r.Next(&line);
    // Output ended or could not be read. The child is ended and waited for here, since the caller
    // gets no Held to do it with.
    if (!more || !*more) {
      h.end();
      return base::Fail("portholder ended before it was ready");
    }
    if (line == "ready") return h;
    if (line.starts_with("child ")) {
      h.child = static_cast<pid_t>(*base::Atoi(line.substr(6)));
    } else {
      h.ports.push_back(static_cast<int>(*base::Atoi(line)));
    }
  }
}

bool ipv6Available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(FinderLive, ListenersOfAChildOnBothFamilies) {
  if (!ipv6Available()) GTEST_SKIP() << "no IPv6 on this machine";
  auto h = hold({"127.0.0.1:0", "[::]:same"});
  ASSERT_TRUE(h) << h.error().message();
  int port = h->ports[0];

  // A connection to the port adds a line with the same local port that is no listener.
  int conn = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect returns when the kernel has completed the handshake, so the holder needs no accept for
  // the extra table line to exist.
  ASSERT_EQ(::connect(conn, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  Finder f;
  auto got = f.Lookup(port);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].AddrString(), "127.0.0.1");
  EXPECT_EQ((*got)[1].AddrString(), "::");
  for (const Socket& s : *got) {
    EXPECT_THAT(pidsOf(s), ElementsAre(h->process.pid()));
    ASSERT_EQ(s.units.size(), 1u);
    EXPECT_EQ(s.units[0], s.holders[0].unit);
  }
  ::close(conn);

  h->end();
  auto after = f.Lookup(port);
  ASSERT_TRUE(after);
  EXPECT_THAT(*after, IsEmpty());
}

TEST(FinderLive, ASocketSharedByAChildAndItsParent) {
  auto h = hold({"--fork", "127.0.0.1:0"});
  ASSERT_TRUE(h) << h.error().message();
  Finder f;
  auto got = f.Lookup(h->ports[0]);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  // Holders come in ascending pid order, and a child can have a lower pid than its parent once
  // pids wrap, so the expected list is sorted.
  std::vector<pid_t> want = {h->process.pid(), h->child};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pidsOf((*got)[0]), want);
  EXPECT_EQ((*got)[0].units.size(), 1u);  // both run in one control group

  // The child's parents lead back to this test.
  auto chain = f.Ancestors(h->child);
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0].pid, h->child);
  EXPECT_EQ(chain[1].pid, h->process.pid());
  EXPECT_EQ(chain[2].pid, ::getpid());
  EXPECT_FALSE(chain[1].start_time.empty());
  h->end();
}

TEST(FinderLive, TheServiceItselfIsFoundAsHolder) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  Finder f;
  // The lookup must run while the socket is open. Closing it before the assertions means that a
  // failed one, which returns at once, leaves no descriptor behind.
  auto got = f.Lookup(ntohs(sa.sin_port));
  ::close(fd);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_THAT(pidsOf((*got)[0]), ElementsAre(::getpid()));
}

}  // namespace
}  // namespace dovrel::portown
