/*
 * Checks that exactly one spec file is named, then hands it to sysrun::Supervise and returns its
 * exit code.
 */
#include "research/cmd/lab/supervise.h"

#include <cstdio>

#include "research/internal/sysrun/supervise.h"

namespace dovrel::lab {

int runSysrunSupervise(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("用法：lab sysrun-supervise <spec.json>（平台内部使用）\n", stderr);
    return 2;
  }
  return sysrun::Supervise(args[0]);
}

}  // namespace dovrel::lab
