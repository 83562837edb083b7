// What the file page has not built yet: the writes and the resumable uploads answer 501
// not_implemented. Each is replaced here by the feature's own code.
#include "research/cmd/dovreld/teamfiles/teamfiles.h"

namespace dovrel::dovreld::teamfiles {

void fsService::cleanupUploads() {}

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

}  // namespace dovrel::dovreld::teamfiles
