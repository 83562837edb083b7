// githost -addr HOST:PORT -root DIR [-token-file FILE] [-repo OWNER/NAME]...: runs the Git host
// stand-in in the foreground for trying the service by hand. Each -repo is made (one commit on
// main) unless DIR holds it already; the host's token goes into FILE (mode 0600), where the
// service reads its Gitea token. SIGINT or SIGTERM stops it.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "testkit/githost/githost.h"

namespace {

int fail(const std::string& msg) {
  std::fprintf(stderr, "githost: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0", root, tokenFile;
  std::vector<std::string> repos;
  base::FlagSet flags("githost");
  flags.StringVar(&addr, "addr", addr, "address to listen on");
  flags.StringVar(&root, "root", "", "folder of the bare repositories");
  flags.StringVar(&tokenFile, "token-file", "", "file to write the host's token to");
  flags.Func("repo", "OWNER/NAME of a repository to make (repeatable)", [&](std::string_view v) -> base::Status {
    repos.emplace_back(v);
    return base::Ok();
  });
  if (base::Status st = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) return 2;
  if (root.empty()) return fail("-root is required");

  // Signals are taken by sigwait below, so they must be blocked before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (base::Status st = base::MkdirAll(root, 0755); !st) return fail(st.error().message());
  testkit::githost::Host::Options opts;
  opts.addr = addr;
  auto host = testkit::githost::Host::Start(root, opts);
  if (!host) return fail(host.error().message());
  for (const std::string& repo : repos) {
    const size_t slash = repo.find('/');
    if (slash == std::string::npos) return fail("-repo " + repo + " is not OWNER/NAME");
    const std::string owner = repo.substr(0, slash), name = repo.substr(slash + 1);
    if (base::Lstat((*host)->RepoDir(owner, name))) continue;
    if (base::Status st = (*host)->CreateRepo(owner, name); !st) return fail(st.error().message());
  }
  if (!tokenFile.empty()) {
    if (base::Status st = base::WriteFileAtomic(tokenFile, (*host)->options().token + "\n", 0600); !st) {
      return fail(st.error().message());
    }
  }
  std::printf("githost on %s\n", (*host)->URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
