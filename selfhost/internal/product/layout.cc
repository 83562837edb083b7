/*
 * Derives the install's paths from three roots: Home for the release and its settings, Data for
 * state, and Run for the control socket. The path methods only join strings, so a returned path
 * need not exist. State files go through Sys, which keeps them together under the .system
 * directory of Data. Missing is the one method that looks at the disk.
 */
#include "base/files.h"
#include "selfhost/internal/product/product.h"

namespace lumbrant::product {

std::string Layout::Bin(std::string_view name) const { return base::Join({Home, "bin", name}); }
std::string Layout::ConfigPath() const { return base::Join(Home, "config.json"); }
std::string Layout::CredentialsPath() const { return base::Join(Home, "credentials.json"); }
std::string Layout::MachineIDPath() const { return base::Join(Home, "machine-id"); }
std::string Layout::System() const { return base::Join(Data, ".system"); }

// Appends the parts one by one: with Data "/d", Sys({"log"}) gives "/d/.system/log". An empty list
// gives System() itself.
std::string Layout::Sys(std::initializer_list<std::string_view> parts) const {
  std::string path = System();
  for (auto p : parts) path = base::Join(path, p);
  return path;
}

std::string Layout::InstancePath() const { return Sys({"instance.json"}); }
std::string Layout::LogDir() const { return Sys({"log"}); }
std::string Layout::UnitsDir() const { return Sys({"units"}); }
std::string Layout::UpdateStatePath() const { return Sys({"update.json"}); }
std::string Layout::Control() const { return base::Join(Run, "lumbrantd.sock"); }

// Returns full paths under Home, not the short names of the list; an empty result means that each
// listed file was found. A file newly required by the release has to be added to the list to be
// noticed.
std::vector<std::string> Layout::Missing() const {
  // The release's files, in the order the message lists them.
  static constexpr std::string_view kFiles[] = {
      "bin/lumbrantd",      "bin/server",          "bin/migrate",
      "bin/dovreld",        "bin/lab",             "bin/talvora",
      "node/bin/node",      "web/apps/web/server.js", "pgsql/bin/postgres",
      "gitea/gitea",        "share/gitea-app.ini.tmpl", "frp/frpc",
      "migrations/001_init.up.sql",
  };
  std::vector<std::string> missing;
  for (auto f : kFiles) {
    std::string path = base::Join(Home, f);
    if (!IsFile(path)) missing.push_back(std::move(path));
  }
  return missing;
}

}  // namespace lumbrant::product
