// The session's process tree and its background work.
//
// The session's processes are those of the holder's own service unit, read from the unit's
// control group, or, when the holder does not run as the session's unit, the descendants of the
// agent. A baseline of them is taken when the agent first reports busy; the background work is
// every process that is new since then and still alive, shown by the command the agent gave (a
// command its shell tool runs after sourcing a shell snapshot is shown as that command, not as the
// shell). Everything is read from /proc and the control-group file system; nothing is written.
//
// The roots are parameters, so tests lay out fixture trees. The lister keeps no state that changes
// after it is made and may be used from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "research/internal/dovrelapi/holder.h"

namespace dovrel::ptyhold {

// What one /proc/<pid>/stat gives.
struct procStat {
  std::string comm;
  char state = 0;
  int64_t ppid = 0;
  uint64_t start = 0;  // clock ticks after boot
};

// One process.
struct procEntry {
  int64_t pid = 0;
  procStat stat;
};

// A process identity that survives pid reuse.
struct procKey {
  int64_t pid = 0;
  uint64_t start = 0;
  auto operator<=>(const procKey&) const = default;
};

using procSet = std::set<procKey>;

// Reads a stat line: "stat: no comm", "stat: too few fields", "stat: ppid: ...", "stat: starttime: ...".
base::Result<procStat> parseStat(std::string_view bytes);
// Reads <proc>/<pid>/stat.
base::Result<procStat> readStat(const std::string& proc, int64_t pid);
// Returns the path of the last "0::" line of a /proc/<pid>/cgroup text.
std::optional<std::string> cgroupPath(std::string_view bytes);
// Returns the pids in <root>/<path>/cgroup.procs (tokens that are not integers are skipped).
base::Result<std::vector<int64_t>> listCgroup(const std::string& root, const std::string& path);
// Returns every process below root (not root itself), breadth first.
base::Result<std::vector<procEntry>> descendants(const std::string& proc, int64_t root);
// Returns the arguments in <proc>/<pid>/cmdline (invalid UTF-8 removed; none for an empty line).
base::Result<std::vector<std::string>> readArgs(const std::string& proc, int64_t pid);
// Returns text with white space collapsed, "[comm]" when that is empty, cut to 200 characters.
std::string commandText(std::string_view text, std::string_view comm);

// What wrappedCommand found.
struct wrapped {
  std::string command;    // the command inside a shell wrapper
  bool isWrapper = false;  // the process is a shell wrapper of the agent's shell tool
  bool found = false;      // and its command could be read
};
// Tells whether args are a shell wrapper ("sh|bash|zsh -c '... /shell-snapshots/snapshot-... &&
// eval <command> ...'") and reads its command.
wrapped wrappedCommand(const std::vector<std::string>& args);
// Reads the first shell word of text (quotes and backslashes resolved); none when it is empty or
// a quote is not closed.
std::optional<std::string> shellWord(std::string_view text);
// Returns the boot time from <proc>/stat ("no btime", "btime: ...").
base::Result<base::Time> bootTime(const std::string& proc);

class treeLister {
 public:
  // Makes the lister of the processes in proc (usually "/proc"), with the control groups under
  // cgroupRoot (usually "/sys/fs/cgroup"), for the holder of unit; logs which way it lists.
  treeLister(std::string proc, std::string cgroupRoot, std::string_view unit, base::Logger log);

  // Returns the session's processes, by ascending pid: the unit's, or root's descendants.
  base::Result<std::vector<procEntry>> scan(int64_t root) const;
  // Returns the identities of every process scan finds.
  base::Result<procSet> baseline(int64_t root) const;
  // Returns the background work: processes new since baseline (none without one), alive, not in
  // skip, each tree shown once by its topmost new process.
  base::Result<std::vector<dovrelapi::HolderProcess>> work(int64_t root, const std::optional<procSet>& baseline,
                                                           const std::vector<int64_t>& skip) const;

  // The unit's control group directory (empty in descendants mode).
  const std::string& cgroupDir() const { return cgroupDir_; }

 private:
  const std::string proc_;
  std::string cgroupDir_;
  base::Time btime_ = base::kZeroTime;
  base::Logger log_;
};

}  // namespace dovrel::ptyhold
