/*
 * Turns a list of path rules into a bwrap command line and tests whether bwrap can run at all.
 * Argv starts from a read-only view of the whole root, then layers mounts over it, parents before
 * children, because bwrap carries out its options in order and a later mount covers what lies
 * below it. ProbeNow runs such a command line with no extra rules and turns a failure into a short
 * message; Probe keeps its answers in a map shared under one mutex.
 */
#include "research/internal/sandbox/sandbox.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"

namespace dovrel::sandbox {
namespace {

using namespace std::chrono_literals;

// Returns the path with every link resolved, or "" when it does not exist.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  // Any failure gives "", such as a link loop or a folder that may not be searched, not just a
  // missing path.
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Counts slashes, so it needs an absolute path without doubled or trailing ones: "/" gives 0,
// "/home" 1 and "/home/alice" 2.
size_t depth(std::string_view path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/')) - (path == "/" ? 1 : 0);
}

// The device nodes of GPUs: bound into the fresh /dev when the machine has them.
std::vector<std::string> gpuDevices() {
  std::vector<std::string> out;
  for (const char* pattern : {"/dev/nvidia*", "/dev/dri", "/dev/kfd"}) {
    glob_t g{};
    if (::glob(pattern, GLOB_NOSORT, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
  }
  // The glob runs unsorted, so this sort is what keeps the argument order the same from call to
  // call.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns bwrap's complaint as people read it.
std::string missingOf(const base::Error& err) {
  if (err.Is(base::kExecNotFound) || err.Is("not_exist")) return "bubblewrap is not installed";
  const auto* r = err.As<base::ProcessResult>();
  const std::string text = r != nullptr ? r->stderr_text : err.message();
  for (std::string_view needle : {"No permissions to create new namespace", "Creating new namespace failed",
                                  "setting up uid map", "Operation not permitted", "unprivileged_userns_clone"}) {
    if (text.find(needle) != std::string::npos) return "user namespaces are disabled";
  }
  // Without a process result the text is the error of starting the program. When bwrap did run,
  // the same words may concern some other path, so they fall through and are reported as its own
  // complaint.
  if (text.find("No such file or directory") != std::string::npos && r == nullptr) return "bubblewrap is not installed";
  std::string line(base::TrimSpace(text));
  if (size_t nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  return line.empty() ? "bubblewrap does not run" : "bubblewrap does not run: " + line;
}

}  // namespace

const std::vector<std::string>& StandardHidden() {
  static const std::vector<std::string> dirs = {"/home", "/root", "/tmp", "/var/tmp", "/run"};
  return dirs;
}

std::vector<std::string> Argv(const Spec& spec) {
  std::vector<std::string> a = {spec.bwrap,     "--ro-bind",     "/",      "/",      "--cap-drop",
                                "ALL",          "--unshare-pid", "--unshare-ipc", "--proc", "/proc",
                                "--dev",        "/dev"};
  // These must follow "--dev /dev", whose fresh mount would cover earlier binds. The "try" form
  // tolerates a node that vanishes before bwrap starts.
  for (const std::string& d : gpuDevices()) a.insert(a.end(), {"--dev-bind-try", d, d});
  if (spec.dieWithParent) a.push_back("--die-with-parent");

  // Resolve, drop what does not exist, and order from the shallowest path to the deepest; the
  // last rule of one path wins.
  struct entry {
    std::string path;
    Access access;
    bool dir;
  };
  std::vector<entry> rules;
  for (const std::string& h : StandardHidden()) {
    if (std::string p = realPath(h); !p.empty()) rules.push_back({p, Access::Hidden, true});
  }
  for (const Rule& r : spec.rules) {
    std::string p = realPath(r.path);
    // A rule for "/" is ignored: the root stays read-only whatever the caller asks.
    if (p.empty() || p == "/") continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    // This also removes a standard entry, so a Writable rule for /tmp replaces its tmpfs.
    // Comparing resolved paths makes a link and its target count as one path.
    std::erase_if(rules, [&](const entry& e) { return e.path == p; });
    rules.push_back({p, r.access, S_ISDIR(st.st_mode)});
  }
  std::stable_sort(rules.begin(), rules.end(), [](const entry& x, const entry& y) { return depth(x.path) < depth(y.path); });
  for (const entry& e : rules) {
    switch (e.access) {
      case Access::Hidden:
        if (e.dir) {
          a.insert(a.end(), {"--tmpfs", e.path});
        } else {
          // A tmpfs can only be mounted on a folder, so a file is covered by an empty device
          // instead.
          a.insert(a.end(), {"--ro-bind", "/dev/null", e.path});
        }
        break;
      case Access::ReadOnly:
        a.insert(a.end(), {"--ro-bind", e.path, e.path});
        break;
      case Access::Writable:
        a.insert(a.end(), {"--bind", e.path, e.path});
        break;
    }
  }
  if (!spec.dir.empty()) a.insert(a.end(), {"--chdir", spec.dir});
  a.push_back("--");
  return a;
}

base::Result<std::string> ProbeNow(const std::string& bwrap) {
  std::string program = bwrap;
  if (bwrap.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    base::Result<std::string> found = base::LookPath(bwrap, path != nullptr ? path : "/usr/bin:/bin");
    if (!found) return base::Fail(base::Error("bubblewrap is not installed", std::string(kUnavailable)).WithCause(found.error()));
    program = *found;
  } else if (struct stat st {}; ::stat(bwrap.c_str(), &st) != 0) {
    return base::Fail(base::Error("bubblewrap is not installed", std::string(kUnavailable)));
  }
  base::ProcessSpec ps;
  ps.argv = Argv(Spec{.bwrap = program});
  ps.argv.push_back("/bin/true");
  ps.program = program;
  ps.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  ps.stderr_to = base::Output::Capture();
  ps.cancel = base::CancelMode::kKillGroup;
  ps.new_group = true;
  base::Context ctx = base::Context::Background().WithTimeout(10s);
  base::Result<base::ProcessResult> r = base::Run(ctx, ps);
  ctx.Cancel();
  if (r) return program;
  return base::Fail(base::Error(missingOf(r.error()), std::string(kUnavailable)).WithCause(r.error()));
}

base::Result<std::string> Probe(const std::string& bwrap) {
  static std::mutex mu;
  static std::map<std::string, base::Result<std::string>> cache;
  // The lock is held during the probe, so simultaneous callers share one run, and callers for
  // other programs wait too. Failures are cached like successes.
  std::lock_guard lock(mu);
  if (auto it = cache.find(bwrap); it != cache.end()) return it->second;
  base::Result<std::string> st = ProbeNow(bwrap);
  cache.emplace(bwrap, st);
  return st;
}

}  // namespace dovrel::sandbox
