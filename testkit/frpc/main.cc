// frpc: our stand-in for a relay tunnel's frp client, for tests and `make run`.
//
// Usage: frpc -c <config.toml>
//
// It reads the configuration that `lumbrant internal tunnel-config` writes and logs, to its
// `log.to` file, the lines a real client logs on the way up, which lumbrantd reads for the
// tunnel's state: it starts, connects to serverAddr:serverPort (any TCP listener stands for the
// relay), and logs in; a token that begins with "deny:" is refused with the rest as the reason.
// A failed connect or login is retried every second, as `loginFailExit = false` asks. Once up, it
// holds the connection until the relay closes it (then it connects again) or it is stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/strconv.h"
#include "base/strings.h"

namespace {

std::map<std::string, std::string> config;
std::string log_path;

// Reads `key = value` lines; quoted values lose their quotes (escapes are kept as written).
bool load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 3);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    config.emplace(line.substr(0, eq), value);  // the first of a key wins: the client's own settings
  }
  return true;
}

void logLine(const char* level, const std::string& text) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  std::string line = std::string(stamp) + " [" + level + "] [client/service.go:1] " + text + "\n";
  if (log_path.empty()) {
    std::fputs(line.c_str(), stderr);
    return;
  }
  std::ofstream(log_path, std::ios::app) << line;
}

// Connects to the relay; -1 with errno set when it cannot.
int dial(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "-c") path = argv[i + 1];
  }
  if (path.empty() || !load(path)) {
    std::fprintf(stderr, "frpc: usage: frpc -c <config.toml>\n");
    return 1;
  }
  log_path = config["log.to"];
  logLine("I", "start frpc service for config file [" + path + "]");
  const std::string server = config["serverAddr"];
  const int port = static_cast<int>(base::Atoi(config["serverPort"]).value_or(0));
  const std::string token = config["metadatas.token"];
  for (;;) {
    int fd = dial(server, port);
    if (fd < 0) {
      logLine("W", "connect to server error: dial tcp " + server + ":" + std::to_string(port) +
                       ": connect: " + std::strerror(errno));
    } else if (token.starts_with("deny:")) {
      logLine("W", "login to the server failed: " + token.substr(5));
      ::close(fd);
    } else {
      logLine("I", "[" + config["user"] + "] login to server success, get run id [stand-in]");
      logLine("I", "[lumbrant] start proxy success");
      // Up until the relay closes the connection.
      char buf[256];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
      logLine("W", "connect to server error: the relay closed the connection");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}
