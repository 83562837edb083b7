// mkinstall: lays out an install of the instance with this build's programs and the stand-ins of
// the outside ones (see testkit/instance/instance.h).
//
// Usage: mkinstall <home>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "testkit/instance/instance.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mkinstall <home>\n");
    return 2;
  }
  auto self = base::EvalSymlinks("/proc/self/exe");
  if (!self) {
    std::fprintf(stderr, "mkinstall: %s\n", self.error().message().c_str());
    return 1;
  }
  if (auto s = testkit::instance::MakeInstall(argv[1], base::Dir(*self)); !s) {
    std::fprintf(stderr, "mkinstall: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
