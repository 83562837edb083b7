/*
 * Gathers the main checkouts of a project's used projects, once as named variables and once as an
 * ordered path list. UsesEnvList then flattens both into the text entries of a process
 * environment.
 */
#include "research/internal/workcopy/uses.h"

#include <algorithm>

#include "base/strings.h"

namespace dovrel::workcopy {

std::string UsesVar(std::string_view project) {
  return "DOVREL_USES_" + base::ToUpper(base::ReplaceAll(project, "-", "_"));
}

UsesEnv ServerUsesEnv(const Layout& layout, const Projects& projects, const project::Project* p,
                      std::string_view dataDir) {
  UsesEnv out;
  if (p == nullptr) return out;
  for (const project::Use& u : projects.Closure(p->Name)) {
    std::string dir = layout.MainDir(u.Name);
    out.vars[UsesVar(u.Name)] = dir;
    // dir is moved only after the map has copied it; the other order could leave an empty value in
    // the map.
    out.paths.push_back(std::move(dir));
  }
  if (p->Name == project::kDatasets && !dataDir.empty()) out.vars[UsesVar(project::kDatasets)] = std::string(dataDir);
  return out;
}

std::vector<std::string> UsesEnvList(const UsesEnv& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env.vars) out.push_back(name + "=" + value);
  std::sort(out.begin(), out.end());
  if (!env.paths.empty()) out.push_back("PYTHONPATH=" + base::Join(env.paths, ":"));
  return out;
}

}  // namespace dovrel::workcopy
