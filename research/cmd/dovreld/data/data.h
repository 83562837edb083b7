// Datasets in the shared DVC cache: publish requests (a dataset made in a work copy, published to
// the team's cache by the publishing job) and data pushes to the GPU machines' shared disk.
//
// The data service is built whenever work copies are on; data pushes need GPU machines and stand
// behind their gate.
#pragma once

#include "base/log.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/routes.h"
#include "research/cmd/dovreld/gpu/gpu.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"

namespace dovrel::dovreld::data {

class dataService {
 public:
  // gpu is null while GPU machines are off.
  dataService(workcopies::workService& work, gpu::gpuService* gpu, base::Logger log);
  dataService(const dataService&) = delete;
  dataService& operator=(const dataService&) = delete;

  // Route handlers.
  Answer handlePublishCreate(Request& r);
  Answer handlePublishList(Request& r);
  // POST /dovrel/api/data/push: answered as an NDJSON stream.
  void handleDataPush(Request& r, ResponseWriter& w);

 private:
  workcopies::workService* work_;
  gpu::gpuService* gpu_;  // null while GPU machines are off
  base::Logger log_;
};

// Returns the routes of publish requests and data pushes; s is null while work copies are off.
routeList routes(const routeKit& k, dataService* s);

}  // namespace dovrel::dovreld::data
