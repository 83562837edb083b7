// The environment that tells a program where the projects it uses are checked out.
//
// A project's code may import the code of the projects it uses (project.yaml `uses`, their
// closure, and `datasets`). Sessions and runs get, for each used project, a variable
// DOVREL_USES_<NAME> naming the main-branch checkout, and the same directories on PYTHONPATH.
//
// Plain functions over immutable values; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "research/internal/project/project.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::workcopy {

// The variables of the used projects and their directories, in closure order.
struct UsesEnv {
  std::map<std::string, std::string> vars;  // DOVREL_USES_<NAME> -> directory
  std::vector<std::string> paths;           // the used projects' main checkouts, in closure order
};

// Returns the name of the variable of a used project: DOVREL_USES_ and the name upper-cased
// with "-" turned into "_".
std::string UsesVar(std::string_view project);

// Returns the variables for a program working on project p (nullptr: none): one per project of
// its closure of used projects, naming that project's main checkout; when p is the datasets
// project itself and dataDir is not empty, DOVREL_USES_DATASETS names dataDir instead.
UsesEnv ServerUsesEnv(const Layout& layout, const Projects& projects, const project::Project* p,
                      std::string_view dataDir);

// Returns env as "NAME=value" entries sorted by their text, then, when there are paths, one
// PYTHONPATH entry joining them with ":".
std::vector<std::string> UsesEnvList(const UsesEnv& env);

}  // namespace dovrel::workcopy
