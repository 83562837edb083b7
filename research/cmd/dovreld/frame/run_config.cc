/*
 * Reads and checks the settings of training runs and decides whether runs are on. An explicit
 * false ends loading at once; otherwise the values are checked first, so a bad one is reported
 * even when work copies are off. Only then come the steps that need the work settings: the default
 * program directory and the choice between unit kinds.
 */
#include "research/cmd/dovreld/frame/run_config.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace dovrel::dovreld {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDefaultDataRoot = "/root/autodl-fs/dovrel/datasets";

base::Result<base::Duration> durationAtLeastOneSecond(const Lookup& lookup, std::string_view name,
                                                      base::Duration def) {
  std::string v = Setting(lookup, name);
  if (v.empty()) return def;
  base::Result<base::Duration> d = base::ParseDuration(v);
  // The message carries the variable's name, so callers pass this error on unchanged.
  if (!d || *d < 1s) return base::Fail(fmt::format("{} {} is not a duration of at least 1s", name, base::Quote(v)));
  return *d;
}

// Returns the full path of program when it is found on path_env, else program unchanged.
std::string resolved(const std::string& program, std::string_view path_env, bool* found) {
  // An unfound program keeps its configured name, which the "not found" reason in loadRunConfig
  // then shows.
  base::Result<std::string> p = base::LookPath(program, path_env);
  *found = p.has_value();
  return p ? *p : program;
}

}  // namespace

std::string runConfig::LabBin() const { return base::Join({BinDir, "lab"}); }

base::Result<std::string> dataRootFrom(const Lookup& lookup) {
  std::string raw = Setting(lookup, "DOVREL_GPU_DATA_ROOT");
  // Trailing slashes go before the check, so "/data//" is accepted as "/data". A value of slashes
  // alone becomes empty and gives the default root.
  std::string v(base::TrimRight(raw, "/"));
  if (v.empty()) return std::string(kDefaultDataRoot);
  // Comparing with the cleaned form refuses paths such as "/a/../b" or "/a//b" instead of silently
  // rewriting them.
  if (!v.starts_with('/') || base::Clean(v) != v) {
    return base::Fail(fmt::format("DOVREL_GPU_DATA_ROOT {} must be a clean absolute path", base::Quote(raw)));
  }
  return v;
}

base::Result<Loaded<runConfig>> loadRunConfig(const Lookup& lookup, const workConfig* work) {
  std::string enabled = Setting(lookup, "DOVREL_RUNS_ENABLED");
  // The variable has three states: false returns here, before the other settings are read; true
  // overrides the search for systemd-run at the end; unset leaves the decision to that search.
  if (!enabled.empty()) {
    base::Result<bool> on = base::ParseBool(enabled);
    if (!on) return base::Fail(fmt::format("DOVREL_RUNS_ENABLED {} is not a boolean", base::Quote(enabled)));
    if (!*on) return Loaded<runConfig>::Off("runs disabled: DOVREL_RUNS_ENABLED=" + enabled);
  }

  runConfig c;
  c.SystemdRun = Setting(lookup, "DOVREL_SYSTEMD_RUN");
  c.Systemctl = Setting(lookup, "DOVREL_SYSTEMCTL");
  c.BinDir = Setting(lookup, "DOVREL_BIN_DIR");

  if (std::string v = Setting(lookup, "DOVREL_SNAPSHOT_MAX_FILE"); !v.empty()) {
    base::Result<int64_t> n = base::ParseInt(v, 10, 64);
    if (!n || *n <= 0) {
      return base::Fail(fmt::format("DOVREL_SNAPSHOT_MAX_FILE {} is not a positive number of bytes", base::Quote(v)));
    }
    c.MaxFile = *n;
  }

  // Only the mode asked is stored here. Mode itself stays empty, so Remote() is false until the
  // effective mode has been filled in.
  c.ModeAsked = Setting(lookup, "DOVREL_RUNS_MODE");
  if (!c.ModeAsked.empty() && c.ModeAsked != "local" && c.ModeAsked != "remote") {
    return base::Fail(fmt::format("DOVREL_RUNS_MODE {} must be remote or local", base::Quote(c.ModeAsked)));
  }

  // Each row points at a field of c, so c must stay where it is until the loop below has run.
  struct {
    std::string_view name;
    base::Duration def;
    base::Duration* out;
  } durations[] = {
      {"DOVREL_RUN_WATCH_INTERVAL", 60s, &c.WatchInterval},
      {"DOVREL_RUN_LOST_AFTER", 10min, &c.LostAfter},
      {"DOVREL_RUN_STALL_AFTER", 10min, &c.StallAfter},
      {"DOVREL_RUN_PULL_TIMEOUT", 10min, &c.PullTimeout},
      {"DOVREL_RUN_STOP_WAIT", 30s, &c.StopWait},
  };
  for (const auto& d : durations) {
    base::Result<base::Duration> v = durationAtLeastOneSecond(lookup, d.name, d.def);
    if (!v) return base::Fail(v.error());
    *d.out = *v;
  }

  c.RemoteRoot = Setting(lookup, "DOVREL_RUN_REMOTE_ROOT");
  if (c.RemoteRoot.empty()) c.RemoteRoot = "auto";
  // The bare "/" is a clean absolute path too, so it has to be refused by name.
  if (c.RemoteRoot != "auto" &&
      (!c.RemoteRoot.starts_with('/') || base::Clean(c.RemoteRoot) != c.RemoteRoot || c.RemoteRoot == "/")) {
    return base::Fail(
        fmt::format("DOVREL_RUN_REMOTE_ROOT {} must be auto or a clean absolute path", base::Quote(c.RemoteRoot)));
  }

  base::Result<std::string> data = dataRootFrom(lookup);
  if (!data) return base::Fail(data.error());
  c.DataRoot = *data;

  // BinDir is checked after this return because its default is built from work->TeamRoot.
  if (work == nullptr) return Loaded<runConfig>::Off("runs disabled: work copies not configured");

  if (c.BinDir.empty()) c.BinDir = base::Join({work->TeamRoot, "bin"});
  if (!c.BinDir.starts_with('/')) {
    return base::Fail(fmt::format("DOVREL_BIN_DIR {} must be an absolute path", base::Quote(c.BinDir)));
  }

  if (c.SystemdRun.empty()) c.SystemdRun = "systemd-run";
  if (c.Systemctl.empty()) c.Systemctl = "systemctl";
  std::string path = Setting(lookup, "PATH");
  bool have_systemd_run = false;
  bool have_systemctl = false;
  c.SystemdRun = resolved(c.SystemdRun, path, &have_systemd_run);
  c.Systemctl = resolved(c.Systemctl, path, &have_systemctl);

  // With Proc units systemd-run is not required. A non-empty enabled can only mean true here,
  // since false returned above, and it turns runs on even when the program was not found.
  if (work->Units.Proc || have_systemd_run || !enabled.empty()) return Loaded<runConfig>::On(std::move(c));
  return Loaded<runConfig>::Off("runs disabled: " + c.SystemdRun + " not found");
}

}  // namespace dovrel::dovreld
