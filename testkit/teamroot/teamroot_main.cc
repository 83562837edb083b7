// mkteamroot [-project <name>=<platform project>] <dir>: lays a fixture team root out in dir, for
// trying the service by hand: the test fixture with its many cases, or with -project a root with
// that one project.
#include <cstdio>
#include <string>

#include "testkit/teamroot/teamroot.h"

int main(int argc, char** argv) {
  base::Status st;
  if (argc == 2) {
    st = testkit::teamroot::Make(argv[1]);
  } else if (argc == 4 && std::string(argv[1]) == "-project" && std::string(argv[2]).find('=') != std::string::npos) {
    std::string spec = argv[2];
    size_t eq = spec.find('=');
    st = testkit::teamroot::MakeOne(argv[3], spec.substr(0, eq), spec.substr(eq + 1));
  } else {
    std::fprintf(stderr, "usage: mkteamroot [-project <name>=<platform project>] <dir>\n");
    return 2;
  }
  if (!st) {
    std::fprintf(stderr, "mkteamroot: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
