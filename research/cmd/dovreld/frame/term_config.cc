/*
 * Turns named settings into the terminal's configuration, with three outcomes: on with settings,
 * off with a reason, or an error that ends start-up. Loading fills in defaults, reads the numbers,
 * checks paths and the gateway URL, and looks for the systemd programs last, so a bad value is an
 * error even where systemd-run is absent. The logging function takes the loaded result and reports
 * it without the gateway token. The remaining functions are independent checks on files and
 * directories.
 */
#include "research/cmd/dovreld/frame/term_config.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace dovrel::dovreld {
namespace {

using namespace std::chrono_literals;
using base::Quote;

// The installation keeps its default gateway token beside its other tokens; sessions get it when
// a gateway is configured without a token of its own.
constexpr std::string_view kGatewayTokenFile = "etc/model-gateway-token";
constexpr size_t kMaxTokenFile = 64 * 1024;

// Reads a whole number of at least min; def when unset.
base::Result<int64_t> Number(const Lookup& lookup, std::string_view name, int64_t def, int64_t min,
                             std::string_view rule) {
  // An empty value counts as unset and gives def, which is not checked against min. Unparsable
  // text and a number that is too small share one message: "0" with min 1 gives
  // DOVREL_SESSION_LIMIT "0" is not a positive number.
  std::string v = Setting(lookup, name);
  if (v.empty()) return def;
  base::Result<int64_t> n = base::Atoi(v);
  if (!n || *n < min) return base::Fail(fmt::format("{} {} {}", name, Quote(v), rule));
  return *n;
}

// A failed read gives an empty token, not an error, so a gateway may run without one. Trimming
// drops the newline that usually ends such a file.
std::string DefaultGatewayToken(const std::string& root) {
  base::Result<std::string> data = base::ReadFileLimited(base::Join(root, kGatewayTokenFile), kMaxTokenFile);
  return data ? std::string(base::TrimSpace(*data)) : std::string();
}

// Widens before multiplying, so the product is computed in 64 bits; nanoseconds since the epoch
// fit there until the year 2262.
int64_t Nanos(const struct timespec& ts) { return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec; }

}  // namespace

std::string termConfig::LabBin() const { return base::Join(BinDir, "lab"); }

base::Result<Loaded<termConfig>> loadTermConfig(const Lookup& lookup, const workConfig* work) {
  // Must come before work is dereferenced. No setting is read on this path, so a bad value goes
  // unreported while the terminal is off.
  if (work == nullptr) return Loaded<termConfig>::Off("terminal disabled: work copies not configured");
  const std::string& root = work->TeamRoot;
  termConfig t;
  auto or_default = [&](std::string_view name, std::string def) {
    std::string v = Setting(lookup, name);
    return v.empty() ? def : v;
  };
  t.ClaudeBin = or_default("DOVREL_CLAUDE_BIN", base::Join({root, "bin", "claude"}));
  t.BinDir = or_default("DOVREL_BIN_DIR", base::Join(root, "bin"));
  t.GatewayURL = std::string(base::TrimRight(Setting(lookup, "DOVREL_MODEL_GATEWAY_URL"), "/"));
  // The default is an argument and so is evaluated first: the token file is read even when the
  // variable is set. Without a gateway, neither source is used.
  if (!t.GatewayURL.empty()) t.GatewayToken = or_default("DOVREL_MODEL_GATEWAY_TOKEN", DefaultGatewayToken(root));
  t.SocketDir = or_default("DOVREL_SESSION_SOCKET_DIR", fmt::format("/run/user/{}/dovrel-sessions", ::getuid()));
  t.SystemdRun = or_default("DOVREL_SYSTEMD_RUN", "systemd-run");
  t.Systemctl = or_default("DOVREL_SYSTEMCTL", "systemctl");

  base::Result<int64_t> limit = Number(lookup, "DOVREL_SESSION_LIMIT", 8, 1, "is not a positive number");
  if (!limit) return base::Fail(limit.error());
  t.Limit = *limit;
  t.Idle = 168h;
  if (std::string v = Setting(lookup, "DOVREL_SESSION_IDLE"); !v.empty()) {
    base::Result<base::Duration> d = base::ParseDuration(v);
    // A failed parse is tested first, so *d is read only when there is a duration.
    if (!d || *d < 1s) return base::Fail(fmt::format("DOVREL_SESSION_IDLE {} is not a duration of at least 1s", Quote(v)));
    t.Idle = *d;
  }
  struct NumberRule {
    std::string_view name;
    int64_t* field;
    int64_t def, min;
    std::string_view rule;
  };
  // Each row points into t, so the loop below stores straight into the settings, and t must stay
  // in place until it ends. The shifts give 1048576, 4194304, 8388608 and 20971520 bytes. The
  // first bad row in this order is the one reported.
  const NumberRule sizes[] = {
      {"DOVREL_SESSION_BUFFER", &t.Buffer, 1 << 20, 1024, "is not a number of at least 1024 bytes"},
      {"DOVREL_SESSION_CLIENT_QUEUE", &t.ClientQueue, 4 << 20, 65536, "is not a number of at least 65536 bytes"},
      {"DOVREL_RECORD_LIMIT", &t.RecordLimit, 8 << 20, 65536, "is not a number of at least 65536 bytes"},
      {"DOVREL_PASTE_MAX_BYTES", &t.PasteMax, 20 << 20, 1024, "is not a number of at least 1024 bytes"},
  };
  for (const NumberRule& r : sizes) {
    base::Result<int64_t> n = Number(lookup, r.name, r.def, r.min, r.rule);
    if (!n) return base::Fail(n.error());
    *r.field = *n;
  }

  // These checks run on the final values, so a default built from a relative team root is rejected
  // as well.
  if (!t.ClaudeBin.starts_with('/')) return base::Fail(fmt::format("DOVREL_CLAUDE_BIN {} must be an absolute path", Quote(t.ClaudeBin)));
  if (!t.BinDir.starts_with('/')) return base::Fail(fmt::format("DOVREL_BIN_DIR {} must be an absolute path", Quote(t.BinDir)));
  if (!t.SocketDir.starts_with('/')) {
    return base::Fail(fmt::format("DOVREL_SESSION_SOCKET_DIR {} must be an absolute path", Quote(t.SocketDir)));
  }
  // Cleaning comes before measuring, so a trailing slash costs nothing: 56 bytes plus "/" still
  // pass.
  t.SocketDir = base::Clean(t.SocketDir);
  if (t.SocketDir.size() > kMaxSocketDir) {
    return base::Fail(fmt::format("DOVREL_SESSION_SOCKET_DIR {} is longer than {} bytes (Unix socket paths are limited)",
                                  Quote(t.SocketDir), kMaxSocketDir));
  }
  if (!t.GatewayURL.empty()) {
    if (auto u = parseHTTPURL(t.GatewayURL); !u) return base::Fail(base::Error::Wrap(u.error(), "DOVREL_MODEL_GATEWAY_URL"));
  }

  // With proc units neither program is looked up, and both names stay as configured.
  if (!work->Units.Proc) {
    // The search uses PATH from lookup, not from the process environment, which lets tests supply
    // their own.
    const std::string path = lookup("PATH").value_or("");
    base::Result<std::string> run = base::LookPath(t.SystemdRun, path);
    if (!run) {
      // A machine without systemd-run turns the terminal off and start-up goes on, unlike a bad
      // value.
      return Loaded<termConfig>::Off("terminal disabled: " + t.SystemdRun +
                                     " not found (DOVREL_SYSTEMD_RUN; sessions run in user units)");
    }
    t.SystemdRun = *run;
    // Not finding systemctl is tolerated: the configured name is kept.
    if (base::Result<std::string> ctl = base::LookPath(t.Systemctl, path)) t.Systemctl = *ctl;
  }
  return Loaded<termConfig>::On(std::move(t));
}

void logTermConfig(const base::Logger& log, const Loaded<termConfig>& term, const workConfig* work) {
  if (!term.settings) {
    log.Info(term.reason);
    return;
  }
  const termConfig& t = *term.settings;
  const std::string holder = t.LabBin();
  const std::string units = work != nullptr && work->Units.Proc ? "proc " + work->Units.Proc->Dir : "systemd";
  // GatewayToken must stay out of this list, since it is a secret.
  log.Info("terminal enabled", {{"claude", t.ClaudeBin},
                                {"gateway", t.GatewayURL},
                                {"limit", t.Limit},
                                {"idle", t.Idle},
                                {"record_limit", t.RecordLimit},
                                {"socket_dir", t.SocketDir},
                                {"holder", holder},
                                {"units", units},
                                {"systemd_run", t.SystemdRun}});
  // Only a warning: the terminal stays enabled although its holder cannot start yet.
  if (!isExecutable(holder)) {
    log.Warn("terminal: lab is not an executable file; sessions will fail to start", {{"bin", holder}});
  }
}

bool isExecutable(std::string_view path) {
  base::Result<struct stat> st = base::Stat(path);
  // One execute bit is enough, whoever it is for: mode 0610 masks to 0010 and passes, even if this
  // process may not run the file.
  return st && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0;
}

std::vector<std::string> devEnv(std::string_view root) {
  // The opt/bin directory stands for the whole tool chain; whether opt/playwright exists is not
  // checked.
  if (!base::IsDir(base::Join({root, "opt", "bin"}))) return {};
  return {"PLAYWRIGHT_BROWSERS_PATH=" + base::Join({root, "opt", "playwright"}), "COREPACK_ENABLE_DOWNLOAD_PROMPT=0"};
}

templates::DevData devData(std::string_view root) {
  std::string dir = base::Join({root, "opt", "bin"});
  if (!base::IsDir(dir)) return {};
  return {.ToolDir = dir};
}

fileStamp stampOf(const struct stat& st) {
  return fileStamp{static_cast<int64_t>(st.st_size), Nanos(st.st_mtim), Nanos(st.st_ctim),
                   static_cast<uint64_t>(st.st_ino)};
}

}  // namespace dovrel::dovreld
