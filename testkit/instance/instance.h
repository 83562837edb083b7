// Package testkit::instance: a complete install of the instance for tests and `make run`, made of
// our real programs and stand-ins for the outside ones.
//
// The install home holds what a release holds: lumbrant, lumbrantd, dovreld and lab of this build
// (linked), Debian's PostgreSQL programs (pgsql/bin links to them), Node (node/bin/node), and
// stand-ins for the rest: the platform server (bin/server runs fakeplatform in its instance mode),
// its migrations (bin/migrate, which records one migration in the real database), the web front end
// (web/apps/web/server.js under Node), the agent daemon (bin/talvora, Node again), Gitea
// (gitea/gitea is fakegitea) and a placeholder frp client. Programs are linked, not copied, so
// lumbrant must be told its home with LUMBRANT_HOME.
//
// Functions may be called from several threads for different homes.
#pragma once

#include <string>

#include "base/error.h"

namespace testkit::instance {

// Lays out an install at home (made when missing), taking this build's programs from bin_dir.
// Fails when PostgreSQL or Node is not installed.
base::Status MakeInstall(const std::string& home, const std::string& bin_dir);

}  // namespace testkit::instance
