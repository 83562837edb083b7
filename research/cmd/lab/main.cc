// Entry of lab: the in-session command line, the session holder and the run wrapper.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "research/cmd/lab/session_hold.h"

namespace {

struct command {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args);
};

// lab's commands by name; the others arrive with their issues.
constexpr command kCommands[] = {
    {"session-hold", dovrel::lab::runSessionHold},
};

int usage() {
  std::fputs("usage: lab <command> [arguments]\n\ncommands:\n  session-hold --spec <holder.json>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view name = argv[1];
  for (const command& c : kCommands) {
    if (c.name == name) return c.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  return usage();
}
