// Package data: datasets in the shared DVC cache. Publish requests (a dataset made in a work copy,
// published to the team's cache by the publishing job) and data pushes to the GPU machines'
// shared disk.
//
// The data service is built whenever work copies are on; data pushes need GPU machines and stand
// behind their gate.
#pragma once

#include <string>
#include <vector>

#include "base/log.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/internal/dovrelapi/data.h"

namespace dovrel::dovreld::data {

using core::caller;
using core::routeKit;
using core::routeList;

// The inputs and answers of the data routes.
struct publishIn {  // POST /dovrel/api/publish-requests
  static constexpr bool kFromBody = true;
  std::string cwd;   // the caller's directory
  std::string path;  // what to publish, absolute or relative to cwd
};
struct publishQuery {  // GET /dovrel/api/publish-requests
  std::string cwd;
  std::string issue;
  std::string work_copy;
  std::string status;
  std::string limit;
};
struct pushIn {  // POST /dovrel/api/data/push
  static constexpr bool kFromBody = true;
  dovrelapi::DataPushRequest push;
};
// {"request": ...}
struct publishAnswer {
  dovrelapi::PublishRequest request;
};
// {"requests": [...]}
struct publishList {
  std::vector<dovrelapi::PublishRequest> requests;
};
const base::Record& recordOf(const publishIn*);
const base::Record& recordOf(const publishQuery*);
const base::Record& recordOf(const pushIn*);
const base::Record& recordOf(const publishAnswer*);
const base::Record& recordOf(const publishList*);

class dataService {
 public:
  dataService(core::workService& core, base::Logger log);
  dataService(const dataService&) = delete;
  dataService& operator=(const dataService&) = delete;

  // The routes (typed: see core/routes.h). A data push is answered as an NDJSON stream.
  base::Result<publishAnswer> handlePublishCreate(const base::Context& ctx, const caller& c, const publishIn& in);
  base::Result<publishList> handlePublishList(const base::Context& ctx, const caller& c, const publishQuery& in);
  base::Status handleDataPush(const Request& r, const caller& c, const pushIn& in, ResponseWriter& w);

 private:
  core::workService* core_;
  base::Logger log_;
};

// Returns the routes of publish requests and data pushes; s is null while work copies are off.
routeList routes(const routeKit& k, dataService* s);

}  // namespace dovrel::dovreld::data
