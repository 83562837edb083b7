/*
 * Finds the installed PostgreSQL server and makes clusters by copying a template kept in the
 * temporary directory. MakeCluster holds a file lock while it checks the template, builds it if
 * needed and copies it. The user rule runs through all of it: as root, initdb runs through the
 * AsUser prefix in a directory that UserDir has handed to that user; otherwise both stay with the
 * current user.
 */
#include "testkit/pgsql/pgsql.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"

namespace testkit::pgsql {

namespace {

constexpr uid_t kNobody = 65534;

bool root() { return ::geteuid() == 0; }

uid_t userId() { return root() ? kNobody : ::geteuid(); }

// Gives the command a fixed small environment, so settings of the calling shell do not reach it.
// On failure the command's combined output, when there is a result, is added to the message.
base::Status run(std::vector<std::string> argv) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  spec.stdout_to = base::Output::Combined();
  spec.stderr_to = base::Output::Combined();
  auto r = base::Run(base::Context::Background(), spec);
  if (!r) {
    const auto* res = r.error().As<base::ProcessResult>();
    return base::Fail(r.error().message() + (res ? ": " + res->combined : std::string()));
  }
  return base::Ok();
}

}  // namespace

std::string BinDir() {
  auto versions = base::ReadDirNames("/usr/lib/postgresql");
  if (!versions) return "";
  std::string best;
  int best_major = 0;
  for (const auto& v : *versions) {
    int major = std::atoi(v.c_str());
    // Compares numbers, not text, by which "9" would beat "15". A name that does not start with a
    // number gives 0 and is passed over, as is a version without an executable postgres.
    if (major > best_major && ::access(("/usr/lib/postgresql/" + v + "/bin/postgres").c_str(), X_OK) == 0) {
      best_major = major;
      best = "/usr/lib/postgresql/" + v + "/bin";
    }
  }
  return best;
}

std::vector<std::string> AsUser() {
  if (!root()) return {};
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
          "--regid=" + std::to_string(kNobody), "--clear-groups"};
}

base::Status UserDir(const std::string& dir) {
  if (auto s = base::Mkdir(dir, 0700); !s) return s;
  if (root() && ::chown(dir.c_str(), kNobody, kNobody) != 0) {
    return base::Fail(base::PathError("chown", dir, errno));
  }
  return base::Ok();
}

base::Status MakeCluster(const std::string& dir) {
  const std::string bin = BinDir();
  if (bin.empty()) return base::Fail("no PostgreSQL server under /usr/lib/postgresql");
  // The user id and the server version are part of the name, as in dovrel-pgtemplate-1000-15, so
  // clusters of different versions or users are not mixed.
  const std::string tmpl = base::TempDir() + "/dovrel-pgtemplate-" + std::to_string(::geteuid()) +
                           "-" + base::Base(base::Dir(bin));
  auto lock = base::FileLock::Lock(tmpl + ".lock");
  if (!lock) return base::Fail(lock.error());
  // Lstat does not follow links, so a symlink under this name is refused too. As root, the
  // expected owner is kNobody, to whom UserDir gives the directory.
  if (auto st = base::Lstat(tmpl); st && (!S_ISDIR(st->st_mode) || st->st_uid != userId())) {
    return base::Fail(tmpl + " is not a directory of the test user");
  }
  if (::access((tmpl + "/data/PG_VERSION").c_str(), F_OK) != 0) {
    (void)base::RemoveAll(tmpl);
    if (auto s = UserDir(tmpl); !s) return s;
    std::vector<std::string> argv = AsUser();
    for (const std::string& a : std::vector<std::string>{bin + "/initdb", "-D", tmpl + "/data.new", "-U", "lumbrant",
                          "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"}) {
      argv.push_back(a);
    }
    if (auto s = run(argv); !s) return s;
    // The data directory gets its final name only after initdb succeeded. A broken-off run leaves
    // at most data.new, and the next call, finding no data/PG_VERSION, removes the template and
    // starts again.
    if (auto s = base::Rename(tmpl + "/data.new", tmpl + "/data"); !s) return s;
  }
  // Runs without the AsUser prefix: -a keeps the owner of the template's files when root copies
  // them. If dir existed, cp would put the copy in dir/data instead.
  return run({"/bin/cp", "-a", tmpl + "/data", dir});
}

}  // namespace testkit::pgsql
