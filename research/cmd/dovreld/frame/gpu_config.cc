#include "research/cmd/dovreld/frame/gpu_config.h"

#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/internal/autodl/catalog.h"
#include "research/internal/sshx/sshx.h"

namespace dovrel::dovreld {

using namespace std::chrono_literals;

namespace {

const RE2& prefixPattern() {
  static const RE2 re("^[a-z][a-z0-9-]*-$");
  return re;
}

// A path without trailing slashes that is absolute and clean; empty when it is not.
std::string cleanAbsolute(std::string_view value) {
  std::string v(base::TrimRight(value, "/"));
  if (v.empty() || !v.starts_with('/') || base::Clean(v) != v) return {};
  return v;
}

// Reads an integer of at least min; nullopt when it does not parse or is smaller.
std::optional<int64_t> intAtLeast(std::string_view v, int64_t min) {
  base::Result<int64_t> n = base::Atoi(v);
  if (!n || *n < min) return std::nullopt;
  return *n;
}

// Returns the full path of the program named by var (default def) on the search path, or sets
// the reason the feature is off.
std::string program(const Lookup& lookup, std::string_view var, std::string_view def, std::string* reason) {
  std::string name = Setting(lookup, var);
  if (name.empty()) name = def;
  base::Result<std::string> p = base::LookPath(name, Setting(lookup, "PATH"));
  if (!p) *reason = fmt::format("gpu disabled: {} not found ({} {})", def, var, name);
  return p.value_or("");
}

}  // namespace

base::Result<Loaded<gpuConfig>> loadGPUConfig(const Lookup& lookup, const workConfig* work) {
  if (work == nullptr) return Loaded<gpuConfig>::Off("gpu disabled: work copies not configured");
  auto get = [&](std::string_view name) { return Setting(lookup, name); };
  gpuConfig c;

  c.BaseURL = get("DOVREL_AUTODL_BASE_URL");
  if (!c.BaseURL.empty()) {
    if (base::Result<base::URL> u = parseHTTPURL(c.BaseURL); !u) {
      return base::Fail(base::Error::Wrap(u.error(), "DOVREL_AUTODL_BASE_URL"));
    }
    c.BaseURL = std::string(base::TrimRight(c.BaseURL, "/"));
  }

  c.Region = get("DOVREL_AUTODL_REGION");
  if (c.Region.empty()) c.Region = "westDC3";
  if (!autodl::KnownRegion(c.Region)) {
    return base::Fail(fmt::format("DOVREL_AUTODL_REGION {} is not a known region sign", base::Quote(c.Region)));
  }

  c.Prefix = get("DOVREL_GPU_NAME_PREFIX");
  if (c.Prefix.empty()) c.Prefix = "kq-";
  if (!RE2::FullMatch(c.Prefix, prefixPattern()) || c.Prefix.size() > 10) {
    return base::Fail(fmt::format("DOVREL_GPU_NAME_PREFIX {} must match ^[a-z][a-z0-9-]*-$ and be at most 10 characters",
                                  base::Quote(c.Prefix)));
  }

  for (std::string_view item : base::Split(get("DOVREL_GPU_IGNORE_PREFIXES"), ",")) {
    if (std::string_view t = base::TrimSpace(item); !t.empty()) c.IgnorePrefixes.emplace_back(t);
  }

  if (std::string v = get("DOVREL_GPU_MAX_INSTANCES"); !v.empty()) {
    std::optional<int64_t> n = intAtLeast(v, 1);
    if (!n) return base::Fail(fmt::format("DOVREL_GPU_MAX_INSTANCES {} is not a positive number", base::Quote(v)));
    c.MaxInstances = *n;
  }
  for (auto [name, min, out] : {std::tuple{"DOVREL_GPU_MAX_PER_HOLDER", 1, &c.MaxPerHolder},
                                std::tuple{"DOVREL_GPU_STALE_DAYS", 0, &c.StaleDays}}) {
    if (std::string v = get(name); !v.empty()) {
      std::optional<int64_t> n = intAtLeast(v, min);
      if (!n) return base::Fail(fmt::format("{} {} is not a valid number", name, base::Quote(v)));
      *out = *n;
    }
  }

  c.FakeNoStock = get("DOVREL_GPU_FAKE_NOSTOCK");
  if (!c.FakeNoStock.empty()) {
    if (!c.ignored(c.FakeNoStock)) {
      return base::Fail(fmt::format(
          "DOVREL_GPU_FAKE_NOSTOCK {}: only for an instance name with an ignored prefix (DOVREL_GPU_IGNORE_PREFIXES)",
          base::Quote(c.FakeNoStock)));
    }
  }

  c.IdleAction = get("DOVREL_GPU_IDLE_ACTION");
  if (c.IdleAction.empty()) c.IdleAction = "power_off";
  if (c.IdleAction != "power_off" && c.IdleAction != "release") {
    return base::Fail(fmt::format("DOVREL_GPU_IDLE_ACTION {} must be power_off or release", base::Quote(c.IdleAction)));
  }

  struct {
    std::string_view name;
    base::Duration def;
    base::Duration min;
    base::Duration* out;
  } durations[] = {
      {"DOVREL_GPU_IDLE", 30min, 1min, &c.Idle},
      {"DOVREL_GPU_BOOT_TIMEOUT", 10min, 1s, &c.BootTimeout},
      {"DOVREL_GPU_SSH_TIMEOUT", 3min, 1s, &c.SSHTimeout},
      {"DOVREL_GPU_REMOTE_TIMEOUT", 10min, 1s, &c.RemoteTimeout},
      {"DOVREL_GPU_REMOTE_TIMEOUT_MAX", 1h, 1s, &c.RemoteTimeoutMax},
      {"DOVREL_GPU_PATROL_INTERVAL", 1min, 1s, &c.PatrolInterval},
      {"DOVREL_GPU_RECONCILE_INTERVAL", 5min, 1s, &c.ReconcileInterval},
      {"DOVREL_GPU_PUSH_TIMEOUT", 6h, 1s, &c.PushTimeout},
      {"DOVREL_GPU_IMAGE_TIMEOUT", 30min, 1s, &c.ImageTimeout},
      {"DOVREL_GPU_NOSTOCK_SKIP", 10min, 0s, &c.NoStockSkip},
      {"DOVREL_GPU_REPORT_INTERVAL", 168h, 1min, &c.ReportInterval},
      {"DOVREL_GPU_ENV_TIMEOUT", 1h, 1s, &c.EnvTimeout},
  };
  for (const auto& d : durations) {
    *d.out = d.def;
    std::string v = get(d.name);
    if (v.empty()) continue;
    base::Result<base::Duration> parsed = base::ParseDuration(v);
    if (!parsed || *parsed < d.min) {
      return base::Fail(fmt::format("{} {} is not a duration of at least {}", d.name, base::Quote(v),
                                    base::FormatDuration(d.min)));
    }
    *d.out = *parsed;
  }
  if (c.RemoteTimeoutMax < c.RemoteTimeout) {
    return base::Fail(fmt::format("DOVREL_GPU_REMOTE_TIMEOUT {} exceeds DOVREL_GPU_REMOTE_TIMEOUT_MAX {}",
                                  base::FormatDuration(c.RemoteTimeout), base::FormatDuration(c.RemoteTimeoutMax)));
  }

  if (std::string v = get("DOVREL_GPU_BALANCE_WARN"); !v.empty()) {
    char* end = nullptr;
    double n = std::strtod(v.c_str(), &end);
    // Only plain decimal numbers: strtod alone would also take hexadecimal, "inf" and "nan".
    bool decimal = v.find_first_not_of("0123456789.+-eE") == std::string::npos;
    if (!decimal || end != v.c_str() + v.size() || !(n >= 0)) {
      return base::Fail(fmt::format("DOVREL_GPU_BALANCE_WARN {} is not a non-negative number", base::Quote(v)));
    }
    c.BalanceWarn = n;
  }

  if (std::string v = get("DOVREL_GPU_DATA_ROOT"); v.empty()) {
    c.DataRoot = "/root/autodl-fs/dovrel/datasets";
  } else if (c.DataRoot = cleanAbsolute(v); c.DataRoot.empty()) {
    return base::Fail(fmt::format("DOVREL_GPU_DATA_ROOT {} must be a clean absolute path", base::Quote(v)));
  }

  if (std::string v = base::ToLower(get("DOVREL_GPU_SAVE_IMAGES")); !v.empty()) {
    if (v == "1" || v == "true" || v == "yes") {
      c.SaveImages = true;
    } else if (v == "0" || v == "false" || v == "no") {
      c.SaveImages = false;
    } else {
      return base::Fail(fmt::format("DOVREL_GPU_SAVE_IMAGES {} must be true or false", base::Quote(v)));
    }
  }

  if (std::string v = get("DOVREL_GPU_CACHE_ROOT"); v.empty()) {
    c.CacheRoot = "/root/autodl-fs/dovrel/cache";
  } else if (base::ToLower(v) != "none") {
    c.CacheRoot = cleanAbsolute(v);
    if (c.CacheRoot.empty()) {
      return base::Fail(fmt::format("DOVREL_GPU_CACHE_ROOT {} must be a clean absolute path or none", base::Quote(v)));
    }
  }

  c.DefaultImage = get("DOVREL_GPU_DEFAULT_IMAGE");
  if (c.DefaultImage.empty()) c.DefaultImage = "base-image-l2t43iu6uk";

  c.StateDir = get("DOVREL_GPU_STATE_DIR");
  if (c.StateDir.empty()) c.StateDir = base::Join({work->TeamRoot, "var", "gpu"});
  if (!c.StateDir.starts_with('/')) {
    return base::Fail(fmt::format("DOVREL_GPU_STATE_DIR {} must be an absolute path", base::Quote(c.StateDir)));
  }
  c.StateDir = base::Clean(c.StateDir);

  c.RecordDir = get("DOVREL_AUTODL_RECORD_DIR");
  if (!c.RecordDir.empty() && !c.RecordDir.starts_with('/')) {
    return base::Fail(fmt::format("DOVREL_AUTODL_RECORD_DIR {} must be an absolute path", base::Quote(c.RecordDir)));
  }

  // From here on a missing piece only switches the feature off.
  std::string token_file = get("DOVREL_AUTODL_TOKEN_FILE");
  if (token_file.empty()) token_file = base::Join({work->TeamRoot, "etc", "autodl-token"});
  base::Result<std::string> token = base::ReadRegularFile(token_file);
  if (!token) {
    return Loaded<gpuConfig>::Off(
        fmt::format("gpu disabled: token file {} not readable (DOVREL_AUTODL_TOKEN_FILE)", token_file));
  }
  c.token = std::string(base::TrimSpace(*token));
  if (c.token.empty()) return Loaded<gpuConfig>::Off(fmt::format("gpu disabled: token file {} is empty", token_file));

  std::string reason;
  c.RsyncBin = program(lookup, "DOVREL_RSYNC_BIN", "rsync", &reason);
  if (!reason.empty()) return Loaded<gpuConfig>::Off(reason);
  c.SSHBin = program(lookup, "DOVREL_SSH_BIN", "ssh", &reason);
  if (!reason.empty()) return Loaded<gpuConfig>::Off(reason);

  base::Result<sshx::Keypair> keys = sshx::EnsureKeypair(c.StateDir);
  if (!keys) {
    return Loaded<gpuConfig>::Off(fmt::format("gpu disabled: state dir {}: {}", c.StateDir, keys.error().message()));
  }
  c.Signer = keys->signer;
  c.PubKey = keys->public_line;
  return Loaded<gpuConfig>::On(std::move(c));
}

int64_t gpuConfig::IdleMinutes() const {
  int64_t m = (Idle.count() + std::chrono::nanoseconds(1min).count() - 1) / std::chrono::nanoseconds(1min).count();
  return std::max<int64_t>(m, 1);
}

std::string gpuConfig::KeyFile() const { return base::Join({StateDir, "id_ed25519"}); }

namespace {

base::Result<std::string> machinePath(const std::string& stateDir, std::string_view dir, std::string_view id) {
  if (!RE2::FullMatch(id, uuidPattern())) {
    return base::Fail(fmt::format("machine id {} is not a UUID", base::Quote(id)));
  }
  return base::Join({stateDir, dir, id});
}

}  // namespace

base::Result<std::string> gpuConfig::KnownHostsFile(std::string_view instanceID) const {
  return machinePath(StateDir, "known_hosts", instanceID);
}

base::Result<std::string> gpuConfig::PushStageDir(std::string_view instanceID) const {
  return machinePath(StateDir, "push", instanceID);
}

bool gpuConfig::ignored(std::string_view name) const {
  for (const std::string& p : IgnorePrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

}  // namespace dovrel::dovreld
