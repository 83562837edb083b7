// What the preview feature has not built yet: its handlers and the preview hosts answer 501
// not_implemented and its loop ends at once. Each is replaced here by the feature's own code.
#include "research/cmd/dovreld/previews/previews.h"

namespace dovrel::dovreld::previews {

waitFunc previewService::startLoop(const base::Context&) { return ended(); }
void previewService::proxyPreview(std::string_view, ResponseWriter& w, Request& r) { pendingRaw(log_, w, r); }
Answer previewService::handleCreate(Request&) { return pending(); }
Answer previewService::handleList(Request&) { return pending(); }
Answer previewService::handleLogin(Request&) { return pending(); }
Answer previewService::handleDelete(Request&) { return pending(); }

}  // namespace dovrel::dovreld::previews
