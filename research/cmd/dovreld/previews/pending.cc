// What the preview feature has not built yet: the proxy behind the gate answers 501
// not_implemented. It is replaced here by the feature's own code.
#include "research/cmd/dovreld/previews/previews.h"

namespace dovrel::dovreld::previews {

void previewService::proxyPreview(std::string_view, ResponseWriter& w, Request& r) { pendingRaw(log_, w, r); }

}  // namespace dovrel::dovreld::previews
