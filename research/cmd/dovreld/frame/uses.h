// The projects a project uses, as programs on this machine and the briefs see them: each used
// project's main-branch checkout named by a DOVREL_USES_<NAME> variable and put on PYTHONPATH.
// Sessions, agent placements and local runs share these rules, so that code finds its used
// projects the same way wherever it runs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "research/internal/project/project.h"
#include "research/internal/templates/templates.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::dovreld {

// Returns the variable that names a used project's directory: "DOVREL_USES_" and the name with
// "-" as "_", upper-cased (my-lib gives DOVREL_USES_MY_LIB).
std::string usesVar(std::string_view name);

// The used projects of a project on this machine.
struct usesEnv {
  std::map<std::string, std::string> vars;  // variable name to directory
  std::vector<std::string> paths;           // the PYTHONPATH entries, in closure order
};

// Returns the variables of the projects p uses (its closure of used projects, over projects),
// each its main-branch directory under root, which is also a path entry. For the project
// `datasets` itself, whose closure is empty, DOVREL_USES_DATASETS is own (the caller's own work
// copy) when own is not empty, and no path entry. Nothing when p is null.
usesEnv serverUsesEnv(std::string_view root, const workcopy::Projects& projects, const project::Project* p,
                      std::string_view own);

// Returns the variables as "NAME=value" texts sorted by text, followed by one
// "PYTHONPATH=<paths joined by :>" when there are paths.
std::vector<std::string> usesEnvList(const usesEnv& uses);

// Returns one entry per project that p uses, in closure order, for the briefs: name, main-branch
// directory, variable and how it is used, in words. Empty when p is null.
std::vector<templates::UseInfo> useInfos(std::string_view root, const workcopy::Projects& projects,
                                         const project::Project* p);

}  // namespace dovrel::dovreld
