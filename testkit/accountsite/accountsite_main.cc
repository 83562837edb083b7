// accountsite: our stand-in for the account site, serving one signing key.
//
// Usage: accountsite [-addr 127.0.0.1:0] [-machine ID] [-subject SUB] [-token FILE]
//
// It serves discovery and the key set on a loopback address and logs its URL (the issuer). With
// -token, a machine token for -machine and -subject, valid for a day, is written to FILE (mode
// 0600), never to the output. It serves until SIGINT or SIGTERM.
#include <signal.h>

#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/url.h"
#include "testkit/accountsite/accountsite.h"

int main(int argc, char** argv) {
  std::string addr, machine, subject, token;
  base::FlagSet flags("accountsite");
  flags.StringVar(&addr, "addr", "127.0.0.1:0", "loopback `address` to listen on");
  flags.StringVar(&machine, "machine", "machine-1", "machine `id` the token is for");
  flags.StringVar(&subject, "subject", "account-1", "account `subject` that owns the machine");
  flags.StringVar(&token, "token", "", "`file` to write a machine token to");
  if (auto s = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !s) {
    return s.error().Is(base::kFlagHelp) ? 0 : 2;
  }
  base::Logger log;
  // The stand-in signs tokens for anyone who asks: keep it on loopback.
  auto hp = base::SplitHostPort(addr);
  auto ip = hp ? base::ParseIP(hp->host) : std::nullopt;
  if (!ip || !ip->IsLoopback()) {
    log.Error("address must be a loopback IP address", {{"addr", addr}});
    return 2;
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  testkit::accountsite::Site site({.addr = addr});
  site.AddKey("k1");
  if (auto s = site.Start(); !s) {
    log.Error("cannot listen", {{"addr", addr}, {"err", s.error().message()}});
    return 1;
  }
  if (!token.empty()) {
    std::string t = site.MachineToken("k1", machine, subject, std::chrono::hours(24)) + "\n";
    if (auto s = base::WriteFileAtomic(token, t, 0600); !s) {
      log.Error("cannot write the token", {{"path", token}, {"err", s.error().message()}});
      return 1;
    }
  }
  log.Info("account site serving", {{"url", site.URL()}, {"machine", machine}, {"subject", subject}});
  int sig = 0;
  sigwait(&stop, &sig);
  site.Stop();
  return 0;
}
