/*
 * Finds out from /proc which processes live and which are children of a given parent. Both
 * procAlive and children read a process's stat text and let statFields cut it into the fields
 * after the command name, so index 0 is the state, 1 the parent and 2 the process group. A process
 * whose stat cannot be read counts as gone, and so does a zombie.
 */
#include <dirent.h>

#include <charconv>

#include "base/io.h"
#include "base/procinfo.h"
#include "base/process.h"
#include "base/strings.h"
#include "research/internal/sysrun/supervise.h"
#include "research/internal/sysrun/sysrun.h"

namespace dovrel::sysrun {
namespace {

std::optional<std::string> readStat(pid_t pid) {
  auto text = base::ReadFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string StartTime(pid_t pid) { return base::ProcessStartTime(pid); }

std::vector<std::string> statFields(std::string_view stat) {
  // The command name stands in parentheses and may itself hold spaces or a ')', so the cut is at
  // the last one: "7 (a) b) S 1 7" yields S, 1, 7.
  size_t close = stat.rfind(')');
  std::string_view rest = close == std::string_view::npos ? std::string_view() : stat.substr(close + 1);
  std::vector<std::string> fields;
  for (std::string_view f : base::Fields(rest)) fields.emplace_back(f);
  return fields;
}

bool procAlive(pid_t pid) {
  auto stat = readStat(pid);
  if (!stat) return false;
  std::vector<std::string> fields = statFields(*stat);
  return !fields.empty() && fields[0] != "Z";
}

std::vector<Child> children(pid_t parent) {
  std::vector<Child> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  const std::string want = std::to_string(parent);
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    // The process may have ended since readdir listed it.
    auto stat = readStat(pid);
    if (!stat) continue;
    std::vector<std::string> fields = statFields(*stat);
    if (fields.size() < 3 || fields[1] != want || fields[0].empty() || fields[0] == "Z") continue;
    pid_t pgid = 0;
    const std::string& g = fields[2];
    if (auto r = std::from_chars(g.data(), g.data() + g.size(), pgid); r.ec != std::errc() || r.ptr != g.data() + g.size()) {
      pgid = 0;
    }
    out.push_back(Child{pid, pgid});
  }
  ::closedir(dir);
  return out;
}

}  // namespace dovrel::sysrun
