// fakerental: our stand-in for the GPU rental service, for `make run` and for trying GPU
// machines by hand.
//
// Usage: fakerental [-addr 127.0.0.1:8093] -token-file FILE [-ssh HOST:PORT] [-password P]
//
// The token is read from FILE; when the file is missing or blank a random token is written there
// (mode 0600), so dovreld pointed at the same file (DOVREL_AUTODL_TOKEN_FILE) is accepted. New
// machines are reached over SSH at -ssh with root password -password (a GPU machine stand-in
// listening there, say). It serves until SIGINT or SIGTERM.
#include <signal.h>

#include <string>

#include "base/files.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "testkit/fakerental/fakerental.h"

int main(int argc, char** argv) {
  std::string addr, tokenFile, ssh, password;
  base::FlagSet flags("fakerental");
  flags.StringVar(&addr, "addr", "127.0.0.1:8093", "loopback `address` to listen on");
  flags.StringVar(&tokenFile, "token-file", "", "`file` holding the accepted token (made when missing)");
  flags.StringVar(&ssh, "ssh", "127.0.0.1:22", "`host:port` where new machines are reached");
  flags.StringVar(&password, "password", "rental-root", "root `password` of new machines");
  if (auto s = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !s) {
    return s.error().Is(base::kFlagHelp) ? 0 : 2;
  }
  base::Logger log;
  // The stand-in accepts anyone who reaches it: keep it on loopback.
  auto hp = base::SplitHostPort(addr);
  if (!hp) {
    log.Error("address must be on loopback", {{"addr", addr}});
    return 2;
  }
  auto ip = base::ParseIP(hp->host);
  if (!ip || !ip->IsLoopback()) {
    log.Error("address must be on loopback", {{"addr", addr}});
    return 2;
  }
  auto sshAt = base::SplitHostPort(ssh);
  if (!sshAt) {
    log.Error("bad -ssh", {{"ssh", ssh}});
    return 2;
  }
  base::Result<int64_t> sshPort = base::Atoi(sshAt->port);
  if (!sshPort) {
    log.Error("bad -ssh", {{"ssh", ssh}});
    return 2;
  }
  if (tokenFile.empty()) {
    log.Error("-token-file is required");
    return 2;
  }
  std::string token;
  if (auto text = base::ReadRegularFile(tokenFile)) token = std::string(base::TrimSpace(*text));
  if (token.empty()) {
    token = base::RandomHex(16);
    if (auto st = base::WriteFileAtomic(tokenFile, token + "\n", 0600); !st) {
      log.Error("cannot write token file", {{"path", tokenFile}, {"err", st.error()}});
      return 1;
    }
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  testkit::fakerental::Rental rental({.token = token}, addr);
  rental.SetDefaultSSH(sshAt->host, static_cast<int>(*sshPort), password);
  log.Info("fakerental listening", {{"url", rental.URL()}, {"token_file", tokenFile}});
  int sig = 0;
  sigwait(&stop, &sig);
  log.Info("fakerental stopping");
  return 0;
}
