#include "research/cmd/dovreld/teamfiles/teamfiles.h"

#include "base/record.h"

namespace dovrel::dovreld::teamfiles {

fsService::fsService(core::workService& core, std::string root, base::Logger log)
    : core_(&core), root_(std::move(root)), log_(std::move(log)) {}

routeList routes(const routeKit& k, fsService* s) {
  using F = fsService;
  const core::gate& g = k.gates().fs;
  core::callerCheck fsCaller = [s](core::workService&, const Request& r) { return s->callerOf(r); };
  return {
      k.pending("GET /dovrel/api/fs/list", g, fsCaller, s, &F::handleList),
      k.pending("GET /dovrel/api/fs/mine", g, fsCaller, s, &F::handleMine),
      k.pendingStream("GET /dovrel/api/fs/raw/{path...}", g, fsCaller, s, &F::serveRaw),
      k.pendingStream("GET /dovrel/api/fs/zip", g, fsCaller, s, &F::serveZip),
      k.pending("GET /dovrel/api/fs/search", g, fsCaller, s, &F::handleSearch),
      k.gated("PUT /dovrel/api/fs/file", g, s, &F::handleSave),
      k.pending("POST /dovrel/api/fs/mkdir", g, fsCaller, s, &F::handleMkdir, 201),
      k.pending("POST /dovrel/api/fs/move", g, fsCaller, s, &F::handleMove),
      k.pending("DELETE /dovrel/api/fs/entry", g, fsCaller, s, &F::handleDelete),
      k.pending("POST /dovrel/api/fs/uploads", g, fsCaller, s, &F::handleUploadCreate, 201),
      k.pending("GET /dovrel/api/fs/uploads", g, fsCaller, s, &F::handleUploadList),
      k.pending("GET /dovrel/api/fs/uploads/{id}", g, fsCaller, s, &F::handleUploadGet),
      k.gated("PUT /dovrel/api/fs/uploads/{id}", g, s, &F::handleUploadChunk),
      k.pending("POST /dovrel/api/fs/uploads/{id}/finish", g, fsCaller, s, &F::handleUploadFinish),
      k.pending("DELETE /dovrel/api/fs/uploads/{id}", g, fsCaller, s, &F::handleUploadDelete),
  };
}

const base::Record& recordOf(const pathQuery*) {
  static const base::Record r("path query", {{"path", &pathQuery::path}});
  return r;
}

const base::Record& recordOf(const rawIn*) {
  static const base::Record r("raw file", {{"path", &rawIn::path}, {"download", &rawIn::download}});
  return r;
}

const base::Record& recordOf(const zipIn*) {
  static const base::Record r("zip query", {{"path", &zipIn::path}});
  return r;
}

const base::Record& recordOf(const searchQuery*) {
  static const base::Record r("search query", {{"q", &searchQuery::q}, {"path", &searchQuery::path}});
  return r;
}

const base::Record& recordOf(const moveIn*) {
  static const base::Record r("move request", {{"from", &moveIn::from}, {"to", &moveIn::to}});
  return r;
}

const base::Record& recordOf(const uploadIn*) {
  static const base::Record r("upload request",
                              {{"path", &uploadIn::path}, {"size", &uploadIn::size}, {"overwrite", &uploadIn::overwrite}});
  return r;
}

const base::Record& recordOf(const uploadRef*) {
  static const base::Record r("upload", {{"id", &uploadRef::id}});
  return r;
}

const base::Record& recordOf(const fsList*) {
  static const base::Record r("fsListResponse", {
      {"path", &fsList::path},
      {"writable", &fsList::writable},
      {"issue", &fsList::issue},
      {"entries", &fsList::entries},
      {"truncated", &fsList::truncated},
  });
  return r;
}

const base::Record& recordOf(const fsMine*) {
  static const base::Record r("fsMineResponse", {{"copies", &fsMine::copies}, {"recent", &fsMine::recent}});
  return r;
}

const base::Record& recordOf(const fsSearch*) {
  static const base::Record r("search answer", {{"results", &fsSearch::results}, {"truncated", &fsSearch::truncated}});
  return r;
}

const base::Record& recordOf(const fsWritten*) {
  static const base::Record r("fsWritten", {
      {"path", &fsWritten::path},
      {"size", &fsWritten::size},
      {"mtime", &fsWritten::mtime},
      {"etag", &fsWritten::etag},
      {"created", &fsWritten::created},
  });
  return r;
}

const base::Record& recordOf(const fsUpload*) {
  static const base::Record r("fsUpload", {
      {"id", &fsUpload::id},
      {"path", &fsUpload::path},
      {"size", &fsUpload::size},
      {"received", &fsUpload::received},
      {"chunk_size", &fsUpload::chunk_size},
  });
  return r;
}

const base::Record& recordOf(const fsUploads*) {
  static const base::Record r("uploads", {{"uploads", &fsUploads::uploads}});
  return r;
}

const base::Record& recordOf(const pathAnswer*) {
  static const base::Record r("path answer", {{"path", &pathAnswer::path}});
  return r;
}

const base::Record& recordOf(const moveAnswer*) {
  static const base::Record r("move answer", {{"from", &moveAnswer::from}, {"to", &moveAnswer::to}});
  return r;
}

const base::Record& recordOf(const idAnswer*) {
  static const base::Record r("id answer", {{"id", &idAnswer::id}});
  return r;
}

}  // namespace dovrel::dovreld::teamfiles
