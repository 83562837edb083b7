/*
 * Turns the closure of a project's used projects into environment variables, a Python search path
 * and rows for the briefs. serverUsesEnv and useInfos walk that closure alike, with directories
 * from one layout and names from usesVar, so programs and briefs agree. usesEnvList comes last and
 * flattens what serverUsesEnv returns.
 */
#include "research/cmd/dovreld/frame/uses.h"

#include <algorithm>

#include "base/strings.h"

namespace dovrel::dovreld {

namespace {

// How a project is used, in the briefs' words; another word gives an empty text.
std::string howText(std::string_view how) {
  if (how == "direct") return "直接";
  if (how == "indirect") return "间接";
  if (how == "always") return "总在";
  return "";
}

}  // namespace

std::string usesVar(std::string_view name) { return "DOVREL_USES_" + base::ToUpper(base::ReplaceAll(name, "-", "_")); }

usesEnv serverUsesEnv(std::string_view root, const workcopy::Projects& projects, const project::Project* p,
                      std::string_view own) {
  usesEnv out;
  if (p == nullptr) return out;
  workcopy::Layout layout{.Root = std::string(root)};
  for (const project::Use& u : projects.Closure(p->Name)) {
    std::string dir = layout.MainDir(u.Name);
    // The map copies dir before the next line moves it away; swapped, the variable would get a
    // moved-from text.
    out.vars[usesVar(u.Name)] = dir;
    out.paths.push_back(std::move(dir));
  }
  if (p->Name == "datasets" && !own.empty()) out.vars[usesVar("datasets")] = std::string(own);
  return out;
}

std::vector<std::string> usesEnvList(const usesEnv& uses) {
  std::vector<std::string> out;
  for (const auto& [name, value] : uses.vars) out.push_back(name + "=" + value);
  // Name order in the map is not text order: LIB comes before LIB2, but "LIB2=" sorts before
  // "LIB=" since '2' is below '='. PYTHONPATH is added afterwards and so stays last.
  std::sort(out.begin(), out.end());
  if (!uses.paths.empty()) out.push_back("PYTHONPATH=" + base::Join(uses.paths, ":"));
  return out;
}

std::vector<templates::UseInfo> useInfos(std::string_view root, const workcopy::Projects& projects,
                                         const project::Project* p) {
  std::vector<templates::UseInfo> out;
  if (p == nullptr) return out;
  workcopy::Layout layout{.Root = std::string(root)};
  for (const project::Use& u : projects.Closure(p->Name)) {
    out.push_back({.Name = u.Name, .MainDir = layout.MainDir(u.Name), .EnvVar = usesVar(u.Name), .How = howText(u.How)});
  }
  return out;
}

}  // namespace dovrel::dovreld
