// lab's process-unit supervisor mode: `lab sysrun-supervise <spec file>`.
#pragma once

#include <string>
#include <vector>

namespace dovrel::lab {

// Supervises the process unit of the spec file named by args (the words after
// "sysrun-supervise") and returns the unit's exit code; 2 for a wrong number of arguments.
int runSysrunSupervise(const std::vector<std::string>& args);

}  // namespace dovrel::lab
