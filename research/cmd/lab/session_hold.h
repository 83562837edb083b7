// lab's holder mode: `lab session-hold --spec <holder.json>`.
#pragma once

#include <string>
#include <vector>

namespace dovrel::lab {

// Runs a session holder from the spec named by args (the words after "session-hold") and returns
// the exit code: 0 when the session ran and ended, 2 for a bad command line or spec, 1 when the
// holder failed.
int runSessionHold(const std::vector<std::string>& args);

}  // namespace dovrel::lab
