// lab's run wrapper: `lab exec --run-dir <dir>`, the main process of a local run's unit.
//
// It reads the command from the run record (manifest.json) and the program's whole environment
// from env.json, lists the Python packages the program will see into packages.txt, starts the
// program (in its person's sandbox when sandbox.json gives one: the command-line prefix that
// dovreld built) in a process group of its own with its output appended to output.log, records its pid,
// passes SIGTERM, SIGINT and SIGHUP on to the program's group, and when the program ends records
// how it ended (state, finished_at, exit_status, signal, packages_file, notes).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace dovrel::lab {

// Runs `lab exec` with args (the words after "exec") and returns the exit code: the program's
// own, 128 + n when signal n ended it or came before its start, 1 for a setup failure, 2 for a
// bad command line.
int runExec(const std::vector<std::string>& args);

// Runs the wrapper in the clean absolute run directory dir; returns the exit code.
int execRun(const std::string& dir);

// Returns the package list's file name ("packages.txt", or "" when none was written) and the
// notes of what went wrong, trying python (or python3), uv and conda of the program's PATH in
// turn, each in the run's sandbox (the command-line prefix sandbox; empty: none), since they are
// the person's programs. A cancelled ctx stops the listing.
std::pair<std::string, std::vector<std::string>> listPackages(const base::Context& ctx, const std::string& dir,
                                                              const std::string& cwd, const std::string& path,
                                                              const std::vector<std::string>& env,
                                                              const std::vector<std::string>& sandbox = {});

// Finds name in the ':' list path, an empty or relative entry taken from cwd; a name with '/' is
// used as it is (relative to cwd). Errors are the texts people see in the run's notes.
base::Result<std::string> lookPathIn(std::string_view name, std::string_view path, std::string_view cwd);

// Returns true iff path (links followed) is a regular file with an execute bit.
bool isExecFile(const std::string& path);

// Returns "NAME=value" entries of env, sorted bytewise.
std::vector<std::string> envList(const std::map<std::string, std::string>& env);

// Returns the name of signal sig ("SIGTERM"; "SIG16" for one without a name here).
std::string signalName(int sig);

// Returns the last non-blank line of text, trimmed, or "".
std::string lastNonEmpty(std::string_view text);

}  // namespace dovrel::lab
