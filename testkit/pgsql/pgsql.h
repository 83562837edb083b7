// A real PostgreSQL for tests: Debian's server run as an unprivileged user.
//
// Making a database cluster (initdb) takes seconds, so the first test on a machine makes a
// template cluster once (under a lock, in the temporary directory) and every test copies it.
// When the tests run as root, the server and its tools must run as another user: AsUser gives the
// command prefix for that (the user "nobody" through setpriv) and UserDir makes directories that
// user owns.
//
// Functions may be called from several threads and processes at once.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace testkit::pgsql {

// Returns the directory of PostgreSQL's server programs (/usr/lib/postgresql/<version>/bin,
// the newest one installed), or "" when there is none.
std::string BinDir();

// Returns the argument prefix that runs a program as the unprivileged user when this process is
// root, and nothing otherwise.
std::vector<std::string> AsUser();

// Creates dir (mode 0700) owned by the user that AsUser runs as.
base::Status UserDir(const std::string& dir);

// Makes a fresh database cluster at dir (which must not exist) with the database user
// "lumbrant" trusted on the socket, owned by the user that AsUser runs as.
base::Status MakeCluster(const std::string& dir);

}  // namespace testkit::pgsql
