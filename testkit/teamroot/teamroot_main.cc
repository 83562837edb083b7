// mkteamroot <dir>: lays the fixture team root out in dir, for trying the service by hand.
#include <cstdio>

#include "testkit/teamroot/teamroot.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mkteamroot <dir>\n");
    return 2;
  }
  if (auto st = testkit::teamroot::Make(argv[1]); !st) {
    std::fprintf(stderr, "mkteamroot: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
