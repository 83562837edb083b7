/*
 * Connects the publish and push endpoints to the data service and describes the fields of their
 * inputs and answers. The recordOf overloads take a pointer only for its type, which selects the
 * record; each record is a local static, built on the first call and shared afterwards.
 */
#include "research/cmd/dovreld/data/data.h"

#include "base/record.h"
#include "research/internal/dovrelapi/input.h"

namespace dovrel::dovreld::data {

dataService::dataService(core::workService& core, base::Logger log, gpuPushes* gpu)
    : core_(&core), log_(std::move(log)), gpu_(gpu) {}

routeList routes(const routeKit& k, dataService* s) {
  using D = dataService;
  using core::anyCaller;
  // The publish routes share the work gate, while the push stands behind the GPU gate and is a
  // stream, because its handler writes the response itself.
  const core::gate& g = k.gates().work;
  return {
      k.typed("POST /dovrel/api/publish-requests", g, anyCaller, s, &D::handlePublishCreate, 201),
      k.typed("GET /dovrel/api/publish-requests", g, anyCaller, s, &D::handlePublishList),
      k.stream("POST /dovrel/api/data/push", k.gates().gpu, anyCaller, s, &D::handleDataPush),
  };
}

const base::Record& recordOf(const publishIn*) {
  static const base::Record r("publishCreateRequest", {{"cwd", &publishIn::cwd, dovrelapi::kRequired}, {"path", &publishIn::path, dovrelapi::kRequired}});
  return r;
}

const base::Record& recordOf(const publishQuery*) {
  // No field is marked required, unlike in the create request, so a list can be asked for without
  // filters.
  static const base::Record r("publish query", {
      {"cwd", &publishQuery::cwd},
      {"issue", &publishQuery::issue},
      {"work_copy", &publishQuery::work_copy},
      {"status", &publishQuery::status},
      {"limit", &publishQuery::limit},
  });
  return r;
}

const base::Record& recordOf(const pushIn*) {
  static const base::Record r("data push", {{"", &pushIn::push, base::kEmbed}});
  return r;
}

const base::Record& recordOf(const publishAnswer*) {
  static const base::Record r("publish answer", {{"request", &publishAnswer::request}});
  return r;
}

const base::Record& recordOf(const publishList*) {
  static const base::Record r("publish list", {{"requests", &publishList::requests}});
  return r;
}

}  // namespace dovrel::dovreld::data
