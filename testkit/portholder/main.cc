// portholder: holds listening TCP sockets for tests of port lookups.
//
//   portholder [--fork] ADDR...
//
// Each ADDR is "HOST:PORT" with an IPv4 host or a bracketed IPv6 host ("127.0.0.1:0", "[::]:0");
// the port "same" means the port that the first address got. IPv6 sockets are IPv6-only, so the
// same port can be held on both families. An address need not be one of this machine's (sockets
// bind freely), so a test can hold a port on a LAN address the machine lacks. For each address it prints the bound port on a line of
// its own, then, with --fork, starts a child that shares every socket and prints "child <pid>",
// and last "ready". It exits (the child too) when its standard input reaches its end, and with
// status 2 when an address cannot be held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "portholder: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

// Listens on addr ("host:port"); returns the bound port.
int listenOn(std::string_view addr, int first_port, std::vector<int>* fds) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) fail("bad address " + std::string(addr));
  std::string host(addr.substr(0, colon));
  std::string port_text(addr.substr(colon + 1));
  int port = port_text == "same" ? first_port : std::stoi(port_text);
  bool v6 = host.size() >= 2 && host.front() == '[';
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_FREEBIND : IP_FREEBIND, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &sa->sin6_addr) != 1) {
      fail("bad host " + host);
    }
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) fail("bad host " + host);
    len = sizeof *sa;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("bind " + std::string(addr));
  if (::listen(fd, 16) != 0) fail("listen");
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  fds->push_back(fd);
  return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Waits until standard input ends.
void waitForEnd() {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool fork_child = false;
  std::vector<int> fds;
  int first_port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--fork") {
      fork_child = true;
      continue;
    }
    int port = listenOn(arg, first_port, &fds);
    if (first_port == 0) first_port = port;
    std::printf("%d\n", port);
  }
  std::fflush(stdout);
  pid_t child = 0;
  if (fork_child) {
    child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
      waitForEnd();
      _exit(0);
    }
    std::printf("child %d\n", static_cast<int>(child));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  waitForEnd();
  if (child > 0) ::waitpid(child, nullptr, 0);
  return 0;
}
