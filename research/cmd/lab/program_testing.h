// The kit of lab's program tests: runs the built lab as a member whose token it carries, against
// the dovreld at an address, in a folder of the test's choosing, and registers the owner's work
// copy it runs in. Free of the test framework, so a benchmark's stage can take it too.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace dovrel::lab::testing {

// What one command did.
struct ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Who runs lab: the folder of the built programs, dovreld's address, the member's token and home.
struct labCaller {
  std::string bin;
  std::string addr;
  std::string token;
  std::string home;
};

// Returns the process spec of lab with args, run in dir by c.
inline base::ProcessSpec labSpec(const labCaller& c, const std::string& dir, const std::vector<std::string>& args) {
  base::ProcessSpec spec{.program = c.bin + "/lab",
                         .env = {"DOVRELD_URL=http://" + c.addr, "TALVORA_TOKEN=" + c.token, "HOME=" + c.home,
                                 "PATH=/usr/bin:/bin"},
                         .dir = dir};
  spec.argv = {"lab"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return spec;
}

// Runs spec to its end under ctx: its code with its standard output and error, or with combined
// both streams in their order in out. A run that could not start has code -1 and the reason in err.
inline ran runLab(base::ProcessSpec spec, bool combined,
                  const base::Context& ctx = base::Context::Background()) {
  spec.stdout_to = combined ? base::Output::Combined() : base::Output::Capture();
  spec.stderr_to = combined ? base::Output::Combined() : base::Output::Capture();
  base::Result<base::ProcessResult> r = base::Run(ctx, spec);
  const base::ProcessResult* pr = r ? &*r : r.error().As<base::ProcessResult>();
  if (pr == nullptr) return {.err = r.error().message()};
  if (combined) return {pr->exit.code, pr->combined, ""};
  return {pr->exit.code, pr->stdout_text, pr->stderr_text};
}

// Registers on the platform the owner's active work copy dev-1 of project, at path, on the seed's
// first issue, with the project's repository at its top.
inline void putOwnerCopy(testkit::fakeplatform::Platform& platform, const testkit::fakeplatform::Seeded& seed,
                         const std::string& id, const std::string& project, const std::string& path) {
  platform.PutWorkCopy({{"id", id},
                        {"workspace_id", seed.workspace.id},
                        {"issue_id", seed.issues[0].id},
                        {"issue_identifier", seed.issues[0].identifier},
                        {"project", project},
                        {"owner_user_id", seed.owner.id},
                        {"owner_name", "zhang"},
                        {"dir_name", "dev-1"},
                        {"path", path},
                        {"repos", {{{"name", project}, {"dir", "."}}}},
                        {"status", "active"}});
}

}  // namespace dovrel::lab::testing
