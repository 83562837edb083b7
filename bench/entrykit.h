// The real lumbrantd's entry in front of a dovreld, for the benches that load the two together:
// the instance file (the entry bound to the account of the account-site stand-in, the stand-in
// platform as backend, the upstream stand-in as the web front end) and the start of lumbrantd
// with it. Header-only; a bench that includes it links instance and testkit_accountsite.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/process.h"
#include "bench/benchkit.h"
#include "selfhost/cmd/lumbrantd/instance_testing.h"
#include "selfhost/internal/instance/instance.h"
#include "testkit/accountsite/accountsite.h"
#include "testkit/fakeplatform/fakeplatform.h"

namespace benchkit {

// Starts argv under taskset on cpus with a plain PATH and env added, its standard error (and
// output) appended to log; prints why and returns nothing when it cannot start.
inline std::optional<base::Process> StartLogged(const std::string& cpus, const std::vector<std::string>& argv,
                                                std::vector<std::string> env, const std::string& log) {
  base::Result<base::UniqueFd> out = base::Open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!out) return std::nullopt;
  base::ProcessSpec spec;
  spec.argv = {"taskset", "-c", cpus};
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  spec.env = std::move(env);
  spec.env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  spec.stdout_to = base::Output::Fd(out->get());
  spec.stderr_to = base::Output::Fd(out->get());
  base::Result<base::Process> p = base::Process::Start(spec);
  if (!p) {
    std::printf("start %s: %s\n", argv[0].c_str(), p.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*p);
}

// Adds key k1 to site and starts it; returns the owner's machine token that the entry's gate of
// EntrySetup takes (machine-1 of account-1), valid for validFor, or "" when the site did not start.
inline std::string StartAccountSite(testkit::accountsite::Site& site, std::chrono::seconds validFor) {
  site.AddKey("k1");
  if (!site.Start()) return "";
  return site.MachineToken("k1", "machine-1", "account-1", validFor);
}

// Where and how the entry runs.
struct EntrySetup {
  std::string lumbrantd = DOVREL_BIN_DIR "/lumbrantd";  // the program
  std::string cpus;                                      // taskset list
  std::string dir;          // its instance file, state, service key and log (lumbrantd.log) go here
  std::string addr;         // the entry's listen address
  std::string dovreldAddr;  // the dovreld behind it
  std::vector<std::string> frontendArgs;  // more arguments for the front end's stand-in
};

// Writes dir/instance.json for the entry of e, bound to the account of site, with platform's
// instance owner made ownerID, starts lumbrantd with it and waits (up to a minute) until the entry
// answers for both the front end and dovreld; prints why and returns nothing when it does not.
inline std::optional<base::Process> StartEntry(const EntrySetup& e, const testkit::accountsite::Site& site,
                                               testkit::fakeplatform::Platform& platform,
                                               const std::string& ownerID) {
  lumbrant::instance::File f;
  f.state_dir = e.dir + "/state";
  if (!base::MkdirAll(f.state_dir, 0755)) return std::nullopt;
  f.entry.listen = {e.addr};
  f.entry.backend = platform.URL().substr(std::string("http://").size());
  f.entry.dovreld = e.dovreldAddr;
  f.entry.entry_key = "bench-entry-key";
  f.entry.loopback_key = "bench-loopback-key";
  f.entry.frontend = lumbrant::lumbrantd::testing::addUpstream(
      f, DOVREL_BIN_DIR, "frontend", "127.0.0.1:" + std::to_string(FreePort()), "/health");
  for (const std::string& a : e.frontendArgs) f.components.back().argv.push_back(a);
  if (!lumbrant::lumbrantd::testing::bindInstance(f, e.dir, e.addr, site, platform, ownerID)) return std::nullopt;
  const std::string instance = e.dir + "/instance.json";
  if (!lumbrant::instance::Save(instance, f)) return std::nullopt;
  std::optional<base::Process> p = StartLogged(e.cpus, {e.lumbrantd, "run", "--instance", instance}, {},
                                               e.dir + "/lumbrantd.log");
  if (!p) return std::nullopt;
  base::http::Client client(base::http::ClientOptions{.timeout = std::chrono::seconds(10), .env_proxy = false, .keep_alive = false});
  auto ok = [&](const std::string& target) {
    auto r = client.Do(base::Context::Background(), {.url = "http://" + e.addr + target});
    return r && r->status == 200;
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    if (ok("/bytes?n=1") && ok("/dovrel/healthz")) return p;
  }
  std::printf("lumbrantd's entry did not answer\n");
  (void)Stop(p);
  return std::nullopt;
}

}  // namespace benchkit
