#include "research/internal/workcopy/projects_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/io.h"

namespace dovrel::workcopy {

namespace {

std::chrono::nanoseconds sinceEpoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// One path's status as text, and whether it changed too recently to be trusted.
// How recent a modification must be for the times not to be trusted: timestamps come from a
// coarse clock, so a second write soon after the first may leave them as they were.
constexpr std::chrono::seconds kRacy{2};

std::string statusOf(const base::Result<struct stat>& st, std::chrono::nanoseconds now, bool* racy) {
  if (!st) {
    const base::Errno* e = st.error().As<base::Errno>();
    return "error " + std::to_string(e != nullptr ? e->value : -1);
  }
  const auto m = sinceEpoch(st->st_mtim), c = sinceEpoch(st->st_ctim);
  if (now - m < kRacy) *racy = true;
  return std::to_string(st->st_dev) + ":" + std::to_string(st->st_ino) + ":" + std::to_string(st->st_mode) + ":" +
         std::to_string(st->st_size) + ":" + std::to_string(m.count()) + ":" + std::to_string(c.count());
}

// The names of the directories among the entries of dir (links not followed), as loading sees them.
std::vector<std::string> projectDirs(const std::string& dir) {
  std::vector<std::string> out;
  base::Result<std::vector<std::string>> names = base::ReadDirNames(dir);
  if (!names) return out;
  for (std::string& name : *names) {
    base::Result<struct stat> st = base::Lstat(base::Join(dir, name));
    if (st && S_ISDIR(st->st_mode)) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> ProjectsCache::fingerprint(const std::vector<std::string>& entries) const {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  bool racy = false;
  std::vector<std::string> out;
  // The folder's own times change with every entry added, removed or renamed; each project
  // directory's with its file replaced; the file's (followed through links) with its content.
  out.push_back(statusOf(base::Stat(layout_.ProjectsDir()), now, &racy));
  for (const std::string& e : entries) {
    out.push_back(statusOf(base::Lstat(layout_.ProjectDir(e)), now, &racy));
    out.push_back(statusOf(base::Lstat(layout_.ProjectFile(e)), now, &racy));
    out.push_back(statusOf(base::Stat(layout_.ProjectFile(e)), now, &racy));
  }
  if (racy) return std::nullopt;
  return out;
}

Projects ProjectsCache::Load() {
  std::shared_ptr<const reading> last;
  {
    std::lock_guard lock(mu_);
    last = last_;
  }
  if (last) {
    std::optional<std::vector<std::string>> now = fingerprint(last->entries);
    if (now && *now == last->print) return last->projects;
  }
  // The fingerprint is taken before reading: a change during the read then shows next time. Two
  // callers may read at once; whichever stores last, its fingerprint still tells whether it holds.
  auto fresh = std::make_shared<reading>();
  fresh->entries = projectDirs(layout_.ProjectsDir());
  std::optional<std::vector<std::string>> print = fingerprint(fresh->entries);
  fresh->projects = layout_.LoadProjects();
  Projects p = fresh->projects;
  std::lock_guard lock(mu_);
  if (print) {
    fresh->print = std::move(*print);
    last_ = std::move(fresh);
  } else {
    last_.reset();
  }
  return p;
}

}  // namespace dovrel::workcopy
