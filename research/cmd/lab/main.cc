// Entry of lab: the in-session command line, the session holder and the run wrapper.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "research/cmd/lab/exec.h"
#include "research/cmd/lab/session_hold.h"
#include "research/cmd/lab/supervise.h"

namespace {

struct command {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args);
};

// lab's commands by name; the others arrive with their issues.
constexpr command kCommands[] = {
    {"session-hold", dovrel::lab::runSessionHold},
    {"exec", dovrel::lab::runExec},
    {"sysrun-supervise", dovrel::lab::runSysrunSupervise},
};

int usage() {
  std::fputs(
      "usage: lab <command> [arguments]\n\ncommands:\n  session-hold --spec <holder.json>\n"
      "  exec --run-dir <dir>\n  sysrun-supervise <spec.json>\n",
      stderr);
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
