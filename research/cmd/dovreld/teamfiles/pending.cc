// What the file page has not built yet: its routes answer 501 not_implemented (their lines say
// pending). Each stub is replaced here by the feature's own code.
#include "research/cmd/dovreld/teamfiles/teamfiles.h"

namespace dovrel::dovreld::teamfiles {

namespace {

template <typename T>
base::Result<T> notBuilt() {
  return base::Fail(errNotImplemented());
}

}  // namespace

base::Result<caller> fsService::callerOf(const Request&) { return notBuilt<caller>(); }
void fsService::cleanupUploads() {}

base::Result<fsList> fsService::handleList(const base::Context&, const caller&, const pathQuery&) {
  return notBuilt<fsList>();
}
base::Result<fsMine> fsService::handleMine(const base::Context&, const caller&, const noInput&) {
  return notBuilt<fsMine>();
}
base::Result<fsSearch> fsService::handleSearch(const base::Context&, const caller&, const searchQuery&) {
  return notBuilt<fsSearch>();
}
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
Answer fsService::handleSave(Request&) { return base::Fail(errNotImplemented()); }
Answer fsService::handleUploadChunk(Request&) { return base::Fail(errNotImplemented()); }

base::Status fsService::serveRaw(const base::Context&, const caller&, const rawIn&, ResponseWriter&) {
  return base::Fail(errNotImplemented());
}
base::Status fsService::serveZip(const base::Context&, const caller&, const zipIn&, ResponseWriter&) {
  return base::Fail(errNotImplemented());
}

}  // namespace dovrel::dovreld::teamfiles
