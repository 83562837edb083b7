// Helpers shared by the tests of the real lumbrantd program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/files.h"

namespace lumbrant::lumbrantd::testing {

// Where the built programs are.
inline const std::string kBin = DOVREL_BIN_DIR;

// Returns the file's text, or "" when it cannot be read.
inline std::string readFile(const std::string& path) { return base::ReadFileLimited(path, 4 << 20).value_or(""); }

// Returns a loopback port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace lumbrant::lumbrantd::testing
