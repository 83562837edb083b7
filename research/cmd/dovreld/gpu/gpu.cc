/*
 * Binds the HTTP routes of machines, leases, images and remote commands to gpuService methods, and
 * gives the field names of their inputs and answers. A route's handler fixes its input and answer
 * types, and the recordOf overload for each of those types ties JSON or query names to struct
 * members. The names are therefore part of the API: renaming a string changes what clients see,
 * while renaming a member does not.
 */
#include "research/cmd/dovreld/gpu/gpu.h"

#include "base/record.h"

namespace dovrel::dovreld::gpu {

// Only passes s on and never dereferences it, so the table is the same for a null service.
routeList routes(const routeKit& k, gpuService* s) {
  using G = gpuService;
  using core::anyCaller;
  // One gate covers all nine entries, the remote command included.
  const core::gate& g = k.gates().gpu;
  // Only mine and remote admit anyCaller; the other seven demand an admin. handleRemote returns a
  // bare Status and writes its own answer to the ResponseWriter, hence stream instead of typed.
  return {
      k.typed("GET /dovrel/api/gpu/instances", g, requireGPUAdmin, s, &G::handleInstances),
      k.typed("POST /dovrel/api/gpu/instances/{id}/release", g, requireGPUAdmin, s, &G::handleRelease),
      k.typed("POST /dovrel/api/gpu/instances/{id}/power-off", g, requireGPUAdmin, s, &G::handlePowerOff),
      k.typed("GET /dovrel/api/gpu/leases", g, requireGPUAdmin, s, &G::handleLeases),
      k.typed("GET /dovrel/api/gpu/mine", g, anyCaller, s, &G::handleMine),
      k.typed("POST /dovrel/api/gpu/report", g, requireGPUAdmin, s, &G::handleReport),
      k.typed("GET /dovrel/api/gpu/images", g, requireGPUAdmin, s, &G::handleImages),
      k.typed("POST /dovrel/api/gpu/images/{id}/forget", g, requireGPUAdmin, s, &G::handleForgetImage),
      k.stream("POST /dovrel/api/remote", g, anyCaller, s, &G::handleRemote),
  };
}

// The unnamed pointer only selects the overload by type and is never read, so a null pointer of
// the right type will do.
const base::Record& recordOf(const instancesQuery*) {
  // Built once on the first call, even when threads race to it; later calls return the same
  // object. Both members are strings, so the record itself does not turn them into a yes or no.
  static const base::Record r("instances query",
                              {{"include_released", &instancesQuery::include_released}, {"live", &instancesQuery::live}});
  return r;
}

const base::Record& recordOf(const machineIn*) {
  // force stays false when the input leaves it out.
  static const base::Record r("machine request", {{"id", &machineIn::id}, {"force", &machineIn::force}});
  return r;
}

const base::Record& recordOf(const imagesQuery*) {
  static const base::Record r("images query", {{"all", &imagesQuery::all}, {"live", &imagesQuery::live}});
  return r;
}

const base::Record& recordOf(const forgetIn*) {
  static const base::Record r("forget request", {{"id", &forgetIn::id}, {"note", &forgetIn::note}});
  return r;
}

const base::Record& recordOf(const mineQuery*) {
  static const base::Record r("mine query", {{"cwd", &mineQuery::cwd}, {"session_id", &mineQuery::session_id}});
  return r;
}

const base::Record& recordOf(const reportIn*) {
  static const base::Record r("report request", {{"send", &reportIn::send}});
  return r;
}

const base::Record& recordOf(const remoteIn*) {
  // The request is registered with kEmbed, not under a field name of its own.
  static const base::Record r("remote request", {{"", &remoteIn::req, base::kEmbed}});
  return r;
}

const base::Record& recordOf(const instancesAnswer*) {
  // The first three members are ready-made JSON, so the keys inside them are not checked or listed
  // here.
  static const base::Record r("instances", {
      {"instances", &instancesAnswer::instances},
      {"unclaimed", &instancesAnswer::unclaimed},
      {"balance", &instancesAnswer::balance},
      {"prefix", &instancesAnswer::prefix},
      {"checked_at", &instancesAnswer::checked_at},
  });
  return r;
}

const base::Record& recordOf(const leasesAnswer*) {
  static const base::Record r("leases", {{"leases", &leasesAnswer::leases}});
  return r;
}

const base::Record& recordOf(const machineAnswer*) {
  static const base::Record r("machine", {{"instance", &machineAnswer::instance}, {"lease_closed", &machineAnswer::lease_closed}});
  return r;
}

const base::Record& recordOf(const imagesAnswer*) {
  static const base::Record r("images", {
      {"images", &imagesAnswer::images},
      {"unclaimed", &imagesAnswer::unclaimed},
      {"prefix", &imagesAnswer::prefix},
      {"checked_at", &imagesAnswer::checked_at},
  });
  return r;
}

const base::Record& recordOf(const imageAnswer*) {
  static const base::Record r("image", {{"image", &imageAnswer::image}});
  return r;
}

const base::Record& recordOf(const reportAnswer*) {
  static const base::Record r("report", {
      {"reports", &reportAnswer::reports},
      {"sent", &reportAnswer::sent},
      {"stale_days", &reportAnswer::stale_days},
  });
  return r;
}

}  // namespace dovrel::dovreld::gpu
