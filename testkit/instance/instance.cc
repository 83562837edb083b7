/*
 * Builds an install tree under one home directory from links and small generated or embedded
 * files. MakeInstall first checks for PostgreSQL and Node, then links the programs through link,
 * then writes scripts and data through put. Both helpers make the parent directories they need.
 * The first failure ends the work and leaves what was already laid out in place.
 */
#include "testkit/instance/instance.h"

#include <unistd.h>

#include <span>
#include <string_view>

#include "base/embed.h"
#include "base/files.h"
#include "base/io.h"
#include "base/shell.h"
#include "testkit/pgsql/pgsql.h"

namespace testkit::instance {

std::span<const base::EmbeddedFile> standinFiles();

namespace {

// Removes what is at path first, because symlink fails on a name that exists; this lets a second
// run over the same home renew its links. The result of the removal is ignored, since a missing
// path is the usual case on a first run.
base::Status link(const std::string& target, const std::string& path) {
  if (auto s = base::MkdirAll(base::Dir(path), 0755); !s) return s;
  (void)base::Remove(path);
  if (::symlink(target.c_str(), path.c_str()) != 0) return base::Fail(base::LinkError("symlink", target, path, errno));
  return base::Ok();
}

base::Status put(const std::string& path, std::string_view text, mode_t mode) {
  if (auto s = base::MkdirAll(base::Dir(path), 0755); !s) return s;
  return base::WriteFileAtomic(path, text, mode);
}

// Matches the whole embedded path. An unknown name gives an empty view and no error, so the names
// in the table below must agree with the embedded ones.
std::string_view embedded(std::string_view name) {
  for (const auto& f : standinFiles()) {
    if (f.path == name) return f.data;
  }
  return {};
}

}  // namespace

base::Status MakeInstall(const std::string& home, const std::string& bin_dir) {
  const std::string pg = pgsql::BinDir();
  if (pg.empty()) return base::Fail("no PostgreSQL server under /usr/lib/postgresql");
  if (::access("/usr/bin/node", X_OK) != 0) return base::Fail("no /usr/bin/node");
  auto at = [&](std::string_view rel) { return base::Join(home, rel); };

  for (auto program : {"lumbrant", "lumbrantd", "dovreld", "lab"}) {
    if (auto s = link(base::Join(bin_dir, program), at(std::string("bin/") + program)); !s) return s;
  }
  // The whole directory of server programs is one link, so pgsql itself stays a real directory
  // with room for lib beside it.
  if (auto s = link(pg, at("pgsql/bin")); !s) return s;
  if (auto s = base::MkdirAll(at("pgsql/lib"), 0755); !s) return s;
  if (auto s = link("/usr/bin/node", at("node/bin/node")); !s) return s;
  if (auto s = link(base::Join(bin_dir, "fakegitea"), at("gitea/gitea")); !s) return s;

  // The platform server keeps its seeded credentials beside the install's private state.
  std::string server = "#!/bin/sh\nexec " + base::ShellQuote(base::Join(bin_dir, "fakeplatform")) +
                       " -instance -workspace lumbrant -prefix LAB -credentials \"$LUMBRANT_ROOT/.system/platform.json\"\n";
  // The script works out the home from its own path when it runs: started as /tmp/h/bin/talvora,
  // it gets /tmp/h. The server script above has the path under bin_dir written into it instead,
  // and leaves LUMBRANT_ROOT for the shell to expand at run time.
  std::string talvora = "#!/bin/sh\nhome=$(cd \"$(dirname \"$0\")/..\" && pwd)\n"
                        "exec \"$home/node/bin/node\" \"$home/share/standin/talvora.js\" \"$@\"\n";
  // text is only a view, so the two script strings must outlive this table. Files that are run as
  // programs get 0755, and those that another program reads get 0644.
  const struct {
    std::string path;
    std::string_view text;
    mode_t mode;
  } files[] = {
      {"bin/server", server, 0755},
      {"bin/talvora", talvora, 0755},
      {"bin/migrate", embedded("migrate"), 0755},
      {"web/apps/web/server.js", embedded("server.js"), 0644},
      {"share/standin/talvora.js", embedded("talvora.js"), 0644},
      {"share/gitea-app.ini.tmpl", embedded("gitea-app.ini.tmpl"), 0644},
      {"frp/frpc", embedded("frpc"), 0755},
      {"migrations/001_init.up.sql", embedded("001_init.up.sql"), 0644},
  };
  for (const auto& f : files) {
    if (auto s = put(at(f.path), f.text, f.mode); !s) return s;
  }
  return base::Ok();
}

}  // namespace testkit::instance
