// Settings of GPU machines rented from the rental service: the account's token, the region and
// names of new machines, limits and periods of the GPU loops, and the directories on the machines.
//
// GPU machines need work copies, a readable non-empty token file and the rsync and ssh programs;
// any of them missing switches the feature off with a reason. A bad value ends start-up with a
// message that names the variable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "research/cmd/dovreld/frame/settings.h"
#include "research/cmd/dovreld/frame/work_config.h"

namespace dovrel::sshx {
class Signer;
}

namespace dovrel::dovreld {

struct gpuConfig {
  std::string token;                        // secret: never logged
  std::string BaseURL;                      // without trailing slashes; empty: the client's default
  std::string Region;
  std::string RecordDir;                    // empty: no recording of exchanges
  std::string Prefix;                       // name prefix of machines and images made here
  std::vector<std::string> IgnorePrefixes;  // machines and images never reported as unclaimed
  int64_t MaxInstances = 30;
  int64_t MaxPerHolder = 10;
  base::Duration NoStockSkip{};
  base::Duration ReportInterval{};
  int64_t StaleDays = 10;
  std::string FakeNoStock;
  base::Duration Idle{};
  std::string IdleAction;                   // "power_off" or "release"
  std::string StateDir;                     // absolute, cleaned
  std::string DefaultImage;
  base::Duration BootTimeout{};
  base::Duration SSHTimeout{};
  base::Duration RemoteTimeout{};
  base::Duration RemoteTimeoutMax{};
  base::Duration PatrolInterval{};
  base::Duration ReconcileInterval{};
  double BalanceWarn = 100;
  std::string DataRoot;                     // clean absolute directory on the machines' shared disk
  base::Duration PushTimeout{};
  bool SaveImages = true;
  base::Duration ImageTimeout{};
  base::Duration EnvTimeout{};
  std::string CacheRoot;                    // empty: no package cache
  std::string SSHBin;                       // full path found at start
  std::string RsyncBin;                     // full path found at start
  std::shared_ptr<const sshx::Signer> Signer;  // the service's private key
  std::string PubKey;                       // its authorized-keys line, injected into machines

  // Returns Idle in whole minutes rounded up, at least 1 (new leases' idle minutes).
  int64_t IdleMinutes() const;
  // Returns the private key file given to rsync's ssh.
  std::string KeyFile() const;
  // Returns the one-machine known-hosts file written before every rsync to that machine. The
  // machine's id comes from a platform row and becomes a file name: anything but a UUID fails, so
  // that no id can name a path elsewhere under (or outside) StateDir.
  base::Result<std::string> KnownHostsFile(std::string_view instanceID) const;
  // Returns the directory a data push stages that machine's objects in; fails like KnownHostsFile.
  base::Result<std::string> PushStageDir(std::string_view instanceID) const;
  // Returns true iff name begins with one of IgnorePrefixes (byte-wise).
  bool ignored(std::string_view name) const;
};

// Reads the GPU settings. work is the loaded work-copy settings, nullptr when work copies are off.
base::Result<Loaded<gpuConfig>> loadGPUConfig(const Lookup& lookup, const workConfig* work);

}  // namespace dovrel::dovreld
