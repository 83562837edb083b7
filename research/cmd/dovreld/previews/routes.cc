#include "research/cmd/dovreld/previews/previews.h"

namespace dovrel::dovreld::previews {

namespace {

// The sign-in check while previews are off: a page, since a browser reads it.
void previewsOff(Request&, ResponseWriter& w) {
  previewPage(w, 404, "没有配置端口预览", "协作服务没有配置 DOVREL_PREVIEW_DOMAIN。");
}

}  // namespace

routeList routes(const routeKit& k, previewService* s) {
  using P = previewService;
  const gate& g = k.gates().preview;
  return {
      s == nullptr ? k.raw("GET /dovrel/preview/auth", previewsOff)
                   : k.gatedRaw("GET /dovrel/preview/auth", g, s, &P::handlePreviewAuth),
      k.gated("POST /dovrel/api/previews", g, s, &P::handleCreate),
      k.gated("GET /dovrel/api/previews", g, s, &P::handleList),
      k.gated("POST /dovrel/api/previews/{name}/login", g, s, &P::handleLogin),
      k.gated("DELETE /dovrel/api/previews/{name}", g, s, &P::handleDelete),
  };
}

}  // namespace dovrel::dovreld::previews
