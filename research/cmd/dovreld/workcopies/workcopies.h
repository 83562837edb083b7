// Package workcopies: work copies and projects. The routes of work copies, the doc space,
// projects, agent placements, context, whoami and status; Gitea's forward authentication; and the
// work-copy jobs (autopush, cleanup, and the periods of the publishing and doc-space jobs).
//
// copyService is built when work copies are configured, over the core; giteaAuth is built in
// every configuration. What it needs of the terminal (how many sessions a member runs) comes
// through sessionCount, which the server gives at construction. Handlers run on many request
// threads at once; each part guards its own mutable state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/cmd/dovreld/core/routes.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/talvora.h"
#include "research/cmd/dovreld/frame/term_config.h"
#include "research/cmd/dovreld/frame/work_config.h"
#include "research/internal/dovrelapi/caller.h"
#include "research/internal/dovrelapi/client.h"
#include "research/internal/dovrelapi/remote.h"
#include "research/internal/dovrelapi/work_copy.h"
#include "research/internal/fsperm/fsperm.h"
#include "research/internal/project/project.h"
#include "research/internal/workcopy/git.h"
#include "research/internal/templates/templates.h"
#include "research/internal/workcopy/layout.h"
#include "research/internal/worksync/worksync.h"

namespace dovrel::dovreld::workcopies {

using core::caller;
using core::noInput;
using core::resolved;
using core::routeKit;
using core::routeList;
using core::waitFunc;

// What the context route reads of the live terminal sessions; the terminal feature provides it.
class sessionCount {
 public:
  virtual ~sessionCount() = default;
  // Returns how many live, not exited sessions the member with this user id owns (ids compared
  // ignoring case).
  virtual int64_t runningFor(std::string_view userID) const = 0;
};

// A planned work copy: made by planCreate without a lock, then made by create under the
// work-copy lock of its path. Other features that need a work copy plan, lock and create too.
struct createPlan {
  dovrelapi::Credential cred;           // the caller's, for caller calls during creation
  std::shared_ptr<const resolved> res;  // caller, issue, mapping and projects
  std::optional<std::string> agentID;   // the caller's agent id; none for a member
  std::string agent;                    // the agent's short name; "" for a member
  std::string label;                    // the route label, possibly empty
  std::string dir;                      // directory name under the project's code directory
  std::string branch;                   // "exp/<dir>"
  std::string path;                     // ExpDir(project, dir)
  std::string base;                     // the requested base, possibly empty
};

// What create did: 201 with a new (or re-made) copy, 200 with the copy that was there.
struct createOutcome {
  int status = 201;
  dovrelapi::WorkCopy copy;
  bool created = false;
  // Notes for people. None after a creation without notes (written as null); an existing copy
  // always has a list, possibly empty.
  std::optional<std::vector<std::string>> notes;

  // Returns the answer of the route: work_copy, created, notes.
  JSON toJSON() const;
};

// Makes a project's doc space ready to be worked in (its clone present and current). The
// doc-space service provides it; work copies only call it.
using ensureSpaceFunc = std::function<base::Status(const base::Context&, const workcopy::SpaceSpec&)>;

// An entry under a project's code directory that no work copy registers.
struct unregisteredDir {
  std::string path;    // absolute path of the entry
  std::string reason;  // not_registered, bad_name or stray_entry
};

// The figures of the last finished rounds of the work-copy jobs.
struct jobFigures {
  struct autopushRound {
    std::optional<base::Time> lastRunAt;
    int64_t pushed = 0;  // repositories pushed
    int64_t errors = 0;  // copies whose sync failed plus repositories with a sync problem
  };
  struct cleanupRound {
    std::optional<base::Time> lastRunAt;
    int64_t removed = 0;           // merged copies deleted
    int64_t keptLocalChanges = 0;  // merged copies past retention kept for their changes
  };
  struct scanRound {
    std::optional<base::Time> lastRunAt;
    std::vector<unregisteredDir> unregistered;
  };
  autopushRound autopush;
  cleanupRound cleanup;
  scanRound scan;
};

// The jobs' figures, written once at the end of each round and read by the status route, so an
// answer shows either the previous or the new round, never half of one.
class jobStats {
 public:
  jobFigures snapshot() const;
  void setAutopush(jobFigures::autopushRound round);
  void setCleanup(jobFigures::cleanupRound round, jobFigures::scanRound scan);

 private:
  mutable std::mutex mu_;
  jobFigures figures_;  // guarded by mu_
};

// The inputs and answers of the work-copy routes.
struct contextIn {
  std::string issue;
};
struct listIn {
  std::string issue;
  std::string include_removed;
};
struct createIn {
  static constexpr bool kFromBody = true;
  std::string issue;
  std::string cwd;
  std::string label;
  std::string base;
  std::string slug;
};
struct lookupIn {
  std::string cwd;
};
struct copyIn {
  std::string id;
  std::string force;  // deletion only: a boolean word
};
struct spaceIn {
  std::string issue;
};
// The state of an issue's doc space.
struct spaceStatus {
  std::string path;       // the space's work tree
  std::string issue_dir;  // <path>/<issue key>
  bool exists = false;
  bool git_repo = false;
  int64_t changed = 0;    // lines of the space's short status
};
// {"docs_space": ...}, null for an issue of no managed project.
struct spaceAnswer {
  std::optional<spaceStatus> docs_space;
};
// {"work_copy": ...}
struct copyAnswer {
  dovrelapi::WorkCopy work_copy;
};
// {"work_copies": [...]}
struct copyList {
  std::vector<dovrelapi::WorkCopy> work_copies;
};
// {"enabled": true, "caller": ...}
struct whoamiAnswer {
  bool enabled = true;
  dovrelapi::Caller caller;
};
const base::Record& recordOf(const contextIn*);
const base::Record& recordOf(const listIn*);
const base::Record& recordOf(const createIn*);
const base::Record& recordOf(const lookupIn*);
const base::Record& recordOf(const copyIn*);
const base::Record& recordOf(const spaceIn*);
const base::Record& recordOf(const spaceStatus*);
const base::Record& recordOf(const spaceAnswer*);
const base::Record& recordOf(const copyAnswer*);
const base::Record& recordOf(const copyList*);
const base::Record& recordOf(const whoamiAnswer*);

class copyService {
 public:
  // term is the terminal settings and sessions its live sessions, both null while the terminal
  // is off. listenAddr is the service's own listen address (DOVRELD_ADDR), which agents call
  // back. spaceHook makes a doc space ready (the doc-space service's ensure) and forgetSpaces
  // drops that service's list of spaces after a project was created; both empty while there is
  // no such service.
  copyService(core::workService& core, const termConfig* term, const sessionCount* sessions, std::string listenAddr,
              ensureSpaceFunc spaceHook = {}, std::function<void()> forgetSpaces = {});
  copyService(const copyService&) = delete;
  copyService& operator=(const copyService&) = delete;

  core::workService& core() const { return *core_; }

  // Work copies: sync and push (sync.cc), creation (create.cc), deletion (remove.cc), the jobs'
  // figures (jobs.cc).

  // Synchronises every repository of copy with Gitea and reports the state to the platform when
  // force, when it changed, or when the last report is an hour old; a copy whose directory is
  // gone is marked removed. The caller holds the copy's path lock. A registered path that breaks
  // the naming rule is 500 internal_error; so is a missing projects directory (nothing marked).
  worksync::SyncOutcome syncWorkCopy(const base::Context& ctx, const dovrelapi::WorkCopy& copy, bool force);
  // Tells the member through the inbox when head, the new head of the copy's first repository in
  // dir, left the method card of the copy's issue behind. Failures are logged only.
  void noticeStaleCard(const base::Context& ctx, const dovrelapi::WorkCopy& copy, const std::string& dir,
                       const std::string& head) const;
  // Plans a work copy for an issue (an id or key) or for the copy that holds cwd (exactly one
  // of them); makes only reading calls and takes no lock.
  base::Result<createPlan> planCreate(const base::Context& ctx, const dovrelapi::Credential& cred, std::string issue,
                                      const std::string& cwd, std::string label, const std::string& base,
                                      std::string slug);
  // Makes the planned copy, or answers the registered one; the caller holds the work-copy lock
  // of plan.path. A failed clone, a leftover branch and a failed registration leave nothing at
  // the path.
  base::Result<createOutcome> create(const base::Context& ctx, const createPlan& plan) { return create(ctx, ctx, plan); }
  // As create, with the Git that reads an existing copy run on request instead: a copy asked for
  // again is answered on the request's own context (its client, its deadline), while a clone
  // that has begun runs on work.
  base::Result<createOutcome> create(const base::Context& work, const base::Context& request, const createPlan& plan);
  // Makes (or finds) the caller's default work copy of a resolved issue: plan, lock, create on a
  // context that a leaving client does not cut. What the terminal places a new session in.
  base::Result<dovrelapi::WorkCopy> defaultCopy(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                const resolved& res);
  // Returns whether the project's code repository on Gitea has the branch exp/<dir>.
  base::Result<bool> branchOnRemote(const base::Context& ctx, const std::string& project,
                                    const std::string& dir) const;
  // Returns whether the caller may delete copy: its owner always, an administrator only once it
  // is merged or pending cleanup; else 403 not_owner.
  static base::Status mayDelete(const dovrelapi::Caller& caller, const dovrelapi::WorkCopy& copy);
  // The figures of the work-copy jobs.
  jobStats& figures() { return stats_; }

  // Agent placements (placement.cc).

  // Places an agent's task on an issue, for the agent daemon: checks that cred is the task token
  // of the agent, task and workspace that req names, and, for an issue of a managed project,
  // prepares the member's home, makes (or reuses) the agent's work copy of the issue, prepares the
  // doc space and writes the agent's brief CLAUDE.local.md into the copy. An issue of no managed
  // project answers managed false and changes nothing. From the creation on, the work runs on
  // a context detached from ctx, so a daemon that leaves does not cut a clone in half.
  base::Result<dovrelapi::Placement> place(const base::Context& ctx, const dovrelapi::Credential& cred,
                                           dovrelapi::PlacementRequest req);

  // Doc spaces (space.cc).

  // Prepares the doc space of a resolved issue for work on it, before an agent or a session
  // starts: runs the doc-space hook (when there is one) on the project's doc space, then creates
  // the issue folder <doc space>/<issue key> when the project directory exists. Never fails its
  // caller: each failure is logged at warn and the next step still runs. Answers the project's
  // doc space, or nothing when the issue belongs to no managed project (which has no doc space).
  std::optional<workcopy::SpaceSpec> prepareSpace(const base::Context& ctx, const resolved& res);

  // The routes (typed: see core/routes.h).
  base::Result<core::reply> handleContext(const base::Context& ctx, const caller& c, const contextIn& in);
  // handleContext for the route: the same answer, with the platform calls awaited (core::await).
  void serveContext(Request& r, ResponseWriter& w, const caller& c, const contextIn& in);
  base::Result<whoamiAnswer> handleWhoami(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<core::reply> handleStatus(const base::Context& ctx, const caller& c, const noInput& in);
  base::Result<copyList> handleList(const base::Context& ctx, const caller& c, const listIn& in);
  base::Result<core::reply> handleCreate(const base::Context& ctx, const caller& c, const createIn& in);
  base::Result<copyAnswer> handleLookup(const base::Context& ctx, const caller& c, const lookupIn& in);
  base::Result<copyAnswer> handlePush(const base::Context& ctx, const caller& c, const copyIn& in);
  base::Result<copyAnswer> handleDelete(const base::Context& ctx, const caller& c, const copyIn& in);
  base::Result<spaceAnswer> handleSpaceStatus(const base::Context& ctx, const caller& c, const spaceIn& in);
  // A placement refuses a browser's login cookie before anything else, and project creation
  // refuses a caller who may not create before it reads the body: both read the request in an
  // order of their own.
  Answer handlePlacement(Request& r);
  Answer handleProjectCreate(Request& r);

 private:
  // The context answer for a resolved issue; slug names the caller's default directory of a
  // managed issue.
  base::Result<core::reply> contextAnswer(const resolved& res, const std::string& slug) const;
  // Answers the registered copy at plan.path as it is, with notes on what differs from the plan.
  base::Result<createOutcome> complete(const base::Context& ctx, const createPlan& plan, const dovrelapi::WorkCopy& copy);

  core::workService* core_;
  const workConfig* cfg_;          // the core's settings
  const termConfig* term_;         // null while the terminal is off
  const sessionCount* sessions_;   // null while the terminal is off
  std::string listenAddr_;
  ensureSpaceFunc spaceHook_;      // empty while the doc-space service is off
  std::function<void()> forgetSpaces_;  // likewise
  jobStats stats_;
};

// Returns the name that comes first in the folders of the caller's copies: "" for the owner (and
// the owner's agents), the member's name (personName) for everyone else.
std::string memberPrefix(const dovrelapi::Caller& caller);

// Refuses a placement unless caller is the agent, task and workspace that req names (fields
// trimmed) and the workspace is the one this service serves: 403 forbidden.
base::Status checkPlacementCaller(const dovrelapi::Caller& caller, const dovrelapi::PlacementRequest& req,
                                  std::string_view workspaceSlug);

// Writes the agent's brief, the agent set rendered with data, to <copy>/CLAUDE.local.md (mode of
// the personal kind, replaced in one step). Something other than a regular file there is removed
// first, except a directory, which is refused: 500 internal_error. A brief that belongs to
// another account and keeps its mode is logged and counts as written.
base::Status writeAgentBrief(const std::string& copy, const templates::AgentData& data, const base::Logger& log);

// Gitea's forward authentication for the instance's entry: whether a browser's Talvora login is
// valid, and under which e-mail Gitea signs it in. The entry signs every approved browser in as
// the instance's Gitea administrator, so only the workspace's owner is approved; every other
// member gets the refusal, whether or not the entry checks again. It keeps no state and asks the
// platform afresh for every request.
class giteaAuth {
 public:
  // loginPath is the platform's sign-in page that browsers are sent to. workspace asks the
  // platform who a login is in the served workspace; without one (work copies off, so no
  // workspace is known) nobody can be shown to be its owner and every login is refused.
  giteaAuth(const talvoraClient& talvora, std::optional<dovrelapi::Client> workspace, std::string loginPath,
            base::Logger log);

  // The raw handler of GET /dovrel/internal/gitea-auth: 200 with X-Dovrel-Gitea-Email for a
  // valid login of the workspace's owner, else a redirect to the sign-in page (page loads) or a
  // plain-text refusal.
  void handleGiteaAuth(Request& r, ResponseWriter& w);

 private:
  // Answers a browser without a valid login: a redirect for page loads, else 401.
  void denyNotLoggedIn(const Request& r, ResponseWriter& w, std::string_view reason, std::string_view fallback);

  const talvoraClient* talvora_;
  std::optional<dovrelapi::Client> workspace_;  // none when the served workspace is unknown
  std::string loginPath_;
  base::Logger log_;
};

// Returns the URI the browser asked for: X-Forwarded-Uri when set, else the request's target.
std::string forwardedURI(const Request& r);


// The work-copy jobs: autopush, cleanup, dataset publishing and the doc-space sweep.
class jobs {
 public:
  using Step = std::function<void(const base::Context&)>;

  // uploadCleanup removes the file page's stale uploads first in every cleanup; empty while the
  // file page is off. publish and sweep are the steps of the publishing and doc-space jobs, which
  // keep their periods and do nothing while not given.
  jobs(copyService& work, std::function<void()> uploadCleanup, base::Logger log, Step publish = {}, Step sweep = {});
  // Waits for the copies' pushes still going on in the background.
  ~jobs();
  jobs(const jobs&) = delete;
  jobs& operator=(const jobs&) = delete;

  // Starts the jobs under the loops' context; the answer waits for all of them. Called once.
  waitFunc start(const base::Context& loops);

  // One autopush round: every active copy of this instance is synchronised and its run tags are
  // pushed; a copy whose lock is held is skipped until the next round. A copy's sync that has
  // not ended within 10 s (or the Git deadline, when shorter) goes on in the background under
  // the push's time limit, holding the copy's lock (later rounds skip the copy meanwhile), and
  // the round goes on with the next copy; what it did counts in the round that ends after it.
  void autopushOnce(const base::Context& ctx);
  // One cleanup round: stale uploads, merged copies past their retention, and the scan of the
  // code directories for entries no copy registers. A round that has begun runs to its end.
  void cleanupOnce(const base::Context& ctx);

 private:
  enum class expiry { left, removed, kept };

  // What one copy's autopush did.
  struct copyPush {
    std::string path;  // the copy's registered path
    worksync::SyncOutcome sync;
    std::string tagError;  // why its run tags were not pushed; "" when they were, or there were none
  };
  // One copy's autopush on a thread of its own.
  struct pushTask {
    core::pathLock lock;  // the copy's, held by the push until it ends
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;  // notified when done
    bool done = false;           // guarded by mu
    bool left = false;           // guarded by mu: the round went on without it
    copyPush out;                // guarded by mu; set when done
  };

  // Synchronises copy and pushes its run tags; the caller holds the copy's lock.
  copyPush pushCopy(const base::Context& ctx, const dovrelapi::WorkCopy& copy);
  // Runs pushCopy on a thread of its own that holds held, and waits for it up to 10 s (the Git
  // deadline, when shorter): answers its outcome, or nullopt when it goes on in the background.
  std::optional<copyPush> pushWithin(const base::Context& ctx, const dovrelapi::WorkCopy& copy, core::pathLock held);
  // Joins the threads of pushes that have ended (all of them, waiting, when wait).
  void reapTasks(bool wait);
  worksync::SyncOutcome autopushOne(const base::Context& ctx, const std::string& id);
  std::string pushRunTags(const base::Context& ctx, const dovrelapi::WorkCopy& copy);
  expiry removeExpired(const base::Context& ctx, const dovrelapi::WorkCopy& copy);

  copyService* work_;
  std::function<void()> uploadCleanup_;
  base::Logger log_;
  Step publish_;
  Step sweep_;
  std::unique_ptr<worksync::Jobs> runner_;  // made by start
  std::mutex tasksMu_;
  std::vector<std::shared_ptr<pushTask>> tasks_;  // guarded by tasksMu_: threads not joined yet
  std::vector<copyPush> carried_;                 // guarded by tasksMu_: pushes that ended after their round
};

// Returns the routes of work copies, the doc space, projects, placements, context, whoami and
// status, and Gitea's forward authentication. s is null while work copies are off: the gated
// routes answer 503 disabled, and context, whoami and status answer {"enabled":false}.
routeList routes(const routeKit& k, copyService* s, giteaAuth& gitea);

}  // namespace dovrel::dovreld::workcopies
