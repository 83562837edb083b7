// Helpers shared by the tests of the real lumbrantd program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"

namespace lumbrant::lumbrantd::testing {

// Where the built programs are.
inline const std::string kBin = DOVREL_BIN_DIR;

// Returns the file's text, or "" when it cannot be read.
inline std::string readFile(const std::string& path) { return base::ReadFileLimited(path, 4 << 20).value_or(""); }

// Returns a loopback port that was free a moment ago, for lumbrantd or a stand-in to listen on
// later. It is drawn from 15000-17999, below the kernel's ephemeral range (32768 and up): every
// outgoing connection and every server on port 0 takes its port from that range, so none of them
// can take this one before it is bound, or while lumbrantd is stopped between two starts. The
// other tests that pick ports keep to ranges of their own (see dovreld_testing.h); each process
// starts at a place of its own in this one.
inline int FreePort() {
  static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 7919u};
  for (int i = 0; i < 3000; ++i) {
    const int port = 15000 + static_cast<int>(next.fetch_add(1) % 3000);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free loopback port in 15000-17999";
  return 1;
}

}  // namespace lumbrant::lumbrantd::testing
