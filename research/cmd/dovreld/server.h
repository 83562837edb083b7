// The server record of dovreld: every service of the configured features, wired to each other,
// and the route table that binds every HTTP route to its handler behind the JSON adapter and
// its feature's gate.
//
// A server is built once (newServer) and never changed after routes() has run; request threads
// share it without a lock. Handlers keep a pointer to it, so it must outlive the HTTP server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/http/client.h"
#include "base/http/router.h"
#include "base/log.h"
#include "research/cmd/dovreld/api.h"
#include "research/cmd/dovreld/config.h"
#include "research/cmd/dovreld/services.h"
#include "research/cmd/dovreld/talvora.h"

namespace dovrel::dovreld {

// One line of the route table: "METHOD /path/{id}" (or a method-less subtree "/path/") and the
// handler bound to it.
struct route {
  std::string pattern;
  base::http::Handler handler;
};

class server {
 public:
  server(base::Logger log, config cfg);
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  config cfg;                                // read-only; services point into it
  base::Logger log;
  std::shared_ptr<base::http::Client> http;  // for the platform server, bounded by UpstreamTimeout
  std::unique_ptr<talvoraClient> talvora;    // the platform's account routes; always built

  // A service that is null means its feature is off. With work copies off, all of them are.
  std::unique_ptr<workService> work;
  std::unique_ptr<sessionService> term;
  std::unique_ptr<runService> runs;
  std::unique_ptr<gpuService> gpu;
  std::unique_ptr<fsService> fs;
  std::unique_ptr<previewService> preview;
  std::unique_ptr<resultsService> results;
  std::unique_ptr<homeService> home;
  // The run service the results read through when runs are off: it only reads runs on disk.
  std::unique_ptr<runService> bareRuns;

  // Returns every route with its gate and adapter, the catch-all of /dovrel/api/ last.
  std::vector<route> routeTable();
  // Returns the root handler: the router, behind the preview-host dispatcher when previews are
  // on. Called once.
  base::http::Handler routes();

  // Writes err in the one error shape (see writeError in api.h).
  void writeError(base::http::ResponseWriter& w, const Request& r, const base::Error& err) const;
  // Returns the HTTP handler that runs h and writes its reply or its error.
  base::http::Handler api(JSONHandler h);

  // Gates: each answers its feature's 503 while the service is not built, else calls the method.
  using workMethod = Answer (workService::*)(Request&);
  JSONHandler requireWork(workMethod m);
  JSONHandler requireWork(Answer (server::*m)(workService&, Request&));
  JSONHandler requireWork(Answer (workService::*m)(Request&, runService*));
  JSONHandler requireTerm(Answer (sessionService::*m)(Request&));
  JSONHandler requireRuns(Answer (runService::*m)(Request&));
  JSONHandler requireGPU(Answer (gpuService::*m)(Request&));
  JSONHandler requireFS(Answer (fsService::*m)(Request&, const fsCaller&));
  JSONHandler requirePreview(Answer (previewService::*m)(Request&));
  JSONHandler requireResults(Answer (resultsService::*m)(Request&));
  JSONHandler requireHome(Answer (homeService::*m)(Request&));
  base::http::Handler fsStream(base::Status (fsService::*m)(base::http::ResponseWriter&, Request&,
                                                              const fsCaller&));

  // Raw handlers: they write their whole answer.
  void handleHealth(Request& r, base::http::ResponseWriter& w);
  void handleGiteaAuth(Request& r, base::http::ResponseWriter& w);
  void handleSetupWS(Request& r, base::http::ResponseWriter& w);
  void handleSessionWS(Request& r, base::http::ResponseWriter& w);
  void handleRunCreate(Request& r, base::http::ResponseWriter& w);
  void handleRemote(Request& r, base::http::ResponseWriter& w);
  void handleDataPush(Request& r, base::http::ResponseWriter& w);
  void handlePreviewAuth(Request& r, base::http::ResponseWriter& w);
  void handleResultsSummary(Request& r, base::http::ResponseWriter& w);

  // JSON handlers of the server itself.
  Answer handleContext(Request& r);
  Answer handleWhoami(Request& r);
  Answer handleStatus(Request& r);
  Answer handlePlacement(workService& work, Request& r);
  // The catch-all of /dovrel/api/: 404 `not_found`.
  Answer notFound(Request& r);

 private:
  std::unique_ptr<base::http::Router> router_;  // built by routes()
};

// Builds the server with exactly the services of the configured features, wired to each other.
// Never fails: a part that cannot be built stays off with a log line.
std::unique_ptr<server> newServer(base::Logger log, config cfg);

// Returns true iff name is a preview name: a port from 1024 to 65535 in decimal, without a
// leading zero.
bool validPreviewName(std::string_view name);

// Writes a small HTML page with a title and a paragraph; body is inserted as markup.
void previewPage(base::http::ResponseWriter& w, int status, std::string_view title, std::string_view body);

}  // namespace dovrel::dovreld
