// The settings every command starts from.
#include "base/files.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/frame.h"
#include "selfhost/internal/remote/cert.h"
#include "selfhost/internal/version/version.h"

namespace lumbrant::cli {

// Reads config.json and fills the gaps with defaults in memory; nothing is written back here. A
// missing file means a fresh install, while any other read error fails, so that a damaged file is
// not taken for a new machine.
base::Result<Loaded> load(const App& app) {
  Loaded l;
  l.layout.Home = product::DefaultHome(app.env, app.program);
  auto config = product::LoadConfig(l.layout.ConfigPath());
  if (config) {
    l.config = std::move(*config);
  } else if (config.error().Is(base::kNotExist)) {
    l.fresh = true;
  } else {
    return base::Fail(config.error());
  }
  product::Config& c = l.config;
  if (c.data.empty()) c.data = product::DefaultData(app.env);
  if (c.site.empty()) c.site = version::DefaultSite();
  // The environment wins over the stored site and is taken as given apart from trailing slashes;
  // the legacy mapping applies only without it.
  if (std::string site = app.env.Get("LUMBRANT_ACCOUNT_SITE"); !site.empty()) {
    c.site = std::string(base::TrimRight(site, "/"));
  } else if (auto target = product::LegacyTarget(app.env, c.site)) {
    c.site = *target;
  }
  if (c.workspace.empty()) c.workspace = std::string(product::kDefaultWorkspace);
  if (c.name.empty()) c.name = product::HostName();
  l.layout.Data = c.data;
  // An install that had a machine certificate before remote_off existed had remote access and
  // turned it off again.
  if (!l.fresh && !c.remote && !c.remote_off && base::Stat(remote::CertIn(l.layout.System()).ChainPath)) {
    c.remote_off = true;
  }
  return l;
}

// The directory recorded at the last start wins, because the running instance's socket is there;
// the tier decides only when none is recorded.
base::Result<std::string> runDir(const App& app, const product::Config& config) {
  if (!config.run_dir.empty()) return config.run_dir;
  return product::RunDir(app.env, config.tier == "A");
}

}  // namespace lumbrant::cli
