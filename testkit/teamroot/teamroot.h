// A fixture team root for tests and for trying `dovreld` by hand.
//
// Make() lays out a small team root with the cases the loaders must handle:
//   projects/alpha      valid; uses vision and "nolib" (no such project); GPU spec 4090;
//                       has code/main, a work copy code/dev-12 (with src/), docs/DEV-12, outputs
//   projects/vision     valid, talvora_project "Vision Lab"
//   projects/datasets   valid
//   projects/beta       no project file (skipped silently)
//   projects/broken     a project file with an unknown key
//   projects/delta      a project file that names the project "epsilon"
//   projects/gamma      a symbolic link to a directory with a valid file (skipped)
//   projects/cyc-a, cyc-b  use each other
//   bin/lab, bin/claude executable stand-ins; etc/gitea-token (mode 0600)
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace testkit::teamroot {

// Names of the projects that load from the fixture, in load order.
inline const std::vector<std::string> kLoaded = {"alpha", "cyc-a", "cyc-b", "datasets", "vision"};

// Builds the fixture below root (created when missing; must not hold a fixture already).
base::Status Make(const std::string& root);

// Builds a team root below root with one valid project, name, that serves the platform project
// talvoraProject: its notes, code/main, docs and outputs, plus bin/lab, bin/claude and
// etc/gitea-token as Make lays them out. For trying the service by hand against one platform
// project.
base::Status MakeOne(const std::string& root, const std::string& name, const std::string& talvoraProject);

// Returns the problems that loading the fixture at root reports, in order.
std::vector<std::string> ExpectedProblems(const std::string& root);

}  // namespace testkit::teamroot
