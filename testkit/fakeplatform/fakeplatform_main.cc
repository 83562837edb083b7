// fakeplatform: our stand-in for the Talvora platform server, seeded as the local default.
//
// Usage: fakeplatform [-addr 127.0.0.1:8091] [-workspace dev] [-prefix DEV] [-credentials FILE]
//        fakeplatform -instance [-workspace dev] [-prefix DEV] [-credentials FILE]
//
// The service key comes from FAKEPLATFORM_SERVICE_KEY (a random one when unset). With -instance it
// stands in for an instance's platform server, configured as the instance configures it: the
// address from HOST and PORT, the service key from DOVREL_SERVICE_KEY, the loopback login's key
// from LUMBRANT_ENTRY_KEY; the seeded owner is the instance's owner. The seeded ids,
// tokens, login cookie and the service key are written to FILE (mode 0600) for the scripts that
// call the local default, never to the output. It serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/url.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace {

// The fake holds no real account, yet it answers anyone who reaches it: keep it on loopback.
bool loopbackAddr(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return false;
  if (hp->host == "localhost") return true;
  auto ip = base::ParseIP(hp->host);
  return ip && ip->IsLoopback();
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr, slug, prefix, credentials;
  bool instance = false;
  base::FlagSet flags("fakeplatform");
  flags.BoolVar(&instance, "instance", false, "serve as an instance's platform server (see the program's comment)");
  flags.StringVar(&addr, "addr", "127.0.0.1:8091", "loopback `address` to listen on");
  flags.StringVar(&slug, "workspace", "dev", "`slug` of the seeded workspace");
  flags.StringVar(&prefix, "prefix", "DEV", "issue `prefix` of the seeded workspace");
  flags.StringVar(&credentials, "credentials", "", "`file` to write the seeded credentials to");
  if (auto s = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !s) {
    return s.error().Is(base::kFlagHelp) ? 0 : 2;
  }
  base::Logger log;
  const char* key = std::getenv("FAKEPLATFORM_SERVICE_KEY");
  std::string service_key = key != nullptr ? key : "";
  std::string entry_key;
  if (instance) {
    const char* host = std::getenv("HOST");
    const char* port = std::getenv("PORT");
    addr = std::string(host != nullptr ? host : "127.0.0.1") + ":" + (port != nullptr ? port : "0");
    const char* k = std::getenv("DOVREL_SERVICE_KEY");
    service_key = k != nullptr ? k : "";
    const char* e = std::getenv("LUMBRANT_ENTRY_KEY");
    entry_key = e != nullptr ? e : "";
  }
  if (!loopbackAddr(addr)) {
    log.Error("address must be on loopback", {{"addr", addr}});
    return 2;
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  testkit::fakeplatform::Platform::Options options;
  options.addr = addr;
  options.service_key = !service_key.empty() ? service_key : base::RandomHex(24);
  options.entry_key = entry_key;
  testkit::fakeplatform::Platform platform(options);
  auto seeded = testkit::fakeplatform::SeedLocal(platform, slug, prefix);
  if (instance) platform.SetInstanceOwner(seeded.owner.id);
  if (!credentials.empty()) {
    auto j = testkit::fakeplatform::SeededJSON(seeded);
    j["service_key"] = options.service_key;
    auto text = base::MarshalJSON(j, base::kJSONFile);
    if (auto s = base::WriteFileAtomic(credentials, *text, 0600); !s) {
      log.Error("cannot write credentials", {{"path", credentials}, {"err", s.error().message()}});
      return 1;
    }
  }
  if (auto s = platform.Start(); !s) {
    log.Error("cannot listen", {{"addr", addr}, {"err", s.error().message()}});
    return 1;
  }
  log.Info("fake platform serving", {{"url", platform.URL()}, {"workspace", slug}});
  int sig = 0;
  sigwait(&stop, &sig);
  log.Info("fake platform stopping");
  platform.Stop();
  return 0;
}
