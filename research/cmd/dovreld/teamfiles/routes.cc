/*
 * Builds the file page's route table, tying each method and path pattern to a member function of
 * one fsService. Both wrappers put the same fs gate in front and resolve the caller first, so a
 * handler runs only with a caller in hand. Handlers that return an Answer go through k.json, while
 * those that write the response themselves go through k.raw.
 */
#include "research/cmd/dovreld/teamfiles/teamfiles.h"

namespace dovrel::dovreld::teamfiles {

namespace {

using fsMethod = Answer (fsService::*)(Request&, const fsCaller&);
using fsStream = base::Status (fsService::*)(ResponseWriter&, Request&, const fsCaller&);

// A file-page JSON route: its caller first, then the handler.
route fsRoute(const routeKit& k, fsService* s, std::string pattern, fsMethod m) {
  // The closure keeps the bare pointer s, so the service must outlive the routes.
  return k.json(std::move(pattern), k.gates().fs, [s, m](Request& r) -> Answer {
    base::Result<fsCaller> c = s->caller(r);
    if (!c) return base::Fail(c.error());
    return (s->*m)(r, *c);
  });
}

// A file stream: its caller first, then the stream; an error it returns is written as JSON.
route streamRoute(const routeKit& k, fsService* s, std::string pattern, fsStream m) {
  return k.raw(std::move(pattern), k.gates().fs, [log = k.log(), s, m](Request& r, ResponseWriter& w) {
    base::Result<fsCaller> c = s->caller(r);
    // A raw handler has no Answer to return, so a failed caller lookup is written out here and the
    // stream never starts.
    if (!c) return writeError(log, w, r, c.error());
    if (base::Status st = (s->*m)(w, r, *c); !st) writeError(log, w, r, st.error());
  });
}

}  // namespace

routeList routes(const routeKit& k, fsService* s) {
  using F = fsService;
  // {path...} takes the rest of the path, slashes included: raw/demo/project.yaml gives
  // demo/project.yaml. {id} takes a single segment.
  return {
      fsRoute(k, s, "GET /dovrel/api/fs/list", &F::handleList),
      fsRoute(k, s, "GET /dovrel/api/fs/mine", &F::handleMine),
      streamRoute(k, s, "GET /dovrel/api/fs/raw/{path...}", &F::serveRaw),
      streamRoute(k, s, "GET /dovrel/api/fs/zip", &F::serveZip),
      fsRoute(k, s, "GET /dovrel/api/fs/search", &F::handleSearch),
      fsRoute(k, s, "PUT /dovrel/api/fs/file", &F::handleSave),
      fsRoute(k, s, "POST /dovrel/api/fs/mkdir", &F::handleMkdir),
      fsRoute(k, s, "POST /dovrel/api/fs/move", &F::handleMove),
      fsRoute(k, s, "DELETE /dovrel/api/fs/entry", &F::handleDelete),
      fsRoute(k, s, "POST /dovrel/api/fs/uploads", &F::handleUploadCreate),
      fsRoute(k, s, "GET /dovrel/api/fs/uploads", &F::handleUploadList),
      fsRoute(k, s, "GET /dovrel/api/fs/uploads/{id}", &F::handleUploadGet),
      fsRoute(k, s, "PUT /dovrel/api/fs/uploads/{id}", &F::handleUploadChunk),
      fsRoute(k, s, "POST /dovrel/api/fs/uploads/{id}/finish", &F::handleUploadFinish),
      fsRoute(k, s, "DELETE /dovrel/api/fs/uploads/{id}", &F::handleUploadDelete),
  };
}

}  // namespace dovrel::dovreld::teamfiles
