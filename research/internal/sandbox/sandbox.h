// A sandbox of one person for the programs of their sessions and runs, built from Debian's
// bubblewrap (`bwrap`): own mount, pid and IPC namespaces, a fresh /proc, a minimal /dev with the
// GPU devices, the root file system read-only, and over it the places a person may not see
// hidden (an empty tmpfs over a folder, /dev/null over a file) and the places they may use bound
// back, read-only or writable. The network namespace stays the machine's, so `lab` reaches
// dovreld on loopback as before.
//
// Plain values and pure functions apart from Probe, which runs bwrap once per program path and
// remembers the answer; all of it is safe to use from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dovrel::sandbox {

// What becomes of one path inside the sandbox.
enum class Access {
  Hidden,    // an empty tmpfs over a folder, /dev/null over a file; nothing below it shows
  ReadOnly,  // bound read-only at the same path
  Writable,  // bound writable at the same path
};

// One rule: a path and its access. A path that does not exist is skipped when bound and left
// alone when hidden.
struct Rule {
  std::string path;  // absolute
  Access access = Access::Hidden;
};

// The sandbox of one program.
struct Spec {
  // The bwrap program, a path or a name looked up in PATH by the process that runs the argv.
  std::string bwrap = "bwrap";
  // The rules besides the standard ones (Argv lists those). The deepest rule for a path wins:
  // rules are applied from the shallowest path to the deepest, so a writable copy can lie inside
  // a read-only area and a hidden secret inside a writable one. Between rules of one path the
  // later in this list wins.
  std::vector<Rule> rules;
  // The folder the program starts in (--chdir); empty keeps the caller's.
  std::string dir;
  // End the sandbox when the process that runs bwrap ends.
  bool dieWithParent = true;
};

// The folders every sandbox hides: other accounts' homes, temporary folders and /run (sockets and
// state of the machine's services).
const std::vector<std::string>& StandardHidden();

// Returns the command line that runs a program in the sandbox: bwrap, its options, then "--";
// append the program and its arguments. The environment is not touched: the program gets the
// environment of the process that runs bwrap, which must therefore be built explicitly.
// Paths are taken as given (absolute, cleaned); existence is checked here (a rule's path that
// does not exist is dropped), so build it just before use.
std::vector<std::string> Argv(const Spec& spec);

// Error code of Probe's failures.
inline constexpr std::string_view kUnavailable = "sandbox_unavailable";

// Tries bwrap once (a sandbox running /bin/true) and remembers the answer for this program for the
// life of the process. Answers the program's absolute path (a name is looked up in this process's
// PATH), for Spec::bwrap. The error (code kUnavailable) names what is missing: "bubblewrap is not
// installed", "user namespaces are disabled" or bwrap's own first line of complaint.
base::Result<std::string> Probe(const std::string& bwrap);

// Probe without the cache, for tests and for a fresh look.
base::Result<std::string> ProbeNow(const std::string& bwrap);

}  // namespace dovrel::sandbox
