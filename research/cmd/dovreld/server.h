// The server record of dovreld: every feature that is configured, built once in a fixed order
// over the shared core, each given at construction what it needs of the others through the narrow
// interfaces it declares (the adapters live in server.cc); and the route table, which is the
// concatenation of the features' route lists behind their gates.
//
// A server is built once (newServer) and never changed after routes() has run; request threads
// share it without a lock. Handlers keep pointers into it, so it must outlive the HTTP server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http/client.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/log.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/data/data.h"
#include "research/cmd/dovreld/docspaces/docspaces.h"
#include "research/cmd/dovreld/frame/config.h"
#include "research/cmd/dovreld/frame/talvora.h"
#include "research/cmd/dovreld/gpu/gpu.h"
#include "research/cmd/dovreld/lineage/lineage.h"
#include "research/cmd/dovreld/previews/previews.h"
#include "research/cmd/dovreld/results/results.h"
#include "research/cmd/dovreld/runs/runs.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/cmd/dovreld/teamfiles/teamfiles.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld {

using core::route;
using core::routeList;
using core::waitFunc;

class server {
 public:
  server(base::Logger log, config cfg, const base::Clock& clock);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  config cfg;  // read-only; the features point into it
  base::Logger log;
  const base::Clock* clock;
  std::shared_ptr<base::http::Client> http;  // for the platform server, bounded by UpstreamTimeout
  std::unique_ptr<talvoraClient> talvora;    // the platform's account routes; always built
  std::unique_ptr<workcopies::giteaAuth> gitea;  // always built

 private:
  // The adapters through which features reach each other; they outlive every feature.
  struct wiring;
  std::unique_ptr<wiring> wiring_;
  friend std::unique_ptr<server> newServer(base::Logger log, config cfg, Lookup env, const base::Clock& clock);

 public:
  // The shared core and the features in their build order (they are destroyed in the reverse
  // one). A null feature is off; with work copies off, all of them are.
  std::unique_ptr<core::workService> core;
  std::unique_ptr<docspaces::spaceService> spaces;  // with work copies; outlives its callers
  std::unique_ptr<sessions::liveSessions> live;  // with the terminal; counted by the context route
  std::unique_ptr<runs::runWatch> runWatch;
  std::unique_ptr<runs::runLookup> runLookup;  // with work copies, even while runs are off
  std::unique_ptr<runs::runService> runs;
  std::unique_ptr<gpu::gpuService> gpu;
  std::unique_ptr<workcopies::copyService> work;
  std::unique_ptr<sessions::terminal> term;
  std::unique_ptr<teamfiles::fsService> fs;
  std::unique_ptr<data::dataService> data;  // before jobs, whose publishing step it is
  std::unique_ptr<workcopies::jobs> jobs;
  std::unique_ptr<previews::previewService> preview;
  std::unique_ptr<lineage::lineageService> lineage;
  std::unique_ptr<results::resultsService> results;
  std::unique_ptr<results::homeService> home;

  // Returns the gates of the route table, from the features that were built.
  core::gateSet gates() const;
  // Returns every route with its gate and adapter, the catch-all of /dovrel/api/ last.
  routeList routeTable() const;
  // Returns the root handler: the router, behind the preview hosts when previews are on. Called
  // once.
  base::http::Handler routes();
  // Returns how much of r's body the HTTP server reads before its handler runs: the body limit of
  // the route r reaches (base::http::Router::ReadAhead). Valid once routes() has run.
  size_t readAhead(const base::http::Request& r) const { return router_->ReadAhead(r); }
  // Returns the answer to r given on the HTTP server's loop from its head alone, without a
  // handler (the health check, which must answer however busy the handlers are); nullopt for
  // every other request. Runs on a loop: it does not block.
  std::optional<base::http::HeadAnswer> answerOnLoop(const base::http::Request& r) const;

 private:
  std::unique_ptr<base::http::Router> router_;  // built by routes()
};

// Builds the server with exactly the features that are configured, in their fixed order. env is
// dovreld's environment as the features read it later (programs on its PATH, proxy variables);
// clock is the one clock of every feature. Never fails: a part that cannot be built stays off
// with a log line.
std::unique_ptr<server> newServer(base::Logger log, config cfg, Lookup env = ProcessLookup(),
                                  const base::Clock& clock = base::SystemClock());

}  // namespace dovrel::dovreld
