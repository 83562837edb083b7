// Package teamfiles: the file page under <TeamRoot>/projects (listing, search, saving, moving,
// deleting, resumable uploads, raw and zip downloads).
//
// The file-page service is built when work copies are on and the projects folder opens. Every
// route first establishes its caller through the service's own check (callerOf), then calls its
// function with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/api.h"

namespace dovrel::dovreld::teamfiles {

using core::caller;
using core::noInput;
using core::routeKit;
using core::routeList;

// The inputs and answers of the file routes.
struct pathQuery {  // ?path=<area path>
  std::string path;
};
struct rawIn {  // GET /dovrel/api/fs/raw/{path...}
  std::string path;
  std::string download;
};
struct zipIn {  // GET /dovrel/api/fs/zip?path=...&path=...
  std::vector<std::string> path;
};
struct searchQuery {  // GET /dovrel/api/fs/search
  std::string q;
  std::string path;
};
struct moveIn {  // POST /dovrel/api/fs/move
  static constexpr bool kFromBody = true;
  std::string from;
  std::string to;
};
struct uploadIn {  // POST /dovrel/api/fs/uploads
  static constexpr bool kFromBody = true;
  std::string path;
  int64_t size = 0;
  bool overwrite = false;
};
struct uploadRef {  // /dovrel/api/fs/uploads/{id}
  std::string id;
};
// A folder's listing; entries and issue as the page reads them.
struct fsList {
  std::string path;
  bool writable = false;
  nlohmann::ordered_json issue;    // the folder's issue, or null
  nlohmann::ordered_json entries;  // fsEntry objects
  bool truncated = false;
};
// The member's files: work copies and recent files.
struct fsMine {
  nlohmann::ordered_json copies;
  nlohmann::ordered_json recent;
};
struct fsSearch {
  nlohmann::ordered_json results;
  bool truncated = false;
};
// A file saved, or an upload finished.
struct fsWritten {
  std::string path;
  int64_t size = 0;
  std::string mtime;
  std::string etag;
  bool created = false;
};
struct fsUpload {
  std::string id;
  std::string path;
  int64_t size = 0;
  int64_t received = 0;
  int64_t chunk_size = 0;
};
struct fsUploads {
  std::vector<fsUpload> uploads;
};
struct pathAnswer {  // {"path"}
  std::string path;
};
struct moveAnswer {  // {"from", "to"}
  std::string from;
  std::string to;
};
struct idAnswer {  // {"id"}
  std::string id;
};
const base::Record& recordOf(const pathQuery*);
const base::Record& recordOf(const rawIn*);
const base::Record& recordOf(const zipIn*);
const base::Record& recordOf(const searchQuery*);
const base::Record& recordOf(const moveIn*);
const base::Record& recordOf(const uploadIn*);
const base::Record& recordOf(const uploadRef*);
const base::Record& recordOf(const fsList*);
const base::Record& recordOf(const fsMine*);
const base::Record& recordOf(const fsSearch*);
const base::Record& recordOf(const fsWritten*);
const base::Record& recordOf(const fsUpload*);
const base::Record& recordOf(const fsUploads*);
const base::Record& recordOf(const pathAnswer*);
const base::Record& recordOf(const moveAnswer*);
const base::Record& recordOf(const idAnswer*);

class fsService {
 public:
  // root is <TeamRoot>/projects, an existing directory.
  fsService(core::workService& core, std::string root, base::Logger log);
  fsService(const fsService&) = delete;
  fsService& operator=(const fsService&) = delete;

  // Establishes the caller of a file-page request: the route's caller check.
  base::Result<caller> callerOf(const Request& r);
  // Removes unfinished uploads older than a day; the work-copy cleanup job calls it.
  void cleanupUploads();

  // The routes (typed: see core/routes.h).
  base::Result<fsList> handleList(const base::Context& ctx, const caller& c, const pathQuery& in);
  base::Result<fsMine> handleMine(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<fsSearch> handleSearch(const base::Context& ctx, const caller& c, const searchQuery& in);
  base::Result<pathAnswer> handleMkdir(const base::Context& ctx, const caller& c, const pathQuery& in);
  base::Result<moveAnswer> handleMove(const base::Context& ctx, const caller& c, const moveIn& in);
  base::Result<pathAnswer> handleDelete(const base::Context& ctx, const caller& c, const pathQuery& in);
  base::Result<fsUpload> handleUploadCreate(const base::Context& ctx, const caller& c, const uploadIn& in);
  base::Result<fsUploads> handleUploadList(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<fsUpload> handleUploadGet(const base::Context& ctx, const caller& c, const uploadRef& in);
  base::Result<fsWritten> handleUploadFinish(const base::Context& ctx, const caller& c, const uploadRef& in);
  base::Result<idAnswer> handleUploadDelete(const base::Context& ctx, const caller& c, const uploadRef& in);
  // A save and an upload's chunk take their body as bytes, not JSON.
  Answer handleSave(Request& r);
  Answer handleUploadChunk(Request& r);

  // File streams: they write their answer; a returned error is written by their route.
  base::Status serveRaw(const base::Context& ctx, const caller& c, const rawIn& in, ResponseWriter& w);
  base::Status serveZip(const base::Context& ctx, const caller& c, const zipIn& in, ResponseWriter& w);

 private:
  core::workService* core_;
  std::string root_;
  base::Logger log_;
};

// Returns the routes of the file page; s is null while the file page is off.
routeList routes(const routeKit& k, fsService* s);

}  // namespace dovrel::dovreld::teamfiles
