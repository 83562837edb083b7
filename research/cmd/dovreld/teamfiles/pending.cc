// What the file page has not built yet: the writes and the resumable uploads answer 501
// not_implemented once their caller is checked (their lines say pendingAfterCaller). Each stub is
// replaced here by the feature's own code.
#include "research/cmd/dovreld/teamfiles/teamfiles.h"

namespace dovrel::dovreld::teamfiles {

namespace {

template <typename T>
base::Result<T> notBuilt() {
  return base::Fail(errNotImplemented());
}

}  // namespace

void fsService::cleanupUploads() {}

base::Result<pathAnswer> fsService::handleMkdir(const base::Context&, const caller&, const pathQuery&) {
  return notBuilt<pathAnswer>();
}
base::Result<moveAnswer> fsService::handleMove(const base::Context&, const caller&, const moveIn&) {
  return notBuilt<moveAnswer>();
}
base::Result<pathAnswer> fsService::handleDelete(const base::Context&, const caller&, const pathQuery&) {
  return notBuilt<pathAnswer>();
}
base::Result<fsUpload> fsService::handleUploadCreate(const base::Context&, const caller&, const uploadIn&) {
  return notBuilt<fsUpload>();
}
base::Result<fsUploads> fsService::handleUploadList(const base::Context&, const caller&, const noInput&) {
  return notBuilt<fsUploads>();
}
base::Result<fsUpload> fsService::handleUploadGet(const base::Context&, const caller&, const uploadRef&) {
  return notBuilt<fsUpload>();
}
base::Result<fsWritten> fsService::handleUploadFinish(const base::Context&, const caller&, const uploadRef&) {
  return notBuilt<fsWritten>();
}
base::Result<idAnswer> fsService::handleUploadDelete(const base::Context&, const caller&, const uploadRef&) {
  return notBuilt<idAnswer>();
}
Answer fsService::handleSave(Request& r) {
  if (auto c = callerOf(r); !c) return base::Fail(c.error());
  return base::Fail(errNotImplemented());
}
Answer fsService::handleUploadChunk(Request& r) {
  if (auto c = callerOf(r); !c) return base::Fail(c.error());
  return base::Fail(errNotImplemented());
}

}  // namespace dovrel::dovreld::teamfiles
