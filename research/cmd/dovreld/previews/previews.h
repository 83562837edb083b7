// Port previews: a member's program listening on a port of a session gets a host of its own under
// the preview domain, behind a sign-in gate. The preview service with its loop, the routes that
// open, list, sign in to and close previews, the sign-in check of the entry, and the dispatcher
// that sends every request for a preview host to the service whatever its path.
//
// The preview service is built when previews are configured; it reads the live sessions when the
// terminal is on.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/router.h"
#include "base/log.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/preview_config.h"
#include "research/cmd/dovreld/frame/routes.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::previews {

class previewService {
 public:
  // term is the session service, or null while the terminal is off.
  previewService(const previewConfig& cfg, workcopies::workService& work, sessions::sessionService* term,
                 base::Logger log);
  previewService(const previewService&) = delete;
  previewService& operator=(const previewService&) = delete;

  const previewConfig& settings() const { return *cfg_; }

  // Starts the preview loop.
  waitFunc startLoop(const base::Context& loops);
  // Serves a request for a preview host; name is the host's first label.
  void serve(std::string_view name, ResponseWriter& w, Request& r);

  // Route handlers.
  Answer handleCreate(Request& r);
  Answer handleList(Request& r);
  Answer handleLogin(Request& r);
  Answer handleDelete(Request& r);
  // GET /dovrel/preview/auth: the entry's sign-in check of a preview request.
  void handlePreviewAuth(Request& r, ResponseWriter& w);

 private:
  const previewConfig* cfg_;
  workcopies::workService* work_;
  sessions::sessionService* term_;  // null while the terminal is off
  base::Logger log_;
};

// Returns the routes of previews; s is null while previews are off (the sign-in check then
// answers a page saying so).
routeList routes(const routeKit& k, previewService* s);

// Returns the root handler with preview hosts in front of root: a request whose host, lower-cased
// and without its port, ends with "." and the preview domain goes to the preview service whatever
// its path; every other request goes to root.
base::http::Handler withPreviewHosts(previewService& s, base::http::Handler root);

// Returns true iff name is a preview name: a port from 1024 to 65535 in decimal, without a
// leading zero.
bool validPreviewName(std::string_view name);

// Writes a small HTML page with a title and a paragraph; body is inserted as markup.
void previewPage(ResponseWriter& w, int status, std::string_view title, std::string_view body);

}  // namespace dovrel::dovreld::previews
