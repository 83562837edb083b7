// Runs the built lab program for tests: as a member whose token it carries, against the dovreld
// at an address, in a folder of the test's choosing. Free of the test framework, so a benchmark's
// stage can take it too.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"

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

}  // namespace dovrel::lab::testing
