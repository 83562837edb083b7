// Package data: datasets in the shared DVC cache. Publish requests (a dataset made in a work copy,
// published to the team's cache by the publishing job) and data pushes to the GPU machines'
// shared disk.
//
// The data service is built whenever work copies are on; data pushes need GPU machines and stand
// behind their gate.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/log.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/internal/dovrelapi/data.h"
#include "research/internal/dovrelapi/work_copy.h"
#include "research/internal/dvcpush/dvcpush.h"
#include "research/internal/dvcstage/stage.h"
#include "research/cmd/dovreld/core/stream.h"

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
  static constexpr size_t kBodyLimit = 1 << 20;
  // Reads a body of up to 1 MiB; an empty one is not JSON.
  static base::Status readBody(Request& r, pushIn* in);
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

// One path to publish inside a work copy.
struct publishTarget {
  std::string wcPath;    // the work copy's directory
  std::string repoDir;   // the repository inside it: always ".", the copy's own
  std::string repoPath;  // wcPath joined with repoDir
  std::string rel;       // the path inside the repository: "/"-separated, clean, not empty
  std::string path;      // repoPath joined with rel
};

// What the publish job remembers between runs, so that each condition is logged once.
class publishState {
 public:
  enum flag { kUnreachable, kNoDVC };
  // Sets a flag; returns true iff its value changed.
  bool set(flag f, bool value);

 private:
  std::mutex mu_;
  bool unreachable_ = false;  // guarded by mu_: listing requests failed in the last run
  bool noDVC_ = false;        // guarded by mu_: no dvc program was found in the last run
};

// What a data push asks of the GPU machines (the adapter over the GPU service is the server's).
class gpuPushes {
 public:
  // One push of a work copy: its GPU call, then the push or dry run. Destroying it closes its
  // connection and gives back its claim on the machine.
  class push {
   public:
    virtual ~push() = default;
    // Pushes outs through a machine prepared and connected now, or, with dryRun, tells from the
    // platform's rows which are pushed. Sends its frames on s.
    virtual base::Result<dvcpush::Counts> run(const base::Context& ctx, core::stream& s,
                                              const std::vector<dvcpush::Out>& outs, bool dryRun) = 0;
    // Returns the lease holder.
    virtual std::string holder() const = 0;
    // Returns the machine's name, or "" before one was chosen.
    virtual std::string instance() const = 0;
  };

  virtual ~gpuPushes() = default;
  // Builds the push of the work copy from its project's GPU settings; 422 gpu_not_configured
  // without them.
  virtual base::Result<std::unique_ptr<push>> prepare(const base::Context& ctx, const caller& c,
                                                      const dovrelapi::WorkCopy& wc, const std::string& wcPath,
                                                      const std::string& cwd, const std::string& sessionID) = 0;
  // Returns the keep-alive interval of streamed answers.
  virtual base::Duration pingEvery() const = 0;
  // Returns the context that ends when the GPU service stops; a push ends with it.
  virtual base::Context life() const = 0;
};

// The publish requests (create and list), the publish job that takes them into the shared DVC
// cache and links them back into their work copies, and the data push. Shared by the request
// threads and the job's thread; the job runs one pass at a time.
class dataService {
 public:
  // gpu is the way to the GPU machines; null while they are off (the route's gate says so).
  dataService(core::workService& core, base::Logger log, gpuPushes* gpu = nullptr);
  dataService(const dataService&) = delete;
  dataService& operator=(const dataService&) = delete;

  // The routes (typed: see core/routes.h). A data push is answered as an NDJSON stream.
  base::Result<publishAnswer> handlePublishCreate(const base::Context& ctx, const caller& c, const publishIn& in);
  base::Result<publishList> handlePublishList(const base::Context& ctx, const caller& c, const publishQuery& in);
  base::Status handleDataPush(const Request& r, const caller& c, const pushIn& in, ResponseWriter& w);

  // One run of the publish job: the intake of waiting requests, then the link pass. Called by
  // the work-copy job runner only.
  void publishOnce(const base::Context& ctx);

  // Returns the work copy of the caller's workspace whose directory holds dir, with its checked
  // directory.
  base::Result<std::pair<dovrelapi::WorkCopy, std::string>> workCopyForCwd(const base::Context& ctx,
                                                                          const dovrelapi::Caller& c,
                                                                          std::string_view dir);
  // Returns true iff path is a symbolic link into the shared cache.
  bool intoCache(const std::string& path) const;
  // Returns true iff a link at linkPath with the given text points below the shared cache.
  bool targetIntoCache(const std::string& linkPath, const std::string& text) const;
  // Returns true iff a resolved place may be published: below the team root's projects or
  // its shared cache.
  bool publishReadable(const std::string& real) const;

 private:
  // The intake (intake.cc).
  bool intakeRound(const base::Context& ctx, const std::string& dvc, base::Time start);
  void intakeOne(const base::Context& ctx, const dvcstage::Stage& stage, dovrelapi::PublishRequest& req);
  base::Result<dovrelapi::PublishResult> intake(const base::Context& ctx, const dvcstage::Stage& stage,
                                                const publishTarget& t, const dovrelapi::PublishRequest& req);
  base::Result<dovrelapi::PublishResult> cachedFromLink(const publishTarget& t);
  void failIntake(const base::Context& ctx, dovrelapi::PublishRequest& req, const std::string& message);

  // Shared by both passes.
  // Returns the request's work copy; *gone when it is no longer the request's; false when it
  // cannot be read now.
  bool publishWorkCopy(const base::Context& ctx, const dovrelapi::PublishRequest& req, const publishTarget& t,
                       bool* gone);
  base::Result<publishTarget> rowTarget(const dovrelapi::PublishRequest& req) const;
  bool patchPublish(const base::Context& ctx, dovrelapi::PublishRequest& req, const std::string& status,
                    const std::string& message);

  // The link pass (link.cc).
  void linkOne(const base::Context& ctx, const std::string& dvc, dovrelapi::PublishRequest& req);
  std::pair<std::string, std::string> link(const base::Context& ctx, const std::string& dvc, const publishTarget& t,
                                           const dovrelapi::PublishRequest& req);
  void finishPublish(const base::Context& ctx, dovrelapi::PublishRequest& req, const publishTarget* t,
                     const std::string& status, const std::string& message);

  std::string cacheDir() const;

  // Streams a push whose refusals are past (push.cc).
  void servePush(ResponseWriter& w, const Request& r, gpuPushes::push& p, const dovrelapi::WorkCopy& wc,
                 const caller& c, const std::vector<dvcpush::Out>& outs, bool dryRun);

  core::workService* core_;
  base::Logger log_;
  gpuPushes* gpu_;
  publishState pub_;
};

// Returns true iff path lies strictly below base (lexically).
bool pathWithin(std::string_view base, std::string_view path);
// Returns the target of an absolute clean path inside a work copy; 422 invalid_path otherwise.
base::Result<publishTarget> resolveTarget(const dovrelapi::WorkCopy& wc, const std::string& dir,
                                          const std::string& path);
// Returns the target of a path relative to the work copy's directory; 422 invalid_path otherwise.
base::Result<publishTarget> lexicalTarget(const dovrelapi::WorkCopy& wc, const std::string& dir,
                                          const std::string& rel);
// Refuses a target whose directories from the repository down pass through a symbolic link.
base::Status checkParents(const publishTarget& t);

// What measure counted.
struct measured {
  int64_t bytes = 0;
  int64_t files = 0;
  int64_t links = 0;  // files that are links into the shared cache
};
// Counts the regular files of a path (links to files included, not followed into directories).
base::Result<measured> measure(const std::string& path, const std::function<bool(const std::string&)>& intoCache);

// Returns a name as a .gitignore line writes it: \, *, ? and [ escaped, trailing spaces kept.
std::string escapeIgnore(std::string_view name);

// Returns the routes of publish requests and data pushes; s is null while work copies are off.
routeList routes(const routeKit& k, dataService* s);

}  // namespace dovrel::dovreld::data
