// Team files: the file page under <TeamRoot>/projects (listing, search, saving, moving, deleting,
// resumable uploads, raw and zip downloads).
//
// The file-page service is built when work copies are on and the projects folder opens. Every
// route first establishes its caller (fsService::caller), then calls its handler with it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/routes.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::teamfiles {

// The caller of a file-page route, as the route's gate established it.
struct fsCaller {};

class fsService {
 public:
  // root is <TeamRoot>/projects, an existing directory.
  fsService(workcopies::workService& work, std::string root, base::Logger log);
  fsService(const fsService&) = delete;
  fsService& operator=(const fsService&) = delete;

  // Establishes the caller of a file-page request.
  base::Result<fsCaller> caller(Request& r);
  // Removes unfinished uploads older than a day; the work-copy cleanup job calls it.
  void cleanupUploads();

  // Route handlers.
  Answer handleList(Request& r, const fsCaller& c);
  Answer handleMine(Request& r, const fsCaller& c);
  Answer handleSearch(Request& r, const fsCaller& c);
  Answer handleSave(Request& r, const fsCaller& c);
  Answer handleMkdir(Request& r, const fsCaller& c);
  Answer handleMove(Request& r, const fsCaller& c);
  Answer handleDelete(Request& r, const fsCaller& c);
  Answer handleUploadCreate(Request& r, const fsCaller& c);
  Answer handleUploadList(Request& r, const fsCaller& c);
  Answer handleUploadGet(Request& r, const fsCaller& c);
  Answer handleUploadChunk(Request& r, const fsCaller& c);
  Answer handleUploadFinish(Request& r, const fsCaller& c);
  Answer handleUploadDelete(Request& r, const fsCaller& c);

  // File streams: they write their answer; a returned error is written by their route.
  base::Status serveRaw(ResponseWriter& w, Request& r, const fsCaller& c);
  base::Status serveZip(ResponseWriter& w, Request& r, const fsCaller& c);

 private:
  workcopies::workService* work_;
  std::string root_;
  base::Logger log_;
};

// Returns the routes of the file page; s is null while the file page is off.
routeList routes(const routeKit& k, fsService* s);

}  // namespace dovrel::dovreld::teamfiles
