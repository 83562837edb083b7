// Work copies and projects: the work-copy service that every other feature of dovreld stands on
// (the settings, the one platform client, the caller's credential, and the locks and caches the
// work-copy Parts add), the routes of work copies, the doc space, projects, agent placements,
// context, whoami and status, Gitea's forward authentication, and the work-copy jobs.
//
// workService is built when work copies are configured; without it every other feature is off.
// giteaAuth is built in every configuration. The services are built once before the listener
// opens; handlers run on many request threads at once, so each guards its own mutable state.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/url.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/frame/routes.h"
#include "research/cmd/dovreld/frame/talvora.h"
#include "research/cmd/dovreld/frame/work_config.h"
#include "research/internal/dovrelapi/client.h"

namespace dovrel::dovreld::workcopies {

class workService {
 public:
  // platform is the platform server's base URL; http is the client shared by every call to it,
  // bounded by the upstream time limit.
  workService(const workConfig& cfg, const base::URL& platform, std::shared_ptr<const base::http::Client> http,
              base::Logger log);
  workService(const workService&) = delete;
  workService& operator=(const workService&) = delete;

  // The work-copy settings.
  const workConfig& settings() const { return *cfg_; }
  // The one platform client of dovreld, shared by every feature.
  const dovrelapi::Client& api() const { return api_; }
  const base::Logger& log() const { return log_; }
  // Returns the caller's credential (credentialReader::credential).
  base::Result<dovrelapi::Credential> credential(const Request& r) const { return credentials_.credential(r); }
  // Returns who calls: the request's credential, then the platform's whoami with it (failures
  // mapped by asAPIError). The caller's short name is always the served member's: this service
  // acts for that one member.
  base::Result<dovrelapi::Caller> authenticate(const Request& r) const;

  // Route handlers.
  Answer handleList(Request& r);
  Answer handleSpaceStatus(Request& r);
  Answer handleCreate(Request& r);
  Answer handleLookup(Request& r);
  Answer handlePush(Request& r);
  Answer handleDelete(Request& r);
  Answer handleProjectCreate(Request& r);
  Answer handlePlacement(Request& r);
  Answer handleContext(Request& r);
  Answer handleWhoami(Request& r);
  Answer handleStatus(Request& r);

 private:
  const workConfig* cfg_;  // inside the server's configuration, which outlives the service
  dovrelapi::Client api_;
  credentialReader credentials_;
  base::Logger log_;
};

// Gitea's forward authentication for the instance's entry: whether a browser's Talvora login is
// valid, and under which e-mail Gitea signs it in. It works whether or not work copies are on.
class giteaAuth {
 public:
  giteaAuth(const talvoraClient& talvora, std::string loginPath, base::Logger log);

  // The raw handler of GET /dovrel/internal/gitea-auth: plain-text refusals, no JSON body.
  void handleGiteaAuth(Request& r, ResponseWriter& w);

 private:
  const talvoraClient* talvora_;
  std::string loginPath_;
  base::Logger log_;
};

// The work-copy jobs: autopush, cleanup, dataset publishing and the doc-space sweep.
class jobs {
 public:
  // uploadCleanup removes the file page's stale uploads first in every cleanup; empty while the
  // file page is off.
  jobs(workService& work, std::function<void()> uploadCleanup, base::Logger log);

  // Starts the jobs under the loops' context.
  waitFunc start(const base::Context& loops);

 private:
  workService* work_;
  std::function<void()> uploadCleanup_;
  base::Logger log_;
};

// Returns the routes of work copies, the doc space, projects, placements, context, whoami and
// status, and Gitea's forward authentication. s is null while work copies are off: the gated
// routes answer 503 disabled, and context, whoami and status answer {"enabled":false}.
routeList routes(const routeKit& k, workService* s, giteaAuth& gitea);

}  // namespace dovrel::dovreld::workcopies
