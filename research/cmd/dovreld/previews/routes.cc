/*
 * Maps the port preview endpoints to the service's handlers and describes the fields of their two
 * input types. The sign-in check is a raw route, the others are typed and open to any caller.
 */
#include "research/cmd/dovreld/previews/previews.h"

#include "base/record.h"
#include "research/internal/dovrelapi/input.h"

namespace dovrel::dovreld::previews {

namespace {

// The sign-in check while previews are off: a page, since a browser reads it.
void previewsOff(Request&, ResponseWriter& w) {
  previewPage(w, 404, "没有配置端口预览", "协作服务没有配置 DOVREL_PREVIEW_DOMAIN。");
}

}  // namespace

// A null s means previews are off; the sign-in check then skips the gate and answers with the 404
// page.
routeList routes(const routeKit& k, previewService* s) {
  using P = previewService;
  using core::anyCaller;
  const core::gate& g = k.gates().preview;
  return {
      s == nullptr ? k.raw("GET /dovrel/preview/auth", previewsOff)
                   : k.gatedRaw("GET /dovrel/preview/auth", g, s, &P::handlePreviewAuth),
      k.typed("POST /dovrel/api/previews", g, anyCaller, s, &P::handleCreate),
      k.typed("GET /dovrel/api/previews", g, anyCaller, s, &P::handleList),
      k.typed("POST /dovrel/api/previews/{name}/login", g, anyCaller, s, &P::handleLogin),
      k.typed("DELETE /dovrel/api/previews/{name}", g, anyCaller, s, &P::handleDelete),
  };
}

const base::Record& recordOf(const createIn*) {
  // The unnamed pointer only selects the overload. The record is static, so the returned reference
  // stays valid.
  static const base::Record r("preview request", {{"port", &createIn::port, dovrelapi::kRequired}});
  return r;
}

const base::Record& recordOf(const nameIn*) {
  static const base::Record r("preview", {{"name", &nameIn::name}});
  return r;
}

}  // namespace dovrel::dovreld::previews
