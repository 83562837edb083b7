// Work copies and projects: the work-copy service that every other feature of dovreld stands on
// (the settings, the one platform client, the caller's credential, and the locks and caches the
// work copies need), the routes of work copies, the doc space, projects, agent placements,
// context, whoami and status, Gitea's forward authentication, and the work-copy jobs.
//
// workService is built when work copies are configured; without it every other feature is off.
// giteaAuth is built in every configuration. The services are built once before the listener
// opens; handlers run on many request threads at once, so each guards its own mutable state.
//
// What the core offers the features that stand on it:
//   - who calls: authenticate (credential + whoami), whoami, issueContext, lineageAuth;
//   - where an issue's work lives: resolve (issue, caller, and the issue's project in the team
//     root), mapIssue, issueSlug, layout();
//   - whose a registered copy is: loadWorkCopy, requireOwner, requireActor, requireCreator, and
//     checkedPath, the only source of a registered copy's directory;
//   - one writer per work-copy directory: locks() (lock waits, tryLock skips a busy one);
//   - Git: git(), gitFor(caller), giteaToken(), and gitFailed, the one answer for a failed command;
//   - time: opContext (work that outlives its request), opTimeout(), cloneTimeout(), now().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/frame/routes.h"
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

// A table of mutexes keyed by text, one per key, made on first use and kept for the life of the
// process. Work on one directory is serialised by the mutex of its path. Keys compare byte for
// byte, so every user of a directory must spell it the same way (ExpDir or checkedPath).
class pathLocks {
 public:
  pathLocks() = default;
  pathLocks(const pathLocks&) = delete;
  pathLocks& operator=(const pathLocks&) = delete;

  // Takes key's mutex, waiting as long as needed; the lock is released when the returned guard
  // is destroyed or unlocked.
  std::unique_lock<std::mutex> lock(const std::string& key);
  // Takes key's mutex only if it is free right now; the guard owns nothing when it was busy.
  std::unique_lock<std::mutex> tryLock(const std::string& key);

 private:
  std::mutex& of(const std::string& key);

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> m_;  // guarded by mu_
};

// The workspace id and issue prefix the platform last answered. The jobs read it to tell the
// registered copies of this instance's workspace from others in the same team root.
class workspaceCache {
 public:
  // Keeps id and prefix, each only when not empty; the slug is not kept.
  void learn(std::string_view id, std::string_view slug, std::string_view prefix);
  // Returns the id and the prefix; both empty before the first answer.
  std::pair<std::string, std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::string id_;      // guarded by mu_
  std::string prefix_;  // guarded by mu_
};

// How an issue maps onto the team root.
struct mapping {
  bool Managed = false;
  std::string Reason;   // when not managed: "no_project" or "project_not_managed"
  std::string Message;  // when not managed: the explanation for people
  std::shared_ptr<const project::Project> Project;  // when managed
  workcopy::RepoSpec Repo;                           // when managed: the project's code repository
};

// A caller together with an issue and where the issue's work lives; made per request.
struct resolved {
  dovrelapi::Caller Caller;  // ShortName already set to the configured owner
  dovrelapi::IssueInfo Issue;
  mapping Map;
  workcopy::Projects Projects;  // every project file of the team root, read by this request
};

// Who called: the credential as it came, and the platform's answer with ShortName set to the
// configured owner.
struct authed {
  dovrelapi::Credential Credential;
  dovrelapi::Caller Caller;
};

// What the context route reads of the live terminal sessions; the terminal feature provides it
// and the server builds it before the work-copy service.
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

class workService {
 public:
  // platform is the platform server's base URL; http is the client shared by every call to it,
  // bounded by the upstream time limit. term is the terminal settings and sessions its live
  // sessions, both null while the terminal is off. The Gitea token file is checked here; a
  // missing or open file is logged, never fatal.
  // listenAddr is the service's own listen address (DOVRELD_ADDR), which agents call back.
  workService(const workConfig& cfg, const base::URL& platform, std::shared_ptr<const base::http::Client> http,
              base::Logger log, const termConfig* term = nullptr, const sessionCount* sessions = nullptr,
              std::string listenAddr = "");
  workService(const workService&) = delete;
  workService& operator=(const workService&) = delete;

  // The work-copy settings.
  const workConfig& settings() const { return *cfg_; }
  // The team root; every path of a project or work copy comes from it.
  const workcopy::Layout& layout() const { return layout_; }
  // The one platform client of dovreld, shared by every feature.
  const dovrelapi::Client& api() const { return api_; }
  const base::Logger& log() const { return log_; }
  // Returns the caller's credential (credentialReader::credential).
  base::Result<dovrelapi::Credential> credential(const Request& r) const { return credentials_.credential(r); }
  // The locks of work-copy directories, keyed by the directory as ExpDir spells it.
  pathLocks& locks() { return locks_; }
  // Serialises the preparation of the member's home files.
  std::mutex& homeMu() { return homeMu_; }
  // The workspace the platform last answered.
  const workspaceCache& workspace() const { return ws_; }

  // Time.

  // Returns a context for work that must finish after its client went away: it keeps none of
  // the request's cancellation and ends after opTimeout(). Call Cancel() on it when done.
  base::Context opContext(const Request& r) const;
  // Time limit of operations that outlive their request: 30 minutes.
  base::Duration opTimeout() const { return opTimeout_; }
  // Time limit of one work-copy creation: 10 minutes unless set.
  base::Duration cloneTimeout() const;
  // The clock the jobs read.
  base::Time now() const { return now_(); }
  // Sets the creation time limit; tests shorten it.
  void setCloneTimeout(base::Duration d) { cloneTimeout_ = d; }
  // Replaces the clock; tests fix it.
  void setClock(std::function<base::Time()> now) { now_ = std::move(now); }

  // Callers.

  // Returns who the credential belongs to. Feeds the workspace cache, registers the owner's
  // short name once when the owner calls, and sets ShortName to the configured owner for every
  // caller. A platform failure is mapped by serverError (a platform 404 is 403 forbidden).
  base::Result<dovrelapi::Caller> whoami(const base::Context& ctx, const dovrelapi::Credential& cred);
  // Reads the request's credential and asks whoami with it: the common caller check of the API.
  base::Result<authed> authenticate(const Request& r);
  // As authenticate, but a cookie caller's credential also carries the CSRF value of the
  // request's cookies, so that the platform accepts writes made with the login cookie.
  base::Result<authed> lineageAuth(const Request& r);
  // Returns the caller together with the issue named by ref (an id or a key); an unknown issue
  // is 404 not_found "这个工作区里没有 issue <ref>。".
  base::Result<dovrelapi::IssueContext> issueContext(const base::Context& ctx, const dovrelapi::Credential& cred,
                                                     std::string_view ref);
  // issueContext, then the project files of the team root read afresh and the issue mapped
  // onto them.
  base::Result<resolved> resolve(const base::Context& ctx, const dovrelapi::Credential& cred, std::string_view ref);
  // Returns the slug that names an issue's work-copy directory: the lineage slug of an
  // experiment issue when the platform gives a valid one, else the issue key in lower case.
  // Never fails; a failed question is logged.
  std::string issueSlug(const base::Context& ctx, const dovrelapi::IssueInfo& issue) const;

  // Ownership.

  // Refuses work-copy creation while the member's home is missing: 422 home_missing.
  base::Status requireCreator(const dovrelapi::Caller& caller) const;
  // Returns the registered copy id of the caller's workspace. Anything else (an id that is no
  // UUID, a missing copy, another workspace's copy) is 404 not_found "找不到这个工作副本。".
  base::Result<dovrelapi::WorkCopy> loadWorkCopy(const base::Context& ctx, const dovrelapi::Caller& caller,
                                                 std::string_view id) const;
  // Passes the member who owns the copy; else 403 not_owner.
  static base::Status requireOwner(const dovrelapi::Caller& caller, const dovrelapi::WorkCopy& copy);
  // requireOwner, and an agent must be the copy's own agent; else 403 not_owner.
  static base::Status requireActor(const dovrelapi::Caller& caller, const dovrelapi::WorkCopy& copy);
  // Returns the directory of a registered copy: ExpDir of its project and dir_name, when its
  // registered path cleans to exactly that. Otherwise a plain error (not an apiError) naming
  // both paths; each caller chooses its answer.
  base::Result<std::string> checkedPath(const dovrelapi::WorkCopy& copy) const;

  // Git.

  // Returns the Git runner of work copies: the member's home, commands in process groups of
  // their own, and the credential helper that reads the Gitea token file for clone-base URLs.
  workcopy::Git git() const;
  // As git(), with the caller's name and e-mail as commit identity when the caller has an e-mail.
  workcopy::Git gitFor(const dovrelapi::Caller* caller) const;
  // Returns the Gitea token, trimmed; 502 gitea_failed when the file is unreadable or empty.
  base::Result<std::string> giteaToken() const;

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
  // Returns the absolute path of the DVC program, or "" when none is found; looked up afresh on
  // every call.
  std::string dvcBin() const;
  // Returns the copies of list that belong to this instance, in order: of the cached workspace
  // (every one before the first caller) and with a path that checkedPath accepts.
  std::vector<dovrelapi::WorkCopy> ours(const std::vector<dovrelapi::WorkCopy>& list) const;
  // Plans a work copy for an issue (an id or key) or for the copy that holds cwd (exactly one
  // of them); makes only reading calls and takes no lock.
  base::Result<createPlan> planCreate(const base::Context& ctx, const dovrelapi::Credential& cred, std::string issue,
                                      const std::string& cwd, std::string label, const std::string& base,
                                      std::string slug);
  // Returns ctx without its cancellation, bounded by cloneTimeout(): a clone that has begun
  // finishes even when its client leaves. Call Cancel() on it when done.
  base::Context cloneContext(const base::Context& ctx) const;
  // Makes the planned copy, or answers the registered one; the caller holds the work-copy lock
  // of plan.path. A failed clone, a leftover branch and a failed registration leave nothing at
  // the path.
  base::Result<createOutcome> create(const base::Context& ctx, const createPlan& plan);
  // Returns whether the project's code repository on Gitea has the branch exp/<dir>.
  base::Result<bool> branchOnRemote(const base::Context& ctx, const std::string& project,
                                    const std::string& dir) const;
  // Returns whether the caller may delete copy: its owner always, an administrator only once it
  // is merged or pending cleanup; else 403 not_owner.
  static base::Status mayDelete(const dovrelapi::Caller& caller, const dovrelapi::WorkCopy& copy);
  // The figures of the work-copy jobs.
  jobStats& figures() { return stats_; }

  // The member's home (home.cc). Each step reads what is there, changes only what is missing or
  // wrong, keeps every other key, and answers its changes as short English texts for the log.

  // Makes the home ready for an unattended Claude Code under homeMu(): .claude.json (onboarding
  // done, the projects directory and each trusted directory trusted), the folders .claude,
  // .dovrel, .dovrel/sessions and .talvora, and .claude/settings.json (cleanupPeriodDays at least
  // 36500). Failures are API errors: 500 internal_error "无法准备 <file>。" or "无法创建目录 <dir>。".
  base::Result<std::vector<std::string>> prepareHomeFiles(const std::string& home, const fsperm::Applier& applier,
                                                          const std::vector<std::string>& trusted);
  // The .claude.json step of prepareHomeFiles: a missing file, or one that does not decode (moved
  // aside), is replaced by the template first. Errors are plain.
  base::Result<std::vector<std::string>> ensureClaudeJSON(const std::string& home, const fsperm::Applier& applier,
                                                          const std::vector<std::string>& trusted);
  // The .claude/settings.json step of prepareHomeFiles; the file is written 0600. Errors are plain.
  base::Result<std::vector<std::string>> ensureClaudeSettings(const std::string& home,
                                                              const fsperm::Applier& applier);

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

  // The hook that makes a doc space ready: the doc-space service's ensure, empty while there is
  // none (then only the issue folder is made).
  const ensureSpaceFunc& spaceHook() const { return spaceHook_; }
  // Prepares the doc space of a resolved issue for work on it, before an agent or a session
  // starts: runs ensure (when given) on the project's doc space, then creates the issue folder
  // <doc space>/<issue key> when the project directory exists. Never fails its caller: each
  // failure is logged at warn and the next step still runs. Answers the project's doc space, or
  // nothing when the issue belongs to no managed project (which has no doc space). The caller
  // holds whatever lock its own work needs; the folder's creation tolerates a concurrent one.
  std::optional<workcopy::SpaceSpec> prepareSpace(const base::Context& ctx, const ensureSpaceFunc& ensure,
                                                  const resolved& res);

  // Route handlers.
  Answer handleList(Request& r);
  Answer handleSpaceStatus(Request& r);
  Answer handleCreate(Request& r);
  Answer handleLookup(Request& r);
  Answer handlePush(Request& r);
  Answer handleDelete(Request& r);
  Answer handleProjectCreate(Request& r);
  Answer handlePlacement(Request& r);
  Answer handleContext(Request& r);
  Answer handleWhoami(Request& r);
  Answer handleStatus(Request& r);

 private:
  // Answers the registered copy at plan.path as it is, with notes on what differs from the plan.
  base::Result<createOutcome> complete(const base::Context& ctx, const createPlan& plan, const dovrelapi::WorkCopy& copy);
  // Registers the configured owner's short name on the platform for the workspace's owner,
  // once per process; failures are logged (the first one only), never returned.
  void registerOwner(const base::Context& ctx, const dovrelapi::Credential& cred, const dovrelapi::Caller& caller);
  // Logs a missing Gitea token file, or one that other accounts may read.
  void checkTokenFile() const;

  const workConfig* cfg_;  // inside the server's configuration, which outlives the service
  workcopy::Layout layout_;
  dovrelapi::Client api_;
  credentialReader credentials_;
  base::Logger log_;
  const termConfig* term_;         // null while the terminal is off
  const sessionCount* sessions_;   // null while the terminal is off
  pathLocks locks_;
  std::mutex homeMu_;
  std::atomic<bool> ownerRegistered_{false};
  std::atomic<bool> ownerRegisterWarned_{false};
  workspaceCache ws_;
  std::function<base::Time()> now_;
  base::Duration opTimeout_;
  base::Duration cloneTimeout_{0};
  jobStats stats_;
  ensureSpaceFunc spaceHook_;  // empty until the doc-space service exists
  std::string listenAddr_;
};

// Returns how an issue maps onto the loaded projects: not managed without a platform project
// ("no_project") or without a project file for it ("project_not_managed"), else managed with the
// project and its code repository.
mapping mapIssue(const workcopy::Projects& projects, const dovrelapi::IssueInfo& issue);

// Refuses a placement unless caller is the agent, task and workspace that req names (fields
// trimmed) and the workspace is the one this service serves: 403 forbidden.
base::Status checkPlacementCaller(const dovrelapi::Caller& caller, const dovrelapi::PlacementRequest& req,
                                  std::string_view workspaceSlug);

// Writes the agent's brief, the agent set rendered with data, to <copy>/CLAUDE.local.md (mode of
// the personal kind, replaced in one step). Something other than a regular file there is removed
// first, except a directory, which is refused: 500 internal_error. A brief that belongs to
// another account and keeps its mode is logged and counts as written.
base::Status writeAgentBrief(const std::string& copy, const templates::AgentData& data, const base::Logger& log);

// Returns the one answer for a failed Git command: 502 git_failed, the message what + "。" with
// the tail of Git's standard error in details.stderr, or what + "：" + the error's text when
// Git said nothing; the error is kept as cause. what names the step, without final punctuation.
apiError gitFailed(std::string_view what, const base::Error& err);

// Returns true iff path exists, links followed, and is a directory; any error gives false.
bool isDir(std::string_view path);

// Gitea's forward authentication for the instance's entry: whether a browser's Talvora login is
// valid, and under which e-mail Gitea signs it in. It works whether or not work copies are on,
// keeps no state and asks the platform afresh for every request.
class giteaAuth {
 public:
  // loginPath is the platform's sign-in page that browsers are sent to.
  giteaAuth(const talvoraClient& talvora, std::string loginPath, base::Logger log);

  // The raw handler of GET /dovrel/internal/gitea-auth: 200 with X-Dovrel-Gitea-Email for a
  // valid login, else a redirect to the sign-in page (page loads) or a plain-text refusal.
  void handleGiteaAuth(Request& r, ResponseWriter& w);

 private:
  // Answers a browser without a valid login: a redirect for page loads, else 401.
  void denyNotLoggedIn(const Request& r, ResponseWriter& w, std::string_view reason, std::string_view fallback);

  const talvoraClient* talvora_;
  std::string loginPath_;
  base::Logger log_;
};

// Returns the URI the browser asked for: X-Forwarded-Uri when set, else the request's target.
std::string forwardedURI(const Request& r);

// Returns true iff the request is a top-level page load in a browser: a GET or HEAD (by
// X-Forwarded-Method when set) that navigates (Sec-Fetch-Mode) or, without that header, accepts
// text/html.
bool isPageLoad(const Request& r);

// The work-copy jobs: autopush, cleanup, dataset publishing and the doc-space sweep.
class jobs {
 public:
  using Step = std::function<void(const base::Context&)>;

  // uploadCleanup removes the file page's stale uploads first in every cleanup; empty while the
  // file page is off. publish and sweep are the steps of the publishing and doc-space jobs, which
  // keep their periods and do nothing while not given.
  jobs(workService& work, std::function<void()> uploadCleanup, base::Logger log, Step publish = {}, Step sweep = {});

  // Starts the jobs under the loops' context; the answer waits for all of them. Called once.
  waitFunc start(const base::Context& loops);

  // One autopush round: every active copy of this instance is synchronised and its run tags are
  // pushed; a copy whose lock is held is skipped until the next round.
  void autopushOnce(const base::Context& ctx);
  // One cleanup round: stale uploads, merged copies past their retention, and the scan of the
  // code directories for entries no copy registers. A round that has begun runs to its end.
  void cleanupOnce(const base::Context& ctx);

 private:
  enum class expiry { left, removed, kept };

  worksync::SyncOutcome autopushOne(const base::Context& ctx, const std::string& id);
  std::string pushRunTags(const base::Context& ctx, const dovrelapi::WorkCopy& copy);
  expiry removeExpired(const base::Context& ctx, const dovrelapi::WorkCopy& copy);

  workService* work_;
  std::function<void()> uploadCleanup_;
  base::Logger log_;
  Step publish_;
  Step sweep_;
  std::unique_ptr<worksync::Jobs> runner_;  // made by start
};

// Returns the routes of work copies, the doc space, projects, placements, context, whoami and
// status, and Gitea's forward authentication. s is null while work copies are off: the gated
// routes answer 503 disabled, and context, whoami and status answer {"enabled":false}.
routeList routes(const routeKit& k, workService* s, giteaAuth& gitea);

}  // namespace dovrel::dovreld::workcopies
