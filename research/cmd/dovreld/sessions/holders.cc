// Which live session a process lies in.
#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "research/cmd/dovreld/sessions/sessions.h"

namespace dovrel::dovreld::sessions {

std::optional<std::string> sessionService::sessionOfHolder(const portown::Holder& holder,
                                                           const portown::Finder& finder) const {
  const std::optional<procConfig>& proc = core_->settings().Units.Proc;
  std::vector<portown::ProcessInfo> parents;
  bool parentsRead = false;
  for (const std::shared_ptr<liveSession>& l : table_->all()) {
    if (!l->running()) continue;
    base::Result<std::string> name = sysrun::unitName(l->unit);
    if (!name) continue;
    // A systemd user unit: the holder's control group names the session's unit.
    if (!holder.unit.empty() && sysrun::unitName(holder.unit).value_or("") == *name) return l->id;
    if (!proc) continue;
    // A process unit: the unit's supervisor, as its pid file names it (pid and start time), is
    // the process itself or one of its parents.
    base::Result<std::string> text = base::ReadRegularFile(base::Join(proc->Dir, *name + ".pid"));
    if (!text) continue;
    sysrun::PidLine line = sysrun::parsePidLine(base::TrimSpace(*text));
    if (!line.valid) continue;
    if (!parentsRead) {
      parents = finder.Ancestors(holder.pid);
      parentsRead = true;
    }
    for (const portown::ProcessInfo& p : parents) {
      if (p.pid == line.pid && p.start_time == line.start) return l->id;
    }
  }
  return std::nullopt;
}

}  // namespace dovrel::dovreld::sessions
