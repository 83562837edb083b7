// The stand-in world of the benches about runs: a team root with the project "demo" and one work
// copy of the owner "zhang", registered on the stand-in platform. Header-only; a bench that
// includes it links fakeplatform_core.
#pragma once

#include <fstream>
#include <string>

#include "base/files.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace benchkit {

// The id of the demo work copy.
inline constexpr const char* kDemoCopyID = "5f0c2a9e-1b7d-4c1e-9a53-0d7e2c4b8a61";

// Where the demo lies, and what the platform seeding gave.
struct DemoCopy {
  std::string root;     // the team root (LUMBRANT_ROOT)
  std::string home;     // the service's HOME
  std::string wc;       // the work copy's folder
  std::string outputs;  // the project's run folders go here
  testkit::fakeplatform::Seeded seed;
};

// Lays out the team root and home under dir, seeds the started platform p with the workspace
// "lab" (issues "DEV-") and registers the work copy kDemoCopyID.
inline DemoCopy MakeDemoCopy(const std::string& dir, testkit::fakeplatform::Platform& p) {
  DemoCopy d;
  d.root = dir + "/root";
  d.home = dir + "/home";
  d.wc = d.root + "/projects/demo/code/c";
  d.outputs = d.root + "/projects/demo/outputs";
  (void)base::MkdirAll(d.home, 0755);
  (void)base::MkdirAll(d.wc, 0755);
  (void)base::MkdirAll(d.root + "/projects/demo/code/main", 0755);
  std::ofstream(d.root + "/projects/demo/project.yaml") << "version: 1\nname: demo\ntalvora_project: Demo\n";
  d.seed = testkit::fakeplatform::SeedLocal(p, "lab", "DEV");
  p.PutWorkCopy(nlohmann::ordered_json{{"id", kDemoCopyID},
                                       {"workspace_id", d.seed.workspace.id},
                                       {"project", "demo"},
                                       {"owner_user_id", d.seed.owner.id},
                                       {"owner_name", "zhang"},
                                       {"dir_name", "c"},
                                       {"path", d.wc},
                                       {"status", "active"}});
  return d;
}

}  // namespace benchkit
