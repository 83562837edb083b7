// Entry of lab: the in-session command line, the hook commands, the session holder and the run
// wrapper.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/io.h"
#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/stream.h"

// Fills env with callbacks on the real process, such as its variables, directory and standard
// streams, then hands it to run, whose result becomes the exit status.
int main(int argc, char** argv) {
  dovrel::lab::env e;
  e.getenv = [](std::string_view name) {
    // A string_view need not end in a NUL, so the name is copied for getenv. An unset variable
    // reads as empty.
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v == nullptr ? "" : v);
  };
  e.getwd = []() -> base::Result<std::string> {
    std::string buf(4096, '\0');
    if (::getcwd(buf.data(), buf.size()) == nullptr) return base::Fail(base::ErrnoError("getwd", errno));
    buf.resize(buf.find('\0'));
    return buf;
  };
  // With descriptor 0 closed, in stays unset, which differs from an input that is merely empty.
  if (::fcntl(0, F_GETFD) != -1) {
    e.in = [](char* buf, size_t n) -> base::Result<size_t> {
      for (;;) {
        // A read interrupted by a signal is tried again; 0 marks the end of input.
        ssize_t got = ::read(0, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return base::Fail(base::ErrnoError("read /dev/stdin", errno));
      }
    };
  }
  e.environment = [] {
    std::vector<std::string> out;
    for (char** p = environ; *p != nullptr; ++p) out.emplace_back(*p);
    return out;
  };
  e.terminalSize = [] { return dovrel::lab::ttySize(1); };
  e.notify = dovrel::lab::signalInterrupt;
  e.out = &std::cout;
  e.err = &std::cerr;
  const int code = dovrel::lab::run(std::vector<std::string>(argv + 1, argv + argc), e);
  std::cout.flush();
  return code;
}
