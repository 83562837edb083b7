// The systemd-run and systemctl stand-ins (see testkit/systemd/systemd.h).
#include <string>
#include <vector>

#include "base/files.h"
#include "testkit/systemd/systemd.h"

int main(int argc, char** argv) {
  return testkit::systemd::Main(base::Base(argv[0]), std::vector<std::string>(argv + 1, argv + argc));
}
