// What the file page has not built yet: establishing the caller and every handler answer 501
// not_implemented. Each is replaced here by the feature's own code.
#include "research/cmd/dovreld/teamfiles/teamfiles.h"

namespace dovrel::dovreld::teamfiles {

base::Result<fsCaller> fsService::caller(Request&) { return base::Fail(errNotImplemented()); }
void fsService::cleanupUploads() {}

Answer fsService::handleList(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleMine(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleSearch(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleSave(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleMkdir(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleMove(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleDelete(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleUploadCreate(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleUploadList(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleUploadGet(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleUploadChunk(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleUploadFinish(Request&, const fsCaller&) { return pending(); }
Answer fsService::handleUploadDelete(Request&, const fsCaller&) { return pending(); }

base::Status fsService::serveRaw(ResponseWriter&, Request&, const fsCaller&) { return base::Fail(errNotImplemented()); }
base::Status fsService::serveZip(ResponseWriter&, Request&, const fsCaller&) { return base::Fail(errNotImplemented()); }

}  // namespace dovrel::dovreld::teamfiles
