/*
 * Builds the daemon's configuration from named settings obtained through a lookup function. The
 * listen address and the backend are required, while timeouts and limits have defaults. Each
 * optional feature loads as either its settings or a reason for being off, and an error from any
 * loader ends the whole load. Work settings are loaded first because the terminal, run, GPU and
 * preview loaders receive them. The run mode is settled last, when both the run and the GPU
 * settings are known.
 */
#include "research/cmd/dovreld/frame/config.h"

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/strings.h"

namespace dovrel::dovreld {

using namespace std::chrono_literals;

namespace {

base::Status loadAddr(const Lookup& lookup, config& c) {
  c.Addr = Setting(lookup, "DOVRELD_ADDR");
  if (c.Addr.empty()) return base::Fail("DOVRELD_ADDR is required");
  base::Result<base::HostPort> hp = base::SplitHostPort(c.Addr);
  if (!hp) return base::Fail(base::Error::Wrap(hp.error(), "DOVRELD_ADDR " + base::Quote(c.Addr)));
  std::optional<base::IP> ip = base::ParseIP(hp->host);
  if (!ip || !ip->IsLoopback()) {
    return base::Fail(fmt::format("DOVRELD_ADDR {} must be a loopback IP address", base::Quote(c.Addr)));
  }
  return base::Ok();
}

base::Status loadBackend(const Lookup& lookup, config& c) {
  std::string v = Setting(lookup, "TALVORA_BACKEND");
  if (v.empty()) return base::Fail("TALVORA_BACKEND is required");
  if (v.find("://") == std::string::npos) v = "http://" + v;
  base::Result<base::URL> u = parseHTTPURL(v);
  if (!u) return base::Fail(fmt::format("TALVORA_BACKEND {} is not a valid http(s) address", base::Quote(v)));
  c.TalvoraBackend = *u;
  c.TalvoraBackend.scheme = base::ToLower(c.TalvoraBackend.scheme);
  // Trailing slashes go, so "/base/" becomes "/base" and a path that starts with a slash can be
  // appended without doubling it. The raw path is trimmed the same way to keep both forms in
  // agreement.
  c.TalvoraBackend.path = std::string(base::TrimRight(c.TalvoraBackend.path, "/"));
  if (!c.TalvoraBackend.raw_path.empty()) {
    c.TalvoraBackend.raw_path = std::string(base::TrimRight(c.TalvoraBackend.raw_path, "/"));
  }
  return base::Ok();
}

// Settles the mode of new runs against the GPU feature, and gives runs the GPU machines' data
// root so that both use one.
void settleRunMode(config& c) {
  // Needs the final state of both Runs and Gpu. Without runs there is nothing to settle, and the
  // note stays as it was.
  if (!c.Runs) return;
  RunMode mode = effectiveRunMode(c.Runs->ModeAsked, c.Gpu.has_value());
  c.Runs->Mode = mode.Mode;
  c.RunsModeNote = mode.Note;
  if (c.Gpu) c.Runs->DataRoot = c.Gpu->DataRoot;
}

// Reads the positive duration named name into out, which keeps its value when the name is unset.
base::Status positiveDuration(const Lookup& lookup, std::string_view name, base::Duration& out) {
  std::string v = Setting(lookup, name);
  if (v.empty()) return base::Ok();
  base::Result<base::Duration> d = base::ParseDuration(v);
  // The parse result is tested first, because *d may be read only when parsing succeeded. Zero and
  // negative durations are refused like malformed text.
  if (!d || *d <= base::Duration::zero()) {
    return base::Fail(fmt::format("{} {} is not a positive duration", name, base::Quote(v)));
  }
  out = *d;
  return base::Ok();
}

// Stores a feature's settings or its reason.
template <typename T>
void store(Loaded<T>&& loaded, std::optional<T>& settings, std::string& reason) {
  // Both parts are assigned together, so the reason always comes from the same load as the
  // settings.
  settings = std::move(loaded.settings);
  reason = std::move(loaded.reason);
}

}  // namespace

base::Result<config> loadConfig(const Lookup& lookup) {
  config c;
  if (base::Status st = loadAddr(lookup, c); !st) return base::Fail(st.error());
  if (base::Status st = loadBackend(lookup, c); !st) return base::Fail(st.error());

  // The default has to be in place before the call, since positiveDuration leaves it alone when
  // the setting is missing.
  c.UpstreamTimeout = 5s;
  if (base::Status st = positiveDuration(lookup, "DOVRELD_UPSTREAM_TIMEOUT", c.UpstreamTimeout); !st) return base::Fail(st.error());
  c.WriteTimeout = 60s;
  if (base::Status st = positiveDuration(lookup, "DOVRELD_WRITE_TIMEOUT", c.WriteTimeout); !st) return base::Fail(st.error());

  if (std::string v = Setting(lookup, "DOVRELD_BODY_SHARE"); !v.empty()) {
    // Parsed as decimal within 32 bits: 1 to 4294967295 is accepted, while 0, signs and larger
    // numbers stop the load. An unset value keeps the default of config.
    base::Result<uint64_t> n = base::ParseUint(v, 10, 32);
    if (!n || *n == 0) return base::Fail(fmt::format("DOVRELD_BODY_SHARE {} is not a positive number", base::Quote(v)));
    c.BodyShare = static_cast<size_t>(*n);
  }

  if (std::string v = Setting(lookup, "DOVRELD_HANDLER_SHARE"); !v.empty()) {
    base::Result<uint64_t> n = base::ParseUint(v, 10, 32);
    if (!n || *n == 0) {
      return base::Fail(fmt::format("DOVRELD_HANDLER_SHARE {} is not a positive number", base::Quote(v)));
    }
    c.HandlerShare = static_cast<size_t>(*n);
  }

  if (std::string v = Setting(lookup, "DOVRELD_MAX_CONNECTIONS"); !v.empty()) {
    base::Result<uint64_t> n = base::ParseUint(v, 10, 32);
    if (!n || *n == 0) {
      return base::Fail(fmt::format("DOVRELD_MAX_CONNECTIONS {} is not a positive number", base::Quote(v)));
    }
    c.MaxConnections = static_cast<size_t>(*n);
  }

  base::Result<Loaded<workConfig>> work = loadWorkConfig(lookup);
  if (!work) return base::Fail(work.error());
  store(std::move(*work), c.Work, c.WorkDisabled);
  // Points into c.Work, or is null when work copies are off. c.Work must not be reassigned while
  // the loaders below still use the pointer.
  const workConfig* w = c.Work ? &*c.Work : nullptr;

  base::Result<Loaded<termConfig>> term = loadTermConfig(lookup, w);
  if (!term) return base::Fail(term.error());
  store(std::move(*term), c.Term, c.TermDisabled);

  base::Result<Loaded<runConfig>> runs = loadRunConfig(lookup, w);
  if (!runs) return base::Fail(runs.error());
  store(std::move(*runs), c.Runs, c.RunsDisabled);

  base::Result<Loaded<gpuConfig>> gpu = loadGPUConfig(lookup, w);
  if (!gpu) return base::Fail(gpu.error());
  store(std::move(*gpu), c.Gpu, c.GpuDisabled);

  base::Result<Loaded<previewConfig>> preview = loadPreviewConfig(lookup, w);
  if (!preview) return base::Fail(preview.error());
  store(std::move(*preview), c.Preview, c.PreviewDisabled);

  base::Result<homeConfig> home = loadHomeConfig(lookup);
  if (!home) return base::Fail(home.error());
  c.Home = *home;

  // Has to follow the stores of Runs and Gpu: it reads whether Gpu is present and overwrites the
  // data root of the runs with that of the GPU settings.
  settleRunMode(c);
  return c;
}

// Text that names no known level falls back to info instead of failing.
base::Level logLevel(std::string_view text) { return base::ParseLevel(text).value_or(base::Level::kInfo); }

}  // namespace dovrel::dovreld
