// Tests of the ports and addresses of an install.
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/json.h"
#include "selfhost/internal/product/ports.h"

namespace lumbrant::product {
namespace {

// From one base port the install takes six consecutive ports, 18080 for the entry up to 18085 for
// the tunnel. Without LAN access the URL stays empty, and the JSON leaves out both LAN fields.
TEST(AddressesTest, PortsAndURLs) {
  Config c{.port = 18080};
  Addresses a = AddressesOf(c, "box");
  EXPECT_EQ(a, (Addresses{18080, 18081, 18082, 18083, 18084, 18085, "http://127.0.0.1:18080", "", {}}));
  EXPECT_EQ(*base::MarshalJSON(ToJSON(a)),
            R"({"entry":18080,"backend":18081,"frontend":18082,"dovreld":18083,"daemon":18084,"tunnel":18085,)"
            R"("local_url":"http://127.0.0.1:18080"})");

  // IPv6 addresses need brackets in a URL, and the host name's URL comes last. An empty name or
  // "localhost" adds none, and a name without any address gives an empty list, as does LAN access
  // turned off.
  struct Case {
    bool lan;
    std::vector<std::string> ips;
    std::string host;
    std::vector<std::string> urls;
  } cases[] = {
      {true, {"192.168.1.2", "fd00::2"}, "box",
       {"http://192.168.1.2:18080", "http://[fd00::2]:18080", "http://box:18080"}},
      {true, {"192.168.1.2", "fd00::2"}, "localhost", {"http://192.168.1.2:18080", "http://[fd00::2]:18080"}},
      {true, {"192.168.1.2"}, "", {"http://192.168.1.2:18080"}},
      {true, {}, "box", {}},
      {false, {"192.168.1.2"}, "box", {}},
  };
  for (const auto& k : cases) {
    Addresses l = AddressesOf(Config{.port = 18080, .lan = k.lan, .lan_ips = k.ips}, k.host);
    EXPECT_EQ(l.LanURLs, k.urls);
    // The single LanURL has to be the first of the list, or empty when the list is.
    EXPECT_EQ(l.LanURL, k.urls.empty() ? "" : k.urls.front());
  }

  std::vector<std::string> many;
  for (int i = 1; i <= 20; ++i) many.push_back("10.0.0." + std::to_string(i));
  Addresses l = AddressesOf(Config{.port = 18080, .lan = true, .lan_ips = many}, "box");
  ASSERT_EQ(l.LanURLs.size(), 16u);
  EXPECT_EQ(l.LanURLs.back(), "http://10.0.0.16:18080");
}

// Holds a listener on host:port while it lives.
class Holder {
 public:
  // A failure to take the port doesn't stop construction; it shows only in held(), which a test
  // must assert before it relies on the port being busy.
  Holder(const std::string& host, int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    // listen() runs only after a successful bind(), and held_ needs both. The port is given back
    // when fd_ closes with the object.
    held_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.get(), 1) == 0;
  }
  bool held() const { return held_; }

 private:
  base::UniqueFd fd_;
  bool held_ = false;
};

// Returns a base port whose block of 16 ports is free now, from the kernel's free ports.
int freeBlock() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the zeroed address is 0, which asks the kernel to pick one; getsockname() then
    // tells which it picked.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      continue;
    }
    int base = ntohs(a.sin_port);
    // Close the probe first, or BusyPorts would find base taken by this very socket.
    fd.reset();
    // The block ten ports higher must be free too, because a test expects FreePorts to move on to
    // it. The margin of 20 keeps both blocks below 65535.
    if (base + 20 < 65535 && BusyPorts(base, {}).empty() && BusyPorts(base + 10, {}).empty()) return base;
  }
  // 0 is no usable base, so callers assert against it before they go on.
  return 0;
}

// One taken port spoils the whole block: with base + 3 held, BusyPorts names just that port, and
// the search goes on ten ports higher instead of at base + 4.
TEST(PortsTest, FreePortsSkipsABlockWithATakenPort) {
  int base = freeBlock();
  ASSERT_NE(base, 0);
  Holder h("127.0.0.1", base + 3);
  ASSERT_TRUE(h.held());
  EXPECT_EQ(BusyPorts(base, {}), std::vector<std::string>{"127.0.0.1:" + std::to_string(base + 3)});
  EXPECT_EQ(*FreePorts(base, {}), base + 10);
}

TEST(PortsTest, OnlyTheEntryPortIsTestedOnOtherHosts) {
  int base = freeBlock();
  ASSERT_NE(base, 0);
  Holder next("127.0.0.2", base + 1);
  ASSERT_TRUE(next.held());
  EXPECT_EQ(BusyPorts(base, {"127.0.0.2"}), std::vector<std::string>{});
  Holder entry("127.0.0.2", base);
  ASSERT_TRUE(entry.held());
  EXPECT_EQ(BusyPorts(base, {"127.0.0.2"}), std::vector<std::string>{"127.0.0.2:" + std::to_string(base)});
  EXPECT_EQ(BusyOn(base, {"127.0.0.1", "127.0.0.2"}), std::vector<std::string>{"127.0.0.2:" + std::to_string(base)});
}

TEST(PortsTest, FreePortsGivesUpWithAMessage) {
  // 192.0.2.1 is nobody's address: no listener opens there, so every candidate is taken.
  auto none = FreePorts(20000, {"192.0.2.1"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "从 20000 起找不到连续 6 个空闲端口：用 --port 指定一个");
  EXPECT_EQ(BusyOn(20000, {"192.0.2.1", "fd00::dead"}),
            (std::vector<std::string>{"192.0.2.1:20000", "[fd00::dead]:20000"}));

  // A start whose block of six would pass 65535 has no candidate at all.
  auto high = FreePorts(65531, {});
  // 65531 + 5 is 65536, one past the highest port, so the search ends at once with the same
  // message.
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().message(), "从 65531 起找不到连续 6 个空闲端口：用 --port 指定一个");
}

TEST(LanTest, AddressesOfTheInterfaces) {
  struct Case {
    std::string name;
    std::string route;
    std::vector<Interface> interfaces;
    std::vector<std::string> want;
  } cases[] = {
      {"loopback and link-local only", "",
       {{.up = true, .loopback = true, .addresses = {"127.0.0.1", "::1"}},
        {.up = true, .addresses = {"169.254.3.4", "fe80::1"}}},
       {}},
      {"one address on two interfaces", "",
       {{.up = true, .addresses = {"192.168.1.9"}}, {.up = true, .addresses = {"192.168.1.9", "fd00::9"}}},
       {"192.168.1.9", "fd00::9"}},
      {"route first, down interfaces and group addresses skipped", "10.1.2.3",
       {{.up = false, .addresses = {"10.9.9.9"}},
        {.up = true, .addresses = {"224.0.0.1", "255.255.255.255", "0.0.0.0", "ff02::1", "2001:db8::1", "10.1.2.3"}}},
       {"10.1.2.3", "2001:db8::1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(LanIPsOf(c.route, c.interfaces), c.want) << c.name;

  // The machine's own: never a loopback or link-local address, each once.
  auto mine = LanIPs();
  // A machine without a network address gives an empty list, and the loop then passes without
  // checking anything.
  for (const auto& ip : mine) {
    EXPECT_FALSE(ip.starts_with("127.") || ip == "::1" || ip.starts_with("fe80:") || ip.starts_with("169.254.")) << ip;
    EXPECT_EQ(std::count(mine.begin(), mine.end(), ip), 1) << ip;
  }
}

}  // namespace
}  // namespace lumbrant::product
