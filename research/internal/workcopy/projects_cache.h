// ProjectsCache: the projects of a team root, read again only when a project file or the projects
// folder has changed since the last read.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::workcopy {

class ProjectsCache {
 public:
  explicit ProjectsCache(Layout layout) : layout_(std::move(layout)) {}
  ProjectsCache(const ProjectsCache&) = delete;
  ProjectsCache& operator=(const ProjectsCache&) = delete;

  // Returns what layout.LoadProjects() answers now. The files are read again when the folder, a
  // project directory or a project file (through links) differs in its status from the last
  // read, and also while one of them was modified within the last two seconds, since timestamps
  // come from a coarse clock and a second change that quick may leave them as they were. Safe
  // from any thread.
  Projects Load();

 private:
  // The status of every path the last read depended on, or none when it must not be trusted.
  std::optional<std::vector<std::string>> fingerprint(const std::vector<std::string>& entries) const;

  // The last read, the project directories it saw and its fingerprint.
  struct reading {
    Projects projects;
    std::vector<std::string> entries;
    std::vector<std::string> print;
  };

  const Layout layout_;
  std::mutex mu_;
  // Guarded by mu_ (the pointer only: a reading never changes). Callers check it outside the lock,
  // so that the status calls of concurrent callers do not wait for each other.
  std::shared_ptr<const reading> last_;
};

}  // namespace dovrel::workcopy
